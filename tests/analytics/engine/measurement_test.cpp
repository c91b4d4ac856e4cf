// The measurement engine over a real store, keychain and settings files in a temporary home, on the
// manual clock: construction and enablement, the write road into the store, and the public operations.
#include "analytics/engine/measurement.h"
#include "analytics/experiments/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/engine/conditional_user_properties.h"
#include "analytics/engine/lifecycle.h"
#include "analytics/engine/upload_schedule.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/script_assembler/assembler.h"
#include "analytics/support/consent_settings.h"
#include "analytics/support/keychain_wrapper.h"
#include "analytics/values/names.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/bundle.h"
#include "tests/analytics/config/text_config.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/engine/measurement_fixture.h"

using utilities::UTLNetworkLogLevel;

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Value;
using test::configBytes;
using test::setting;

constexpr const char* kAppID = "1:123:ios:abc";
constexpr const char* kBundleID = "com.example.app";
constexpr const char* kAdvertisingID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

struct Logged {
  std::string origin;
  std::string name;
  Dictionary parameters;
};

// The front end as the engine sees it: an analytics interface that records the internal events
// ("_err") the engine sends through it.
class RecordingHooks final : public MSRAnalyticsHooks {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name, const Dictionary& parameters,
                        std::optional<double>) override {
    platform::MutexLock lock(mutex_);
    events_.push_back({origin, name, parameters});
  }
  bool isAnalyticsInterfacePresent() const override { return true; }
  // The "_err" codes sent since the last take.
  std::vector<std::int64_t> errorCodes() {
    platform::MutexLock lock(mutex_);
    std::vector<std::int64_t> out;
    for (const auto& e : events_) {
      if (e.name == kMSRErrorEventName) out.push_back(e.parameters.get(kMSRErrorParameter).intValue());
    }
    events_.clear();
    return out;
  }
  std::vector<Logged> take() {
    platform::MutexLock lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  platform::Mutex mutex_;
  std::vector<Logged> events_ PL_GUARDED_BY(mutex_);
};

// Advertising answers: authorised tracking, not limited, the device ID a test sets.
class Advertising final : public MSRIdentitySupport {
 public:
  bool hasAppDataConsentStatus() const override { return true; }
  std::uint64_t appDataConsentStatus() const override { return kMSRATTStatusAuthorized; }
  bool hasLimitedAdTracking() const override { return true; }
  bool limitedAdTracking() const override { return false; }
  std::optional<std::string> resettableDeviceID() const override {
    platform::MutexLock lock(mutex_);
    return deviceID_;
  }
  void setDeviceID(std::optional<std::string> id) {
    platform::MutexLock lock(mutex_);
    deviceID_ = std::move(id);
  }

 private:
  mutable platform::Mutex mutex_;
  std::optional<std::string> deviceID_ PL_GUARDED_BY(mutex_);
};

class Measurement : public test::OwnEngineTest {
 protected:
  void SetUp() override {
    useBundle("");
    // The engine's own tests see only the rows they write: the lifecycle reports are set to do nothing,
    // except in the test of the engine's wiring, which clears them.
    setUpEngineProcess(clock, hooks, "com.example.engine", advertising);
  }
  void TearDown() override { tearDownEngineProcess(); }

  // A main bundle with the identifier and these extra Info.plist entries (raw XML).
  void useBundle(const std::string& entries) {
    static int made = 0;
    test::useMainBundle(std::filesystem::path(root.path) / ("App" + std::to_string(++made) + ".bundle"), kBundleID,
                        entries);
  }

  // An engine as the front end makes it, once its start has run on the worker queue.
  void make(bool enabled = true, bool deactivated = false, std::vector<std::string> safelist = {}) {
    if (engine) engine->drainWorkerQueue();
    engine = MSRMeasurement::initWithParts(parts(), kAppID, enabled, deactivated, safelist);
    ASSERT_TRUE(engine);
    engine->drainWorkerQueue();
  }

  // The engine's configuration becomes these bytes (on the worker queue, where changes run).
  void useConfig(const std::vector<std::uint8_t>& bytes) {
    auto message = MSRPBMeasurementConfig::initWithBuffer(bytes);
    ASSERT_TRUE(message);
    bool ok = false;
    onWorker([&] { ok = engine->remoteConfigInstance()->updateMeasurementConfig(message); });
    ASSERT_TRUE(ok);
  }
  void useSettings(const std::string& text) { useConfig(configBytes(text)); }

  void log(const std::string& name, Dictionary parameters = {}, const std::string& origin = "app") {
    engine->logEventWithOrigin(origin, MSRIsPublicName(Value(name)), name, clock->now(), parameters, {}, false, false,
                               nullptr);
  }
  // An internal event handed to the road as the engine's own reports do.
  void logInternal(const std::string& name, Dictionary parameters = {}) {
    auto event = MSREvent::init(kMSRAutoOrigin, false, name, clock->now(), 0, parameters);
    ASSERT_TRUE(event);
    onWorker([&] { engine->handleInternalEventOnWorkerQueue(event); });
  }

  std::string file() const { return MSRApplicationSupportPath(kMSRDatabaseFileName); }
  std::string sql(const std::string& query) {
    engine->drainWorkerQueue();
    test::Connection connection(file());
    return connection.rows(query);
  }
  std::string names() { return sql("SELECT name FROM raw_events ORDER BY rowid"); }

  // Every stored event, in row order.
  std::vector<std::shared_ptr<MSREvent>> stored() {
    std::vector<std::shared_ptr<MSREvent>> out;
    onWorker([&] {
      auto rows = engine->database()->sqliteStore()->recordsForQuery(
          "SELECT rowid, * FROM raw_events ORDER BY rowid", {}, nullptr);
      if (!rows) return;
      for (const auto& row : *rows) {
        if (auto data = rawEventDataFromDictionary(&row, nullptr)) out.push_back(data->rawEvent());
      }
    });
    return out;
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1700000000.0);
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<Advertising> advertising = std::make_shared<Advertising>();
};

