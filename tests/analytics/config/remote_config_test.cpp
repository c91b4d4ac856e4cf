/*
 * Exercises the remote configuration over a real database, with fake experiment and event-editing
 * layers and a clock moved by hand. Tests build an instance through make() or withSettings(), feed
 * it configurations encoded by protoc, and compare getters and monitor codes. Instances in one
 * test share a database, so a later one starts from what an earlier one stored. Reading the codes
 * also drains them, which is why many steps take the log first. The clock, hooks, current instance
 * and editing factory are process-wide, and TearDown clears them.
 */
#include "analytics/config/remote_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "analytics/base/files.h"
#include "analytics/messages/accessors.h"
#include "platform/dispatch/clock.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/config/text_config.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics {
namespace {

using test::setting;

using platform::Error;
using platform::Value;

constexpr const char* kAppID = "1:123:ios:abc";

// ---- fakes for the layers above ----

class FakeClient : public MSRExperimentClient {
 public:
  bool activateLatestSnapshot(Error* error) override {
    // Counts attempts, including those that are told to fail.
    ++activations;
    if (failActivation) {
      if (error) *error = Error("fake", 1);
      return false;
    }
    return true;
  }
  Value flagValue(const std::string& name) override {
    auto it = flags.find(name);
    // Nil for a flag that was not set, in which case the configuration's own setting must stay in
    // force.
    return it == flags.end() ? Value() : it->second;
  }
  // A fixed list, so a test can recognize it when it comes back through the configuration's
  // experimentIDs().
  std::vector<std::uint32_t> experimentIDs() override { return {7, 9}; }
  std::map<std::string, Value> flags;
  bool failActivation = false;
  int activations = 0;
};

// Records what the configuration registers and hands back one client that the test also holds, so
// flags and failures can be changed after registration.
class FakeManager : public MSRExperimentManager {
 public:
  std::shared_ptr<MSRExperimentClient> registerSDKProperty(const std::string& name, std::int64_t version,
                                                           const platform::Dictionary& defaultFlags,
                                                           std::weak_ptr<MSRExperimentObserver> o) override {
    registeredName = name;
    registeredVersion = version;
    registeredFlags = defaultFlags;
    observer = o;
    return client;
  }
  void reset() override { ++resets; }
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::string registeredName;
  std::int64_t registeredVersion = 0;
  platform::Dictionary registeredFlags;
  // Held weakly, so a test has to lock it before calling the observer and check that it is still
  // alive.
  std::weak_ptr<MSRExperimentObserver> observer;
  int resets = 0;
};

class FakeEditing : public MSREventEditing {
 public:
  void setModuleCreator(const std::string& name, std::function<MSREventEditingModule()> creator) override {
    creators[name] = std::move(creator);
  }
  bool loadProgram(const MSRPBProgram& program, Error* error) override {
    // Keeps the program as bytes so that protoc can decode it, and does so even when the load is
    // about to fail. Each load replaces the bytes, so they show the latest program.
    loaded = program.protoBuffer().value_or(std::vector<std::uint8_t>{});
    if (fail && error) *error = Error("fake", 2);
    return !fail;
  }
  MSREventEditingResult handleEvent(const MSRPEvent&) override { return {}; }
  std::map<std::string, std::function<MSREventEditingModule()>> creators;
  std::vector<std::uint8_t> loaded;
  bool fail = false;
};

std::shared_ptr<MSRPBMeasurementConfig> configFromText(const std::string& text) {
  return MSRPBMeasurementConfig::initWithBuffer(test::protocEncode("MeasurementConfig", text));
}

class RemoteConfig : public testing::Test {
 protected:
  void SetUp() override {
    // Installed before the database is opened and before an instance exists, so code that asks for
    // the current clock sees 1700000000 until a test advances it.
    platform::Clock::setCurrent(clock);
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName, MSRPersistedConfig::initWithSuiteName("com.example.rc"),
                                           nullptr);
    // A fatal failure here makes gtest skip the test body, so tests may use db without checking
    // it. TearDown still runs.
    ASSERT_TRUE(db);
    facts.bundleIdentifier = "com.example.app";
    facts.libraryVersion = 80901;
    facts.appVersion = "2.1";
    facts.isEnabled = [] { return true; };
  }
  // Runs even when a test stopped early at a failed ASSERT. That matters for the factory, because
  // a test installs one that refers to its own local variables, and those are gone by now. The
  // database is released while the manual clock is still installed.
  void TearDown() override {
    MSRRemoteConfig::setEventEditingFactory(nullptr);
    MSRRemoteConfig::setCurrent(nullptr);
    MSRAnalyticsHooks::install(nullptr);
    db.reset();
    platform::Clock::setCurrent(nullptr);
  }
  // Passes the facts as they are at this moment, so a test that needs another origin changes them
  // before calling. Whatever init returns is handed on, including null.
  std::shared_ptr<MSRRemoteConfig> make(std::shared_ptr<MSRExperimentManager> manager = nullptr) {
    return MSRRemoteConfig::init(kAppID, db, std::move(manager), facts);
  }
  // The app ID line is required: without a match to the instance's own ID the update would be
  // refused. The settings are appended as text format, so callers may add other top-level fields,
  // such as event configs, in the same string. A successful update is also stored, so instances
  // made later in the test start from it.
  std::shared_ptr<MSRRemoteConfig> withSettings(const std::string& settings) {
    auto rc = make();
    EXPECT_TRUE(rc->updateMeasurementConfig(configFromText(std::string("zuderu_app_id: \"") + kAppID + "\"\n" + settings)));
    return rc;
  }
  // The codes logged since the last call, without the main-thread notes of the test's own thread.
  std::vector<std::int64_t> codes() {
    std::vector<std::int64_t> out;
    for (std::int64_t c : capture.sink->codes()) {
      if (c != 30001) out.push_back(c);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the root outlives the database handle, the clock
  // and the capture.
  test::TempRoot root;
  test::MonitorCapture capture;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1700000000.0);
  std::shared_ptr<MSRDatabase> db;
  MSRRemoteConfigFacts facts;
};

// The tunables as written down here, independently of the implementation's table.
struct Getter {
  const char* key;
  MSRTunableKind kind;
  // In the getter's unit, which is seconds for times, while the setting's text holds milliseconds.
  double def, min, max;
  std::function<double(MSRRemoteConfig&)> read;
};

std::vector<Getter> allGetters() {
  using K = MSRTunableKind;
  // These adapters wrap getters of different return types so one loop can read them as double.
  // Bools become 1 or 0. The integers in the table are far below 2 to the power of 53, so the
  // conversion loses nothing.
  auto d = [](double (MSRRemoteConfig::*f)()) { return [f](MSRRemoteConfig& c) { return (c.*f)(); }; };
  auto i = [](std::int32_t (MSRRemoteConfig::*f)()) { return [f](MSRRemoteConfig& c) { return double((c.*f)()); }; };
  auto l = [](std::int64_t (MSRRemoteConfig::*f)()) { return [f](MSRRemoteConfig& c) { return double((c.*f)()); }; };
  auto b = [](bool (MSRRemoteConfig::*f)()) { return [f](MSRRemoteConfig& c) { return (c.*f)() ? 1.0 : 0.0; }; };
  using R = MSRRemoteConfig;
  // A row holds the key, the kind, the default, the minimum, the maximum and the getter. The first
  // one reads: 43200 seconds by default, accepted from 3600 to 604800. The kind follows the
  // scaling of the text and not the getter's type: max_bundles_created_per_iteration is a Time
  // although its getter returns an integer, so its text is divided by 1000. A new tunable needs a
  // row here and a higher count in the test below.
  return {
      {"measurement.upload.backoff_period", K::Time, 43200, 3600, 604800, d(&R::uploadingBackoffInterval)},
      {"measurement.audience.max_count", K::Int, 50, 0, 500, i(&R::maxAudienceCount)},
      {"measurement.audience.filter_max_count_per_audience", K::Int, 10, 0, 100, i(&R::maxFiltersPerAudience)},
      {"measurement.audience.filter_result_max_count", K::Int, 200, 0, 2000, i(&R::maxFilterResultCount)},
      {"measurement.audience.parameter_max_count_filter", K::Int, 25, 0, 250, i(&R::maxParametersPerFilter)},
      {"measurement.upload.stale_data_deletion_interval", K::Time, 86400, 3600, 604800, d(&R::databaseDeleteStaleBundlesInterval)},
      {"measurement.upload.max_queue_time", K::Time, 2419200, 604800, 7862400, d(&R::maxQueueTime)},
      {"measurement.ad_id_cache_time", K::Time, 1, 0, 86400, d(&R::adIDCacheTime)},
      {"measurement.attmas_gate", K::Int, 0, 0, 1, b(&R::gateIDFAOnATTMASEnabled)},
      {"measurement.monitoring.sample_period_millis", K::Time, 86400, 0, 604800, d(&R::monitoringSamplePeriod)},
      {"measurement.network.background_session_enabled", K::Int, 0, 0, 1, b(&R::isNetworkBackgroundSessionEnabled)},
      {"measurement.network.network_timeout", K::Time, 60, 30, 3600, d(&R::networkTimeout)},
      {"measurement.session.default_minimum_interval", K::Time, 10, 0, 86400, d(&R::sessionDefaultMinimumInterval)},
      {"measurement.session.default_timeout_interval", K::Time, 1800, 0, 86400, d(&R::sessionDefaultTimeoutInterval)},
      {"measurement.session.event_user_engagement_interval", K::Time, 3600, 0, 86400, d(&R::sessionEventUserEngagementInterval)},
      {"measurement.collection.efficient_engagement_reporting_enabled", K::Int, 0, 0, 1, b(&R::efficientEngagementReportingEnabled)},
      {"measurement.collection.redundant_engagement_removal_enabled", K::Int, 0, 0, 1, b(&R::redundantEngagementRemovalEnabled)},
      {"measurement.upload.configurable_limits_enabled", K::Int, 1, 0, 1, b(&R::configurableLimitsEnabled)},
      {"measurement.upload.max_conversions_per_day", K::Int, 10000, 0, 1000000, i(&R::maxConversionsPerDay)},
      {"measurement.upload.max_events_per_day", K::Int, 100000, 0, 1000000, i(&R::maxEventsPerDay)},
      {"measurement.upload.max_public_events_per_day", K::Int, 50000, 0, 1000000, i(&R::maxPublicEventsPerDay)},
      {"measurement.upload.max_error_events_per_day", K::Int, 1000, 0, 1000000, i(&R::maxErrorEventsPerDay)},
      {"measurement.lifetimevalue.max_currency_tracked", K::Int, 4, 1, 100, i(&R::maxTrackedCurrencies)},
      {"measurement.upload.max_public_user_properties", K::Int, 25, 25, 100, i(&R::maxPublicUserProperties)},
      {"measurement.upload.max_event_name_cardinality", K::Int, 500, 500, 2000, i(&R::maxEventNameCardinality)},
      {"measurement.upload.max_public_event_params", K::Int, 25, 25, 100, i(&R::maxPublicEventParams)},
      {"measurement.store.max_stored_events_per_app", K::Int, 100000, 0, 1000000, i(&R::maxEventsStored)},
      {"measurement.upload.interval", K::Time, 3600, 15, 86400, d(&R::uploadingInterval)},
      {"measurement.upload.initial_upload_delay_time", K::Time, 15, 1, 86400, d(&R::uploadingInitialDelayInterval)},
      {"measurement.upload.max_bundles", K::Int64, 100, 1, 10000, l(&R::uploadMaxBundlesLimit)},
      {"measurement.upload.max_events_per_bundle", K::Int64, 1000, 1, 1000000, l(&R::uploadMaxEventsPerBundle)},
      {"measurement.upload.max_batch_size", K::Int64, 65536, 0, 10485760, l(&R::uploadMaxSizeLimitBytes)},
      {"measurement.upload.retry_count", K::Int, 6, 1, 24, i(&R::uploadingRetryCount)},
      {"measurement.upload.retry_time", K::Time, 1800, 60, 86400, d(&R::uploadingRetryInterval)},
      {"measurement.upload.max_bundles_created_per_iteration", K::Time, 100, 1, 10000, i(&R::maxBundlesCreatedPerIteration)},
      {"measurement.upload.max_realtime_events_per_day", K::Int, 10, 0, 10, i(&R::maxRealtimeEventCountPerDay)},
      {"measurement.upload.debug_upload_interval", K::Time, 1, 1, 15, d(&R::uploadingDebugModeInterval)},
      {"measurement.upload.realtime_upload_interval", K::Time, 10, 10, 15, d(&R::uploadingRealTimeInterval)},
      {"measurement.upload.blacklist_internal", K::Int, 0, 0, 1, b(&R::blocklistInternal)},
      {"measurement.upload.blacklist_public", K::Int, 0, 0, 1, b(&R::blocklistPublic)},
      {"measurement.event_sampling_enabled", K::Int, 0, 0, 1, b(&R::isEventSamplingEnabled)},
      {"measurement.account.time_zone_offset_minutes", K::Int, 0, -900, 900, i(&R::analyticsAccountTimeZoneOffsetMinutes)},
      {"measurement.quality.checksum", K::Int, 0, 0, 1, b(&R::checksumEnabled)},
      {"measurement.lifecycle.app_backgrounded_tracking", K::Int, 1, 0, 1, b(&R::appBackgroundedEventEnabled)},
      {"measurement.lifecycle.app_in_background_parameter", K::Int, 1, 0, 1, b(&R::appInBackgroundParameterEnabled)},
      {"measurement.last_advertising_id_reset_feature_enabled", K::Int, 1, 0, 1, b(&R::lastAdvertisingIDResetFeatureEnabled)},
      {"measurement.ees_feature_enabled", K::Int, 1, 0, 1, b(&R::eesFeatureEnabled)},
      {"measurement.ddl.enabled", K::Int, 1, 0, 1, b(&R::isDeferredDeepLinkEnabled)},
      {"measurement.ddl.retry_count", K::Int, 5, 0, 10, i(&R::maxDeferredDeepLinkRetryCount)},
      {"measurement.attribution.cache.ttl", K::Time, 604800, 86400, 2592000, d(&R::attributionCacheTTLInterval)},
      {"measurement.config.cache_time", K::Time, 3600, 60, 86400, d(&R::remoteConfigCacheTimeInterval)},
      {"measurement.api.consent_settings", K::Int, 1, 0, 1, b(&R::isConsentSettingsEnabled)},
      {"measurement.api.consent_settings_3p", K::Int, 1, 0, 1, b(&R::isConsentSettings3PEnabled)},
      {"measurement.non_blocking_app_instance_id_enabled", K::Int, 0, 0, 1, b(&R::nonBlockingAppInstanceIDEnabled)},
      {"measurement.persistent_config_in_application_support_enabled", K::Int, 0, 0, 1, b(&R::persistentConfigInApplicationSupportEnabled)},
  };
}

// Converts a value in the getter's unit to the text a configuration would carry: 3600 seconds
// gives "3600000", while a count of 25 stays "25".
std::string text(double v, MSRTunableKind kind) {
  double scaled = kind == MSRTunableKind::Time ? v * 1000.0 : v;
  return std::to_string(static_cast<long long>(std::llround(scaled)));
}

TEST_F(RemoteConfig, AllFiftyFiveGetters) {
  auto getters = allGetters();
  ASSERT_EQ(getters.size(), 55u);
  // The implementation's table must have the same size, so a tunable added on one side alone is
  // noticed.
  ASSERT_EQ(MSRRemoteConfigTunables().size(), 55u);
  // One configuration per probe: every setting at its minimum, its maximum, just outside, not a number.
  struct Probe {
    const char* name;
    std::function<std::string(const Getter&)> value;
    std::function<double(const Getter&)> expected;
  };
  const double unit = 1;  // one integer step or one millisecond
  // A value outside the range, or one that is no number, gives the default and is not clamped to
  // the nearest bound. For measurement.upload.interval the minimum is 15 seconds, so "below"
  // writes 14999 and expects 3600, and "above" writes 86400001 and again expects 3600.
  std::vector<Probe> probes = {
      {"minimum", [](const Getter& g) { return text(g.min, g.kind); }, [](const Getter& g) { return g.min; }},
      {"maximum", [](const Getter& g) { return text(g.max, g.kind); }, [](const Getter& g) { return g.max; }},
      {"below", [&](const Getter& g) { return std::to_string(std::llround(g.kind == MSRTunableKind::Time ? g.min * 1000 : g.min) - static_cast<long long>(unit)); },
       [](const Getter& g) { return g.def; }},
      {"above", [&](const Getter& g) { return std::to_string(std::llround(g.kind == MSRTunableKind::Time ? g.max * 1000 : g.max) + static_cast<long long>(unit)); },
       [](const Getter& g) { return g.def; }},
      {"not a number", [](const Getter&) { return std::string("abc"); }, [](const Getter& g) { return g.def; }},
  };
  {
    // Must come before the probes. They store their settings in the shared database, and an
    // instance made afterwards would load those instead of showing its defaults.
    auto rc = make();
    for (const Getter& g : getters) EXPECT_EQ(g.read(*rc), g.def) << "default of " << g.key;
  }
  for (const Probe& p : probes) {
    std::string settings;
    // Every tunable goes into one configuration, so the probe also shows that the keys do not
    // disturb each other.
    for (const Getter& g : getters) settings += setting(g.key, p.value(g));
    auto rc = withSettings(settings);
    for (const Getter& g : getters) {
      // The switch for the configurable limits is itself in the table. The minimum probe turns it
      // off with 0, the maximum probe sets 1, and in the other probes its invalid value falls back
      // to the default of 1.
      double expected = p.expected(g);
      // The three configurable limits answer their floor while the switch is off (the minimum probe).
      if (std::string(p.name) == "minimum" &&
          (std::string(g.key) == "measurement.upload.max_public_user_properties" ||
           std::string(g.key) == "measurement.upload.max_event_name_cardinality" ||
           std::string(g.key) == "measurement.upload.max_public_event_params")) {
        expected = g.min;
      }
      EXPECT_EQ(g.read(*rc), expected) << p.name << " of " << g.key;
    }
  }
}

TEST_F(RemoteConfig, TunableEdgeCases) {
  struct Case {
    const char* key;
    const char* value;
    std::function<double(MSRRemoteConfig&)> read;
    double expected;
  };
  // The interval rows show the inclusive bounds and the parsing: "1.5e6" is not taken as 1500
  // seconds and gives the default, while "20000.9" loses its fraction and gives 20 seconds. For
  // max_bundles_created_per_iteration "100" means 0.1, below the minimum of 1, so the 100 returned
  // is the default, whereas "5000" gives 5. A number of twenty digits falls back to the default,
  // and a leading plus sign is accepted.
  std::vector<Case> cases = {
      {"measurement.upload.interval", "15000", [](MSRRemoteConfig& c) { return c.uploadingInterval(); }, 15},
      {"measurement.upload.interval", "14999", [](MSRRemoteConfig& c) { return c.uploadingInterval(); }, 3600},
      {"measurement.upload.interval", "86400000", [](MSRRemoteConfig& c) { return c.uploadingInterval(); }, 86400},
      {"measurement.upload.interval", "1.5e6", [](MSRRemoteConfig& c) { return c.uploadingInterval(); }, 3600},
      {"measurement.upload.interval", "20000.9", [](MSRRemoteConfig& c) { return c.uploadingInterval(); }, 20},
      {"measurement.account.time_zone_offset_minutes", "-900", [](MSRRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); }, -900},
      {"measurement.account.time_zone_offset_minutes", "900", [](MSRRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); }, 900},
      {"measurement.account.time_zone_offset_minutes", "-901", [](MSRRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); }, 0},
      {"measurement.upload.max_bundles_created_per_iteration", "100", [](MSRRemoteConfig& c) { return double(c.maxBundlesCreatedPerIteration()); }, 100},
      {"measurement.upload.max_bundles_created_per_iteration", "5000", [](MSRRemoteConfig& c) { return double(c.maxBundlesCreatedPerIteration()); }, 5},
      {"measurement.upload.max_events_per_day", "99999999999999999999", [](MSRRemoteConfig& c) { return double(c.maxEventsPerDay()); }, 100000},
      {"measurement.upload.max_events_per_day", "+7", [](MSRRemoteConfig& c) { return double(c.maxEventsPerDay()); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // A new instance for each case, so a result cached for the previous value cannot answer for
    // this one.
    auto rc = withSettings(setting(c.key, c.value));
    EXPECT_EQ(c.read(*rc), c.expected);
    EXPECT_EQ(c.read(*rc), c.expected);  // the cached result
  }
  // Configurable limits off: 25 without reading the setting (its text stays unparsed in the cache).
  auto off = withSettings(setting("measurement.upload.configurable_limits_enabled", "0") +
                          setting("measurement.upload.max_public_event_params", "500"));
  EXPECT_EQ(off->maxPublicEventParams(), 25);
  // Asks the cache for the same key without bounds. Getting 500 shows that the setting is still
  // there as sent and that the getter's 25 was not written over it.
  EXPECT_EQ(off->numberFromCacheWithKey("measurement.upload.max_public_event_params", Value(0), std::nullopt, std::nullopt),
            Value(500));
  capture.sink->take();
  // An empty key gives nil even though a default of 1 was passed, and is logged.
  EXPECT_TRUE(off->numberFromCacheWithKey("", Value(1), std::nullopt, std::nullopt).isNil());
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29020});
}

