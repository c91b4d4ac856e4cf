/*
 * Turns a measurement configuration, handed in or read back from the database, into typed and
 * range-checked settings, per-event rules and an optional event-editing program. A new config
 * enters through init() or updateMeasurementConfig(), is matched against the app ID, stored, and
 * then unpacked by parseRemoteConfigFromMeasurementConfig() into maps guarded by mutex_. Setting
 * text is not interpreted at that point: the first getter that asks for a key parses it, checks it
 * against the bounds in kTunables and caches the resulting number. Five feature switches ask the
 * experiment client first and fall back to the settings. A process-wide current instance is kept
 * under gStaticsMutex, with a default instance that has no app ID or database standing in when
 * none is set.
 */
#include "analytics/config/remote_config.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "analytics/base/categories.h"
#include "analytics/base/monitor.h"
#include "analytics/base/persisted_config.h"
#include "analytics/base/scheduler.h"
#include "analytics/messages/accessors.h"
#include "analytics/values/names.h"
#include "platform/dispatch/clock.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

// MeasurementConfig, Setting and EventConfig field IDs.
constexpr int kConfigVersion = 0, kConfigZuderuAppID = 1, kConfigSettings = 3, kConfigEventConfigs = 4,
              kConfigDudidAppID = 6, kConfigPrograms = 8;
constexpr int kSettingName = 0, kSettingValue = 1;
constexpr int kEventConfigName = 0, kEventConfigBlocklisted = 1, kEventConfigCustomConversion = 2,
              kEventConfigSamplingRate = 3;

// Compared with facts_.origin in updateMeasurementConfig(); an instance with this origin has to
// pass a second app ID check.
constexpr const char* kOriginAM = "am";
// Joined directly to the configured origin, so an origin that ended in a slash would give a
// doubled slash in the URL.
constexpr const char* kConfigPath = "/config/app/";
constexpr const char* kModuleRemoteConfig = "internal.remoteConfig";
constexpr const char* kModuleAppMetadata = "internal.appMetadata";
constexpr const char* kModuleLogger = "internal.logger";
constexpr const char* kPlatformIOS = "ios";
// Both ends are inclusive. samplingRateForEvent() answers 1 for a rate outside them, so a received
// 0 or 70000 gives 1 while 65535 is kept.
constexpr std::int32_t kMinSamplingRate = 2, kMaxSamplingRate = 65535;
// Used when configurableLimitsEnabled() is false. They equal the table defaults of the settings
// they replace, so turning the switch off gives the same limits as receiving no value at all.
constexpr std::int32_t kUnconfiguredLimit = 25, kUnconfiguredCardinality = 500;

// Monitor lines.
constexpr const char* kNoAppID = "Cannot init remote configuration without valid Zuderu App ID";
constexpr const char* kNoDatabase = "Cannot init remote configuration without valid database";
constexpr const char* kUpdateDefault = "Cannot update the default measurement configuration";
constexpr const char* kEmptyConfig = "Cannot set empty measurement config to database";
constexpr const char* kAppIDMismatch = "Cannot set measurement config when Zuderu App ID does not match";
constexpr const char* kStoreFailed = "Cannot store config into the database";
constexpr const char* kEmptyEventName = "Cannot find event config with empty event name";
constexpr const char* kExpiryDefault = "Cannot fetch the last update timestamp from the default configuration";
constexpr const char* kTimestampDefault =
    "Cannot fetch the last configuration update timestamp from the default instance";
constexpr const char* kTimestampFailed = "Failed to query last configuration update timestamp. Error";
constexpr const char* kURLMissing =
    "Cannot create a URL to fetch a configuration with empty app instance ID or empty platform (app instance, "
    "platform)";
constexpr const char* kParseEmpty = "Cannot parse empty measurement config. Using default values";
constexpr const char* kEmptyEventConfigName = "Cannot cache event configuration with an empty configuration name";
constexpr const char* kParsed = "Successfully parsed a configuration. Version";
constexpr const char* kReadDefault =
    "Cannot retrieve a measurement configuration from the database for the default instance";
constexpr const char* kReadFailed = "Cannot retrieve configuration data from database. Error";
constexpr const char* kNotStored =
    "Configuration was not found in database. The configuration will be fetched from the network when necessary";
constexpr const char* kNonString = "Cannot parse number from non-string";
constexpr const char* kEmptyValue = "Cannot cache empty configuration value";
constexpr const char* kEmptyKey = "Cannot get setting with empty key from cache";
constexpr const char* kDudidMismatch = "Cannot set measurement config when DuDid App ID does not match";
constexpr const char* kStaleSnapshot = "Cannot activate stale snapshot. Error";
constexpr const char* kActivateFailed = "Cannot activate snapshot. Error";
constexpr const char* kFetchFailed = "Cannot fetch experiment. Error";
constexpr const char* kEditingFailed = "Failed to initiate event editing instance";
constexpr const char* kEditingLoaded = "Loading Event Modification and Creation programs";

