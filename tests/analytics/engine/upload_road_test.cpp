// The engine's upload road end to end: a real engine over a real store in a temporary home, the manual
// clock driving its "Measurement timer", and the stand-in measurement service on loopback that decodes
// what arrives with its own wire reader. Logged events are fetched-for, bundled, sampled and uploaded
// by the engine itself; the server's answers move the engine's next upload.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/base/hooks.h"
#include "analytics/config/interfaces.h"
#include "analytics/engine/conditional_user_properties.h"
#include "analytics/engine/config_fetcher.h"
#include "analytics/engine/engine_upload.h"
#include "analytics/engine/lifecycle.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine/uploader.h"
#include "analytics/script_assembler/assembler.h"
#include "analytics/support/consent_settings.h"
#include "analytics/values/names.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url_session.h"
#include "platform/system/bundle.h"
#include "services/core/endpoints/service_endpoints.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/engine/measurement_fixture.h"
#include "tests/analytics/engine/stand_in_service.h"
#include "tests/analytics/messages/protoc.h"
#include "tools/service-server/service_server.h"

using utilities::UTLNetwork;

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Value;
using serviceserver::ConfigFixture;
using serviceserver::ReceivedMeasurementBundle;

constexpr const char* kAppID = "1:123:ios:abc";
constexpr const char* kBundleID = "com.example.app";
constexpr double kStart = 1'700'000'000;  // 472222 × 3600 + 0: not the start of an hour
constexpr std::uint32_t kExperimentA = 101, kExperimentB = 202;

// MeasurementBundle field numbers (analytics/messages/measurement.proto) read back from the server's decoding.
constexpr std::uint32_t kTagUploadTime = 4, kTagStart = 5, kTagEnd = 6, kTagPreviousEnd = 7, kTagAppID = 14,
                        kTagLibraryVersion = 18, kTagIndex = 23, kTagVOVAppID = 25, kTagPreviousStart = 26,
                        kTagConfigVersion = 35, kTagChecksum = 47;

class Hooks final : public MSRAnalyticsHooks {
 public:
  bool isAnalyticsInterfacePresent() const override { return true; }
  bool isAnalyticsStorageDenied() const override { return denied; }
  std::atomic<bool> denied{false};
};

// An experiment client whose running experiments the bundles carry.
class Experiments final : public MSRExperimentManager, public MSRExperimentClient {
 public:
  std::shared_ptr<MSRExperimentClient> registerSDKProperty(const std::string&, std::int64_t, const Dictionary&,
                                                           std::weak_ptr<MSRExperimentObserver>) override {
    return std::shared_ptr<MSRExperimentClient>(std::shared_ptr<void>(), this);
  }
  void reset() override {}
  bool activateLatestSnapshot(platform::Error*) override { return true; }
  Value flagValue(const std::string&) override { return Value(); }
  std::vector<std::uint32_t> experimentIDs() override { return {kExperimentA, kExperimentB}; }
};

// A random source that answers the scripted rolls in order, then 0 (a won roll).
class Rolls {
 public:
  void script(std::vector<std::uint32_t> rolls) {
    platform::MutexLock lock(mutex_);
    rolls_ = std::move(rolls);
    next_ = 0;
  }
  std::uint32_t roll(std::uint32_t bound) {
    platform::MutexLock lock(mutex_);
    std::uint32_t value = next_ < rolls_.size() ? rolls_[next_++] : 0;
    return value % bound;
  }

 private:
  platform::Mutex mutex_;
  std::vector<std::uint32_t> rolls_ PL_GUARDED_BY(mutex_);
  std::size_t next_ PL_GUARDED_BY(mutex_) = 0;
};

std::vector<std::string> eventNames(const ReceivedMeasurementBundle& bundle) {
  std::vector<std::string> names;
  for (const auto& e : bundle.events) names.push_back(e.name);
  return names;
}

// "[a b] [c]" per batch: each bundle's event names.
std::string describe(const std::vector<serviceserver::ReceivedMeasurementBatch>& batches) {
  std::string out;
  for (const auto& batch : batches) {
    out += std::to_string(batch.status) + ":";
    for (const auto& bundle : batch.bundles) {
      out += " [";
      for (const auto& name : eventNames(bundle)) out += name + " ";
      out += "]";
    }
    out += "\n";
  }
  return out;
}

