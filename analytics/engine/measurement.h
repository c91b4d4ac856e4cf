// `MSRMeasurement`: the measurement engine. One shared engine per process owns the measurement store,
// the remote configuration, the audiences, the serial worker queue "com.zuderu.rezo.worker", the upload
// alarm "Measurement timer", the network client and the reporters. It decides enablement (deactivated
// beats the persisted state, which beats the creator's flag), starts its components once on the first
// successful enable, adopts consent given before start, wipes stored data when the app's identifiers
// changed or consent was withdrawn, and writes every event through one road into the store: safelist,
// background sessions, subscription de-duplication, conditional user properties, rollout
// de-duplication, blocklist, event editing, lifetime value, daily limits, real-time marking, event-name
// cardinality, aggregates, the shared metadata row and the raw-event row (see measurement.cpp). After
// each event and at start its schedule sets the alarm; when the alarm fires the engine fetches an expired
// configuration, bundles the raw events and uploads one batch at a time (engine_upload.cpp, through the
// uploader and the configuration fetch it makes at start when it has a network component).
//
// What the engine needs from above it comes in as faces: the analytics front end's stored marks
// (`MSRMeasurementFrontEnd`; an in-memory default until the front end installs its own) and the
// lifecycle, campaign and upload reports that run at fixed places of the start-up and the road
// (`MSRMeasurementReports`; an unset report is skipped).
//
// Threads: `initializeSharedInstanceWithAppID`, `sharedInstance`, the accessors and the operations
// without "OnWorkerQueue" may be called on any thread; they post to the worker queue (holding the
// engine weakly). `resetAnalyticsDataWithAppInstanceID` waits for the worker queue and must not be
// called on it. Everything ending in "OnWorkerQueue" and the write road run on the worker queue only.
// Query callbacks run on the background-priority global queue. Failures are monitor lines (23xxx) and
// false / nullptr results; nothing throws. The store is SQLite: an unwritable or corrupt file is a
// logged start failure (23011), retried on the next enable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/persisted_config.h"
#include "analytics/base/scheduler.h"
#include "analytics/config/remote_config.h"
#include "analytics/database/app_metadata.h"
#include "analytics/database/database.h"
#include "analytics/engine/event_sampler.h"
#include "analytics/engine/screen_view_reporter.h"
#include "analytics/engine/session_reporter.h"
#include "analytics/measurement/audience.h"
#include "analytics/measurement/event.h"
#include "analytics/support/alarm.h"
#include "analytics/support/environment.h"
#include "analytics/support/identity.h"
#include "analytics/support/monitor_backend.h"
#include "analytics/support/search_ad.h"
#include "foundation/utilities/network.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "platform/store/payments.h"
#include "platform/system/application.h"
#include "platform/system/files.h"

