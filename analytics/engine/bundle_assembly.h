// One bundling pass step: the oldest metadata group of raw events becomes one bundle in the upload
// queue, in one store transaction that also deletes the raw events it consumed, so a raw event ends
// up in exactly one stored bundle or stays raw. The steps in order: the group (hour, row-ID, size and
// count rules), rejection and per-event processing, the session and engagement step, aggregates and
// audiences, sampling (only when it is on and debug mode is off), the app metadata's bundle index
// and times, audience results, completion of the bundle's tags, insert, then deletion of the rows.
//
// Free function over the caller's store and configuration; the engine supplies what lives above
// this layer. Worker queue only. Failures: false after the step's monitor line, and everything of
// that bundle is rolled back; an empty or all-rejected group commits and answers false as well.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/engine/bundle_engagement.h"
#include "analytics/measurement/audience.h"

namespace analytics {

class MSRBundlingEngine : public MSRBundleEngagementEngine {
 public:
  virtual bool isDebugMode() = 0;
  // The kept events; nullopt with `error` on a store failure.
  virtual std::optional<std::vector<std::shared_ptr<MSRPBEvent>>> sampleEvents(
      const std::vector<std::shared_ptr<MSRPBEvent>>& events, platform::Error* error) = 0;
  // Monitoring data due for dispatch (empty when none); handing some out moves the sampled time on.
  virtual std::string monitoringDataForDispatch() = 0;
  virtual std::string identityAppID() = 0;
  virtual std::string mainBundleIdentifier() = 0;
  virtual void setSuspendedUploadTimestamp(double uptime) = 0;
};

// True when a bundle was stored or a fully sampled-out group was consumed, and the transaction committed.
[[nodiscard]] bool MSRBundleRawEvents(MSRDatabase& database, MSRRemoteConfig& remoteConfig, MSRAudience& audience,
                                      MSRBundlingEngine& engine);

}  // namespace analytics
