// The measurement configuration fetch against the stand-in measurement service on loopback: the
// request's form, conditional fetches, the answers that count as success or failure, and the
// configuration transaction over a real store.
#include "analytics/engine/config_fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/base/hooks.h"
#include "analytics/messages/accessors.h"
#include "analytics/support/identity.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url_session.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/messages/protoc.h"
#include "tools/service-server/service_server.h"

using utilities::UTLNetwork;

namespace analytics {
namespace {

// The remote config, the fetcher's appIDFromVOV and the server's fixture all use this one ID, so a
// normal answer matches the app; the foreign-ID case depends on being different from it.
constexpr const char* kAppID = "1:123:ios:abc";
constexpr const char* kInstanceID = "0123456789ABCDEF0123456789ABCDEF";
// Start of the manual clock, in seconds. Time moves through clock->advance(), which is why the
// tests can expect exact timestamps such as kStart + 100.
constexpr double kStart = 1'700'000'000;

// Lets a test deny analytics storage after SetUp. The flag is atomic because the test thread sets
// it while the fetch runs on the worker queue.
class StorageHooks final : public MSRAnalyticsHooks {
 public:
  bool isAnalyticsStorageDenied() const override { return denied; }
  std::atomic<bool> denied{false};
};

// The engine's side of the fetch, as recorded calls.
class RecordingEngine final : public MSRConfigFetcherEngine {
 public:
  // The recorders are atomic because a fetch may report from another thread than the one that
  // checks them.
  void setNetworkRequestPending(bool p) override { pending = p; }
  void setSuspendedUploadTimestamp(double t) override { suspended = t; }
  void uploadDataOrRegisterAlarm() override { ++uploadCalls; }
  void updateSchedule() override { ++scheduleCalls; }
  bool shouldUseBackgroundSession() override { return false; }
  std::atomic<bool> pending{false};
  // Starts at -1, so that a recorded 0 proves the setter was called.
  std::atomic<double> suspended{-1};
  std::atomic<int> uploadCalls{0};
  std::atomic<int> scheduleCalls{0};
};

class ConfigFetcherTest : public testing::Test {
 protected:
  void SetUp() override {
    // The transport security default, the current clock and the installed hooks are set through
    // static functions and outlive the fixture, so TearDown puts each of them back.
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    platform::Clock::setCurrent(clock);
    MSRAnalyticsHooks::install(hooks);
    // Must come before the facts are filled in, because they take the server's baseURL().
    server.start();
    persisted = MSRPersistedConfig::initWithSuiteName("com.example.config-fetch");
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName, persisted, nullptr);
    ASSERT_TRUE(db);
    MSRRemoteConfigFacts facts;
    facts.bundleIdentifier = "com.example.app";
    facts.isEnabled = [] { return true; };
    facts.configurationOrigin = server.baseURL();
    rc = MSRRemoteConfig::init(kAppID, db, nullptr, facts);
    ASSERT_TRUE(rc);
    network = UTLNetwork::create("127.0.0.1");
    ASSERT_TRUE(network);
    // The fetcher shares its database, remote config and persisted config with the fixture, so the
    // tests read the results of a fetch from the very objects it worked on.
    MSRConfigFetcherParts parts;
    parts.database = db;
    parts.remoteConfig = rc;
    parts.persistedConfig = persisted;
    parts.audience = std::make_shared<MSRAudience>(db);
    parts.network = network;
    parts.workerQueue = worker;
    parts.appInstanceID = [] { return std::optional<std::string>(kInstanceID); };
    parts.appIDFromVOV = [] { return std::optional<std::string>(kAppID); };
    parts.engine = engine;
    fetcher = std::make_shared<MSRConfigFetcher>(std::move(parts));
    serviceserver::ConfigFixture fixture;
    // 7200000 ms is 7200 s, twice the default of 3600 s, so the interval alone shows whether this
    // configuration was applied.
    fixture.settings = {{"measurement.upload.interval", "7200000"}};  // milliseconds
    fixture.eventConfigs = {{"banned_event", true, std::nullopt, std::nullopt}};
    fixture.audiences = {audienceBytes()};
    server.measurement().setConfig(kAppID, fixture);
  }
  void TearDown() override {
    // Waits for blocks already on the serial queue, so none of them is still using the fetcher,
    // network or database when these are released below.
    worker->sync([] {});
    fetcher.reset();
    network.reset();
    server.stop();
    db.reset();
    MSRAnalyticsHooks::install(nullptr);
    platform::Clock::setCurrent(nullptr);
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
  }