namespace analytics {

inline constexpr const char* kMSRMeasurementDatabaseName = "zuderu-app-measurement.sql";
inline constexpr const char* kMSRMeasurementTimerName = "Measurement timer";
inline constexpr const char* kMSRMeasurementVersionBanner = "80901000";
inline constexpr const char* kMSRMeasurementServiceHost = "app-measurement.zuderu.com";
inline constexpr const char* kMSRDeferredDeepLinkOrigin = "https://ad-services.zuderu.com";
inline constexpr const char* kMSRFirstOpenCounterKey = "_pfo";
inline constexpr const char* kMSRFirstOpenEventName = "_f";
inline constexpr const char* kMSRFirstOpenConsentedEventName = "_fx";
inline constexpr const char* kMSRSessionStartRolloutEventName = "_ssr";
inline constexpr const char* kMSRAppExceptionEventName = "_ae";
inline constexpr const char* kMSRFeatureRolloutsParameter = "_ffr";
inline constexpr const char* kMSRSafelistedParameter = "ga_safelisted";
inline constexpr const char* kMSRExtendSessionParameter = "extend_session";
inline constexpr const char* kMSRSubscriptionIDParameter = "_did";
inline constexpr const char* kMSRProductIDParameter = "product_id";
inline constexpr const char* kMSRUserIDPropertyName = "_id";
inline constexpr const char* kMSRLastAdvertisingIDResetPropertyName = "_lair";
inline constexpr const char* kMSRSessionEngagementPropertyName = "_se";
inline constexpr const char* kMSRAllowAdPersonalizationPlistKey =
    "ZUDERU_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";
inline constexpr const char* kMSRAdNetworkRegistrationPlistKey = "ZUDERU_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED";
inline constexpr const char* kMSRRemoteConfigSDKClassName = "DODEvirozEzidev";
// Stored user properties of one origin (not public ones); also what `maxUserPropertiesForOrigin` answers.
inline constexpr std::int32_t kMSRMaxUserPropertiesPerOrigin = 25;
// Error-event codes.
inline constexpr std::int64_t kMSREventLimitReachedError = 8, kMSRUserPropertyLimitReachedError = 9,
                              kMSREventIsBlockedError = 11, kMSRPublicEventLimitReachedError = 16,
                              kMSRTooManyDefaultParametersError = 26, kMSRArrayDefaultParameterError = 27;
// The value of a background-task identifier when there is none.
inline constexpr std::uint64_t kMSRBackgroundTaskInvalid = 0;

// The analytics front end's stored marks that start, reset and consent adoption read and write. The
// default keeps them in memory; the front end installs its own at start (`setFrontEnd`).
class MSRMeasurementFrontEnd {
 public:
  virtual ~MSRMeasurementFrontEnd() = default;
  // nil when absent, else a number: 1 disabled, 0 enabled.
  virtual platform::Value deferredAnalyticsCollection();
  virtual void setDeferredAnalyticsCollection(const platform::Value& value);
  virtual bool needFirstOpenAfterReset();
  virtual void removeNeedFirstOpenAfterReset();
  // First-party settings given before start (source 40) and the deferred reset-on-denied-consent value.
  virtual std::optional<platform::Dictionary> consentSettings1PStart();
  virtual void removeConsentSettings1PStart();
  virtual platform::Value deferredResetOnDeniedConsent();
  virtual void removeDeferredResetOnDeniedConsent();
  virtual std::int64_t resetRetryCount();
  virtual void setResetRetryCount(std::int64_t count);
  virtual std::optional<std::string> appInstanceIDAfterReset();
  virtual void setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID);
  // Settings stored under "consent_settings_3p" (source 10).
  virtual std::optional<platform::Dictionary> consentSettings3P();
  virtual void clearConsent();
  virtual void persistConsentSettings(const platform::Dictionary& settings, std::int64_t source);
  virtual double loadTimestamp();
  virtual void notifyEventListeners(const std::shared_ptr<MSREvent>& event);
  // The front end's operation queue, which holds work until its start has ended; the default front end
  // has no start of its own and runs the operation at once.
  virtual void queueOperation(std::function<void()> operation);

  // Test and front-end seams for the in-memory default.
  void setNeedFirstOpenAfterReset(bool need);
  void setConsentSettings1PStart(std::optional<platform::Dictionary> settings);
  void setDeferredResetOnDeniedConsent(const platform::Value& value);
  void setConsentSettings3P(std::optional<platform::Dictionary> settings);
  void setLoadTimestamp(double timestamp);

 private:
  platform::Mutex mutex_;
  platform::Value deferredCollection_ PL_GUARDED_BY(mutex_);
  bool needFirstOpen_ PL_GUARDED_BY(mutex_) = false;
  std::optional<platform::Dictionary> consent1PStart_ PL_GUARDED_BY(mutex_);
  platform::Value deferredReset_ PL_GUARDED_BY(mutex_);
  std::int64_t resetRetryCount_ PL_GUARDED_BY(mutex_) = 0;
  std::optional<std::string> appInstanceIDAfterReset_ PL_GUARDED_BY(mutex_);
  std::optional<platform::Dictionary> consent3P_ PL_GUARDED_BY(mutex_);
  std::optional<double> loadTimestamp_ PL_GUARDED_BY(mutex_);
};

