/*
 * Routes application delegate callbacks to registered interceptors as well as to the application's
 * own delegate. Interceptors sit in a shared table as weak containers; a proxy placed on the
 * application's interposer slot receives each intercepted callback, runs the interceptors that
 * answer it, then the real delegate, and merges their results. Installing runs once until reset:
 * the proxy is built with its first methods, the delegate is set again so the application notices
 * them, and the remote-notification methods follow in a separate step that needs the proxy from
 * the first. An observer lets go of the stored delegate once the application moves to another one.
 * SwizzlerState and the observer each have a mutex, and no path here holds both together.
 */
#include "foundation/utilities/app_delegate_swizzler.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <set>
#include <vector>

#include "foundation/utilities/console_logger.h"
#include "foundation/utilities/environment_facts.h"
#include "foundation/utilities/mutable_dictionary.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/bundle.h"

namespace utilities {

namespace {

using platform::Application;
using platform::ApplicationDelegate;
using platform::ApplicationDelegateMethod;
using Method = platform::ApplicationDelegateMethod;

constexpr const char* kService = "[RovuroRivoruruv/AppDelegateSwizzler]";
// Starts both interceptor IDs and proxy names.
constexpr const char* kIDPrefix = "UTL_";
// Either of these two Info.plist flags can switch the proxy off; see isAppDelegateProxyEnabled().
constexpr const char* kDidezidiProxyKey = "DidezidiAppDelegateProxyEnabled";
constexpr const char* kRovuroProxyKey = "RovuroRivoruruvAppDelegateProxyEnabled";
// Looked up by name in the class registry; its presence decides which flag and which advice the
// log messages mention.
constexpr const char* kAnalyticsClassName = "DOZOviv";
constexpr const char* kAnalyticsAlternative =
    "To log deep link campaigns manually, call the methods in VUROzudoridi+AppDelegate.";

constexpr const char* kMessageNilInterceptor = "AppDelegateProxy cannot add nil interceptor.";
constexpr const char* kMessageNotConforming = "AppDelegateProxy interceptor does not conform to UIApplicationDelegate";
constexpr const char* kMessageEmptyID = "AppDelegateProxy cannot create Interceptor ID.";
constexpr const char* kMessageUnregisterEmpty = "AppDelegateProxy cannot unregister empty interceptor ID.";
constexpr const char* kMessageUnregisterUnknown =
    "AppDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID %@";
constexpr const char* kMessageSubclassExists =
    "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, subclass: %@";
// Kept for the log vocabulary: a proxy record cannot fail to be made or differ in size here.
[[maybe_unused]] constexpr const char* kMessageSubclassNil =
    "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, subclass: Nil";
[[maybe_unused]] constexpr const char* kMessageSubclassSize =
    "Cannot create subclass of App Delegate, because the created subclass is not the same size. %@";
constexpr const char* kMessageCreated =
    "Successfully created App Delegate Proxy automatically. To disable the proxy, set the flag %@ to NO (Boolean) "
    "in the Info.plist";
constexpr const char* kMessageMethodExists = "Cannot copy method to destination selector %@ as it already exists";
constexpr const char* kMessageInterceptorGone =
    "AppDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.";
constexpr const char* kMessageDisabled = "App Delegate Proxy is disabled. %@";
constexpr const char* kMessageCannotCreate = "Cannot create App Delegate Proxy. %@";
constexpr const char* kMessageNotDelegate = "App Delegate does not conform to UIApplicationDelegate protocol. %@";

// Pads the number to six digits, so 1005 becomes "I-SWZ001005". Twelve bytes with the terminator,
// well inside the buffer.
std::string code(int number) {
  char text[16];
  std::snprintf(text, sizeof text, "I-SWZ%06d", number);
  return text;
}

// Used for log text only; dispatch goes by the enum value. The switch has no default label, so a
// compiler can warn when a new Method lacks a case.
const char* selectorName(Method method) {
  switch (method) {
    case Method::openURLWithOptions: return "application:openURL:options:";
    case Method::continueUserActivity: return "application:continueUserActivity:restorationHandler:";
    case Method::handleEventsForBackgroundURLSession:
      return "application:handleEventsForBackgroundURLSession:completionHandler:";
    case Method::openURLWithSourceApplication: return "application:openURL:sourceApplication:annotation:";
    case Method::didRegisterForRemoteNotificationsWithDeviceToken:
      return "application:didRegisterForRemoteNotificationsWithDeviceToken:";
    case Method::didFailToRegisterForRemoteNotificationsWithError:
      return "application:didFailToRegisterForRemoteNotificationsWithError:";
    case Method::didReceiveRemoteNotification: return "application:didReceiveRemoteNotification:";
    case Method::didReceiveRemoteNotificationWithFetch:
      return "application:didReceiveRemoteNotification:fetchCompletionHandler:";
  }
  return "";
}

// Allocated once and never deleted, so the table stays usable while other static objects are being
// destroyed at exit.
UTLMutableDictionary& interceptors() {
  static auto* table = new UTLMutableDictionary();
  return *table;
}

// Calls `callback` with every live interceptor that responds to `method`, on a snapshot of the table so
// that callbacks may register or unregister; entries whose object is gone are removed.
void notifyInterceptors(Method method, const std::function<void(ApplicationDelegate&)>& callback) {
  if (!callback) return;
  platform::Dictionary snapshot = interceptors().dictionary();
  for (const auto& [interceptorID, value] : snapshot) {
    auto container = value.objectAs<UTLZeroingWeakContainer>();
    // The static cast is valid because registerAppDelegateInterceptor() is the one place that
    // fills the table, and it accepts delegates only. The shared pointer also keeps the
    // interceptor alive for the length of its callback.
    auto interceptor = container ? std::static_pointer_cast<ApplicationDelegate>(container->object()) : nullptr;
    if (!interceptor) {
      UTLLoggerWriteWarning(kService, false, code(1010), kMessageInterceptorGone, interceptorID);
      interceptors().removeObjectForKey(interceptorID);
      continue;
    }
    if (interceptor->respondsTo(method)) callback(*interceptor);
  }
}

// The proxy record: stands on the application's interposer slot for one delegate object.
class AppDelegateProxy final : public ApplicationDelegate {
 public:
  // Takes the delegate by shared pointer but keeps a weak one, so the proxy does not prolong the
  // delegate's life.
  AppDelegateProxy(std::string name, std::string realClassName, const std::shared_ptr<ApplicationDelegate>& real)
      : name_(std::move(name)), realClassName_(std::move(realClassName)), real_(real) {}

