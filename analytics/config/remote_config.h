// `MSRRemoteConfig`: the measurement configuration the server sends, stored in the database and parsed
// into two caches (named settings and per-event configurations), read through 55 bounded tunable
// getters, five of which an experiment flag can override; it also builds the configuration URL and
// loads the configuration's event-editing program.
//
// Settings: a setting's text is parsed locale-free ([+-]?digits[.digits]) when a getter first reads it;
// an unparsable or out-of-range text gives the default, which is cached until the next configuration.
// The "internal.remoteConfig" module always answers the text the server sent. The event-editing
// program survives `reset` and a later configuration without programs.
//
// Threads: configuration changes (update, read from the database, parse, reset) run on the measurement
// worker queue; getters may be called from any thread (the caches are locked). Failures are monitor
// lines 29000-29027; nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/config/interfaces.h"
#include "analytics/database/database.h"
#include "platform/foundation/thread_annotations.h"

namespace analytics {

inline constexpr const char* kMSRRemoteConfigSDKName = "app_measurement";

// One tunable: getter name, setting key, kind, default, minimum and maximum in the getter's unit.
enum class MSRTunableKind { Int, Int64, Time };
struct MSRTunable {
  const char* getter;
  const char* key;
  MSRTunableKind kind;
  double defaultValue;
  double minimum;
  double maximum;
};
const std::vector<MSRTunable>& MSRRemoteConfigTunables();
// The five feature flags with their default 0.
const platform::Dictionary& MSRRemoteConfigDefaultFeatureFlags();

class MSRRemoteConfig final : public MSRExperimentObserver, public std::enable_shared_from_this<MSRRemoteConfig> {
 public:
  // The shared instance without app ID, database or experiment manager: every getter answers its
  // default.
  static std::shared_ptr<MSRRemoteConfig> defaultInstance();
  // What the measurement front end answers: the engine's instance once installed, else the default.
  static std::shared_ptr<MSRRemoteConfig> current();
  static void setCurrent(std::shared_ptr<MSRRemoteConfig> instance);
  // The engine installs the script runtime's maker; with none, programs are not loaded (29026).
  static void setEventEditingFactory(MSREventEditingFactory factory);

  // Empty app ID → 29000, no database → 29001 (nullptr). With no message given, the stored one is read
  // and parsed.
  static std::shared_ptr<MSRRemoteConfig> init(const std::string& appID, const std::shared_ptr<MSRDatabase>& database,
                                               std::shared_ptr<MSRExperimentManager> experimentManager,
                                               MSRRemoteConfigFacts facts,
                                               std::shared_ptr<MSRPBMeasurementConfig> measurementConfig = nullptr);

  [[nodiscard]] bool updateMeasurementConfig(const std::shared_ptr<MSRPBMeasurementConfig>& config);
  std::shared_ptr<MSRPBMeasurementConfig> measurementConfigFromDatabase();
  void parseRemoteConfigFromMeasurementConfig(const std::shared_ptr<MSRPBMeasurementConfig>& config);
  std::int64_t version() const;
  double lastRemoteConfigUpdateTimestamp();
  bool isExpired();
  // nullopt (29010) without an app instance ID or platform while analytics storage is allowed.
  std::optional<std::string> remoteConfigURLWithAppInstanceID(const std::optional<std::string>& appInstanceID,
                                                              const std::optional<std::string>& platform,
                                                              std::int64_t sdkVersion, std::int64_t runtimeVersion);
  void reset();
  std::shared_ptr<MSREventEditing> eventEditing() const;
  bool isDefaultInstance() const { return isDefaultInstance_; }

  // Per-event configuration, under the internal name of a reserved public event name.
  std::shared_ptr<MSRPBEventConfig> eventConfigWithName(const std::string& name) const;
  bool isEventBlocklisted(const std::string& name);
  bool isEventCustomConversion(const std::string& name) const;
  bool eventHasSamplingRate(const std::string& name) const;
  std::int32_t samplingRateForEvent(const std::string& name) const;

  // Experiments.
  void clientDidReceiveNewSnapshot(MSRExperimentClient& client) override;
  void clientDidReceiveFetchError(MSRExperimentClient& client, const platform::Error& error) override;
  bool shouldFetchExperimentsForClient(MSRExperimentClient& client) override;
  bool activateNewSnapshot();
  std::vector<std::uint32_t> experimentIDs() const;

