/*
 * Keeps a running total of purchase value per currency, stored as user attributes in the database.
 * The recorder filters an event by name, checks its currency and value, turns the value into a
 * signed 64-bit amount and adds it to the currency's stored total. A currency not yet stored may
 * first push out the one set longest ago. No state is held between calls: the totals live in the
 * database, and time and limits come from the process-wide clock and configuration.
 */
#include "analytics/engine/lifetime_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "analytics/base/monitor.h"
#include "analytics/config/remote_config.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/values/names.h"
#include "analytics/values/validator.h"
#include "platform/dispatch/clock.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

constexpr const char* kAutoOrigin = "auto";
constexpr const char* kInvalidCurrency = "Cannot record transaction with invalid currency code";
constexpr const char* kInvalidValue = "Cannot record transaction with invalid transaction value";
constexpr const char* kOutOfBounds = "Cannot record transaction with value that is out of bounds";
constexpr const char* kQueryFailed = "Failed to query all Lifetime Value User properties. Error";
constexpr const char* kDeleteFailed = "Unable to delete Lifetime Value User property. Name, error";
constexpr const char* kUpsertFailed = "Unable to upsert Lifetime Value User Attribute in database. Name, error";
constexpr const char* kUpdated = "Lifetime value has been updated in database";

constexpr std::size_t kCurrencyLength = 3;
constexpr int kMicrosPerUnitPower = 6;
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

MSRMonitor& monitor() { return MSRMonitor::shared(); }

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "€UR" takes five bytes but
// counts as 3.
std::size_t codePointCount(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Changes ASCII letters only and ignores the locale, so "usd" and "USD" lead to one attribute
// name.
std::string upperCased(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// round(v × 10^6), half away from zero, worked out on the shortest decimal text of v (so 0.0000005,
// whose binary value lies just below half a millionth, still counts as half). nullopt when the result
// does not fit a signed 64-bit integer (or v is not finite).
std::optional<std::int64_t> microsFromUnits(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;
  std::string text(buffer, end);
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.erase(0, 1);
  std::size_t e = text.find('e');
  if (e == std::string::npos) return std::nullopt;
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // For 12.34 the digits are 1234 and the exponent is 1, so scale is 1 - 3 + 6 = 4 and the result
  // is 12340000.
  int exponent = std::stoi(text.substr(e + 1));
  // v × 10^6 = digits × 10^scale
  long scale = static_cast<long>(exponent) - static_cast<long>(digits.size() - 1) + kMicrosPerUnitPower;
  // The negative side reaches one further, to 2^63, the magnitude of the smallest int64.
  const std::uint64_t limit = negative ? kTwoTo63 : kTwoTo63 - 1;
  std::uint64_t magnitude = 0;
  auto push = [&](int digit) {
    // Tested before multiplying, so the unsigned product can't wrap; the comparison after the
    // addition catches the last few values above limit.
    if (magnitude > limit / 10) return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit);
    return magnitude <= limit;
  };
  // A negative scale drops that many trailing digits: 1.2345678 has eight digits and scale -1, so
  // seven are kept, giving 1234567 before rounding.
  long keep = scale >= 0 ? static_cast<long>(digits.size()) : static_cast<long>(digits.size()) + scale;
  for (long i = 0; i < keep; ++i) {
    if (!push(digits[static_cast<std::size_t>(i)] - '0')) return std::nullopt;
  }
  for (long i = 0; scale > 0 && i < scale; ++i) {
    if (!push(0)) return std::nullopt;
  }
  // Only the first dropped digit decides. For 0.0000005 scale is -1 and keep is 0, so the 5 rounds
  // the magnitude from 0 to 1; a negative keep means less than a tenth of a millionth and stays 0.
  if (scale < 0 && keep >= 0 && keep < static_cast<long>(digits.size()) && digits[static_cast<std::size_t>(keep)] >= '5') {
    if (magnitude == limit) return std::nullopt;
    ++magnitude;
  }
  // 2^63 has no positive int64 form to negate, so that case returns the minimum directly.
  if (negative) return magnitude == kTwoTo63 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// A double truncated toward zero, when it fits.
std::optional<std::int64_t> truncated(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // The upper bound is exclusive because 2^63 is exact as a double but one past the int64 maximum;
  // -2^63 still fits.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// Most recently set first; equal times by name, descending, so the currency evicted from the end of
// the list is the one whose name sorts first among the oldest.
void sortNewestFirst(std::vector<std::shared_ptr<MSRUserAttribute>>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a->lastSetTimestamp() != b->lastSetTimestamp()) return a->lastSetTimestamp() > b->lastSetTimestamp();
    return a->name() > b->name();
  });
}

}  // namespace

