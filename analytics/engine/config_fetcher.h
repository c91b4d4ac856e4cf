// The measurement configuration fetch: a conditional GET of the app's configuration from the
// measurement service, and the answer's handling — success times, "Last-Modified", back-off marks
// and the configuration transaction that gives audiences to the audience store and the rest to the
// remote configuration, all or nothing.
//
// Ownership: the engine owns the fetcher; the fetcher shares the store, remote configuration,
// persisted configuration, audiences and network client it is given and reaches back into the engine
// only through `MSRConfigFetcherEngine`, held weakly. Thread: the measurement worker queue; the network
// client answers on that queue. Failures are monitor lines 23125-23138; nothing reaches the app.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/base/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/measurement/audience.h"
#include "foundation/utilities/network.h"
#include "platform/dispatch/queue.h"

namespace analytics {

// What the fetch needs of the engine.
class MSRConfigFetcherEngine {
 public:
  virtual ~MSRConfigFetcherEngine() = default;
  virtual void setNetworkRequestPending(bool pending) = 0;
  // Seconds since boot at which uploads were suspended; 0 lifts the suspension.
  virtual void setSuspendedUploadTimestamp(double uptime) = 0;
  virtual void uploadDataOrRegisterAlarm() = 0;
  virtual void updateSchedule() = 0;
  virtual bool shouldUseBackgroundSession() = 0;
};

struct MSRConfigFetcherParts {
  std::shared_ptr<MSRDatabase> database;
  std::shared_ptr<MSRRemoteConfig> remoteConfig;
  std::shared_ptr<MSRPersistedConfig> persistedConfig;
  std::shared_ptr<MSRAudience> audience;
  std::shared_ptr<utilities::UTLNetwork> network;
  std::shared_ptr<platform::DispatchQueue> workerQueue;
  std::function<std::optional<std::string>()> appInstanceID;
  std::function<std::optional<std::string>()> appIDFromVOV;
  std::weak_ptr<MSRConfigFetcherEngine> engine;
};

class MSRConfigFetcher : public std::enable_shared_from_this<MSRConfigFetcher> {
 public:
  // Configuration bodies above this are refused as undecodable before any parsing.
  static constexpr std::size_t kMaximumConfigBytes = 2 * 1024 * 1024;
  static constexpr const char* kPlatform = "ios";

  explicit MSRConfigFetcher(MSRConfigFetcherParts parts);

  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletionHandler(const std::optional<platform::HTTPURLResponse>& response,
                                                 const std::optional<platform::Data>& data,
                                                 const std::optional<platform::Error>& error);
  // Runs inside the store transaction: true commits.
  [[nodiscard]] bool MSRMeasurementApplyConfig(const platform::Data& body);

 private:
  std::shared_ptr<MSRConfigFetcherEngine> engine() const { return parts_.engine.lock(); }
  void recordSuccessfulFetch(std::int64_t failureCode, const char* failureMessage);

  MSRConfigFetcherParts parts_;
};

}  // namespace analytics