  // Encodes an audience with ID 5 and a single event filter; once applied, it gives exactly one
  // row in event_filters for that audience.
  static std::string audienceBytes() {
    auto bytes = test::protocEncode(
        "Audience", "audience_id: 5 event_filters { filter_id: 1 event_name: \"level_up\" }");
    return std::string(bytes.begin(), bytes.end());
  }

  // One fetch on the worker queue, waited for until the engine hears its result.
  void fetch() {
    // A successful fetch raises uploadCalls and a failed one scheduleCalls, so the sum grows
    // either way. With 1 + 0 before, a failure gives 1 + 1, and 2 > 1 ends the wait.
    const int before = engine->uploadCalls + engine->scheduleCalls;
    // The block holds its own reference to the fetcher, which keeps it alive until the block has
    // run.
    worker->async([f = fetcher] { f->fetchRemoteConfig(); });
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return engine->uploadCalls + engine->scheduleCalls > before; }, 20));
    // The engine may hear the result in the middle of a worker block; this lets that block finish
    // before the pending flag is checked.
    worker->sync([] {});
    EXPECT_FALSE(engine->pending);
  }
  // Moves new lines from the sink into `lines` before searching, so codes can be asked for in any
  // order and one that was seen stays findable for the rest of the test.
  bool logged(std::int64_t code) {
    for (auto& line : capture.sink->take()) lines.push_back(std::move(line));
    for (const auto& line : lines) {
      if (line.code == code) return true;
    }
    return false;
  }
  // Reads through a connection of its own, so it sees what was committed to the file, not state
  // held by `db`.
  std::string storedText(const std::string& sql) {
    test::Connection c(MSRApplicationSupportPath(kMSRDatabaseFileName));
    return c.text(sql);
  }

  // Declared first and so destroyed last, after the members that may still have files under it.
  test::TempRoot root;
  test::MonitorCapture capture;
  std::vector<test::MonitorLine> lines;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kStart, 5'000.0);
  std::shared_ptr<StorageHooks> hooks = std::make_shared<StorageHooks>();
  serviceserver::ServiceServer server;
  std::shared_ptr<MSRPersistedConfig> persisted;
  std::shared_ptr<MSRDatabase> db;
  std::shared_ptr<MSRRemoteConfig> rc;
  std::shared_ptr<UTLNetwork> network;
  std::shared_ptr<platform::DispatchQueue> worker = platform::DispatchQueue::serial("com.zuderu.rezo.worker");
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  std::shared_ptr<MSRConfigFetcher> fetcher;
};

TEST_F(ConfigFetcherTest, FirstFetchAppliesTheConfigurationAndTheSecondIsConditional) {
  // Both marks start non-zero, so the zeros expected below show that success cleared them.
  persisted->setLastFailedUploadTimestamp(kStart - 50);
  persisted->setLastBackoffTimestamp(kStart - 50);
  fetch();
  auto requests = server.measurement().configRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].appID, kAppID);
  EXPECT_FALSE(requests[0].ifModifiedSince);
  EXPECT_EQ(requests[0].status, 200);
  const std::vector<std::pair<std::string, std::string>> query = {
      {"app_instance_id", kInstanceID},
      {"platform", "ios"},
      {"runtime_version", "0"},
      {"vov_version", std::to_string(MSRIdentity::verUravaveziveLibraryVersion())}};
  // Compares an ordered list: the parameters must come in this order, with nothing added.
  EXPECT_EQ(requests[0].query, query);
  EXPECT_EQ(engine->uploadCalls, 1);
  EXPECT_EQ(engine->suspended, 0);
  EXPECT_TRUE(logged(23133));
  // Applied: settings, event configurations and the audience, in one transaction.
  EXPECT_DOUBLE_EQ(rc->uploadingInterval(), 7200);
  EXPECT_TRUE(rc->isEventBlocklisted("banned_event"));
  EXPECT_EQ(storedText("SELECT count(*) FROM event_filters WHERE audience_id = 5"), "1");
  EXPECT_EQ(persisted->configServerLastModifiedString().stringValue(), "Sun, 13 Dec 2026 03:00:00 GMT");
  EXPECT_EQ(persisted->lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(persisted->lastBackoffTimestamp(), 0);
  EXPECT_DOUBLE_EQ(rc->lastRemoteConfigUpdateTimestamp(), kStart);

  // Moves the time so that the update timestamp can show that a 304 counts as a successful fetch
  // too, while the configuration applied earlier stays in force.
  clock->advance(100);
  fetch();
  requests = server.measurement().configRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].ifModifiedSince, std::optional<std::string>("Sun, 13 Dec 2026 03:00:00 GMT"));
  EXPECT_EQ(requests[1].status, 304);
  EXPECT_TRUE(logged(23131));
  EXPECT_DOUBLE_EQ(rc->lastRemoteConfigUpdateTimestamp(), kStart + 100);
  EXPECT_TRUE(rc->isEventBlocklisted("banned_event"));
}