// ---- construction, start and enablement ----------------------------------------------------------------

TEST_F(Measurement, TheSharedInitialiserMakesOneEngineAndAnEmptyFirstAppIDMakesNoneForTheProcess) {
  MSRMeasurement::resetSharedInstanceForTesting();
  MSRMeasurement::setDefaultFrontEnd(frontEnd);
  MSRMeasurement::initializeSharedInstanceWithAppID("", true, false, {});
  EXPECT_TRUE(logged(23170));
  MSRMeasurement::initializeSharedInstanceWithAppID(kAppID, false, false, {});
  EXPECT_FALSE(MSRMeasurement::sharedInstance());
  EXPECT_FALSE(MSRMeasurement::hasSharedInstance());
  // Without an engine the configuration in force is the default one.
  EXPECT_TRUE(MSRMeasurement::remoteConfig()->isDefaultInstance());

  MSRMeasurement::resetSharedInstanceForTesting();
  MSRMeasurement::initializeSharedInstanceWithAppID(kAppID, false, false, {});
  auto first = MSRMeasurement::sharedInstance();
  ASSERT_TRUE(first);
  MSRMeasurement::initializeSharedInstanceWithAppID("1:999:ios:other", false, false, {"x"});
  EXPECT_EQ(MSRMeasurement::sharedInstance(), first);
  EXPECT_TRUE(MSRMeasurement::hasSharedInstance());
  EXPECT_EQ(first->appID(), kAppID);
  EXPECT_EQ(first->alarm()->name(), kMSRMeasurementTimerName);
  EXPECT_EQ(first->databaseName(), kMSRMeasurementDatabaseName);
  // The shared engine's configuration reads experiments from the process's experiment manager.
  EXPECT_EQ(first->experimentManager(), std::static_pointer_cast<MSRExperimentManager>(MSREManager::sharedInstance()));
  // The engine's monitor is the backend, installed as the monitor's sink.
  EXPECT_TRUE(MSRMeasurement::existingMonitorBackend());
  MSRMeasurement::resetSharedInstanceForTesting();
  MSRMeasurement::setDefaultFrontEnd(nullptr);
  MSRMonitor::shared().setSink(capture.sink);
}

TEST_F(Measurement, EnablementPrecedenceDeactivatedThenStoredStateThenTheFlag) {
  struct Case {
    bool deactivated;
    std::int64_t state;
    bool flag;
    bool enabled;
  };
  const Case cases[] = {
      {true, 1, true, false}, {false, 2, true, false}, {false, 1, false, true},
      {false, 0, true, true}, {false, 0, false, false}, {false, 7, true, true},
  };
  for (const auto& c : cases) {
    persisted->setMeasurementEnabledState(c.state);
    make(c.flag, c.deactivated);
    SCOPED_TRACE(::testing::Message() << c.deactivated << " " << c.state << " " << c.flag);
    EXPECT_EQ(engine->shouldEnableMeasurement(), c.enabled);
    EXPECT_EQ(engine->wasEnabledDuringInitialization(), c.enabled);
    EXPECT_EQ(engine->isEnabled(), c.enabled);
  }
}

TEST_F(Measurement, EnablingStartsTheComponentsOnceAndDeactivationRefusesIt) {
  make(false);
  EXPECT_FALSE(engine->didInitializeComponents());
  EXPECT_TRUE(logged(23013));
  // The first decision is kept for the front end: 1 disabled.
  EXPECT_EQ(frontEnd->deferredAnalyticsCollection(), Value(std::int64_t{1}));
  EXPECT_FALSE(std::filesystem::exists(file()));

  engine->setEnabled(true);
  engine->drainWorkerQueue();
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(engine->didInitializeComponents());
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_TRUE(logged(23016));
  EXPECT_TRUE(logged(23012));
  EXPECT_TRUE(engine->sessionReporter()->isReportingEnabled());
  EXPECT_EQ(MSRRemoteConfig::current(), engine->remoteConfigInstance());
  auto database = engine->database();
  engine->setEnabled(false);
  engine->setEnabled(true);
  engine->drainWorkerQueue();
  EXPECT_EQ(engine->database(), database);  // started once
  EXPECT_EQ(linesWithCode(23016).size(), 1u);

  // Deactivated: enabling logs and changes nothing.
  make(true, true);
  forgetLines();
  engine->setEnabled(true);
  EXPECT_TRUE(logged(23206));
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_FALSE(engine->didInitializeComponents());
}

TEST_F(Measurement, AStoreThatCannotBeOpenedIsALoggedStartFailureRetriedOnTheNextEnable) {
  // A file where the measurement folder belongs: nothing can be created under it.
  const auto folder = std::filesystem::path(file()).parent_path();
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::remove_all(folder);
  std::ofstream(folder.string()) << "not a folder";
  make(true);
  EXPECT_TRUE(logged(23011));
  EXPECT_TRUE(logged(23013));  // the scheduled disable
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_FALSE(engine->didInitializeComponents());
  log("ignored");  // disabled: nothing happens, nothing crashes
  EXPECT_TRUE(logged(23049));

  std::filesystem::remove(folder);
  forgetLines();
  engine->setEnabled(true);
  engine->drainWorkerQueue();
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(engine->didInitializeComponents());
  EXPECT_TRUE(logged(23012));
  EXPECT_FALSE(logged(23011));
  log("level_up");
  EXPECT_EQ(names(), "level_up\n");
}

