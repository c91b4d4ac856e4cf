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
// Posted on the main thread when the system runs short of memory: caches let go of what they can rebuild.
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";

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

// The answer a remote-notification fetch hands back.
enum class BackgroundFetchResult : std::int64_t { NewData = 0, NoData = 1, Failed = 2 };

// The delegate callbacks an application asks `respondsTo` about before calling them.
enum class ApplicationDelegateMethod {
  openURLWithOptions,
  continueUserActivity,
  handleEventsForBackgroundURLSession,
  openURLWithSourceApplication,
  didRegisterForRemoteNotificationsWithDeviceToken,
  didFailToRegisterForRemoteNotificationsWithError,
  didReceiveRemoteNotification,
  didReceiveRemoteNotificationWithFetch,
};

using BackgroundTaskIdentifier = std::uint64_t;
inline constexpr BackgroundTaskIdentifier kBackgroundTaskInvalid = 0;

enum class ApplicationState : std::int64_t { Active = 0, Inactive = 1, Background = 2 };

class Application;
[[noreturn]] void exitAfterTermination(int status);  // below

// Where `Application::openURL` hands the URLs it may open. None is installed by default: the URL is only
// recorded and nothing leaves the process (tests, the headless tour); the desktop window installs one
// that starts the desktop's opener. Called on the thread that calls `openURL`.
class URLOpener {
 public:
  virtual ~URLOpener() = default;
  // True when the URL was handed on.
  virtual bool open(const std::string& url) = 0;
};
class Scene;
class SceneDelegate;

// What the application tells its delegate. Every callback has a default that does nothing. The optional
// ones are called only when `respondsTo` answers yes for them: by default the three that every delegate
// always had (open URL with options, continue user activity, background URL-session events); a delegate
// that implements another one says so by overriding `respondsTo`.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;

  virtual bool respondsTo(ApplicationDelegateMethod method) const {
    return method == ApplicationDelegateMethod::openURLWithOptions ||
           method == ApplicationDelegateMethod::continueUserActivity ||
           method == ApplicationDelegateMethod::handleEventsForBackgroundURLSession;
  }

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
  virtual bool openURLWithSourceApplication(Application&, const std::string& /*url*/,
                                            const std::string& /*sourceApplication*/, const Value& /*annotation*/) {
    return false;
  }
  virtual void didRegisterForRemoteNotificationsWithDeviceToken(Application&, const Data& /*deviceToken*/) {}
  virtual void didFailToRegisterForRemoteNotificationsWithError(Application&, const Error& /*error*/) {}
  virtual void didReceiveRemoteNotification(Application&, const Dictionary& /*userInfo*/) {}
  virtual void didReceiveRemoteNotificationWithFetch(Application&, const Dictionary& /*userInfo*/,
                                                     std::function<void(BackgroundFetchResult)> completionHandler) {
    completionHandler(BackgroundFetchResult::NoData);
  }
};

inline constexpr const char* kSceneWillConnectNotification = "UISceneWillConnectNotification";

class Application {
 public:
  static std::shared_ptr<Application> shared();

  // The delegate as set; an interposer never shows here.
  std::shared_ptr<ApplicationDelegate> delegate() const;
  // Tells the delegate-change observers (old, new) after every set, also when the object is the same.
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

  // While `boundTo` is the delegate, every delegate call and `respondsTo` goes to `interposer` instead
  // (which calls the delegate itself as it sees fit). A null interposer empties the slot.
  void setDelegateInterposer(std::shared_ptr<ApplicationDelegate> interposer,
                             const std::shared_ptr<ApplicationDelegate>& boundTo);
  std::shared_ptr<ApplicationDelegate> delegateInterposer() const;
  // Whom the application calls now: the interposer when bound to the current delegate, else the delegate.
  std::shared_ptr<ApplicationDelegate> effectiveDelegate() const;

  using DelegateObserver = std::function<void(const std::shared_ptr<ApplicationDelegate>& oldDelegate,
                                              const std::shared_ptr<ApplicationDelegate>& newDelegate)>;
  std::uint64_t addDelegateObserver(DelegateObserver observer);
  void removeDelegateObserver(std::uint64_t token);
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
  bool handleOpenURLWithSourceApplication(const std::string& url, const std::string& sourceApplication,
                                          const Value& annotation = {});
  void registeredForRemoteNotifications(const Data& deviceToken);
  void failedToRegisterForRemoteNotifications(const Error& error);
  void receiveRemoteNotification(const Dictionary& userInfo);
  // Without a delegate that takes it, the completion hears Failed at once.
  void receiveRemoteNotificationWithFetch(const Dictionary& userInfo,
                                          std::function<void(BackgroundFetchResult)> completionHandler);

  // Scenes: none is connected unless asked. Connecting posts "UISceneWillConnectNotification" with the
  // scene as object, then keeps the scene.
  std::shared_ptr<Scene> connectScene(std::shared_ptr<SceneDelegate> delegate);
  std::vector<std::shared_ptr<Scene>> connectedScenes() const;
  // The connected scene at this address (a notification's object), or null.
  std::shared_ptr<Scene> connectedScene(const void* object) const;

