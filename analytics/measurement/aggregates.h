// Event aggregates and user attributes: one row per event name in "events" (lifetime, bundle and
// session counts, last fire, sampling and bundling facts) and one row per user property in
// "user_attributes" (value stored in its natural SQL type: text, REAL or INTEGER). Each table holds at
// most 1000 names; rewriting a name always works.
//
// `MSREventAggregates` is a mutable record owned by its user (worker queue only); its counters wrap to
// 0 at INT32_MAX through unsigned arithmetic (never signed overflow), with lines 17001-17003. The table
// operations are `MSRDatabase` operations written as free functions over it; worker queue only.
// Failures: nullptr / nullopt / false with an error in the measurement domain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/database/database.h"
#include "analytics/values/value.h"

namespace analytics {

class MSREventAggregates {
 public:
  // nullptr for an invalid internal event name (silently) or any negative count (17000).
  static std::shared_ptr<MSREventAggregates> init(const std::string& name, std::int32_t lifetimeCount,
                                                  std::int32_t currentBundleCount, std::int32_t currentSessionCount,
                                                  double lastFireTimestamp);

  const std::string& name() const { return name_; }
  std::int32_t lifetimeCount() const { return lifetimeCount_; }
  std::int32_t currentBundleCount() const { return currentBundleCount_; }
  std::int32_t currentSessionCount() const { return currentSessionCount_; }
  void incrementLifetimeCount();
  void incrementCurrentBundleCount();
  void incrementCurrentSessionCount();

  double lastFireTimestamp() const { return lastFireTimestamp_; }
  void setLastFireTimestamp(double v) { lastFireTimestamp_ = v; }
  double lastBundledTimestamp() const { return lastBundledTimestamp_; }
  void setLastBundledTimestamp(double v) { lastBundledTimestamp_ = v; }
  std::optional<std::int64_t> lastSampledComplexEventID() const { return lastSampledComplexEventID_; }
  void setLastSampledComplexEventID(std::optional<std::int64_t> v) { lastSampledComplexEventID_ = v; }
  std::int32_t lastSamplingRate() const { return lastSamplingRate_; }
  void setLastSamplingRate(std::int32_t v) { lastSamplingRate_ = v; }
  bool lastExemptFromSampling() const { return lastExemptFromSampling_; }
  void setLastExemptFromSampling(bool v) { lastExemptFromSampling_ = v; }
  std::int32_t lastBundledDay() const { return lastBundledDay_; }
  void setLastBundledDay(std::int32_t v) { lastBundledDay_ = v; }

 private:
  MSREventAggregates() = default;
  std::string name_;
  std::int32_t lifetimeCount_ = 0;
  std::int32_t currentBundleCount_ = 0;
  std::int32_t currentSessionCount_ = 0;
  double lastFireTimestamp_ = 0;
  double lastBundledTimestamp_ = 0;
  std::optional<std::int64_t> lastSampledComplexEventID_;
  std::int32_t lastSamplingRate_ = 1;
  bool lastExemptFromSampling_ = false;
  std::int32_t lastBundledDay_ = 0;
};

// Events.
std::optional<std::int64_t> publicEventCount(MSRDatabase& database, platform::Error* error);
std::optional<std::vector<std::shared_ptr<MSREventAggregates>>> allEventAggregates(MSRDatabase& database,
                                                                                   platform::Error* error);
std::shared_ptr<MSREventAggregates> eventAggregatesWithName(MSRDatabase& database, const std::string& name,
                                                            platform::Error* error);
[[nodiscard]] bool updateEventAggregates(MSRDatabase& database, const MSREventAggregates* aggregates,
                                         platform::Error* error);
[[nodiscard]] bool clearCurrentSessionCounts(MSRDatabase& database, platform::Error* error);
std::shared_ptr<MSREventAggregates> MSREventAggregatesFromDictionary(const MSRRecord& row);

// User attributes.
std::optional<std::int64_t> publicUserAttributeCount(MSRDatabase& database, platform::Error* error);
std::optional<std::int64_t> userAttributeCountForOrigin(MSRDatabase& database, const std::string& origin,
                                                        platform::Error* error);
std::optional<bool> containsUserAttributeWithName(MSRDatabase& database, const std::string& name,
                                                  platform::Error* error);
std::shared_ptr<MSRUserAttribute> userAttributeWithName(MSRDatabase& database, const std::string& name,
                                                        platform::Error* error);
// Names beginning "_ltv_" (the underscores literal), newest first; nullopt when any row fails.
std::optional<std::vector<std::shared_ptr<MSRUserAttribute>>> allLifetimeValueUserAttributes(MSRDatabase& database,
                                                                                             platform::Error* error);
// Without internal names: no leading "_", no reserved prefix, not a key of the reserved-name map. A
// failed read gives nullopt with internal names and an empty list (error set) without.
std::optional<std::vector<std::shared_ptr<MSRUserAttribute>>> userAttributesIncludingInternal(
    MSRDatabase& database, bool includingInternal, platform::Error* error);
[[nodiscard]] bool updateUserAttribute(MSRDatabase& database, const MSRUserAttribute* attribute,
                                       platform::Error* error);
[[nodiscard]] bool deleteUserAttributeWithName(MSRDatabase& database, const std::string& name, platform::Error* error);
std::shared_ptr<MSRUserAttribute> MSRUserAttributeFromDictionary(const MSRRecord* row, platform::Error* error);

}  // namespace analytics
