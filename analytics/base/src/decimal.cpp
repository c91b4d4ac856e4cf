/*
 * Turns decimal text into a sign, a string of digits and a power-of-ten exponent, and that form
 * back into text, a scaled integer or an ordering. fromInt64 and parse both end in normalise, and
 * the other members rely on what it leaves: no leading or trailing zeros, at most kMaxDigits
 * digits, and zero as an empty digit string. MSRDecimalNumberFromString adds logging and a second
 * check, looking for the parsed value's canonical text inside the input.
 */
#include "analytics/base/decimal.h"

#include <limits>

#include "analytics/base/monitor.h"

namespace analytics {
namespace {

constexpr std::int64_t kCodeNotDecimal = 26001;
constexpr std::int64_t kCodeUnparsable = 26002;
constexpr std::int64_t kCodePrecisionLost = 26003;
constexpr const char* kNotDecimalText = "String value does not represent a numeric value. Value";
constexpr const char* kUnparsableText = "Unable to create a NSDecimalNumber from string value. Value";
constexpr const char* kPrecisionLostText = "Unable to create a NSDecimalNumber from string value: loss of precision. Value";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Accepts an optional sign, digits and at most one point, with a digit on at least one side of it.
// So "5.", ".5" and "-1.25" pass, while "", "+", ".", "1e5" and " 1" fail.
bool MSRIsDecimalString(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t intStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  bool intDigits = i > intStart;
  if (i == text.size()) return intDigits;
  if (text[i] != '.') return false;
  ++i;
  std::size_t fracStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i != text.size()) return false;
  return intDigits || i > fracStart;
}

Decimal Decimal::fromInt64(std::int64_t value) {
  Decimal d;
  d.negative_ = value < 0;
  // Negating in unsigned arithmetic avoids signed overflow: the smallest int64 gives a magnitude
  // of 2^63.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  d.digits_ = magnitude ? std::to_string(magnitude) : "";
  d.normalise();
  return d;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  if (!MSRIsDecimalString(text)) return std::nullopt;
  Decimal d;
  std::size_t i = 0;
  // text[0] exists because the grammar check has already refused an empty string.
  if (text[0] == '+' || text[0] == '-') {
    d.negative_ = text[0] == '-';
    ++i;
  }
  int fractionDigits = 0;
  bool afterPoint = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '.') {
      afterPoint = true;
      continue;
    }
    d.digits_ += text[i];
    if (afterPoint) ++fractionDigits;
  }
  // The point is dropped and remembered as an exponent: "12.50" gives digits 1250 with exponent
  // -2, which normalise shortens to 125 with exponent -1.
  d.exponent_ = -fractionDigits;
  d.normalise();
  return d;
}

void Decimal::normalise() {
  std::size_t lead = digits_.find_first_not_of('0');
  // Nothing but zeros, or no digits: sign and exponent are reset too, so "-0.00" and "0" end up in
  // the same form.
  if (lead == std::string::npos) {
    digits_.clear();
    exponent_ = 0;
    negative_ = false;
    return;
  }
  digits_.erase(0, lead);
  // Digits past the limit are cut and the exponent grows by their number. The first dropped digit
  // decides the rounding, and 5 or more raises the magnitude whatever the sign.
  if (static_cast<int>(digits_.size()) > kMaxDigits) {
    int dropped = static_cast<int>(digits_.size()) - kMaxDigits;
    bool roundUp = digits_[static_cast<std::size_t>(kMaxDigits)] >= '5';
    digits_.resize(static_cast<std::size_t>(kMaxDigits));
    exponent_ += dropped;
    if (roundUp) {
      int k = kMaxDigits - 1;
      while (k >= 0 && digits_[static_cast<std::size_t>(k)] == '9') digits_[static_cast<std::size_t>(k--)] = '0';
      if (k >= 0) {
        ++digits_[static_cast<std::size_t>(k)];
      } else {
        // Every kept digit was a 9 and is now 0, so the carry becomes a new leading 1. Dropping
        // the last zero keeps the length at the limit, and the exponent makes up for it.
        digits_.insert(digits_.begin(), '1');
        digits_.pop_back();
        ++exponent_;
      }
    }
  }
  // The first digit is not zero here, so the search finds a position.
  std::size_t trail = digits_.find_last_not_of('0');
  exponent_ += static_cast<int>(digits_.size() - trail - 1);
  digits_.resize(trail + 1);
}

