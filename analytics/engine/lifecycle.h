// Lifecycle reports: first open (with the keychain first-open counter), session start, app and OS
// updates, the campaign of a stored launch link, and the background task held while the app uploads after
// resigning active. The reports run on the engine's worker queue and reach the engine only through
// `MSRLifecycleEngine`; the persisted configuration and the standard user defaults are the real stores.
// The background-task identifier is exchanged atomically: the expiration handler, the foreground
// notification and the upload completion may race. Failures are monitor lines; nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/base/persisted_config.h"
#include "analytics/engine/campaigns.h"
#include "analytics/engine/session_reporter.h"
#include "analytics/values/value.h"
#include "platform/foundation/error.h"
#include "platform/system/application.h"

namespace analytics {

class MSRUserDefaults;

inline constexpr const char* kMSRBackgroundTaskName = "MSRAnalyticsMeasurementBackgroundTask";

// What the lifecycle reports need from the engine (its worker queue).
class MSRLifecycleEngine : public MSRCampaignEngine {
 public:
  virtual double initTimestamp() = 0;
  // nullopt with the error when the look-up failed.
  virtual std::optional<bool> containsUserAttribute(const std::string& name, platform::Error* error) = 0;
  virtual void setUserAttribute(const std::shared_ptr<MSRUserAttribute>& attribute) = 0;
  // The keychain value of `identifier` for the main bundle's identifier.
  virtual std::optional<std::string> keychainValue(const std::string& identifier) = 0;
  virtual void upsertKeychainValue(const std::string& value, const std::string& identifier) = 0;
  virtual bool isVersionSameAsOriginalVersion() = 0;
  virtual std::string previousVOVAppID() = 0;
  // The front end's deferred-collection value.
  virtual bool deferredCollection() = 0;
  virtual void clearDeferredCollection() = 0;
  virtual bool efficientEngagementReportingEnabled() = 0;
  virtual bool redundantEngagementRemovalEnabled() = 0;
  virtual bool appInBackgroundParameterEnabled() = 0;
  virtual double attributionCacheTTLInterval() = 0;
  virtual bool shouldAllowAdNetworkRegistration() = 0;
  virtual void addScreenParameters(platform::Dictionary& parameters) = 0;
  virtual std::shared_ptr<MSRSessionReporter> sessionReporter() = 0;
  virtual std::string currentAppVersion() = 0;
  virtual std::string currentOSVersion() = 0;
  // A stored integer property: nullopt with the error when the read failed; an empty inner value when the
  // property is not stored.
  virtual std::optional<std::optional<std::int64_t>> userAttributeInt64(const std::string& name,
                                                                        platform::Error* error) = 0;
  [[nodiscard]] virtual bool deleteUserAttribute(const std::string& name, platform::Error* error) = 0;
  // Number 1, number 0 or nil.
  virtual platform::Value shouldDisableAdPersonalization() = 0;
  // The lifetime count of "_s" in the event aggregates; nullopt with the error when the read failed.
  virtual std::optional<std::int64_t> sessionStartLifetimeCount(platform::Error* error) = 0;
  // For the weekly configuration refresh on activation.
  virtual bool blocklistInternal() = 0;
  virtual double lastRemoteConfigUpdateTimestamp() = 0;
  virtual bool isNetworkReadyForRequest() = 0;
  virtual void fetchRemoteConfig() = 0;
  // Every stored user property's name and last-set time; nullopt with the error when the read failed.
  virtual std::optional<std::vector<std::pair<std::string, double>>> userAttributeSetTimes(platform::Error* error) = 0;
};

// Owned through a shared pointer (the background task's expiration handler holds it weakly).
class MSRLifecycleReporter : public std::enable_shared_from_this<MSRLifecycleReporter> {
 public:
  MSRLifecycleReporter(MSRLifecycleEngine& engine, std::shared_ptr<MSRPersistedConfig> persistedConfig,
                       std::shared_ptr<MSRUserDefaults> userDefaults);

  // (ms div 3,600,000 + 1) × 3,600,000, the division truncating toward zero.
  static std::int64_t timestampMillisRoundedUpToNextHour(std::int64_t milliseconds);

  void reportFirstOpenOnWorkerQueue();
  void reportSessionStartOnWorkerQueue(double timestamp, bool appInBackground);
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void reportStoredCampaignEventOnWorkerQueue(std::optional<double> clickTimestampMs);
  void setPersonalizedAdsUserPropertyOnWorkerQueue();
  void backfillSessionNumber();
  // When the first open was: the set time of "_fot", else the earliest set time of any property; 0 when
  // none is stored (23124) or the read failed (23123).
  double firstOpenTimestamp();
  // Activation: refreshes a configuration a week old or more, only while `blocklistInternal` is on; the
  // check runs through `schedule` (the worker queue).
  void handleAppDidBecomeActive(const std::function<void(std::function<void()>)>& schedule);

  // Resign active: a background task is held (replacing and ending any older one), then `scheduleUpload`
  // runs. Enter foreground ends it.
  void handleAppWillResignActive(const std::function<void()>& scheduleUpload);
  // Observes become-active, will-resign-active and will-enter-foreground on the default notification
  // centre, in that order: `scheduleOnWorker` runs the activation check on the worker queue,
  // `scheduleUpload` queues the upload after resigning. Removed by `unsubscribe` or the destructor.
  void subscribeForAppForegroundBackgroundNotifications(std::function<void(std::function<void()>)> scheduleOnWorker,
                                                        std::function<void()> scheduleUpload);
  void unsubscribe();
  ~MSRLifecycleReporter();
  // Did finish launching: the launch options in the notification's user info may carry a link to store.
  static void handleAppDidFinishLaunching(const platform::Dictionary& userInfo, MSRUserDefaults& defaults,
                                          int systemMajorVersion);
  void handleAppWillEnterForeground();
  void terminateBackgroundTask();
  void swapBackgroundTaskWithNewTaskID(platform::BackgroundTaskIdentifier identifier);
  platform::BackgroundTaskIdentifier backgroundTask() const { return backgroundTask_.load(); }

 private:
  MSRLifecycleEngine& engine_;
  std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  std::shared_ptr<MSRUserDefaults> userDefaults_;
  std::atomic<platform::BackgroundTaskIdentifier> backgroundTask_{platform::kBackgroundTaskInvalid};
};

}  // namespace analytics
