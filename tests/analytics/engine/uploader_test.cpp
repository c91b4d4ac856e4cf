// Upload and its schedule against the stand-in measurement service on loopback: bundles queued in a
// real store leave in one gzip batch, the server's answers move the schedule, and a failed deletion
// suspends uploads for an hour of uptime.
#include "analytics/engine/uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/measurement/queue.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url_session.h"
#include "tests/analytics/config/text_config.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/engine/measurement_fixture.h"
#include "tests/analytics/engine/stand_in_service.h"
#include "tools/service-server/service_server.h"

using utilities::UTLNetwork;

namespace analytics {
namespace {

constexpr const char* kAppID = "1:123:ios:abc";
constexpr double kStart = 1'700'000'000;

class FakeEngine final : public MSRUploaderEngine {
 public:
  explicit FakeEngine(std::shared_ptr<MSRDatabase> db) : db_(std::move(db)) {}
  bool hasDataToUpload() override { return !isQueuedBundleTableEmpty(*db_, nullptr).value_or(true); }
  bool bundleRawEvents() override { return false; }
  std::optional<double> queryLatestRawEventTime(platform::Error*) override { return 0.0; }
  std::optional<bool> containsRealtimeRawEvents(platform::Error*) override { return false; }
  MSRBundleIdentityFacts uploadIdentityFacts() override { return {}; }
  void fetchRemoteConfig() override { ++fetches; }
  void terminateBackgroundTask() override { ++terminations; }
  bool hasBackgroundTask() override { return false; }
  bool removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs) override {
    return deleteBundlesWithRowIDs(*db_, rowIDs, nullptr);
  }
  std::atomic<int> fetches{0};
  std::atomic<int> terminations{0};

 private:
  std::shared_ptr<MSRDatabase> db_;
};

class UploaderTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setCurrent(clock);
    persisted = MSRPersistedConfig::initWithSuiteName("com.example.upload");
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName, persisted, nullptr);
    ASSERT_TRUE(db);
    configure(test::setting("measurement.quality.checksum", "1"));
    network = UTLNetwork::create("127.0.0.1");
    ASSERT_TRUE(network);
    ASSERT_TRUE(test::waitUntilConnected(*network));
    engine = std::make_shared<FakeEngine>(db);
    MSRUploader::Parts parts;
    parts.database = db;
    parts.remoteConfig = rc;
    parts.persistedConfig = persisted;
    parts.network = network;
    parts.workerQueue = worker;
    parts.measurementOrigin = server.baseURL();
    parts.engine = engine;
    uploader = MSRUploader::create(std::move(parts));
  }
  void TearDown() override {
    onWorker([this] { uploader->alarm()->cancel(); });
    uploader.reset();
    network.reset();
    db.reset();
    platform::Clock::setCurrent(nullptr);
  }
  void configure(const std::string& lines) {
    rc = test::remoteConfigFromText(db, lines, kAppID);
    ASSERT_TRUE(rc);
    ASSERT_TRUE(db->updateRemoteConfigSuccessfulTimestamp(kStart, nullptr));
  }
  void queue(const std::string& appID, double endSeconds, const std::string& eventName) {
    auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
    MSRPBSetString(*bundle, kMSRBundleAppID, appID);
    MSRPBSetInt64(*bundle, kMSRBundleStartTimestamp, static_cast<std::int64_t>(endSeconds * 1000) - 10);
    MSRPBSetInt64(*bundle, kMSRBundleEndTimestamp, static_cast<std::int64_t>(endSeconds * 1000));
    platform::Array events{platform::Value(MSRPBMakeEvent(eventName, static_cast<std::int64_t>(endSeconds * 1000),
                                                          std::nullopt, {}))};
    MSRPBMoveArray(*bundle, kMSRBundleEvents, std::move(events));
    ASSERT_TRUE(insertBundle(*db, *bundle, false, nullptr));
  }
  template <class F>
  void onWorker(F f) {
    worker->sync([&] { f(); });
  }
  // Runs an upload and waits until its answer was handled.
  void upload(std::size_t expectedBatches) {
    onWorker([this] { uploader->uploadData(); });
    ASSERT_TRUE(server.waitForBatches(expectedBatches, [&] {
      bool idle = false;
      onWorker([&] { idle = !uploader->isNetworkRequestPending(); });
      return idle;
    })) << capture.dump();
    onWorker([] {});
  }
  std::int64_t queuedRows() {
    test::Connection c(MSRApplicationSupportPath(kMSRDatabaseFileName));
    return std::stoll(c.text("SELECT count(*) FROM queue"));
  }
  double alarmTime() {
    double t = 0;
    onWorker([&] {
      auto at = uploader->alarm()->scheduledTimestamp();
      t = at ? at->secondsSince1970 : 0;
    });
    return t;
  }
  bool logged(std::int64_t code) { return capture.logged(code); }

  test::TempRoot root;
  test::MonitorLog capture;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kStart, 5'000.0);
  test::LoopbackService server;
  std::shared_ptr<MSRPersistedConfig> persisted;
  std::shared_ptr<MSRDatabase> db;
  std::shared_ptr<MSRRemoteConfig> rc;
  std::shared_ptr<UTLNetwork> network;
  std::shared_ptr<platform::DispatchQueue> worker = platform::DispatchQueue::serial("com.zuderu.rezo.worker");
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<MSRUploader> uploader;
};