std::string Decimal::canonicalText() const {
  if (digits_.empty()) return "0";
  std::string out = negative_ ? "-" : "";
  if (exponent_ >= 0) return out + digits_ + std::string(static_cast<std::size_t>(exponent_), '0');
  // Count of digits before the point. Digits 125 with exponent -1 give 2 and "12.5"; digit 5 with
  // exponent -3 gives -2 and "0.005".
  int intLen = static_cast<int>(digits_.size()) + exponent_;
  if (intLen > 0) {
    return out + digits_.substr(0, static_cast<std::size_t>(intLen)) + "." + digits_.substr(static_cast<std::size_t>(intLen));
  }
  return out + "0." + std::string(static_cast<std::size_t>(-intLen), '0') + digits_;
}

// Multiplies by 10^power and cuts toward zero, returning nullopt when the result does not fit. For
// 12.345 and power 2 the exponent goes from -3 to -1, four digits are kept, and the result is
// 1234.
std::optional<std::int64_t> Decimal::scaledToInt64(int power) const {
  if (digits_.empty()) return 0;
  int exponent = exponent_ + power;
  // Digits that stay in the integer part.
  int keep = static_cast<int>(digits_.size()) + (exponent < 0 ? exponent : 0);
  if (keep <= 0) return 0;
  std::uint64_t magnitude = 0;
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const std::uint64_t limit = negative_ ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  auto push = [&](unsigned digit) {
    // Tested before multiplying, so magnitude itself can't overflow.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    return true;
  };
  for (int k = 0; k < keep; ++k) {
    if (!push(static_cast<unsigned>(digits_[static_cast<std::size_t>(k)] - '0'))) return std::nullopt;
  }
  for (int k = 0; k < exponent; ++k) {
    if (!push(0)) return std::nullopt;
  }
  if (negative_) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  int signA = a.digits_.empty() ? 0 : (a.negative_ ? -1 : 1);
  int signB = b.digits_.empty() ? 0 : (b.negative_ ? -1 : 1);
  if (signA != signB) return signA <=> signB;
  if (signA == 0) return std::strong_ordering::equal;
  // Same sign: compare magnitudes, then flip for negatives.
  int magA = static_cast<int>(a.digits_.size()) + a.exponent_;
  int magB = static_cast<int>(b.digits_.size()) + b.exponent_;
  std::strong_ordering m = magA <=> magB;
  if (m == 0) {
    std::size_t n = std::max(a.digits_.size(), b.digits_.size());
    for (std::size_t k = 0; k < n && m == 0; ++k) {
      // The shorter number is padded with zeros: 12.5 against 12 is decided by 5 against 0.
      char x = k < a.digits_.size() ? a.digits_[k] : '0';
      char y = k < b.digits_.size() ? b.digits_[k] : '0';
      m = x <=> y;
    }
  }
  if (signA < 0) return 0 <=> m;
  return m;
}

std::optional<Decimal> MSRDecimalNumberFromString(std::string_view text) {
  MSRMonitor& monitor = MSRMonitor::shared();
  if (!MSRIsDecimalString(text)) {
    monitor.logWithLevel(2, kCodeNotDecimal, kNotDecimalText, platform::Value(text));
    return std::nullopt;
  }
  auto decimal = Decimal::parse(text);
  if (!decimal) {
    monitor.logWithLevel(2, kCodeUnparsable, kUnparsableText, platform::Value(text));
    return std::nullopt;
  }
  std::string compared(text);
  // canonicalText writes a zero before the point, so ".5" has to become "0.5" before the two texts
  // can be compared.
  if (compared.starts_with("+.") || compared.starts_with("-.") || compared.starts_with(".")) {
    std::string replaced;
    for (char c : compared) replaced += c == '.' ? std::string("0.") : std::string(1, c);
    compared = replaced;
  }
  std::string own = decimal->canonicalText();
  // The search ignores the sign, and leading or trailing zeros in the input don't matter: "007.50"
  // contains "7.5".
  if (own.starts_with("-")) own.erase(0, 1);
  if (compared.find(own) == std::string::npos) {
    monitor.logWithLevel(2, kCodePrecisionLost, kPrecisionLostText, platform::Value(compared));
    return std::nullopt;
  }
  return decimal;
}

}  // namespace analytics