TEST_F(Measurement, TheLoadTimestampIsKeptUntilTheFirstOpenClearsIt) {
  frontEnd->setLoadTimestamp(1600000000.0);
  make(false);
  EXPECT_EQ(engine->initTimestamp(), 1600000000.0);
  EXPECT_EQ(persisted->loadTimestampValue(), Value(1600000000.0));
  frontEnd->setLoadTimestamp(1650000000.0);
  make(false);
  EXPECT_EQ(engine->initTimestamp(), 1600000000.0);
  persisted->setLoadTimestampValue(Value());
  make(false);
  EXPECT_EQ(engine->initTimestamp(), 1650000000.0);
}

TEST_F(Measurement, NetworkLevelsMapToMonitorLevels) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {0, 3}, {8, 3}, {2, 3}};
  for (const auto& [network, monitor] : cases) {
    EXPECT_EQ(MSRMeasurement::monitorLevelForNetworkLevel(network), monitor) << network;
  }
  make(false);
  forgetLines();
  engine->UTLNetwork_logWithLevel(UTLNetworkLogLevel::Error, 901001, "one", Value("ctx"));
  engine->UTLNetwork_logWithLevel(UTLNetworkLogLevel::Warning, 901002, "none");
  auto got = capture.sink->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, 1);
  EXPECT_EQ(got[0].code, 901001);
  EXPECT_EQ(got[0].contexts, platform::Array{Value("ctx")});
  EXPECT_EQ(got[1].level, 4);
  EXPECT_TRUE(got[1].contexts.empty());
}

TEST_F(Measurement, TheWipeDecisionTable) {
  struct Case {
    const char *A, *G, *M, *PG, *PM;
    std::int64_t retries;
    bool wipe;
  };
  const Case cases[] = {
      {"a", "g", "", "g", "", 0, false},     // same VOV ID
      {"a", "g", "", "h", "", 0, true},      // persisted and identity VOV IDs differ
      {"a", "g", "", "", "pm", 0, true},     // VOV ID appeared while the DuDid one went away
      {"a", "g", "m", "", "pm", 0, true},    // DuDid IDs differ
      {"a", "g", "pm", "", "pm", 0, false},  // same DuDid ID, VOV set
      {"a", "", "m", "pg", "", 0, true},     // VOV ID gone, DuDid arrived
      {"a", "", "", "", "", 0, false},       // nothing persisted
      {"", "", "m", "", "pm", 0, false},     // no configured ID
      {"pm", "", "", "", "pm", 0, false},    // configured ID equals the persisted DuDid
      {"a", "", "", "", "pm", 0, true},      // configured ID differs from it
      {"a", "g", "", "g", "", 3, true},      // a failed wipe is retried
      {"a", "g", "", "g", "", 9, true},
      {"a", "g", "", "g", "", 10, false},    // ... a bounded number of times
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MSRMeasurement::shouldWipeDataWithAppID(c.A, c.G, c.M, c.PG, c.PM, c.retries), c.wipe)
        << c.A << "/" << c.G << "/" << c.M << "/" << c.PG << "/" << c.PM << "/" << c.retries;
  }
}

TEST_F(Measurement, AFailedWipeIsRetriedAtTheNextStartAndDeletesTheStoreBeforeItOpens) {
  make(true);
  log("before");
  EXPECT_EQ(names(), "before\n");
  frontEnd->setResetRetryCount(3);
  frontEnd->setAppInstanceIDAfterReset(std::string("0123456789ABCDEF0123456789ABCDEF"));
  make(true);
  EXPECT_TRUE(logged(23171));
  EXPECT_EQ(frontEnd->resetRetryCount(), 0);
  EXPECT_EQ(names(), "");
  // An app instance ID kept across the reset goes to the identity.
  EXPECT_EQ(identity->appInstanceID(), std::optional<std::string>("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(frontEnd->appInstanceIDAfterReset());
}

TEST_F(Measurement, DisablingDropsAStoredDeepLinkOlderThanTheAttributionTimeToLive) {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  for (double age : {10.0, 400.0 * 86400}) {
    defaults->setObject(Value("https://example.com/?utm_source=x"), kMSRDeepLinkKey);
    defaults->setObject(Value(clock->now() - age), kMSRDeepLinkTimestampKey);
    make(false);
    const bool kept = age < 86400;
    EXPECT_EQ(!defaults->objectForKey(kMSRDeepLinkKey).isNil(), kept) << age;
    EXPECT_EQ(!defaults->objectForKey(kMSRDeepLinkTimestampKey).isNil(), kept) << age;
  }
  defaults->removeObjectForKey(kMSRDeepLinkKey);
  defaults->removeObjectForKey(kMSRDeepLinkTimestampKey);
}

TEST_F(Measurement, ConsentGivenBeforeStartIsAdopted) {
  frontEnd->setConsentSettings1PStart(Dictionary{{kMSRConsentTypeAnalyticsStorage, Value(kMSRConsentStatusDenied)}});
  make(true);
  auto settings = MSRConsentSettingsUtil::consentSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->get(kMSRConsentTypeAnalyticsStorage), Value(kMSRConsentStatusDenied));
  EXPECT_EQ(MSRConsentSettingsUtil::consentSource(), kMSRConsentSourceStartOptions);
  EXPECT_FALSE(frontEnd->consentSettings1PStart());
}

// ---- the write road ------------------------------------------------------------------------------------------------

TEST_F(Measurement, EventsBecomeRawRowsSharingOneMetadataRowUntilAPropertyChanges) {
  make(true);
  log("level_up", {{"level", Value(3)}});
  log("level_up");
  log("share");
  EXPECT_EQ(names(), "level_up\nlevel_up\nshare\n");
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events_metadata"), "1\n");
  EXPECT_EQ(sql("SELECT count(DISTINCT metadata_fingerprint) FROM raw_events"), "1\n");
  // One aggregates row per name, created with zero counts.
  EXPECT_EQ(sql("SELECT name, lifetime_count FROM events ORDER BY name"), "level_up|0\nshare|0\n");
  EXPECT_TRUE(logged(23072));

  engine->setUserAttribute(MSRUserAttribute::init("app", "favourite", MSRValue::initWithString(Value("jazz")), clock->now()));
  log("after");
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events_metadata"), "2\n");
  auto events = stored();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]->parameter("level")->int64Value(), 3);
}

