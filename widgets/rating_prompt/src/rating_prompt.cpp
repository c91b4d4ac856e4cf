/*
 * Decides when to ask the user to rate the app, shows the question and carries out the answer.
 * Uses and significant events are counted in user defaults on a serial queue and compared with the
 * thresholds in gSettings; once those pass, a block on the main thread checks network, earlier
 * answers and visibility before the alert goes up. The chosen button comes back as an index to
 * alertViewDidDismissWithButtonIndex(), which stores the answer in the same defaults that later
 * checks read. A change of app version clears counters and answers, so the cycle starts again.
 * Settings and the shared instance are guarded by gMutex, which must not be held while calling
 * back into code that reads them.
 */
#include "widgets/rating_prompt/rating_prompt.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/net/url.h"
#include "platform/net/url_session.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/reachability/reachability.h"
#include "platform/store/store.h"
#include "platform/system/application.h"
#include "platform/system/device.h"
#include "platform/system/system_log.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"

namespace widgets {

using platform::UserDefaults;

namespace {

constexpr double kSecondsPerDay = 86400;
constexpr const char* kLogFacility = "RatingPrompt";
constexpr const char* kStringsTable = "RatingPromptLocalizable";
constexpr const char* kRateTitleKey = "Rate %@";
constexpr const char* kMessageKey =
    "If you enjoy using %@, would you mind taking a moment to rate it? It won't take more than a minute. Thanks for "
    "your support!";
constexpr const char* kCancelTitleKey = "No, Thanks";
constexpr const char* kRateLaterTitleKey = "Remind me later";
constexpr const char* kLogResignActive = "RATINGPROMPT appWillResignActive";
constexpr const char* kLogTrackingVersion = "RATINGPROMPT Tracking version: %@";
constexpr const char* kLogUseCount = "RATINGPROMPT Use count: %@";
constexpr const char* kLogEventCount = "RATINGPROMPT Significant event count: %@";
constexpr const char* kLogHidingAlert = "RATINGPROMPT Hiding Alert";
constexpr const char* kLogNoFlags = "Error. Could not recover network reachability flags";
constexpr double kProbeTimeout = 20.0;
constexpr const char* kDefaultStoreHost = "apps.store.invalid";
constexpr const char* kTemplateBefore7 =
    "itms-apps://%H/WebObjects/MZStore.woa/wa/viewContentsUserReviews?type=Purple+Software&id=APP_ID";
constexpr const char* kTemplate7 = "itms-apps://%H/app/idAPP_ID";
constexpr const char* kTemplate8 =
    "itms-apps://%H/WebObjects/MZStore.woa/wa/viewContentsUserReviews?id=APP_ID&onlyLatestVersion=true&pageNumber=0&"
    "sortOrdering=1&type=Purple+Software";

// Plain value type, so settings() can hand out a whole copy and resetForRelaunch() can restore the
// defaults by assigning a fresh one.
struct Settings {
  std::string appId;
  // Days that must have passed since the stored first use date; fractions work, as the value is
  // multiplied by kSecondsPerDay.
  double daysUntilPrompt = 30.0;
  std::int64_t usesUntilPrompt = 20;
  // A stored count is never below -1, so the default lets this test pass without a single event.
  std::int64_t eventsUntilPrompt = -1;
  // Days to stay quiet after the user picks the remind-later button.
  double timeBeforeReminding = 1.0;
  // Makes ratingConditionsHaveBeenMet() return true at once, shows the alert on launch without
  // counting, and turns on the log lines.
  bool debug = false;
  bool usesAnimation = true;
  // True from the moment the store sheet has finished presenting until closeModal() runs.
  bool modalOpen = false;
  bool alwaysUseMainBundle = false;
  std::string storeHost = kDefaultStoreHost;
  // While empty, connectedToNetwork() relies on the reachability flags alone.
  std::string probeURL;
  // Weak, so registering a delegate does not keep it alive; delegate() yields null once it is
  // gone.
  std::weak_ptr<RatingPromptDelegate> delegate;
};

platform::Mutex gMutex;
Settings gSettings PL_GUARDED_BY(gMutex);
std::shared_ptr<RatingPrompt> gShared PL_GUARDED_BY(gMutex);

// Returns a copy taken under the lock, so callers work on a consistent snapshot and can call
// delegates or platform code without holding gMutex. A snapshot does not follow later setter
// calls.
Settings settings() {
  platform::MutexLock lock(gMutex);
  return gSettings;
}

// Runs f while gMutex is held. Keep f to plain assignments: calling settings() or sharedInstance()
// from it would try to take the same mutex again.
template <typename F>
void changeSettings(F&& f) {
  platform::MutexLock lock(gMutex);
  f(gSettings);
}

std::shared_ptr<RatingPromptDelegate> delegate() { return settings().delegate.lock(); }

void log(const std::string& line) {
  platform::SystemLog::write(platform::LogLevel::Notice, kLogFacility, line);
}

// Replaces just the first "%@" and returns a format without one unchanged. With "Rate %@" and
// "Notes" the result is "Rate Notes".
std::string fill(std::string format, const std::string& value) {
  if (auto at = format.find("%@"); at != std::string::npos) format.replace(at, 2, value);
  return format;
}

// The search resumes after the inserted text, so a replacement that contains the searched string
// is not expanded again. The searched string must not be empty, since an empty one matches at
// every position and the loop would not end.
void replaceAll(std::string& s, const std::string& what, const std::string& with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) s.replace(at, what.size(), with);
}

// A missing or non-string entry gives an empty string, which increment() then compares like any
// other version.
std::string currentVersion() {
  const platform::Value v = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion");
  return v.isString() ? v.asString() : std::string();
}

// Prefers the display name and falls back to the bundle name; if neither is a string, the texts
// are filled with an empty name.
std::string applicationName() {
  auto main = platform::Bundle::mainBundle();
  platform::Value name = main->objectForInfoDictionaryKey("CFBundleDisplayName");
  if (!name.isString()) name = main->objectForInfoDictionaryKey("CFBundleName");
  return name.isString() ? name.asString() : std::string();
}

// atof stops at the second dot, so "7.1.2" becomes 7.1, and text without a leading number becomes
// 0. That is enough for the comparisons with 7.0 and 8.0, which are its purpose here.
double systemVersion() { return std::atof(platform::DeviceInfo::current().systemVersion.c_str()); }

double now() { return platform::Clock::current()->now(); }

std::string text(const char* key) { return RatingPrompt::bundle()->localizedStringForKey(key, "", kStringsTable); }

std::shared_ptr<UserDefaults> defaults() { return UserDefaults::standardUserDefaults(); }

// Tells the prompt that the store sheet was closed.
class SheetDelegate : public platform::StoreProductViewControllerDelegate {
 public:
  void productViewControllerDidFinish(platform::StoreProductViewController&) override {
    RatingPrompt::sharedInstance()->productViewControllerDidFinish();
  }
};

// Hands the older alert view's answer to the prompt.
class AlertViewAnswer : public platform::AlertViewDelegate {
 public:
  void alertViewDidDismissWithButtonIndex(platform::AlertView&, std::int64_t index) override {
    RatingPrompt::sharedInstance()->alertViewDidDismissWithButtonIndex(index);
  }
};

}  // namespace

