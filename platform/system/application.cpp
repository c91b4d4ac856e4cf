/*
 * Drives the one application object through launch, activation and termination, and brings the
 * process to its end in a bounded time. Events from the system go through effectiveDelegate(),
 * which picks the interposer or the delegate, and the callback then runs with no lock held. mutex_
 * guards the object's state and is not recursive, so code that calls delegates, observers or
 * handlers first copies what it needs under the lock. The flush and cancellation registries stand
 * beside the object with mutexes of their own, and exitAfterTermination works through them once
 * the queues are closed.
 */
#include "platform/system/application.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro, Clang through __has_feature. The latter is
// tested in a nested #if because a preprocessor without it could not parse the call.
#define PL_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define PL_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#if defined(PL_LEAK_CHECK_AT_EXIT)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/termination.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/device.h"
#include "platform/system/scene.h"
#include "platform/system/system_log.h"

namespace platform {
namespace {

constexpr const char* kTerminationLogFacility = "Application";
constexpr const char* kStillRunning =
    "Work still running when the wait after the quit ended is cut: the process ends without it";

// Used both when the application is created and by reset(), so the two start from the same set.
const std::set<std::string>& defaultOpenableSchemes() {
  static const std::set<std::string> schemes{"http", "https", "mailto"};
  return schemes;
}

std::string schemeOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a non-ASCII byte in a signed char would be.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace

// The pointer is allocated once and never freed, so the application outlives the destruction of
// static objects. The schemes can be set without the lock because no other thread can see the
// object yet.
std::shared_ptr<Application> Application::shared() {
  static const auto* application = new std::shared_ptr<Application>([] {
    auto app = std::shared_ptr<Application>(new Application());
    app->openableSchemes_ = defaultOpenableSchemes();
    return app;
  }());
  return *application;
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  // Declared outside the locked block, so that the old delegate lives until the observers have run
  // and is not destroyed under the lock.
  std::shared_ptr<ApplicationDelegate> old;
  std::vector<DelegateObserver> observers;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(delegate_, delegate);
    // The map is ordered by token, so observers are told in the order they were added. One removed
    // after this copy is still told of this change.
    for (const auto& [token, observer] : delegateObservers_) observers.push_back(observer);
  }
  // Outside the lock: an observer may read or set the delegate.
  for (const auto& observer : observers) observer(old, delegate);
}

void Application::setDelegateInterposer(std::shared_ptr<ApplicationDelegate> interposer,
                                        const std::shared_ptr<ApplicationDelegate>& boundTo) {
  std::lock_guard lock(mutex_);
  interposer_ = std::move(interposer);
  // Kept as a weak reference, so the binding does not prolong the delegate's life. Emptying the
  // slot clears the binding as well.
  interposerBoundTo_ = interposer_ ? boundTo : nullptr;
}

std::shared_ptr<ApplicationDelegate> Application::delegateInterposer() const {
  std::lock_guard lock(mutex_);
  return interposer_;
}

std::shared_ptr<ApplicationDelegate> Application::effectiveDelegate() const {
  std::lock_guard lock(mutex_);
  // The test of delegate_ is needed: with no delegate set, an expired binding locks to null,
  // equals the null delegate, and would let the interposer receive calls on behalf of nobody.
  if (interposer_ && delegate_ && interposerBoundTo_.lock() == delegate_) return interposer_;
  return delegate_;
}

std::uint64_t Application::addDelegateObserver(DelegateObserver observer) {
  std::lock_guard lock(mutex_);
  // Tokens start at 1 and reset() does not restart them, so a token from before a reset cannot
  // remove a newer observer.
  std::uint64_t token = nextDelegateObserver_++;
  delegateObservers_.emplace(token, std::move(observer));
  return token;
}

void Application::removeDelegateObserver(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  delegateObservers_.erase(token);
}

ApplicationState Application::applicationState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Sets the state before calling out, so a delegate in applicationWillResignActive already reads
// Inactive. The lock is released first because the callback may ask the application for its state.
// The notification is posted even when there is no delegate.
void Application::transition(ApplicationState state, void (ApplicationDelegate::*callback)(Application&),
                             const char* notification) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  if (auto d = effectiveDelegate()) ((*d).*callback)(*this);
  NotificationCenter::defaultCenter().post(notification, shared());
}