TEST_F(Measurement, TheSafelistKeepsListedEventsMarkedAndDropsTheRest) {
  make(true, false, {"allowed"});
  log("allowed");
  log("other");
  EXPECT_EQ(names(), "allowed\n");
  EXPECT_TRUE(logged(23174));
  auto events = stored();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0]->parameter(kMSRSafelistedParameter));
  EXPECT_EQ(events[0]->parameter(kMSRSafelistedParameter)->int64Value(), 1);

  // An empty safelist lets everything through unchanged.
  make(true, false, {});
  log("other");
  auto all = stored();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[1]->parameter(kMSRSafelistedParameter));
}

TEST_F(Measurement, BlocklistedEventsAreDroppedWithAnErrorEventUnlessSwitchedOffOrThemselvesErrors) {
  make(true);
  const std::string blocked = "event_config { name: \"banned\" blocklisted: true }\n"
                              "event_config { name: \"_err\" blocklisted: true }\n";
  struct Case {
    std::string settings;
    std::string name;
    bool errorEvent;
  };
  const Case cases[] = {
      {"", "banned", true},
      {setting("measurement.upload.blacklist_public", "1"), "banned", false},
      {setting("measurement.upload.blacklist_internal", "1"), "banned", false},
      {"", "_err", false},
  };
  for (const auto& c : cases) {
    useSettings(blocked + c.settings);
    hooks->take();
    forgetLines();
    if (c.name == "_err") {
      logInternal("_err", {{"_err", Value(std::int64_t{4})}});
    } else {
      log(c.name);
    }
    EXPECT_TRUE(logged(23052)) << c.name << c.settings;
    auto sent = hooks->take();
    if (c.errorEvent) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].parameters.get(kMSRErrorParameter), Value(std::int64_t{11}));
      EXPECT_EQ(sent[0].parameters.get(kMSRErrorValueParameter), Value(c.name));
    } else {
      EXPECT_TRUE(sent.empty()) << c.name << c.settings;
    }
  }
  EXPECT_EQ(names(), "");
}

TEST_F(Measurement, RolloutAndSubscriptionDuplicatesAreDropped) {
  make(true);
  logInternal("_ssr", {{"_ffr", Value("rollout-a")}});
  logInternal("_ssr", {{"_ffr", Value("rollout-a")}});
  EXPECT_TRUE(logged(23191));
  logInternal("_ssr", {{"_ffr", Value("rollout-b")}});
  EXPECT_EQ(persisted->didezidiFeatureRollouts(), std::optional<std::string>("rollout-b"));
  // An app exception carries the stored rollouts.
  logInternal("_ae");
  // A session start writes a rollout event after itself.
  logInternal("_s");
  EXPECT_EQ(names(), "_ssr\n_ssr\n_ae\n_s\n_ssr\n");
  auto events = stored();
  EXPECT_EQ(events[2]->parameter("_ffr")->stringValue(), std::optional<std::string>("rollout-b"));

  forgetLines();
  for (int i = 0; i < 2; ++i) {
    logInternal("_assr", {{"_did", Value(std::int64_t{4711})}, {"product_id", Value("gold")}});
  }
  logInternal("_assr", {{"_did", Value(std::int64_t{4712})}, {"product_id", Value("gold")}});
  EXPECT_TRUE(logged(23182));
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_assr'"), "2\n");
}

TEST_F(Measurement, DailyLimitsLogEveryThousandthDropAndResetOnANewDay) {
  make(true);
  useSettings(setting("measurement.upload.max_events_per_day", "10"));
  for (int i = 0; i < 12; ++i) logInternal("_tick");
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events"), "10\n");
  EXPECT_EQ(sql("SELECT daily_events_count FROM app_metadata"), "12\n");
  // The line comes for the first drop and then for every thousandth: the stored count jumps ahead
  // (as if the drops in between had been logged) so the step from 1009 to 1010 is the next one.
  auto jumpTo = [&](int count) {
    test::Connection connection(file());
    engine->drainWorkerQueue();
    ASSERT_EQ(connection.exec("UPDATE app_metadata SET daily_events_count = " + std::to_string(count)), SQLITE_OK);
  };
  jumpTo(1009);
  logInternal("_tick");
  EXPECT_EQ(linesWithCode(23055).size(), 1u);
  logInternal("_tick");
  logInternal("_tick");
  jumpTo(2010);
  logInternal("_tick");
  auto drops = linesWithCode(23055);
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_EQ(drops[0].contexts.at(1), Value(std::int64_t{10}));
  EXPECT_EQ(sql("SELECT daily_events_count FROM app_metadata"), "2011\n");

  // The public limit: the third public event is dropped with an error event 16.
  forgetLines();
  clock->advance(86400);
  useSettings(setting("measurement.upload.max_public_events_per_day", "2"));
  hooks->take();
  for (int i = 0; i < 3; ++i) log("visit");
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'visit'"), "2\n");
  EXPECT_TRUE(logged(23057));
  EXPECT_EQ(hooks->errorCodes(), std::vector<std::int64_t>{16});
  // The next day counts afresh.
  clock->advance(86400);
  log("visit");
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'visit'"), "3\n");
}

TEST_F(Measurement, AnErrorEventOverTheErrorLimitIsDroppedWithoutAnErrorEventOfItsOwn) {
  make(true);
  useSettings(setting("measurement.upload.max_error_events_per_day", "1"));
  hooks->take();
  logInternal("_err", {{"_err", Value(std::int64_t{4})}});
  logInternal("_err", {{"_err", Value(std::int64_t{5})}});
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events"), "1\n");
  auto drops = linesWithCode(23056);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].contexts.at(0), Value(std::int64_t{5}));
  EXPECT_TRUE(hooks->take().empty());
}