// ---- Settings

void RatingPrompt::setAppId(const std::string& appId) { changeSettings([&](Settings& s) { s.appId = appId; }); }
void RatingPrompt::setDaysUntilPrompt(double days) { changeSettings([&](Settings& s) { s.daysUntilPrompt = days; }); }
void RatingPrompt::setUsesUntilPrompt(std::int64_t uses) { changeSettings([&](Settings& s) { s.usesUntilPrompt = uses; }); }
void RatingPrompt::setSignificantEventsUntilPrompt(std::int64_t events) {
  changeSettings([&](Settings& s) { s.eventsUntilPrompt = events; });
}
void RatingPrompt::setTimeBeforeReminding(double days) {
  changeSettings([&](Settings& s) { s.timeBeforeReminding = days; });
}
void RatingPrompt::setDebug(bool debug) { changeSettings([&](Settings& s) { s.debug = debug; }); }
void RatingPrompt::setUsesAnimation(bool animation) { changeSettings([&](Settings& s) { s.usesAnimation = animation; }); }
void RatingPrompt::setModalOpen(bool open) { changeSettings([&](Settings& s) { s.modalOpen = open; }); }
void RatingPrompt::setAlwaysUseMainBundle(bool always) {
  changeSettings([&](Settings& s) { s.alwaysUseMainBundle = always; });
}
void RatingPrompt::setStatusBarStyle(std::int64_t) {}
void RatingPrompt::setStoreHost(const std::string& host) { changeSettings([&](Settings& s) { s.storeHost = host; }); }
void RatingPrompt::setProbeURL(const std::string& url) { changeSettings([&](Settings& s) { s.probeURL = url; }); }
bool RatingPrompt::modalOpen() { return settings().modalOpen; }
void RatingPrompt::setDelegate(std::weak_ptr<RatingPromptDelegate> d) {
  changeSettings([&](Settings& s) { s.delegate = std::move(d); });
}
// This flag and the custom texts below live on the shared instance, not in gSettings. Setting one
// creates the instance if needed, and resetForRelaunch() discards them along with it.
void RatingPrompt::setOpenInAppStore(bool open) { sharedInstance()->openInAppStore_ = open; }
void RatingPrompt::setCustomAlertTitle(const std::string& t) { sharedInstance()->alertTitle_ = t; }
void RatingPrompt::setCustomAlertMessage(const std::string& t) { sharedInstance()->alertMessage_ = t; }
void RatingPrompt::setCustomAlertCancelButtonTitle(const std::string& t) { sharedInstance()->alertCancelTitle_ = t; }
void RatingPrompt::setCustomAlertRateButtonTitle(const std::string& t) { sharedInstance()->alertRateTitle_ = t; }
void RatingPrompt::setCustomAlertRateLaterButtonTitle(const std::string& t) { sharedInstance()->alertRateLaterTitle_ = t; }