serviceserver::ConfigSetting setting(const std::string& name, const std::string& value) { return {name, value}; }

class UploadRoad : public test::OwnEngineTest {
 protected:
  void SetUp() override {
    test::useMainBundle(std::filesystem::path(root.path) / "App.bundle", kBundleID, "",
                        std::string("<key>ZUDERU_APP_ID</key><string>") + kAppID + "</string>\n");
    setUpEngineProcess(clock, hooks, "com.example.upload-road", nullptr);
  }
  void TearDown() override {
    if (engine) {
      onWorker([this] { engine->alarm()->cancel(); });
      engine->drainWorkerQueue();
    }
    engine.reset();
    network.reset();
    tearDownEngineProcess();
  }

  // The service's configuration for this app: checksums on, version 7, plus `extra`.
  void serve(std::vector<serviceserver::ConfigSetting> extra = {},
             std::vector<serviceserver::ConfigEventConfig> events = {}, std::vector<std::string> programs = {},
             std::vector<std::string> audiences = {}) {
    ConfigFixture fixture;
    fixture.version = 7;
    fixture.settings = {setting("measurement.quality.checksum", "1")};
    for (auto& s : extra) fixture.settings.push_back(std::move(s));
    fixture.eventConfigs = std::move(events);
    fixture.programs = std::move(programs);
    fixture.audiences = std::move(audiences);
    server.measurement().setConfig(kAppID, std::move(fixture));
  }

  // An enabled engine that talks to the stand-in service, once its start ran and the network is up.
  void make() {
    network = UTLNetwork::create("127.0.0.1");
    ASSERT_TRUE(network);
    MSRMeasurementParts p = parts();
    p.network = network;
    p.measurementOrigin = server.baseURL();
    p.experimentManager = experiments;
    p.samplingRandom = [this](std::uint32_t bound) { return rolls.roll(bound); };
    engine = MSRMeasurement::initWithParts(std::move(p), kAppID, true, false, {});
    ASSERT_TRUE(engine);
    engine->drainWorkerQueue();
    ASSERT_TRUE(engine->uploader());
    ASSERT_TRUE(test::waitUntilConnected(*network));
    engine->drainWorkerQueue();
  }

  void log(const std::string& name, Dictionary parameters = {}) {
    engine->logEventWithOrigin("app", MSRIsPublicName(Value(name)), name, clock->now(), parameters, {}, false, false,
                               nullptr);
    engine->drainWorkerQueue();
  }

  // The upload alarm's fire time; 0 when none is set.
  double alarmTime() {
    engine->drainWorkerQueue();
    auto at = engine->alarm()->scheduledTimestamp();
    return at ? at->secondsSince1970 : 0;
  }
  // Moves the clock to the alarm (it must be set) and waits until the service answered `batches`
  // uploads in all and the engine handled the last answer.
  void fireAndWait(std::size_t batches) {
    const double at = alarmTime();
    ASSERT_GT(at, 0) << lineDump();
    if (at > clock->now()) clock->advance(at - clock->now());
    waitUntilIdleWith(batches);
  }
  void waitUntilIdleWith(std::size_t batches) {
    ASSERT_TRUE(server.waitForBatches(batches, [&] {
      bool idle = false;
      onWorker([&] { idle = !engine->isNetworkRequestPending(); });
      return idle;
    })) << lineDump();
    engine->drainWorkerQueue();
  }

