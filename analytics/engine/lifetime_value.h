// Lifetime value: per currency, the running total of what the user has spent, kept as the automatic
// user property "_ltv_" + the upper-case currency code (origin "auto", an int64 in millionths of the
// currency unit). The write pipeline hands every purchase event to `recordLifetimeValueToDatabase`:
// the store purchase "_iap" (value already in millionths) and the e-commerce events "ecommerce_purchase",
// "purchase" and "refund" (value in currency units, a refund subtracts). At most `maxTrackedCurrencies`
// currencies are kept: a new one evicts the least recently set (equal set times: the currency whose
// name sorts first goes), so the same history always evicts the same currency.
//
// No state; worker queue only, inside the caller's store work. Bad parameters are logged and skipped
// (true); store failures and amounts that do not fit a signed 64-bit total are logged and answered
// false. An amount out of range changes nothing; after a store failure an eviction may already have
// happened, so the caller rolls its transaction back on false (the write pipeline does). Lines
// 22000-22006.
#pragma once

#include "analytics/database/database.h"
#include "analytics/measurement/event.h"

namespace analytics {

inline constexpr const char* kMSRLifetimeValuePrefix = "_ltv_";
inline constexpr const char* kMSRInAppPurchaseEventName = "_iap";
inline constexpr const char* kMSREcommercePurchaseEventName = "ecommerce_purchase";
inline constexpr const char* kMSRPurchaseEventName = "purchase";
inline constexpr const char* kMSRRefundEventName = "refund";
inline constexpr const char* kMSRCurrencyParameter = "currency";
inline constexpr const char* kMSRValueParameter = "value";

class MSRLifetimeValueRecorder {
 public:
  static bool isPurchaseEvent(const MSREvent& event);
  static bool isEcommercePurchaseEvent(const MSREvent& event);
  [[nodiscard]] static bool recordLifetimeValueToDatabase(MSRDatabase& database, const MSREvent& event);
};

}  // namespace analytics
