/*
 * Places a forwarding proxy in front of scene delegates, so that registered interceptors receive
 * URL openings before the delegate does. proxyOriginalSceneDelegate() starts observing scene
 * connections, and the delegate of a connecting scene is then given a proxy, or the one it already
 * has. Interceptors sit in a separate table that the proxies read at the time of a call, so they
 * may be registered before or after a proxy is made. The proxy records and the observer state
 * share one mutex, which does not cover the interceptor table.
 */
#include "foundation/utilities/scene_delegate_swizzler.h"

#include <map>
#include <mutex>
#include <set>

#include "foundation/utilities/app_delegate_swizzler.h"
#include "foundation/utilities/console_logger.h"
#include "foundation/utilities/environment_facts.h"
#include "foundation/utilities/mutable_dictionary.h"
#include "platform/system/application.h"

namespace utilities {

namespace {

using platform::Scene;
using platform::SceneDelegate;
using platform::SceneDelegateMethod;

constexpr const char* kService = "[RovuroRivoruruv/SceneDelegateSwizzler]";
constexpr const char* kPrefix = "UTL_";
constexpr const char* kMessageNilInterceptor = "SceneDelegateProxy cannot add nil interceptor.";
constexpr const char* kMessageEmptyID = "SceneDelegateProxy cannot create Interceptor ID.";
constexpr const char* kMessageUnregisterEmpty = "SceneDelegateProxy cannot unregister empty interceptor ID.";
constexpr const char* kMessageUnregisterUnknown =
    "SceneDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID %@";
constexpr const char* kMessageInterceptorGone =
    "SceneDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.";
constexpr const char* kMessageSubclassExists =
    "Cannot create a proxy for Scene Delegate. Subclass already exists. Original Class: %@, subclass: %@";
// Kept for the log vocabulary: a record cannot fail to be made or differ in size here.
[[maybe_unused]] constexpr const char* kMessageSubclassNil =
    "Cannot create a proxy for Scene Delegate. Subclass already exists. Original Class: %@, subclass: Nil";
[[maybe_unused]] constexpr const char* kMessageSubclassSize =
    "Cannot create subclass of Scene Delegate, because the created subclass is not the same size. %@";
[[maybe_unused]] constexpr const char* kMessageMethodExists =
    "Cannot copy method to destination selector %@ as it already exists";
constexpr const char* kMessageCreated =
    "Successfully created Scene Delegate Proxy automatically. To disable the proxy, set the flag %@ to NO "
    "(Boolean) in the Info.plist";

// Code 1100 becomes I-SWZ001100. The buffer has room for a ten-digit number and the terminator.
std::string code(int number) {
  char text[16];
  std::snprintf(text, sizeof text, "I-SWZ%06d", number);
  return text;
}

// Allocated once and never freed, so it stays usable while other static objects are being
// destroyed at exit.
UTLMutableDictionary& interceptors() {
  static auto* table = new UTLMutableDictionary();
  return *table;
}

class SceneDelegateProxy final : public SceneDelegate {
 public:
  // The delegate is held weakly: a proxy must not prolong its life, and forwarding to it simply
  // ends once it has gone.
  SceneDelegateProxy(std::string name, const std::shared_ptr<SceneDelegate>& real) : name_(std::move(name)), real_(real) {}
  const std::string& name() const { return name_; }

  // The proxy always has the method, whether or not the delegate does.
  bool respondsTo(SceneDelegateMethod) const override { return true; }