  std::string file() const { return MSRApplicationSupportPath(kMSRMeasurementDatabaseName); }
  std::int64_t count(const std::string& table) {
    engine->drainWorkerQueue();
    test::Connection connection(file());
    return std::stoll(connection.text("SELECT count(*) FROM " + table));
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kStart, 5'000.0);
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<Experiments> experiments = std::make_shared<Experiments>();
  Rolls rolls;
  test::LoopbackService server;
  std::shared_ptr<UTLNetwork> network;
};

// Logged events set the alarm the initial delay after the newest one; when it fires the engine fetches
// its expired configuration, bundles the raw events and sends them in one gzip batch to "/a"; the 204
// answer deletes the bundle. The next bundle names the first one's times and the next index.
TEST_F(UploadRoad, LoggedEventsReachTheServiceInOneBatchAndLeaveTheStore) {
  serve();
  make();
  EXPECT_EQ(engine->alarm()->name(), kMSRMeasurementTimerName);
  EXPECT_EQ(alarmTime(), 0);  // nothing stored yet
  engine->setUserAttribute(MSRUserAttribute::init("app", "favourite", MSRValue::initWithString(Value("jazz")), kStart));
  log("level_up", {{"level", Value(std::int64_t{3})}});
  EXPECT_EQ(alarmTime(), kStart + 15);
  EXPECT_TRUE(logged(23028));
  // A later event whose upload time is later keeps the alarm that fires earlier.
  clock->advance(5);
  log("level_up", {{"level", Value(std::int64_t{4})}});
  EXPECT_EQ(alarmTime(), kStart + 15);
  EXPECT_TRUE(logged(23027));

  fireAndWait(1);
  const auto requests = server.measurement().configRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].ifModifiedSince);
  auto batches = server.measurement().batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_TRUE(batches[0].decoded);
  EXPECT_TRUE(batches[0].gzipBody);
  ASSERT_EQ(batches[0].bundles.size(), 1u);
  const auto& first = batches[0].bundles[0];
  EXPECT_EQ(eventNames(first), (std::vector<std::string>{"level_up", "level_up"}));
  EXPECT_EQ(first.events[1].intParams.at("level"), 4);
  EXPECT_GE(first.userAttributeCount, 1u);
  const std::int64_t sentAt = static_cast<std::int64_t>((kStart + 15) * 1000);
  EXPECT_EQ(first.int64Field(kTagStart), static_cast<std::int64_t>(kStart * 1000));
  EXPECT_EQ(first.int64Field(kTagEnd), static_cast<std::int64_t>((kStart + 5) * 1000));
  EXPECT_FALSE(first.int64Field(kTagPreviousStart));  // the first bundle ever
  EXPECT_FALSE(first.int64Field(kTagPreviousEnd));
  EXPECT_EQ(first.stringField(kTagAppID), std::optional<std::string>(kBundleID));
  EXPECT_EQ(first.stringField(kTagVOVAppID), std::optional<std::string>(kAppID));
  EXPECT_EQ(first.int64Field(kTagIndex), 1);
  EXPECT_EQ(first.int64Field(kTagConfigVersion), 7);
  EXPECT_EQ(first.experimentIDs, (std::vector<std::uint64_t>{kExperimentA, kExperimentB}));
  EXPECT_EQ(first.int64Field(kTagLibraryVersion), MSRIdentity::verUravaveziveLibraryVersion());
  EXPECT_EQ(first.int64Field(kTagUploadTime), sentAt);
  ASSERT_TRUE(first.int64Field(kTagChecksum));
  EXPECT_EQ(*first.int64Field(kTagChecksum), test::md5Low64(test::withoutChecksumField(first.bytes)));
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("queue"), 0);
  EXPECT_DOUBLE_EQ(persisted->lastSuccessfulUploadTimestamp(), kStart + 15);
  EXPECT_EQ(persisted->lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(alarmTime(), 0);  // nothing left to upload

  // An hour later the next event leaves after the upload interval; the configuration has expired by
  // then, and the second fetch is conditional and answered 304.
  clock->advance(3600);
  log("level_done");
  EXPECT_EQ(alarmTime(), clock->now() + 15);
  fireAndWait(2);
  const auto again = server.measurement().configRequests();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].ifModifiedSince, std::optional<std::string>(ConfigFixture{}.lastModified));
  EXPECT_EQ(again[1].status, 304);
  const auto second = server.measurement().batches().at(1).bundles.at(0);
  EXPECT_EQ(eventNames(second), std::vector<std::string>{"level_done"});
  EXPECT_EQ(second.int64Field(kTagPreviousStart), static_cast<std::int64_t>(kStart * 1000));
  EXPECT_EQ(second.int64Field(kTagPreviousEnd), static_cast<std::int64_t>((kStart + 5) * 1000));
  EXPECT_EQ(second.int64Field(kTagIndex), 2);
  EXPECT_EQ(count("queue"), 0);
}

