// The first steps of turning a group of raw events into a bundle: rejected events (blocklisted names,
// redundant engagement) are removed, a group with nothing left is consumed, "ad_impression" becomes
// the internal "_ai", and consumed raw events leave the store together with their metadata row once
// no raw event refers to it.
//
// Free functions over the caller's store and configuration; worker queue, inside the bundling
// transaction. Failures: false / nullopt after the monitor line (23100-23121 range); the caller rolls back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/measurement/event.h"
#include "analytics/values/value.h"

namespace analytics {

inline constexpr const char* kMSRAdImpressionEventName = "ad_impression";
inline constexpr const char* kMSRAdImpressionInternalName = "_ai";

bool MSRIsRawEventRejected(MSRRemoteConfig& remoteConfig, const MSREvent& event);
// "ad_impression" as the non-public "_ai" with the same origin, times and parameters; others as they are.
std::shared_ptr<MSREvent> MSRInternalEventFromPublicEvent(const std::shared_ptr<MSREvent>& event);
// The group without rejected events; when none is left, the group's raw events are deleted (23100)
// and the list is empty; nullopt when that deletion failed.
std::optional<std::vector<std::shared_ptr<MSRRawEventData>>> MSRRemoveRejectedRawEvents(
    MSRDatabase& database, MSRRemoteConfig& remoteConfig, const std::vector<std::shared_ptr<MSRRawEventData>>& group,
    std::int64_t fingerprint);
// Raw events up to `lastRowID` leave; the metadata row too when no raw event of `fingerprint` remains.
// The whole processing of a group: rejection as above, then per event "_ai" for "ad_impression", the
// conversion check (daily cap; over it the event stops being a conversion), the real-time check
// (daily cap; debug mode and "_iap", "_f", "_fx" exempt) and "_iap" validation ("validated", and
// "sandbox" for a sandbox receipt); changed daily counters are stored. nullopt on a store failure.
std::optional<std::vector<std::shared_ptr<MSREvent>>> MSRProcessRawEvents(
    MSRDatabase& database, MSRRemoteConfig& remoteConfig, const std::vector<std::shared_ptr<MSRRawEventData>>& group,
    std::int64_t fingerprint, bool debugMode);
[[nodiscard]] bool MSRMeasurementDeleteProcessedRawEvents(MSRDatabase& database, std::int64_t lastRowID,
                                                          std::int64_t fingerprint);

}  // namespace analytics
