// Event sampling inside the bundling transaction: for a name the server samples at rate r, about one
// in r occurrences leaves in the bundle and carries "_sr" = r; the first occurrence of a day always
// leaves, with "_efs" = 1 as well when its roll lost. The per-name state (last bundled time and day,
// last rate, last sampled complex event, exemption) lives in the event-aggregates rows.
//
// Ownership: the sampler borrows the store and the remote configuration it is given; it keeps no
// state between calls. Thread: the measurement worker queue, inside the store transaction the caller
// opened. Failures: a store failure answers nullopt with the store's error (the caller rolls back).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/messages/message.h"
#include "platform/foundation/error.h"

namespace analytics {

// A uniform random integer in [0, upperBound); upperBound > 0.
using MSRUniformRandom = std::function<std::uint32_t(std::uint32_t upperBound)>;
// The system's uniform source (OpenSSL random bytes, rejection-sampled).
std::uint32_t MSRSystemUniformRandom(std::uint32_t upperBound);

inline constexpr const char* kMSRSamplingRateParam = "_sr";
inline constexpr const char* kMSRExemptFromSamplingParam = "_efs";
inline constexpr const char* kMSRComplexEventIDParam = "_eid";

class MSREventSampler {
 public:
  // A null random source uses `MSRSystemUniformRandom`.
  MSREventSampler(std::shared_ptr<MSRDatabase> database, std::shared_ptr<MSRRemoteConfig> remoteConfig,
                  MSRUniformRandom random = {});

  // The kept events in input order (the same message objects, parameters added); nullopt on a store
  // failure with `error` set.
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<MSRPBEvent>>> sampleEvents(
      const std::vector<std::shared_ptr<MSRPBEvent>>& events, platform::Error* error);
  bool canEventBeSampled(const MSRPBEvent& event);
  bool isEventBundledAfterRoll(std::int32_t rate);

  // trunc((seconds + tzMinutes × 60) / 86400) toward zero, as a 32-bit integer (saturated).
  static std::int32_t dayIndex(double seconds, std::int32_t timeZoneOffsetMinutes);

 private:
  std::shared_ptr<MSRDatabase> database_;
  std::shared_ptr<MSRRemoteConfig> remoteConfig_;
  MSRUniformRandom random_;
};

}  // namespace analytics
