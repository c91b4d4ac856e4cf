// Numbers read from the catalogue server's answers, checked before any conversion. A value outside the
// range its field can hold (1e300 as a position, a fraction as an identifier) is refused exactly like a
// value of the wrong type: the caller leaves the field as it was. Converting first and checking after
// would already be undefined for a double beyond 64 bits.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace app {

namespace answer_numbers {

// 2^53: the largest count of milliseconds that a double holds exactly, some 285,000 years; far above
// any real time, position or date, and far below where a conversion to 64 bits could overflow.
inline constexpr double kMaxMillis = 9007199254740992.0;

// A JSON number (not a boolean) that is finite and lies within [low, high].
inline std::optional<double> number(const platform::Value& value, double low, double high) {
  if (!value.isInteger() && !value.isDouble()) return std::nullopt;
  if (value.kind() == platform::Value::Kind::UInt) return std::nullopt;  // above 2^63, beyond any field
  const double number = value.doubleValue();
  if (!std::isfinite(number) || number < low || number > high) return std::nullopt;
  return number;
}

// Milliseconds of a time, position or length: from 0 to kMaxMillis.
inline std::optional<double> millis(const platform::Value& value) { return number(value, 0, kMaxMillis); }

// A whole JSON number that fits 64 bits; a double must have no fraction.
inline std::optional<std::int64_t> integer(const platform::Value& value) {
  if (value.kind() == platform::Value::Kind::Int) return value.longLongValue();
  if (!value.isDouble()) return std::nullopt;
  const double number = value.doubleValue();
  // -2^63 is exact as a double; 2^63 is the first value beyond the range.
  if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
      number >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

// A catalogue identifier: a whole number above 0, as a JSON number or as its decimal text.
inline std::optional<std::int64_t> identifier(const platform::Value& value) {
  std::optional<std::int64_t> id;
  if (value.isString()) {
    const std::string& text = value.asString();
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty() && text.front() != '-') id = parsed;
  } else {
    id = integer(value);
  }
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

}  // namespace answer_numbers

}  // namespace app
