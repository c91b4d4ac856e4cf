/*
 * Converts between numbers and text without depending on the locale, and narrows doubles to
 * integers with saturation. The parsers share one pattern: skip white space, accept an optional
 * sign, consume what looks like a number and ignore the rest, so bad input yields 0 or false and
 * never an error. describeDouble() goes the other way, taking the shortest digits from to_chars
 * and laying them out itself. The functions keep no state and can be called in any order.
 */
#include "platform/foundation/src/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace platform::numbers {
namespace {

// Length of the white-space character starting at text[i] (0 when there is none): ASCII white space
// and line breaks, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t whitespaceLength(std::string_view text, std::size_t i) noexcept {
  // Reads past the end give 0, which matches none of the bytes tested below, so a character cut
  // off at the end is simply not white space.
  auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  unsigned b0 = byte(i);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;
  if (b0 == 0xE2 && byte(i + 1) == 0x80) {
    unsigned b2 = byte(i + 2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;
  if (b0 == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;
  return 0;
}

std::size_t skipWhitespace(std::string_view text) noexcept {
  std::size_t i = 0;
  while (std::size_t n = whitespaceLength(text, i)) i += n;
  return i;
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Skips white space and an optional sign; answers whether the sign was '-'.
bool skipToDigits(std::string_view text, std::size_t& i) noexcept {
  i = skipWhitespace(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  return negative;
}

}  // namespace

std::string describeDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Ample room: the longest shortest-form double, such as -1.7976931348623157e+308, takes 24
  // characters.
  char buffer[64];
  // Shortest digits in scientific form, "d.ddde+XX", then laid out as %g would lay them out.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e = sci.find('e');
  int exponent = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is accepted and stays.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  std::string_view mantissa = sci.substr(0, e);
  if (exponent < -4 || exponent >= 17) return std::string(sci);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // For 0.0015 the digits are "15" and the exponent is -3, so two zeros go between "0." and the
  // digits.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // With exponent 2, digits "12345" give "123.45", while a lone "1" is filled up with zeros to
    // "100".
    auto intDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out += '.';
      out.append(digits, intDigits);
    }
  }
  return out;
}

std::int64_t parseInteger(std::string_view text, std::int64_t min, std::int64_t max) noexcept {
  std::size_t i = 0;
  bool negative = skipToDigits(text, i);
  // Accumulate toward the sign so that the most negative value is reachable.
  std::int64_t value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    int digit = text[i] - '0';
    if (negative) {
      // The limit is tested by rearranging the formula, because computing value * 10 - digit first
      // could overflow. With min = -128, "-128" compares -12 with -120 / 10 = -12 and goes on,
      // while "-129" compares it with -119 / 10 = -11 and saturates.
      if (value < (min + digit) / 10) return min;
      value = value * 10 - digit;
    } else {
      if (value > (max - digit) / 10) return max;
      value = value * 10 + digit;
    }
  }
  return value;
}

std::uint64_t parseUnsigned(std::string_view text) noexcept {
  std::size_t i = 0;
  bool negative = skipToDigits(text, i);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  // Unsigned subtraction wraps by definition, so "-1" gives 18446744073709551615.
  return negative ? 0 - value : value;
}

double parseDouble(std::string_view text) noexcept {
  std::size_t start = skipWhitespace(text);
  std::size_t i = start;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::size_t numberStart = i;
  std::size_t digits = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) ++digits;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && isDigit(text[i]); ++i) ++digits;
  }
  // At least one digit is required on either side of the point: "." and "-" give 0, while ".5" and
  // "5." are numbers.
  if (digits == 0) return 0;
  bool negativeExponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) negativeExponent = text[j++] == '-';
    // The exponent counts only if a digit follows. In "1e" or "2e+x" the index i stays on the 'e',
    // so the number ends before it.
    if (j < text.size() && isDigit(text[j])) {
      for (i = j; i < text.size() && isDigit(text[i]); ++i) {
      }
    } else {
      negativeExponent = false;
    }
  }
  double value = 0;
  // The range starts after the sign because from_chars takes no '+'. Having been scanned above, it
  // cannot contain words such as "inf".
  auto [ptr, ec] = std::from_chars(text.data() + numberStart, text.data() + i, value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    value = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

bool parseBool(std::string_view text) noexcept {
  std::size_t i = skipWhitespace(text);
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Nothing but zeros, as in "00", is false; "007" stops at the 7 and is true.
  if (i >= text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int64_t saturatingInt64(double value) noexcept {
  // NaN must go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // The comparison is strict because -2^63 itself fits.
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int32_t saturatingInt32(double value) noexcept {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  // The bound is one below the minimum because the cast truncates: -2147483648.5 still becomes
  // -2147483648.
  if (value <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace platform::numbers