  // The generic reader behind the getters: nil for an empty key (29020).
  platform::Value numberFromCacheWithKey(const std::string& key, const platform::Value& defaultValue,
                                         std::optional<double> maxValue, std::optional<double> minValue,
                                         const std::function<platform::Value(const platform::Value&)>& conversion = {});
  std::int32_t intValueFromCacheWithKey(const std::string& key, std::int32_t defaultValue, std::int32_t maxValue,
                                        std::int32_t minValue);
  std::int64_t int64ValueFromCacheWithKey(const std::string& key, std::int64_t defaultValue, std::int64_t maxValue,
                                          std::int64_t minValue);
  double timeIntervalInSecondsFromCacheWithKey(const std::string& key, double defaultValue, double maxValue,
                                               double minValue);

  // The tunables.
  double uploadingBackoffInterval();
  std::int32_t maxAudienceCount();
  std::int32_t maxFiltersPerAudience();
  std::int32_t maxFilterResultCount();
  std::int32_t maxParametersPerFilter();
  double databaseDeleteStaleBundlesInterval();
  double maxQueueTime();
  double adIDCacheTime();
  bool gateIDFAOnATTMASEnabled();
  double monitoringSamplePeriod();
  bool isNetworkBackgroundSessionEnabled();
  double networkTimeout();
  double sessionDefaultMinimumInterval();
  double sessionDefaultTimeoutInterval();
  double sessionEventUserEngagementInterval();
  bool efficientEngagementReportingEnabled();
  bool redundantEngagementRemovalEnabled();
  bool configurableLimitsEnabled();
  std::int32_t maxConversionsPerDay();
  std::int32_t maxEventsPerDay();
  std::int32_t maxPublicEventsPerDay();
  std::int32_t maxErrorEventsPerDay();
  std::int32_t maxTrackedCurrencies();
  std::int32_t maxPublicUserProperties();
  std::int32_t maxEventNameCardinality();
  std::int32_t maxPublicEventParams();
  std::int32_t maxEventsStored();
  double uploadingInterval();
  double uploadingInitialDelayInterval();
  std::int64_t uploadMaxBundlesLimit();
  std::int64_t uploadMaxEventsPerBundle();
  std::int64_t uploadMaxSizeLimitBytes();
  std::int32_t uploadingRetryCount();
  double uploadingRetryInterval();
  std::int32_t maxBundlesCreatedPerIteration();
  std::int32_t maxRealtimeEventCountPerDay();
  double uploadingDebugModeInterval();
  double uploadingRealTimeInterval();
  bool blocklistInternal();
  bool blocklistPublic();
  bool isEventSamplingEnabled();
  std::int32_t analyticsAccountTimeZoneOffsetMinutes();
  bool checksumEnabled();
  bool appBackgroundedEventEnabled();
  bool appInBackgroundParameterEnabled();
  bool lastAdvertisingIDResetFeatureEnabled();
  bool eesFeatureEnabled();
  bool isDeferredDeepLinkEnabled();
  std::int32_t maxDeferredDeepLinkRetryCount();
  double attributionCacheTTLInterval();
  double remoteConfigCacheTimeInterval();
  bool isConsentSettingsEnabled();
  bool isConsentSettings3PEnabled();
  bool nonBlockingAppInstanceIDEnabled();
  bool persistentConfigInApplicationSupportEnabled();

 private:
  MSRRemoteConfig() = default;
  void cacheValue(const platform::Value& value, const std::string& key);
  const MSRTunable& tunable(const char* getter) const;
  std::int32_t intTunable(const char* getter);
  std::int64_t int64Tunable(const char* getter);
  double timeTunable(const char* getter);
  bool flagOrSetting(const char* flag, const char* getter);
  std::optional<std::string> settingText(const std::string& key) const;

  // Constant after construction.
  std::string appID_;
  std::weak_ptr<MSRDatabase> database_;
  std::shared_ptr<MSRExperimentManager> experimentManager_;
  std::shared_ptr<MSRExperimentClient> experimentClient_;
  MSRRemoteConfigFacts facts_;
  bool isDefaultInstance_ = false;
  std::atomic<bool> hasNewSnapshot_{false};

  mutable platform::Mutex mutex_;
  // Setting name → the text as received, until a getter replaces it by its parsed, bounded number.
  std::map<std::string, platform::Value> cachedValueByRemoteConfigKeys_ PL_GUARDED_BY(mutex_);
  // Setting name → the text the server sent (what programs see).
  std::map<std::string, std::string> receivedTextByKey_ PL_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<MSRPBEventConfig>> cachedEventConfigByEventName_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRPBMeasurementConfig> remoteConfigProto_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSREventEditing> eventEditing_ PL_GUARDED_BY(mutex_);
};

}  // namespace analytics