// Reports other parts of the engine add at their fixed places (lifecycle, campaigns, upload). Each
// runs on the worker queue; an unset one is skipped.
struct MSRMeasurementReports {
  std::function<void()> setPersonalizedAdsUserProperty;
  std::function<void()> backfillSessionNumber;
  std::function<void()> reportFirstOpen;
  // With a stored deep link: the stored campaign; otherwise the deferred-link request when allowed.
  std::function<void(bool hasStoredDeepLink)> reportStoredCampaignOrRequestDeferredDeepLink;
  std::function<void()> reportAppUpdate;
  std::function<void()> reportOSUpdate;
  std::function<void()> subscribeForAppForegroundBackgroundNotifications;
  std::function<void(double timestamp, bool appInBackground)> reportSessionStart;
  std::function<void()> updateSchedule;
  // The upload the resign-active handler queues (block "MSRMeasurement:3555"); the engine's own when unset.
  std::function<void()> uploadData;
  // The class-load step (application-launch subscriptions).
  std::function<void()> subscribeForAppDidFinishLaunchingNotifications;
};

// The engine's event handed to the interceptor instead of being written.
using MSREventInterceptor =
    std::function<void(const std::string& origin, const std::string& name, const platform::Dictionary& parameters,
                       double timestamp)>;

// The collaborators of the designated initialiser; unset members take the process defaults.
struct MSRMeasurementParts {
  std::string databaseName = kMSRMeasurementDatabaseName;
  std::shared_ptr<MSRPersistedConfig> persistedConfig;
  std::shared_ptr<utilities::UTLNetwork> network;
  std::shared_ptr<MSRScheduler> scheduler;
  std::shared_ptr<MSRAlarm> alarm;
  std::shared_ptr<MSRExperimentManager> experimentManager;
  // The identity the start-up takes (default `MSRIdentity::sharedInstance`).
  std::function<std::shared_ptr<MSRIdentity>()> identityProvider;
  std::shared_ptr<MSRMeasurementFrontEnd> frontEnd;
  // Scheme and host of the measurement service (uploads and configuration); the service endpoints'
  // setting when empty. Only https, or plain http to a loopback host, is accepted.
  std::string measurementOrigin;
  // The uniform source of event sampling (the system's when unset).
  MSRUniformRandom samplingRandom;
  // Scheme and authority of the ad-services endpoint the deferred deep link is asked from.
  std::string deferredDeepLinkOrigin = kMSRDeferredDeepLinkOrigin;
};

class MSRLifecycleReporter;
class MSRMeasurementLifecycleBridge;
class MSRMeasurementUploadBridge;
class MSRUploader;
class MSRConfigFetcher;
struct MSRDeferredDeepLink;