TEST_F(Measurement, AConfigurationProgramEditsAndCreatesEventsAndAFailingOneStoresTheEventUnedited) {
  make(true);
  auto program = testing::MSRPAssembleProgram(R"(
    (52 "reg" (require "internal.registerCallback"))
    (52 "emit" (require "internal.eventLogger"))
    (50 "rename" (46 "rule")
      (reg 0 (51 "" (46 "e") (2 (15 "e") "setEventName" (7 "level_done")) 0) (8 "type" "edit")))
    (50 "spawn" (46 "rule")
      (reg 0 (51 "" (46 "e") (emit "bonus_one" 1700000000 (8 "n" 1)) (emit "bonus_two" 1700000000 (8))) (8 "type" "create")))
    (@activity "rename" (8))
    (@activity "spawn" (8)))");
  ASSERT_TRUE(program);
  auto config = configBytes("");
  test::appendEditingProgram(config, *program);
  useConfig(config);
  ASSERT_TRUE(engine->remoteConfigInstance()->eventEditing());
  log("level_up", {{"level", Value(3)}});
  EXPECT_EQ(names(), "level_done\nbonus_one\nbonus_two\n");
  auto events = stored();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->parameter("level")->int64Value(), 3);
  EXPECT_EQ(events[1]->origin(), "app");

  const char* failing[] = {
      // calls a method events do not have
      R"((52 "reg" (require "internal.registerCallback"))
         (50 "bad" (46 "rule") (reg 0 (51 "" (46 "e") (2 (15 "e") "noSuchMethod" (7)) 0) (8 "type" "edit")))
         (@activity "bad" (8)))",
      // never ends: stopped by the runtime's evaluation bound
      R"((52 "reg" (require "internal.registerCallback"))
         (50 "spin" (46 "rule") (reg 0 (51 "" (46 "e") (42 true 0 false (46 0)) 0) (8 "type" "edit")))
         (@activity "spin" (8)))",
  };
  for (const char* text : failing) {
    auto bad = testing::MSRPAssembleProgram(text);
    ASSERT_TRUE(bad) << text;
    auto badConfig = configBytes("");
    test::appendEditingProgram(badConfig, *bad);
    useConfig(badConfig);
    forgetLines();
    log("kept_as_is");
    EXPECT_TRUE(logged(23223)) << text;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'kept_as_is'"), "2\n");
}

TEST_F(Measurement, TheFirstOpenCounterIsRaisedOnlyAfterTheRowCommits) {
  make(true);
  auto counter = [] { return MSRKeychainWrapper::keychainValueWithIdentifier(kMSRFirstOpenCounterKey, kBundleID); };
  EXPECT_FALSE(counter());
  logInternal("_f");
  EXPECT_EQ(counter(), std::optional<std::string>("1"));
  logInternal("_f");
  EXPECT_EQ(counter(), std::optional<std::string>("2"));
  // A stored value at the ceiling stays there.
  ASSERT_TRUE(MSRKeychainWrapper::upsertKeychainValue(Value("9223372036854775807"), kMSRFirstOpenCounterKey, kBundleID));
  logInternal("_f");
  EXPECT_EQ(counter(), std::optional<std::string>("9223372036854775807"));
  ASSERT_TRUE(MSRKeychainWrapper::upsertKeychainValue(Value("-4"), kMSRFirstOpenCounterKey, kBundleID));
  logInternal("_f");
  EXPECT_EQ(counter(), std::optional<std::string>("1"));

  // A raw-event insert that fails rolls the whole write back: no row, no counter, no daily count.
  const std::string counts = sql("SELECT daily_events_count FROM app_metadata");
  {
    test::Connection connection(file());
    ASSERT_EQ(connection.exec("CREATE TRIGGER refuse BEFORE INSERT ON raw_events WHEN NEW.name = '_f' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
  }
  forgetLines();
  logInternal("_f");
  EXPECT_TRUE(logged(23071));
  EXPECT_EQ(counter(), std::optional<std::string>("1"));
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_f'"), "4\n");
  EXPECT_EQ(sql("SELECT daily_events_count FROM app_metadata"), counts);
}

TEST_F(Measurement, AFirstOpenWithoutAnAdvertisingIDIsFollowedByOneRealtimeConsentedEvent) {
  make(true);
  logInternal("_f");
  EXPECT_TRUE(persisted->unmatchedFirstOpenWithoutIDFA());
  advertising->setDeviceID(std::string(kAdvertisingID));
  clock->advance(2 * 86400.0);  // past the advertising-ID cache
  log("later");
  engine->drainWorkerQueue();
  log("again");
  engine->drainWorkerQueue();
  EXPECT_FALSE(persisted->unmatchedFirstOpenWithoutIDFA());
  EXPECT_EQ(sql("SELECT name, is_realtime FROM raw_events WHERE name = '_fx'"), "_fx|1\n");
  EXPECT_EQ(names(), "_f\nlater\n_fx\nagain\n");
}

TEST_F(Measurement, RealtimeMarkingHonoursTheDailyLimitWithExemptNames) {
  make(true);
  useSettings(setting("measurement.upload.max_realtime_events_per_day", "0"));
  logInternal("_iap", {{"currency", Value("EUR")}, {"value", Value(std::int64_t{1000000})}});
  log("purchase", {{"currency", Value("EUR")}, {"value", Value(1.5)}});
  EXPECT_EQ(sql("SELECT name, is_realtime FROM raw_events ORDER BY rowid"), "_iap|1\npurchase|0\n");
  // Purchases are conversions, and their lifetime value is recorded in the same transaction.
  auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1]->isConversion());
  EXPECT_EQ(sql("SELECT name FROM user_attributes WHERE name LIKE '\\_ltv\\_%' ESCAPE '\\'"), "_ltv_EUR\n");
}