using K = MSRTunableKind;
// The three numbers are default, minimum and maximum. For time settings they are in seconds
// although the received text is in milliseconds: "7200000" for the first row becomes 7200 and is
// accepted, while "3600" becomes 3.6, falls below 3600 and gives the default 43200. The lookup
// functions below do not consult the kind. Each getter picks its own reader, so the kind and the
// getter have to be changed together.
const std::vector<MSRTunable> kTunables = {
    {"uploadingBackoffInterval", "measurement.upload.backoff_period", K::Time, 43200, 3600, 604800},
    {"maxAudienceCount", "measurement.audience.max_count", K::Int, 50, 0, 500},
    {"maxFiltersPerAudience", "measurement.audience.filter_max_count_per_audience", K::Int, 10, 0, 100},
    {"maxFilterResultCount", "measurement.audience.filter_result_max_count", K::Int, 200, 0, 2000},
    {"maxParametersPerFilter", "measurement.audience.parameter_max_count_filter", K::Int, 25, 0, 250},
    {"databaseDeleteStaleBundlesInterval", "measurement.upload.stale_data_deletion_interval", K::Time, 86400, 3600, 604800},
    {"maxQueueTime", "measurement.upload.max_queue_time", K::Time, 2419200, 604800, 7862400},
    {"adIDCacheTime", "measurement.ad_id_cache_time", K::Time, 1, 0, 86400},
    {"gateIDFAOnATTMASEnabled", "measurement.attmas_gate", K::Int, 0, 0, 1},
    {"monitoringSamplePeriod", "measurement.monitoring.sample_period_millis", K::Time, 86400, 0, 604800},
    {"isNetworkBackgroundSessionEnabled", "measurement.network.background_session_enabled", K::Int, 0, 0, 1},
    {"networkTimeout", "measurement.network.network_timeout", K::Time, 60, 30, 3600},
    {"sessionDefaultMinimumInterval", "measurement.session.default_minimum_interval", K::Time, 10, 0, 86400},
    {"sessionDefaultTimeoutInterval", "measurement.session.default_timeout_interval", K::Time, 1800, 0, 86400},
    {"sessionEventUserEngagementInterval", "measurement.session.event_user_engagement_interval", K::Time, 3600, 0, 86400},
    {"efficientEngagementReportingEnabled", "measurement.collection.efficient_engagement_reporting_enabled", K::Int, 0, 0, 1},
    {"redundantEngagementRemovalEnabled", "measurement.collection.redundant_engagement_removal_enabled", K::Int, 0, 0, 1},
    {"configurableLimitsEnabled", "measurement.upload.configurable_limits_enabled", K::Int, 1, 0, 1},
    {"maxConversionsPerDay", "measurement.upload.max_conversions_per_day", K::Int, 10000, 0, 1000000},
    {"maxEventsPerDay", "measurement.upload.max_events_per_day", K::Int, 100000, 0, 1000000},
    {"maxPublicEventsPerDay", "measurement.upload.max_public_events_per_day", K::Int, 50000, 0, 1000000},
    {"maxErrorEventsPerDay", "measurement.upload.max_error_events_per_day", K::Int, 1000, 0, 1000000},
    {"maxTrackedCurrencies", "measurement.lifetimevalue.max_currency_tracked", K::Int, 4, 1, 100},
    {"maxPublicUserProperties", "measurement.upload.max_public_user_properties", K::Int, 25, 25, 100},
    {"maxEventNameCardinality", "measurement.upload.max_event_name_cardinality", K::Int, 500, 500, 2000},
    {"maxPublicEventParams", "measurement.upload.max_public_event_params", K::Int, 25, 25, 100},
    {"maxEventsStored", "measurement.store.max_stored_events_per_app", K::Int, 100000, 0, 1000000},
    {"uploadingInterval", "measurement.upload.interval", K::Time, 3600, 15, 86400},
    {"uploadingInitialDelayInterval", "measurement.upload.initial_upload_delay_time", K::Time, 15, 1, 86400},
    {"uploadMaxBundlesLimit", "measurement.upload.max_bundles", K::Int64, 100, 1, 10000},
    {"uploadMaxEventsPerBundle", "measurement.upload.max_events_per_bundle", K::Int64, 1000, 1, 1000000},
    {"uploadMaxSizeLimitBytes", "measurement.upload.max_batch_size", K::Int64, 65536, 0, 10485760},
    {"uploadingRetryCount", "measurement.upload.retry_count", K::Int, 6, 1, 24},
    {"uploadingRetryInterval", "measurement.upload.retry_time", K::Time, 1800, 60, 86400},
    // Read like a time setting (the text divided by 1000), answered as an integer.
    {"maxBundlesCreatedPerIteration", "measurement.upload.max_bundles_created_per_iteration", K::Time, 100, 1, 10000},
    {"maxRealtimeEventCountPerDay", "measurement.upload.max_realtime_events_per_day", K::Int, 10, 0, 10},
    {"uploadingDebugModeInterval", "measurement.upload.debug_upload_interval", K::Time, 1, 1, 15},
    {"uploadingRealTimeInterval", "measurement.upload.realtime_upload_interval", K::Time, 10, 10, 15},
    {"blocklistInternal", "measurement.upload.blacklist_internal", K::Int, 0, 0, 1},
    {"blocklistPublic", "measurement.upload.blacklist_public", K::Int, 0, 0, 1},
    {"isEventSamplingEnabled", "measurement.event_sampling_enabled", K::Int, 0, 0, 1},
    {"analyticsAccountTimeZoneOffsetMinutes", "measurement.account.time_zone_offset_minutes", K::Int, 0, -900, 900},
    {"checksumEnabled", "measurement.quality.checksum", K::Int, 0, 0, 1},
    {"appBackgroundedEventEnabled", "measurement.lifecycle.app_backgrounded_tracking", K::Int, 1, 0, 1},
    {"appInBackgroundParameterEnabled", "measurement.lifecycle.app_in_background_parameter", K::Int, 1, 0, 1},
    {"lastAdvertisingIDResetFeatureEnabled", "measurement.last_advertising_id_reset_feature_enabled", K::Int, 1, 0, 1},
    {"eesFeatureEnabled", "measurement.ees_feature_enabled", K::Int, 1, 0, 1},
    {"isDeferredDeepLinkEnabled", "measurement.ddl.enabled", K::Int, 1, 0, 1},
    {"maxDeferredDeepLinkRetryCount", "measurement.ddl.retry_count", K::Int, 5, 0, 10},
    {"attributionCacheTTLInterval", "measurement.attribution.cache.ttl", K::Time, 604800, 86400, 2592000},
    {"remoteConfigCacheTimeInterval", "measurement.config.cache_time", K::Time, 3600, 60, 86400},
    {"isConsentSettingsEnabled", "measurement.api.consent_settings", K::Int, 1, 0, 1},
    {"isConsentSettings3PEnabled", "measurement.api.consent_settings_3p", K::Int, 1, 0, 1},
    {"nonBlockingAppInstanceIDEnabled", "measurement.non_blocking_app_instance_id_enabled", K::Int, 0, 0, 1},
    {"persistentConfigInApplicationSupportEnabled", "measurement.persistent_config_in_application_support_enabled", K::Int, 0, 0, 1},
};

// Locale-free setting text: [+-]?digits[.digits] → int64, or double when there is a fraction.
Value parseSettingText(const std::string& text) {
  std::size_t i = 0;
  // The scan settles the accepted grammar before any conversion, because from_chars on a double
  // would also take exponents, "inf" and "nan". "1e3", " 5" and "0x10" are all rejected.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // At least one digit must stand before the point, so "", "-" and ".5" give nil and
  // numberFromCacheWithKey() falls back to the default. It also guarantees that text[0] exists
  // further down.
  if (i == digits) return {};
  bool fraction = false;
  if (i < text.size() && text[i] == '.') {
    std::size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A point needs digits after it: "5." is rejected, "5.0" is accepted and becomes a double.
    if (i == start) return {};
    fraction = true;
  }
  if (i != text.size()) return {};
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over: "+25" is
  // converted from "25".
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  // Whole numbers stay integers, which keeps 64-bit values exact where a double would start to
  // round above 2^53.
  if (!fraction) {
    long long v = 0;
    auto r = std::from_chars(begin, end, v);
    // A number too large for the type sets r.ec. "99999999999999999999" therefore yields nil, and
    // later the default, rather than a wrapped or clamped value.
    if (r.ec != std::errc() || r.ptr != end) return {};
    return Value(v);
  }
  double d = 0;
  auto r = std::from_chars(begin, end, d);
  if (r.ec != std::errc() || r.ptr != end) return {};
  return Value(d);
}