bool Application::finishLaunching(const Dictionary& launchOptions) {
  {
    std::lock_guard lock(mutex_);
    state_ = ApplicationState::Inactive;
    launched_ = true;
    // Cleared so that an application launched again can be terminated again. The flags are set
    // before the delegate is called, so a quit during the launch callback already finds the
    // application launched.
    terminated_ = false;
  }
  bool launched = true;
  if (auto d = effectiveDelegate()) launched = d->didFinishLaunchingWithOptions(*this, launchOptions);
  NotificationCenter::defaultCenter().post(kApplicationDidFinishLaunchingNotification, shared(), launchOptions);
  // The delegate's answer, or true without a delegate. It does not hold back the notification.
  return launched;
}

void Application::becomeActive() {
  transition(ApplicationState::Active, &ApplicationDelegate::applicationDidBecomeActive,
             kApplicationDidBecomeActiveNotification);
}

void Application::resignActive() {
  transition(ApplicationState::Inactive, &ApplicationDelegate::applicationWillResignActive,
             kApplicationWillResignActiveNotification);
}

void Application::enterBackground() {
  transition(ApplicationState::Background, &ApplicationDelegate::applicationDidEnterBackground,
             kApplicationDidEnterBackgroundNotification);
}

void Application::enterForeground() {
  transition(ApplicationState::Inactive, &ApplicationDelegate::applicationWillEnterForeground,
             kApplicationWillEnterForegroundNotification);
}

void Application::terminate() {
  {
    std::lock_guard lock(mutex_);
    // Set before the delegate and observers hear of it, so that an exitAfterTermination reached
    // from one of them does not terminate a second time.
    terminated_ = true;
  }
  transition(ApplicationState::Background, &ApplicationDelegate::applicationWillTerminate,
             kApplicationWillTerminateNotification);
  // Only a running loop is stopped: a stop asked for earlier would end the next run at once.
  std::lock_guard lock(mutex_);
  // The flag is read and the loop stopped under one lock, so applicationMain cannot clear the flag
  // in between.
  if (runningMainLoop_) RunLoop::main().stop();
}

bool Application::handleOpenURL(const std::string& url, const Dictionary& options) {
  auto d = effectiveDelegate();
  // False when there is no delegate, when it does not declare the method, or when it declines the
  // URL. The order of the tests keeps openURL from being called on a delegate that did not declare
  // it.
  return d && d->respondsTo(ApplicationDelegateMethod::openURLWithOptions) && d->openURL(*this, url, options);
}

bool Application::handleUserActivity(const UserActivity& activity) {
  auto d = effectiveDelegate();
  return d && d->respondsTo(ApplicationDelegateMethod::continueUserActivity) &&
         d->continueUserActivity(*this, activity);
}

void Application::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                      std::function<void()> completionHandler) {
  auto d = effectiveDelegate();
  if (d && d->respondsTo(ApplicationDelegateMethod::handleEventsForBackgroundURLSession)) {
    // From here on the delegate alone is responsible for calling the handler. When nobody takes
    // the event, the branch below calls it, so the sender is not left waiting.
    d->handleEventsForBackgroundURLSession(*this, identifier, std::move(completionHandler));
  } else if (completionHandler) {
    completionHandler();
  }
}

bool Application::handleOpenURLWithSourceApplication(const std::string& url, const std::string& sourceApplication,
                                                     const Value& annotation) {
  auto d = effectiveDelegate();
  return d && d->respondsTo(ApplicationDelegateMethod::openURLWithSourceApplication) &&
         d->openURLWithSourceApplication(*this, url, sourceApplication, annotation);
}

