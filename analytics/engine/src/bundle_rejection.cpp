/*
 * Filters a raw group down to the events allowed into a bundle and decides their conversion and
 * real-time flags under daily caps. Rejection runs first, on the names as stored; survivors are
 * mapped to internal names, checked against the caps and, for purchases, given extra parameters.
 * Daily counts are loaded once, changed in memory and saved at most once at the end. The delete
 * function at the bottom removes processed rows and is shared by the all-rejected case here and by
 * bundle assembly.
 */
#include "analytics/engine/bundle_rejection.h"

#include "analytics/base/monitor.h"
#include "analytics/database/app_metadata.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/support/aeu.h"

namespace analytics {
namespace {

using platform::Value;

constexpr const char* kRejected = "Rejected event. Event name";
constexpr const char* kRejectedAll = "Rejected all events.";
constexpr const char* kDeleteRawFailed = "Unable to delete raw events. RowID, error";
constexpr const char* kExistsFailed = "Unable to query existence of raw event. Metadata, error";
constexpr const char* kDeleteMetadataFailed = "Unable to delete raw event metadata. Metadata, error";
constexpr const char* kCountsFailed = "Failed to query daily event counts. Error";
constexpr const char* kConversionCap = "Too many conversion events. Not logging event as conversion. Name, limit";
constexpr const char* kRealtimeUnder =
    "Event is under real-time event count daily limit. Marking the event as real-time. Event name, parameters";
constexpr const char* kRealtimeOver =
    "Number of real-time events is over the real-time event count daily limit. Event is no longer real-time. Event "
    "name, parameters";
constexpr const char* kRealtimeExempt =
    "Event is not subject to real-time event count daily limit. Marking an event as real-time. Event name, parameters";
constexpr const char* kCountsUpdateFailed = "Failed to update daily event counts. Name, error";
constexpr const char* kPurchaseName = "_iap";
constexpr const char* kValidatedParam = "validated";
constexpr const char* kSandboxParam = "sandbox";
constexpr const char* kEngagementName = "_e";
constexpr const char* kFirstRunParam = "_fr";

// Reads a plain integer or an MSRValue holding an int64; other kinds give nullopt, which does not
// equal the 1 tested for below.
std::optional<std::int64_t> intParameter(const MSREvent& event, const char* name) {
  const Value& v = event.parameters().get(name);
  if (v.isInteger()) return v.integerValue();
  if (auto m = v.objectAs<MSRValue>(); m && m->isInt64()) return m->int64Value();
  return std::nullopt;
}

}  // namespace

// An ad impression is rejected if either its public or its internal name is blocklisted, with one
// exception below. Rejection by blocklist is logged, whereas the redundant engagement check
// returns without a message.
bool MSRIsRawEventRejected(MSRRemoteConfig& rc, const MSREvent& event) {
  const std::string& name = event.name();
  bool rejected = rc.isEventBlocklisted(name) ||
                  (name == kMSRAdImpressionEventName && rc.isEventBlocklisted(kMSRAdImpressionInternalName));
  // With the internal flag set and the public one clear, the ad impression is kept, even if its
  // public name itself matched the blocklist.
  if (rejected && name == kMSRAdImpressionEventName && rc.blocklistInternal() && !rc.blocklistPublic()) {
    rejected = false;
  }
  if (rejected) {
    MSRMonitor::shared().logWithLevel(4, 23099, kRejected, Value(name));
    return true;
  }
  // Comparing optionals means a missing parameter does not match: with removal enabled, `_e` goes
  // when `_fr` is 1 and stays when it is 0 or absent.
  return rc.redundantEngagementRemovalEnabled() && name == kEngagementName &&
         intParameter(event, kFirstRunParam) == std::optional<std::int64_t>(1);
}

// Swaps the public ad impression name for the internal one by building a new event with the same
// origin, timestamps and parameters. Other events, and null, come back as the same pointer, as
// does the original if the new event cannot be made.
std::shared_ptr<MSREvent> MSRInternalEventFromPublicEvent(const std::shared_ptr<MSREvent>& event) {
  if (!event || event->name() != kMSRAdImpressionEventName) return event;
  auto internal = MSREvent::init(event->origin(), false, kMSRAdImpressionInternalName, event->timestamp(),
                                 event->previousTimestamp(), event->parameters());
  return internal ? internal : event;
}

// Three results are possible: nullopt when deleting an all-rejected group fails, an empty vector
// when nothing is left, and otherwise the kept rows in their original order. Null rows and rows
// without an event are dropped like rejected ones.
std::optional<std::vector<std::shared_ptr<MSRRawEventData>>> MSRRemoveRejectedRawEvents(
    MSRDatabase& database, MSRRemoteConfig& rc, const std::vector<std::shared_ptr<MSRRawEventData>>& group,
    std::int64_t fingerprint) {
  std::vector<std::shared_ptr<MSRRawEventData>> kept;
  for (const auto& row : group) {
    if (row && row->rawEvent() && !MSRIsRawEventRejected(rc, *row->rawEvent())) kept.push_back(row);
  }
  // A partly rejected group is not deleted here; its rejected rows go with the rest once the
  // bundle is done, because assembly deletes up to the last raw row.
  if (!kept.empty() || group.empty()) return kept;
  if (!MSRMeasurementDeleteProcessedRawEvents(database, group.back()->rowID(), fingerprint)) return std::nullopt;
  MSRMonitor::shared().logWithLevel(4, 23100, kRejectedAll);
  return kept;
}

// Returns the events to bundle in row order, or nullopt if a database step fails. The conversion
// check comes before the real-time check, because being a conversion is one way to qualify for
// real-time.
std::optional<std::vector<std::shared_ptr<MSREvent>>> MSRProcessRawEvents(
    MSRDatabase& database, MSRRemoteConfig& rc, const std::vector<std::shared_ptr<MSRRawEventData>>& group,
    std::int64_t fingerprint, bool debugMode) {
  auto& monitor = MSRMonitor::shared();
  auto kept = MSRRemoveRejectedRawEvents(database, rc, group, fingerprint);
  if (!kept) return std::nullopt;
  std::vector<std::shared_ptr<MSREvent>> out;
  if (kept->empty()) return out;
  platform::Error error;
  auto counts = database.dailyCounts(&error);
  if (!counts) {
    monitor.logWithLevel(1, 23101, kCountsFailed, Value(error.description()));
    return std::nullopt;
  }
  // Read once, so the events of a group are counted on the same day even if the day changes
  // midway.
  const std::int32_t day = database.currentDay();
  bool changed = false;
  for (const auto& row : *kept) {
    auto event = MSRInternalEventFromPublicEvent(row->rawEvent());
    const std::string& name = event->name();
    // Conversions, capped per day.
    if (rc.isEventCustomConversion(name)) event->setConversion(true);
    if (event->isConversion()) {
      const std::int32_t limit = rc.maxConversionsPerDay();
      // The cap applies when the stored counts are from today. With a limit of 10 and a count of
      // 10, another conversion today loses its flag, while the same count left from an earlier day
      // does not stop it.
      if (counts->day() == day && counts->conversionsCount() >= limit) {
        event->setConversion(false);
        monitor.logWithLevel(3, 23102, kConversionCap, Value(name), Value(static_cast<std::int64_t>(limit)));
      } else {
        counts->incrementCountsForCurrentDay(day, false, true, 0);
        changed = true;
      }
    }
    // Real-time, capped per day unless exempt.
    if (event->isRealtime() || event->isConversion()) {
      // Exempt events become real-time without using up the quota, so they leave `changed` alone.
      // A conversion refused by the cap above gets here only if it was already real-time.
      const bool exempt = debugMode || name == kPurchaseName || name == "_f" || name == "_fx";
      if (exempt) {
        event->setRealtime(true);
        monitor.logWithLevel(7, 23105, kRealtimeExempt, Value(name), Value(event->parameters()));
      } else if (counts->day() != day || counts->realtimeCount() < rc.maxRealtimeEventCountPerDay()) {
        // With a limit of 10, a count of 9 admits this event, and the next one finds 10 and is
        // over.
        counts->incrementRealtimeCountsForCurrentDay(day);
        event->setRealtime(true);
        changed = true;
        monitor.logWithLevel(7, 23103, kRealtimeUnder, Value(name), Value(event->parameters()));
      } else {
        // Clears the real-time flag but not the conversion mark, so an over-limit conversion is
        // still bundled as a conversion.
        event->setRealtime(false);
        monitor.logWithLevel(4, 23104, kRealtimeOver, Value(name), Value(event->parameters()));
      }
    }
    // Store purchases are marked validated here.
    if (name == kPurchaseName) {
      platform::Dictionary params = event->parameters();
      params.set(kValidatedParam, Value(std::int64_t{1}));
      if (MSRAEU::isASRS()) params.set(kSandboxParam, Value(std::int64_t{1}));
      if (auto copy = event->copyWithParameters(params)) {
        // The flags decided above are set again on the copy, so they hold however the copy was
        // made.
        copy->setConversion(event->isConversion());
        copy->setRealtime(event->isRealtime());
        event = copy;
      }
    }
    out.push_back(event);
  }
  // One write covers the whole group, and it is skipped if no count moved. A failed write gives up
  // the group, since later caps would otherwise be checked against counts that miss these events.
  if (changed && !database.updateDailyCounts(counts, &error)) {
    monitor.logWithLevel(2, 23106, kCountsUpdateFailed, Value(std::string("daily counts")), Value(error.description()));
    return std::nullopt;
  }
  return out;
}

// Deletes raw rows up to lastRowID, then the metadata once no raw row refers to it. The delete
// must come before the existence check, which would otherwise find the rows about to go. If rows
// 10 to 15 share a fingerprint and the group is 10 to 12, the metadata survives until 13 to 15 are
// gone.
bool MSRMeasurementDeleteProcessedRawEvents(MSRDatabase& database, std::int64_t lastRowID, std::int64_t fingerprint) {
  auto& monitor = MSRMonitor::shared();
  platform::Error error;
  if (!deleteRawEventsWithMaxRowID(database, lastRowID, &error)) {
    monitor.logWithLevel(1, 23119, kDeleteRawFailed, Value(lastRowID), Value(error.description()));
    return false;
  }
  auto remains = containsRawEventWithMetadataFingerprint(database, fingerprint, &error);
  // An empty optional is a failed query, not a "no", so the metadata is left in place and the call
  // fails.
  if (!remains) {
    monitor.logWithLevel(1, 23120, kExistsFailed, Value(fingerprint), Value(error.description()));
    return false;
  }
  if (!*remains && !deleteRawEventMetadataWithMetadataFingerprint(database, fingerprint, &error)) {
    monitor.logWithLevel(1, 23121, kDeleteMetadataFailed, Value(fingerprint), Value(error.description()));
    return false;
  }
  return true;
}

}  // namespace analytics