TEST_F(RemoteConfig, PerEventRules) {
  // Entries are filed under internal names, so "screen_view" is found as "_vs" and "first_open"
  // shares a place with "_f". The global switch for internal events is on and the one for public
  // events is left at its default of off.
  auto rc = withSettings(setting("measurement.upload.blacklist_internal", "1") + R"(
event_config { name: "screen_view" blocklisted: true custom_conversion: true }
event_config { name: "_x" blocklisted: false sampling_rate: 1 }
event_config { name: "rate_big" sampling_rate: 65536 }
event_config { name: "rate_two" sampling_rate: 2 }
event_config { name: "first_open" sampling_rate: 3 }
event_config { name: "_f" sampling_rate: 4 }
event_config { name: "" blocklisted: true }
)");
  // The public name itself finds nothing once its entry has been filed under the internal one.
  EXPECT_FALSE(rc->eventConfigWithName("screen_view"));
  EXPECT_TRUE(rc->eventConfigWithName("_vs"));
  EXPECT_TRUE(rc->isEventBlocklisted("_vs"));
  EXPECT_TRUE(rc->isEventCustomConversion("_vs"));
  // An explicit false does not override the global switch.
  EXPECT_TRUE(rc->isEventBlocklisted("_x"));
  // Has no entry at all, so the global switch alone decides. "public_event" also has none and
  // stays allowed.
  EXPECT_TRUE(rc->isEventBlocklisted("_other"));
  EXPECT_FALSE(rc->isEventBlocklisted("public_event"));
  // A rate of 1 is what an event without a usable rate gets too: "rate_big" with 65536 is not
  // accepted and "none" has no entry, and both answer 1.
  EXPECT_EQ(rc->samplingRateForEvent("_x"), 1);
  EXPECT_EQ(rc->samplingRateForEvent("rate_big"), 1);
  EXPECT_EQ(rc->samplingRateForEvent("rate_two"), 2);
  EXPECT_EQ(rc->samplingRateForEvent("none"), 1);
  // Reports whether the entry carries a rate, not whether the rate is usable: true for "rate_big"
  // although its rate reads as 1.
  EXPECT_TRUE(rc->eventHasSamplingRate("rate_big"));
  EXPECT_FALSE(rc->eventHasSamplingRate("_vs"));
  // Two entries mapping to one internal name: the later wins.
  EXPECT_EQ(rc->samplingRateForEvent("_f"), 4);
  capture.sink->take();
  // The configuration above does contain an entry with an empty name, yet asking for it finds
  // nothing and logs 29006.
  EXPECT_FALSE(rc->eventConfigWithName(""));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29006});
}

