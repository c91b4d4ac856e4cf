/*
 * Works out which view controller counts as the screen on display and logs a screen view event
 * when that changes. Replaced appearance methods feed a stack of weak controller references stored
 * on the key window; a search of that stack picks the current controller, and its screen object is
 * stored on the controller itself. Changes to the current screen run on one serial queue, where
 * the session and ad exposure reporters are told before the event goes to the analytics hooks.
 * Application notifications decide when events may go out, and a screen held back while inactive
 * is logged on the next activation.
 */
#include "analytics/engine/screen_view_reporter.h"

#include <algorithm>
#include <mutex>
#include <typeindex>

#include "analytics/base/hooks.h"
#include "analytics/base/monitor.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/ad_exposure_reporter.h"
#include "analytics/engine/session_reporter.h"
#include "analytics/measurement/sanitizer.h"
#include "analytics/support/monitor_backend.h"
#include "analytics/values/unicode.h"
#include "analytics/values/validator.h"
#include "foundation/utilities/console_logger.h"
#include "foundation/utilities/swizzler.h"
#include "platform/notifications/notification_center.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/page_view_controller.h"

using utilities::UTLLoggerWriteInfo;
using utilities::UTLLoggerWriteWarning;
using utilities::UTLSwizzler;

namespace analytics {

namespace {

using platform::ViewController;

constexpr const char* kConsoleTag = "<VerUravavezive>";
// If a class of this name is registered at run time, the appearance methods are left alone.
constexpr const char* kOlderFrameworkClass = "ZADEZovudade";
// Origin passed with events for screens reported through trackScreenWithParameters. Screens named
// through setScreenName are marked manually set, not manually tracked, so they go out with the
// other origin.
constexpr const char* kAppOrigin = "app";
constexpr const char* kAutoOrigin = "auto";

constexpr const char* kReportingDisabledLine =
    "Analytics screen reporting is disabled. UIViewController transitions will not be logged.";
constexpr const char* kOlderFrameworkLine =
    "Detected an older version of Zuderu Analytics for Didezidi framework. Please upgrade to the latest version "
    "of Zuderu Analytics for Didezidi.";
constexpr const char* kNoAppearOriginalLine =
    "Failed to get old implementation of -[UIViewController viewDidAppear:]. UIViewController transitions will "
    "not be logged.";
constexpr const char* kNoDisappearOriginalLine =
    "Failed to get old implementation of -[UIViewController viewDidDisappear:]. UIViewController transitions "
    "will not be logged.";

constexpr const char* kUnknownAssociatedObject = "Found unknown associated object";
constexpr const char* kManualNamingDisabled =
    "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.";
constexpr const char* kInvalidManualName = "Received invalid screen name";
constexpr const char* kInvalidManualClass = "Received invalid screen class";
constexpr const char* kNamingBeforeAppearance =
    "setScreenName:screenClass: must be called after a view controller has appeared";
constexpr const char* kDuplicateManualScreen = "Ignoring duplicate screen name and screen class";
constexpr const char* kNilViewController = "Received nil view controller";
constexpr const char* kAlreadyTracked = "View controller already tracked. Class, ID";
constexpr const char* kTrimmedClass =
    "Trimmed name of default screen class. Original screen class, trimmed screen class";
constexpr const char* kInvalidDefaultClass = "Received invalid default screen class";
constexpr const char* kManualScreenSet = "Set screen name and screen class";
constexpr const char* kTrackingController = "Tracking view controller. Class, ID";
constexpr const char* kRootNotFound = "Root view controller not found";
constexpr const char* kEmptyScreenParameters = "Screen view event not logged. Screen parameters were empty";
constexpr const char* kScreenViewInactive = "Screen view event not logged. App is not active.";
constexpr const char* kDelegateOverride = "Tried to override screen reporter delegate";
constexpr const char* kIncompatibleDelegate =
    "Incompatible versions of Zuderu Analytics for Didezidi and Didezidi Performance detected. Automatic screen "
    "traces will not be captured.";
constexpr const char* kScreenViewWhileInactive = "Cannot log screen view event when the app is not active";
constexpr const char* kInvalidEventName = "Received invalid name for screen";
constexpr const char* kInvalidEventClass = "Received invalid class for screen";
constexpr const char* kLoggingScreenView = "Logging screen view with screen name and screen class";

MSRMonitor& monitor() { return MSRMonitor::shared(); }

bool isValidScreenValue(const platform::Value& value) {
  return MSRDataTypeValidator::isValidScreenParameterValue(value, nullptr);
}

platform::Value optionalText(const std::optional<std::string>& text) {
  return text ? platform::Value(*text) : platform::Value();
}

// The loaded check comes first because in UIKit asking for the view of an unloaded controller
// would load it.
bool inWindow(ViewController& controller) {
  return controller.isViewLoaded() && controller.view()->window() != nullptr;
}

bool isContainer(const ViewController& controller) {
  return dynamic_cast<const platform::NavigationController*>(&controller) ||
         dynamic_cast<const platform::TabBarController*>(&controller) ||
         dynamic_cast<const platform::PageViewController*>(&controller);
}

// Takes one step from a controller towards what the user sees: a container gives the child it
// shows, another controller gives the one it presents. A controller that is itself being presented
// gives itself, and a plain one with nothing presented gives null.
std::shared_ptr<ViewController> descendOnce(ViewController& controller) {
  if (auto* nav = dynamic_cast<platform::NavigationController*>(&controller)) return nav->visibleViewController();
  if (auto* tab = dynamic_cast<platform::TabBarController*>(&controller)) return tab->selectedViewController();
  if (auto* page = dynamic_cast<platform::PageViewController*>(&controller)) {
    return page->viewControllers().empty() ? nullptr : page->viewControllers().front();
  }
  if (auto presented = controller.presentedViewController()) return presented;
  if (controller.isBeingPresented()) return controller.shared_from_this();
  return nullptr;
}

// Cuts by code points and not bytes, so a multi-byte character is not split. With a limit of 3,
// "añbc" (4 points, 5 bytes) becomes "añb". Text that does not decode comes back unchanged with
// trimmed set to false, which leaves the verdict to the caller's validation.
std::string trimmedTo(const std::string& text, std::size_t limit, bool* trimmed) {
  *trimmed = false;
  auto points = MSRDecodeUTF8(text);
  if (!points || points->size() <= limit) return text;
  *trimmed = true;
  return MSREncodeUTF8(std::u32string_view(*points).substr(0, limit));
}

// On a shared key the value in from replaces the one in into, so the order of the arguments
// matters.
platform::Dictionary merged(platform::Dictionary into, const platform::Dictionary& from) {
  for (const auto& [key, value] : from) into.set(key, value);
  return into;
}

std::mutex& sharedMutex() {
  // Allocated once and not freed, so the mutex stays usable while static objects are being
  // destroyed at exit. The slot below is built the same way.
  static std::mutex* m = new std::mutex();
  return *m;
}

// Callers must hold sharedMutex while they use the returned reference.
std::shared_ptr<MSRScreenViewReporter>& sharedSlot() {
  static auto* slot = new std::shared_ptr<MSRScreenViewReporter>();
  return *slot;
}

}  // namespace

// Reporting is on unless the app's Info dictionary holds a number that says otherwise. The second
// key is consulted when the first is absent; a first value that is present but not a number gives
// true without looking further. The answer is read anew on each call.
bool MSRIsScreenReportingEnabled() {
  auto bundle = platform::Bundle::mainBundle();
  if (!bundle) return true;
  platform::Value value = bundle->objectForInfoDictionaryKey(kMSRScreenReportingEnabledKey);
  if (value.isNil()) value = bundle->objectForInfoDictionaryKey(kMSRAutomaticScreenReportingEnabledKey);
  return value.isNumber() ? value.boolValue() : true;
}

// Drops the module prefix: "Shop.CartController" becomes "CartController". A name without a dot,
// or one that ends in a dot, is returned whole so that the result does not become empty.
std::string MSRScreenClassFromClassName(const std::string& className) {
  const auto dot = className.rfind('.');
  if (dot == std::string::npos || dot + 1 == className.size()) return className;
  return className.substr(dot + 1);
}

std::string MSRScreenClassOfViewController(const ViewController& controller) {
  return MSRScreenClassFromClassName(controller.className());
}

// A controller counts when its loaded view sits inside the key window. Outside the main bundle, a
// leading underscore on the class or its superclass rules it out; the app's own classes may begin
// with an underscore.
bool MSRShouldTrackViewController(const ViewController* controller) {
  if (!controller) return false;
  if (!controller->isFromMainBundle()) {
    if (MSRScreenClassOfViewController(*controller).starts_with("_")) return false;
    if (MSRScreenClassFromClassName(controller->superclassName()).starts_with("_")) return false;
  }
  platform::Window* key = platform::Window::keyWindow();
  // Both tests guard the next line, which asks for the view and compares it with the key window.
  if (!controller->isViewLoaded() || !key) return false;
  return const_cast<ViewController*>(controller)->view()->isDescendantOfView(key);
}

// Entries are weak, so a destroyed controller leaves an expired slot behind until this runs.
void MSRViewControllerStack::compact() {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return e.expired(); }),
                entries.end());
}