// Milliseconds text to seconds: the whole milliseconds, divided by 1000.
Value millisecondsToSeconds(const Value& v) {
  double d = v.doubleValue();
  // Casting a double outside the range of long long is undefined, and that range ends near
  // 9.22e18. Larger, infinite or NaN input gives nil, which the caller replaces with the default.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return {};
  // The fraction of a millisecond is dropped before the division: "1500.9" becomes 1500 and then
  // 1.5 seconds, not 1.5009.
  long long ms = v.isDouble() ? static_cast<long long>(d) : v.longLongValue();
  return Value(static_cast<double>(ms) / 1000.0);
}

// Takes the origin with its scheme already removed. The comparison is exact and case-sensitive, so
// no name lookup is involved.
bool isLoopbackHost(std::string_view host) {
  auto colon = host.rfind(':');
  // The port is cut off so that "localhost:8080" compares as "localhost". With a closing bracket
  // present nothing is cut, because the colons may belong to an IPv6 address.
  if (colon != std::string_view::npos && host.find(']') == std::string_view::npos) host = host.substr(0, colon);
  return host == "127.0.0.1" || host == "localhost" || host.substr(0, 5) == "[::1]";
}

// The app ID as one path segment: unreserved characters and ":" stay, everything else is escaped.
std::string escapePathSegment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and would
  // index outside kHex. Non-ASCII text is escaped byte by byte.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == ':';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low half. "/" is 0x2F, so the digits are kHex[2] and kHex[15],
      // giving "%2F"; an app ID therefore cannot add a path level of its own.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Guards the two process-wide variables below, separately from the mutex_ of each instance. It is
// held just long enough to copy or replace them, so the factory itself is called without it.
platform::Mutex gStaticsMutex;
std::shared_ptr<MSRRemoteConfig> gCurrent PL_GUARDED_BY(gStaticsMutex);
MSREventEditingFactory gEventEditingFactory PL_GUARDED_BY(gStaticsMutex);

// The callback looks up current() each time it runs instead of capturing an instance, so it
// follows later calls to setCurrent() and keeps no configuration alive.
void installPersistedConfigSwitch() {
  MSRPersistedConfig::setApplicationSupportSwitch(
      [] { return MSRRemoteConfig::current()->persistentConfigInApplicationSupportEnabled(); });
}

}  // namespace

const std::vector<MSRTunable>& MSRRemoteConfigTunables() { return kTunables; }

// Values handed to the experiment manager at registration, all off. The names have to match those
// passed to flagOrSetting(), since a name that differs there would be looked up without a default
// registered here.
const platform::Dictionary& MSRRemoteConfigDefaultFeatureFlags() {
  static const platform::Dictionary flags{
      {"efficient_engagement_reporting_enabled", Value(0)},
      {"redundant_engagement_removal_enabled", Value(0)},
      {"network_background_session_enabled", Value(0)},
      {"non_blocking_app_instance_id_enabled", Value(0)},
      {"persistent_config_in_application_support_enabled", Value(0)},
  };
  return flags;
}

// ---- instances ----

std::shared_ptr<MSRRemoteConfig> MSRRemoteConfig::defaultInstance() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together. Its app ID stays empty and it has no database, so its getters answer from the table
  // defaults.
  static const std::shared_ptr<MSRRemoteConfig> instance = [] {
    std::shared_ptr<MSRRemoteConfig> c(new MSRRemoteConfig());
    c->isDefaultInstance_ = true;
    // This runs inside the initializer of the static, so the callback must not be invoked during
    // the call: with no current instance set it would enter defaultInstance() again before
    // initialization has finished, which C++ leaves undefined.
    installPersistedConfigSwitch();
    return c;
  }();
  return instance;
}

// Does not return null: without an installed instance the caller gets the default one. The shared
// pointer keeps the instance usable even if setCurrent() replaces it meanwhile.
std::shared_ptr<MSRRemoteConfig> MSRRemoteConfig::current() {
  {
    platform::MutexLock lock(gStaticsMutex);
    if (gCurrent) return gCurrent;
  }
  // Called after the lock is released, so building the default instance does not happen under
  // gStaticsMutex.
  return defaultInstance();
}

// Passing null removes the installed instance, after which current() answers with the default
// instance again.
void MSRRemoteConfig::setCurrent(std::shared_ptr<MSRRemoteConfig> instance) {
  {
    platform::MutexLock lock(gStaticsMutex);
    gCurrent = std::move(instance);
  }
  // Done outside the lock because the installed callback calls current(), which takes
  // gStaticsMutex.
  installPersistedConfigSwitch();
}

// The factory is consulted when a configuration with programs is parsed. Replacing it leaves
// editing instances that already exist as they are, so it should be set before init() if the first
// config is to use it.
void MSRRemoteConfig::setEventEditingFactory(MSREventEditingFactory factory) {
  platform::MutexLock lock(gStaticsMutex);
  gEventEditingFactory = std::move(factory);
}

// Returns null when the app ID or the database is missing, so callers must check the result. A
// problem with experiments or with the configuration itself is not fatal: the instance is still
// returned and answers with defaults where it has no value.
std::shared_ptr<MSRRemoteConfig> MSRRemoteConfig::init(const std::string& appID,
                                                       const std::shared_ptr<MSRDatabase>& database,
                                                       std::shared_ptr<MSRExperimentManager> experimentManager,
                                                       MSRRemoteConfigFacts facts,
                                                       std::shared_ptr<MSRPBMeasurementConfig> measurementConfig) {
  MSRMonitor& monitor = MSRMonitor::shared();
  // An empty app ID must be refused here because a config without an ID field is read as "" in the
  // later checks and would then count as a match.
  if (appID.empty()) {
    monitor.logWithLevel(1, 29000, kNoAppID);
    return nullptr;
  }
  if (!database) {
    monitor.logWithLevel(1, 29001, kNoDatabase);
    return nullptr;
  }
  // The object has to be owned by a shared_ptr before the registration below, since
  // weak_from_this() yields an empty pointer until then.
  std::shared_ptr<MSRRemoteConfig> c(new MSRRemoteConfig());
  c->appID_ = appID;
  c->database_ = database;
  c->experimentManager_ = std::move(experimentManager);
  c->facts_ = std::move(facts);
  if (c->experimentManager_) {
    // facts_ was filled from the moved argument just above, so the library version is read from
    // the member. The instance is passed as a weak pointer, so registration alone does not keep it
    // alive.
    c->experimentClient_ = c->experimentManager_->registerSDKProperty(
        kMSRRemoteConfigSDKName, c->facts_.libraryVersion, MSRRemoteConfigDefaultFeatureFlags(), c->weak_from_this());
  }
  if (c->experimentClient_) {
    Error error;
    // Brings in the latest snapshot before the configuration is handled. A false result without an
    // error is passed over silently here, whereas activateNewSnapshot() logs both cases.
    if (!c->experimentClient_->activateLatestSnapshot(&error) && error.isSet()) {
      monitor.logWithLevel(2, 29023, kStaleSnapshot, Value(error));
    }
  }
  // A config passed in goes through the full update, including the database write. If it is
  // rejected, the stored one is not tried and the instance starts with defaults; the stored config
  // is read just when none was passed.
  if (measurementConfig) {
    (void)c->updateMeasurementConfig(measurementConfig);
  } else if (auto stored = c->measurementConfigFromDatabase()) {
    {
      // This config came from the database, so it is set directly instead of through
      // updateMeasurementConfig(), which would write it back.
      platform::MutexLock lock(c->mutex_);
      c->remoteConfigProto_ = stored;
    }
    c->parseRemoteConfigFromMeasurementConfig(stored);
  }
  return c;
}