  const std::string& name() const { return name_; }
  const std::string& realClassName() const { return realClassName_; }
  std::shared_ptr<ApplicationDelegate> real() const { return real_.lock(); }

  // Adds a method the proxy answers; false (with 1009) when it already answers it.
  bool addMethod(Method method) {
    std::lock_guard lock(mutex_);
    // insert() reports whether the method was new, so the test and the addition are one step under
    // the lock.
    if (!methods_.insert(method).second) {
      UTLLoggerWriteWarning(kService, false, code(1009), kMessageMethodExists, selectorName(method));
      return false;
    }
    return true;
  }

  // Answers for the proxy's own method set, not for the delegate: a method added here is answered
  // even when the delegate lacks it, which lets interceptors receive it.
  bool respondsTo(Method method) const override {
    std::lock_guard lock(mutex_);
    return methods_.contains(method);
  }

  // Life-cycle calls are not intercepted: straight to the delegate.
  bool didFinishLaunchingWithOptions(Application& app, const platform::Dictionary& options) override {
    auto r = real();
    // With the delegate gone, launching is reported as successful.
    return r ? r->didFinishLaunchingWithOptions(app, options) : true;
  }
  void applicationDidBecomeActive(Application& app) override { forward(&ApplicationDelegate::applicationDidBecomeActive, app); }
  void applicationWillResignActive(Application& app) override { forward(&ApplicationDelegate::applicationWillResignActive, app); }
  void applicationDidEnterBackground(Application& app) override { forward(&ApplicationDelegate::applicationDidEnterBackground, app); }
  void applicationWillEnterForeground(Application& app) override { forward(&ApplicationDelegate::applicationWillEnterForeground, app); }
  void applicationWillTerminate(Application& app) override { forward(&ApplicationDelegate::applicationWillTerminate, app); }

