// The engine's own lifecycle reporter: the bridge that answers `MSRLifecycleEngine` from the engine's
// store, configuration, identity and front end, and the report hooks it fills where the process set none.
#include <limits>

#include "analytics/base/user_defaults.h"
#include "analytics/engine/iap_reporter.h"
#include "analytics/engine/lifecycle.h"
#include "analytics/engine/measurement.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/support/environment.h"
#include "analytics/support/keychain_wrapper.h"
#include "platform/system/bundle.h"

namespace analytics {

namespace {

constexpr const char* kSessionStartEventName = "_s";

}  // namespace

// Holds the engine weakly: the engine owns the bridge and the reporter that refers to it.
class MSRMeasurementLifecycleBridge final : public MSRLifecycleEngine {
 public:
  explicit MSRMeasurementLifecycleBridge(std::weak_ptr<MSRMeasurement> engine) : engine_(std::move(engine)) {}

  std::int64_t firstOpenTimestampMilliseconds() override {
    auto engine = engine_.lock();
    return engine ? engine->persistedConfig()->firstOpenTimestampMilliseconds() : 0;
  }
  // Authorized consent is enough on its own. Otherwise the advertising ID decides: it must be
  // present, non-empty and different from kMSRZeroAdvertisingID. Without an engine or identity the
  // answer is no.
  bool shouldAllowClickID() override {
    auto engine = engine_.lock();
    auto identity = engine ? engine->identity() : nullptr;
    if (!identity) return false;
    if (identity->appleConsentStatus() == kMSRATTStatusAuthorized) return true;
    auto advertisingID = identity->resettableDeviceID();
    return advertisingID && !advertisingID->empty() && *advertisingID != kMSRZeroAdvertisingID;
  }
  void setUserPropertyInDatabase(const std::string& name, const platform::Value& value, const std::string& origin,
                                 double timestamp) override {
    auto engine = engine_.lock();
    if (!engine) return;
    // The attribute can come back null, in which case nothing is written and the caller is not
    // told.
    auto attribute = MSRUserAttribute::init(origin, name, MSRValue::valueFromObject(value), timestamp);
    if (attribute) (void)engine->setUserPropertyInDatabaseOnWorkerQueue(attribute);
  }
  void handleInternalEvent(const std::string& name, const std::string& origin, const platform::Dictionary& parameters,
                           double timestamp) override {
    auto engine = engine_.lock();
    if (!engine) return;
    engine->handleInternalEventOnWorkerQueue(MSREvent::init(origin, false, name, timestamp, 0, parameters));
  }
  double initTimestamp() override {
    auto engine = engine_.lock();
    return engine ? engine->initTimestamp() : 0;
  }
  // An empty result means the question could not be answered, for instance because there is no
  // database. It must not be read as "the attribute does not exist".
  std::optional<bool> containsUserAttribute(const std::string& name, platform::Error* error) override {
    auto database = databaseOrError(error);
    if (!database) return std::nullopt;
    return containsUserAttributeWithName(*database, name, error);
  }
  void setUserAttribute(const std::shared_ptr<MSRUserAttribute>& attribute) override {
    if (auto engine = engine_.lock()) engine->setUserAttributeOnWorkerQueue(attribute);
  }
  // Keychain access depends on the main bundle's identifier and not on the engine, so it keeps
  // working after the engine is gone. Without an identifier a read gives nothing and a write is
  // skipped.
  std::optional<std::string> keychainValue(const std::string& identifier) override {
    auto bundleID = mainBundleIdentifier();
    if (!bundleID) return std::nullopt;
    return MSRKeychainWrapper::keychainValueWithIdentifier(identifier, *bundleID);
  }
  void upsertKeychainValue(const std::string& value, const std::string& identifier) override {
    auto bundleID = mainBundleIdentifier();
    if (bundleID) (void)MSRKeychainWrapper::upsertKeychainValue(platform::Value(value), identifier, *bundleID);
  }
  bool isVersionSameAsOriginalVersion() override { return MSRIsVersionSameAsOriginalVersion(); }
  // A missing engine and a missing previous ID both come out as an empty string, so the caller
  // cannot tell them apart.
  std::string previousVOVAppID() override {
    auto engine = engine_.lock();
    return engine ? engine->previousVOVAppID().value_or("") : "";
  }
  bool deferredCollection() override {
    auto engine = engine_.lock();
    if (!engine) return false;
    // The stored setting counts only if it is a number: unset or of another type reads as false,
    // and so does a numeric zero.
    platform::Value value = engine->frontEnd()->deferredAnalyticsCollection();
    return value.isNumber() && value.boolValue();
  }
  void clearDeferredCollection() override {
    if (auto engine = engine_.lock()) engine->frontEnd()->setDeferredAnalyticsCollection(platform::Value());
  }
  // These switches are read through config() at the time of the call and not cached in the bridge,
  // so a caller can get a different answer once another configuration is in force.
  bool efficientEngagementReportingEnabled() override { return config()->efficientEngagementReportingEnabled(); }
  bool redundantEngagementRemovalEnabled() override { return config()->redundantEngagementRemovalEnabled(); }
  bool appInBackgroundParameterEnabled() override { return config()->appInBackgroundParameterEnabled(); }
  double attributionCacheTTLInterval() override { return config()->attributionCacheTTLInterval(); }
  bool shouldAllowAdNetworkRegistration() override {
    auto engine = engine_.lock();
    return engine && engine->shouldAllowAdNetworkRegistration();
  }
  void addScreenParameters(platform::Dictionary& parameters) override {
    auto reporter = MSRScreenViewReporter::sharedInstance();
    if (!reporter) return;
    for (const auto& entry : reporter->screenParameters()) {
      // Values already in the dictionary win. If the caller has set a key that the screen reporter
      // also supplies, the caller's value stays and just the missing keys are added.
      if (!parameters.contains(entry.first)) parameters.set(entry.first, entry.second);
    }
  }
  std::shared_ptr<MSRSessionReporter> sessionReporter() override {
    auto engine = engine_.lock();
    return engine ? engine->sessionReporter() : nullptr;
  }
  std::string currentAppVersion() override {
    auto engine = engine_.lock();
    auto identity = engine ? engine->identity() : nullptr;
    return identity ? identity->appVersion() : "";
  }
  std::string currentOSVersion() override { return MSREnvironmentInfo::sharedInstance().deviceOSVersion(); }
  // The two levels of optional separate three outcomes. An empty outer value means the read
  // failed; a filled outer value holding an empty inner one means the read worked but found no
  // integer; otherwise the number is inside. A stored integer 5 gives 5, and a stored text gives
  // the empty inner value.
  std::optional<std::optional<std::int64_t>> userAttributeInt64(const std::string& name,
                                                                platform::Error* error) override {
    auto database = databaseOrError(error);
    if (!database) return std::nullopt;
    // A local error is used because the caller may pass null, and the code below still has to tell
    // a failed read from an attribute that is not there.
    platform::Error readError;
    auto attribute = userAttributeWithName(*database, name, &readError);
    if (!attribute) {
      if (readError.code != 0) {
        if (error) *error = readError;
        return std::nullopt;
      }
      // The inner type is spelled out on purpose. Returning std::nullopt here would empty the
      // outer optional and turn "not set" into "read failed".
      return std::optional<std::int64_t>();
    }
    // An attribute without a value, or with one of another type, is treated as not set and is no
    // error.
    if (!attribute->value() || attribute->value()->valueType() != MSRValue::kInt64) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(attribute->value()->int64Value());
  }
  bool deleteUserAttribute(const std::string& name, platform::Error* error) override {
    auto database = databaseOrError(error);
    return database && deleteUserAttributeWithName(*database, name, error);
  }
  // An empty Value stands for "unknown" when the engine is gone, which differs from an explicit
  // false.
  platform::Value shouldDisableAdPersonalization() override {
    auto engine = engine_.lock();
    return engine ? engine->shouldDisableAdPersonalization() : platform::Value();
  }
  std::optional<std::int64_t> sessionStartLifetimeCount(platform::Error* error) override {
    auto database = databaseOrError(error);
    if (!database) return std::nullopt;
    platform::Error readError;
    auto aggregates = eventAggregatesWithName(*database, kSessionStartEventName, &readError);
    // No aggregates and no error means that this event has not been recorded, so the count is 0.
    // With an error the count is unknown and the result is empty. Callers must keep the two apart,
    // or a failed read would look like a first session.
    if (!aggregates) {
      if (readError.code != 0) {
        if (error) *error = readError;
        return std::nullopt;
      }
      return 0;
    }
    return aggregates->lifetimeCount();
  }
  bool blocklistInternal() override { return config()->blocklistInternal(); }
  double lastRemoteConfigUpdateTimestamp() override { return config()->lastRemoteConfigUpdateTimestamp(); }
  bool isNetworkReadyForRequest() override {
    auto engine = engine_.lock();
    return engine && engine->isNetworkReadyForRequest();
  }
  void fetchRemoteConfig() override {
    if (auto engine = engine_.lock()) engine->fetchRemoteConfig();
  }
  std::optional<std::vector<std::pair<std::string, double>>> userAttributeSetTimes(platform::Error* error) override {
    auto database = databaseOrError(error);
    if (!database) return std::nullopt;
    auto attributes = userAttributesIncludingInternal(*database, true, error);
    // A failed read gives an empty optional, while a store without attributes gives an empty list.
    if (!attributes) return std::nullopt;
    std::vector<std::pair<std::string, double>> times;
    for (const auto& attribute : *attributes) times.emplace_back(attribute->name(), attribute->lastSetTimestamp());
    return times;
  }

