#include "platform/system/application.h"

#include <algorithm>
#include <cctype>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/device.h"

namespace platform {
namespace {

const std::set<std::string>& defaultOpenableSchemes() {
  static const std::set<std::string> schemes{"http", "https", "mailto"};
  return schemes;
}

std::string schemeOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace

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
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

ApplicationState Application::applicationState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Application::transition(ApplicationState state, void (ApplicationDelegate::*callback)(Application&),
                             const char* notification) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  if (auto d = delegate()) ((*d).*callback)(*this);
  NotificationCenter::defaultCenter().post(notification, shared());
}

bool Application::finishLaunching(const Dictionary& launchOptions) {
  {
    std::lock_guard lock(mutex_);
    state_ = ApplicationState::Inactive;
  }
  bool launched = true;
  if (auto d = delegate()) launched = d->didFinishLaunchingWithOptions(*this, launchOptions);
  NotificationCenter::defaultCenter().post(kApplicationDidFinishLaunchingNotification, shared(), launchOptions);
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
  transition(ApplicationState::Background, &ApplicationDelegate::applicationWillTerminate,
             kApplicationWillTerminateNotification);
  // Only a running loop is stopped: a stop asked for earlier would end the next run at once.
  std::lock_guard lock(mutex_);
  if (runningMainLoop_) RunLoop::main().stop();
}

bool Application::handleOpenURL(const std::string& url, const Dictionary& options) {
  auto d = delegate();
  return d && d->openURL(*this, url, options);
}

bool Application::handleUserActivity(const UserActivity& activity) {
  auto d = delegate();
  return d && d->continueUserActivity(*this, activity);
}

void Application::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                      std::function<void()> completionHandler) {
  if (auto d = delegate()) {
    d->handleEventsForBackgroundURLSession(*this, identifier, std::move(completionHandler));
  } else if (completionHandler) {
    completionHandler();
  }
}

void Application::openURL(const std::string& url, const Dictionary& /*options*/, std::function<void(bool)> completion) {
  bool opened = canOpenURL(url);
  {
    std::lock_guard lock(mutex_);
    openedURLs_.push_back(url);
  }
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

void Application::setOpenableSchemes(std::set<std::string> schemes) {
  std::lock_guard lock(mutex_);
  openableSchemes_ = std::move(schemes);
}

BackgroundTaskIdentifier Application::beginBackgroundTask(const std::string& name,
                                                          std::function<void()> expirationHandler) {
  std::lock_guard lock(mutex_);
  BackgroundTaskIdentifier identifier = nextBackgroundTask_++;
  backgroundTasks_.emplace(identifier, BackgroundTask{name, std::move(expirationHandler)});
  return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  std::lock_guard lock(mutex_);
  backgroundTasks_.erase(identifier);
}

std::vector<std::string> Application::runningBackgroundTaskNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [id, task] : backgroundTasks_) names.push_back(task.name);
  return names;
}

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

void Application::reset() {
  std::lock_guard lock(mutex_);
  delegate_.reset();
  state_ = ApplicationState::Inactive;
  openedURLs_.clear();
  openableSchemes_ = defaultOpenableSchemes();
  backgroundTasks_.clear();
  nextBackgroundTask_ = 1;
  networkActivityIndicatorVisible_ = false;
}

int applicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate) {
  ProcessInfo process = ProcessInfo::current();
  process.arguments.assign(argv, argv + argc);
  ProcessInfo::setCurrent(std::move(process));
  auto application = Application::shared();
  application->setDelegate(std::move(delegate));
  {
    std::lock_guard lock(application->mutex_);
    application->runningMainLoop_ = true;
  }
  DispatchQueue::main()->async([application] {
    application->finishLaunching();
    application->becomeActive();
  });
  RunLoop::main().run();
  std::lock_guard lock(application->mutex_);
  application->runningMainLoop_ = false;
  return 0;
}

}  // namespace platform