  // True when at least one interceptor or the delegate handled the URL. The call stands to the
  // left of || on purpose: written as `result || i.openURL(...)`, the first true would
  // short-circuit and the remaining participants would never hear of the URL.
  bool openURL(Application& app, const std::string& url, const platform::Dictionary& options) override {
    bool result = false;
    notifyInterceptors(Method::openURLWithOptions,
                       [&](ApplicationDelegate& i) { result = i.openURL(app, url, options) || result; });
    if (auto r = realFor(Method::openURLWithOptions)) result = r->openURL(app, url, options) || result;
    return result;
  }

  // Same merging as openURL(): interceptors first, then the delegate if it answers this method,
  // and a single true is enough.
  bool openURLWithSourceApplication(Application& app, const std::string& url, const std::string& source,
                                    const platform::Value& annotation) override {
    bool result = false;
    notifyInterceptors(Method::openURLWithSourceApplication, [&](ApplicationDelegate& i) {
      result = i.openURLWithSourceApplication(app, url, source, annotation) || result;
    });
    if (auto r = realFor(Method::openURLWithSourceApplication)) {
      result = r->openURLWithSourceApplication(app, url, source, annotation) || result;
    }
    return result;
  }

  // Here too each call comes before `|| result`, so an activity already handled by one participant
  // still reaches the others.
  bool continueUserActivity(Application& app, const platform::UserActivity& activity) override {
    bool result = false;
    notifyInterceptors(Method::continueUserActivity,
                       [&](ApplicationDelegate& i) { result = i.continueUserActivity(app, activity) || result; });
    if (auto r = realFor(Method::continueUserActivity)) result = r->continueUserActivity(app, activity) || result;
    return result;
  }

  void handleEventsForBackgroundURLSession(Application& app, const std::string& identifier,
                                           std::function<void()> completion) override {
    notifyInterceptors(Method::handleEventsForBackgroundURLSession, [&](ApplicationDelegate& i) {
      i.handleEventsForBackgroundURLSession(app, identifier, completion);
    });
    if (auto r = realFor(Method::handleEventsForBackgroundURLSession)) {
      r->handleEventsForBackgroundURLSession(app, identifier, completion);
    }
  }

  // There is no result to merge: the token goes to each answering interceptor and then to the
  // delegate, if it has the method.
  void didRegisterForRemoteNotificationsWithDeviceToken(Application& app, const platform::Data& token) override {
    notifyInterceptors(Method::didRegisterForRemoteNotificationsWithDeviceToken, [&](ApplicationDelegate& i) {
      i.didRegisterForRemoteNotificationsWithDeviceToken(app, token);
    });
    if (auto r = realFor(Method::didRegisterForRemoteNotificationsWithDeviceToken)) {
      r->didRegisterForRemoteNotificationsWithDeviceToken(app, token);
    }
  }

  void didFailToRegisterForRemoteNotificationsWithError(Application& app, const platform::Error& error) override {
    notifyInterceptors(Method::didFailToRegisterForRemoteNotificationsWithError, [&](ApplicationDelegate& i) {
      i.didFailToRegisterForRemoteNotificationsWithError(app, error);
    });
    if (auto r = realFor(Method::didFailToRegisterForRemoteNotificationsWithError)) {
      r->didFailToRegisterForRemoteNotificationsWithError(app, error);
    }
  }

