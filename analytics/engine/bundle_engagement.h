// The session and engagement step of bundling: a session start in the group clears the
// session-scoped audience results, re-evaluates the bundle's user properties and clears the
// session counts; the group's engagement time (the "_et" of events without "_fr") is added to the
// lifetime engagement property "_lte" and, on a session start, rewrites the session engagement
// property "_se". Both the stored property and the bundle's user-property list change.
//
// Free functions over the caller's store; worker queue, inside the bundling transaction. The step's
// failures are logged (23185-23188) and end the step only: bundling goes on with what was done.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analytics/database/database.h"
#include "analytics/measurement/audience.h"
#include "analytics/messages/message.h"
#include "analytics/values/value.h"

namespace analytics {

inline constexpr const char* kMSRLifetimeEngagementName = "_lte";
inline constexpr const char* kMSRSessionEngagementName = "_se";

// The engine's store of a user property (limits, audiences), as the engagement step needs it.
class MSRBundleEngagementEngine {
 public:
  virtual ~MSRBundleEngagementEngine() = default;
  [[nodiscard]] virtual bool setUserPropertyInDatabaseOnWorkerQueue(
      const std::shared_ptr<MSRUserAttribute>& attribute) = 0;
};

// Adds `engagementMillis` to "_se" (session scoped) or "_lte" and mirrors the new value into the
// bundle's user properties (appended when absent). Negative: false (23186); zero: true, nothing done.
[[nodiscard]] bool MSRUpdateUserEngagement(MSRDatabase& database, MSRBundleEngagementEngine& engine,
                                           MSRPBMeasurementBundle& bundle, std::int64_t engagementMillis,
                                           bool sessionScoped);

// The whole step for one group of raw events (dropped ones included) and its bundle.
void MSREvaluationTimeFromRawEvents(MSRDatabase& database, MSRAudience& audience, MSRBundleEngagementEngine& engine,
                                    const std::vector<std::shared_ptr<MSRRawEventData>>& rawEvents,
                                    MSRPBMeasurementBundle& bundle);

}  // namespace analytics