void Application::registeredForRemoteNotifications(const Data& deviceToken) {
  auto d = effectiveDelegate();
  // The default respondsTo says no to this method, so overriding the callback alone is not enough:
  // without a matching respondsTo the token is dropped silently.
  if (d && d->respondsTo(ApplicationDelegateMethod::didRegisterForRemoteNotificationsWithDeviceToken)) {
    d->didRegisterForRemoteNotificationsWithDeviceToken(*this, deviceToken);
  }
}

void Application::failedToRegisterForRemoteNotifications(const Error& error) {
  auto d = effectiveDelegate();
  if (d && d->respondsTo(ApplicationDelegateMethod::didFailToRegisterForRemoteNotificationsWithError)) {
    d->didFailToRegisterForRemoteNotificationsWithError(*this, error);
  }
}

void Application::receiveRemoteNotification(const Dictionary& userInfo) {
  auto d = effectiveDelegate();
  if (d && d->respondsTo(ApplicationDelegateMethod::didReceiveRemoteNotification)) {
    d->didReceiveRemoteNotification(*this, userInfo);
  }
}

void Application::receiveRemoteNotificationWithFetch(const Dictionary& userInfo,
                                                     std::function<void(BackgroundFetchResult)> completionHandler) {
  auto d = effectiveDelegate();
  if (d && d->respondsTo(ApplicationDelegateMethod::didReceiveRemoteNotificationWithFetch)) {
    d->didReceiveRemoteNotificationWithFetch(*this, userInfo, std::move(completionHandler));
  } else if (completionHandler) {
    completionHandler(BackgroundFetchResult::Failed);
  }
}

std::shared_ptr<Scene> Application::connectScene(std::shared_ptr<SceneDelegate> delegate) {
  auto scene = std::make_shared<Scene>(std::move(delegate));
  {
    std::lock_guard lock(mutex_);
    // The scene is stored before the notification goes out, so an observer can already find it by
    // passing the notification's object to connectedScene.
    scenes_.push_back(scene);
  }
  NotificationCenter::defaultCenter().post(kSceneWillConnectNotification, scene);
  return scene;
}

std::vector<std::shared_ptr<Scene>> Application::connectedScenes() const {
  std::lock_guard lock(mutex_);
  return scenes_;
}

// Compares addresses without dereferencing the argument, so a pointer to some other kind of object
// simply gives null.
std::shared_ptr<Scene> Application::connectedScene(const void* object) const {
  std::lock_guard lock(mutex_);
  for (const auto& scene : scenes_) {
    if (scene.get() == object) return scene;
  }
  return nullptr;
}

void Application::openURL(const std::string& url, const Dictionary& /*options*/, std::function<void(bool)> completion) {
  // Asked before the lock is taken, since canOpenURL locks mutex_ itself.
  bool opened = canOpenURL(url);
  std::shared_ptr<URLOpener> opener;
  {
    std::lock_guard lock(mutex_);
    openedURLs_.push_back(url);
    opener = urlOpener_;
  }
  // An installed opener has the last word on an openable URL. It runs outside the lock, so it may
  // call back into the application.
  if (opened && opener) opened = opener->open(url);
  if (completion) DispatchQueue::main()->async([completion = std::move(completion), opened] { completion(opened); });
}

bool Application::canOpenURL(const std::string& url) const {
  std::lock_guard lock(mutex_);
  return openableSchemes_.contains(schemeOf(url));
}

std::vector<std::string> Application::openedURLs() const {
  std::lock_guard lock(mutex_);
  return openedURLs_;
}

void Application::setURLOpener(std::shared_ptr<URLOpener> opener) {
  std::lock_guard lock(mutex_);
  urlOpener_ = std::move(opener);
}

std::shared_ptr<URLOpener> Application::urlOpener() const {
  std::lock_guard lock(mutex_);
  return urlOpener_;
}

void Application::setOpenableSchemes(std::set<std::string> schemes) {
  std::lock_guard lock(mutex_);
  openableSchemes_ = std::move(schemes);
}

