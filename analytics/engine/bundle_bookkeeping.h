// Bookkeeping of one bundle inside the bundling transaction: each event's aggregates row counts it
// (and gives it its previous fire time) before the audiences evaluate it, and the app metadata moves
// the bundle index and the last bundle times on, handing back the previous bundle's times.
//
// Free functions over the caller's store; worker queue, inside the bundling transaction. Failures:
// nullopt after the monitor line (23107, 23108, 23111, 23112); the caller rolls back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/database/database.h"
#include "analytics/measurement/audience.h"
#include "analytics/measurement/event.h"

namespace analytics {

class MSRAudienceTimestampsCache;

// The events as they go into the bundle (a counted event carries its previous fire time).
std::optional<std::vector<std::shared_ptr<MSREvent>>> MSREventsAfterUpdatingEventAggregates(
    MSRDatabase& database, MSRAudience& audience, const std::vector<std::shared_ptr<MSREvent>>& events,
    MSRAudienceTimestampsCache* cache);

struct MSRBundleSequence {
  std::int32_t bundleIndex = 0;            // the new index
  double previousBundleStartSeconds = 0;   // 0: no bundle before
  double previousBundleEndSeconds = 0;
};
std::optional<MSRBundleSequence> MSRUpdateAppMetadataForBundle(MSRDatabase& database, double startSeconds,
                                                               double endSeconds);

}  // namespace analytics
