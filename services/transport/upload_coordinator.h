// TLMUploadCoordinator: decides when uploads happen: a repeating timer on the injectable clock while the
// application is in the foreground (first fire 0.5 s after start, then every 30 s), a forced upload of a
// target when a high-priority event was stored, and expiration checks on return to the foreground. No
// uploader is called while offline.
// Threads: any thread; timer, forced uploads and upload requests run on the serial coordination queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/timer.h"
#include "platform/reachability/reachability.h"
#include "services/transport/registrar.h"

namespace services {

class TLMUploadCoordinator : public TLMLifecycleProtocol, public std::enable_shared_from_this<TLMUploadCoordinator> {
 public:
  static constexpr const char* kQueueLabel = "com.zuderu.TLMUploadCoordinator";
  static constexpr double kTimerInterval = 30;
  static constexpr double kTimerLeeway = 5;  // the platform timer fires on time; kept as the stated leeway
  static constexpr double kTimerFirstFire = 0.5;

  using FlagsSource = std::function<platform::ReachabilityFlags()>;
  using BackgroundState = std::function<bool()>;

  // `flags` answers the current network flags (TLMReachability::currentFlags in the application);
  // `isRunningInBackground` the application's state. The timer is not started here.
  TLMUploadCoordinator(std::shared_ptr<TLMRegistrar> registrar, FlagsSource flags, BackgroundState isRunningInBackground);
  // The process's coordinator over the shared registrar, reachability and application; made once, and
  // making it starts the timer.
  static std::shared_ptr<TLMUploadCoordinator> sharedInstance();
  ~TLMUploadCoordinator() override;

  void startTimer();
  void stopTimer();
  void forceUploadForTarget(std::int64_t target);
  void uploadTargets(std::vector<std::int64_t> targets, std::int64_t conditions);
  void signalToStoragesToCheckExpirations();
  std::shared_ptr<TLMStorageProtocol> storageForTarget(std::int64_t target);
  std::int64_t uploadConditions();

  void appWillForeground(platform::Application& application) override;
  void appWillBackground(platform::Application& application) override;
  void appWillTerminate(platform::Application& application) override;

  const std::shared_ptr<platform::DispatchQueue>& coordinationQueue() const { return queue_; }

 private:
  void stopTimerOnQueue();

  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<TLMRegistrar> registrar_;
  FlagsSource flags_;
  BackgroundState isRunningInBackground_;
  std::shared_ptr<platform::DispatchTimer> timer_;  // only on the queue
};

}  // namespace services