// 503 holds the next upload back for the back-off period from the failure; 500 retries at the doubling
// points of the retry schedule until the retry count is spent, and a newer event schedules again.
TEST_F(UploadRoad, ServerFailuresMoveTheNextUpload) {
  serve({setting("measurement.upload.retry_count", "2")});
  make();
  log("level_up");
  server.measurement().queueUploadStatuses({503});
  fireAndWait(1);
  const double failedAt = kStart + 15;
  EXPECT_DOUBLE_EQ(persisted->lastBackoffTimestamp(), failedAt);
  EXPECT_EQ(count("queue"), 1);
  EXPECT_EQ(alarmTime(), failedAt + 43200);
  fireAndWait(2);  // the back-off has passed: the default answer, 204
  EXPECT_EQ(count("queue"), 0);
  EXPECT_EQ(persisted->lastBackoffTimestamp(), 0);

  clock->advance(7200);
  log("level_up");
  const double dataTime = clock->now();
  server.measurement().queueUploadStatuses({500, 500, 500});
  fireAndWait(3);  // at dataTime + 15
  EXPECT_EQ(persisted->lastBackoffTimestamp(), 0);
  EXPECT_EQ(alarmTime(), dataTime + 15 + 1800);
  fireAndWait(4);
  EXPECT_EQ(alarmTime(), dataTime + 15 + 1800 + 3600);
  forgetLines();
  fireAndWait(5);
  // Both retries spent: no upload until newer data.
  EXPECT_EQ(alarmTime(), 0);
  EXPECT_TRUE(logged(23025));
  {
    test::Connection connection(file());
    EXPECT_EQ(connection.text("SELECT retry_count FROM queue"), "3");
  }
  clock->advance(60);
  log("level_done");
  EXPECT_GT(alarmTime(), 0);
  // The configuration has expired by now: the queued bundle leaves first, the fetch follows the empty
  // queue, and only then is the new event bundled and sent.
  fireAndWait(7);
  EXPECT_EQ(count("queue"), 0);
  const auto batches = server.measurement().batches();
  ASSERT_EQ(batches.size(), 7u);
  EXPECT_EQ(describe({batches[5], batches[6]}), "204: [level_up ]\n204: [level_done ]\n");
}

// A 204 whose bundles cannot be deleted suspends uploads for an hour of uptime: events logged meanwhile
// schedule nothing; afterwards the same bundle is sent again with the new one.
TEST_F(UploadRoad, AFailedDeletionSuspendsUploadsForAnHourOfUptime) {
  serve();
  make();
  log("level_up");
  {
    test::Connection connection(file());
    ASSERT_EQ(connection.exec("CREATE TRIGGER keep_queue BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); END"),
              0);
  }
  fireAndWait(1);
  EXPECT_TRUE(logged(23122));  // the engine's deletion says why
  EXPECT_TRUE(logged(23045));
  EXPECT_GT(engine->suspendedUploadTimestamp(), 0);
  EXPECT_EQ(count("queue"), 1);

  clock->advance(1800);
  forgetLines();
  log("level_two");
  EXPECT_TRUE(logged(23023));
  EXPECT_EQ(alarmTime(), 0);
  test::Connection(file()).exec("DROP TRIGGER keep_queue");

  clock->advance(1801);
  log("level_three");
  // The kept bundle leaves again; the two new events follow, one bundle per hour.
  fireAndWait(3);
  EXPECT_EQ(describe(server.measurement().batches()),
            "204: [level_up ]\n204: [level_up ]\n204: [level_two ] [level_three ]\n");
  EXPECT_EQ(count("queue"), 0);
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(engine->suspendedUploadTimestamp(), 0);
}