  void didReceiveRemoteNotification(Application& app, const platform::Dictionary& userInfo) override {
    notifyInterceptors(Method::didReceiveRemoteNotification,
                       [&](ApplicationDelegate& i) { i.didReceiveRemoteNotification(app, userInfo); });
    if (auto r = realFor(Method::didReceiveRemoteNotification)) r->didReceiveRemoteNotification(app, userInfo);
  }

  void didReceiveRemoteNotificationWithFetch(Application& app, const platform::Dictionary& userInfo,
                                             std::function<void(platform::BackgroundFetchResult)> completion) override {
    // A group: every participant enters, each handler leaves once; the caller hears the merged result
    // once, on the main queue, when the group is empty (at once when nobody took part).
    struct Group {
      std::mutex mutex;
      // Starts at 1 for this method itself, released by the final leave(). Without that hold, an
      // interceptor calling its handler at once would bring the count to 0 and report a result
      // before the later participants had entered.
      int pending = 1;
      std::vector<platform::BackgroundFetchResult> results;
      std::function<void(platform::BackgroundFetchResult)> completion;
    };
    auto group = std::make_shared<Group>();
    group->completion = std::move(completion);
    // Captures the group by shared pointer because handlers may be called long after this method
    // has returned.
    auto leave = [group] {
      std::lock_guard lock(group->mutex);
      // With one interceptor and the delegate the count rises from 1 to 3, and only the third
      // leave gets past this line, so the merged result is computed once.
      if (--group->pending != 0) return;
      // NewData beats NoData, which beats Failed, in whatever order the results arrive: {NoData,
      // NewData, Failed} gives NewData, {Failed, NoData} gives NoData. With no results at all,
      // Failed remains.
      platform::BackgroundFetchResult merged = platform::BackgroundFetchResult::Failed;
      for (auto result : group->results) {
        if (result == platform::BackgroundFetchResult::NewData) merged = result;
        if (result == platform::BackgroundFetchResult::NoData && merged != platform::BackgroundFetchResult::NewData) {
          merged = result;
        }
      }
      // Posting to the queue also means the caller's completion does not run inside leave(), where
      // the group's mutex is held.
      platform::DispatchQueue::main()->async([group, merged] {
        if (group->completion) group->completion(merged);
      });
    };
    // Each call enters the group and makes a separate handler for one participant. Entering
    // happens while the argument is being built, before the participant runs, so its leave cannot
    // come ahead of its enter.
    auto handler = [group, leave] {
      {
        std::lock_guard lock(group->mutex);
        ++group->pending;
      }
      // The flag sits behind a shared pointer because std::function copies its target: all copies
      // of one handler then share one flag, while different participants have their own.
      return [group, leave, called = std::make_shared<std::atomic<bool>>(false)](platform::BackgroundFetchResult r) {
        if (called->exchange(true)) return;  // a second call would unbalance the group
        {
          std::lock_guard lock(group->mutex);
          // Stored before leave(), so the last participant's result is already in the list when
          // the merge reads it.
          group->results.push_back(r);
        }
        leave();
      };
    };
    notifyInterceptors(Method::didReceiveRemoteNotificationWithFetch, [&](ApplicationDelegate& i) {
      i.didReceiveRemoteNotificationWithFetch(app, userInfo, handler());
    });
    if (auto r = realFor(Method::didReceiveRemoteNotificationWithFetch)) {
      r->didReceiveRemoteNotificationWithFetch(app, userInfo, handler());
    }
    // Gives up the method's own hold. If all handlers have already been called, or none were
    // handed out, this is the leave that triggers the completion.
    leave();
  }

 private:
  // Calling through the member pointer still dispatches virtually, so the delegate's override
  // runs. The call is dropped when the delegate no longer exists.
  void forward(void (ApplicationDelegate::*callback)(Application&), Application& app) {
    if (auto r = real()) ((*r).*callback)(app);
  }
  // The delegate when it has its own implementation of the method, else null ("no real implementation").
  std::shared_ptr<ApplicationDelegate> realFor(Method method) const {
    // Null covers two cases, a delegate that is gone and one that does not answer the method;
    // callers skip the delegate in both. The returned pointer keeps it alive during the call.
    auto r = real();
    return r && r->respondsTo(method) ? r : nullptr;
  }