// ---- The shared instance

std::shared_ptr<RatingPrompt> RatingPrompt::sharedInstance() {
  // The constructor runs with gMutex held, so neither it nor anything it calls may use settings()
  // or sharedInstance().
  platform::MutexLock lock(gMutex);
  if (!gShared) gShared = std::make_shared<RatingPrompt>();
  return gShared;
}

// Returns the module to its starting state: default settings, and a new instance on the next
// sharedInstance() call. Counters and answers in user defaults are left as they are.
void RatingPrompt::resetForRelaunch() {
  std::shared_ptr<RatingPrompt> old;
  {
    platform::MutexLock lock(gMutex);
    old = std::move(gShared);
    gSettings = Settings{};
  }
  // The wait happens after the lock is released because queued operations call settings(), which
  // needs gMutex; waiting inside the block above could deadlock. It must not be called from the
  // event queue itself, which would then wait for its own operation.
  if (old) old->eventQueue_->waitUntilAllOperationsAreFinished();
}

RatingPrompt::RatingPrompt() : eventQueue_(platform::OperationQueue::create("RatingPrompt")) {
  // One operation at a time is what makes the read-add-write sequence in increment() work without
  // a lock of its own.
  eventQueue_->setMaxConcurrentOperationCount(1);
  // Starting value only, which setOpenInAppStore() can override. When true, rateApp() skips the
  // in-app sheet and opens a store link: version 6.1 gives false, 7.0 gives true.
  openInAppStore_ = systemVersion() >= 7.0;
  sheetDelegate_ = std::make_shared<SheetDelegate>();
  alertViewDelegate_ = std::make_shared<AlertViewAnswer>();
  // The callback captures nothing and goes through the static method, so the registration holds no
  // reference to this instance. The token is kept for the destructor to remove the observer.
  resignToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::kApplicationWillResignActiveNotification, nullptr,
      [](const platform::Notification&) { RatingPrompt::appWillResignActive(); });
}