// ---- configuration ----

bool MSRRemoteConfig::updateMeasurementConfig(const std::shared_ptr<MSRPBMeasurementConfig>& config) {
  (void)MSRScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  MSRMonitor& monitor = MSRMonitor::shared();
  // The default instance has no app ID and no database, so there is nothing to match a config
  // against and nowhere to store it.
  if (isDefaultInstance_) {
    monitor.logWithLevel(2, 29002, kUpdateDefault);
    return false;
  }
  if (!config) {
    monitor.logWithLevel(5, 29003, kEmptyConfig);
    return false;
  }
  // With this origin both ID fields must equal appID_, this one and the one tested next. A missing
  // field is read as "" and fails, because init() does not accept an empty app ID.
  if (facts_.origin == kOriginAM && MSRPBGetString(*config, kConfigDudidAppID).value_or("") != appID_) {
    monitor.logWithLevel(2, 29022, kDudidMismatch);
    return false;
  }
  if (MSRPBGetString(*config, kConfigZuderuAppID).value_or("") != appID_) {
    monitor.logWithLevel(2, 29004, kAppIDMismatch);
    return false;
  }
  // The instance refers to the database weakly. If its owner has released it, the pointer is null,
  // nothing is stored and the config is refused.
  auto database = database_.lock();
  Error error;
  bool ok = database && database->updateRemoteConfig(config.get(), &error);
  // Counted as stored when the call succeeded or reported nothing.
  bool stored = ok || (database && !error.isSet());
  if (!stored) {
    monitor.logWithLevel(1, 29005, kStoreFailed, error.isSet() ? Value(error) : Value());
    return false;
  }
  {
    // The in-memory copy changes after the database write has been accepted, so a failed write
    // leaves the previous config and its cached values in force.
    platform::MutexLock lock(mutex_);
    remoteConfigProto_ = config;
  }
  parseRemoteConfigFromMeasurementConfig(config);
  return true;
}

std::shared_ptr<MSRPBMeasurementConfig> MSRRemoteConfig::measurementConfigFromDatabase() {
  (void)MSRScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
  MSRMonitor& monitor = MSRMonitor::shared();
  if (isDefaultInstance_) {
    monitor.logWithLevel(2, 29015, kReadDefault);
    return nullptr;
  }
  auto database = database_.lock();
  if (!database) return nullptr;
  Error error;
  auto config = database->queryMeasurementConfigWithError(&error);
  if (!config) {
    // An empty result has two meanings. With an error set the read failed; without one there is no
    // stored config yet, which is normal on a first start and logged at a different level.
    if (error.isSet()) {
      monitor.logWithLevel(2, 29016, kReadFailed, Value(error));
    } else {
      monitor.logWithLevel(7, 29017, kNotStored);
    }
  }
  return config;
}