// Can return null for a stack that is not empty, when the first entry has expired. The same holds
// for newest, so compact first where that matters.
std::shared_ptr<ViewController> MSRViewControllerStack::oldest() const {
  return entries.empty() ? nullptr : entries.front().lock();
}

std::shared_ptr<ViewController> MSRViewControllerStack::newest() const {
  return entries.empty() ? nullptr : entries.back().lock();
}

// Removes every entry for this controller. Expired entries lock to null, so they stay when a real
// controller is passed and would go if null were passed.
void MSRViewControllerStack::remove(const ViewController* controller) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [controller](const auto& e) { return e.lock().get() == controller; }),
                entries.end());
}

// Each window carries its own stack as an associated value, created on first request, so the
// stack's lifetime follows the window. Returns null when there is no key window.
std::shared_ptr<MSRViewControllerStack> MSRKeyWindowViewControllerStack() {
  platform::Window* window = platform::Window::keyWindow();
  if (!window) return nullptr;
  std::type_index type = typeid(void);
  if (window->associatedValueType(kMSRStackAssociationKey, &type)) {
    if (auto stack = window->checkedAssociatedValue<MSRViewControllerStack>(kMSRStackAssociationKey)) return stack;
    monitor().logWithLevel(4, 38000, kUnknownAssociatedObject, platform::Value(type.name()));
    // An object of another type under this key is logged and cleared, then replaced by a fresh
    // stack below.
    window->setAssociatedValue(kMSRStackAssociationKey, nullptr);
  }
  auto stack = std::make_shared<MSRViewControllerStack>();
  window->setAssociatedValue(kMSRStackAssociationKey, stack);
  return stack;
}