RatingPrompt::~RatingPrompt() { platform::NotificationCenter::defaultCenter().removeObserver(resignToken_); }

// ---- Texts

std::shared_ptr<platform::Bundle> RatingPrompt::bundle() {
  auto main = platform::Bundle::mainBundle();
  if (settings().alwaysUseMainBundle) return main;
  const std::string path = main->pathForResource("RatingPrompt", "bundle");
  if (!path.empty())
    if (auto b = platform::Bundle::bundleWithPath(path)) return b;
  return main;
}

// A custom title is used exactly as given, without "%@" being filled in; only the localized text
// gets the application name. The message and rate button follow the same rule.
std::string RatingPrompt::alertTitle() const { return alertTitle_ ? *alertTitle_ : fill(text(kRateTitleKey), applicationName()); }
std::string RatingPrompt::alertMessage() const {
  return alertMessage_ ? *alertMessage_ : fill(text(kMessageKey), applicationName());
}
std::string RatingPrompt::alertCancelTitle() const { return alertCancelTitle_ ? *alertCancelTitle_ : text(kCancelTitleKey); }
std::string RatingPrompt::alertRateTitle() const {
  return alertRateTitle_ ? *alertRateTitle_ : fill(text(kRateTitleKey), applicationName());
}
std::string RatingPrompt::alertRateLaterTitle() const {
  return alertRateLaterTitle_ ? *alertRateLaterTitle_ : text(kRateLaterTitleKey);
}

// ---- Events

void RatingPrompt::appLaunched(bool canPromptForRating) {
  auto self = sharedInstance();
  // Debug launches skip counting and every check in ratingAlertIsAppropriate(), though the
  // delegate can still refuse the alert. The block goes to the main queue because
  // showRatingAlert() insists on the main thread.
  if (settings().debug) {
    platform::DispatchQueue::main()->async([self] { self->showRatingAlert(); });
    return;
  }
  // Launch counting shares the event queue with the other counters: the defaults are read, changed and
  // written back, and two counters running at once would lose increments.
  self->eventQueue_->addOperationWithBlock([self, canPromptForRating] { self->incrementAndRate(canPromptForRating); });
}

// Each return to the foreground counts as one use, exactly like a launch. The block holds a shared
// pointer, so the instance outlives its queued work.
void RatingPrompt::appEnteredForeground(bool canPromptForRating) {
  auto self = sharedInstance();
  self->eventQueue_->addOperationWithBlock([self, canPromptForRating] { self->incrementAndRate(canPromptForRating); });
}

void RatingPrompt::userDidSignificantEvent(bool canPromptForRating) {
  auto self = sharedInstance();
  self->eventQueue_->addOperationWithBlock(
      [self, canPromptForRating] { self->incrementSignificantEventAndRate(canPromptForRating); });
}

void RatingPrompt::appWillResignActive() {
  if (settings().debug) log(kLogResignActive);
  auto self = sharedInstance();
  // On the main thread the alert is dismissed before this call returns, hence before the
  // notification handler finishes. From another thread the dismissal has to be queued.
  if (platform::isMainThread()) self->hideRatingAlert();
  else platform::DispatchQueue::main()->async([self] { self->hideRatingAlert(); });
}

// Call from the main thread, which showRatingAlert() requires. The checks here cover network,
// earlier answers and visibility, not the day and count thresholds, so the alert can appear before
// those are reached.
void RatingPrompt::showPrompt() { sharedInstance()->showPromptWithChecks(true, true); }
void RatingPrompt::tryToShowPrompt() { sharedInstance()->showPromptWithChecks(true, true); }
// Skips the checks, so it asks even a user who declined or already rated; the delegate's veto
// still applies.
void RatingPrompt::forceShowPrompt(bool displayRateLaterButton) {
  sharedInstance()->showPromptWithChecks(false, displayRateLaterButton);
}

void RatingPrompt::showPromptWithChecks(bool withChecks, bool displayRateLaterButton) {
  if (withChecks && !ratingAlertIsAppropriate()) return;
  showRatingAlert(displayRateLaterButton);
}