bool MSRLifetimeValueRecorder::isEcommercePurchaseEvent(const MSREvent& event) {
  const std::string& n = event.name();
  return n == kMSREcommercePurchaseEventName || n == kMSRPurchaseEventName || n == kMSRRefundEventName;
}

bool MSRLifetimeValueRecorder::isPurchaseEvent(const MSREvent& event) {
  return event.name() == kMSRInAppPurchaseEventName || isEcommercePurchaseEvent(event);
}

// Returns true when the event was recorded, isn't a purchase, or carries a bad currency or value
// type; false means an amount or total out of range, or a failed database step.
bool MSRLifetimeValueRecorder::recordLifetimeValueToDatabase(MSRDatabase& database, const MSREvent& event) {
  if (!isPurchaseEvent(event)) return true;

  auto currency = event.parameter(kMSRCurrencyParameter);
  auto currencyText = currency && currency->isString() ? currency->stringValue() : std::nullopt;
  if (!currencyText || codePointCount(*currencyText) != kCurrencyLength) {
    monitor().logWithLevel(1, 22000, kInvalidCurrency, Value(currency));
    return true;
  }
  // A code that cannot make a user-property name ("U$D") is a bad parameter too: refused here, before
  // another currency is evicted to make room for it.
  std::string name = std::string(kMSRLifetimeValuePrefix) + upperCased(*currencyText);
  if (!MSRDataTypeValidator::isValidInternalUserAttributeName(Value(name), nullptr)) {
    monitor().logWithLevel(1, 22000, kInvalidCurrency, Value(currency));
    return true;
  }

  auto value = event.parameter(kMSRValueParameter);
  if (!value || !(value->isDouble() || value->isInt64())) {
    monitor().logWithLevel(1, 22001, kInvalidValue, Value(value));
    return true;
  }

  std::optional<std::int64_t> amount;
  // These events carry currency units and are scaled, so 9.99 becomes 9990000; an in-app purchase
  // value is added unscaled, so it must already be in millionths.
  if (isEcommercePurchaseEvent(event)) {
    double units = value->isDouble() ? value->doubleValue() : static_cast<double>(value->int64Value());
    amount = microsFromUnits(units);
    if (amount && event.name() == kMSRRefundEventName) {
      // The minimum has no positive counterpart, so negating it would overflow.
      amount = *amount == std::numeric_limits<std::int64_t>::min() ? std::nullopt : std::optional(-*amount);
    }
  } else {
    amount = value->isDouble() ? truncated(value->doubleValue()) : std::optional(value->int64Value());
  }
  if (!amount) {
    monitor().logWithLevel(1, 22002, kOutOfBounds, Value(value));
    return false;
  }

  Error error;
  auto existing = allLifetimeValueUserAttributes(database, &error);
  if (!existing) {
    monitor().logWithLevel(1, 22003, kQueryFailed, Value(error));
    return false;
  }
  sortNewestFirst(*existing);
  double now = platform::Clock::current()->now();

  std::shared_ptr<MSRUserAttribute> current;
  for (const auto& a : *existing) {
    if (a->name() == name) current = a;
  }
  std::int64_t total = *amount;
  if (current) {
    std::int64_t before = current->value() ? current->value()->int64Value() : 0;
    if (__builtin_add_overflow(before, *amount, &total)) {
      // The running total would no longer fit: refused like an out-of-range amount.
      monitor().logWithLevel(1, 22002, kOutOfBounds, Value(value));
      return false;
    }
  } else if (static_cast<std::int64_t>(existing->size()) >= MSRRemoteConfig::current()->maxTrackedCurrencies()) {
    // At the limit, the oldest makes room first: with a limit of 3 and three stored, a fourth
    // currency deletes one and the upsert brings the count back to 3. A currency already stored
    // evicts nothing.
    const auto& evicted = existing->back();
    if (!deleteUserAttributeWithName(database, evicted->name(), &error)) {
      monitor().logWithLevel(1, 22004, kDeleteFailed, Value(MSRUserPropertyDisplayName(Value(evicted->name()))),
                             Value(error));
      return false;
    }
  }

  // The fresh timestamp puts this currency at the front of the next eviction order.
  auto attribute = MSRUserAttribute::init(kAutoOrigin, name, MSRValue::initWithInt64(total), now);
  Error upsertError;
  if (!updateUserAttribute(database, attribute.get(), &upsertError) && upsertError.isSet()) {
    monitor().logWithLevel(1, 22005, kUpsertFailed, Value(MSRUserPropertyDisplayName(Value(name))), Value(upsertError));
    return false;
  }
  monitor().logWithLevel(7, 22006, kUpdated, Value(attribute));
  return true;
}

}  // namespace analytics