// What bundling does on the way, as the service receives it: sampling by the served rate with the
// scripted rolls ("_sr", and "_efs" for the day's first), "ad_impression" as "_ai", the daily conversion
// cap, and "_lte" adding up "_et" over bundles without first-run engagement.
TEST_F(UploadRoad, BundlingSamplesMarksAndCountsOnTheWay) {
  serve({setting("measurement.event_sampling_enabled", "1"), setting("measurement.upload.max_conversions_per_day", "1")},
        {{"tick", std::nullopt, std::nullopt, 10}, {"purchase_done", std::nullopt, true, std::nullopt}});
  make();
  // Rolls: lost (the day's first stays with "_efs"), lost (dropped), won.
  rolls.script({3, 5, 0});
  for (int i = 0; i < 3; ++i) log("tick", {{"n", Value(std::int64_t{i})}});
  log("ad_impression");
  log("purchase_done");
  log("purchase_done");
  log("_e", {{"_et", Value(std::int64_t{1000})}});
  log("_e", {{"_et", Value(std::int64_t{70000})}, {"_fr", Value(std::int64_t{1})}});
  fireAndWait(1);
  auto batches = server.measurement().batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].bundles.size(), 1u);
  const auto& events = batches[0].bundles[0].events;
  ASSERT_EQ(eventNames(batches[0].bundles[0]),
            (std::vector<std::string>{"tick", "tick", "_ai", "purchase_done", "purchase_done", "_e", "_e"}))
      << lineDump();
  EXPECT_EQ(events[0].intParams.at("n"), 0);
  EXPECT_EQ(events[0].intParams.at("_sr"), 10);
  EXPECT_EQ(events[0].intParams.at("_efs"), 1);
  EXPECT_EQ(events[1].intParams.at("n"), 2);
  EXPECT_EQ(events[1].intParams.at("_sr"), 10);
  EXPECT_FALSE(events[1].intParams.count("_efs"));
  EXPECT_EQ(events[3].intParams.at("_c"), 1);
  EXPECT_FALSE(events[4].intParams.count("_c"));
  EXPECT_EQ(events[4].intParams.at("_err"), 10);
  {
    test::Connection connection(file());
    EXPECT_EQ(connection.text("SELECT value FROM user_attributes WHERE name = '_lte'"), "1000");
  }

  // A group whose only event is sampled out is consumed without a bundle and leaves the index alone
  // (the same day: 1700000000 is 80000 s into its day).
  clock->advance(3600);
  rolls.script({7});
  log("tick", {{"n", Value(std::int64_t{3})}});
  ASSERT_GT(alarmTime(), 0);
  clock->advance(alarmTime() - clock->now());
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return count("raw_events") == 0; }, 20)) << lineDump();
  EXPECT_TRUE(logged(23159));
  EXPECT_EQ(server.measurement().batchCount(), 1u);

  // The next bundle adds its engagement to the lifetime total and takes the next index.
  clock->advance(7200);
  log("_e", {{"_et", Value(std::int64_t{500})}});
  fireAndWait(2);
  EXPECT_EQ(server.measurement().batches().at(1).bundles.at(0).int64Field(kTagIndex), 2);
  test::Connection connection(file());
  EXPECT_EQ(connection.text("SELECT value FROM user_attributes WHERE name = '_lte'"), "1500");
}

// An event larger than the batch-size limit leaves in a bundle of its own, sent alone; the events
// behind it follow in the next request at once, split where the hour changes.
TEST_F(UploadRoad, AnEventOverTheBatchLimitLeavesAloneAndTheEventsBehindItFollow) {
  serve();
  make();
  // 1700000000 is 800 s into its hour: the first two events are the last of that hour, the third the
  // first of the next.
  clock->advance(2795);
  // An internal event of 300 parameters of 240 characters each.
  Dictionary blob;
  for (int i = 0; i < 300; ++i) blob.set("_p" + std::to_string(i), Value(std::string(240, 'a' + i % 26)));
  auto big = MSREvent::init("auto", false, "_big", clock->now(), 0, blob);
  ASSERT_TRUE(big);
  std::weak_ptr<MSRMeasurement> weak = engine;
  engine->scheduler()->scheduleOnWorkerQueueBlockID("test", [weak, big] {
    if (auto e = weak.lock()) e->handleInternalEventOnWorkerQueue(big);
  });
  log("after_one");
  clock->advance(10);
  log("after_two");
  // The big event stayed whole in its raw row.
  {
    test::Connection connection(file());
    EXPECT_GT(std::stoll(connection.text("SELECT max(length(data)) FROM raw_events")), 70 * 1024);
  }
  fireAndWait(2);
  auto batches = server.measurement().batches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].bundles.size(), 1u);
  EXPECT_EQ(eventNames(batches[0].bundles[0]), std::vector<std::string>{"_big"});
  EXPECT_EQ(batches[0].bundles[0].events[0].stringParams.at("_p299"), std::string(240, 'a' + 299 % 26));
  ASSERT_EQ(batches[1].bundles.size(), 2u);
  EXPECT_EQ(eventNames(batches[1].bundles[0]), std::vector<std::string>{"after_one"});
  EXPECT_EQ(eventNames(batches[1].bundles[1]), std::vector<std::string>{"after_two"});
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("queue"), 0);
}