void RatingPrompt::incrementAndRate(bool canPromptForRating) {
  incrementUseCount();
  rateAfterCounting(canPromptForRating);
}

void RatingPrompt::incrementSignificantEventAndRate(bool canPromptForRating) {
  incrementSignificantEventCount();
  rateAfterCounting(canPromptForRating);
}

// Runs on the event queue straight after the increment, in the same operation, so the thresholds
// see the count just written.
void RatingPrompt::rateAfterCounting(bool canPromptForRating) {
  if (!canPromptForRating || !ratingConditionsHaveBeenMet()) return;
  // The alert's visibility is part of the test and is read on the main thread, where the alert lives.
  auto self = shared_from_this();
  platform::DispatchQueue::main()->async([self] {
    if (self->ratingAlertIsAppropriate()) self->showRatingAlert();
  });
}

// ---- Counting

void RatingPrompt::increment(const char* countKey, bool isUse) {
  auto d = defaults();
  const std::string version = currentVersion();
  std::string tracked;
  // With no version stored, the current one is adopted, so the first call takes the counting
  // branch below rather than the reset.
  if (auto t = d->stringForKey(kRatingPromptCurrentVersion)) {
    tracked = *t;
  } else {
    tracked = version;
    d->setObject(platform::Value(version), kRatingPromptCurrentVersion);
  }
  const bool debug = settings().debug;
  if (debug) log(fill(kLogTrackingVersion, tracked));
  if (tracked == version) {
    // Zero means no first use recorded yet, which is also what an event-triggered reset leaves
    // behind; the next count under that version then sets the date.
    if (d->doubleForKey(kRatingPromptFirstUseDate) == 0.0) d->setDouble(now(), kRatingPromptFirstUseDate);
    const std::int64_t count = d->integerForKey(countKey) + 1;
    d->setInteger(count, countKey);
    if (debug) log(fill(isUse ? kLogUseCount : kLogEventCount, std::to_string(count)));
  } else {
    // A new version starts over.
    d->setObject(platform::Value(version), kRatingPromptCurrentVersion);
    // The call that discovers the new version is itself counted. Going from "41" to "42" by a
    // launch gives uses 1, events 0 and a first use of now; by an event it gives uses 0, events 1
    // and no date yet.
    d->setDouble(isUse ? now() : 0.0, kRatingPromptFirstUseDate);
    d->setInteger(isUse ? 1 : 0, kRatingPromptUseCount);
    d->setInteger(isUse ? 0 : 1, kRatingPromptSignificantEventCount);
    // Earlier answers applied to the old version, so a user who rated or declined can be asked
    // again.
    d->setBool(false, kRatingPromptRatedCurrentVersion);
    d->setBool(false, kRatingPromptDeclinedToRate);
    d->setDouble(0.0, kRatingPromptReminderRequestDate);
  }
  (void)d->synchronize();
}

void RatingPrompt::incrementUseCount() { increment(kRatingPromptUseCount, true); }
void RatingPrompt::incrementSignificantEventCount() { increment(kRatingPromptSignificantEventCount, false); }

// Every threshold must pass, and each is inclusive: with the default of 20 uses, a count of 19
// fails and 20 passes. Default days give 30 * 86400 = 2592000 seconds since first use.
bool RatingPrompt::ratingConditionsHaveBeenMet() const {
  const Settings s = settings();
  if (s.debug) return true;
  auto d = defaults();
  const double t = now();
  if (t - d->doubleForKey(kRatingPromptFirstUseDate) < s.daysUntilPrompt * kSecondsPerDay) return false;
  if (d->integerForKey(kRatingPromptUseCount) < s.usesUntilPrompt) return false;
  if (d->integerForKey(kRatingPromptSignificantEventCount) < s.eventsUntilPrompt) return false;
  // A cleared reminder date is 0.0, making the difference the full clock reading, so the test
  // holds nobody back unless a reminder was requested.
  if (t - d->doubleForKey(kRatingPromptReminderRequestDate) < s.timeBeforeReminding * kSecondsPerDay) return false;
  return true;
}

