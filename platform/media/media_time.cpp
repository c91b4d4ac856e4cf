/*
 * Converts between seconds and rational media times, orders them, and works out where a range
 * ends. Ordering stays in integers, while ranges of mixed timescales go through double and may
 * round.
 */
#include "platform/media/media_time.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform {

MediaTime MediaTime::makeWithSeconds(double seconds, std::int32_t preferredTimescale) {
  if (std::isnan(seconds)) return invalid();
  // There is no flag for negative infinity, so it becomes invalid.
  if (std::isinf(seconds)) return seconds > 0 ? positiveInfinity() : invalid();
  // 0.5 s at timescale 44100 becomes 22050/44100.
  return make(static_cast<std::int64_t>(std::llround(seconds * preferredTimescale)), preferredTimescale);
}

double MediaTime::seconds() const {
  if (!isNumeric()) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(value) / timescale;
}

int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
  // Kinds order as invalid or indefinite (equal to each other), then numeric, then positive
  // infinity.
  auto rank = [](const MediaTime& t) { return t.isNumeric() ? 1 : t.isValid() && (t.flags & PositiveInfinity) ? 2 : 0; };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (rank(a) != 1) return 0;
  // Cross-multiplication in 128 bits keeps the comparison exact for any pair of timescales.
  const __int128 left = static_cast<__int128>(a.value) * b.timescale;
  const __int128 right = static_cast<__int128>(b.value) * a.timescale;
  // Multiplying by one negative timescale reverses the order: 1/-2 against 1/4 gives 4 and -2, yet
  // -0.5 is the smaller.
  const bool flip = (a.timescale < 0) != (b.timescale < 0);
  if (left == right) return 0;
  return (left < right) != flip ? -1 : 1;
}

MediaTime TimeRange::end() const {
  if (!start.isNumeric() || !duration.isNumeric()) return MediaTime::invalid();
  if (start.timescale == duration.timescale) return MediaTime::make(start.value + duration.value, start.timescale);
  // 1/2 plus 1/1000 takes timescale 1000 and gives 501/1000.
  const std::int32_t scale = std::max(start.timescale, duration.timescale);
  return MediaTime::makeWithSeconds(start.seconds() + duration.seconds(), scale);
}

bool TimeRange::containsTime(const MediaTime& time) const {
  if (!time.isNumeric() || !start.isNumeric() || !duration.isNumeric()) return false;
  return !(time < start) && time < end();
}

}  // namespace platform