// The engine with its own lifecycle reporter: a fresh install's start writes the first open, the first
// session and its engagement, then an app event joins them in the store and sets the next upload time.
TEST_F(Measurement, AFreshInstallReportsItsFirstOpenAndALaterEventReachesTheStoreAndTheUploadSchedule) {
  MSRMeasurement::setReports({});
  // The front end's load time is the first open's time.
  frontEnd->setLoadTimestamp(clock->now());
  make(true);
  ASSERT_TRUE(engine->lifecycleReporter());
  EXPECT_EQ(names(), "_f\n_s\n_e\n");
  // The start's own events pass through the conditional user properties, which reach the store by then.
  EXPECT_FALSE(logged(23050));
  auto events = stored();
  ASSERT_EQ(events.size(), 3u);
  const auto& firstOpen = events[0];
  EXPECT_EQ(firstOpen->timestamp(), 1700000000.0);
  ASSERT_TRUE(firstOpen->parameter("_pfo"));
  EXPECT_EQ(firstOpen->parameter("_pfo")->int64Value(), 0);
  ASSERT_TRUE(firstOpen->parameter("_uwa"));
  // The first-open time rounded up to the next whole hour, and the counter raised once "_f" committed.
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_fot'"), "1700002800000\n");
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name IN ('_fi', '_sid', '_sno')"), "3\n");
  EXPECT_EQ(MSRKeychainWrapper::keychainValueWithIdentifier(kMSRFirstOpenCounterKey, kBundleID),
            std::optional<std::string>("1"));
  EXPECT_EQ(persisted->firstOpenTimestampMilliseconds(), 1700000000000);

  clock->advance(42);
  log("level_up", Dictionary{{"level", Value(std::int64_t{3})}});
  EXPECT_EQ(names(), "_f\n_s\n_e\nlevel_up\n");
  // The session is still open: no second "_s".
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_s'"), "1\n");

  // The schedule reads the newest stored event: the first upload comes the initial delay after it.
  std::optional<double> latest;
  onWorker([&] { latest = queryLatestRawEventTime(*engine->database(), nullptr); });
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, 1700000042.0);
  MSRUploadTimingInputs timing;
  timing.now = clock->now();
  timing.latestDataTimestamp = *latest;
  EXPECT_EQ(MSRNextUploadingTime(timing), 1700000042.0 + timing.initialUploadDelay);

  // A second start of the same install sends no second first open.
  engine->drainWorkerQueue();
  engine.reset();
  clock->advance(7200);
  make(true);
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_f'"), "1\n");
}

// ---- public operations ---------------------------------------------------------------------------------------

TEST_F(Measurement, DefaultEventParameters) {
  make(false);
  engine->setDefaultEventParameters(Dictionary{{"shop", Value("north")}});
  EXPECT_TRUE(logged(23211));
  EXPECT_FALSE(persisted->defaultEventParameters());

  make(true);
  hooks->take();
  engine->setDefaultEventParameters(Dictionary{{"shop", Value("north")},
                                               {"tier", Value(std::int64_t{2})},
                                               {"list", Value(platform::Array{Value(1)})},
                                               {"_reserved", Value("x")}});
  EXPECT_TRUE(logged(23213));
  EXPECT_TRUE(logged(23214));
  EXPECT_EQ(hooks->errorCodes(), std::vector<std::int64_t>{27});
  EXPECT_EQ(persisted->defaultEventParameters(),
            std::optional<Dictionary>(Dictionary{{"shop", Value("north")}, {"tier", Value(std::int64_t{2})}}));
  // The event's own parameter wins over a default of the same name.
  log("visit", {{"shop", Value("south")}});
  auto events = stored();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->parameter("shop")->stringValue(), std::optional<std::string>("south"));
  EXPECT_EQ(events[0]->parameter("tier")->int64Value(), 2);

  // The null value removes one; nil clears all.
  engine->setDefaultEventParameters(Dictionary{{"shop", Value::null()}});
  engine->drainWorkerQueue();
  EXPECT_EQ(persisted->defaultEventParameters(), std::optional<Dictionary>(Dictionary{{"tier", Value(std::int64_t{2})}}));
  engine->setDefaultEventParameters(std::nullopt);
  engine->drainWorkerQueue();
  EXPECT_EQ(persisted->defaultEventParameters(), std::optional<Dictionary>(Dictionary{}));

  // Over the limit: trimmed from the end of the sorted names, error 26.
  Dictionary many;
  for (int i = 0; i < 26; ++i) many.set("p" + std::string(i < 10 ? "0" : "") + std::to_string(i), Value(i));
  hooks->take();
  engine->setDefaultEventParameters(many);
  EXPECT_TRUE(logged(23215));
  EXPECT_EQ(hooks->errorCodes(), std::vector<std::int64_t>{26});
  auto kept = persisted->defaultEventParameters();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 25u);
  EXPECT_FALSE(kept->contains("p25"));
  EXPECT_TRUE(kept->contains("p00"));
}