// connectedToNetwork() is evaluated first, so a configured probe request goes out even when a
// later test says no. The visibility test reads alert objects and therefore belongs on the main
// thread.
bool RatingPrompt::ratingAlertIsAppropriate() const {
  return connectedToNetwork() && !userHasDeclinedToRate() && !isRatingAlertVisible() && !userHasRatedCurrentVersion();
}

bool RatingPrompt::connectedToNetwork() const {
  // Only the family is set; the all-zero address names no particular host, so the flags describe
  // the network in general.
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  auto reach = platform::Reachability::withAddress(reinterpret_cast<const sockaddr*>(&zero));
  if (!reach) {
    log(kLogNoFlags);
    return false;
  }
  const platform::ReachabilityFlags flags = reach->flags();
  const bool reachable = (flags & platform::kReachabilityFlagsReachable) != 0;
  const bool needsConnection = (flags & platform::kReachabilityFlagsConnectionRequired) != 0;
  const bool transient = (flags & platform::kReachabilityFlagsTransientConnection) != 0;
  bool probeSuspended = false;
  // The probe is started but its reply is not awaited. Only the task's state right after resume()
  // matters here: a task still suspended makes the result false, while a later error or timeout
  // changes nothing. An address that cannot be parsed skips the probe.
  if (const std::string probe = settings().probeURL; !probe.empty()) {
    if (auto url = platform::URL::URLWithString(probe)) {
      auto configuration = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
      configuration.setRequestCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
      configuration.setTimeoutIntervalForRequest(kProbeTimeout);
      auto session = platform::URLSession::sessionWithConfiguration(std::move(configuration));
      auto task = session->dataTaskWithURL(*url);
      task->resume();
      probeSuspended = task->state() == platform::URLSessionTaskState::Suspended;
      session->finishTasksAndInvalidate();
      // probes_ keeps each session and task alive after this method returns. Completed pairs are
      // removed on the next probe, before the new one is added, so the list does not grow with
      // finished requests. The mutex covers calls from different threads.
      platform::MutexLock lock(probesMutex_);
      std::erase_if(probes_, [](const auto& p) {
        return std::static_pointer_cast<platform::URLSessionDataTask>(p.second)->state() ==
               platform::URLSessionTaskState::Completed;
      });
      probes_.emplace_back(session, task);
    }
  }
  // Reachable but still needing a connection counts as offline, unless the transient flag is set,
  // which is enough by itself.
  return ((reachable && !needsConnection) || transient) && !probeSuspended;
}

bool RatingPrompt::userHasDeclinedToRate() const { return defaults()->boolForKey(kRatingPromptDeclinedToRate); }
bool RatingPrompt::userHasRatedCurrentVersion() const { return defaults()->boolForKey(kRatingPromptRatedCurrentVersion); }

// ---- The prompt