// Two app IDs: the oldest bundle's app leaves first, the second request follows the first success.
TEST_F(UploaderTest, QueuedBundlesLeaveInOrderAndAreDeletedOnSuccess) {
  queue(kAppID, kStart - 300, "first");
  queue(kAppID, kStart - 200, "second");
  queue("1:999:ios:other", kStart - 100, "third");
  upload(2);
  auto batches = server.measurement().batches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_TRUE(batches[0].decoded);
  EXPECT_TRUE(batches[0].gzipBody);
  ASSERT_EQ(batches[0].bundles.size(), 2u);
  ASSERT_EQ(batches[1].bundles.size(), 1u);
  EXPECT_EQ(batches[0].bundles[0].events.at(0).name, "first");
  EXPECT_EQ(batches[0].bundles[1].events.at(0).name, "second");
  EXPECT_EQ(batches[1].bundles[0].events.at(0).name, "third");
  const std::int64_t nowMs = static_cast<std::int64_t>(kStart * 1000);
  for (const auto& b : batches[0].bundles) {
    EXPECT_EQ(b.int64Field(4), std::optional<std::int64_t>(nowMs));  // one upload time for the batch
    ASSERT_TRUE(b.int64Field(47));                                    // checksums are on
    EXPECT_EQ(*b.int64Field(47), test::md5Low64(test::withoutChecksumField(b.bytes)));
  }
  EXPECT_EQ(queuedRows(), 0);
  EXPECT_DOUBLE_EQ(persisted->lastSuccessfulUploadTimestamp(), kStart);
  EXPECT_EQ(persisted->lastFailedUploadTimestamp(), 0);
  EXPECT_TRUE(logged(23044));
}

// 503 and 429 hold uploads back for the back-off period; 500 and a dropped connection retry by the
// doubling schedule; every failure counts a retry on the bundles.
TEST_F(UploaderTest, FailuresMoveTheSchedule) {
  struct Case {
    int status;
    double expectedAlarm;  // relative to the failure time
  };
  const Case cases[] = {
      {503, 43200},
      {429, 43200},
      {500, 1800 - 200 + 15},  // base = data time + initial delay; first retry 1800 later
      {serviceserver::MeasurementEndpoint::kDropConnection, 1800 - 200 + 15},
  };
  int retries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.measurement().clear();
    server.measurement().queueUploadStatuses({c.status});
    persisted->setLastBackoffTimestamp(0);
    test::Connection(MSRApplicationSupportPath(kMSRDatabaseFileName)).exec("DELETE FROM queue");
    queue(kAppID, clock->now() - 200, "level_up");
    const double failedAt = clock->now();
    upload(1);
    EXPECT_EQ(server.measurement().batchCount(), 1u);  // this case's upload alone
    EXPECT_EQ(queuedRows(), 1);
    EXPECT_DOUBLE_EQ(persisted->lastFailedUploadTimestamp(), failedAt);
    const bool backoff = c.status == 503 || c.status == 429;
    EXPECT_DOUBLE_EQ(persisted->lastBackoffTimestamp(), backoff ? failedAt : 0);
    EXPECT_NEAR(alarmTime(), failedAt + c.expectedAlarm, 1e-3);
    test::Connection conn(MSRApplicationSupportPath(kMSRDatabaseFileName));
    EXPECT_EQ(conn.text("SELECT retry_count FROM queue"), "1");
    ++retries;
    // The failure set the retry alarm. Moving the clock past it would send the bundle again, in the
    // background, while the next case begins: its answer (a success, stamped on the persisted
    // configuration) would move that case's schedule. The next case starts with no alarm.
    onWorker([this] { uploader->alarm()->cancel(); });
    clock->advance(100'000);
  }
  EXPECT_EQ(retries, 4);
}

