#pragma once

#include <cstdint>

namespace platform {

// A rational point on a media timeline: value / timescale seconds. Durations of audio assets use the
// source's sample rate as timescale, so a duration's value is its exact frame count.
struct MediaTime {
  enum Flags : std::uint32_t { Valid = 1, PositiveInfinity = 4, Indefinite = 16 };

  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;

  static MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale, Valid}; }
  // Rounds to the nearest unit of `timescale`.
  static MediaTime makeWithSeconds(double seconds, std::int32_t preferredTimescale);
  static MediaTime zero() { return make(0, 1); }
  static MediaTime invalid() { return {}; }
  static MediaTime indefinite() { return {0, 0, Valid | Indefinite}; }
  static MediaTime positiveInfinity() { return {0, 0, Valid | PositiveInfinity}; }

  bool isValid() const { return (flags & Valid) != 0; }
  bool isIndefinite() const { return isValid() && (flags & Indefinite) != 0; }
  // Valid and finite: a number of seconds can be taken from it.
  bool isNumeric() const { return isValid() && (flags & (Indefinite | PositiveInfinity)) == 0 && timescale != 0; }
  // Seconds; NaN when not numeric.
  double seconds() const;
  // Compares numeric times by their exact rational value; other times compare by kind.
  friend bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }
  friend bool operator<(const MediaTime& a, const MediaTime& b) { return compare(a, b) < 0; }
  static int compare(const MediaTime& a, const MediaTime& b);
};

// A half-open range [start, start + duration).
struct TimeRange {
  MediaTime start;
  MediaTime duration;

  MediaTime end() const;
  bool containsTime(const MediaTime& time) const;
};

}  // namespace platform