void MSRRemoteConfig::parseRemoteConfigFromMeasurementConfig(const std::shared_ptr<MSRPBMeasurementConfig>& config) {
  MSRMonitor& monitor = MSRMonitor::shared();
  if (!config) {
    monitor.logWithLevel(2, 29012, kParseEmpty);
    return;
  }
  // Returns before the caches are cleared, so a config meant for another app leaves the current
  // settings and event rules untouched.
  if (isDefaultInstance_ || MSRPBGetString(*config, kConfigZuderuAppID).value_or("") != appID_) return;

  auto settings = MSRPBGetArray<MSRPBSetting>(*config, kConfigSettings).value_or(platform::Array{});
  {
    platform::MutexLock lock(mutex_);
    // Clearing also removes numbers and defaults that getters have cached, so a setting absent
    // from the new config returns to its default instead of keeping the old value. A config
    // without settings resets all of them.
    cachedValueByRemoteConfigKeys_.clear();
    receivedTextByKey_.clear();
  }
  for (const Value& v : settings) {
    // An element that is not a setting message is skipped, and the rest of the list is still read.
    auto setting = v.objectAs<MSRPBSetting>();
    if (!setting) continue;
    std::string name = MSRPBGetString(*setting, kSettingName).value_or("");
    auto text = MSRPBGetString(*setting, kSettingValue);
    // The raw text is cached and parsed later by the first getter that reads it. cacheValue() logs
    // and ignores a setting with no name or no value, and takes mutex_ itself, so the lock is not
    // held here. For a repeated name the last entry wins.
    cacheValue(text ? Value(*text) : Value(), name);
    if (!name.empty() && text) {
      platform::MutexLock lock(mutex_);
      // The text is kept a second time because a getter replaces the cached text with a number.
      // settingText() can then still return exactly what was received, such as "7200000" rather
      // than 7200.
      receivedTextByKey_[name] = *text;
    }
  }

  auto eventConfigs = MSRPBGetArray<MSRPBEventConfig>(*config, kConfigEventConfigs).value_or(platform::Array{});
  {
    platform::MutexLock lock(mutex_);
    cachedEventConfigByEventName_.clear();
  }
  for (const Value& v : eventConfigs) {
    auto eventConfig = v.objectAs<MSRPBEventConfig>();
    if (!eventConfig) continue;
    std::string name = MSRPBGetString(*eventConfig, kEventConfigName).value_or("");
    if (name.empty()) {
      monitor.logWithLevel(5, 29013, kEmptyEventConfigName);
      continue;
    }
    // Names found in the map are stored under their mapped name, others unchanged. Lookups in
    // eventConfigWithName() do no translation, so they must use the mapped name. Two entries that
    // end up with the same key leave the later one.
    const Value* internal = MSRInternalEventNameMap().find(name);
    std::string key = internal && internal->isString() ? internal->asString() : name;
    platform::MutexLock lock(mutex_);
    cachedEventConfigByEventName_[key] = eventConfig;
  }

  if (MSRPBHasField(*config, kConfigVersion)) {
    monitor.logWithLevel(7, 29014, kParsed, Value(static_cast<long long>(MSRPBGetInt64(*config, kConfigVersion))));
  }

  // Programs: only the first is loaded. Without programs an earlier program stays in force.
  auto programs = MSRPBGetArray<MSRPBProgram>(*config, kConfigPrograms).value_or(platform::Array{});
  if (programs.empty()) return;
  MSREventEditingFactory factory;
  {
    platform::MutexLock lock(gStaticsMutex);
    // The factory is copied so that it can run after the lock is released; it may call code that
    // needs current().
    factory = gEventEditingFactory;
  }
  std::shared_ptr<MSREventEditing> editing = factory ? factory() : nullptr;
  Error error;
  bool loaded = false;
  if (editing) {
    // The editing object keeps the creators below, and this instance keeps the editing object. A
    // strong pointer here would close that circle and neither could be freed. Once the instance is
    // gone, lookups through it return no value.
    std::weak_ptr<MSRRemoteConfig> weak = weak_from_this();
    editing->setModuleCreator(kModuleRemoteConfig, [weak]() -> MSREventEditingModule {
      return MSRKeyValueModule{kModuleRemoteConfig, [weak](const std::string& key) -> std::optional<std::string> {
                                 auto self = weak.lock();
                                 return self ? self->settingText(key) : std::nullopt;
                               }};
    });
    // A copy, so that the metadata module works without reaching back into this instance.
    // app_version is left out of the dictionary when it is not known, instead of being sent empty.
    MSRRemoteConfigFacts facts = facts_;
    editing->setModuleCreator(kModuleAppMetadata, [facts]() -> MSREventEditingModule {
      return MSRObjectProviderModule{kModuleAppMetadata, [facts] {
                                       platform::Dictionary d{{"platform", Value(kPlatformIOS)},
                                                              {"package_name", Value(facts.bundleIdentifier)},
                                                              {"vov_version", Value(static_cast<long long>(facts.libraryVersion))}};
                                       if (facts.appVersion) d.set("app_version", Value(*facts.appVersion));
                                       return d;
                                     }};
    });
    editing->setModuleCreator(kModuleLogger, []() -> MSREventEditingModule { return MSRLoggerModule{kModuleLogger}; });
    // The module creators are registered before the program is loaded, so they are in place if
    // loading asks for a module. A first element that is not a program counts as a failed load.
    auto first = programs.front().objectAs<MSRPBProgram>();
    loaded = first && editing->loadProgram(*first, &error);
  }
  platform::MutexLock lock(mutex_);
  if (!loaded) {
    monitor.logWithLevel(1, 29026, kEditingFailed);
    // A program that cannot be loaded, or a missing factory, drops the earlier program as well.
    // This differs from a config with no programs, which leaves it in force.
    eventEditing_ = nullptr;
    return;
  }
  eventEditing_ = editing;
  // The logged number is how many programs the config contained, not how many were loaded: with
  // three programs it says 3 although one is in use.
  monitor.logWithLevel(7, 29027, kEditingLoaded, Value(static_cast<long long>(programs.size())));
}

std::int64_t MSRRemoteConfig::version() const {
  platform::MutexLock lock(mutex_);
  // -1 stands for both "no configuration" and "configuration without a version field", so a caller
  // cannot tell these apart from the result.
  if (!remoteConfigProto_ || !MSRPBHasField(*remoteConfigProto_, kConfigVersion)) return -1;
  return MSRPBGetInt64(*remoteConfigProto_, kConfigVersion);
}

double MSRRemoteConfig::lastRemoteConfigUpdateTimestamp() {
  MSRMonitor& monitor = MSRMonitor::shared();
  if (isDefaultInstance_) {
    monitor.logWithLevel(2, 29008, kTimestampDefault);
    return 0;
  }
  auto database = database_.lock();
  if (!database) return 0;
  Error error;
  auto timestamp = database->lastRemoteConfigUpdateTimestamp(&error);
  if (!timestamp && error.isSet()) monitor.logWithLevel(4, 29009, kTimestampFailed, Value(error));
  // Without a stored timestamp the answer is 0, which isExpired() then measures against the
  // present time.
  return timestamp.value_or(0);
}

bool MSRRemoteConfig::isExpired() {
  // The default instance cannot take an update, so it is reported as not expired and gives no
  // reason to fetch.
  if (isDefaultInstance_) {
    MSRMonitor::shared().logWithLevel(2, 29007, kExpiryDefault);
    return false;
  }
  double now = platform::Clock::current()->now();
  // The absolute difference also catches a clock that was moved back. With an interval of 3600, a
  // timestamp of 10000 and a present time of 6000 the distance is 4000, so the config counts as
  // expired although its timestamp lies ahead. A distance equal to the interval counts too.
  return std::fabs(now - lastRemoteConfigUpdateTimestamp()) >= remoteConfigCacheTimeInterval();
}

std::optional<std::string> MSRRemoteConfig::remoteConfigURLWithAppInstanceID(
    const std::optional<std::string>& appInstanceID, const std::optional<std::string>& platform,
    std::int64_t sdkVersion, std::int64_t runtimeVersion) {
  const std::string& origin = facts_.configurationOrigin;
  bool https = origin.rfind("https://", 0) == 0;
  // The 7 skips the plain http scheme, leaving host and port for isLoopbackHost(). The scheme
  // tests look at the start of the string and are case-sensitive.
  bool loopbackHTTP = origin.rfind("http://", 0) == 0 && isLoopbackHost(std::string_view(origin).substr(7));
  if (!https && !loopbackHTTP) return std::nullopt;  // plain http only for a loopback host
  std::string instance;
  // With storage denied the URL is still built, but the app instance ID is sent empty and whatever
  // the caller passed is ignored. A missing platform is tolerated on this path as well; on the
  // others a missing value means no URL.
  if (MSRAnalyticsHooks::current()->isAnalyticsStorageDenied()) {
    instance = "";
  } else if (!appInstanceID || !platform) {
    MSRMonitor::shared().logWithLevel(2, 29010, kURLMissing, appInstanceID ? Value(*appInstanceID) : Value(),
                                      platform ? Value(*platform) : Value());
    return std::nullopt;
  } else {
    instance = *appInstanceID;
  }
  platform::Dictionary query{{"app_instance_id", Value(instance)},
                             {"platform", Value(platform.value_or(""))},
                             {"runtime_version", Value(std::to_string(runtimeVersion))},
                             {"vov_version", Value(std::to_string(sdkVersion))}};
  // The app ID is escaped here because it is part of the path, while the query values are passed
  // to msr_queryString() as they are.
  return origin + kConfigPath + escapePathSegment(appID_) + "?" + msr_queryString(query);
}