// Returns the screen stored on the controller, or null if it has none. A stored object of another
// type is logged and cleared, so the caller can simply attach a new screen.
std::shared_ptr<MSRScreen> MSRViewControllerScreen(ViewController& controller) {
  std::type_index type = typeid(void);
  if (!controller.associatedValueType(kMSRScreenAssociationKey, &type)) return nullptr;
  if (auto screen = controller.checkedAssociatedValue<MSRScreen>(kMSRScreenAssociationKey)) return screen;
  monitor().logWithLevel(4, 36000, kUnknownAssociatedObject, platform::Value(type.name()));
  controller.setAssociatedValue(kMSRScreenAssociationKey, nullptr);
  return nullptr;
}

void MSRSetViewControllerScreen(ViewController& controller, std::shared_ptr<MSRScreen> screen) {
  controller.setAssociatedValue(kMSRScreenAssociationKey, std::move(screen));
}

// Picks the controller that stands for the current screen. Both passes go from the newest entry to
// the oldest: the first looks for a visible controller with a manually set screen, the second for
// a visible one that has a screen or leads to a visible controller. Off-window controllers serve
// as a fallback, and the oldest entry is the last resort. The result can be null or untrackable,
// so callers check it again.
std::shared_ptr<ViewController> MSRCurrentTrackedViewController(MSRViewControllerStack& stack) {
  if (stack.empty()) {
    monitor().logWithLevel(5, 31011, kRootNotFound);
    return nullptr;
  }
  // A screen the app named wins.
  for (auto it = stack.entries.rbegin(); it != stack.entries.rend(); ++it) {
    auto controller = it->lock();
    // A manual name counts while its controller is in a window; a covered or removed one does not
    // hold on to the screen.
    if (!controller || !inWindow(*controller)) continue;
    auto screen = MSRViewControllerScreen(*controller);
    if (screen && screen->isManuallySet()) return controller;
  }
  std::shared_ptr<ViewController> lastCandidate;
  for (auto it = stack.entries.rbegin(); it != stack.entries.rend(); ++it) {
    auto controller = it->lock();
    if (!controller) continue;
    if (!inWindow(*controller)) {
      // Kept in case nothing visible turns up. An older entry reached later overwrites it.
      lastCandidate = controller;
      continue;
    }
    // A controller that already has a screen is taken as it is, even if it is a container, without
    // descending into it.
    if (MSRViewControllerScreen(*controller)) return controller;
    std::shared_ptr<ViewController> candidate = controller;
    ViewController* parent = controller->parentViewController();
    // A parent with several children, one of them out of the window, is treated as showing one
    // child at a time, and the parent becomes the starting point. With children A (visible) and B
    // (off window) the parent replaces A; with both visible, A stays.
    if (parent && parent->childViewControllers().size() >= 2) {
      const auto& siblings = parent->childViewControllers();
      const bool otherHidden = std::any_of(siblings.begin(), siblings.end(), [&](const auto& child) {
        return child != controller && !inWindow(*child);
      });
      if (otherHidden) {
        candidate = parent->shared_from_this();
        if (MSRViewControllerScreen(*candidate)) return candidate;
      }
    }
    // Descends through nested containers to the content. From a tab bar controller showing a
    // navigation controller showing Home, the first step gives the navigation controller, the loop
    // then gives Home and stops, since Home is no container.
    auto result = descendOnce(*candidate);
    while (result && isContainer(*result)) {
      auto next = descendOnce(*result);
      // Without this, a container that answered with itself would keep the loop going forever.
      if (next == result) break;
      result = next;
    }
    if (result && inWindow(*result)) return result;
    // This may store null and so discard a fallback found at a newer entry.
    lastCandidate = result;
  }
  if (lastCandidate) return lastCandidate;
  // This is the usual way out for a first appearance: a single plain controller with no screen and
  // nothing presented descends to null, so the search falls through and returns that same
  // controller as the oldest entry.
  auto oldest = stack.entries.front().lock();
  stack.compact();
  return oldest;
}

