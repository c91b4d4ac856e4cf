/*
 * Turns app lifecycle moments into analytics events, user properties and background-task handling
 * on behalf of an engine. The first-open path is the centre: it sets and verifies two properties,
 * logs the first-open event, then starts a session and reports a stored campaign link. Version
 * changes, the ad personalization property and the session number are handled by comparing stored
 * state with current state. Notification observers drive configuration refresh, saving to disk and
 * uploads. They hold weak references, so the reporter must be owned by a shared_ptr before it
 * subscribes.
 */
#include "analytics/engine/lifecycle.h"

#include <charconv>
#include <cmath>

#include "analytics/base/hooks.h"
#include "analytics/base/monitor.h"
#include "analytics/base/user_defaults.h"
#include "analytics/engine/uptime.h"
#include "platform/notifications/notification_center.h"
#include "platform/store/payments.h"

namespace analytics {

namespace {

using platform::Dictionary;
using platform::Value;

constexpr std::int64_t kHourMs = 3'600'000;
constexpr const char* kOriginAuto = "auto";
constexpr const char* kFirstOpenEvent = "_f";
constexpr const char* kEngagementEvent = "_e";
constexpr const char* kSessionStartEvent = "_s";
constexpr const char* kAppUpdateEvent = "_au";
constexpr const char* kOSUpdateEvent = "_ou";
constexpr const char* kFirstOpenTimeProperty = "_fot";
constexpr const char* kFirstOpenAfterInstallProperty = "_fi";
// Serves two roles: the keychain key that holds the counter, and the event parameter that carries
// it on the first-open event.
constexpr const char* kFirstOpenCounter = "_pfo";
constexpr const char* kPreviousAppIDParameter = "_pgmp";
constexpr const char* kUpdateWithAnalyticsParameter = "_uwa";
constexpr const char* kDeferredCollectionParameter = "_dac";
constexpr const char* kEngagementTimeParameter = "_et";
constexpr const char* kFreerideParameter = "_fr";
constexpr const char* kPreviousVersionParameter = "_pv";
constexpr const char* kPreviousOSParameter = "_po";
constexpr const char* kNotSet = "(not set)";

constexpr const char* kQueryFirstOpenFailed = "Failed to query first open property. Error";
constexpr const char* kQueryFiAfterSetFailed = "Failed to query first open after install property after setting it. Error";
constexpr const char* kSetFiFailed = "Failed to set first open after install property";
constexpr const char* kQueryFotAfterSetFailed = "Failed to query first open property after setting it. Error";
constexpr const char* kSetFotFailed = "Failed to set first open property";
constexpr const char* kAdNetworkOptOut = "Opted out of registration for ad network attribution";
constexpr const char* kResignActive = "App will resign active state. Scheduling data upload";
constexpr const char* kTaskStarted = "Background task started. Task ID";
constexpr const char* kTaskCancelled = "Cancelling background upload task. Task ID ";
constexpr const char* kPersonalizedAdsProperty = "_npa";
constexpr const char* kReadNpaFailed = "Unable to read personalized ads user property. Error";
constexpr const char* kNpaRemoved = "No value set for personalized ads. Removing user property.";
constexpr const char* kNpaRemoveFailed = "Unable to remove personalized ads user property in the database. Error";
constexpr const char* kAggregatesFailed = "Unable to query event aggregates. Name, error";
constexpr const char* kSessionStartDisplayName = "session_start";
constexpr const char* kFetchPending = "Network operation is pending. Ignoring request to fetch configuration";
// Seven days in seconds: 7 * 86,400 = 604,800.
constexpr double kConfigurationRefreshSeconds = 604'800;
constexpr const char* kNoPropertiesMessage = "Cannot extract first open timestamp. Empty user properties";
constexpr const char* kPropertiesReadFailed = "Unable to query current user properties. Error";

// Parses the whole string as a decimal number. Absent text, trailing characters such as "12a", and
// values that overflow 64 bits all yield 0, so callers can't tell these from a stored "0". A
// negative number does parse, which is why callers test for counter < 1 and not for 0.
std::int64_t counterValue(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  return ec == std::errc() && end == text->data() + text->size() ? v : 0;
}

// Builds an integer attribute with the automatic origin. The timestamp is in seconds, while the
// value can be in another unit, as with the first-open time in milliseconds.
std::shared_ptr<MSRUserAttribute> property(const char* name, std::int64_t value, double timestamp) {
  return MSRUserAttribute::init(kOriginAuto, name, MSRValue::initWithInt64(value), timestamp);
}

}  // namespace

// persistedConfig is dereferenced without a check throughout, so it must not be null. userDefaults
// may be null, in which case stored campaign links are not reported.
MSRLifecycleReporter::MSRLifecycleReporter(MSRLifecycleEngine& engine,
                                           std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                           std::shared_ptr<MSRUserDefaults> userDefaults)
    : engine_(engine), persistedConfig_(std::move(persistedConfig)), userDefaults_(std::move(userDefaults)) {}

// Moves to the next hour boundary even when the input is already on one: 1 gives 3,600,000, and
// 3,600,000 gives 7,200,000.
std::int64_t MSRLifecycleReporter::timestampMillisRoundedUpToNextHour(std::int64_t milliseconds) {
  return (milliseconds / kHourMs + 1) * kHourMs;
}

// The presence of the first-open time property decides the path. If it exists, only a session
// start may be logged; if not, the full first-open sequence runs. The read has three outcomes: an
// empty optional means the query failed, otherwise the inner bool says whether the property
// exists. A failed query ends the call, since treating it as absent could log a second first open.
void MSRLifecycleReporter::reportFirstOpenOnWorkerQueue() {
  auto& monitor = MSRMonitor::shared();
  platform::Error error;
  auto hasFirstOpen = engine_.containsUserAttribute(kFirstOpenTimeProperty, &error);
  if (!hasFirstOpen) {
    monitor.logWithLevel(1, 23019, kQueryFirstOpenFailed, Value(error));
    return;
  }
  const std::int64_t counter = counterValue(engine_.keychainValue(kFirstOpenCounter));
  const double initTimestamp = engine_.initTimestamp();
  // The app was opened before. A missing, unreadable or zero keychain counter is set to "1", so
  // later reads of it see at least one open.
  if (*hasFirstOpen) {
    if (counter < 1) engine_.upsertKeychainValue("1", kFirstOpenCounter);
    engine_.clearDeferredCollection();
    reportSessionStartOnWorkerQueue(initTimestamp, false);
    persistedConfig_->setLoadTimestampValue(Value());
    return;
  }

  // The value is 1 when the counter shows an earlier open or when the running version is the
  // original one, otherwise 0. The event later carries the opposite, 1 - fi: a counter of 0 on an
  // updated version gives fi = 0 and an update parameter of 1.
  const std::int64_t fi = counter >= 1 ? 1 : (engine_.isVersionSameAsOriginalVersion() ? 1 : 0);
  const std::int64_t storedFirstOpenMs = persistedConfig_->firstOpenTimestampMilliseconds();
  // A first-open time kept in the persisted configuration takes precedence over the current start
  // time. It is stored in milliseconds, so it is divided by 1000 to match the seconds used for
  // attributes.
  engine_.setUserAttribute(property(kFirstOpenAfterInstallProperty, fi,
                                    storedFirstOpenMs != 0 ? static_cast<double>(storedFirstOpenMs) / 1000.0
                                                           : initTimestamp));
  error = {};
  // The result of the write is checked by reading the property back. Stopping here leaves the
  // first-open time property unset, so a later call goes through the whole sequence again.
  auto hasFi = engine_.containsUserAttribute(kFirstOpenAfterInstallProperty, &error);
  if (!hasFi) {
    monitor.logWithLevel(1, 23161, kQueryFiAfterSetFailed, Value(error));
    return;
  }
  if (!*hasFi) {
    monitor.logWithLevel(1, 23162, kSetFiFailed);
    return;
  }

  // The property's value is rounded up to the hour, but its set time keeps the exact start time.
  // firstOpenTimestamp() returns that set time, not the rounded value.
  const auto firstOpenMs = static_cast<std::int64_t>(initTimestamp * 1000.0);
  engine_.setUserAttribute(
      property(kFirstOpenTimeProperty, timestampMillisRoundedUpToNextHour(firstOpenMs), initTimestamp));
  error = {};
  // No first-open event is logged unless this property can be read back, because its presence is
  // what stops later calls from logging the event again.
  auto hasFot = engine_.containsUserAttribute(kFirstOpenTimeProperty, &error);
  if (!hasFot) {
    monitor.logWithLevel(1, 23020, kQueryFotAfterSetFailed, Value(error));
    return;
  }
  if (!*hasFot) {
    monitor.logWithLevel(1, 23021, kSetFotFailed);
    return;
  }

  Dictionary parameters;
  if (auto previous = engine_.previousVOVAppID(); !previous.empty()) parameters.set(kPreviousAppIDParameter, previous);
  // A negative counter is reported as 0.
  parameters.set(kFirstOpenCounter, counter < 1 ? std::int64_t{0} : counter);
  parameters.set(kUpdateWithAnalyticsParameter, 1 - fi);
  // The deferred-collection flag must be read before clearDeferredCollection() below, or the
  // parameter would be lost.
  if (engine_.deferredCollection()) parameters.set(kDeferredCollectionParameter, std::int64_t{1});
  const bool efficient = engine_.efficientEngagementReportingEnabled();
  if (efficient) parameters.set(kEngagementTimeParameter, std::int64_t{1});
  engine_.addScreenParameters(parameters);
  engine_.handleInternalEvent(kFirstOpenEvent, kOriginAuto, parameters, initTimestamp);

  engine_.clearDeferredCollection();
  persistedConfig_->setLoadTimestampValue(Value());
  reportSessionStartOnWorkerQueue(initTimestamp, false);

  // This separate engagement event follows the session start and carries an engagement time of 1.
  // It is skipped when the engine removes redundant engagement events.
  if (!engine_.redundantEngagementRemovalEnabled()) {
    Dictionary engagement{{kEngagementTimeParameter, std::int64_t{1}}};
    if (efficient) engagement.set(kFreerideParameter, std::int64_t{1});
    engine_.addScreenParameters(engagement);
    engine_.handleInternalEvent(kEngagementEvent, kOriginAuto, engagement, initTimestamp);
  }
  persistedConfig_->setFirstOpenTimestampMilliseconds(firstOpenMs);
  // The click time is passed in milliseconds, one less than the first open, so the campaign click
  // comes before the open it led to.
  reportStoredCampaignEventOnWorkerQueue(static_cast<double>(firstOpenMs - 1));
  if (engine_.shouldAllowAdNetworkRegistration()) {
    platform::SKAdNetwork::registerAppForAdNetworkAttribution();
  } else {
    monitor.logWithLevel(7, 23217, kAdNetworkOptOut);
  }
}

// Does nothing unless a session reporter exists and its session has expired, so callers can invoke
// it freely. The timestamp is in seconds.
void MSRLifecycleReporter::reportSessionStartOnWorkerQueue(double timestamp, bool appInBackground) {
  auto reporter = engine_.sessionReporter();
  if (!reporter || !reporter->isSessionExpired()) return;
  // The session state is renewed before the identifier and number are read, so that the attributes
  // and the event describe the new session and not the expired one.
  reporter->updatePropertiesForNewSessionStart();
  engine_.setUserAttribute(reporter->sessionIDPropertyWithTimestamp(timestamp));
  engine_.setUserAttribute(reporter->sessionNumberProperty());
  // The session identifier is the start time cut to whole seconds: 1000.9 becomes 1000.
  Dictionary parameters{{kMSRSessionIDKey, static_cast<std::int64_t>(timestamp)},
                        {kMSRSessionNumberKey, persistedConfig_->sessionNumber()}};
  if (appInBackground && engine_.appInBackgroundParameterEnabled()) {
    parameters.set(kMSRAppInBackgroundKey, std::int64_t{1});
  }
  engine_.handleInternalEvent(kSessionStartEvent, kOriginAuto, parameters, timestamp);
}

// Compares the running version with the stored one and logs an event carrying the old version.
// With "1.0" stored and "1.1" running, "1.1" is saved and the event carries "1.0".
void MSRLifecycleReporter::reportAppUpdateOnWorkerQueue() {
  const std::string current = engine_.currentAppVersion();
  const std::string previous = persistedConfig_->appVersion().value_or("");
  if (current == previous) return;
  // Saved before logging, so the next call sees equal versions and does not report the same change
  // twice.
  persistedConfig_->setAppVersion(current);
  if (previous.empty()) return;  // a first run only stores the version
  MSRAnalyticsHooks::current()->logInternalEvent(kOriginAuto, kAppUpdateEvent,
                                                 Dictionary{{kPreviousVersionParameter, previous}}, std::nullopt);
}

// Follows the same steps as the app update check. When no earlier OS version is stored, the
// current one is saved as a baseline and no event is logged.
void MSRLifecycleReporter::reportOSUpdateOnWorkerQueue() {
  const std::string current = engine_.currentOSVersion();
  const std::string previous = persistedConfig_->osVersion().value_or("");
  if (current == previous) return;
  persistedConfig_->setOSVersion(current);
  if (previous.empty()) return;
  MSRAnalyticsHooks::current()->logInternalEvent(kOriginAuto, kOSUpdateEvent,
                                                 Dictionary{{kPreviousOSParameter, previous}}, std::nullopt);
}

// Reports a saved deep link once, then forgets it. The optional click time is in milliseconds and
// is passed on as given, while the stored link time is in seconds. A missing or non-numeric stored
// time counts as 0, so the link's age is then measured from the start of the clock.
void MSRLifecycleReporter::reportStoredCampaignEventOnWorkerQueue(std::optional<double> clickTimestampMs) {
  if (!userDefaults_) return;
  const Value link = userDefaults_->objectForKey(kMSRStoredDeepLinkKey);
  if (!link.isString() || link.stringValue().empty()) return;
  const Value storedAt = userDefaults_->objectForKey(kMSRStoredDeepLinkTimestampKey);
  const double storedSeconds = storedAt.isNumber() ? storedAt.doubleValue() : 0;
  std::string url = link.stringValue();
  Dictionary extra;
  // The absolute difference also expires links stamped too far in the future, for example after
  // the clock was set back. An expired link still produces a report, but with placeholder values
  // in place of its URL, source and medium.
  if (std::fabs(MSRCurrentClockTime() - storedSeconds) > engine_.attributionCacheTTLInterval()) {
    extra.set("utm_source", kNotSet);
    extra.set("utm_medium", kNotSet);
    extra.set(kMSRCampaignCountParameter, std::int64_t{1});
    url = kNotSet;
  } else {
    const auto storedMs = static_cast<std::int64_t>(storedSeconds * 1000.0);
    // Integer division cuts the time to the start of its hour, then one more hour is taken off:
    // 9,000,000 ms becomes 7,200,000 and then 3,600,000.
    extra.set(kMSRCampaignCountParameter, storedMs / kHourMs * kHourMs - kHourMs);
  }
  // Both keys are removed before reporting, whether or not the link has expired, so a later call
  // finds nothing to report.
  userDefaults_->removeObjectForKey(kMSRStoredDeepLinkKey);
  userDefaults_->removeObjectForKey(kMSRStoredDeepLinkTimestampKey);
  MSRReportCampaign(engine_, url, clickTimestampMs, storedSeconds, &extra);
}

// Brings the stored property in line with the current setting. The outer optional is empty when
// the read failed, and the inner one is empty when no property is stored.
void MSRLifecycleReporter::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  auto& monitor = MSRMonitor::shared();
  platform::Error error;
  auto stored = engine_.userAttributeInt64(kPersonalizedAdsProperty, &error);
  if (!stored) {
    monitor.logWithLevel(1, 23172, kReadNpaFailed, Value(error));
    return;
  }
  const Value setting = engine_.shouldDisableAdPersonalization();
  // A non-numeric setting means no preference, so a stored property is deleted; if none is stored
  // there is nothing to do.
  if (!setting.isNumber()) {
    if (!stored->has_value()) return;
    error = {};
    if (engine_.deleteUserAttribute(kPersonalizedAdsProperty, &error)) {
      monitor.logWithLevel(4, 23180, kNpaRemoved);
    } else {
      monitor.logWithLevel(1, 23173, kNpaRemoveFailed, Value(error));
    }
    return;
  }
  // An unchanged value is not written again, which keeps the property's original set time.
  if (stored->has_value() && **stored == setting.longLongValue()) return;
  engine_.setUserAttribute(property(kPersonalizedAdsProperty, setting.longLongValue(), MSRCurrentClockTime()));
}