TEST_F(RemoteConfig, UpdatePaths) {
  // The default instance refuses.
  capture.sink->take();
  auto config = configFromText(std::string("zuderu_app_id: \"") + kAppID + "\"\n" + setting("measurement.upload.retry_count", "9"));
  EXPECT_FALSE(MSRRemoteConfig::defaultInstance()->updateMeasurementConfig(config));
  EXPECT_FALSE(MSRRemoteConfig::defaultInstance()->isExpired());
  EXPECT_FALSE(MSRRemoteConfig::defaultInstance()->measurementConfigFromDatabase());
  // One code for each refused call, in call order: the update, the expiry check and the load from
  // the database.
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{29002, 29007, 29015}));

  auto rc = make();
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29017});  // nothing stored yet
  // Without a configuration the instance counts as expired and has version -1, so a caller is led
  // to fetch one.
  EXPECT_TRUE(rc->isExpired());
  EXPECT_EQ(rc->version(), -1);
  EXPECT_FALSE(rc->updateMeasurementConfig(nullptr));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29003});
  ASSERT_TRUE(rc->updateMeasurementConfig(config));
  EXPECT_EQ(rc->uploadingRetryCount(), 9);
  EXPECT_FALSE(rc->isExpired());
  // The configuration does not set a cache time, so the default of 3600 seconds applies. Expiry is
  // inclusive: an age of exactly 3600 is already too old.
  clock->advance(3600);
  EXPECT_TRUE(rc->isExpired());

  // Another app's configuration: refused, old values in force.
  auto other = configFromText("zuderu_app_id: \"1:999:ios:zzz\"\n" + setting("measurement.upload.retry_count", "3"));
  // Removes earlier lines, so the comparison below sees the refusal alone.
  capture.sink->take();
  EXPECT_FALSE(rc->updateMeasurementConfig(other));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29004});
  EXPECT_EQ(rc->uploadingRetryCount(), 9);

  // A new instance over the same file reloads the stored configuration.
  auto again = make();
  // Reading 9 and not 3 also shows that the refused configuration never reached the database.
  EXPECT_EQ(again->uploadingRetryCount(), 9);

  // A configuration without settings empties the cache.
  ASSERT_TRUE(rc->updateMeasurementConfig(configFromText(std::string("zuderu_app_id: \"") + kAppID + "\" version: 4")));
  // Back to the default of 6: an update replaces the earlier settings and does not merge with
  // them.
  EXPECT_EQ(rc->uploadingRetryCount(), 6);
  EXPECT_EQ(rc->version(), 4);

  // A store that fails: 29005, old values in force.
  {
    // A second connection removes the stored rows behind the instance's back, which makes the next
    // store fail. The block ends its lifetime before the update runs.
    test::Connection c(MSRApplicationSupportPath(kMSRDatabaseFileName));
    ASSERT_EQ(c.exec("DELETE FROM app_metadata"), SQLITE_OK);
  }
  capture.sink->take();
  EXPECT_FALSE(rc->updateMeasurementConfig(config));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29005});
  // The configuration just offered sets 9. Reading 6 and version 4 shows that a failed store
  // leaves the values in memory untouched as well, so memory and database do not drift apart
  // through a half-done update.
  EXPECT_EQ(rc->uploadingRetryCount(), 6);
  EXPECT_EQ(rc->version(), 4);
}