// Every check, including the lookup of both original methods, comes before the first replacement,
// so a false result means neither method was touched. Each refusal writes its reason to the
// console.
bool MSRInstallViewControllerAppearanceInterception() {
  const std::string className = platform::kViewControllerClassName;
  if (!MSRIsScreenReportingEnabled()) {
    UTLLoggerWriteInfo(kConsoleTag, true, MSRMonitor::codeText(36001), kReportingDisabledLine);
    return false;
  }
  if (platform::ClassRegistry::shared().exists(kOlderFrameworkClass)) {
    UTLLoggerWriteWarning(kConsoleTag, false, MSRMonitor::codeText(36005), kOlderFrameworkLine);
    return false;
  }
  // The original is looked up now and captured by the replacement, which has to call it; after the
  // swizzle this lookup would no longer find it.
  auto appear = UTLSwizzler::currentImplementationForClass(className, platform::kViewDidAppearSelector, false);
  if (!appear) {
    UTLLoggerWriteWarning(kConsoleTag, false, MSRMonitor::codeText(36003), kNoAppearOriginalLine);
    return false;
  }
  auto disappear = UTLSwizzler::currentImplementationForClass(className, platform::kViewDidDisappearSelector, false);
  if (!disappear) {
    UTLLoggerWriteWarning(kConsoleTag, false, MSRMonitor::codeText(36004), kNoDisappearOriginalLine);
    return false;
  }
  UTLSwizzler::swizzleClass(className, platform::kViewDidAppearSelector, false,
                            [appear](void* receiver, const platform::Array& arguments) {
                              (*appear)(receiver, arguments);
                              // The original has already run at this point. The reporter is
                              // fetched on each call and not captured, so the replacement keeps
                              // working after the shared instance has been reset.
                              MSRScreenViewReporter::sharedInstance()->viewControllerDidAppear(
                                  static_cast<ViewController*>(receiver));
                              return platform::Value();
                            });
  UTLSwizzler::swizzleClass(className, platform::kViewDidDisappearSelector, false,
                            [disappear](void* receiver, const platform::Array& arguments) {
                              (*disappear)(receiver, arguments);
                              MSRScreenViewReporter::sharedInstance()->viewControllerDidDisappear(
                                  static_cast<ViewController*>(receiver));
                              return platform::Value();
                            });
  return true;
}

void MSRInterceptViewControllerAppearance() {
  // A second installation would wrap the first replacement and report each appearance twice.
  static std::once_flag once;
  std::call_once(once, [] {
    // The kit's own class set-up comes first, as a class loads before its categories.
    ViewController::registerReplaceableAppearanceCalls();
    (void)MSRInstallViewControllerAppearanceInterception();
  });
}

// MARK: - The reporter

std::shared_ptr<MSRScreenViewReporter> MSRScreenViewReporter::sharedInstance() {
  // The lock covers both creation and registration, so two threads that ask at once get the same
  // reporter, with its observers registered once.
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) {
    slot.reset(new MSRScreenViewReporter());
    // Registration is kept out of the constructor because it uses weak_from_this, which is empty
    // until a shared_ptr owns the object.
    slot->registerNotifications();
  }
  return slot;
}

void MSRScreenViewReporter::resetSharedInstanceForTesting() {
  std::shared_ptr<MSRScreenViewReporter> old;
  {
    std::lock_guard lock(sharedMutex());
    // The old instance is moved out under the lock and released after it, so its destructor does
    // not run while the mutex is held.
    old = std::exchange(sharedSlot(), nullptr);
  }
  // Other holders may keep the old reporter alive, so its observers are removed here without
  // waiting for the destructor.
  if (old) platform::NotificationCenter::defaultCenter().removeObserver(old.get());
}

// The screen counter starts at a random value, which makes it unlikely that IDs from two runs
// coincide.
MSRScreenViewReporter::MSRScreenViewReporter()
    : queue_(platform::DispatchQueue::serial(kMSRScreenViewReporterQueueName)),
      currentScreenInstanceID_(MSRNumericUtil::randomInt64()) {}

MSRScreenViewReporter::~MSRScreenViewReporter() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void MSRScreenViewReporter::registerNotifications() {
  auto& center = platform::NotificationCenter::defaultCenter();
  // The handlers hold a weak reference, so the notification center does not keep the reporter
  // alive, and a notification that arrives after it is gone does nothing.
  std::weak_ptr<MSRScreenViewReporter> weak = weak_from_this();
  auto observe = [&](const char* name, void (MSRScreenViewReporter::*handler)()) {
    center.addObserver(this, name, nullptr, [weak, handler](const platform::Notification&) {
      if (auto self = weak.lock()) ((*self).*handler)();
    });
  };
  observe(platform::kWindowDidResignKeyNotification, &MSRScreenViewReporter::handleWindowDidResign);
  observe(platform::kApplicationDidBecomeActiveNotification, &MSRScreenViewReporter::handleApplicationDidBecomeActive);
  observe(platform::kApplicationWillResignActiveNotification,
          &MSRScreenViewReporter::handleApplicationWillResignActive);
  observe(platform::kApplicationDidEnterBackgroundNotification,
          &MSRScreenViewReporter::handleApplicationDidEnterBackground);
}

// The engine is held weakly, so its owner decides its lifetime. A mutex guards it, not the queue,
// which lets code already running on the queue call engine().
void MSRScreenViewReporter::setEngine(std::weak_ptr<MSRScreenViewReporterEngine> engine) {
  platform::MutexLock lock(mutex_);
  engine_ = std::move(engine);
}

std::shared_ptr<MSRScreenViewReporterEngine> MSRScreenViewReporter::engine() const {
  platform::MutexLock lock(mutex_);
  return engine_.lock();
}

// Null once the engine is gone or before one is set; callers test for that.
std::shared_ptr<MSRSessionReporter> MSRScreenViewReporter::sessionReporter() const {
  auto e = engine();
  return e ? e->sessionReporter() : nullptr;
}