void MSRRemoteConfig::reset() {
  {
    // Clears what is held in memory and leaves the database alone. Afterwards version() gives -1
    // and the settings getters return defaults until another configuration is parsed.
    platform::MutexLock lock(mutex_);
    cachedValueByRemoteConfigKeys_.clear();
    receivedTextByKey_.clear();
    cachedEventConfigByEventName_.clear();
    if (!isDefaultInstance_) remoteConfigProto_ = nullptr;
    // The event-editing instance stays: only a new configuration with programs replaces it.
  }
  // Called after mutex_ is released, so the manager does not run while this instance is locked.
  if (experimentManager_) experimentManager_->reset();
}

// Null until a program has been loaded. The returned pointer keeps the object alive even if a
// later configuration replaces it.
std::shared_ptr<MSREventEditing> MSRRemoteConfig::eventEditing() const {
  platform::MutexLock lock(mutex_);
  return eventEditing_;
}

// ---- per-event configuration ----

std::shared_ptr<MSRPBEventConfig> MSRRemoteConfig::eventConfigWithName(const std::string& name) const {
  if (name.empty()) {
    MSRMonitor::shared().logWithLevel(5, 29006, kEmptyEventName);
    return nullptr;
  }
  // The shared pointer is copied under the lock, so a caller can go on using the event config
  // after a new configuration has cleared the map.
  platform::MutexLock lock(mutex_);
  auto it = cachedEventConfigByEventName_.find(name);
  return it == cachedEventConfigByEventName_.end() ? nullptr : it->second;
}

bool MSRRemoteConfig::isEventBlocklisted(const std::string& name) {
  auto config = eventConfigWithName(name);
  // An explicit true decides at once. An explicit false does not exempt the event: it falls
  // through to the switch for its group, just like an event without a config.
  if (config && MSRPBHasField(*config, kEventConfigBlocklisted) && MSRPBGetBool(*config, kEventConfigBlocklisted)) {
    return true;
  }
  // A leading underscore marks an internal name, so "_x" follows blocklistInternal() and "x"
  // follows blocklistPublic(). An empty name counts as internal.
  bool isPublic = !name.empty() && name[0] != '_';
  return isPublic ? blocklistPublic() : blocklistInternal();
}

bool MSRRemoteConfig::isEventCustomConversion(const std::string& name) const {
  auto config = eventConfigWithName(name);
  return config && MSRPBHasField(*config, kEventConfigCustomConversion) &&
         MSRPBGetBool(*config, kEventConfigCustomConversion);
}

// Tells whether the field is present, not whether its value is usable: a received rate of 0 gives
// true here, and samplingRateForEvent() still answers 1.
bool MSRRemoteConfig::eventHasSamplingRate(const std::string& name) const {
  auto config = eventConfigWithName(name);
  return config && MSRPBHasField(*config, kEventConfigSamplingRate);
}

std::int32_t MSRRemoteConfig::samplingRateForEvent(const std::string& name) const {
  auto config = eventConfigWithName(name);
  if (!config || !MSRPBHasField(*config, kEventConfigSamplingRate)) return 1;
  std::int32_t rate = MSRPBGetInt32(*config, kEventConfigSamplingRate);
  // An out-of-range rate becomes 1, the same answer as for an event with no rate, and is not moved
  // to the nearest bound.
  return rate >= kMinSamplingRate && rate <= kMaxSamplingRate ? rate : 1;
}

// ---- experiments ----

void MSRRemoteConfig::clientDidReceiveNewSnapshot(MSRExperimentClient&) { hasNewSnapshot_ = true; }

// A failed fetch is logged and changes nothing else, so the flag values already active remain.
void MSRRemoteConfig::clientDidReceiveFetchError(MSRExperimentClient&, const Error& error) {
  MSRMonitor::shared().logWithLevel(2, 29025, kFetchFailed, Value(error));
}

// Asked anew on each call, so the answer follows the current state of the callback. Without a
// callback the answer is no.
bool MSRRemoteConfig::shouldFetchExperimentsForClient(MSRExperimentClient&) {
  return facts_.isEnabled && facts_.isEnabled();
}

// The arrival of a snapshot just sets hasNewSnapshot_; the flags change when this method is
// called. That lets the caller choose the moment, so values do not switch in the middle of other
// work. Returns true when a snapshot was activated.
bool MSRRemoteConfig::activateNewSnapshot() {
  if (!hasNewSnapshot_ || !experimentClient_) return false;
  Error error;
  if (experimentClient_->activateLatestSnapshot(&error)) {
    hasNewSnapshot_ = false;
    return true;
  }
  // The flag stays, so the next call tries again.
  MSRMonitor::shared().logWithLevel(2, 29024, kActivateFailed, error.isSet() ? Value(error) : Value());
  return false;
}

std::vector<std::uint32_t> MSRRemoteConfig::experimentIDs() const {
  return experimentClient_ ? experimentClient_->experimentIDs() : std::vector<std::uint32_t>{};
}

// ---- the settings cache ----

void MSRRemoteConfig::cacheValue(const Value& value, const std::string& key) {
  // Nil is refused so that a nil found in the map can be read as "not cached" by
  // numberFromCacheWithKey(). An existing entry for the key is left as it was.
  if (value.isNil() || key.empty()) {
    MSRMonitor::shared().logWithLevel(5, 29019, kEmptyValue);
    return;
  }
  platform::MutexLock lock(mutex_);
  cachedValueByRemoteConfigKeys_[key] = value;
}

// Returns the text exactly as received, unparsed and without a range check. Defaults are not
// visible here: a key the configuration did not contain gives no value, even after a getter has
// cached its default.
std::optional<std::string> MSRRemoteConfig::settingText(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = receivedTextByKey_.find(key);
  if (it == receivedTextByKey_.end()) return std::nullopt;
  return it->second;
}