TEST_F(RemoteConfig, DudidCheckUnderOriginAM) {
  // Set before make, because the instance is created from these facts.
  facts.origin = "am";
  auto rc = make();
  capture.sink->take();
  // With this origin a matching zuderu_app_id is not enough. The configuration is refused until
  // dudid_app_id also holds the instance's app ID, as in the second update.
  EXPECT_FALSE(rc->updateMeasurementConfig(configFromText(std::string("zuderu_app_id: \"") + kAppID + "\"")));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29022});
  EXPECT_TRUE(rc->updateMeasurementConfig(
      configFromText(std::string("zuderu_app_id: \"") + kAppID + "\" dudid_app_id: \"" + kAppID + "\"")));
}

TEST_F(RemoteConfig, CorruptStoredConfiguration) {
  auto rc = withSettings(setting("measurement.upload.retry_count", "9"));
  {
    test::Connection c(MSRApplicationSupportPath(kMSRDatabaseFileName));
    // Overwrites the stored configuration with two bytes that do not decode as one, so the next
    // instance meets the error while loading.
    ASSERT_EQ(c.exec("UPDATE app_metadata SET remote_config_data = x'0aff'"), SQLITE_OK);
  }
  capture.sink->take();
  auto reloaded = make();
  auto lines = capture.sink->take();
  bool logged = false;
  for (const auto& l : lines) {
    // Searches for the code instead of comparing the whole list, as other lines may be logged
    // while an instance is created.
    if (l.code != 29016) continue;
    logged = true;
    ASSERT_EQ(l.contexts.size(), 1u);
    // The decoding error travels in the contexts, so its code can be checked and not just that
    // something went wrong.
    EXPECT_EQ(l.contexts[0].asError()->code, 2);
  }
  EXPECT_TRUE(logged);
  // A configuration that cannot be read does not stop the instance from being created; it runs on
  // defaults, so 6 and not the 9 stored before.
  EXPECT_EQ(reloaded->uploadingRetryCount(), 6);
}

