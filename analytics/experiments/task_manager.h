// `MSRETaskManager`: the background half of the experiment client. It owns the experiment store, loads
// it at start (stale activated snapshots deleted and automatic activations done in one transaction),
// plans fetches with its alarm from three timestamps kept in the suite "MSRExperimentSuiteName", posts
// the gzip request that `MSREExperimentRequestBuilder` builds to "<origin>/sdk-exp", turns the answer
// into pending snapshots and per-SDK errors, and persists what the manager asks for (activations, resets
// to defaults, manual marks). It reports to its delegate (the manager) through
// `MSRETaskManagerDelegate`.
//
// The answer is outside input: its body is inflated with a 10 MiB output cap and decoded by the message
// runtime with its size and nesting bounds. The origin is https, or http for a loopback host only.
//
// Threads: every step runs on the serial worker queue "MSRExperimentWorkerQueue"; the public requests
// may be made from any thread and are queued there; an activation runs at once on the caller's thread,
// as a block of the worker queue, when that queue is idle. Delegate callbacks run on the worker queue.
// Failures are monitor lines 820001-820027; nothing throws towards the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/config_store.h"
#include "analytics/experiments/database.h"
#include "analytics/experiments/model.h"
#include "analytics/support/alarm.h"
#include "foundation/utilities/network.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "services/core/endpoints/service_endpoints.h"

namespace analytics {

inline constexpr const char* kMSRExperimentWorkerQueueName = "MSRExperimentWorkerQueue";
inline constexpr const char* kMSRExperimentAlarmName = "MSRExperimentAlarm";
inline constexpr const char* kMSRExperimentSuiteName = "MSRExperimentSuiteName";
inline constexpr const char* kMSRExperimentFetchSuccessTimestampKey = "MSRExperimentFetchSuccessTimestamp";
inline constexpr const char* kMSRExperimentFetchFailureTimestampKey = "MSRExperimentFetchFailureTimestamp";
inline constexpr const char* kMSRExperimentFetchBackoffTimestampKey = "MSRExperimentFetchBackoffTimestamp";
inline constexpr const char* kMSRExperimentPath = "/sdk-exp";
inline constexpr const char* kMSRExperimentDefaultOrigin = services::ServiceEndpoints::kDefaultExperimentsOrigin;
inline constexpr double kMSRExperimentFetchInterval = 14400;
inline constexpr double kMSRExperimentInitialDelay = 10;
inline constexpr double kMSRExperimentRetryUnit = 1800;
inline constexpr int kMSRExperimentRetryCount = 6;
inline constexpr double kMSRExperimentBackoffInterval = 43200;
inline constexpr std::size_t kMSRExperimentMaxInflatedBytes = 10u * 1024u * 1024u;

class MSRETaskManager;

// Implemented by the experiment manager; called on the worker queue.
class MSRETaskManagerDelegate {
 public:
  virtual ~MSRETaskManagerDelegate() = default;
  virtual bool taskManagerShouldFetchExperiments(MSRETaskManager& taskManager) = 0;
  virtual void taskManagerDidStart(MSRETaskManager& taskManager,
                                   const std::vector<std::shared_ptr<MSRESnapshot>>& activated,
                                   const std::vector<std::shared_ptr<MSRESnapshot>>& pending,
                                   const std::vector<std::shared_ptr<MSRESnapshot>>& launched) = 0;
  virtual void taskManagerDidFinishFetchingExperimentSnapshots(
      MSRETaskManager& taskManager, const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots,
      const std::map<std::string, platform::Error>& errors) = 0;
  virtual void taskManagerDidUpsertPendingSnapshots(MSRETaskManager& taskManager,
                                                    const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots) = 0;
};

// Collects the SDK properties of the registered clients and builds the request from them.
class MSREExperimentRequestBuilder {
 public:
  static std::shared_ptr<MSREExperimentRequestBuilder> sharedInstance();
  MSREExperimentRequestBuilder() = default;

  // nullptr logs 880000; a property replaces an earlier one of the same name.
  void addSDKProperty(const std::shared_ptr<MSRESDKProperty>& property);
  std::shared_ptr<MSRPBAppProperty> appPropertyProto() const;
  std::shared_ptr<MSRPBExperimentRequest> request() const;

