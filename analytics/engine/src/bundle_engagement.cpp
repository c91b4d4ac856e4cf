/*
 * Sums the engagement time found in a group of raw events and adds it to running totals kept as
 * user attributes, both in the database and in the bundle being built. A session start anywhere in
 * the group first resets session-scoped audience results and session counts. The lifetime total is
 * then updated, and for a session start the session total is deleted and begun again from this
 * group. MSREvaluationTimeFromRawEvents returns nothing, so a failure stops its remaining steps
 * without reaching the caller.
 */
#include "analytics/engine/bundle_engagement.h"

#include <optional>
#include <string>

#include "analytics/base/monitor.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/event.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "platform/dispatch/clock.h"

namespace analytics {
namespace {

using platform::Value;

constexpr const char* kSessionStartName = "_s";
constexpr const char* kEngagementTimeParam = "_et";
constexpr const char* kFirstRunParam = "_fr";
constexpr const char* kAutoOrigin = "auto";
constexpr const char* kClearSessionCountsFailed = "Failed to clear event session counts. Error";
constexpr const char* kNegativeEngagement = "User engagement time is negative.";
constexpr const char* kQueryEngagementFailed = "Failed to query for user engagement user property. Name, error";
constexpr const char* kDeleteSessionEngagementFailed =
    "Unable to delete session engagement property on session start. Error";

// Accepts a plain integer or one wrapped in an MSRValue; a parameter of another kind gives nullopt
// and so adds nothing to the sum.
std::optional<std::int64_t> intParameter(const MSREvent& event, const char* name) {
  const Value& v = event.parameters().get(name);
  if (v.isInteger()) return v.integerValue();
  if (auto m = v.objectAs<MSRValue>(); m && m->isInt64()) return m->int64Value();
  return std::nullopt;
}

Value errorValue(const platform::Error& error) { return Value(error.description()); }

}  // namespace

// Adds the given milliseconds to the stored total, so 5000 stored plus 1200 gives 6200, and writes
// the result to the user property and the bundle. Negative input fails, while zero succeeds
// without touching either place.
bool MSRUpdateUserEngagement(MSRDatabase& database, MSRBundleEngagementEngine& engine, MSRPBMeasurementBundle& bundle,
                             std::int64_t engagementMillis, bool sessionScoped) {
  if (engagementMillis < 0) {
    MSRMonitor::shared().logWithLevel(2, 23186, kNegativeEngagement);
    return false;
  }
  if (engagementMillis == 0) return true;
  const std::string name = sessionScoped ? kMSRSessionEngagementName : kMSRLifetimeEngagementName;
  platform::Error error;
  auto stored = userAttributeWithName(database, name, &error);
  // A missing attribute with no error is a first use, and the total then starts at the given
  // amount.
  if (!stored && error.isSet()) {
    MSRMonitor::shared().logWithLevel(1, 23187, kQueryEngagementFailed, Value(name), errorValue(error));
    return false;
  }
  // Unsigned addition: a huge stored total wraps instead of overflowing.
  std::int64_t total = engagementMillis;
  // A stored value that is not an int64 is ignored and gets replaced by the new amount.
  if (stored && stored->value() && stored->value()->isInt64()) {
    total = static_cast<std::int64_t>(static_cast<std::uint64_t>(total) +
                                      static_cast<std::uint64_t>(stored->value()->int64Value()));
  }
  const double now = platform::Clock::current()->now();
  auto attribute = MSRUserAttribute::init(kAutoOrigin, name, MSRValue::initWithInt64(total), now);
  // The database write comes first, so a failed write leaves the bundle untouched.
  if (!attribute || !engine.setUserPropertyInDatabaseOnWorkerQueue(attribute)) return false;
  const auto nowMillis = static_cast<std::int64_t>(now * 1000);
  // Updates the attribute in place if that succeeds; otherwise it is appended and the extended
  // list is written back to the bundle.
  if (!MSRPBUpdateUserAttribute(bundle, name, total, nowMillis)) {
    auto list = MSRPBGetArray<MSRPBUserAttribute>(bundle, kMSRPBBundleUserAttributes).value_or(platform::Array{});
    list.push_back(Value(std::static_pointer_cast<platform::Object>(attribute->protoUserAttribute())));
    MSRPBSetArray(bundle, kMSRPBBundleUserAttributes, list);
  }
  return true;
}

// Takes two passes over the group: the first looks for a session start, because the reset must be
// finished before any engagement is stored, and the second sums the time.
void MSREvaluationTimeFromRawEvents(MSRDatabase& database, MSRAudience& audience, MSRBundleEngagementEngine& engine,
                                    const std::vector<std::shared_ptr<MSRRawEventData>>& rawEvents,
                                    MSRPBMeasurementBundle& bundle) {
  bool sessionStart = false;
  for (const auto& raw : rawEvents) {
    if (raw && raw->rawEvent() && raw->rawEvent()->name() == kSessionStartName) sessionStart = true;
  }
  if (sessionStart) {
    // The audience logs its own failures; a new session's evaluation simply stops here.
    if (!audience.clearEvaluationResultsForSessionScopedFilters()) return;
    auto attributes = MSRPBGetArray<MSRPBUserAttribute>(bundle, kMSRPBBundleUserAttributes);
    for (const Value& v : attributes.value_or(platform::Array{})) {
      auto attribute = v.objectAs<MSRPBUserAttribute>();
      if (!attribute) continue;
      // The reset cleared the session-scoped results, so the bundle's attributes are evaluated
      // again, here with no timestamp cache and no event time.
      if (!audience.evaluateFiltersForNanoUserProperty(*attribute, nullptr, std::nullopt)) return;
    }
    platform::Error error;
    if (!clearCurrentSessionCounts(database, &error)) {
      MSRMonitor::shared().logWithLevel(1, 23185, kClearSessionCountsFailed, errorValue(error));
      return;
    }
  }
  std::int64_t engagement = 0;
  for (const auto& raw : rawEvents) {
    if (!raw || !raw->rawEvent()) continue;
    const MSREvent& event = *raw->rawEvent();
    // Events carrying this parameter are left out of the sum whatever its value.
    if (event.parameters().contains(kFirstRunParam)) continue;
    if (auto et = intParameter(event, kEngagementTimeParam)) {
      // Unsigned addition makes an overflow wrap; a sum that ends up negative is then refused by
      // MSRUpdateUserEngagement.
      engagement = static_cast<std::int64_t>(static_cast<std::uint64_t>(engagement) + static_cast<std::uint64_t>(*et));
    }
  }
  // Without a session start the work ends after the lifetime total.
  if (!MSRUpdateUserEngagement(database, engine, bundle, engagement, false) || !sessionStart) return;
  platform::Error error;
  // Deleting first makes the session total start from zero: with 9000 stored and 1200 in this
  // group, the new value is 1200, not 10200. If the group has no engagement time, the stored
  // attribute simply stays absent.
  if (!deleteUserAttributeWithName(database, kMSRSessionEngagementName, &error)) {
    MSRMonitor::shared().logWithLevel(1, 23188, kDeleteSessionEngagementFailed, errorValue(error));
    return;
  }
  (void)MSRUpdateUserEngagement(database, engine, bundle, engagement, true);
}

}  // namespace analytics