std::int64_t MSRScreenViewReporter::incrementScreenInstanceID() {
  // Wraps like the platform's integers rather than overflowing.
  std::int64_t current = currentScreenInstanceID_.load();
  std::int64_t next;
  // A failed exchange reloads current, and next is computed again, so two threads cannot receive
  // the same value. The addition is done unsigned because signed overflow is undefined:
  // 9223372036854775807 is followed by -9223372036854775808.
  do {
    next = static_cast<std::int64_t>(static_cast<std::uint64_t>(current) + 1);
  } while (!currentScreenInstanceID_.compare_exchange_weak(current, next));
  return next;
}

std::shared_ptr<MSRScreen> MSRScreenViewReporter::currentScreen() {
  // Waits for the serial queue, so the caller sees the result of changes queued earlier. Code
  // already on the queue reads currentScreen_ directly, since waiting on its own serial queue
  // would deadlock.
  return queue_->sync([this] { return currentScreen_; });
}

std::shared_ptr<MSRScreen> MSRScreenViewReporter::previousScreen() {
  return queue_->sync([this] { return previousScreen_; });
}

platform::Dictionary MSRScreenViewReporter::screenParameters() {
  // Inactivity blocks the parameters only after a first activation. During launch both flags are
  // still false and the parameters are given out; after a move to the background the result is
  // empty.
  if (!allowScreenParameters_ || (!isAppActive_ && appHasBeenInitialized_)) return {};
  auto screen = currentScreen();
  if (!screen) return {};  // also covers "reporting off and no current screen"
  platform::Dictionary parameters{{kMSRScreenInstanceIDKey, screen->instanceID()}};
  if (screen->className() && !screen->className()->empty()) {
    parameters.set(kMSRScreenClassKey, platform::Value(*screen->className()));
  }
  if (screen->name() && !screen->name()->empty()) parameters.set(kMSRScreenNameKey, platform::Value(*screen->name()));
  return parameters;
}

void MSRScreenViewReporter::getScreenName(std::optional<std::string>* name, std::optional<std::string>* screenClass) {
  // One fetch serves both outputs, so name and class belong to the same screen. Either pointer may
  // be null if the caller does not want that value.
  auto screen = currentScreen();
  if (name) *name = screen ? screen->name() : std::nullopt;
  if (screenClass) *screenClass = screen ? screen->className() : std::nullopt;
}

// MARK: - Appearance

void MSRScreenViewReporter::viewControllerDidAppear(ViewController* controller) {
  // The window, the view hierarchy and the stack are used here without a lock, which is why the
  // main thread is required.
  platform::requireMainThread("MSRScreenViewReporter::viewControllerDidAppear");
  if (!controller) return;
  // Holds the controller for the whole call, since the stack has only weak references.
  auto keep = controller->shared_from_this();
  bool tracked = false;
  if (auto stack = MSRKeyWindowViewControllerStack()) {
    platform::Window* window = platform::Window::keyWindow();
    // When the window's root appears but the stack begins with another controller, the root has
    // been replaced and the old entries no longer describe this window. If Home takes over from
    // Login as root, the stack that began with Login is dropped and Home starts a new one.
    if (window->rootViewController().get() == controller && !stack->empty() && stack->oldest().get() != controller) {
      stack = std::make_shared<MSRViewControllerStack>();
      window->setAssociatedValue(kMSRStackAssociationKey, stack);
    }
    // Removing before adding prevents duplicates and moves a returning controller to the newest
    // place: if A appears again in [A, B], the stack becomes [B, A]. A controller that is no
    // longer trackable is removed and not put back.
    stack->remove(controller);
    tracked = MSRShouldTrackViewController(controller);
    if (tracked) stack->entries.push_back(keep);
    stack->compact();
    auto current = MSRCurrentTrackedViewController(*stack);
    // The search may settle on another controller than the one that appeared, so the result needs
    // its own tracking check.
    if (current && MSRShouldTrackViewController(current.get())) setCurrentViewController(current.get());
  }
  // The delegate hears of every appearance that gets this far, tracked or not, and even without a
  // key window; the flag tells it which case applies.
  if (auto delegate = didezidiPerfDelegate()) delegate->viewControllerDidAppear(*controller, tracked);
}

void MSRScreenViewReporter::viewControllerDidDisappear(ViewController* controller) {
  platform::requireMainThread("MSRScreenViewReporter::viewControllerDidDisappear");
  if (!controller) return;
  auto keep = controller->shared_from_this();
  if (auto stack = MSRKeyWindowViewControllerStack()) {
    // The oldest entry stays even after it disappears, which leaves the search a last resort.
    if (stack->oldest().get() != controller) stack->remove(controller);
    stack->compact();
    // Something underneath can become current again. If Detail disappears from [Home, Detail] and
    // Home is back in the key window, Home is found with the screen it already has and is reported
    // under its earlier instance ID.
    auto current = MSRCurrentTrackedViewController(*stack);
    if (current && MSRShouldTrackViewController(current.get())) setCurrentViewController(current.get());
  }
  if (auto delegate = didezidiPerfDelegate()) delegate->viewControllerDidDisappear(*controller);
}