BackgroundTaskIdentifier Application::beginBackgroundTask(const std::string& name,
                                                          std::function<void()> expirationHandler) {
  std::lock_guard lock(mutex_);
  // Counting starts at 1, which keeps 0 free for kBackgroundTaskInvalid, and rising identifiers
  // keep the map in the order the tasks began.
  BackgroundTaskIdentifier identifier = nextBackgroundTask_++;
  backgroundTasks_.emplace(identifier, BackgroundTask{name, std::move(expirationHandler)});
  return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  std::lock_guard lock(mutex_);
  // An identifier that is unknown or already ended is ignored.
  backgroundTasks_.erase(identifier);
}

std::vector<std::string> Application::runningBackgroundTaskNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [id, task] : backgroundTasks_) names.push_back(task.name);
  return names;
}

// Does not end the tasks itself: one whose handler does not call endBackgroundTask stays listed,
// and its handler runs again at the next expiry. A task without a handler is passed over.
void Application::expireBackgroundTasks() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, task] : backgroundTasks_) {
      if (task.expirationHandler) handlers.push_back(task.expirationHandler);
    }
  }
  // Outside the lock: a handler ends its own task.
  for (auto& handler : handlers) handler();
}

bool Application::isNetworkActivityIndicatorVisible() const {
  std::lock_guard lock(mutex_);
  return networkActivityIndicatorVisible_;
}

void Application::setNetworkActivityIndicatorVisible(bool visible) {
  std::lock_guard lock(mutex_);
  networkActivityIndicatorVisible_ = visible;
}

void Application::beginReceivingRemoteControlEvents() {
  std::lock_guard lock(mutex_);
  receivingRemoteControlEvents_ = true;
}

void Application::endReceivingRemoteControlEvents() {
  std::lock_guard lock(mutex_);
  receivingRemoteControlEvents_ = false;
}

bool Application::isReceivingRemoteControlEvents() const {
  std::lock_guard lock(mutex_);
  return receivingRemoteControlEvents_;
}

// Leaves runningMainLoop_ alone, since that belongs to applicationMain: clearing it during a run
// would keep terminate() from stopping the loop. Background task identifiers start from 1 again,
// so those handed out earlier must not be used afterwards.
void Application::reset() {
  std::lock_guard lock(mutex_);
  delegate_.reset();
  interposer_.reset();
  interposerBoundTo_.reset();
  delegateObservers_.clear();
  scenes_.clear();
  state_ = ApplicationState::Inactive;
  openedURLs_.clear();
  openableSchemes_ = defaultOpenableSchemes();
  urlOpener_.reset();
  backgroundTasks_.clear();
  nextBackgroundTask_ = 1;
  networkActivityIndicatorVisible_ = false;
  receivingRemoteControlEvents_ = false;
  launched_ = false;
  terminated_ = false;
}

int applicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate) {
  ProcessInfo process = ProcessInfo::current();
  process.arguments.assign(argv, argv + argc);
  // The arguments are published before the delegate is installed, so delegate observers and the
  // launch callbacks can already read them.
  ProcessInfo::setCurrent(std::move(process));
  auto application = Application::shared();
  application->setDelegate(std::move(delegate));
  {
    std::lock_guard lock(application->mutex_);
    application->runningMainLoop_ = true;
  }
  // Queued so that the launch happens inside the running loop. A terminate() during launch then
  // finds runningMainLoop_ set and a loop to stop.
  DispatchQueue::main()->async([application] {
    application->finishLaunching();
    application->becomeActive();
  });
  RunLoop::main().run();
  std::lock_guard lock(application->mutex_);
  application->runningMainLoop_ = false;
  return 0;
}


namespace {

struct TerminationFlushes {
  Mutex mutex;
  std::vector<std::function<void()>> flushes PL_GUARDED_BY(mutex);
};

TerminationFlushes& terminationFlushes() {
  // Never destroyed: the process ends without running destructors.
  static auto* flushes = new TerminationFlushes;
  return *flushes;
}

}  // namespace

void addTerminationFlush(std::function<void()> flush) {
  auto& registry = terminationFlushes();
  MutexLock lock(registry.mutex);
  // The function must not be empty, as it is called without a test. One added while the flushes
  // are already running is not run, because exitAfterTermination works from a copy.
  registry.flushes.push_back(std::move(flush));
}

