// Upload scheduling and upload of measurement bundles: the alarm that `updateSchedule` sets, keeps or
// cancels, one batch POST at a time to "/a" of the measurement service, and the reaction to its answer
// (deletion and a one-hour suspension when deletion fails, retry counts, back-off marks).
//
// Ownership: the engine owns the uploader; the uploader shares the store, configurations and network
// client it is given and reaches the rest of the engine (bundling, raw-event facts, consent facts,
// the configuration fetch, the background task) through `MSRUploaderEngine`, held weakly. It is also
// the configuration fetch's view of the engine (pending flag, suspension, rescheduling).
// Thread: the measurement worker queue only (checked where the engine checks); the alarm and the
// network client call back onto it. Failures are monitor lines 23023-23047 and 23166; nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/persisted_config.h"
#include "analytics/bundle/upload.h"
#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/engine/config_fetcher.h"
#include "analytics/measurement/queue.h"
#include "analytics/support/alarm.h"
#include "foundation/utilities/network.h"
#include "platform/dispatch/queue.h"

namespace analytics {

class MSRUploaderEngine {
 public:
  virtual ~MSRUploaderEngine() = default;
  // The queue or the raw-event table holds something.
  virtual bool hasDataToUpload() = 0;
  // Makes one bundle from raw events; true when another may follow.
  virtual bool bundleRawEvents() = 0;
  virtual std::optional<double> queryLatestRawEventTime(platform::Error* error) = 0;
  virtual std::optional<bool> containsRealtimeRawEvents(platform::Error* error) = 0;
  virtual MSRBundleIdentityFacts uploadIdentityFacts() = 0;
  virtual void fetchRemoteConfig() = 0;
  virtual void terminateBackgroundTask() = 0;
  virtual bool hasBackgroundTask() = 0;
  // Deletes the uploaded bundles (logging its own failure); false when they stay.
  [[nodiscard]] virtual bool removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs) = 0;
};

class MSRUploader final : public MSRConfigFetcherEngine,
                          public utilities::UTLNetworkReachabilityDelegate,
                          public std::enable_shared_from_this<MSRUploader> {
 public:
  static constexpr double kSuspensionSeconds = 3600;
  static constexpr const char* kUploadPath = "/a";

  struct Parts {
    std::shared_ptr<MSRDatabase> database;
    std::shared_ptr<MSRRemoteConfig> remoteConfig;
    std::shared_ptr<MSRPersistedConfig> persistedConfig;
    std::shared_ptr<utilities::UTLNetwork> network;
    std::shared_ptr<platform::DispatchQueue> workerQueue;
    std::string measurementOrigin;  // scheme and host of the measurement service
    std::weak_ptr<MSRUploaderEngine> engine;
    std::function<bool()> isDebugModeEnabled;
    // The engine's upload alarm; a private one on the worker queue when unset.
    std::shared_ptr<MSRAlarm> alarm;
  };
  static std::shared_ptr<MSRUploader> create(Parts parts);

  // MSRConfigFetcherEngine (the configuration fetch's needs).
  void setNetworkRequestPending(bool pending) override { isNetworkRequestPending_ = pending; }
  void setSuspendedUploadTimestamp(double uptime) override { suspendedUploadTimestamp_ = uptime; }
  void uploadDataOrRegisterAlarm() override;
  void updateSchedule() override;
  bool shouldUseBackgroundSession() override;

  double nextUploadingTime();
  void uploadData();
  bool isNetworkReadyForRequest();
  std::vector<MSRQueuedBundle> filteredBundlesWithCompatibleAppID(const std::string& appID,
                                                                  const std::string& resettableDeviceID,
                                                                  const std::string& vendorDeviceID,
                                                                  const std::vector<MSRQueuedBundle>& bundlesToUpload);
  void networkUploadCompletionHandlerWithResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                  const std::optional<platform::Error>& error);
  void incrementRetryCounter();
  void setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& bundleIDs);

  // UTLNetworkReachabilityDelegate: a change reschedules on the worker queue.
  void reachabilityDidChange() override;

  bool isNetworkRequestPending() const { return isNetworkRequestPending_; }
  double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }
  const std::vector<std::int64_t>& uploadingBundleIDs() const { return uploadingBundleIDs_; }
  const std::shared_ptr<MSRAlarm>& alarm() const { return alarm_; }

 private:
  explicit MSRUploader(Parts parts);
  void stopScheduling(bool removeReachabilityDelegate);

  Parts parts_;
  std::shared_ptr<MSRAlarm> alarm_;
  std::vector<std::int64_t> uploadingBundleIDs_;
  // Written on the worker queue; the engine's accessors may read them from any thread.
  std::atomic<bool> isNetworkRequestPending_{false};
  std::atomic<double> suspendedUploadTimestamp_{0};
};

}  // namespace analytics