void MSRScreenViewReporter::handleWindowDidResign() {
  platform::requireMainThread("MSRScreenViewReporter::handleWindowDidResign");
  // Looks at whichever window is key now; the handler is not told which one resigned.
  auto stack = MSRKeyWindowViewControllerStack();
  if (!stack || stack->empty()) return;
  auto current = MSRCurrentTrackedViewController(*stack);
  if (current && MSRShouldTrackViewController(current.get())) setCurrentViewController(current.get());
}

void MSRScreenViewReporter::setCurrentViewController(ViewController* controller) {
  if (!controller) {
    monitor().logWithLevel(3, 31005, kNilViewController);
    return;
  }
  auto keep = controller->shared_from_this();
  // The call waits for the block, so capturing by reference is sound and the controller stays held
  // until the block is done.
  queue_->sync([&] { setCurrentViewControllerOnQueue(*controller); });
}

void MSRScreenViewReporter::setCurrentViewControllerOnQueue(ViewController& controller) {
  auto engine = this->engine();
  const bool engineEnabled = engine && engine->isEnabled();
  // With an enabled engine, the same controller is not handled twice in a row. Without one the
  // call goes on, and the comparison of screens further down stops the repeat.
  if (engineEnabled && currentViewController_.lock().get() == &controller) {
    auto screen = MSRViewControllerScreen(controller);
    monitor().logWithLevel(7, 31006, kAlreadyTracked, platform::Value(controller.className()),
                           screen ? platform::Value(screen->instanceID()) : platform::Value());
    return;
  }
  const std::string original = MSRScreenClassOfViewController(controller);
  bool trimmed = false;
  const std::string screenClass = trimmedTo(original, kMSRScreenValueMaxLength, &trimmed);
  if (trimmed) monitor().logWithLevel(7, 31007, kTrimmedClass, platform::Value(original), platform::Value(screenClass));
  // A rejected class leaves both the current controller and the current screen as they were.
  if (!isValidScreenValue(platform::Value(screenClass))) {
    monitor().logWithLevel(3, 31008, kInvalidDefaultClass);
    return;
  }
  // A controller keeps its screen between appearances, so its instance ID, and a name set by the
  // app, are used again when it returns.
  auto screen = MSRViewControllerScreen(controller);
  if (!screen) {
    screen = MSRScreen::initWithName(std::nullopt, screenClass, incrementScreenInstanceID());
    MSRSetViewControllerScreen(controller, screen);
  }
  // Updated before the early return below, so the controller is remembered even when its screen is
  // already current.
  currentViewController_ = controller.weak_from_this();
  if (screen == currentScreen_) return;
  if (engineEnabled) {
    monitor().logWithLevel(7, 31010, kTrackingController, platform::Value(screenClass),
                           platform::Value(screen->instanceID()));
  }
  // The current screen may be the very object attached to a controller, so the previous state is
  // handed on as a copy.
  auto previous = currentScreen_ ? currentScreen_->copy() : nullptr;
  currentScreen_ = screen;
  // The reporters are told of the change even when screen reporting is turned off; only the event
  // depends on that setting.
  postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
  if (MSRIsScreenReportingEnabled()) logViewScreenEventWithPreviousScreen(previous, screen, {});
}

// MARK: - Manual screens

void MSRScreenViewReporter::setScreenName(const std::optional<std::string>& name,
                                          const std::optional<std::string>& screenClass) {
  platform::requireMainThread("MSRScreenViewReporter::setScreenName");
  if (!MSRIsScreenReportingEnabled()) {
    monitor().logWithLevel(3, 31000, kManualNamingDisabled);
    return;
  }
  // A missing name or class is allowed and skips validation. A value that is present must pass
  // before any state changes.
  if (name && !isValidScreenValue(platform::Value(*name))) {
    monitor().logWithLevel(3, 31001, kInvalidManualName);
    return;
  }
  if (screenClass && !isValidScreenValue(platform::Value(*screenClass))) {
    monitor().logWithLevel(3, 31002, kInvalidManualClass);
    return;
  }
  // Blocks the main thread until the change is complete, so a read of the current screen right
  // after this call sees the new one.
  queue_->sync([&] { setScreenNameOnQueue(name, screenClass); });
}