  void openURLContexts(Scene& scene, const std::vector<platform::OpenURLContext>& contexts) override {
    // The loop runs over a local dictionary while stale IDs are removed from the shared table.
    platform::Dictionary snapshot = interceptors().dictionary();
    for (const auto& [interceptorID, value] : snapshot) {
      auto container = value.objectAs<UTLZeroingWeakContainer>();
      // The cast is not checked at run time. It holds because registerSceneDelegateInterceptor,
      // the one place that fills this table, stores SceneDelegate pointers.
      auto interceptor = container ? std::static_pointer_cast<SceneDelegate>(container->object()) : nullptr;
      if (!interceptor) {
        UTLLoggerWriteWarning(kService, false, code(1110), kMessageInterceptorGone, interceptorID);
        interceptors().removeObjectForKey(interceptorID);
        continue;
      }
      if (interceptor->respondsTo(SceneDelegateMethod::openURLContexts)) interceptor->openURLContexts(scene, contexts);
    }
    // The delegate comes last, after the interceptors. Locking keeps it alive for the whole call,
    // and since the proxy claims to respond to everything, the delegate's own answer has to be
    // asked here.
    auto real = real_.lock();
    if (real && real->respondsTo(SceneDelegateMethod::openURLContexts)) real->openURLContexts(scene, contexts);
  }

