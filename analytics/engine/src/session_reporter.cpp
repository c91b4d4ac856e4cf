/*
 * Tracks user sessions and foreground engagement time and logs both as internal events through the
 * analytics hooks. App and screen callbacks drive it: becoming active resets the engagement marks
 * and may start a session, while screen changes, resigning active and a timer turn the time since
 * a mark into events. The reporting flag, the timeout and the two engagement marks are shared
 * under mutex_, whereas the session number and last activity time live in the persisted config.
 * Activity times use clock time, engagement uses uptime, and the two are not mixed.
 */
#include "analytics/engine/session_reporter.h"

#include <algorithm>
#include <cmath>

#include "analytics/base/hooks.h"
#include "analytics/base/monitor.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/screen_view_reporter.h"
#include "analytics/engine/uptime.h"
#include "platform/dispatch/queue.h"
#include "platform/notifications/notification_center.h"

namespace analytics {

namespace {

// Upper bound for one engagement event: 5000 s of incurred time is reported as 3600000 ms.
constexpr double kMaxEngagementSeconds = 3600;
constexpr double kMinScreenEngagementSeconds = 1;
constexpr const char* kNegativeTimeout = "Received negative timeout session duration. Setting to 0.0 instead.";
constexpr const char* kNegativeEngagement = "Incurred engagement time is negative. Setting to 0.0 instead";
constexpr const char* kSessionStartInactive = "Session start event not logged. Application is not active";
constexpr const char* kEngagementInactive = "User engagement event not logged. Application is not active";
constexpr const char* kBackgroundedInactive = "App backgrounded event not logged. Application is not active";

std::shared_ptr<MSRRemoteConfig> remoteConfig() { return MSRRemoteConfig::current(); }

bool appIsActive() { return MSRScreenViewReporter::sharedInstance()->isAppActive(); }

void logEvent(const char* name, const platform::Dictionary& parameters) {
  MSRAnalyticsHooks::current()->logInternalEvent(kMSRAutoOrigin, name, parameters, std::nullopt);
}

}  // namespace

// The object has to be owned by a shared_ptr, because rescheduleUserEngagementTimer calls
// weak_from_this.
std::shared_ptr<MSRSessionReporter> MSRSessionReporter::initWithPersistedConfig(
    std::shared_ptr<MSRPersistedConfig> config) {
  return std::shared_ptr<MSRSessionReporter>(new MSRSessionReporter(std::move(config)));
}

// The timer is created but not armed here: weak_from_this has no owner to refer to until the
// constructor has returned.
MSRSessionReporter::MSRSessionReporter(std::shared_ptr<MSRPersistedConfig> config)
    : persistedConfig_(std::move(config)),
      userEngagementTimer_(MSRAlarm::create(platform::DispatchQueue::main(), kMSREngagementTimerName)) {
  platform::MutexLock lock(mutex_);
  timeoutSessionInterval_ = remoteConfig()->sessionDefaultTimeoutInterval();
  engagementStartUptime_ = freerideEngagementStartUptime_ = MSRCurrentUptime();
}

MSRSessionReporter::~MSRSessionReporter() { userEngagementTimer_->cancel(); }

bool MSRSessionReporter::isReportingEnabled() const {
  platform::MutexLock lock(mutex_);
  return reportingEnabled_;
}

// Enabling arms the timer only if the app is active and nothing is scheduled yet, so enabling
// twice does not push a running countdown back. The lock is released before the timer is touched.
void MSRSessionReporter::setReportingEnabled(bool enabled) {
  {
    platform::MutexLock lock(mutex_);
    reportingEnabled_ = enabled;
  }
  if (!enabled) {
    userEngagementTimer_->cancel();
  } else if (appIsActive() && !userEngagementTimer_->scheduledTimestamp()) {
    rescheduleUserEngagementTimer();
  }
}

double MSRSessionReporter::timeoutSessionInterval() const {
  platform::MutexLock lock(mutex_);
  return timeoutSessionInterval_;
}

void MSRSessionReporter::setTimeoutSessionInterval(double seconds) {
  if (seconds < 0) {
    MSRMonitor::shared().logWithLevel(3, 33001, kNegativeTimeout);
    seconds = 0;
  }
  platform::MutexLock lock(mutex_);
  timeoutSessionInterval_ = seconds;
}

bool MSRSessionReporter::shouldStartNewSession() { return appIsActive() && isSessionExpired(); }

// The absolute difference means that a clock set far back also expires the session instead of
// keeping it alive. The comparison is strict: with a timeout of 1800 and last activity at 1000,
// the session is still valid at 2800 and expired at 2801.
bool MSRSessionReporter::isSessionExpired() {
  const double idle = std::fabs(MSRCurrentClockTime() - persistedConfig_->lastSessionActivityClockTime());
  return idle > timeoutSessionInterval();
}

// An expired session is left untouched, so shouldStartNewSession can still see that it has
// expired; only a live one has its idle period restarted.
bool MSRSessionReporter::extendSession() {
  if (isSessionExpired()) return false;
  persistedConfig_->setLastSessionActivityClockTime(MSRCurrentClockTime());
  return true;
}

// The session ID is the start time cut to whole seconds, so 1000.9 gives 1000, while the attribute
// itself keeps the full timestamp.
std::shared_ptr<MSRUserAttribute> MSRSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) {
  return MSRUserAttribute::init(kMSRAutoOrigin, kMSRSessionIDKey,
                                MSRValue::initWithInt64(static_cast<std::int64_t>(timestamp)), timestamp);
}