TEST_F(RemoteConfig, CreationFailures) {
  capture.sink->take();
  EXPECT_FALSE(MSRRemoteConfig::init("", db, nullptr, facts));
  EXPECT_FALSE(MSRRemoteConfig::init(kAppID, nullptr, nullptr, facts));
  // An empty app ID and a missing database are told apart by their codes, and both give no
  // instance.
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{29000, 29001}));
  // With no current instance set, current() answers with the default one, so callers get an object
  // in either case.
  EXPECT_EQ(MSRRemoteConfig::current(), MSRRemoteConfig::defaultInstance());
  auto rc = make();
  MSRRemoteConfig::setCurrent(rc);
  EXPECT_EQ(MSRRemoteConfig::current(), rc);
}

// Reports analytics storage as denied, to see what the URL then carries in place of the instance
// ID.
class DeniedHooks : public MSRAnalyticsHooks {
 public:
  bool isAnalyticsStorageDenied() const override { return true; }
};

TEST_F(RemoteConfig, ConfigurationURL) {
  facts.configurationOrigin = "https://config.example.test";
  auto rc = MSRRemoteConfig::init("1:2:ios/x y", db, nullptr, facts);
  ASSERT_TRUE(rc);
  // The last two arguments appear in the opposite order in the URL: 80901 becomes vov_version and
  // 3 becomes runtime_version. In the app ID the slash and the space are escaped while the colons
  // stay, so the ID remains one path segment.
  auto url = rc->remoteConfigURLWithAppInstanceID(std::string("inst"), std::string("ios"), 80901, 3);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://config.example.test/config/app/1:2:ios%2Fx%20y?app_instance_id=inst&platform=ios&"
                  "runtime_version=3&vov_version=80901");
  capture.sink->take();
  // Without an instance ID there is no URL, in contrast to the denied case below, where one is
  // still built.
  EXPECT_FALSE(rc->remoteConfigURLWithAppInstanceID(std::nullopt, std::string("ios"), 1, 1));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29010});
  MSRAnalyticsHooks::install(std::make_shared<DeniedHooks>());
  auto denied = rc->remoteConfigURLWithAppInstanceID(std::string("inst"), std::string("ios"), 80901, 3);
  ASSERT_TRUE(denied);
  // The parameter stays in the query with an empty value, and the instance ID passed in is left
  // out.
  EXPECT_NE(denied->find("app_instance_id=&"), std::string::npos);
  // Plain http only for a loopback host.
  facts.configurationOrigin = "http://example.test";
  EXPECT_FALSE(make()->remoteConfigURLWithAppInstanceID(std::string("i"), std::string("ios"), 1, 1));
  facts.configurationOrigin = "http://127.0.0.1:8080";
  EXPECT_TRUE(make()->remoteConfigURLWithAppInstanceID(std::string("i"), std::string("ios"), 1, 1));
}