namespace {

struct TerminationCancellations {
  Mutex mutex;
  std::uint64_t next PL_GUARDED_BY(mutex) = 1;
  // Ordered by token, hence by the time of adding. The shared pointer lets cancelAtTermination
  // hold a function, with its captures, even if it is removed meanwhile.
  std::map<std::uint64_t, std::pair<TerminationCancel, std::shared_ptr<std::function<void()>>>> cancels
      PL_GUARDED_BY(mutex);
};

TerminationCancellations& terminationCancellations() {
  // Never destroyed: the process ends without running destructors.
  static auto* cancellations = new TerminationCancellations;
  return *cancellations;
}

// Collects the matching cancellations under the mutex and runs them after releasing it, so that
// one of them may add or remove entries without deadlock. Entries stay registered after they have
// run.
void cancelAtTermination(TerminationCancel when) {
  std::vector<std::shared_ptr<std::function<void()>>> due;
  {
    auto& registry = terminationCancellations();
    MutexLock lock(registry.mutex);
    for (const auto& [token, cancel] : registry.cancels) {
      if (cancel.first == when) due.push_back(cancel.second);
    }
  }
  for (const auto& cancel : due) (*cancel)();
}

}  // namespace

std::uint64_t addTerminationCancellation(TerminationCancel when, std::function<void()> cancel) {
  auto& registry = terminationCancellations();
  MutexLock lock(registry.mutex);
  const std::uint64_t token = registry.next++;
  registry.cancels.emplace(token, std::make_pair(when, std::make_shared<std::function<void()>>(std::move(cancel))));
  return token;
}

// Does not wait: a cancellation that cancelAtTermination has already collected may still run after
// this returns, so the caller must not free what it refers to without owning captures.
void removeTerminationCancellation(std::uint64_t token) {
  auto& registry = terminationCancellations();
  MutexLock lock(registry.mutex);
  registry.cancels.erase(token);
}

void exitAfterTermination(int status) {
  auto application = Application::shared();
  bool terminates = false;
  {
    std::lock_guard lock(application->mutex_);
    // Skips an application that was never launched or has already terminated. The lock ends with
    // this block because terminate() takes it again.
    terminates = application->launched_ && !application->terminated_;
  }
  // Must come before closeQueues(), while the delegate and the observers can still have queued
  // work carried out.
  if (terminates) application->terminate();
  closeQueues();
  cancelAtTermination(TerminationCancel::AtOnce);
  // One bound for the whole wait, the network's grace included, so that a quit ends within it however
  // the time splits between the two.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTerminationWaitSeconds);
  bool ended = waitForRunningWork(kTerminationNetworkGraceSeconds);
  // When the work ends within the grace, the AfterGrace cancellations are not run at all.
  if (!ended) {
    cancelAtTermination(TerminationCancel::AfterGrace);
    // With a limit of 5 seconds and a grace of 1, about 4 seconds are left here, less what the
    // cancellations took. If they overran the deadline the value is negative, and the clamp below
    // makes it zero.
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    ended = waitForRunningWork(std::max(left, 0.0));
  }
  if (!ended) {
    // Named, so that what held the quit up can be found.
    SystemLog::write(LogLevel::Error, kTerminationLogFacility, std::string(kStillRunning) + ": " + runningWorkNames());
  }
  std::vector<std::function<void()>> flushes;
  {
    auto& registry = terminationFlushes();
    MutexLock lock(registry.mutex);
    // Copied so that the flushes run without the registry's mutex, which addTerminationFlush
    // needs.
    flushes = registry.flushes;
  }
  for (const auto& flush : flushes) flush();
  // _exit does not write out stdio buffers, so this does it for every open output stream, after
  // the flushes so that anything they printed is included.
  std::fflush(nullptr);
#if defined(PL_LEAK_CHECK_AT_EXIT)
  // What exit would have checked (it honours detect_leaks=0).
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace platform