 private:
  // A bundle whose identifier is empty is treated like a missing bundle, so keychain calls are not
  // made with an empty name.
  static std::optional<std::string> mainBundleIdentifier() {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle || bundle->bundleIdentifier().empty()) return std::nullopt;
    return bundle->bundleIdentifier();
  }
  // Falls back to the process-wide configuration once the engine is gone. The switch methods above
  // dereference the result without a check, so both sources have to return a non-null pointer.
  std::shared_ptr<MSRRemoteConfig> config() {
    auto engine = engine_.lock();
    return engine ? engine->configInForce() : MSRMeasurement::remoteConfig();
  }
  // Gives the database, or null with the error filled in when the caller passed one. It leaves the
  // error untouched on success, so callers that pass it on still get the error of their own read.
  std::shared_ptr<MSRDatabase> databaseOrError(platform::Error* error) {
    auto engine = engine_.lock();
    auto database = engine ? engine->database() : nullptr;
    if (!database && error) {
      error->code = 1;
      error->domain = "MSRMeasurement";
    }
    return database;
  }

  std::weak_ptr<MSRMeasurement> engine_;
};

// The reporter is given a reference to the bridge, so the bridge is made first and has to live as
// long as the reporter does. Both are built outside the lock and stored under one lock, so another
// thread does not see one without the other. The engine must already be owned by a shared_ptr, or
// the bridge's weak reference would be empty.
void MSRMeasurement::makeLifecycleReporterOnWorkerQueue() {
  auto bridge = std::make_shared<MSRMeasurementLifecycleBridge>(weak_from_this());
  auto reporter = std::make_shared<MSRLifecycleReporter>(*bridge, persistedConfig_, MSRUserDefaults::standardUserDefaults());
  platform::MutexLock lock(mutex_);
  lifecycleBridge_ = std::move(bridge);
  lifecycleReporter_ = std::move(reporter);
}