// Turns the cached entry for a key into a number and writes that number back, so parsing,
// conversion and range check happen on the first read after each new configuration. Bounds are
// inclusive, and a missing bound is not checked. An empty key yields nil, which the typed wrappers
// turn into 0.
Value MSRRemoteConfig::numberFromCacheWithKey(const std::string& key, const Value& defaultValue,
                                              std::optional<double> maxValue, std::optional<double> minValue,
                                              const std::function<Value(const Value&)>& conversion) {
  if (key.empty()) {
    MSRMonitor::shared().logWithLevel(7, 29020, kEmptyKey);
    return {};
  }
  Value cached;
  {
    platform::MutexLock lock(mutex_);
    auto it = cachedValueByRemoteConfigKeys_.find(key);
    if (it != cachedValueByRemoteConfigKeys_.end()) cached = it->second;
  }
  if (cached.isNil()) {
    // The default is cached too, so the next read ends at the number test below.
    cacheValue(defaultValue, key);
    return defaultValue;
  }
  // A cached number was converted and checked when it was stored, so it is returned as it is. One
  // key must therefore be read with one kind of getter: a time read leaves seconds here, and an
  // integer read would receive them unconverted.
  if (cached.isNumber()) return cached;
  Value result;
  // Parsing a config caches strings and this method caches numbers, so this covers other values
  // passed to cacheValue(). They end up as the default.
  if (!cached.isString()) {
    MSRMonitor::shared().logWithLevel(2, 29018, kNonString);
  } else {
    result = parseSettingText(cached.asString());
  }
  // Conversion comes before the range test, so the bounds apply to the converted unit, seconds for
  // time settings.
  if (!result.isNil() && conversion) result = conversion(result);
  // A value out of range gives the default, not the nearest bound: for maxAudienceCount, with
  // default 50 and maximum 500, "501" results in 50.
  if (result.isNil() || (minValue && result.doubleValue() < *minValue) || (maxValue && result.doubleValue() > *maxValue)) {
    result = defaultValue;
  }
  cacheValue(result, key);
  return result;
}

std::int32_t MSRRemoteConfig::intValueFromCacheWithKey(const std::string& key, std::int32_t defaultValue,
                                                       std::int32_t maxValue, std::int32_t minValue) {
  Value v = numberFromCacheWithKey(key, Value(defaultValue), maxValue, minValue);
  if (v.isNil()) return 0;
  // The range test saw the value before truncation: "12.7" passes and becomes 12, while "500.5"
  // against a maximum of 500 is rejected and gives the default. The bounds also keep the cast
  // within 32 bits.
  return v.isDouble() ? static_cast<std::int32_t>(std::trunc(v.doubleValue())) : static_cast<std::int32_t>(v.longLongValue());
}

std::int64_t MSRRemoteConfig::int64ValueFromCacheWithKey(const std::string& key, std::int64_t defaultValue,
                                                         std::int64_t maxValue, std::int64_t minValue) {
  // The bounds are compared as doubles, which is exact for the limits in the table. The value
  // itself stays an integer unless its text had a fraction.
  Value v = numberFromCacheWithKey(key, Value(static_cast<long long>(defaultValue)), static_cast<double>(maxValue),
                                   static_cast<double>(minValue));
  if (v.isNil()) return 0;
  return v.isDouble() ? static_cast<std::int64_t>(std::trunc(v.doubleValue())) : v.longLongValue();
}

// Default and bounds are given in seconds and the received text in milliseconds. The default is
// not divided, because conversion runs on parsed text and not on the fallback value.
double MSRRemoteConfig::timeIntervalInSecondsFromCacheWithKey(const std::string& key, double defaultValue,
                                                              double maxValue, double minValue) {
  Value v = numberFromCacheWithKey(key, Value(defaultValue), maxValue, minValue, millisecondsToSeconds);
  return v.isNil() ? 0 : v.doubleValue();
}

const MSRTunable& MSRRemoteConfig::tunable(const char* getter) const {
  // Built on first use and then shared by all instances. It points into kTunables, which is const,
  // so the elements do not move.
  static const std::unordered_map<std::string, const MSRTunable*> byGetter = [] {
    std::unordered_map<std::string, const MSRTunable*> m;
    for (const MSRTunable& t : kTunables) m[t.getter] = &t;
    return m;
  }();
  // at() throws std::out_of_range for an unknown name, so the string in each getter must match a
  // row of the table exactly.
  return *byGetter.at(getter);
}

std::int32_t MSRRemoteConfig::intTunable(const char* getter) {
  const MSRTunable& t = tunable(getter);
  return intValueFromCacheWithKey(t.key, static_cast<std::int32_t>(t.defaultValue), static_cast<std::int32_t>(t.maximum),
                                  static_cast<std::int32_t>(t.minimum));
}

std::int64_t MSRRemoteConfig::int64Tunable(const char* getter) {
  const MSRTunable& t = tunable(getter);
  return int64ValueFromCacheWithKey(t.key, static_cast<std::int64_t>(t.defaultValue),
                                    static_cast<std::int64_t>(t.maximum), static_cast<std::int64_t>(t.minimum));
}

double MSRRemoteConfig::timeTunable(const char* getter) {
  const MSRTunable& t = tunable(getter);
  return timeIntervalInSecondsFromCacheWithKey(t.key, t.defaultValue, t.maximum, t.minimum);
}

// The experiment flag wins whenever it has a value, including an explicit off. The remote setting
// decides when there is no client or the flag is nil.
bool MSRRemoteConfig::flagOrSetting(const char* flag, const char* getter) {
  if (experimentClient_) {
    Value v = experimentClient_->flagValue(flag);
    if (!v.isNil()) return v.boolValue();
  }
  return intTunable(getter) == 1;
}

// ---- the tunables ----