class MSRMeasurement final : public MSRScreenViewReporterEngine,
                             public utilities::UTLNetworkLoggerDelegate,
                             public utilities::UTLNetworkReachabilityDelegate,
                             public std::enable_shared_from_this<MSRMeasurement> {
 public:
  // ---- class operations ----
  // At most once per process: an empty app ID leaves the process without an engine (23170).
  static void initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                const std::vector<std::string>& safelistedEvents);
  static std::shared_ptr<MSRMeasurement> sharedInstance();
  static bool hasSharedInstance();
  static MSRMonitor& monitor();
  // The monitor's backend, made and installed as its sink on first use.
  static std::shared_ptr<MSRMonitorBackend> monitorBackend();
  // The backend when it has been made; nothing is installed here.
  static std::shared_ptr<MSRMonitorBackend> existingMonitorBackend();
  // The shared engine's configuration once it has one, else the default instance.
  static std::shared_ptr<MSRRemoteConfig> remoteConfig();
  // The class-load step, called by the front end's start: the did-finish-launching subscription, and the
  // app-delegate interceptor's user-activity resolver (this engine's `deepLinkFromUserActivity`).
  static void install();
  // Process-wide faces the shared engine and the front end use.
  static void setReports(MSRMeasurementReports reports);
  static MSRMeasurementReports reports();
  static void setDefaultFrontEnd(std::shared_ptr<MSRMeasurementFrontEnd> frontEnd);
  static std::shared_ptr<MSRMeasurementFrontEnd> defaultFrontEnd();
  // Forgets the shared engine and its once-only flag (tests only).
  static void resetSharedInstanceForTesting();
  // The network client's levels as monitor levels: 3→1, 4→4, 5→3, 6→6, 7→7, else 3.
  static std::int64_t monitorLevelForNetworkLevel(std::int64_t networkLevel);
  // The wipe decision table (A: configured app ID; G, M: the identity's; PG, PM: persisted).
  static bool shouldWipeDataWithAppID(const std::string& appID, const std::string& appIDFromVOV,
                                      const std::string& appIDFromDuDid, const std::string& persistedAppIDFromVOV,
                                      const std::string& persistedAppIDFromDuDid, std::int64_t resetRetryCount);

  // ---- construction ----
  // The public initialiser: nullptr for an empty app ID (23170).
  static std::shared_ptr<MSRMeasurement> initWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::vector<std::string>& safelistedEvents,
                                                       std::shared_ptr<MSRExperimentManager> experimentManager,
                                                       MSRMeasurementParts parts = {});
  // The designated initialiser: stores the parts, takes the load timestamp, applies enablement.
  static std::shared_ptr<MSRMeasurement> initWithParts(MSRMeasurementParts parts, const std::string& appID,
                                                       bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::vector<std::string>& safelistedEvents);
  ~MSRMeasurement() override;
  MSRMeasurement(const MSRMeasurement&) = delete;
  MSRMeasurement& operator=(const MSRMeasurement&) = delete;

  // ---- accessors ----
  const std::shared_ptr<MSRAlarm>& alarm() const { return alarm_; }
  std::shared_ptr<MSRAudience> audience() const;
  std::shared_ptr<MSRDatabase> database() const;
  std::shared_ptr<MSRIdentity> identity() const;
  const std::shared_ptr<utilities::UTLNetwork>& network() const { return network_; }
  const std::shared_ptr<MSRPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  const std::shared_ptr<MSRExperimentManager>& experimentManager() const { return experimentManager_; }
  std::shared_ptr<MSRRemoteConfig> remoteConfigInstance() const;
  // This engine's configuration once started, else the one in force for the process.
  std::shared_ptr<MSRRemoteConfig> configInForce() const;
  const std::shared_ptr<MSRScheduler>& scheduler() const { return scheduler_; }
  const std::vector<std::string>& safelistedEvents() const { return safelistedEvents_; }
  std::shared_ptr<MSRSessionReporter> sessionReporter() const override;
  std::shared_ptr<MSRSearchAdReporter> searchAdReporter() const;
  const std::shared_ptr<MSRMeasurementFrontEnd>& frontEnd() const { return frontEnd_; }
  bool isEnabled() const override { return enabled_.load(); }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_.load(); }
  void setIsAnalyticsCollectionEnabled(bool v) { isAnalyticsCollectionEnabled_ = v; }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_.load(); }
  void setIsAnalyticsCollectionDeactivated(bool v) { isAnalyticsCollectionDeactivated_ = v; }
  // The upload state lives in the uploader (worker queue); without one (no network component) it is idle.
  bool isNetworkRequestPending() const;
  void setIsNetworkRequestPending(bool v);
  void setSuspendedUploadTimestamp(double v);
  double suspendedUploadTimestamp() const;
  const std::string& measurementOrigin() const { return measurementOrigin_; }
  double initTimestamp() const { return initTimestamp_.load(); }
  std::optional<std::string> previousVOVAppID() const;
  // The background task held while uploading after resigning active (the lifecycle reporter's).
  std::uint64_t backgroundUpdateTask() const;
  bool didInitializeComponents() const;
  const std::string& appID() const { return appID_; }
  const std::string& databaseName() const { return databaseName_; }

  // ---- enablement and start ----
  bool shouldEnableMeasurement() const;
  void setEnabled(bool enabled);
  void setEnabledOnWorkerQueue(bool enabled);
  [[nodiscard]] bool startMeasurementOnWorkerQueue();
  void setProspectiveConsentSettings();
  void reachabilityDidChange() override;

  // Network logger delegate.
  void UTLNetwork_logWithLevel(utilities::UTLNetworkLogLevel level, std::int64_t messageCode,
                               const std::string& message, const platform::Array& contexts) override;
  void UTLNetwork_logWithLevel(utilities::UTLNetworkLogLevel level, std::int64_t messageCode,
                               const std::string& message, const platform::Value& context) override;
  void UTLNetwork_logWithLevel(utilities::UTLNetworkLogLevel level, std::int64_t messageCode,
                               const std::string& message) override;

  // ---- the write road ----
  // Caller's thread: captures the arguments and continues on the worker queue.
  void logEventWithOrigin(const std::string& origin, bool isPublic, const std::string& name, double timestamp,
                          const platform::Dictionary& parameters, const platform::Dictionary& addedScreenParameters,
                          bool ignoreEnabled, bool ignoreInterceptor, MSREventInterceptor interceptor);
  void logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                       double timestamp, const platform::Dictionary& parameters,
                                       const platform::Dictionary& addedScreenParameters, bool ignoreEnabled,
                                       bool ignoreInterceptor, const MSREventInterceptor& interceptor);
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event);
  void handleEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event);
  void writeEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event);
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event);
  [[nodiscard]] bool writeEvent(const std::shared_ptr<MSREvent>& event, bool isPublicEvent, bool isRealtime);
  std::shared_ptr<MSREvent> eventAfterSafelistingEvent(const std::shared_ptr<MSREvent>& event);
  void processSessionFromEvent(const std::shared_ptr<MSREvent>& event);
  bool dedupeSubscriptionEvent(const std::shared_ptr<MSREvent>& event);
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const std::shared_ptr<MSREvent>& event);
  std::shared_ptr<MSREvent> appExceptionEventWithDidezidiFeatureRollouts(const std::shared_ptr<MSREvent>& event);
  void writeSessionStartEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event);
  [[nodiscard]] bool updateLifetimeValueWithEvent(const std::shared_ptr<MSREvent>& event);
  bool shouldProcessEvent(const std::shared_ptr<MSREvent>& event, MSRDailyCounts& dailyCounts, bool isPublicEvent);
  bool isRealtimeEvent(const std::shared_ptr<MSREvent>& event, const MSRDailyCounts& dailyCounts);
  void maybeAddDebugAndRealtimeParameters(const std::shared_ptr<MSREvent>& event);
  void logFirstOpenConsentedEvent(double timestamp);

  // ---- public operations ----
  void logEvent(const std::shared_ptr<MSREvent>& event);
  void logEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event, bool notifyEventListeners);
  // nullopt clears all.
  void setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters);
  void handleSetDefaultEventParametersOnWorkerQueue(const std::optional<platform::Dictionary>& parameters);
  platform::Dictionary parametersWithAddedDefaultEventParameters(const platform::Dictionary& parameters);
  void removeUserAttribute(const std::shared_ptr<MSRUserAttribute>& attribute);
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<MSRUserAttribute>& attribute);
  void setUserAttribute(const std::shared_ptr<MSRUserAttribute>& attribute);
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<MSRUserAttribute>& attribute);
  [[nodiscard]] bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<MSRUserAttribute>& attribute);
  void userAttributeWithName(const std::string& name,
                             std::function<void(std::shared_ptr<MSRUserAttribute>)> callback);
  void userPropertiesIncludingInternal(bool includingInternal, std::function<void(platform::Dictionary)> callback);
  void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(std::int32_t)> callback);
  // Number 1, number 0 or nil.
  platform::Value shouldDisableAdPersonalization() const;
  bool shouldAllowAdNetworkRegistration() const;
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  [[nodiscard]] bool resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID);
  [[nodiscard]] bool wipeoutAnalyticsDataAndResetComponents();
  bool hasDataToUpload();
  [[nodiscard]] bool removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs);

  // The process's reports with every unset lifecycle report (personalised-ads property, session-number
  // backfill, first open, app and OS updates, session start) filled by this engine's lifecycle reporter.
  MSRMeasurementReports effectiveReports();
  // Made by the component start-up; nullptr before.
  std::shared_ptr<MSRLifecycleReporter> lifecycleReporter() const;

  // ---- the upload road (engine_upload.cpp; worker queue only) ----
  // Sets, keeps or cancels the upload alarm "Measurement timer".
  void updateSchedule();
  double nextUploadingTime();
  // One upload attempt: bundling, then one batch to "/a".
  void uploadData();
  void uploadDataOrRegisterAlarm();
  bool isNetworkReadyForRequest();
  // Makes at most one bundle from the oldest raw events; true when another may follow.
  bool bundleRawEvents();
  // The conditional GET of this app's measurement configuration.
  void fetchRemoteConfig();
  // Made by the component start-up when the engine has a network component; nullptr before.
  std::shared_ptr<MSRUploader> uploader() const;
  std::shared_ptr<MSRConfigFetcher> configFetcher() const;
  // ---- lifecycle, links and purchases (engine_lifecycle.cpp, engine_links.cpp) ----
  // The class-load subscription: did-finish-launching stores the launch link (once per process).
  static void subscribeForAppDidFinishLaunchingNotifications();
  static void handleAppDidFinishLaunching(const platform::Dictionary& userInfo);
  // The link of a browsing user activity (nullopt with its line otherwise).
  static std::optional<std::string> deepLinkFromUserActivity(const platform::UserActivity* activity);
  // Caller's thread (not the worker queue): an opened link is reported as a campaign.
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampSeconds);
  void handleOpenURL(const std::string& url, std::optional<double> clickTimestampMs, double eventTimestampSeconds);
  void handleDeepLink(const std::string& url, std::optional<double> clickTimestampMs, double eventTimestampSeconds);
  void handleOpenURLOnWorkerQueue(const std::string& url, std::optional<double> clickTimestampMs,
                                  double eventTimestampSeconds, const platform::Dictionary* extraParameters);
  // Worker queue: the deferred deep link (asked for at most once per start, while none is stored).
  bool shouldAllowRequestDeferredDeepLink();
  void requestDeferredDeepLink();
  // Any thread: worker-queue block "MSRMeasurement:1409" on the session reporter.
  void setSessionTimeoutInterval(double seconds);
  // Worker queue: ends the held background task (after flushing the persisted configuration).
  void terminateBackgroundTask();
  void swapBackgroundTaskWithNewTaskID(std::uint64_t identifier);
  bool hasBackgroundTask() const { return backgroundUpdateTask() != kMSRBackgroundTaskInvalid; }
  // Attributes of a file; nullopt for an empty path or a failed read (23022).
  std::optional<platform::files::Attributes> fileAttributesForPath(const std::string& path) const;
  // The purchase duplicate filter (block "MSRMeasurement:3380"); `callback` gets the kept transactions on
  // a global queue. A vanished engine calls nothing back.
  void filterPurchaseTransactions(std::vector<platform::SKPaymentTransactionRef> transactions,
                                  std::function<void(std::vector<platform::SKPaymentTransactionRef>)> callback);

  // Waits until the worker queue has run what was posted before (tests, orderly shutdown).
  void drainWorkerQueue();

 private:
  MSRMeasurement(MSRMeasurementParts parts, const std::string& appID, bool enabled, bool deactivated,
                 std::vector<std::string> safelistedEvents);
  [[nodiscard]] bool initializeComponentsOnWorkerQueue();
  // The worker-queue body of setting one, posted by the any-thread entries.
  template <class F>
  void post(const char* blockID, F body);
  void storeDeferredCollectionIfAbsent(bool disabled);
  std::optional<std::string> mainBundleIdentifier() const;
  void raiseFirstOpenCounter();
  void makeLifecycleReporterOnWorkerQueue();
  void makeUploadComponentsOnWorkerQueue();
  // Fills the unset upload report (`updateSchedule`) with this engine's.
  void addUploadReports(MSRMeasurementReports& reports);
  void handleDeferredDeepLinkOnWorkerQueue(const MSRDeferredDeepLink& link);

  // Constant after construction.
  const std::string databaseName_;
  const std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  const std::shared_ptr<utilities::UTLNetwork> network_;
  const std::shared_ptr<MSRScheduler> scheduler_;
  const std::shared_ptr<MSRAlarm> alarm_;
  const std::shared_ptr<MSRExperimentManager> experimentManager_;
  const std::function<std::shared_ptr<MSRIdentity>()> identityProvider_;
  const std::shared_ptr<MSRMeasurementFrontEnd> frontEnd_;
  const std::string appID_;
  const std::vector<std::string> safelistedEvents_;
  const std::string measurementOrigin_;
  const MSRUniformRandom samplingRandom_;
  const std::string deferredDeepLinkOrigin_;
  bool wasEnabledDuringInitialization_ = false;

  std::atomic<bool> enabled_{false};
  std::atomic<bool> isAnalyticsCollectionEnabled_;
  std::atomic<bool> isAnalyticsCollectionDeactivated_;
  std::atomic<double> initTimestamp_{0};
  std::atomic<std::uint64_t> backgroundUpdateTask_{kMSRBackgroundTaskInvalid};

  // Guards the one-time component start-up and its flag.
  mutable platform::Mutex initializeComponentsLock_;
  bool didInitializeComponents_ PL_GUARDED_BY(initializeComponentsLock_) = false;

  // Set on the worker queue; read from any thread.
  mutable platform::Mutex mutex_;
  std::shared_ptr<MSRAudience> audience_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRDatabase> database_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRIdentity> identity_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRRemoteConfig> remoteConfig_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRSessionReporter> sessionReporter_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRSearchAdReporter> searchAdReporter_ PL_GUARDED_BY(mutex_);
  std::optional<std::string> previousVOVAppID_ PL_GUARDED_BY(mutex_);
  // The reporter refers to the bridge: declared after it so it goes first.
  std::shared_ptr<MSRMeasurementLifecycleBridge> lifecycleBridge_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRLifecycleReporter> lifecycleReporter_ PL_GUARDED_BY(mutex_);
  // The uploader and the fetch hold the bridge's engine faces weakly; the bridge holds the engine weakly.
  std::shared_ptr<MSRMeasurementUploadBridge> uploadBridge_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRUploader> uploader_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRConfigFetcher> configFetcher_ PL_GUARDED_BY(mutex_);

  // Worker queue only: a first open stored by the transaction in flight, counted once it commits.
  bool firstOpenWritten_ = false;
};

template <class F>
void MSRMeasurement::post(const char* blockID, F body) {
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(blockID, [weak, body = std::move(body)]() mutable {
    if (auto engine = weak.lock()) body(*engine);
  });
}

}  // namespace analytics