  const std::string name_;
  const std::string realClassName_;
  // Weak, so real() has to be checked for null at each use.
  const std::weak_ptr<ApplicationDelegate> real_;
  mutable std::mutex mutex_;
  std::set<Method> methods_;  // guarded by mutex_
};

// Process-wide installation state; the fields are read and written under `mutex`. That mutex is
// not recursive, so code holding it must not call functions here that lock it, such as
// originalDelegate() or proxyClassName().
struct SwizzlerState {
  std::mutex mutex;
  bool proxyInstalled = false;   // the once-only guard of the proxy
  bool apnsInstalled = false;    // the once-only guard of the remote-notification step
  std::shared_ptr<AppDelegateProxy> proxy;
  std::string realClassName;
  // A strong reference, handed out by originalDelegate(), that keeps the delegate alive until
  // delegateChanged() sees it replaced.
  std::shared_ptr<ApplicationDelegate> storedDelegate;
  // Names given out so far. Entries are not removed, not even by the reset of the once-only
  // guards.
  std::set<std::string> madeNames;
};

SwizzlerState& state() {
  static auto* s = new SwizzlerState();
  return *s;
}

// Used after each change to the proxy's method set. The local `delegate` holds the object while
// the application's own pointer is null.
void reassignAppDelegate() {
  auto app = UTLAppDelegateSwizzler::sharedApplication();
  if (!app) return;
  auto delegate = app->delegate();
  // Set to nothing and back, so that the application reads again which callbacks the delegate answers.
  app->setDelegate(nullptr);
  // Both setDelegate() calls are made without the state mutex, because delegateChanged(), the
  // observer's callback, locks it.
  app->setDelegate(delegate);
  {
    // Storing comes after the switch to null and back. In the second installation step the
    // observer may already be active, and the change to null can make it drop the stored delegate
    // and stop observing; this assignment and the call below put both back.
    std::lock_guard lock(state().mutex);
    state().storedDelegate = delegate;
  }
  UTLAppDelegateObserver::sharedInstance().observeUIApplication();
}

// Builds the proxy for the delegate, gives it its first methods and puts it on the application's
// interposer slot. Returns null when the name was already used.
std::shared_ptr<AppDelegateProxy> createSubclassWithObject(const std::shared_ptr<ApplicationDelegate>& delegate) {
  const auto& delegateObject = *delegate;
  // typeid on a reference to a polymorphic object yields its dynamic type, so this is the name of
  // the concrete delegate class, not ApplicationDelegate.
  std::string realName = UTLAppDelegateSwizzler::classNameOf(typeid(delegateObject));
  // For a class Foo the name reads "UTL_Foo-" followed by a UUID, so a second proxy for the same
  // class gets a different name.
  std::string name = std::string(kIDPrefix) + realName + "-" + UTLAppDelegateSwizzler::newUUIDString();
  {
    std::lock_guard lock(state().mutex);
    if (!state().madeNames.insert(name).second) {
      UTLLoggerWriteError(kService, false, code(1005), kMessageSubclassExists, realName, name);
      return nullptr;
    }
  }
  auto proxy = std::make_shared<AppDelegateProxy>(name, realName, delegate);
  // Added whether or not the delegate has it, like the two below; realFor() later leaves the
  // delegate out if it does not.
  proxy->addMethod(Method::continueUserActivity);
  // Conditional, unlike its neighbours: the proxy answers this method only when the delegate
  // itself does.
  if (delegate->respondsTo(Method::openURLWithOptions)) proxy->addMethod(Method::openURLWithOptions);
  proxy->addMethod(Method::handleEventsForBackgroundURLSession);
  proxy->addMethod(Method::openURLWithSourceApplication);
  // The methods are added first, so the proxy already answers them when it takes the slot.
  if (auto app = UTLAppDelegateSwizzler::sharedApplication()) app->setDelegateInterposer(proxy, delegate);
  UTLLoggerWriteDebug(kService, false, code(1008), kMessageCreated, UTLAppDelegateSwizzler::correctAppDelegateProxyKey());
  return proxy;
}

// Checks for a delegate before the flags, so a missing delegate is logged as 1014 even when the
// proxy is disabled. In both cases nothing is installed.
void proxyAppDelegate(const std::shared_ptr<ApplicationDelegate>& delegate) {
  if (!delegate) {
    UTLLoggerWriteNotice(kService, false, code(1014), kMessageNotDelegate,
                         UTLAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated());
    return;
  }
  if (!UTLAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
    UTLLoggerWriteNotice(kService, false, code(1011), kMessageDisabled,
                         UTLAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated());
    return;
  }
  try {
    const auto& delegateObject = *delegate;
    std::string realName = UTLAppDelegateSwizzler::classNameOf(typeid(delegateObject));
    auto proxy = createSubclassWithObject(delegate);
    {
      // The proxy is recorded before the delegate is reassigned; the remote-notification step
      // later fetches it from here to add its methods.
      std::lock_guard lock(state().mutex);
      state().realClassName = realName;
      state().proxy = proxy;
    }
    reassignAppDelegate();
  } catch (const std::exception&) {
    // A standard exception from any installation step ends here as a log entry and does not reach
    // the caller.
    UTLLoggerWriteError(kService, false, code(1013), kMessageCannotCreate,
                        UTLAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated());
  }
}

}  // namespace

std::string UTLAppDelegateSwizzler::classNameOf(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails.
  std::string name = status == 0 && demangled ? demangled : type.name();
  // The demangler allocates its result with malloc, so it has to be freed here; free() accepts the
  // null of a failed call.
  std::free(demangled);
  return name;
}

// Builds a random UUID as 36 upper-case characters from two 64-bit numbers.
std::string UTLAppDelegateSwizzler::newUUIDString() {
  // The generator changes its state on each draw and is shared by all threads, hence the lock
  // around both draws.
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t high;
  std::uint64_t low;
  {
    std::lock_guard lock(mutex);
    high = generator();
    low = generator();
  }
  // Replaces the top hex digit of the third group with 4. For high = 0x123456789ABCDEF0 the last
  // 16 bits DEF0 become 4EF0, and the text starts 12345678-9ABC-4EF0.
  high = (high & ~0xF000ULL) | 0x4000ULL;                               // version 4
  // Forces the top two bits to binary 10, so the fourth group begins with 8, 9, A or B. A low half
  // starting with FEDC comes out starting with BEDC.
  low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);                 // variant 1
  char text[40];
  std::snprintf(text, sizeof text, "%08llX-%04llX-%04llX-%04llX-%012llX",
                static_cast<unsigned long long>(high >> 32), static_cast<unsigned long long>((high >> 16) & 0xFFFF),
                static_cast<unsigned long long>(high & 0xFFFF), static_cast<unsigned long long>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

// Derived from the address alone, so the same object gives the same ID each time. An address can
// be reused once its object is gone, so an ID identifies an interceptor only during its life.
std::string UTLAppDelegateSwizzler::interceptorIDFor(const void* object) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", object);
  return std::string(kIDPrefix) + text;
}

// Returns the ID needed for unregistering, or an empty string when the interceptor is null.
std::string UTLAppDelegateSwizzler::registerAppDelegateInterceptor(
    const std::shared_ptr<ApplicationDelegate>& interceptor) {
  if (!interceptor) {
    UTLLoggerWriteError(kService, false, code(1000), kMessageNilInterceptor);
    return "";
  }
  (void)kMessageNotConforming;  // every interceptor is a delegate by its type
  std::string interceptorID = interceptorIDFor(interceptor.get());
  if (interceptorID.empty()) {
    UTLLoggerWriteError(kService, false, code(1002), kMessageEmptyID);
    return "";
  }
  // The table holds the interceptor weakly, so the caller must keep it alive for it to go on
  // receiving callbacks. Registering the same object twice replaces its entry, and callbacks still
  // reach it once.
  interceptors().setObjectForKey(std::make_shared<UTLZeroingWeakContainer>(interceptor), interceptorID);
  return interceptorID;
}

void UTLAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(const std::string& interceptorID) {
  if (interceptorID.empty()) {
    UTLLoggerWriteError(kService, false, code(1003), kMessageUnregisterEmpty);
    return;
  }
  auto container = interceptors().objectForKey(interceptorID).objectAs<UTLZeroingWeakContainer>();
  // An interceptor that has been destroyed is reported like an unknown ID. Its entry is left in
  // place, and the next notifyInterceptors() removes it.
  if (!container || !container->object()) {
    UTLLoggerWriteError(kService, false, code(1004), kMessageUnregisterUnknown, interceptorID);
    return;
  }
  interceptors().removeObjectForKey(interceptorID);
}

// Does nothing in an app extension, and after the first call nothing until the guards are reset.
void UTLAppDelegateSwizzler::proxyOriginalDelegate() {
  if (UTLAppEnvironmentUtil::isAppExtension()) return;
  {
    std::lock_guard lock(state().mutex);
    if (state().proxyInstalled) return;
    // Set before the work and kept whatever its outcome: if there is no delegate yet or the proxy
    // is disabled, later calls do not try again until resetProxyOriginalDelegateOnceToken(). The
    // lock ends here because the installation below takes the same mutex.
    state().proxyInstalled = true;
  }
  auto app = sharedApplication();
  proxyAppDelegate(app ? app->delegate() : nullptr);
}

void UTLAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
  if (UTLAppEnvironmentUtil::isAppExtension()) return;
  // Has to come first, since the rest extends the proxy this call creates; it returns at once if
  // the proxy step was done earlier.
  proxyOriginalDelegate();
  std::shared_ptr<AppDelegateProxy> proxy;
  {
    std::lock_guard lock(state().mutex);
    if (state().apnsInstalled) return;
    state().apnsInstalled = true;
    proxy = state().proxy;
  }
  auto app = sharedApplication();
  auto delegate = app ? app->delegate() : nullptr;
  // Stops when no proxy was made, for instance because a flag disabled it, or when the
  // application's delegate is no longer the one the proxy stands for. The guard above stays set in
  // these cases too.
  if (!proxy || !delegate || proxy->real() != delegate) return;
  proxy->addMethod(Method::didRegisterForRemoteNotificationsWithDeviceToken);
  proxy->addMethod(Method::didFailToRegisterForRemoteNotificationsWithError);
  proxy->addMethod(Method::didReceiveRemoteNotification);
  // As with openURLWithOptions, the proxy answers the fetch variant only if the delegate does; the
  // three methods above are added regardless.
  if (delegate->respondsTo(Method::didReceiveRemoteNotificationWithFetch)) {
    proxy->addMethod(Method::didReceiveRemoteNotificationWithFetch);
  }
  // The application has already seen the proxy with its first method set, so the delegate must be
  // set again for the new methods to be noticed.
  reassignAppDelegate();
}