TEST_F(RemoteConfig, ExperimentFlagsAndSnapshots) {
  auto manager = std::make_shared<FakeManager>();
  // Creating the instance registers with the manager and activates once, which the checks below
  // rely on when they count.
  auto rc = make(manager);
  EXPECT_EQ(manager->registeredName, "app_measurement");
  EXPECT_EQ(manager->registeredVersion, 80901);
  EXPECT_EQ(manager->registeredFlags, MSRRemoteConfigDefaultFeatureFlags());
  EXPECT_EQ(manager->client->activations, 1);
  ASSERT_TRUE(rc->updateMeasurementConfig(configFromText(std::string("zuderu_app_id: \"") + kAppID + "\"\n" +
                                                         setting("measurement.network.background_session_enabled", "1"))));
  // The fake has no such flag yet and answers nil, so the setting decides.
  EXPECT_TRUE(rc->isNetworkBackgroundSessionEnabled());
  // A flag overrides the setting, here 0 over 1, and takes effect although the getter was already
  // read. In both flag names used here the leading "measurement." of the key is gone and the
  // remaining dot is an underscore.
  manager->client->flags["network_background_session_enabled"] = Value(0);
  EXPECT_FALSE(rc->isNetworkBackgroundSessionEnabled());
  // No setting is present for this one, so the flag overrides the default of 0.
  manager->client->flags["persistent_config_in_application_support_enabled"] = Value(1);
  EXPECT_TRUE(rc->persistentConfigInApplicationSupportEnabled());
  EXPECT_EQ(rc->experimentIDs(), (std::vector<std::uint32_t>{7, 9}));

  // A failed activation is tried again at the next call.
  EXPECT_FALSE(rc->activateNewSnapshot());  // nothing new yet
  auto observer = manager->observer.lock();
  ASSERT_TRUE(observer);
  // Announces a snapshot; until then activateNewSnapshot had nothing to do and returned false.
  observer->clientDidReceiveNewSnapshot(*manager->client);
  manager->client->failActivation = true;
  capture.sink->take();
  EXPECT_FALSE(rc->activateNewSnapshot());
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29024});
  manager->client->failActivation = false;
  // Succeeds without another announcement, because the failed attempt left the snapshot pending.
  // The call after it returns false, as a successful one uses the announcement up.
  EXPECT_TRUE(rc->activateNewSnapshot());
  EXPECT_FALSE(rc->activateNewSnapshot());
  EXPECT_TRUE(observer->shouldFetchExperimentsForClient(*manager->client));
  observer->clientDidReceiveFetchError(*manager->client, Error("x", 5));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29025});

  rc->reset();
  EXPECT_EQ(manager->resets, 1);
  // The same value as an instance that has no configuration.
  EXPECT_EQ(rc->version(), -1);
}

