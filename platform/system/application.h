// The application object: the delegate slot, the life-cycle transitions with their notifications,
// background tasks, opening URLs and the network activity indicator flag. There is one per process
// (`shared()`); `applicationMain` launches it and runs the main run loop.
//
// Life-cycle transitions run on the calling thread (the main thread in the application): each first
// calls the delegate, then posts its notification on the default center with the application as object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

inline constexpr const char* kApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";

// Keys of the options handed to `ApplicationDelegate::openURL`.
inline constexpr const char* kApplicationOpenURLOptionsSourceApplicationKey =
    "UIApplicationOpenURLOptionsSourceApplicationKey";
inline constexpr const char* kApplicationOpenURLOptionsAnnotationKey = "UIApplicationOpenURLOptionsAnnotationKey";

// The activity type of a web link that opens the application.
inline constexpr const char* kUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

struct UserActivity {
  std::string activityType;
  std::string webpageURL;
};

using BackgroundTaskIdentifier = std::uint64_t;
inline constexpr BackgroundTaskIdentifier kBackgroundTaskInvalid = 0;

enum class ApplicationState : std::int64_t { Active = 0, Inactive = 1, Background = 2 };

class Application;

// What the application tells its delegate. Every callback has a default that does nothing.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;

  virtual bool didFinishLaunchingWithOptions(Application&, const Dictionary& /*launchOptions*/) { return true; }
  virtual void applicationDidBecomeActive(Application&) {}
  virtual void applicationWillResignActive(Application&) {}
  virtual void applicationDidEnterBackground(Application&) {}
  virtual void applicationWillEnterForeground(Application&) {}
  virtual void applicationWillTerminate(Application&) {}
  virtual bool openURL(Application&, const std::string& /*url*/, const Dictionary& /*options*/) { return false; }
  virtual bool continueUserActivity(Application&, const UserActivity&) { return false; }
  virtual void handleEventsForBackgroundURLSession(Application&, const std::string& /*identifier*/,
                                                   std::function<void()> completionHandler) {
    completionHandler();
  }
};

class Application {
 public:
  static std::shared_ptr<Application> shared();

  std::shared_ptr<ApplicationDelegate> delegate() const;
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);
  ApplicationState applicationState() const;

  // Life cycle, as the system drives it.
  bool finishLaunching(const Dictionary& launchOptions = {});
  void becomeActive();
  void resignActive();
  void enterBackground();
  void enterForeground();
  // Tells the delegate and the observers, then stops the main run loop that `applicationMain` runs.
  void terminate();

  // The system handing events to the application: forwarded to the delegate.
  bool handleOpenURL(const std::string& url, const Dictionary& options = {});
  bool handleUserActivity(const UserActivity& activity);
  void handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completionHandler);

  // Opening other applications' URLs. Nothing leaves the process: the URL is recorded, and it counts as
  // opened when its scheme is one of the openable schemes (by default "http", "https" and "mailto").
  // The completion runs on the main queue.
  void openURL(const std::string& url, const Dictionary& options = {}, std::function<void(bool)> completion = {});
  bool canOpenURL(const std::string& url) const;
  std::vector<std::string> openedURLs() const;
  void setOpenableSchemes(std::set<std::string> schemes);

  // Background tasks: `begin` answers a new identifier (never kBackgroundTaskInvalid); the expiration
  // handler runs when the system's background time runs out, which tests bring about with
  // `expireBackgroundTasks` (handlers run on the calling thread, in the order the tasks began).
  BackgroundTaskIdentifier beginBackgroundTask(const std::string& name, std::function<void()> expirationHandler = {});
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  std::vector<std::string> runningBackgroundTaskNames() const;
  void expireBackgroundTasks();

  bool isNetworkActivityIndicatorVisible() const;
  void setNetworkActivityIndicatorVisible(bool visible);

  // Back to the state of a fresh process (no delegate, not launched, nothing recorded), for tests.
  void reset();

 private:
  struct BackgroundTask {
    std::string name;
    std::function<void()> expirationHandler;
  };

  void transition(ApplicationState state, void (ApplicationDelegate::*callback)(Application&),
                  const char* notification);

  mutable std::mutex mutex_;
  std::shared_ptr<ApplicationDelegate> delegate_;
  ApplicationState state_ = ApplicationState::Inactive;
  std::vector<std::string> openedURLs_;
  std::set<std::string> openableSchemes_;
  std::map<BackgroundTaskIdentifier, BackgroundTask> backgroundTasks_;
  BackgroundTaskIdentifier nextBackgroundTask_ = 1;
  bool networkActivityIndicatorVisible_ = false;
  bool runningMainLoop_ = false;

  friend int applicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate);
};

// Installs `delegate`, launches and activates the application from the main run loop, and runs that
// loop until the application terminates. Answers the process's exit status.
int applicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate);

}  // namespace platform