void RatingPrompt::showRatingAlert(bool displayRateLaterButton) {
  platform::requireMainThread("RatingPrompt::showRatingAlert");
  auto d = delegate();
  if (d && !d->ratingpromptShouldDisplayAlert(*this)) return;
  if (platform::StoreReviewController::isAvailable()) {
    rateApp();
  } else {
    // The titles are fixed here and copied into the actions below, so changing a custom title
    // while the alert is open cannot break the matching of the pressed button.
    const std::string rate = alertRateTitle(), later = alertRateLaterTitle(), cancel = alertCancelTitle();
    std::vector<std::string> titles{rate};
    if (displayRateLaterButton) titles.push_back(later);
    if (!platform::alertControllerAvailable()) {
      // Cancel 0, rate 1, later 2: the indexes the answer handling expects.
      auto view = platform::AlertView::make(alertTitle(), alertMessage(), alertViewDelegate_, cancel);
      for (const auto& t : titles) view->addButtonWithTitle(t);
      ratingAlertView_ = view;
      view->show();
      // The delegate is fetched again after showing, as it may have been replaced or released
      // since the veto check.
      if ((d = delegate())) d->ratingpromptDidDisplayAlert(*this);
      return;
    }
    // Cancel must go last, because the loop gives the cancel style to the final entry.
    titles.push_back(cancel);
    auto alert = platform::AlertController::make(alertTitle(), alertMessage(), platform::AlertControllerStyle::Alert);
    // The prompt owns the alert and the alert owns its actions; a strong pointer in them would
    // form a cycle that keeps all three alive.
    std::weak_ptr<RatingPrompt> weak = weak_from_this();
    for (std::size_t i = 0; i < titles.size(); ++i) {
      const bool isCancel = i + 1 == titles.size();
      const std::string title = titles[i];
      alert->addAction(platform::AlertAction::make(
          title, isCancel ? platform::AlertActionStyle::Cancel : platform::AlertActionStyle::Default,
          [weak, title, rate, later, cancel](platform::AlertAction&) {
            auto self = weak.lock();
            if (!self) return;
            // Buttons are matched by title and turned into the indexes the older alert view uses,
            // so both kinds share one handler. Cancel is tested first, so if two titles are equal,
            // the press counts as cancel, then as rate.
            std::int64_t index = -1;
            if (title == cancel) index = 0;
            else if (title == rate) index = 1;
            else if (title == later) index = 2;
            self->alertViewDidDismissWithButtonIndex(index);
          }));
    }
    if (auto root = getRootViewController()) root->presentViewController(alert, true);
    ratingAlert_ = alert;
  }
  if ((d = delegate())) d->ratingpromptDidDisplayAlert(*this);
}

// Having an alert pointer is not enough, since it can remain after dismissal. isViewLoaded() is
// tested before view(), and a view without a superview is not on screen.
bool RatingPrompt::isRatingAlertVisible() const {
  if (!platform::alertControllerAvailable()) return ratingAlertView_ && ratingAlertView_->isVisible();
  return ratingAlert_ && ratingAlert_->isViewLoaded() && ratingAlert_->view()->superview() != nullptr;
}

void RatingPrompt::hideRatingAlert() {
  platform::requireMainThread("RatingPrompt::hideRatingAlert");
  if (!isRatingAlertVisible()) return;
  if (settings().debug) log(kLogHidingAlert);
  if (!platform::alertControllerAvailable()) {
    ratingAlertView_->dismissWithClickedButtonIndex(-1, false);  // -1 records no answer
    return;
  }
  ratingAlert_->dismissViewControllerAnimated(false);
}

// Common end point for both alert kinds: 0 declines, 1 rates, 2 postpones. Any other index, such
// as -1 from hideRatingAlert(), records nothing, so the user can be asked again, but the alert
// pointers are still released.
void RatingPrompt::alertViewDidDismissWithButtonIndex(std::int64_t buttonIndex) {
  auto d = defaults();
  auto del = delegate();
  switch (buttonIndex) {
    case 0:
      d->setBool(true, kRatingPromptDeclinedToRate);
      (void)d->synchronize();
      if (del) del->ratingpromptDidDeclineToRate(*this);
      break;
    case 1:
      rateApp();
      if (del) del->ratingpromptDidOptToRate(*this);
      break;
    case 2:
      // Stores the time of the request, not the time to ask again; ratingConditionsHaveBeenMet()
      // adds the waiting period, so changing that setting also affects reminders already
      // requested.
      d->setDouble(now(), kRatingPromptReminderRequestDate);
      (void)d->synchronize();
      if (del) del->ratingpromptDidOptToRemindLater(*this);
      break;
    default:
      break;
  }
  ratingAlert_.reset();
  ratingAlertView_.reset();
}