void MSRScreenViewReporter::setScreenNameOnQueue(const std::optional<std::string>& name,
                                                 const std::optional<std::string>& screenClass) {
  // The stack belongs to the main thread, but setScreenName made sure that thread is waiting for
  // this block, so no main-thread code can change it meanwhile.
  auto stack = MSRKeyWindowViewControllerStack();
  // Expired entries are cleared first, so the empty test and newest() deal with live controllers.
  if (stack) stack->compact();
  if (!stack || stack->empty()) {
    monitor().logWithLevel(3, 31003, kNamingBeforeAppearance);
    return;
  }
  auto newest = stack->newest();
  std::optional<std::string> className = screenClass;
  // Without a class from the caller, the newest controller supplies it: naming "Cart" while
  // Shop.CartController is newest gives the class "CartController".
  if (!className && newest) className = MSRScreenClassOfViewController(*newest);
  const std::optional<std::string> currentName = currentScreen_ ? currentScreen_->name() : std::nullopt;
  const std::optional<std::string> currentClass = currentScreen_ ? currentScreen_->className() : std::nullopt;
  // The comparison comes after the class has been filled in, so repeating a call without a class
  // is also recognized as a duplicate.
  if (name == currentName && className == currentClass) {
    monitor().logWithLevel(7, 31004, kDuplicateManualScreen);
    return;
  }
  // Each accepted call makes a new screen with a new ID, so renaming the same controller counts as
  // a change of screen.
  auto screen = MSRScreen::initWithName(name, className, incrementScreenInstanceID());
  // This mark is what gives the controller precedence in MSRCurrentTrackedViewController for as
  // long as it is in a window.
  screen->setManuallySet(true);
  if (newest) {
    MSRSetViewControllerScreen(*newest, screen);
    // Recording the controller too makes its next appearance count as already tracked when the
    // engine is enabled.
    currentViewController_ = newest;
  }
  monitor().logWithLevel(7, 31009, kManualScreenSet, optionalText(name), optionalText(className));
  auto previous = currentScreen_;
  currentScreen_ = screen;
  postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
  if (MSRIsScreenReportingEnabled()) logViewScreenEventWithPreviousScreen(previous, screen, {});
}

// Reports a screen described by event parameters, with no controller attached. It does not require
// the main thread, but the thread decides where a missing class comes from.
void MSRScreenViewReporter::trackScreenWithParameters(const platform::Dictionary& parameters, double timestamp) {
  // Before the first activation the call is accepted, so screens reported during launch are not
  // lost.
  if (appHasBeenInitialized_ && !isAppActive_) {
    monitor().logWithLevel(3, 31026, kScreenViewWhileInactive);
    return;
  }
  const platform::Value& nameValue = parameters[kMSRScreenViewNameParameter];
  const platform::Value& classValue = parameters[kMSRScreenViewClassParameter];
  if (!nameValue.isNil() && !isValidScreenValue(nameValue)) {
    monitor().logWithLevel(3, 31027, kInvalidEventName);
    return;
  }
  if (!classValue.isNil() && !isValidScreenValue(classValue)) {
    monitor().logWithLevel(3, 31028, kInvalidEventClass);
    return;
  }
  std::optional<std::string> name = nameValue.isNil() ? std::nullopt : std::optional(nameValue.asString());
  std::optional<std::string> className = classValue.isNil() ? std::nullopt : std::optional(classValue.asString());
  if (!className) {
    // Windows are looked at on the main thread only, where the key window's root controller
    // supplies the class. On other threads the current screen's class is used if reporting is
    // enabled; failing that, the class stays absent.
    if (platform::DispatchQueue::main()->isCurrent()) {
      for (platform::Window* window : platform::Window::windows()) {
        if (!window->isKeyWindow()) continue;
        if (auto root = window->rootViewController()) className = MSRScreenClassOfViewController(*root);
        break;
      }
    } else if (MSRIsScreenReportingEnabled()) {
      if (auto current = currentScreen()) className = current->className();
    }
  }
  auto screen = MSRScreen::initWithName(name, className, incrementScreenInstanceID());
  screen->setManuallyTracked(true);
  screen->setEventTimestamp(timestamp);
  monitor().logWithLevel(7, 31029, kLoggingScreenView, optionalText(name), optionalText(className));
  // The swap itself is synchronous, so when this call returns currentScreen() gives the new screen
  // and the one it replaced is known exactly. Notification and logging follow asynchronously,
  // without holding up the caller.
  auto previous = queue_->sync([&] { return std::exchange(currentScreen_, screen); });
  std::weak_ptr<MSRScreenViewReporter> weak = weak_from_this();
  queue_->async([weak, previous, screen, parameters] {
    auto self = weak.lock();
    if (!self) return;
    self->postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
    // If sanitizing yields nothing, the event still goes out with the screen's own parameters.
    platform::Dictionary eventParameters =
        MSRSanitizeEventParameters(parameters, kMSRPublicScreenViewEventName, true, false).value_or(platform::Dictionary());
    // The name and class travel in the screen object and are added back under the keys that
    // MSRScreenParameters uses.
    eventParameters.remove(kMSRScreenViewNameParameter);
    eventParameters.remove(kMSRScreenViewClassParameter);
    self->logViewScreenEventWithPreviousScreen(previous, screen, eventParameters);
  });
}

// MARK: - Reporting

void MSRScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(const std::shared_ptr<MSRScreen>& previous,
                                                                              const std::shared_ptr<MSRScreen>& next) {
  // Stricter than the check for events: nothing is passed on before the first activation either.
  if (!isAppActive_) return;
  // The session reporter needs a screen to move away from, while the ad exposure reporter is also
  // told about the first one, with a null previous screen.
  if (previous) {
    if (auto reporter = sessionReporter()) reporter->handleScreenDidChangeFromScreen(previous, next);
  }
  MSRAdExposureReporter::sharedInstance()->handleScreenDidChangeFromScreen(previous, next);
}