// Returns the set time of the first-open property in seconds. Without that property it falls back
// to the earliest set time of any property. It returns 0 when the query fails or there are no
// properties, so callers must treat 0 as unknown.
double MSRLifecycleReporter::firstOpenTimestamp() {
  platform::Error error;
  auto properties = engine_.userAttributeSetTimes(&error);
  if (!properties) {
    MSRMonitor::shared().logWithLevel(1, 23123, kPropertiesReadFailed, Value(error));
    return 0;
  }
  if (properties->empty()) {
    MSRMonitor::shared().logWithLevel(2, 23124, kNoPropertiesMessage);
    return 0;
  }
  std::optional<double> earliest;
  for (const auto& [name, setTime] : *properties) {
    if (name == kFirstOpenTimeProperty) return setTime;
    if (!earliest || setTime < *earliest) earliest = setTime;
  }
  // The set is not empty here, so the loop has filled this in.
  return *earliest;
}

// A session number of 0 means not yet known, and is then filled from the lifetime count of session
// starts. A failed query leaves it at 0, so a later call can try again.
void MSRLifecycleReporter::backfillSessionNumber() {
  if (persistedConfig_->sessionNumber() != 0) return;
  platform::Error error;
  auto count = engine_.sessionStartLifetimeCount(&error);
  if (!count) {
    MSRMonitor::shared().logWithLevel(1, 23063, kAggregatesFailed, Value(kSessionStartDisplayName), Value(error));
    return;
  }
  persistedConfig_->setSessionNumber(static_cast<std::int32_t>(*count));
}

