// `MSRScreenViewReporter`: knows which screen the user is looking at and reports each change as the
// internal event "_vs" (origin "auto", or "app" for a "screen_view" event) with the new screen's
// "_sn"/"_sc"/"_si", the previous screen's "_pn"/"_pc"/"_pi", free-ride engagement "_et" and "_mst" when
// automatic screen reporting is off. Screens come from the UI kit's view-controller appearance calls
// (intercepted once through `MSRInterceptViewControllerAppearance`), from "screen_view" events and from
// `setScreenName`. Every change also goes to the engine's session reporter and the ad-exposure reporter;
// the current screen's parameters are lent to other events (`screenParameters`).
//
// Bookkeeping lives on the kit's objects: each tracked controller carries its `MSRScreen` ("msrScreen")
// and the key window carries the stack of tracked controllers ("msrStack", weak, oldest first).
//
// Threads: appearance calls, application and window notifications and manual naming come on the main
// thread (asserted); "screen_view" events may come from any thread. The current and previous screens
// live on the serial queue "MSRScreenViewReporter" (synchronous reads and updates; the "screen_view"
// report is queued). `isAppActive` may be read from any thread. Every refusal is a monitor line
// (31000-31029, 36000, 38000); nothing fails towards the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/screen.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

namespace analytics {

class MSRSessionReporter;

inline constexpr const char* kMSRScreenReportingEnabledKey = "DidezidiScreenReportingEnabled";
inline constexpr const char* kMSRAutomaticScreenReportingEnabledKey = "DidezidiAutomaticScreenReportingEnabled";
inline constexpr const char* kMSRPublicScreenViewEventName = "screen_view";
inline constexpr const char* kMSRScreenViewNameParameter = "screen_name";
inline constexpr const char* kMSRScreenViewClassParameter = "screen_class";
inline constexpr const char* kMSRScreenAssociationKey = "msrScreen";
inline constexpr const char* kMSRStackAssociationKey = "msrStack";
inline constexpr const char* kMSRScreenViewReporterQueueName = "MSRScreenViewReporter";

// The Info.plist switch: "DidezidiScreenReportingEnabled", else "DidezidiAutomaticScreenReportingEnabled";
// a number gives its truth, anything else (or nothing) means on. Read at each call.
bool MSRIsScreenReportingEnabled();

// The text after the last "." unless that "." ends the name.
std::string MSRScreenClassFromClassName(const std::string& className);
std::string MSRScreenClassOfViewController(const platform::ViewController& controller);

// A class from outside the main bundle whose screen class (or its superclass's) starts with "_" is
// refused; otherwise trackable when its view is loaded and inside the key window.
bool MSRShouldTrackViewController(const platform::ViewController* controller);

// The tracked controllers of one window, oldest first; released controllers read as null until compacted.
struct MSRViewControllerStack {
  std::vector<std::weak_ptr<platform::ViewController>> entries;
  // Drops every released controller.
  void compact();
  bool empty() const { return entries.empty(); }
  std::shared_ptr<platform::ViewController> oldest() const;
  std::shared_ptr<platform::ViewController> newest() const;
  void remove(const platform::ViewController* controller);
};

// The key window's stack, made empty on first use; null without a key window. A foreign value under
// the key is reported (38000), removed and replaced by a new stack.
std::shared_ptr<MSRViewControllerStack> MSRKeyWindowViewControllerStack();
// The controller's screen; a foreign value under the key is reported (36000), removed and read as null.
std::shared_ptr<MSRScreen> MSRViewControllerScreen(platform::ViewController& controller);
void MSRSetViewControllerScreen(platform::ViewController& controller, std::shared_ptr<MSRScreen> screen);
// The controller whose screen is current for this stack (logs 31011 for an empty stack); callers use
// it only when trackable.
std::shared_ptr<platform::ViewController> MSRCurrentTrackedViewController(MSRViewControllerStack& stack);

// An observer of appearances (a performance library). Both calls are required: a delegate missing one
// is refused (31019).
struct MSRScreenViewReporterDelegate {
  std::function<void(platform::ViewController& controller, bool trackedByAnalytics)> viewControllerDidAppear;
  std::function<void(platform::ViewController& controller)> viewControllerDidDisappear;
};

// What the reporter needs of the measurement engine; the engine implements it and registers itself.
class MSRScreenViewReporterEngine {
 public:
  virtual ~MSRScreenViewReporterEngine() = default;
  virtual std::shared_ptr<MSRSessionReporter> sessionReporter() const = 0;
  virtual bool isEnabled() const = 0;
};

// Replaces the kit's `viewDidAppear:`/`viewDidDisappear:` (through `UTLSwizzler`) with calls that run
// the original and then tell the shared reporter. Once per process; screen reporting off (36001), an
// older partner framework (36005) or a missing original (36003, 36004) leave the kit untouched.
void MSRInterceptViewControllerAppearance();
// The same steps without the once-only guard; whether the calls were replaced.
bool MSRInstallViewControllerAppearanceInterception();

class MSRScreenViewReporter : public std::enable_shared_from_this<MSRScreenViewReporter> {
 public:
  static std::shared_ptr<MSRScreenViewReporter> sharedInstance();
  // A fresh shared instance (the old one stops observing); for tests.
  static void resetSharedInstanceForTesting();
  ~MSRScreenViewReporter();
  MSRScreenViewReporter(const MSRScreenViewReporter&) = delete;
  MSRScreenViewReporter& operator=(const MSRScreenViewReporter&) = delete;