 private:
  mutable platform::Mutex mutex_;
  std::map<std::string, std::shared_ptr<MSRESDKProperty>> clientPropertyBySDKName_ PL_GUARDED_BY(mutex_);
};

class MSRETaskManager : public std::enable_shared_from_this<MSRETaskManager> {
 public:
  struct Parts {
    std::shared_ptr<platform::DispatchQueue> queue;
    std::shared_ptr<MSRAlarm> alarm;
    std::shared_ptr<utilities::UTLNetwork> network;
    std::shared_ptr<MSRConfigStore> persistedStorage;
    std::string databasePath;
    double initTimestamp = 0;
    // Scheme and host of the experiment endpoint.
    std::string origin = kMSRExperimentDefaultOrigin;
    std::shared_ptr<MSREExperimentRequestBuilder> requestBuilder;  // the shared one when null
  };

  // The queue, alarm, network, suite, store path (in the measurement folder) and creation time of this
  // process, with the experiments origin of the service endpoints.
  static std::shared_ptr<MSRETaskManager> init();
  // An origin that is not acceptable is replaced by the default one (and logged, 820028).
  static std::shared_ptr<MSRETaskManager> initWithParts(Parts parts);
  // https, or http with a loopback host.
  static bool isAcceptableOrigin(const std::string& origin);

  void startTaskManager();
  void activatePendingSnapshot(const std::shared_ptr<MSRESnapshot>& snapshot, double timestamp);
  void resetToDefaultsForSDKName(const std::string& sdkName);
  void upsertPendingSnapshots(const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots);
  void reset();

  // Worker-queue steps.
  void startTaskManagerOnWorkerQueue();
  void fetchAllSnapshotsOnWorkerQueue();
  void scheduleFetchingExperimentsOnWorkerQueue();
  double fetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure);
  void fetchExperiments();
  void postponeFetchExperiments();
  void handleFetchingExperimentsResponse(const std::optional<platform::HTTPURLResponse>& response,
                                         const std::optional<platform::Data>& data,
                                         const std::optional<platform::Error>& error);
  std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> experimentSnapshotsFromExperimentResponse(
      const MSRPBExperimentResponse* response);
  std::optional<std::map<std::string, platform::Error>> errorsFromExperimentResponse(
      const MSRPBExperimentResponse& response);
  std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> experimentSnapshotsFromData(const platform::Data& data);

  void dispatchAsyncOnWorkerQueue(std::function<void()> block);
  // Runs `block` at once on the calling thread when the worker queue is idle, else queues it like
  // `dispatchAsyncOnWorkerQueue`; for blocks that wait on no other queue (see platform/dispatch/run_now.h).
  void dispatchOnWorkerQueueNowIfIdle(std::function<void()> block);
  void dispatchSyncOnWorkerQueue(const std::function<void()>& block);

  std::shared_ptr<MSRETaskManagerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<MSRETaskManagerDelegate> delegate);
  bool hasMadeInitialFetch() const;
  double initializationTimestamp() const { return initializationTimestamp_; }
  const std::shared_ptr<MSREExperimentRequestBuilder>& requestBuilder() const { return requestBuilder_; }
  const std::shared_ptr<platform::DispatchQueue>& workerQueue() const { return workerQueue_; }
  const std::shared_ptr<MSRAlarm>& alarm() const { return alarm_; }
  const std::string& endpointURL() const { return endpointURL_; }
  // The store once open (worker queue only).
  std::shared_ptr<MSREDatabase> database() const;

 private:
  explicit MSRETaskManager(Parts parts);
  double storedTime(const char* key);

  // Constant after construction.
  const std::shared_ptr<MSRAlarm> alarm_;
  const std::shared_ptr<utilities::UTLNetwork> network_;
  const std::shared_ptr<MSRConfigStore> persistedStorage_;
  const std::shared_ptr<platform::DispatchQueue> workerQueue_;
  const std::string databasePath_;
  const double initializationTimestamp_;
  const std::string endpointURL_;
  const std::shared_ptr<MSREExperimentRequestBuilder> requestBuilder_;

  mutable platform::Mutex mutex_;
  std::shared_ptr<MSREDatabase> database_ PL_GUARDED_BY(mutex_);
  bool hasMadeInitialFetch_ PL_GUARDED_BY(mutex_) = false;
  std::weak_ptr<MSRETaskManagerDelegate> delegate_ PL_GUARDED_BY(mutex_);
};

}  // namespace analytics