// A success whose bundles cannot be deleted suspends uploads for an hour of uptime; afterwards the
// same bundles are sent again.
TEST_F(UploaderTest, FailedDeletionSuspendsUploadsForAnHour) {
  queue(kAppID, kStart - 100, "level_up");
  {
    test::Connection c(MSRApplicationSupportPath(kMSRDatabaseFileName));
    ASSERT_EQ(c.exec("CREATE TRIGGER keep_queue BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); END"), 0);
  }
  upload(1);
  EXPECT_TRUE(logged(23045));
  double suspended = 0;
  onWorker([&] { suspended = uploader->suspendedUploadTimestamp(); });
  EXPECT_GT(suspended, 0);
  EXPECT_EQ(queuedRows(), 1);

  clock->advance(1800);
  onWorker([this] { uploader->uploadData(); });
  EXPECT_TRUE(logged(23023));
  EXPECT_EQ(server.measurement().batchCount(), 1u);

  test::Connection(MSRApplicationSupportPath(kMSRDatabaseFileName)).exec("DROP TRIGGER keep_queue");
  clock->advance(1801);
  onWorker([this] { uploader->updateSchedule(); });
  onWorker([&] { suspended = uploader->suspendedUploadTimestamp(); });
  EXPECT_EQ(suspended, 0);
  upload(2);
  auto batches = server.measurement().batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].bundles.at(0).events.at(0).name, "level_up");
  EXPECT_EQ(queuedRows(), 0);
}

// The early ends of an upload attempt: an empty queue ends the background task, or fetches the
// configuration when it expired; a request still pending refuses a second one.
TEST_F(UploaderTest, UploadAttemptsThatSendNothing) {
  onWorker([this] { uploader->uploadData(); });
  EXPECT_TRUE(logged(23037));
  EXPECT_EQ(engine->terminations, 1);
  EXPECT_EQ(engine->fetches, 0);

  clock->advance(30 * 86400.0);  // the stored configuration is now expired
  onWorker([this] { uploader->uploadData(); });
  EXPECT_EQ(engine->fetches, 1);

  queue(kAppID, clock->now() - 10, "level_up");
  onWorker([this] {
    uploader->setNetworkRequestPending(true);
    uploader->uploadData();
    uploader->setNetworkRequestPending(false);
  });
  EXPECT_TRUE(logged(23034));
  EXPECT_TRUE(logged(23041));  // pending here while the network layer has nothing in flight
  EXPECT_EQ(server.measurement().batchCount(), 0u);
}

// Only the leading run that shares the first bundle's app ID and device ID leaves.
TEST_F(UploaderTest, FilterKeepsTheLeadingCompatibleRun) {
  auto make = [](const std::string& app, const std::string& resettable, const std::string& vendor, std::int64_t row) {
    auto b = MSRPBMeasurementBundle::initWithMessageInfo();
    MSRPBSetString(*b, kMSRBundleAppID, app);
    if (!resettable.empty()) MSRPBSetString(*b, kMSRBundleResettableDeviceID, resettable);
    if (!vendor.empty()) MSRPBSetString(*b, kMSRBundleVendorDeviceID, vendor);
    return MSRQueuedBundle{b, row};
  };
  struct Case {
    std::string name;
    std::string resettable, vendor;
    std::vector<MSRQueuedBundle> queued;
    std::vector<std::int64_t> kept;
  };
  const Case cases[] = {
      {"same app", "", "", {make("a", "", "", 1), make("a", "", "", 2), make("b", "", "", 3), make("a", "", "", 4)}, {1, 2}},
      {"device IDs", "R", "", {make("a", "R", "", 1), make("a", "", "", 2), make("a", "S", "", 3)}, {1, 2}},
      {"vendor IDs", "", "V", {make("a", "", "V", 1), make("a", "", "W", 2)}, {1}},
      {"both IDs refused", "R", "V", {make("a", "R", "", 1)}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> kept;
    onWorker([&] {
      for (const auto& q : uploader->filteredBundlesWithCompatibleAppID("a", c.resettable, c.vendor, c.queued)) {
        kept.push_back(q.rowID);
      }
    });
    EXPECT_EQ(kept, c.kept) << c.name;
  }
  EXPECT_TRUE(logged(23042));
}

}  // namespace
}  // namespace analytics