// Queues a configuration refresh through the given scheduler. The age check runs inside the queued
// work, so it uses the time and engine state at that moment, and the weak reference lets the work
// end quietly if the reporter is gone.
void MSRLifecycleReporter::handleAppDidBecomeActive(const std::function<void(std::function<void()>)>& schedule) {
  if (!engine_.blocklistInternal() || !schedule) return;
  std::weak_ptr<MSRLifecycleReporter> weak = weak_from_this();
  schedule([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto& engine = self->engine_;
    // A last update less than seven days away in either direction counts as fresh, so a small
    // clock change does not trigger a fetch.
    if (std::fabs(MSRCurrentClockTime() - engine.lastRemoteConfigUpdateTimestamp()) < kConfigurationRefreshSeconds) {
      return;
    }
    if (engine.isNetworkReadyForRequest()) {
      engine.fetchRemoteConfig();
    } else {
      MSRMonitor::shared().logWithLevel(8, 23143, kFetchPending);
    }
  });
}

void MSRLifecycleReporter::handleAppWillResignActive(const std::function<void()>& scheduleUpload) {
  // Saved first, so the state is on disk even if the app is suspended before the upload runs.
  persistedConfig_->synchronizeToDisk();
  auto& monitor = MSRMonitor::shared();
  monitor.logWithLevel(8, 23144, kResignActive);
  std::weak_ptr<MSRLifecycleReporter> weak = weak_from_this();
  // The handler runs if the system's background time runs out. It must end the task, because the
  // system may kill an app that leaves an expired one open.
  const auto task = platform::Application::shared()->beginBackgroundTask(kMSRBackgroundTaskName, [weak] {
    if (auto self = weak.lock()) self->terminateBackgroundTask();
  });
  swapBackgroundTaskWithNewTaskID(task);
  monitor.logWithLevel(8, 23145, kTaskStarted, Value(static_cast<std::int64_t>(task)));
  // Scheduled after the task has begun, so the upload is covered by the extra background time. The
  // task stays open until the app returns to the foreground, time runs out or a newer task
  // replaces it.
  if (scheduleUpload) scheduleUpload();
}