void MSRMeasurement::handleOpenURLOnWorkerQueue(const std::string& url, std::optional<double> clickTimestampMs,
                                                double eventTimestampSeconds,
                                                const platform::Dictionary* extraParameters) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName(
      "handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:extraParameters:");
  std::shared_ptr<MSRMeasurementLifecycleBridge> bridge;
  {
    platform::MutexLock lock(mutex_);
    // Copying the shared pointer keeps the bridge alive for the call below, while the mutex is
    // released before the campaign is reported. Reporting calls back into the engine, and
    // lifecycleReporter() takes this same mutex.
    bridge = lifecycleBridge_;
  }
  // Before the components start there is no store to write the campaign into.
  if (!bridge) return;
  MSRReportCampaign(*bridge, url, clickTimestampMs, eventTimestampSeconds, extraParameters);
}

// Null until makeLifecycleReporterOnWorkerQueue() has run, so callers check it. The returned
// pointer keeps the reporter alive after the lock is released.
std::shared_ptr<MSRLifecycleReporter> MSRMeasurement::lifecycleReporter() const {
  platform::MutexLock lock(mutex_);
  return lifecycleReporter_;
}

// Starts from a copy of the hooks set for the process and fills the empty ones, so a hook that was
// set is kept. The result is built anew for each call, and the closures made here hold the engine
// weakly, so storing them does not extend its life.
MSRMeasurementReports MSRMeasurement::effectiveReports() {
  MSRMeasurementReports reports = MSRMeasurement::reports();
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  // Looked up when the report runs: the reporter is made during the component start-up.
  auto withReporter = [weak](auto body) {
    // Takes any number of arguments so that one wrapper fits hooks of different shapes:
    // reportFirstOpen passes none, reportSessionStart passes a timestamp and a flag. If the engine
    // or the reporter is missing when the hook runs, the report is dropped.
    return [weak, body](auto... arguments) {
      auto engine = weak.lock();
      auto reporter = engine ? engine->lifecycleReporter() : nullptr;
      if (reporter) body(*reporter, arguments...);
    };
  };
  if (!reports.setPersonalizedAdsUserProperty) {
    reports.setPersonalizedAdsUserProperty =
        withReporter([](MSRLifecycleReporter& r) { r.setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  }
  if (!reports.backfillSessionNumber) {
    reports.backfillSessionNumber = withReporter([](MSRLifecycleReporter& r) { r.backfillSessionNumber(); });
  }
  if (!reports.reportFirstOpen) {
    reports.reportFirstOpen = withReporter([](MSRLifecycleReporter& r) { r.reportFirstOpenOnWorkerQueue(); });
  }
  if (!reports.reportAppUpdate) {
    reports.reportAppUpdate = withReporter([](MSRLifecycleReporter& r) { r.reportAppUpdateOnWorkerQueue(); });
  }
  if (!reports.reportOSUpdate) {
    reports.reportOSUpdate = withReporter([](MSRLifecycleReporter& r) { r.reportOSUpdateOnWorkerQueue(); });
  }
  if (!reports.reportSessionStart) {
    reports.reportSessionStart = withReporter([](MSRLifecycleReporter& r, double timestamp, bool appInBackground) {
      r.reportSessionStartOnWorkerQueue(timestamp, appInBackground);
    });
  }
  addUploadReports(reports);
  if (!reports.reportStoredCampaignOrRequestDeferredDeepLink) {
    reports.reportStoredCampaignOrRequestDeferredDeepLink = [weak](bool hasStoredDeepLink) {
      auto engine = weak.lock();
      if (!engine) return;
      // A stored link takes precedence: the deferred one is not requested in that case, even if no
      // reporter exists to send the campaign. Without a stored link the request still has to pass
      // the engine's own check.
      if (hasStoredDeepLink) {
        if (auto reporter = engine->lifecycleReporter()) reporter->reportStoredCampaignEventOnWorkerQueue(std::nullopt);
      } else if (engine->shouldAllowRequestDeferredDeepLink()) {
        engine->requestDeferredDeepLink();
      }
    };
  }
  if (!reports.subscribeForAppForegroundBackgroundNotifications) {
    reports.subscribeForAppForegroundBackgroundNotifications = [weak] {
      auto engine = weak.lock();
      auto reporter = engine ? engine->lifecycleReporter() : nullptr;
      if (!reporter) return;
      // Gives the reporter a way to reach the worker queue without holding the engine. A block
      // handed over after the engine is gone is discarded.
      auto scheduleOnWorker = [weak](std::function<void()> block) {
        if (auto engine = weak.lock()) {
          engine->post("MSRMeasurement:3513", [block = std::move(block)](MSRMeasurement&) { block(); });
        }
      };
      // The upload waits for the front end's start: it goes through the front end's operation queue.
      auto scheduleUpload = [weak] {
        // The weak reference is locked again at each hop, since the engine may go away while the
        // operation waits in the front end's queue or the block waits on the worker.
        auto engine = weak.lock();
        if (!engine) return;
        engine->frontEnd()->queueOperation([weak] {
          if (auto engine = weak.lock()) {
            engine->post("MSRMeasurement:3555", [](MSRMeasurement& e) {
              // The hook is looked up when the upload runs, not when the subscription is made, so
              // one set in between is used. The engine's own upload is the fallback.
              if (auto upload = e.effectiveReports().uploadData) {
                upload();
              } else {
                e.uploadData();
              }
            });
          }
        });
      };
      reporter->subscribeForAppForegroundBackgroundNotifications(scheduleOnWorker, scheduleUpload);
    };
  }
  return reports;
}

}  // namespace analytics