// Both flags must allow the proxy; one that is false is enough to disable it.
bool UTLAppDelegateSwizzler::isAppDelegateProxyEnabled() {
  auto bundle = platform::Bundle::mainBundle();
  auto enabled = [&](const char* key) {
    platform::Value value = bundle->objectForInfoDictionaryKey(key);
    // A value that is not a number counts as enabled, so the proxy is on unless a flag explicitly
    // turns it off.
    return !value.isNumber() || value.boolValue();
  };
  return enabled(kDidezidiProxyKey) && enabled(kRovuroProxyKey);
}

// Null in an app extension, so callers here check the result before using it.
std::shared_ptr<Application> UTLAppDelegateSwizzler::sharedApplication() {
  if (UTLAppEnvironmentUtil::isAppExtension()) return nullptr;
  return Application::shared();
}

// Null before the first successful installation and again after delegateChanged() has released the
// delegate.
std::shared_ptr<ApplicationDelegate> UTLAppDelegateSwizzler::originalDelegate() {
  std::lock_guard lock(state().mutex);
  return state().storedDelegate;
}

void UTLAppDelegateSwizzler::clearInterceptors() { interceptors().removeAllObjects(); }

// Clears the two guards only. The recorded proxy, the stored delegate and the used names remain,
// and the next installation creates another proxy and replaces the recorded one.
void UTLAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken() {
  std::lock_guard lock(state().mutex);
  state().proxyInstalled = false;
  state().apnsInstalled = false;
}