void MSRLifecycleReporter::handleAppWillEnterForeground() { terminateBackgroundTask(); }

// All three observers are registered under this object, which lets unsubscribe() remove them
// together. The handlers lock a weak reference, so a notification that arrives late does nothing
// once the reporter is gone.
void MSRLifecycleReporter::subscribeForAppForegroundBackgroundNotifications(
    std::function<void(std::function<void()>)> scheduleOnWorker, std::function<void()> scheduleUpload) {
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<MSRLifecycleReporter> weak = weak_from_this();
  center.addObserver(this, platform::kApplicationDidBecomeActiveNotification, nullptr,
                     [weak, scheduleOnWorker](const platform::Notification&) {
                       if (auto self = weak.lock()) self->handleAppDidBecomeActive(scheduleOnWorker);
                     });
  center.addObserver(this, platform::kApplicationWillResignActiveNotification, nullptr,
                     [weak, scheduleUpload](const platform::Notification&) {
                       if (auto self = weak.lock()) self->handleAppWillResignActive(scheduleUpload);
                     });
  center.addObserver(this, platform::kApplicationWillEnterForegroundNotification, nullptr,
                     [weak](const platform::Notification&) {
                       if (auto self = weak.lock()) self->handleAppWillEnterForeground();
                     });
}

void MSRLifecycleReporter::unsubscribe() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