  // The engine, held weakly: "the engine exists" while it lives.
  void setEngine(std::weak_ptr<MSRScreenViewReporterEngine> engine);

  bool isAppActive() const { return isAppActive_.load(); }
  // "_si", "_sc", "_sn" of the current screen (texts only when non-empty), or empty (see the class note).
  platform::Dictionary screenParameters();
  void getScreenName(std::optional<std::string>* name, std::optional<std::string>* screenClass);

  // The public "screen_view" event; any thread.
  void trackScreenWithParameters(const platform::Dictionary& parameters, double timestamp);
  // Manual naming; main thread. A null class takes the newest tracked controller's.
  void setScreenName(const std::optional<std::string>& name, const std::optional<std::string>& screenClass);

  // From the intercepted appearance calls; main thread.
  void viewControllerDidAppear(platform::ViewController* controller);
  void viewControllerDidDisappear(platform::ViewController* controller);
  void setCurrentViewController(platform::ViewController* controller);

  // The next two run on the reporter's queue (inside the calls above), never on their own.
  void postScreenDidChangeNotificationWithPreviousScreen(const std::shared_ptr<MSRScreen>& previous,
                                                         const std::shared_ptr<MSRScreen>& next);
  void logViewScreenEventWithPreviousScreen(const std::shared_ptr<MSRScreen>& previous,
                                            const std::shared_ptr<MSRScreen>& next,
                                            const platform::Dictionary& parameters);
  std::int64_t incrementScreenInstanceID();

  void setDidezidiPerfDelegate(const std::shared_ptr<MSRScreenViewReporterDelegate>& delegate);
  std::shared_ptr<MSRScreenViewReporterDelegate> didezidiPerfDelegate() const;

  // Notifications (registered at construction); main thread.
  void handleApplicationDidBecomeActive();
  void handleApplicationWillResignActive();
  void handleApplicationDidEnterBackground();
  void handleWindowDidResign();

  // The screens as they stand (read on the queue).
  std::shared_ptr<MSRScreen> currentScreen();
  std::shared_ptr<MSRScreen> previousScreen();

 private:
  MSRScreenViewReporter();
  void registerNotifications();
  std::shared_ptr<MSRScreenViewReporterEngine> engine() const;
  std::shared_ptr<MSRSessionReporter> sessionReporter() const;
  // Parts of the public calls that run on the queue.
  void setCurrentViewControllerOnQueue(platform::ViewController& controller);
  void setScreenNameOnQueue(const std::optional<std::string>& name, const std::optional<std::string>& screenClass);
  void changeScreen(const std::shared_ptr<MSRScreen>& next, const platform::Dictionary& parameters);

  const std::shared_ptr<platform::DispatchQueue> queue_;
  // Touched only on queue_.
  std::weak_ptr<platform::ViewController> currentViewController_;
  std::shared_ptr<MSRScreen> currentScreen_;
  std::shared_ptr<MSRScreen> previousScreen_;
  std::atomic<std::int64_t> currentScreenInstanceID_{0};
  mutable platform::Mutex mutex_;
  std::weak_ptr<MSRScreenViewReporterDelegate> didezidiPerfDelegate_ PL_GUARDED_BY(mutex_);
  std::weak_ptr<MSRScreenViewReporterEngine> engine_ PL_GUARDED_BY(mutex_);
  // The only one of the platform's three "allow" switches that is consulted; always on.
  const bool allowScreenParameters_ = true;
  std::atomic<bool> isAppActive_{false};
  std::atomic<bool> appHasBeenInitialized_{false};
};

}  // namespace analytics
