// Exact decimal numbers for comparison values and money amounts: a sign, up to 38 significant digits
// and a power-of-ten exponent, so 2.01 stays 2.01 (no binary floating point anywhere). Value type;
// any thread. `MSRDecimalNumberFromString` reports refused texts to the monitor (codes 26001-26003).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace analytics {

class Decimal {
 public:
  static constexpr int kMaxDigits = 38;

  Decimal() = default;  // zero
  static Decimal fromInt64(std::int64_t value);
  // Accepts what `MSRIsDecimalString` accepts; more than 38 significant digits are rounded half up to
  // 38. nullopt for any other text.
  static std::optional<Decimal> parse(std::string_view text);

  bool isZero() const { return digits_.empty(); }
  bool isNegative() const { return negative_; }
  // "0", "1.5", "-0.25", "1200": no exponent form, no trailing fractional zeros.
  std::string canonicalText() const;
  // value × 10^power as an integer, the fraction dropped toward zero; nullopt when it does not fit.
  std::optional<std::int64_t> scaledToInt64(int power) const;

  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

 private:
  void normalise();
  bool negative_ = false;
  std::string digits_;  // significant digits, no leading or trailing zeros; empty for zero
  int exponent_ = 0;    // value = digits × 10^exponent
};

// Non-empty and of the form [+-]? ( digits "."? | digits? "." digits ).
bool MSRIsDecimalString(std::string_view text);
// The decimal of `text`, or nullopt with a monitor line: 26001 not a decimal text, 26002 not parsable,
// 26003 precision lost (the decimal's own text does not occur in the input).
std::optional<Decimal> MSRDecimalNumberFromString(std::string_view text);

}  // namespace analytics