// The configuration the service sends changes what the engine stores: a newly blocklisted name is
// dropped and the configuration's program edits the next event. Answers that carry no usable
// configuration change nothing stored; 503 starts a back-off; denied analytics storage sends an empty
// app instance ID.
TEST_F(UploadRoad, TheServedConfigurationChangesWhatIsStored) {
  auto program = testing::MSRPAssembleProgram(R"(
    (52 "reg" (require "internal.registerCallback"))
    (50 "rename" (46 "rule")
      (reg 0 (51 "" (46 "e") (2 (15 "e") "setEventName" (7 "level_done")) 0) (8 "type" "edit")))
    (@activity "rename" (8)))");
  ASSERT_TRUE(program);
  const auto audience = test::protocEncode("Audience", "audience_id: 9 event_filters { filter_id: 0 event_name: \"level_done\" }");
  serve({}, {{"spam", true, std::nullopt, std::nullopt}}, {std::string(program->begin(), program->end())},
        {std::string(audience.begin(), audience.end())});
  make();
  std::size_t fetches = 0;
  auto fetch = [&] {
    onWorker([&] { engine->fetchRemoteConfig(); });
    ++fetches;
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] {
          if (server.measurement().configRequests().size() < fetches) return false;
          bool idle = false;
          onWorker([&] { idle = !engine->isNetworkRequestPending(); });
          return idle;
        },
        20))
        << lineDump();
    engine->drainWorkerQueue();
  };
  log("spam");
  fetch();
  // The configuration arrived before the stored event left: its group was all rejected and consumed.
  EXPECT_TRUE(logged(23100));
  EXPECT_EQ(server.measurement().batchCount(), 0u);
  auto requests = server.measurement().configRequests();
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(requests[0].appID, kAppID);
  std::vector<std::string> keys;
  for (const auto& [key, value] : requests[0].query) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_instance_id", "platform", "runtime_version", "vov_version"}));
  EXPECT_EQ(requests[0].query[0].second, identity->appInstanceID().value_or("?"));
  EXPECT_EQ(engine->remoteConfigInstance()->version(), 7) << lineDump();
  EXPECT_EQ(count("event_filters"), 1);
  log("spam");
  log("level_up");
  {
    test::Connection connection(file());
    EXPECT_EQ(connection.rows("SELECT name FROM raw_events ORDER BY rowid"), "level_done\n") << lineDump();
  }

  struct Case {
    const char* name;
    serviceserver::ConfigBehaviour behaviour;
    std::int64_t code;
  };
  const Case cases[] = {
      {"foreign app ID", {0, std::string("1:999:ios:other"), std::nullopt}, 23136},
      {"3 MiB body", {0, std::nullopt, std::string(3 * 1024 * 1024, '\x08')}, 23135},
      {"not found", {404, std::nullopt, std::nullopt}, 23130},
      {"unavailable", {503, std::nullopt, std::nullopt}, 23128},
  };
  // A changed configuration, so the conditional fetch does not answer 304.
  ConfigFixture changed;
  changed.version = 8;
  changed.lastModified = "Mon, 14 Dec 2026 03:00:00 GMT";
  server.measurement().setConfig(kAppID, changed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.measurement().setConfigBehaviour(c.behaviour);
    forgetLines();
    persisted->setLastBackoffTimestamp(0);
    fetch();
    EXPECT_TRUE(logged(c.code));
    EXPECT_EQ(engine->remoteConfigInstance()->version(), 7);
  }
  // The 503 left its back-off mark; the 404 before it had cleared the stored "Last-Modified".
  EXPECT_DOUBLE_EQ(persisted->lastBackoffTimestamp(), clock->now());
  EXPECT_FALSE(server.measurement().configRequests().back().ifModifiedSince);

  hooks->denied = true;
  server.measurement().setConfigBehaviour({});
  fetch();
  requests = server.measurement().configRequests();
  EXPECT_EQ(requests.back().query.at(0), (std::pair<std::string, std::string>{"app_instance_id", ""}));
  EXPECT_EQ(engine->remoteConfigInstance()->version(), 8);
  // The edited event left after one of those fetches, with the served audience's result.
  const auto batches = server.measurement().batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(eventNames(batches[0].bundles.at(0)), std::vector<std::string>{"level_done"});
  EXPECT_EQ(batches[0].bundles[0].audienceResultCount, 1u);
}