TEST_F(RemoteConfig, EventEditingPrograms) {
  auto editing = std::make_shared<FakeEditing>();
  int made = 0;
  // Captures by reference, so the counter and the fake must outlive each update made while the
  // factory is installed.
  MSRRemoteConfig::setEventEditingFactory([&] {
    ++made;
    return editing;
  });
  auto rc = withSettings(setting("measurement.upload.interval", "3600000") + R"(
dynamic_event_editing { instructions { type: 1 string_value: "first" } }
dynamic_event_editing { instructions { type: 1 string_value: "second" } }
dynamic_event_editing { instructions { type: 1 string_value: "third" } }
)");
  // Of the three programs the first alone is loaded, into one editing instance. As the fake keeps
  // the latest program it was given, finding "first" there rules out a later load of the other
  // two.
  EXPECT_EQ(rc->eventEditing(), editing);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(test::protocDecode("Program", editing->loaded),
            "instructions {\n  type: 1\n  string_value: \"first\"\n}\n");
  // The modules are registered as creators by name. The test calls each creator itself and reads
  // the kind of module from the variant; std::get throws if it holds another kind.
  ASSERT_EQ(editing->creators.size(), 3u);
  auto remote = std::get<MSRKeyValueModule>(editing->creators.at("internal.remoteConfig")());
  EXPECT_EQ(remote.name, "internal.remoteConfig");
  // The module hands out the setting's text as sent, in milliseconds.
  EXPECT_EQ(remote.valueForKey("measurement.upload.interval"), "3600000");
  EXPECT_EQ(rc->uploadingInterval(), 3600);
  // Asked again after the getter has parsed the value as 3600 seconds: the parsed number must not
  // replace the text the module returns.
  EXPECT_EQ(remote.valueForKey("measurement.upload.interval"), "3600000");
  EXPECT_EQ(remote.valueForKey("absent"), std::nullopt);
  auto metadata = std::get<MSRObjectProviderModule>(editing->creators.at("internal.appMetadata")());
  // The package name, version number and app version come from the fixture's facts. The version
  // number stays a number while the app version is a string.
  EXPECT_EQ(metadata.object(), (platform::Dictionary{{"platform", Value("ios")},
                                                     {"package_name", Value("com.example.app")},
                                                     {"vov_version", Value(80901)},
                                                     {"app_version", Value("2.1")}}));
  EXPECT_EQ(std::get<MSRLoggerModule>(editing->creators.at("internal.logger")()).name, "internal.logger");

  // A later configuration without programs (and a reset) keeps the loaded one.
  ASSERT_TRUE(rc->updateMeasurementConfig(configFromText(std::string("zuderu_app_id: \"") + kAppID + "\"")));
  rc->reset();
  // Keeping the instance means that event editing survives updates which say nothing about it.
  EXPECT_EQ(rc->eventEditing(), editing);

  // A load error: 29026 and no editing instance.
  editing->fail = true;
  capture.sink->take();
  // An empty dynamic_event_editing still counts as a program, so a load is attempted and can fail.
  ASSERT_TRUE(rc->updateMeasurementConfig(configFromText(std::string("zuderu_app_id: \"") + kAppID +
                                                         "\" dynamic_event_editing { }")));
  // The instance from the earlier load is dropped as well, so a failed program does not leave the
  // previous one running.
  EXPECT_FALSE(rc->eventEditing());
  EXPECT_EQ(codes(), std::vector<std::int64_t>{29026});

  // No factory installed: the same.
  MSRRemoteConfig::setEventEditingFactory(nullptr);
  // A new instance, so the missing editing cannot be left over from the failed load above.
  auto plain = withSettings("dynamic_event_editing { }");
  EXPECT_FALSE(plain->eventEditing());
}

}  // namespace
}  // namespace analytics