// Tries three ways in order: the system review prompt, the in-app product sheet, then a store
// link.
void RatingPrompt::rateApp() {
  auto self = sharedInstance();
  auto d = defaults();
  // Written before any store interface opens, so it records that the user was sent there, not that
  // a rating was given. It suppresses checked prompts until increment() sees a new version.
  d->setBool(true, kRatingPromptRatedCurrentVersion);
  (void)d->synchronize();
  const Settings s = settings();
  if (platform::StoreReviewController::isAvailable()) {
    platform::StoreReviewController::requestReview();
    return;
  }
  if (!self->openInAppStore_ && platform::StoreProductViewController::isAvailable()) {
    auto sheet = std::make_shared<platform::StoreProductViewController>();
    platform::Dictionary parameters;
    // The sheet takes the id as a number while the link templates need it as text; an id without
    // leading digits becomes 0 here.
    parameters.set(platform::SKStoreProductParameterITunesItemIdentifier,
                   platform::Value(static_cast<std::int64_t>(std::atoll(s.appId.c_str()))));
    sheet->loadProductWithParameters(parameters);
    sheet->setDelegate(std::static_pointer_cast<SheetDelegate>(self->sheetDelegate_));
    if (auto del = delegate()) del->ratingpromptWillPresentModalView(*self, s.usesAnimation);
    // The flag is set by the completion callback, so closeModal() does nothing until the sheet is
    // fully presented. Without a root controller nothing is shown and the flag stays as it was.
    if (auto root = getRootViewController())
      root->presentViewController(sheet, s.usesAnimation, [] { RatingPrompt::setModalOpen(true); });
    return;
  }
  const double version = systemVersion();
  // Version 6.1 takes the first template, 7.1 the second and 8.0 or later the third. For 7.1 with
  // id 123 the path ends in "/app/id123".
  std::string url = version < 7.0 ? kTemplateBefore7 : version < 8.0 ? kTemplate7 : kTemplate8;
  replaceAll(url, "%H", s.storeHost);
  replaceAll(url, "APP_ID", s.appId);
  platform::Application::shared()->openURL(url);
}

void RatingPrompt::productViewControllerDidFinish() { closeModal(); }

// Closes the topmost presented controller, which is the sheet if nothing was presented over it.
// The flag is cleared before dismissal starts, so a second call returns early instead of
// dismissing whatever lies beneath.
void RatingPrompt::closeModal() {
  const Settings s = settings();
  if (!s.modalOpen) return;
  setModalOpen(false);
  auto* key = platform::Window::keyWindow();
  auto top = key ? topMostViewController(key->rootViewController()) : nullptr;
  const bool animated = s.usesAnimation;
  auto self = sharedInstance();
  if (top) {
    // The delegate hears of the dismissal once it has finished. The captured shared pointer keeps
    // the prompt alive until then.
    top->dismissViewControllerAnimated(animated, [self, animated] {
      if (auto del = delegate()) del->ratingpromptDidDismissModalView(*self, animated);
    });
  }
}

// Finds the controller to present from. A key window above or below the normal level, such as one
// holding an alert, is passed over for the first normal-level window. The result is null if there
// is no such window or it shows no controller, so callers must check.
std::shared_ptr<platform::ViewController> RatingPrompt::getRootViewController() {
  platform::Window* window = platform::Window::keyWindow();
  if (!window || window->windowLevel() != platform::Window::LevelNormal) {
    window = nullptr;
    for (platform::Window* w : platform::Window::windows()) {
      if (w->windowLevel() == platform::Window::LevelNormal) {
        window = w;
        break;
      }
    }
  }
  return window ? iterateSubViewsForViewController(*window) : nullptr;
}

// Depth-first search for the first view whose next responder is a view controller. It then returns
// the top of that controller's presentation chain, because a controller that is already presenting
// cannot present another.
std::shared_ptr<platform::ViewController> RatingPrompt::iterateSubViewsForViewController(platform::View& view) {
  for (const auto& sub : view.subviews()) {
    if (auto* vc = dynamic_cast<platform::ViewController*>(sub->nextResponder()))
      return topMostViewController(std::static_pointer_cast<platform::ViewController>(vc->shared_from_this()));
    if (auto found = iterateSubViewsForViewController(*sub)) return found;
  }
  return nullptr;
}

// Follows the chain to its end: if A presents B and B presents C, the result is C. A null argument
// returns null.
std::shared_ptr<platform::ViewController> RatingPrompt::topMostViewController(std::shared_ptr<platform::ViewController> c) {
  while (c && c->presentedViewController()) c = c->presentedViewController();
  return c;
}

}  // namespace widgets