// Failures mark the failure time (and the back-off for 503 and 429) and reschedule; 404 counts as
// success with the defaults and clears the stored "Last-Modified".
TEST_F(ConfigFetcherTest, AnswersOtherThanAConfiguration) {
  struct Case {
    int status;
    bool success;
    bool backoff;
    std::int64_t code;
  };
  const Case cases[] = {
      {503, false, true, 23128}, {429, false, true, 23128}, {500, false, false, 23128}, {404, true, false, 23130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Starting values that make each outcome visible: "earlier" survives a failure and is cleared
    // by 404, while the back-off mark of 1.0 stays for 500, becomes the current time for 503 and
    // 429, and drops to 0 for 404.
    persisted->setConfigServerLastModifiedString(std::string("earlier"));
    persisted->setLastFailedUploadTimestamp(0);
    persisted->setLastBackoffTimestamp(1.0);
    server.measurement().setConfigBehaviour({c.status, std::nullopt, std::nullopt});
    // Gives each case a time of its own, so a timestamp left by the previous case cannot match.
    clock->advance(10);
    const double now = clock->now();
    const int schedules = engine->scheduleCalls, uploads = engine->uploadCalls;
    fetch();
    EXPECT_TRUE(logged(c.code));
    if (c.success) {
      EXPECT_EQ(engine->uploadCalls, uploads + 1);
      EXPECT_EQ(persisted->lastFailedUploadTimestamp(), 0);
      EXPECT_EQ(persisted->lastBackoffTimestamp(), 0);
      EXPECT_TRUE(persisted->configServerLastModifiedString().isNil());
      EXPECT_DOUBLE_EQ(rc->lastRemoteConfigUpdateTimestamp(), now);
      EXPECT_DOUBLE_EQ(rc->uploadingInterval(), 3600);  // the default
    } else {
      EXPECT_TRUE(logged(23129));
      EXPECT_EQ(engine->scheduleCalls, schedules + 1);
      EXPECT_DOUBLE_EQ(persisted->lastFailedUploadTimestamp(), now);
      EXPECT_DOUBLE_EQ(persisted->lastBackoffTimestamp(), c.backoff ? now : 1.0);
      EXPECT_EQ(persisted->configServerLastModifiedString().stringValue(), "earlier");
    }
  }
}

// Bodies that must store nothing: another app ID, an oversized body, undecodable bytes.
TEST_F(ConfigFetcherTest, RefusedBodiesStoreNothing) {
  serviceserver::ConfigFixture huge;
  // The padding alone is 3 * 1024 * 1024 = 3145728 bytes. The interval is a valid setting, so
  // applying this body by mistake would show as 7200 instead of 3600.
  huge.settings = {{"measurement.upload.interval", "7200000"}, {"padding", std::string(3 * 1024 * 1024, 'x')}};
  struct Case {
    std::string name;
    serviceserver::ConfigBehaviour behaviour;
    std::int64_t code;
  };
  // The behaviour fields are status, app ID and body. The foreign ID has a code of its own, while
  // the oversized and the undecodable body share one.
  const Case cases[] = {
      {"foreign app ID", {0, std::string("1:999:ios:other"), std::nullopt}, 23136},
      {"3 MiB body", {0, std::nullopt, serviceserver::MeasurementEndpoint::writeConfig(kAppID, huge)}, 23135},
      {"not a message", {0, std::nullopt, std::string("\xff\xff\xff", 3)}, 23135},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.measurement().setConfigBehaviour(c.behaviour);
    clock->advance(10);
    fetch();
    EXPECT_TRUE(logged(c.code));
    EXPECT_DOUBLE_EQ(rc->uploadingInterval(), 3600);
    EXPECT_FALSE(rc->isEventBlocklisted("banned_event"));
    EXPECT_EQ(storedText("SELECT count(*) FROM event_filters"), "0");
    // The fetch itself still counted as successful for timing.
    EXPECT_DOUBLE_EQ(rc->lastRemoteConfigUpdateTimestamp(), clock->now());
  }
}

TEST_F(ConfigFetcherTest, DeniedAnalyticsStorageSendsAnEmptyInstanceID) {
  // The appInstanceID callback still returns kInstanceID, so the empty value comes from the denial
  // alone. The parameter is not dropped: it keeps its first place in the query.
  hooks->denied = true;
  fetch();
  auto requests = server.measurement().configRequests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_FALSE(requests[0].query.empty());
  EXPECT_EQ(requests[0].query[0], (std::pair<std::string, std::string>{"app_instance_id", ""}));
}

}  // namespace
}  // namespace analytics