MSRLifecycleReporter::~MSRLifecycleReporter() { unsubscribe(); }

void MSRLifecycleReporter::handleAppDidFinishLaunching(const Dictionary& userInfo, MSRUserDefaults& defaults,
                                                       int systemMajorVersion) {
  if (userInfo.empty()) return;
  MSRHandleStoredURLAfterAppLaunch(userInfo, defaults, systemMajorVersion, MSRCurrentClockTime());
}

// Saves before ending the task, since the system may suspend the app as soon as the task ends.
// Calling it with no open task only saves.
void MSRLifecycleReporter::terminateBackgroundTask() {
  persistedConfig_->synchronizeToDisk();
  swapBackgroundTaskWithNewTaskID(platform::kBackgroundTaskInvalid);
}

// Stores the new identifier and ends the one it replaces, so at most one task is held at a time.
// Passing the invalid identifier just ends the current task.
void MSRLifecycleReporter::swapBackgroundTaskWithNewTaskID(platform::BackgroundTaskIdentifier identifier) {
  // The exchange returns the old identifier as it stores the new one, so a repeated termination
  // finds the invalid value and does not end the same task twice.
  const auto old = backgroundTask_.exchange(identifier);
  if (old == platform::kBackgroundTaskInvalid) return;
  MSRMonitor::shared().logWithLevel(7, 23142, kTaskCancelled, Value(static_cast<std::int64_t>(old)));
  platform::Application::shared()->endBackgroundTask(old);
}

}  // namespace analytics