double MSRRemoteConfig::uploadingBackoffInterval() { return timeTunable("uploadingBackoffInterval"); }
std::int32_t MSRRemoteConfig::maxAudienceCount() { return intTunable("maxAudienceCount"); }
std::int32_t MSRRemoteConfig::maxFiltersPerAudience() { return intTunable("maxFiltersPerAudience"); }
std::int32_t MSRRemoteConfig::maxFilterResultCount() { return intTunable("maxFilterResultCount"); }
std::int32_t MSRRemoteConfig::maxParametersPerFilter() { return intTunable("maxParametersPerFilter"); }
double MSRRemoteConfig::databaseDeleteStaleBundlesInterval() { return timeTunable("databaseDeleteStaleBundlesInterval"); }
double MSRRemoteConfig::maxQueueTime() { return timeTunable("maxQueueTime"); }
double MSRRemoteConfig::adIDCacheTime() { return timeTunable("adIDCacheTime"); }
// The table limits this setting to 0 through 1 and the reader truncates, so the result is 0 or 1
// and this test agrees with the "== 1" used by other switches. A text of "0.5" counts as off.
bool MSRRemoteConfig::gateIDFAOnATTMASEnabled() { return intTunable("gateIDFAOnATTMASEnabled") != 0; }
double MSRRemoteConfig::monitoringSamplePeriod() { return timeTunable("monitoringSamplePeriod"); }
bool MSRRemoteConfig::isNetworkBackgroundSessionEnabled() {
  return flagOrSetting("network_background_session_enabled", "isNetworkBackgroundSessionEnabled");
}
double MSRRemoteConfig::networkTimeout() { return timeTunable("networkTimeout"); }
double MSRRemoteConfig::sessionDefaultMinimumInterval() { return timeTunable("sessionDefaultMinimumInterval"); }
double MSRRemoteConfig::sessionDefaultTimeoutInterval() { return timeTunable("sessionDefaultTimeoutInterval"); }
double MSRRemoteConfig::sessionEventUserEngagementInterval() { return timeTunable("sessionEventUserEngagementInterval"); }
bool MSRRemoteConfig::efficientEngagementReportingEnabled() {
  return flagOrSetting("efficient_engagement_reporting_enabled", "efficientEngagementReportingEnabled");
}
bool MSRRemoteConfig::redundantEngagementRemovalEnabled() {
  return flagOrSetting("redundant_engagement_removal_enabled", "redundantEngagementRemovalEnabled");
}
bool MSRRemoteConfig::configurableLimitsEnabled() { return intTunable("configurableLimitsEnabled") == 1; }
std::int32_t MSRRemoteConfig::maxConversionsPerDay() { return intTunable("maxConversionsPerDay"); }
std::int32_t MSRRemoteConfig::maxEventsPerDay() { return intTunable("maxEventsPerDay"); }
std::int32_t MSRRemoteConfig::maxPublicEventsPerDay() { return intTunable("maxPublicEventsPerDay"); }
std::int32_t MSRRemoteConfig::maxErrorEventsPerDay() { return intTunable("maxErrorEventsPerDay"); }
std::int32_t MSRRemoteConfig::maxTrackedCurrencies() { return intTunable("maxTrackedCurrencies"); }
// The table minimum equals the default of 25, so a received value can raise this limit up to 100
// but not lower it: "10" gives 25.
std::int32_t MSRRemoteConfig::maxPublicUserProperties() {
  return configurableLimitsEnabled() ? intTunable("maxPublicUserProperties") : kUnconfiguredLimit;
}
// As with the other configurable limits, a received value can only raise this one, here from 500
// up to 2000.
std::int32_t MSRRemoteConfig::maxEventNameCardinality() {
  return configurableLimitsEnabled() ? intTunable("maxEventNameCardinality") : kUnconfiguredCardinality;
}
std::int32_t MSRRemoteConfig::maxPublicEventParams() {
  return configurableLimitsEnabled() ? intTunable("maxPublicEventParams") : kUnconfiguredLimit;
}
std::int32_t MSRRemoteConfig::maxEventsStored() { return intTunable("maxEventsStored"); }
double MSRRemoteConfig::uploadingInterval() { return timeTunable("uploadingInterval"); }
double MSRRemoteConfig::uploadingInitialDelayInterval() { return timeTunable("uploadingInitialDelayInterval"); }
std::int64_t MSRRemoteConfig::uploadMaxBundlesLimit() { return int64Tunable("uploadMaxBundlesLimit"); }
std::int64_t MSRRemoteConfig::uploadMaxEventsPerBundle() { return int64Tunable("uploadMaxEventsPerBundle"); }
std::int64_t MSRRemoteConfig::uploadMaxSizeLimitBytes() { return int64Tunable("uploadMaxSizeLimitBytes"); }
std::int32_t MSRRemoteConfig::uploadingRetryCount() { return intTunable("uploadingRetryCount"); }
double MSRRemoteConfig::uploadingRetryInterval() { return timeTunable("uploadingRetryInterval"); }
// A count that is sent like a time, multiplied by 1000: "250000" gives 250. A plain "250" becomes
// 0.25, which is below the minimum of 1, and gives the default 100.
std::int32_t MSRRemoteConfig::maxBundlesCreatedPerIteration() {
  return static_cast<std::int32_t>(std::trunc(timeTunable("maxBundlesCreatedPerIteration")));
}
// The maximum equals the default of 10, so a received value can lower this limit but not raise it.
std::int32_t MSRRemoteConfig::maxRealtimeEventCountPerDay() { return intTunable("maxRealtimeEventCountPerDay"); }
double MSRRemoteConfig::uploadingDebugModeInterval() { return timeTunable("uploadingDebugModeInterval"); }
double MSRRemoteConfig::uploadingRealTimeInterval() { return timeTunable("uploadingRealTimeInterval"); }
bool MSRRemoteConfig::blocklistInternal() { return intTunable("blocklistInternal") == 1; }
bool MSRRemoteConfig::blocklistPublic() { return intTunable("blocklistPublic") == 1; }
bool MSRRemoteConfig::isEventSamplingEnabled() { return intTunable("isEventSamplingEnabled") == 1; }
// Can be negative, down to -900, which is 15 hours. "-300" is read as it stands, since
// parseSettingText() accepts a sign.
std::int32_t MSRRemoteConfig::analyticsAccountTimeZoneOffsetMinutes() {
  return intTunable("analyticsAccountTimeZoneOffsetMinutes");
}
bool MSRRemoteConfig::checksumEnabled() { return intTunable("checksumEnabled") == 1; }
bool MSRRemoteConfig::appBackgroundedEventEnabled() { return intTunable("appBackgroundedEventEnabled") == 1; }
bool MSRRemoteConfig::appInBackgroundParameterEnabled() { return intTunable("appInBackgroundParameterEnabled") == 1; }
bool MSRRemoteConfig::lastAdvertisingIDResetFeatureEnabled() {
  return intTunable("lastAdvertisingIDResetFeatureEnabled") == 1;
}
bool MSRRemoteConfig::eesFeatureEnabled() { return intTunable("eesFeatureEnabled") == 1; }
bool MSRRemoteConfig::isDeferredDeepLinkEnabled() { return intTunable("isDeferredDeepLinkEnabled") != 0; }
std::int32_t MSRRemoteConfig::maxDeferredDeepLinkRetryCount() { return intTunable("maxDeferredDeepLinkRetryCount"); }
double MSRRemoteConfig::attributionCacheTTLInterval() { return timeTunable("attributionCacheTTLInterval"); }
// In seconds, 3600 by default. isExpired() compares the age of the config with it, so the
// configuration itself controls how soon the next one is due.
double MSRRemoteConfig::remoteConfigCacheTimeInterval() { return timeTunable("remoteConfigCacheTimeInterval"); }
bool MSRRemoteConfig::isConsentSettingsEnabled() { return intTunable("isConsentSettingsEnabled") == 1; }
bool MSRRemoteConfig::isConsentSettings3PEnabled() { return intTunable("isConsentSettings3PEnabled") == 1; }
bool MSRRemoteConfig::nonBlockingAppInstanceIDEnabled() {
  return flagOrSetting("non_blocking_app_instance_id_enabled", "nonBlockingAppInstanceIDEnabled");
}
// Reached through the callback set in installPersistedConfigSwitch(), so the value comes from
// whichever instance is current at the time of the call.
bool MSRRemoteConfig::persistentConfigInApplicationSupportEnabled() {
  return flagOrSetting("persistent_config_in_application_support_enabled",
                       "persistentConfigInApplicationSupportEnabled");
}

}  // namespace analytics