 private:
  const std::string name_;
  const std::weak_ptr<SceneDelegate> real_;
};

// Everything in here is read and written under mutex.
struct State {
  std::mutex mutex;
  bool started = false;
  platform::ObserverToken token = 0;
  // Records by delegate object; an entry whose delegate has gone is dropped when next seen.
  std::map<const void*, std::pair<std::weak_ptr<SceneDelegate>, std::shared_ptr<SceneDelegateProxy>>> proxies;
  // Names given out so far. reset() leaves them in place, so a name is not handed out again after
  // it.
  std::set<std::string> madeNames;
};

State& state() {
  static auto* s = new State();
  return *s;
}

}  // namespace

// Returns the ID needed to unregister, or an empty string when the interceptor is null or no ID
// can be made.
std::string UTLSceneDelegateSwizzler::registerSceneDelegateInterceptor(
    const std::shared_ptr<SceneDelegate>& interceptor) {
  if (!interceptor) {
    UTLLoggerWriteError(kService, false, code(1100), kMessageNilInterceptor);
    return "";
  }
  std::string interceptorID = UTLAppDelegateSwizzler::interceptorIDFor(interceptor.get());
  if (interceptorID.empty()) {
    UTLLoggerWriteError(kService, false, code(1102), kMessageEmptyID);
    return "";
  }
  interceptors().setObjectForKey(std::make_shared<UTLZeroingWeakContainer>(interceptor), interceptorID);
  return interceptorID;
}

void UTLSceneDelegateSwizzler::unregisterSceneDelegateInterceptorWithID(const std::string& interceptorID) {
  if (interceptorID.empty()) {
    UTLLoggerWriteError(kService, false, code(1103), kMessageUnregisterEmpty);
    return;
  }
  auto container = interceptors().objectForKey(interceptorID).objectAs<UTLZeroingWeakContainer>();
  // An ID whose interceptor has already gone is treated like an unknown one: it logs the error,
  // and the entry stays until the next URL opening or clearInterceptors() drops it.
  if (!container || !container->object()) {
    UTLLoggerWriteError(kService, false, code(1104), kMessageUnregisterUnknown, interceptorID);
    return;
  }
  interceptors().removeObjectForKey(interceptorID);
}

void UTLSceneDelegateSwizzler::proxyOriginalSceneDelegate() {
  if (UTLAppEnvironmentUtil::isAppExtension()) return;
  std::lock_guard lock(state().mutex);
  if (state().started) return;
  // Set before the enabled check, so a disabled proxy is also a settled decision: later calls
  // return early until reset(), even if the setting changes meanwhile.
  state().started = true;
  if (!isSceneDelegateProxyEnabled()) return;
  state().token = platform::NotificationCenter::defaultCenter().addObserverForName(
      platform::kSceneWillConnectNotification, nullptr, nullptr, &handleSceneWillConnectToNotification);
}

bool UTLSceneDelegateSwizzler::isSceneDelegateProxyEnabled() { return UTLAppDelegateSwizzler::isAppDelegateProxyEnabled(); }

void UTLSceneDelegateSwizzler::handleSceneWillConnectToNotification(const platform::Notification& notification) {
  // Only an object that is one of the application's scenes counts.
  if (auto scene = platform::Application::shared()->connectedScene(notification.object.get())) {
    proxySceneDelegateIfNeeded(scene);
  }
}

void UTLSceneDelegateSwizzler::proxySceneDelegateIfNeeded(const std::shared_ptr<Scene>& scene) {
  auto delegate = scene ? scene->delegate() : nullptr;
  if (!delegate) return;
  // Going through a reference makes typeid give the delegate's run-time class rather than
  // SceneDelegate.
  const auto& delegateObject = *delegate;
  std::string className = UTLAppDelegateSwizzler::classNameOf(typeid(delegateObject));
  // A class name that is missing or already carries the prefix leaves the scene as it is.
  if (className.empty() || className.starts_with(kPrefix)) return;
  std::shared_ptr<SceneDelegateProxy> proxy;
  {
    std::lock_guard lock(state().mutex);
    // Must come before the lookup. Records are keyed by address, and a new delegate may be
    // allocated where a dead one was; without this it would be matched to a proxy whose delegate
    // has gone.
    std::erase_if(state().proxies, [](const auto& entry) { return entry.second.first.expired(); });
    auto found = state().proxies.find(delegate.get());
    if (found != state().proxies.end()) {
      // Already proxied: its calls go through the record it has, on this scene too.
      scene->setDelegateInterposer(found->second.second, delegate);
      return;
    }
    // A class called Main gives UTL_Main- followed by a fresh UUID, so two delegates of one class
    // get separate names.
    std::string name = std::string(kPrefix) + className + "-" + UTLAppDelegateSwizzler::newUUIDString();
    if (!state().madeNames.insert(name).second) {
      UTLLoggerWriteError(kService, false, code(1114), kMessageSubclassExists, className, name);
      return;
    }
    proxy = std::make_shared<SceneDelegateProxy>(name, delegate);
    // The record shares ownership of the proxy but holds the delegate weakly, so being listed here
    // does not keep a delegate alive.
    state().proxies[delegate.get()] = {delegate, proxy};
  }
  scene->setDelegateInterposer(proxy, delegate);
  UTLLoggerWriteDebug(kService, false, code(1114), kMessageCreated, correctSceneDelegateProxyKey());
}

std::string UTLSceneDelegateSwizzler::correctSceneDelegateProxyKey() {
  return UTLAppDelegateSwizzler::correctAppDelegateProxyKey();
}

// Proxies stay in place and from then on forward only to their own delegates, until something is
// registered again.
void UTLSceneDelegateSwizzler::clearInterceptors() { interceptors().removeAllObjects(); }

// Includes entries whose interceptor has gone but which no URL opening has removed yet.
std::size_t UTLSceneDelegateSwizzler::interceptorCount() { return interceptors().count(); }

std::string UTLSceneDelegateSwizzler::proxyClassNameFor(const std::shared_ptr<SceneDelegate>& delegate) {
  std::lock_guard lock(state().mutex);
  auto found = state().proxies.find(delegate.get());
  // The expiry test rejects a record left by an earlier delegate at the same address. A null
  // delegate also gives an empty string, since no record has a null key.
  return found != state().proxies.end() && !found->second.first.expired() ? found->second.second->name() : "";
}

// Allows proxyOriginalSceneDelegate() to run again. Registered interceptors are kept, and
// interposers already set on scenes are not withdrawn here.
void UTLSceneDelegateSwizzler::reset() {
  std::lock_guard lock(state().mutex);
  // A zero token means no observer was added, as when the proxy is disabled.
  if (state().token) platform::NotificationCenter::defaultCenter().removeObserver(state().token);
  state().token = 0;
  state().started = false;
  state().proxies.clear();
}

}  // namespace utilities