std::shared_ptr<MSRUserAttribute> MSRSessionReporter::sessionNumberProperty() {
  return MSRUserAttribute::init(kMSRAutoOrigin, kMSRSessionNumberKey,
                                MSRValue::initWithInt64(persistedConfig_->sessionNumber()), MSRCurrentClockTime());
}

void MSRSessionReporter::logSessionStartEvent() {
  if (!appIsActive()) {
    MSRMonitor::shared().logWithLevel(7, 33005, kSessionStartInactive);
    return;
  }
  if (!isReportingEnabled()) return;
  // Must run before the session number is read below, as it increments the stored number. It also
  // refreshes the activity time, so the new session does not count as expired straight away.
  updatePropertiesForNewSessionStart();
  const auto sessionID = static_cast<std::int64_t>(MSRCurrentClockTime());
  const std::int64_t sessionNumber = persistedConfig_->sessionNumber();
  // The user properties are set before the event is logged, so they already describe the new
  // session when the event reaches the hooks.
  setSessionID(platform::Value(sessionID), platform::Value(sessionNumber));
  logEvent(kMSRSessionStartEventName,
           platform::Dictionary{{kMSRSessionIDKey, sessionID}, {kMSRSessionNumberKey, sessionNumber}});
}

void MSRSessionReporter::logUserEngagementEvent() { (void)logEngagementEventAndReturnTimeWithScreen(nullptr, false); }

// Returns the reported milliseconds, or 0 if the app is inactive or reporting is off. With
// reporting off no event is logged, yet the marks and the activity time still move and the timer
// is rearmed. isRedundant says that another event will carry the same time.
std::int64_t MSRSessionReporter::logEngagementEventAndReturnTimeWithScreen(const std::shared_ptr<MSRScreen>& screen,
                                                                           bool isRedundant) {
  if (!appIsActive()) {
    MSRMonitor::shared().logWithLevel(7, 33006, kEngagementInactive);
    return 0;
  }
  const bool efficient = remoteConfig()->efficientEngagementReportingEnabled();
  std::int64_t milliseconds = 0;
  if (isReportingEnabled()) {
    const double engaged = std::min(incurredEngagementTime(), kMaxEngagementSeconds);
    milliseconds = static_cast<std::int64_t>(engaged * 1000);
    platform::Dictionary parameters{{kMSREngagementTimeKey, milliseconds}};
    if (screen) {
      for (const auto& [key, value] : MSRScreenParameters(screen)) parameters.set(key, value);
    }
    if (efficient && isRedundant) parameters.set(kMSRFreerideKey, platform::Value(1));
    logEvent(kMSRUserEngagementEventName, parameters);
  }
  {
    platform::MutexLock lock(mutex_);
    engagementStartUptime_ = MSRCurrentUptime();
    // A redundant event leaves the freeride mark alone, so its time is counted again by the next
    // event. With both marks at 100, a redundant event at 130 reports 30000 ms, and a cut at 150
    // still returns 50000 ms.
    if (efficient && !isRedundant) freerideEngagementStartUptime_ = engagementStartUptime_;
  }
  persistedConfig_->setLastSessionActivityClockTime(MSRCurrentClockTime());
  rescheduleUserEngagementTimer();
  return milliseconds;
}

void MSRSessionReporter::logAppBackgroundEvent(std::int64_t milliseconds) {
  if (!isReportingEnabled() || !remoteConfig()->appBackgroundedEventEnabled()) return;
  if (!appIsActive()) {
    MSRMonitor::shared().logWithLevel(7, 33008, kBackgroundedInactive);
    return;
  }
  platform::Dictionary parameters;
  // The time is attached only in efficient mode and only from 1 ms up; otherwise the event goes
  // out without an engagement parameter.
  if (milliseconds >= 1 && remoteConfig()->efficientEngagementReportingEnabled()) {
    parameters.set(kMSREngagementTimeKey, platform::Value(milliseconds));
  }
  logEvent(kMSRAppBackgroundedEventName, parameters);
}

void MSRSessionReporter::handleAppDidBecomeActive() {
  {
    platform::MutexLock lock(mutex_);
    // Restarting both marks keeps the time spent in the background out of the next engagement
    // event.
    engagementStartUptime_ = freerideEngagementStartUptime_ = MSRCurrentUptime();
  }
  rescheduleUserEngagementTimer();
  if (shouldStartNewSession() && isReportingEnabled()) {
    // Replaces the old session's properties first, because logSessionStartEvent can return early
    // without setting new ones.
    setSessionID(platform::Value(), platform::Value());
    logSessionStartEvent();
  }
}

