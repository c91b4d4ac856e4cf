// The event transport's contact with the platform:
// - TLMApplication turns the platform's application and scene notifications into the transport's three
//   notifications, keeps `isRunningInBackground` and opens and closes background tasks.
// - TLMLifecycle passes those notifications on to the transformer, the upload coordinator and the
//   registrar, in that order, on the posting thread.
// - Helpers: the storage root, keyed archiving, atomic file writes (owner-only) and the hardware model
//   (from the configured device facts, never guessed from the host).
// Threads: notifications arrive on the main thread; the helpers may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/net/url.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"

namespace services {

class TLMTransformer;
class TLMUploadCoordinator;
class TLMRegistrar;

inline constexpr const char* kTLMApplicationDidEnterBackgroundNotification = "TLMApplicationDidEnterBackgroundNotification";
inline constexpr const char* kTLMApplicationWillEnterForegroundNotification =
    "TLMApplicationWillEnterForegroundNotification";
inline constexpr const char* kTLMApplicationWillTerminateNotification = "TLMApplicationWillTerminateNotification";

class TLMApplication {
 public:
  // Made once (observing from then on).
  static std::shared_ptr<TLMApplication> sharedApplication();
  // Observes the default notification centre until destroyed; background tasks go to `platform`.
  explicit TLMApplication(std::shared_ptr<platform::Application> platform);
  ~TLMApplication();

  // 0 when no task could begin.
  platform::BackgroundTaskIdentifier beginBackgroundTask(const std::string& name, std::function<void()> expirationHandler);
  void endBackgroundTask(platform::BackgroundTaskIdentifier identifier);
  bool isRunningInBackground() const { return isRunningInBackground_; }
  void setIsRunningInBackground(bool value) { isRunningInBackground_ = value; }
  const std::shared_ptr<platform::Application>& platformApplication() const { return platform_; }

 private:
  void didEnterBackground();
  void willEnterForeground();
  void willTerminate();

  std::shared_ptr<platform::Application> platform_;
  std::atomic<bool> isRunningInBackground_{false};
  std::vector<platform::ObserverToken> observers_;
};

class TLMLifecycle {
 public:
  // The components each notification is passed to, in this order.
  struct Components {
    std::shared_ptr<TLMTransformer> transformer;
    std::shared_ptr<TLMUploadCoordinator> coordinator;
    std::shared_ptr<TLMRegistrar> registrar;
  };
  TLMLifecycle(std::shared_ptr<TLMApplication> application, Components components);
  ~TLMLifecycle();

 private:
  enum class Signal { Background, Foreground, Terminate };
  void signal(Signal which);

  std::shared_ptr<TLMApplication> application_;
  Components components_;
  std::vector<platform::ObserverToken> observers_;
};

// The storage root "<Caches>/zuderu-sdks-events" as a file URL, created (errors ignored) on every call.
platform::URL TLMStorageRootURL();
// A keyed archive of `object`, or nothing with the error (logged).
std::optional<platform::Data> TLMArchiveObject(const platform::Value& object, platform::Error* error);
// The object of `className` from `data`, or from the file when no data is given (no file: nil, no error).
platform::Value TLMUnarchiveObject(const std::string& className, const std::string& path,
                                   const std::optional<platform::Data>& data, platform::Error* error);
// Parent folder made (0700), then an atomic owner-only write; false for an empty path.
bool TLMWriteFile(const platform::Data& data, const std::string& path, platform::Error* error);
// The configured device facts' hardware model.
std::string TLMHardwareModel();

}  // namespace services