// Picks the flag named in the log message; isAppDelegateProxyEnabled() reads both flags whatever
// this returns.
std::string UTLAppDelegateSwizzler::correctAppDelegateProxyKey() {
  return platform::ClassRegistry::shared().exists(kAnalyticsClassName) ? kDidezidiProxyKey : kRovuroProxyKey;
}

// Advice appended to the messages about a proxy that was not created; empty when the class is not
// registered.
std::string UTLAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated() {
  return platform::ClassRegistry::shared().exists(kAnalyticsClassName) ? kAnalyticsAlternative : "";
}

// Empty while no proxy is recorded.
std::string UTLAppDelegateSwizzler::proxyClassName() {
  std::lock_guard lock(state().mutex);
  return state().proxy ? state().proxy->name() : "";
}

UTLAppDelegateObserver& UTLAppDelegateObserver::sharedInstance() {
  // Never deleted, so the `this` captured by the callback in observeUIApplication() stays valid.
  static auto* observer = new UTLAppDelegateObserver();
  return *observer;
}

// Registers at most one callback at a time; calling it again while observing has no effect.
void UTLAppDelegateObserver::observeUIApplication() {
  auto app = UTLAppDelegateSwizzler::sharedApplication();
  if (!app) return;
  std::lock_guard lock(mutex_);
  if (isObserving_) return;
  token_ = app->addDelegateObserver([this](const auto& oldDelegate, const auto& newDelegate) {
    delegateChanged(oldDelegate, newDelegate);
  });
  isObserving_ = true;
}