TEST_F(Measurement, UserPropertiesAreLimitedPerOriginAndAReplacementNeverCounts) {
  make(true);
  hooks->take();
  auto property = [&](const std::string& name, const std::string& value) {
    return MSRUserAttribute::init("app", name, MSRValue::initWithString(Value(value)), clock->now());
  };
  for (int i = 0; i < 25; ++i) engine->setUserAttribute(property("_p" + std::to_string(i), "v"));
  engine->setUserAttribute(property("_p25", "v"));
  EXPECT_TRUE(logged(23084));
  EXPECT_EQ(hooks->errorCodes(), std::vector<std::int64_t>{9});
  forgetLines();
  engine->setUserAttribute(property("_p3", "changed"));
  EXPECT_FALSE(logged(23084));
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE origin = 'app'"), "25\n");

  std::atomic<std::int32_t> max{0};
  engine->maxUserPropertiesForOrigin("anything", [&](std::int32_t n) { max = n; });
  platform::RunLoop::main().runUntil([&] { return max.load() != 0; }, 10);
  EXPECT_EQ(max.load(), 25);

  std::optional<Dictionary> all;
  std::atomic<bool> done{false};
  engine->userPropertiesIncludingInternal(true, [&](Dictionary d) {
    all = std::move(d);
    done = true;
  });
  platform::RunLoop::main().runUntil([&] { return done.load(); }, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->get("_p3"), Value("changed"));

  engine->removeUserAttribute(property("_p3", "any"));
  EXPECT_TRUE(logged(23078));
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = '_p3'"), "0\n");
}

TEST_F(Measurement, ANewUserIDDropsTheLastAdvertisingIDResetMark) {
  make(true);
  auto set = [&](const std::string& name, Value value) {
    auto v = value.isString() ? MSRValue::initWithString(value) : MSRValue::initWithInt64(value.intValue());
    engine->setUserAttribute(MSRUserAttribute::init(kMSRAutoOrigin, name, v, clock->now()));
    engine->drainWorkerQueue();
  };
  set("_id", Value("user-1"));
  set("_lair", Value(std::int64_t{1}));
  set("_id", Value("user-1"));
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = '_lair'"), "1\n");
  set("_id", Value("user-2"));
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = '_lair'"), "0\n");
  // With the feature off the mark stays.
  useSettings(setting("measurement.last_advertising_id_reset_feature_enabled", "0"));
  set("_lair", Value(std::int64_t{1}));
  set("_id", Value("user-3"));
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = '_lair'"), "1\n");

  // The identity's request sets the mark while a user ID is stored, once.
  useSettings("");
  onWorker([&] { (void)deleteUserAttributeWithName(*engine->database(), "_lair", nullptr); });
  identity->setShouldSetLastAdvertisingIDResetUserProperty(true);
  log("visit");
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = '_lair'"), "1\n");
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
}

TEST_F(Measurement, AdPersonalisationReadsThreeStates) {
  make(false);
  struct Case {
    Value persisted;
    std::string plist;
    Value expected;
  };
  const std::string key = std::string("<key>") + kMSRAllowAdPersonalizationPlistKey + "</key>";
  const Case cases[] = {
      {Value(true), "", Value(std::int64_t{0})},
      {Value(false), key + "<true/>", Value(std::int64_t{1})},
      {Value(), key + "<false/>", Value(std::int64_t{1})},
      {Value(), key + "<true/>", Value(std::int64_t{0})},
      {Value(), key + "<string>no</string>", Value(std::int64_t{0})},
      {Value(), "", Value()},
  };
  for (const auto& c : cases) {
    persisted->setAllowPersonalizedAds(c.persisted);
    useBundle(c.plist);
    EXPECT_EQ(engine->shouldDisableAdPersonalization(), c.expected) << c.plist;
  }
  useBundle("");
  EXPECT_TRUE(engine->shouldAllowAdNetworkRegistration());
  useBundle(std::string("<key>") + kMSRAdNetworkRegistrationPlistKey + "</key><false/>");
  EXPECT_FALSE(engine->shouldAllowAdNetworkRegistration());
  useBundle(std::string("<key>") + kMSRAdNetworkRegistrationPlistKey + "</key><string>no</string>");
  EXPECT_TRUE(engine->shouldAllowAdNetworkRegistration());
}

TEST_F(Measurement, ResetWipesTheStoreAndTakesANewAppInstanceID) {
  make(true);
  log("before");
  engine->setUserAttribute(MSRUserAttribute::init("app", "favourite", MSRValue::initWithString(Value("jazz")), clock->now()));
  bool has = false;
  onWorker([&] { has = engine->hasDataToUpload(); });
  EXPECT_TRUE(has);

  EXPECT_FALSE(engine->resetAnalyticsDataWithAppInstanceID(""));
  EXPECT_TRUE(logged(23167));
  EXPECT_EQ(names(), "before\n");

  auto reporter = engine->sessionReporter();
  const std::string fresh = "FEDCBA9876543210FEDCBA9876543210";
  EXPECT_TRUE(engine->resetAnalyticsDataWithAppInstanceID(fresh));
  EXPECT_TRUE(logged(23168));
  EXPECT_EQ(persisted->appInstanceID(), std::optional<std::string>(fresh));
  EXPECT_EQ(names(), "");
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes"), "0\n");
  EXPECT_NE(engine->sessionReporter(), reporter);
  EXPECT_TRUE(engine->isEnabled());
  onWorker([&] { has = engine->hasDataToUpload(); });
  EXPECT_FALSE(has);

  // With analytics storage denied an empty ID is accepted.
  MSRConsentSettingsUtil::setConsentSettings(Dictionary{{kMSRConsentTypeAnalyticsStorage, Value(kMSRConsentStatusDenied)}});
  if (MSRConsentSettingsUtil::isAnalyticsStorageDenied()) {
    EXPECT_TRUE(engine->resetAnalyticsDataWithAppInstanceID(""));
    EXPECT_TRUE(logged(23218));
  }
  bool removed = false;
  onWorker([&] { removed = engine->removeBundlesFromDatabaseWithIDs({}); });
  EXPECT_FALSE(removed);  // an empty list is refused by the store
  EXPECT_TRUE(logged(23122));
}


// ---- limits, background sessions and the advertising-ID reset mark --------------------------------------------

