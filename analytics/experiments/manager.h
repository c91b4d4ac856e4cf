// `MSREManager` and `MSREClient`: an SDK inside the app registers with its description and default flags
// and reads server-assigned flag values through its client. A value comes from the SDK's activated
// snapshot, else its launched snapshot (experiment 0), else its default; only flags with a default can
// be read. The manager keeps the registry and the three snapshot maps in memory and hands fetching and
// storage to its `MSRETaskManager`. It implements the remote configuration's `MSRExperimentManager` /
// `MSRExperimentClient` faces.
//
// Threads: the maps change only on the serial queue "MSREExperimentSerialQueue"; reads that return a
// value run synchronously on it, and inline when the caller already runs on it (a task-manager callback
// that reads a flag does not deadlock). The maps are also locked, so the task manager's worker queue may
// read the registry. Delegates are held weakly; the new-snapshot notice runs on the delegate's queue
// (main when it has none), the fetch-error notice on the serial queue. Failures are monitor lines
// 800000-800028 and 830000-830003; nothing throws towards the caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/config/interfaces.h"
#include "analytics/experiments/model.h"
#include "analytics/experiments/task_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSREExperimentSerialQueueName = "MSREExperimentSerialQueue";

class MSREClient;
class MSREManager;

// The client's delegate. Every method is optional: `respondsTo` says which ones this delegate has.
class MSREExperimentObserverDelegate {
 public:
  enum class Method { ClientDidReceiveNewSnapshot, ClientDidReceiveFetchError, ShouldFetchExperiments, Queue };
  virtual ~MSREExperimentObserverDelegate() = default;
  virtual bool respondsTo(Method method) const = 0;
  virtual void clientDidReceiveNewSnapshot(MSREClient& client) { (void)client; }
  virtual void clientDidReceiveFetchError(MSREClient& client, const platform::Error& error) {
    (void)client;
    (void)error;
  }
  virtual bool shouldFetchExperimentsForClient(MSREClient& client) {
    (void)client;
    return true;
  }
  // Where the new-snapshot notice runs.
  virtual std::shared_ptr<platform::DispatchQueue> queue() const { return nullptr; }
  virtual void setQueue(std::shared_ptr<platform::DispatchQueue> queue) { (void)queue; }
};

class MSREClient final : public MSRExperimentClient, public std::enable_shared_from_this<MSREClient> {
 public:
  // A property (830000) and a flag list (830001) are needed.
  static std::shared_ptr<MSREClient> initWithSDKProperty(std::shared_ptr<MSRESDKProperty> property,
                                                         std::optional<std::vector<std::shared_ptr<MSRPBFlag>>> flags,
                                                         std::weak_ptr<MSREManager> manager);

  // nil for an empty name (830002); else the manager's lookup for this SDK.
  platform::Value valueForFlag(const std::string& flagName);
  // A key that is not a string: 830003 and nil.
  platform::Value objectForKeyedSubscript(const platform::Value& key);
  [[nodiscard]] bool activateLatestSnapshot(platform::Error* error) override;
  bool hasStaleSnapshot();
  void resetToDefaults();
  std::string SDKName() const;
  std::vector<std::shared_ptr<MSRPBFlag>> defaultFlags() const { return defaultFlags_; }
  const std::shared_ptr<MSRESDKProperty>& SDKProperty() const { return SDKProperty_; }
  std::shared_ptr<MSREExperimentObserverDelegate> delegate() const;
  void setDelegate(std::weak_ptr<MSREExperimentObserverDelegate> delegate);

  // The remote configuration's face.
  platform::Value flagValue(const std::string& name) override;
  std::vector<std::uint32_t> experimentIDs() override;

  // Keeps an adapter alive for as long as the client (the observer of the configuration's face).
  void retainDelegate(std::shared_ptr<MSREExperimentObserverDelegate> delegate);

 private:
  MSREClient(std::shared_ptr<MSRESDKProperty> property, std::vector<std::shared_ptr<MSRPBFlag>> flags,
             std::weak_ptr<MSREManager> manager)
      : SDKProperty_(std::move(property)), defaultFlags_(std::move(flags)), manager_(std::move(manager)) {}

  const std::shared_ptr<MSRESDKProperty> SDKProperty_;
  const std::vector<std::shared_ptr<MSRPBFlag>> defaultFlags_;
  const std::weak_ptr<MSREManager> manager_;
  mutable platform::Mutex mutex_;
  std::weak_ptr<MSREExperimentObserverDelegate> delegate_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSREExperimentObserverDelegate> retainedDelegate_ PL_GUARDED_BY(mutex_);
};