// Has to run while the app still counts as active, since both logging methods check that. With
// redundant removal on, no engagement event is logged and the time moves to the backgrounded
// event.
void MSRSessionReporter::handleAppWillResignActiveWithScreen(const std::shared_ptr<MSRScreen>& screen) {
  auto config = remoteConfig();
  const bool backgroundedEvent = config->appBackgroundedEventEnabled();
  std::int64_t milliseconds;
  if (backgroundedEvent && config->redundantEngagementRemovalEnabled()) {
    milliseconds = cutFreerideEngagementTimeMillis();
  } else {
    milliseconds = logEngagementEventAndReturnTimeWithScreen(screen, backgroundedEvent);
  }
  logAppBackgroundEvent(milliseconds);
  // Must stay last, because logging an engagement event rearms the timer.
  userEngagementTimer_->cancel();
}

void MSRSessionReporter::handleScreenDidChangeFromScreen(const std::shared_ptr<MSRScreen>& previous,
                                                         const std::shared_ptr<MSRScreen>& next) {
  (void)next;
  // A stay under one second logs nothing and moves no mark, so its time is carried into the next
  // engagement event.
  if (!previous || incurredEngagementTime() < kMinScreenEngagementSeconds) return;
  auto config = remoteConfig();
  const bool efficient = config->efficientEngagementReportingEnabled();
  if (efficient && config->redundantEngagementRemovalEnabled()) return;  // the "_vs" carries the time
  (void)logEngagementEventAndReturnTimeWithScreen(previous, efficient);
}

// Each firing logs an engagement event, which calls back here, so the timer repeats while the app
// is active. If the app is inactive when it fires, the chain ends until handleAppDidBecomeActive
// restarts it. The weak pointer keeps the alarm from prolonging the reporter's life, and the
// notification is posted even if the reporter is gone.
void MSRSessionReporter::rescheduleUserEngagementTimer() {
  std::weak_ptr<MSRSessionReporter> weak = weak_from_this();
  userEngagementTimer_->runAfterDelay(remoteConfig()->sessionEventUserEngagementInterval(), [weak] {
    platform::NotificationCenter::defaultCenter().post(kMSRSessionReporterEngagementTimerDidFire);
    if (auto self = weak.lock()) self->logUserEngagementEvent();
  });
}

// Takes mutex_ itself, so callers call it before locking. In efficient mode it measures from the
// freeride mark, which redundant events do not move.
double MSRSessionReporter::incurredEngagementTime() {
  const bool efficient = remoteConfig()->efficientEngagementReportingEnabled();
  double start;
  {
    platform::MutexLock lock(mutex_);
    start = efficient ? freerideEngagementStartUptime_ : engagementStartUptime_;
  }
  const double engaged = MSRCurrentUptime() - start;
  if (engaged < 0) {
    MSRMonitor::shared().logWithLevel(4, 33004, kNegativeEngagement);
    return 0;
  }
  return engaged;
}

// Returns the time since the freeride mark and restarts that mark, so the same span is not handed
// out twice. 2.5 s gives 2500; outside efficient mode the result is 0 and the mark stays.
std::int64_t MSRSessionReporter::cutFreerideEngagementTimeMillis() {
  if (!remoteConfig()->efficientEngagementReportingEnabled()) return 0;
  const auto milliseconds = static_cast<std::int64_t>(incurredEngagementTime() * 1000);
  platform::MutexLock lock(mutex_);
  freerideEngagementStartUptime_ = MSRCurrentUptime();
  return milliseconds;
}

void MSRSessionReporter::updatePropertiesForNewSessionStart() {
  persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
  persistedConfig_->setLastSessionActivityClockTime(MSRCurrentClockTime());
}

void MSRSessionReporter::setSessionID(const platform::Value& sessionID, const platform::Value& sessionNumber) {
  auto hooks = MSRAnalyticsHooks::current();
  hooks->setInternalUserProperty(kMSRSessionIDKey, sessionID, kMSRAutoOrigin);
  hooks->setInternalUserProperty(kMSRSessionNumberKey, sessionNumber, kMSRAutoOrigin);
}

// Only builds the event: nothing is logged and no stored session state changes. The ID is cut to
// whole seconds as in sessionIDPropertyWithTimestamp, so the same timestamp yields the same ID in
// both.
std::shared_ptr<MSREvent> MSRReportSessionStart(const platform::Value& sessionNumber, bool appInBackground,
                                                double timestamp) {
  platform::Dictionary parameters{{kMSRSessionIDKey, static_cast<std::int64_t>(timestamp)},
                                  {kMSRSessionNumberKey, sessionNumber}};
  if (appInBackground) parameters.set(kMSRAppInBackgroundKey, platform::Value(1));
  return MSREvent::init(kMSRAutoOrigin, false, kMSRSessionStartEventName, timestamp, 0, parameters);
}

}  // namespace analytics