  // Opening other applications' URLs. Nothing leaves the process: the URL is recorded, and it counts as
  // opened when its scheme is one of the openable schemes (by default "http", "https" and "mailto").
  // The completion runs on the main queue.
  void openURL(const std::string& url, const Dictionary& options = {}, std::function<void(bool)> completion = {});
  bool canOpenURL(const std::string& url) const;
  std::vector<std::string> openedURLs() const;
  void setOpenableSchemes(std::set<std::string> schemes);
  // The back-end openable URLs go to after being recorded; null (the default) records only.
  void setURLOpener(std::shared_ptr<URLOpener> opener);
  std::shared_ptr<URLOpener> urlOpener() const;

  // Background tasks: `begin` answers a new identifier (never kBackgroundTaskInvalid); the expiration
  // handler runs when the system's background time runs out, which tests bring about with
  // `expireBackgroundTasks` (handlers run on the calling thread, in the order the tasks began).
  BackgroundTaskIdentifier beginBackgroundTask(const std::string& name, std::function<void()> expirationHandler = {});
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  std::vector<std::string> runningBackgroundTaskNames() const;
  void expireBackgroundTasks();

  bool isNetworkActivityIndicatorVisible() const;
  void setNetworkActivityIndicatorVisible(bool visible);

  // Whether remote-control events (the car's and headset's play, pause, skip) reach the application.
  // Off in a fresh process; only a flag here, which the media layer's remote commands do not consult.
  void beginReceivingRemoteControlEvents();
  void endReceivingRemoteControlEvents();
  bool isReceivingRemoteControlEvents() const;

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
  std::shared_ptr<ApplicationDelegate> interposer_;
  std::weak_ptr<ApplicationDelegate> interposerBoundTo_;
  std::map<std::uint64_t, DelegateObserver> delegateObservers_;
  std::uint64_t nextDelegateObserver_ = 1;
  std::vector<std::shared_ptr<Scene>> scenes_;
  ApplicationState state_ = ApplicationState::Inactive;
  std::vector<std::string> openedURLs_;
  std::set<std::string> openableSchemes_;
  std::shared_ptr<URLOpener> urlOpener_;
  std::map<BackgroundTaskIdentifier, BackgroundTask> backgroundTasks_;
  BackgroundTaskIdentifier nextBackgroundTask_ = 1;
  bool networkActivityIndicatorVisible_ = false;
  bool receivingRemoteControlEvents_ = false;
  bool runningMainLoop_ = false;
  bool launched_ = false;
  bool terminated_ = false;

  friend int applicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate);
  friend void exitAfterTermination(int status);
};

// Installs `delegate`, launches and activates the application from the main run loop, and runs that
// loop until the application terminates. Answers the process's exit status.
int applicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate);

// How long the end of the process waits for blocks that were already running when the queues closed,
// counted from the close (the network's grace below is part of it).
// Catalogue calls, imports and saves end in milliseconds; what is still running after this waits on
// something that will not come soon (a stalled server) and is cut, which a store transaction survives
// whole or not at all.
inline constexpr double kTerminationWaitSeconds = 5;

// Calls that wait on the network and that the end of the process does not wait for, so that a quit
// ends soon whatever the network does. Once the queues are closed the end of the process runs every
// `AtOnce` cancellation (calls whose change is kept on the device and goes again at the next launch),
// gives the running work up to kTerminationNetworkGraceSeconds (an answer that is nearly there, a
// registration or an import, is still read and saved), then runs the `AfterGrace` ones (every other
// call) and waits for the rest, which is local work, until kTerminationWaitSeconds after the close. A cancellation
// runs on the main thread; it must be quick and must not wait for a queue. Any thread may add or remove
// one; what a cancellation captures stays alive while it is registered.
enum class TerminationCancel { AtOnce, AfterGrace };
inline constexpr double kTerminationNetworkGraceSeconds = 1;
std::uint64_t addTerminationCancellation(TerminationCancel when, std::function<void()> cancel);
void removeTerminationCancellation(std::uint64_t token);

// Work the end of the process does once no block runs any more, before the process goes: writing what
// is kept in memory only so far (the user defaults). Called on the main thread, in the order added; a
// flush must not wait for a queue (they are closed). Any thread may add one.
void addTerminationFlush(std::function<void()> flush);

// The orderly end of the process after a quit (the window closed, SIGTERM). Main thread only; never
// returns. In order:
// 1. a launched application that has not terminated yet terminates (`Application::terminate`: the
//    delegate, then "UIApplicationWillTerminateNotification", whose observers may still use the queues);
// 2. the queues close (platform/dispatch/termination.h): no block starts any more, timers stop;
// 3. the network calls a quit does not wait for are cancelled (addTerminationCancellation), and the
//    main queue runs until the blocks already running have ended, at most kTerminationWaitSeconds after
//    the close (what is still running then is named in the system log, by its queues, and cut);
// 4. the termination flushes run, then the standard streams are flushed;
// 5. the process ends with `_exit(status)`. No atexit handler and no destructor of a static object runs:
//    threads outside the queues (URL transfers, the clock, audio, the window system's and other
//    libraries' own) cannot be joined in a bounded time, and a library's or a static's teardown under
//    one of them reads freed memory. Whatever must reach the disk has by then: store transactions are
//    committed as they end, files are written whole, and the flushes wrote the rest. (In a build with
//    the leak checker, the check that exit would run runs first.)
[[noreturn]] void exitAfterTermination(int status);

}  // namespace platform