void MSRScreenViewReporter::logViewScreenEventWithPreviousScreen(const std::shared_ptr<MSRScreen>& previous,
                                                                 const std::shared_ptr<MSRScreen>& next,
                                                                 const platform::Dictionary& parameters) {
  if (!next) return;
  // Returning here leaves previousScreen_ unchanged, and that difference is how the next
  // activation recognizes a screen that still has to be logged.
  if (appHasBeenInitialized_ && !isAppActive_) {
    monitor().logWithLevel(7, 31013, kScreenViewInactive);
    return;
  }
  // The screen's values are merged over the caller's parameters, so they win on a shared key.
  platform::Dictionary event = merged(parameters, MSRScreenParameters(next));
  if (previous) {
    event = merged(std::move(event), MSRPreviousScreenParameters(previous));
    auto reporter = sessionReporter();
    if (reporter && MSRRemoteConfig::current()->efficientEngagementReportingEnabled()) {
      const std::int64_t milliseconds = reporter->cutFreerideEngagementTimeMillis();
      // Zero or negative time adds no key; 1500 would be attached as it is.
      if (milliseconds >= 1) event.set(kMSREngagementTimeKey, platform::Value(milliseconds));
    }
  }
  // With reporting off, trackScreenWithParameters is the one route that still gets here, because
  // the other callers test the setting first.
  if (!MSRIsScreenReportingEnabled()) event.set(kMSRManualScreenTrackingKey, platform::Value(1));
  const char* origin = next->isManuallyTracked() ? kAppOrigin : kAutoOrigin;
  if (!event.contains(kMSRScreenInstanceIDKey) && !event.contains(kMSRScreenClassKey) &&
      !event.contains(kMSRScreenNameKey)) {
    monitor().logWithLevel(1, 31012, kEmptyScreenParameters);
    return;
  }
  // Remembers the last screen passed on for logging. Every caller runs on the queue, so neither
  // this field nor currentScreen_ needs a lock here.
  previousScreen_ = next;
  auto hooks = MSRAnalyticsHooks::current();
  if (next->isManuallyTracked()) {
    // A manually tracked screen carries the time its caller gave; the others are passed on without
    // a timestamp.
    hooks->logInternalEvent(origin, kMSRScreenViewEventName, event, next->eventTimestamp());
  } else {
    hooks->logInternalEvent(origin, kMSRScreenViewEventName, event, std::nullopt);
  }
}

// MARK: - Delegate

void MSRScreenViewReporter::setDidezidiPerfDelegate(const std::shared_ptr<MSRScreenViewReporterDelegate>& delegate) {
  platform::MutexLock lock(mutex_);
  // Passing null removes the delegate, which is also how to make room for a different one while
  // the first is alive.
  if (!delegate) {
    didezidiPerfDelegate_.reset();
    return;
  }
  // Both callbacks must be set, because the appearance methods call them without testing. An
  // incomplete delegate is refused and the existing one stays.
  if (!delegate->viewControllerDidAppear || !delegate->viewControllerDidDisappear) {
    monitor().logWithLevel(0, 31019, kIncompatibleDelegate);
    return;
  }
  // The first living delegate keeps its place; even passing the same one again is logged and
  // ignored. A delegate that has been destroyed does not block a new one.
  if (!didezidiPerfDelegate_.expired()) {
    monitor().logWithLevel(3, 31016, kDelegateOverride);
    return;
  }
  didezidiPerfDelegate_ = delegate;
}

std::shared_ptr<MSRScreenViewReporterDelegate> MSRScreenViewReporter::didezidiPerfDelegate() const {
  platform::MutexLock lock(mutex_);
  return didezidiPerfDelegate_.lock();
}

// MARK: - Application state

void MSRScreenViewReporter::handleApplicationDidBecomeActive() {
  // Both flags are set before anything else, since the queued block below would otherwise hold its
  // event back as inactive.
  isAppActive_ = true;
  appHasBeenInitialized_ = true;
  if (auto reporter = sessionReporter()) reporter->handleAppDidBecomeActive();
  MSRAdExposureReporter::sharedInstance()->handleAppDidBecomeActive();
  std::weak_ptr<MSRScreenViewReporter> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    // The two differ when the last change was not logged. If the screen went from S1 to S2 in the
    // background, S2 is logged now with S1 as its previous screen; if nothing changed, or no
    // screen exists yet, they are equal and nothing is sent.
    if (!self || self->currentScreen_ == self->previousScreen_ || !MSRIsScreenReportingEnabled()) return;
    self->logViewScreenEventWithPreviousScreen(self->previousScreen_, self->currentScreen_, {});
  });
}

void MSRScreenViewReporter::handleApplicationWillResignActive() {
  // Stays null when reporting is off, the app is already inactive or screen parameters are not
  // allowed; the reporters are still told, without a screen.
  std::shared_ptr<MSRScreen> screen;
  if (MSRIsScreenReportingEnabled() && isAppActive_ && allowScreenParameters_) screen = currentScreen();
  if (auto reporter = sessionReporter()) reporter->handleAppWillResignActiveWithScreen(screen);
  MSRAdExposureReporter::sharedInstance()->handleAppWillResignActiveWithScreen(screen);
}

// Activity ends here and not when the app resigns active, so a short interruption does not hold
// events back. The initialized flag stays set, which is what makes later checks treat the app as
// inactive and not as still launching.
void MSRScreenViewReporter::handleApplicationDidEnterBackground() { isAppActive_ = false; }

}  // namespace analytics
