#include "analytics/engine/bundle_rejection.h"

#include "analytics/base/monitor.h"
#include "analytics/measurement/raw_events.h"

namespace analytics {
namespace {

using platform::Value;

constexpr const char* kRejected = "Rejected event. Event name";
constexpr const char* kRejectedAll = "Rejected all events.";
constexpr const char* kDeleteRawFailed = "Unable to delete raw events. RowID, error";
constexpr const char* kExistsFailed = "Unable to query existence of raw event. Metadata, error";
constexpr const char* kDeleteMetadataFailed = "Unable to delete raw event metadata. Metadata, error";
constexpr const char* kEngagementName = "_e";
constexpr const char* kFirstRunParam = "_fr";

std::optional<std::int64_t> intParameter(const MSREvent& event, const char* name) {
  const Value& v = event.parameters().get(name);
  if (v.isInteger()) return v.integerValue();
  if (auto m = v.objectAs<MSRValue>(); m && m->isInt64()) return m->int64Value();
  return std::nullopt;
}

}  // namespace

bool MSRIsRawEventRejected(MSRRemoteConfig& rc, const MSREvent& event) {
  const std::string& name = event.name();
  bool rejected = rc.isEventBlocklisted(name) ||
                  (name == kMSRAdImpressionEventName && rc.isEventBlocklisted(kMSRAdImpressionInternalName));
  if (rejected && name == kMSRAdImpressionEventName && rc.blocklistInternal() && !rc.blocklistPublic()) {
    rejected = false;
  }
  if (rejected) {
    MSRMonitor::shared().logWithLevel(4, 23099, kRejected, Value(name));
    return true;
  }
  return rc.redundantEngagementRemovalEnabled() && name == kEngagementName &&
         intParameter(event, kFirstRunParam) == std::optional<std::int64_t>(1);
}

std::shared_ptr<MSREvent> MSRInternalEventFromPublicEvent(const std::shared_ptr<MSREvent>& event) {
  if (!event || event->name() != kMSRAdImpressionEventName) return event;
  auto internal = MSREvent::init(event->origin(), false, kMSRAdImpressionInternalName, event->timestamp(),
                                 event->previousTimestamp(), event->parameters());
  return internal ? internal : event;
}

std::optional<std::vector<std::shared_ptr<MSRRawEventData>>> MSRRemoveRejectedRawEvents(
    MSRDatabase& database, MSRRemoteConfig& rc, const std::vector<std::shared_ptr<MSRRawEventData>>& group,
    std::int64_t fingerprint) {
  std::vector<std::shared_ptr<MSRRawEventData>> kept;
  for (const auto& row : group) {
    if (row && row->rawEvent() && !MSRIsRawEventRejected(rc, *row->rawEvent())) kept.push_back(row);
  }
  if (!kept.empty() || group.empty()) return kept;
  if (!MSRMeasurementDeleteProcessedRawEvents(database, group.back()->rowID(), fingerprint)) return std::nullopt;
  MSRMonitor::shared().logWithLevel(4, 23100, kRejectedAll);
  return kept;
}

bool MSRMeasurementDeleteProcessedRawEvents(MSRDatabase& database, std::int64_t lastRowID, std::int64_t fingerprint) {
  auto& monitor = MSRMonitor::shared();
  platform::Error error;
  if (!deleteRawEventsWithMaxRowID(database, lastRowID, &error)) {
    monitor.logWithLevel(1, 23119, kDeleteRawFailed, Value(lastRowID), Value(error.description()));
    return false;
  }
  auto remains = containsRawEventWithMetadataFingerprint(database, fingerprint, &error);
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