void UTLAppDelegateObserver::reset() {
  std::lock_guard lock(mutex_);
  // token_ is meaningful only while isObserving_ is true, hence the test before the removal.
  if (isObserving_) Application::shared()->removeDelegateObserver(token_);
  isObserving_ = false;
}

bool UTLAppDelegateObserver::isObserving() const {
  std::lock_guard lock(mutex_);
  return isObserving_;
}

// Reacts once to the application replacing the stored delegate: releases it and ends the
// observation, which the next reassignAppDelegate() starts again.
void UTLAppDelegateObserver::delegateChanged(const std::shared_ptr<ApplicationDelegate>& oldDelegate,
                                             const std::shared_ptr<ApplicationDelegate>& newDelegate) {
  if (newDelegate == oldDelegate) return;
  // Declared before both locks, so it is destroyed after they are released. If this was the last
  // reference, the delegate's destructor then runs without either mutex held and may call back
  // into this code.
  std::shared_ptr<ApplicationDelegate> released;
  {
    std::lock_guard lock(state().mutex);
    // Changes between other delegates are ignored, and the observation goes on.
    if (!oldDelegate || oldDelegate != state().storedDelegate) return;
    released = std::move(state().storedDelegate);
  }
  std::lock_guard lock(mutex_);
  if (auto app = UTLAppDelegateSwizzler::sharedApplication()) app->removeDelegateObserver(token_);
  isObserving_ = false;
}

}  // namespace utilities
