// The engine's side of the application: the launch subscription that stores a launch link, opened links
// (and the links of continued user activities) reported as campaigns, the deferred deep link asked for at
// start and handed to the app delegate, the background task held while uploading after resigning active,
// and the duplicate filter the front end runs store updates through.
#include <cstdlib>
#include <memory>

#include "analytics/base/user_defaults.h"
#include "analytics/engine/campaigns.h"
#include "analytics/engine/iap_reporter.h"
#include "analytics/engine/lifecycle.h"
#include "analytics/engine/measurement.h"
#include "analytics/support/aeu.h"
#include "platform/dispatch/clock.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"

namespace analytics {

namespace {

constexpr const char* kAttributesReadFailed = "Unable to read attributes of path. Path, error";

MSRMonitor& log() { return MSRMonitor::shared(); }

double now() { return platform::Clock::current()->now(); }

// atoi stops at the first character that is not a digit, so "17.4.1" gives 17. A version that does
// not start with a number gives 0.
int systemMajorVersion() { return std::atoi(platform::DeviceInfo::current().systemVersion.c_str()); }

// The owner of the launch subscription (one per process; subscribing again replaces it).
const int kLaunchObserver = 0;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Launch and application observers

void MSRMeasurement::subscribeForAppDidFinishLaunchingNotifications() {
  auto& center = platform::NotificationCenter::defaultCenter();
  // The address of kLaunchObserver serves as the observer's identity; its value is not used.
  // Removing it first means that a repeated call does not leave two observers handling the same
  // launch.
  center.removeObserver(&kLaunchObserver);
  center.addObserver(&kLaunchObserver, platform::kApplicationDidFinishLaunchingNotification, nullptr,
                     [](const platform::Notification& notification) {
                       handleAppDidFinishLaunching(notification.userInfo);
                     });
}

void MSRMeasurement::handleAppDidFinishLaunching(const platform::Dictionary& userInfo) {
  (void)MSRScreenViewReporter::sharedInstance();
  // A launch that brings no user info ends here. The screen view reporter's shared instance has
  // been requested by then, so that step happens for such launches too.
  if (userInfo.empty()) return;
  auto defaults = MSRUserDefaults::standardUserDefaults();
  MSRLifecycleReporter::handleAppDidFinishLaunching(userInfo, *defaults, systemMajorVersion());
}

std::optional<std::string> MSRMeasurement::deepLinkFromUserActivity(const platform::UserActivity* activity) {
  return MSRDeepLinkFromUserActivity(activity, systemMajorVersion());
}

// ---------------------------------------------------------------------------------------------------
// Opened links

void MSRMeasurement::handleNonFirstOpenEventURL(const std::string& url, double eventTimestampSeconds) {
  // A refusal is silent: the URL is neither queued nor logged. An accepted one goes on without a
  // click time, since none is known here.
  if (!MSRMayHandleNonFirstOpenEventURL(scheduler_->workerQueue()->label())) return;
  handleOpenURL(url, std::nullopt, eventTimestampSeconds);
}

void MSRMeasurement::handleOpenURL(const std::string& url, std::optional<double> clickTimestampMs,
                                   double eventTimestampSeconds) {
  // A string that does not parse, or parses to nothing, is dropped before anything is queued. What
  // goes on is the parsed URL's absolute form, which need not match the input character for
  // character.
  auto parsed = platform::URL::URLWithString(url);
  if (!parsed || parsed->absoluteString().empty()) return;
  handleDeepLink(parsed->absoluteString(), clickTimestampMs, eventTimestampSeconds);
}

void MSRMeasurement::handleDeepLink(const std::string& url, std::optional<double> clickTimestampMs,
                                    double eventTimestampSeconds) {
  // The block runs later on the worker, so it keeps its own copies of the arguments. The null at
  // the end means no extra parameters, unlike the path for deferred links below.
  post("MSRMeasurement:388", [url, clickTimestampMs, eventTimestampSeconds](MSRMeasurement& engine) {
    engine.handleOpenURLOnWorkerQueue(url, clickTimestampMs, eventTimestampSeconds, nullptr);
  });
}

// ---------------------------------------------------------------------------------------------------
// The deferred deep link

bool MSRMeasurement::shouldAllowRequestDeferredDeepLink() {
  auto config = configInForce();
  MSRDeferredDeepLinkFacts facts;
  facts.remoteEnabled = config->isDeferredDeepLinkEnabled();
  auto bundle = platform::Bundle::mainBundle();
  facts.infoPlistSwitch = bundle ? bundle->objectForInfoDictionaryKey(kMSRDeferredDeepLinkInfoPlistKey) : platform::Value();
  facts.maxRetryCount = config->maxDeferredDeepLinkRetryCount();
  if (auto id = identity()) {
    facts.hasLimitedAdTracking = id->hasLimitedAdTracking();
    facts.limitedAdTracking = id->limitedAdTracking();
  }
  return MSRShouldAllowRequestDeferredDeepLink(facts, *persistedConfig_);
}

void MSRMeasurement::requestDeferredDeepLink() {
  auto id = identity();
  // Checked before the pending flag is raised, so leaving here has nothing to reset.
  if (!id || !network_) return;
  auto config = configInForce();
  const bool debugTest = MSRDeferredDeepLinkDebugTest(MSRAEU::isFAS(), platform::ProcessInfo::current().arguments);
  const std::string query =
      MSRDeferredDeepLinkQuery(std::to_string(MSRIdentity::verUravaveziveLibraryVersion()),
                               id->resettableDeviceID().value_or(""), id->appID(),
                               persistedConfig_->deferredDeepLinkRetryCount(), debugTest);
  // The flag is raised before sending and has two places that lower it: the callback when an
  // answer arrives, and the last line of this method when the request was not sent. A new early
  // return in between would leave it set.
  setIsNetworkRequestPending(true);
  network_->setTimeoutInterval(config->networkTimeout());
  // Both are needed: the configuration must permit background sessions and the app must hold a
  // background task at this moment.
  const bool background = config->isNetworkBackgroundSessionEnabled() && hasBackgroundTask();
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  const bool sent = MSRRequestDeferredDeepLink(
      *network_, deferredDeepLinkOrigin_, query, persistedConfig_, scheduler_->workerQueue(), background,
      [weak](std::optional<MSRDeferredDeepLink> link, bool needsSchedule) {
        auto engine = weak.lock();
        if (!engine) return;
        // Lowered first, so that the link handling and the schedule update below do not see this
        // finished request as pending.
        engine->setIsNetworkRequestPending(false);
        if (link) engine->handleDeferredDeepLinkOnWorkerQueue(*link);
        if (needsSchedule) {
          if (auto update = engine->effectiveReports().updateSchedule) update();
        }
      });
  if (!sent) setIsNetworkRequestPending(false);
}

void MSRMeasurement::handleDeferredDeepLinkOnWorkerQueue(const MSRDeferredDeepLink& link) {
  // The time is taken before the two queue hops, so the campaign carries the moment the link
  // arrived. If it arrives at 100 and the main queue gets to it at 103, the event is still stamped
  // 100.
  const double noted = now();
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  // Control goes to the main queue, where the app delegate is called, and then back to the worker
  // for the report. If the delegate call returns false, no campaign is reported.
  platform::DispatchQueue::main()->async([weak, link, noted] {
    // The link came from the network: the app's own open-URL handler decides whether to follow it.
    if (!MSRSendDeepLinkURLToAppDelegateOnMainThread(link.url, link.extraInfo)) return;
    auto engine = weak.lock();
    if (!engine) return;
    engine->post("MSRMeasurement:310", [link, noted](MSRMeasurement& e) {
      // The pointer refers to the block's own copy of the link, so it is valid for the length of
      // this call and must not be kept beyond it.
      e.handleOpenURLOnWorkerQueue(link.url, std::nullopt, noted, &link.extraParameters);
    });
  });
}

// ---------------------------------------------------------------------------------------------------
// Session timeout, background task, files, purchases

void MSRMeasurement::setSessionTimeoutInterval(double seconds) {
  post("MSRMeasurement:1409", [seconds](MSRMeasurement& engine) {
    // Without a session reporter the new interval is dropped; it is not kept for a reporter made
    // later.
    if (auto reporter = engine.sessionReporter()) reporter->setTimeoutSessionInterval(seconds);
  });
}

// The task ID has two homes: the lifecycle reporter once it exists, and the engine's atomic field
// until then. The two methods below make the same choice.
std::uint64_t MSRMeasurement::backgroundUpdateTask() const {
  if (auto reporter = lifecycleReporter()) return reporter->backgroundTask();
  return backgroundUpdateTask_.load();
}

void MSRMeasurement::swapBackgroundTaskWithNewTaskID(std::uint64_t identifier) {
  if (auto reporter = lifecycleReporter()) {
    reporter->swapBackgroundTaskWithNewTaskID(identifier);
    return;
  }
  // The exchange is atomic, so two threads swapping at once get different old values and the same
  // task is not ended twice. Swapping in the invalid ID while 7 is stored ends task 7; if the
  // invalid ID was stored, there is nothing to end.
  const auto old = backgroundUpdateTask_.exchange(identifier);
  if (old == kMSRBackgroundTaskInvalid) return;
  log().logWithLevel(7, 23142, "Cancelling background upload task. Task ID ", platform::Value(static_cast<std::int64_t>(old)));
  platform::Application::shared()->endBackgroundTask(old);
}

void MSRMeasurement::terminateBackgroundTask() {
  if (auto reporter = lifecycleReporter()) {
    reporter->terminateBackgroundTask();
    return;
  }
  // Saving comes before ending the task, because the system may suspend the app soon after its
  // last background task ends and unsaved state could then be lost.
  persistedConfig_->synchronizeToDisk();
  swapBackgroundTaskWithNewTaskID(kMSRBackgroundTaskInvalid);
}

// An empty path returns nothing without a log entry, whereas a path whose attributes cannot be
// read is logged as well.
std::optional<platform::files::Attributes> MSRMeasurement::fileAttributesForPath(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  platform::Error error;
  auto attributes = platform::files::attributes(path, &error);
  if (!attributes) log().logWithLevel(5, 23022, kAttributesReadFailed, platform::Value(path), platform::Value(error));
  return attributes;
}

void MSRMeasurement::filterPurchaseTransactions(
    std::vector<platform::SKPaymentTransactionRef> transactions,
    std::function<void(std::vector<platform::SKPaymentTransactionRef>)> callback) {
  // The list and callback are moved into the block, which has to be mutable so they can be moved
  // on to the filter. The database is looked up when the block runs, not when this method is
  // called.
  post("MSRMeasurement:3380", [transactions = std::move(transactions), callback = std::move(callback)](
                                  MSRMeasurement& engine) mutable {
    // Already on the worker queue: the filter's own hop runs right after this block.
    MSRFilterPurchaseTransactions(engine.database(), engine.scheduler()->workerQueue(), std::move(transactions),
                                  std::move(callback));
  });
}

}  // namespace analytics