class MSREManager final : public MSRExperimentManager,
                          public MSRETaskManagerDelegate,
                          public std::enable_shared_from_this<MSREManager> {
 public:
  // Created once: `init` and then `startTaskManager` on its task manager.
  static std::shared_ptr<MSREManager> sharedInstance();
  // 10000: "10000000" without its last three characters.
  static std::int64_t version();
  static MSREMonitor& monitor() { return MSREMonitorShared(); }

  static std::shared_ptr<MSREManager> init();
  static std::shared_ptr<MSREManager> initWithTaskManager(std::shared_ptr<MSRETaskManager> taskManager);

  // `defaultFlags`: a dictionary flag name → string or number, or nil. nullptr when refused.
  std::shared_ptr<MSREClient> registerSDKProperty(const std::shared_ptr<MSRESDKProperty>& property,
                                                  const platform::Value& defaultFlags);
  std::shared_ptr<MSREClient> clientForSDKName(const platform::Value& sdkName);
  // Activated experiment IDs of the SDKs without diversion key, ascending, not de-duplicated.
  std::vector<std::int32_t> experimentIDs();
  platform::Value flagValueForFlagName(const platform::Value& flagName, const platform::Value& sdkName);
  [[nodiscard]] bool activateSnapshotOfSDK(const std::optional<std::string>& sdkName, platform::Error* error);
  // −1 unregistered or empty name, −2 nothing activated, 0 fresh, 1 stale.
  std::int64_t activatedSnapshotStatusOfSDKName(const std::string& sdkName);
  void resetToDefaultsOfSDKName(const std::string& sdkName);
  void reset() override;

  void dispatchAsyncOnSerialQueue(std::function<void()> block);
  void dispatchSyncOnSerialQueue(const std::function<void()>& block);

  // The remote configuration's face: a property without diversion key (the app instance ID is used),
  // with the observer as the client's delegate.
  std::shared_ptr<MSRExperimentClient> registerSDKProperty(const std::string& name, std::int64_t version,
                                                           const platform::Dictionary& defaultFlags,
                                                           std::weak_ptr<MSRExperimentObserver> observer) override;

  // Task-manager callbacks (worker queue).
  bool taskManagerShouldFetchExperiments(MSRETaskManager& taskManager) override;
  void taskManagerDidStart(MSRETaskManager& taskManager, const std::vector<std::shared_ptr<MSRESnapshot>>& activated,
                           const std::vector<std::shared_ptr<MSRESnapshot>>& pending,
                           const std::vector<std::shared_ptr<MSRESnapshot>>& launched) override;
  void taskManagerDidFinishFetchingExperimentSnapshots(MSRETaskManager& taskManager,
                                                       const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots,
                                                       const std::map<std::string, platform::Error>& errors) override;
  void taskManagerDidUpsertPendingSnapshots(MSRETaskManager& taskManager,
                                            const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots) override;

  const std::shared_ptr<MSRETaskManager>& taskManager() const { return taskManager_; }
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
  // Snapshots in memory, for tests.
  std::shared_ptr<MSRESnapshot> activatedSnapshot(const std::string& sdkName) const;
  std::shared_ptr<MSRESnapshot> pendingSnapshot(const std::string& sdkName) const;
  std::shared_ptr<MSRESnapshot> launchedSnapshot(const std::string& sdkName) const;

 private:
  explicit MSREManager(std::shared_ptr<MSRETaskManager> taskManager);
  std::shared_ptr<MSREClient> registeredClient(const std::string& sdkName) const;

  // Constant after construction.
  const std::shared_ptr<MSRETaskManager> taskManager_;
  const std::shared_ptr<platform::DispatchQueue> queue_;

  mutable platform::Mutex mutex_;
  std::map<std::string, std::shared_ptr<MSRESnapshot>> activatedSnapshotsBySDKName_ PL_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<MSRESnapshot>> pendingSnapshotsBySDKName_ PL_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<MSRESnapshot>> launchedSnapshotsBySDKName_ PL_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<MSREClient>> registeredClientsBySDKName_ PL_GUARDED_BY(mutex_);
  std::map<std::string, std::map<std::string, std::shared_ptr<MSRPBFlag>>> defaultFlagsBySDKName_
      PL_GUARDED_BY(mutex_);
};

}  // namespace analytics