// The lifecycle reports see the engine's real network state: while a request is out none is ready;
// idle, the weekly refresh on activation fetches through the engine.
TEST_F(UploadRoad, ActivationRefreshesAWeekOldConfigurationThroughTheEngine) {
  serve({setting("measurement.upload.blacklist_internal", "1")});
  make();
  bool ready = false;
  onWorker([&] { ready = engine->isNetworkReadyForRequest(); });
  EXPECT_TRUE(ready);
  onWorker([&] {
    engine->setIsNetworkRequestPending(true);
    ready = engine->isNetworkReadyForRequest();
    engine->setIsNetworkRequestPending(false);
  });
  EXPECT_FALSE(ready);

  // The first configuration (blocklisting internal names switches the weekly refresh on) ...
  log("level_up");
  fireAndWait(1);
  ASSERT_EQ(server.measurement().configRequests().size(), 1u);
  // ... is a week old at the next activation, which fetches it again on the worker queue.
  clock->advance(7 * 86400.0);
  auto reporter = engine->lifecycleReporter();
  ASSERT_TRUE(reporter);
  std::weak_ptr<MSRMeasurement> weak = engine;
  reporter->handleAppDidBecomeActive([weak](std::function<void()> work) {
    if (auto e = weak.lock()) e->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(work));
  });
  ASSERT_TRUE(platform::RunLoop::main().runUntil(
      [&] { return server.measurement().configRequests().size() == 2; }, 20))
      << lineDump();
  EXPECT_EQ(server.measurement().configRequests()[1].ifModifiedSince,
            std::optional<std::string>(ConfigFixture{}.lastModified));
}

// The engine made by the public initialiser finds its service through the service endpoints' setting;
// an origin that is neither https nor loopback is refused for the default.
TEST_F(UploadRoad, TheServiceEndpointSettingPointsTheEngineAtItsServer) {
  EXPECT_EQ(MSRAcceptedMeasurementOrigin("ftp://example.com"), kMSRMeasurementDefaultOrigin);
  EXPECT_EQ(MSRAcceptedMeasurementOrigin("http://example.com"), kMSRMeasurementDefaultOrigin);
  EXPECT_TRUE(logged(23225));
  EXPECT_EQ(MSRAcceptedMeasurementOrigin("https://measure.example.com/"), "https://measure.example.com");

  // The setting comes from the bundle's "ServiceEndpoints.plist"; the services variable overrides it.
  {
    auto dir = std::filesystem::path(root.path) / "Endpoints.bundle";
    std::filesystem::create_directories(dir);
    std::ofstream plist(dir / "ServiceEndpoints.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "<key>MeasurementOrigin</key><string>https://measure.example.com/</string>\n</dict>\n</plist>\n";
    plist.close();
    auto bundle = platform::Bundle::bundleWithPath(dir.string());
    ASSERT_TRUE(bundle);
    const char* outer = std::getenv(services::ServiceEndpoints::kOriginEnvironment);
    const std::optional<std::string> kept = outer ? std::optional<std::string>(outer) : std::nullopt;
    ::unsetenv(services::ServiceEndpoints::kOriginEnvironment);
    EXPECT_EQ(services::ServiceEndpoints::load(*bundle).measurementOrigin, "https://measure.example.com");
    ::setenv(services::ServiceEndpoints::kOriginEnvironment, "http://127.0.0.1:9", 1);
    EXPECT_EQ(services::ServiceEndpoints::load(*bundle).measurementOrigin, "http://127.0.0.1:9");
    if (kept) {
      ::setenv(services::ServiceEndpoints::kOriginEnvironment, kept->c_str(), 1);
    } else {
      ::unsetenv(services::ServiceEndpoints::kOriginEnvironment);
    }
  }

  services::ServiceEndpoints endpoints;
  endpoints.measurementOrigin = server.baseURL() + "/";
  services::ServiceEndpoints::setCurrent(endpoints);
  serve();
  engine = MSRMeasurement::initWithAppID(kAppID, true, false, {}, experiments, parts());
  services::ServiceEndpoints::setCurrent(std::nullopt);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->measurementOrigin(), server.baseURL());
  engine->drainWorkerQueue();
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return engine->network()->isNetworkConnected(); }, 20));
  log("level_up");
  fireAndWait(1);
  EXPECT_EQ(server.measurement().configRequests().size(), 1u);
  EXPECT_EQ(eventNames(server.measurement().batches().at(0).bundles.at(0)), std::vector<std::string>{"level_up"});
}

}  // namespace
}  // namespace analytics