TEST_F(Measurement, EachOriginHasItsOwnPropertyLimitAndPublicPropertiesTheirs) {
  make(true);
  hooks->take();
  auto property = [&](const std::string& origin, const std::string& name) {
    return MSRUserAttribute::init(origin, name, MSRValue::initWithString(Value("v")), clock->now());
  };
  for (int i = 0; i < 25; ++i) engine->setUserAttribute(property("app", "_a" + std::to_string(i)));
  // Another origin counts on its own.
  engine->setUserAttribute(property("zcm", "_z0"));
  EXPECT_FALSE(logged(23084));
  engine->setUserAttribute(property("app", "_a25"));
  EXPECT_TRUE(logged(23084));
  EXPECT_EQ(hooks->errorCodes(), std::vector<std::int64_t>{9});
  EXPECT_EQ(sql("SELECT origin, count(*) FROM user_attributes WHERE name LIKE '!_a%' ESCAPE '!' OR name = '_z0' "
                "GROUP BY origin ORDER BY origin"),
            "app|25\nzcm|1\n");

  // Public properties are held to the public limit whatever their origin (25 by default).
  forgetLines();
  for (int i = 0; i < 25; ++i) engine->setUserAttribute(property(i % 2 ? "app" : "zcm", "p" + std::to_string(i)));
  EXPECT_FALSE(logged(23084));
  engine->setUserAttribute(property("zcm", "p25"));
  EXPECT_TRUE(logged(23084));
  EXPECT_EQ(hooks->errorCodes(), std::vector<std::int64_t>{9});
  useSettings(setting("measurement.upload.max_public_user_properties", "26"));
  forgetLines();
  engine->setUserAttribute(property("zcm", "p25"));
  EXPECT_FALSE(logged(23084));
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'"), "26\n");
}

TEST_F(Measurement, TheAdvertisingIDResetMarkWaitsWhenItsLookupsFail) {
  make(true);
  auto setMark = [&] { onWorker([&] { engine->setLastAdvertisingIDResetUserPropertyOnWorkerQueue(); }); };
  auto exec = [&](const std::string& statement) {
    engine->drainWorkerQueue();
    test::Connection connection(file());
    ASSERT_EQ(connection.exec(statement), SQLITE_OK) << statement;
  };
  identity->setShouldSetLastAdvertisingIDResetUserProperty(true);
  // The property table cannot be read: nothing is set and the request stays for the next event.
  exec("ALTER TABLE user_attributes RENAME TO user_attributes_kept");
  setMark();
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  exec("ALTER TABLE user_attributes_kept RENAME TO user_attributes");
  // No user ID stored: no mark either.
  setMark();
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = '_lair'"), "0\n");
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  // With a user ID the mark is stored once and the request is answered.
  engine->setUserAttribute(MSRUserAttribute::init(kMSRAutoOrigin, "_id", MSRValue::initWithString(Value("u")),
                                                  clock->now()));
  setMark();
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = '_lair'"), "1\n");
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
}

TEST_F(Measurement, ABackgroundEventMayStartOrExtendASession) {
  MSRMeasurement::setReports({});
  frontEnd->setLoadTimestamp(clock->now());
  make(true);
  ASSERT_FALSE(MSRScreenViewReporter::sharedInstance()->isAppActive());
  EXPECT_EQ(names(), "_f\n_s\n_e\n");

  // Past the session timeout, in the background: the event starts a new session, marked as such.
  clock->advance(2 * 3600.0);
  log("sync", {{kMSRExtendSessionParameter, Value(std::int64_t{1})}});
  EXPECT_EQ(names(), "_f\n_s\n_e\n_s\nsync\n");
  auto events = stored();
  ASSERT_EQ(events.size(), 5u);
  ASSERT_TRUE(events[3]->parameter("_aib"));
  EXPECT_EQ(events[3]->parameter("_aib")->int64Value(), 1);
  EXPECT_EQ(events[3]->parameter("_sid")->int64Value(), 1700007200);

  // Within the session it is extended: no new session start.
  clock->advance(600);
  log("sync", {{kMSRExtendSessionParameter, Value(std::int64_t{1})}});
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_s'"), "2\n");
  // Any other value is refused with its line; the event itself is kept.
  log("sync", {{kMSRExtendSessionParameter, Value("yes")}});
  EXPECT_TRUE(logged(23179));
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'sync'"), "3\n");

  // An expired session without the parameter drops the session's properties and starts nothing.
  clock->advance(2 * 3600.0);
  log("late");
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name IN ('_sid', '_sno', '_se')"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_s'"), "2\n");
}

TEST_F(Measurement, EventNameCardinalityIsLimited) {
  make(true);
  // 500 distinct public names already counted (written directly, in one transaction, to stay fast).
  engine->drainWorkerQueue();
  {
    test::Connection connection(file());
    std::string insert = "BEGIN;";
    for (int i = 0; i < 500; ++i) {
      insert += "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES ('seen_" +
                std::to_string(i) + "', 1, 1, 0);";
    }
    insert += "COMMIT;";
    ASSERT_EQ(connection.exec(insert), SQLITE_OK);
  }
  hooks->take();
  // With the configurable limits off the limit is 500 whatever the tunable says.
  useSettings(setting("measurement.upload.configurable_limits_enabled", "0") +
              setting("measurement.upload.max_event_name_cardinality", "600"));
  log("brand_new");
  EXPECT_TRUE(logged(23065));
  EXPECT_EQ(hooks->errorCodes(), std::vector<std::int64_t>{kMSREventLimitReachedError});
  // A name already counted and an internal name still pass.
  log("seen_7");
  logInternal("_internal_one");
  EXPECT_EQ(names(), "seen_7\n_internal_one\n");

  // With them on, the tunable decides.
  useSettings(setting("measurement.upload.max_event_name_cardinality", "501"));
  log("brand_new");
  log("second_new");
  EXPECT_EQ(names(), "seen_7\n_internal_one\nbrand_new\n");
  EXPECT_EQ(hooks->errorCodes(), std::vector<std::int64_t>{kMSREventLimitReachedError});
}

}  // namespace
}  // namespace analytics
