/*
 * Checks the metadata row that holds the bundle index, the bundle timestamps and the daily
 * counters, both as objects in memory and after a round trip through the database file. The
 * fixture opens a database in a temporary root under a manual clock and a fixed random draw, which
 * makes day numbers predictable. Tests either change an object, write it back and read it again,
 * or work on an object alone to check its arithmetic.
 */
#include "analytics/database/app_metadata.h"

#include <gtest/gtest.h>

#include "analytics/base/files.h"
#include "analytics/database/database.h"
#include "platform/dispatch/clock.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/database/temp_root.h"

namespace analytics {
namespace {

using platform::Error;

// The random source and clock are installed before the configuration and database are made,
// because the midnight offset and the current day depend on them. Teardown lets go of the database
// before it takes the clock away.
class AppMetadata : public testing::Test {
 protected:
  void SetUp() override {
    // Midnight offset 3600 s (a draw of 3,600,000 ms).
    MSRPersistedConfig::setRandomSource([] { return std::uint64_t{3600000}; });
    platform::Clock::setCurrent(clock);
    config = MSRPersistedConfig::initWithSuiteName("com.example.metadata-test");
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName, config, nullptr);
    ASSERT_TRUE(db);
    // Drops the lines logged while opening, so a test sees just the ones it causes.
    capture.sink->take();
  }
  void TearDown() override {
    db.reset();
    platform::Clock::setCurrent(nullptr);
    MSRPersistedConfig::setRandomSource(nullptr);
  }

  test::TempRoot root;
  test::MonitorCapture capture;
  // Day 100, ten seconds after its (offset) midnight.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(100 * 86400.0 + 3600.0 + 10.0);
  std::shared_ptr<MSRPersistedConfig> config;
  std::shared_ptr<MSRDatabase> db;
};

TEST_F(AppMetadata, FreshRowAndSecondInitialisation) {
  Error error;
  auto m = db->queryAppMetadata(&error);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lastBundleIndex(), 0);
  EXPECT_EQ(m->lastBundleStartTimestamp(), 0);
  EXPECT_EQ(m->lastBundleEndTimestamp(), 0);
  m->incrementLastBundleIndex();
  m->setLastBundleStartTimestamp(5.5);
  m->setLastBundleEndTimestamp(6.5);
  ASSERT_TRUE(db->updateAppMetadata(m, &error));
  // Initialising again must keep the existing row: the index stays 1 instead of going back to 0.
  ASSERT_TRUE(db->initializeAppMetadata());
  auto again = db->queryAppMetadata(&error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lastBundleIndex(), 1);
  EXPECT_EQ(again->lastBundleStartTimestamp(), 5.5);
  EXPECT_EQ(again->lastBundleEndTimestamp(), 6.5);
  test::Connection c(MSRApplicationSupportPath(kMSRDatabaseFileName));
  EXPECT_EQ(c.text("SELECT count(*) FROM app_metadata"), "1");
  Error nilError;
  EXPECT_FALSE(db->updateAppMetadata(nullptr, &nilError));
  EXPECT_EQ(nilError.code, 3);
}

TEST_F(AppMetadata, IndexWrapAndNegativeIndex) {
  auto m = MSRAppMetadata::init(2147483647, 0, 0);
  ASSERT_TRUE(m);
  // The index starts at the 32-bit maximum, so one more step goes to 0 and logs a line instead of
  // turning negative.
  m->incrementLastBundleIndex();
  EXPECT_EQ(m->lastBundleIndex(), 0);
  auto lines = capture.sink->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, 4001);
  EXPECT_EQ(lines[0].level, 5);
  EXPECT_EQ(lines[0].message, "Bundle index overflow. Bundle index reset to 0.");
  // A negative index gives null. The take() above emptied the sink, so code 4000 stands alone.
  EXPECT_FALSE(MSRAppMetadata::init(-1, 0, 0));
  EXPECT_EQ(capture.sink->codes(), std::vector<std::int64_t>{4000});
}

TEST_F(AppMetadata, DailyCountsFromNullColumnsAndBack) {
  Error error;
  auto counts = db->dailyCounts(&error);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->day(), 100);
  EXPECT_EQ(counts->conversionsCount() + counts->allEventsCount() + counts->publicEventsCount() +
                counts->errorEventsCount() + counts->realtimeCount(),
            0);
  counts->incrementCountsForCurrentDay(100, true, true, 5);
  counts->incrementRealtimeCountsForCurrentDay(100);
  ASSERT_TRUE(db->updateDailyCounts(counts, &error));
  // The bundle columns stay as they were.
  auto m = db->queryAppMetadata(&error);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lastBundleIndex(), 0);

  // Just before the offset midnight it is still day 100; after it, day 101.
  clock->advance(101 * 86400.0 + 3599.0 - clock->now());
  // The offset comes off before the division into days: 101 * 86400 + 3599 - 3600 is one second
  // short of day 101.
  EXPECT_EQ(db->currentDay(), 100);
  clock->advance(1.0);
  EXPECT_EQ(db->currentDay(), 101);
  auto read = db->dailyCounts(&error);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->day(), 100);  // stored, not today's
  EXPECT_EQ(read->allEventsCount(), 5);
  EXPECT_EQ(read->realtimeCount(), 1);
}

TEST_F(AppMetadata, CounterRules) {
  // The arguments are day, conversions, all events, public events, error events and realtime. The
  // 5 is added to all and public events (10 to 15, 4 to 9), while conversions rises by one.
  MSRDailyCounts c(7, 2, 10, 4, 1, 3);
  c.incrementCountsForCurrentDay(7, true, true, 5);
  EXPECT_EQ(c.conversionsCount(), 3);
  EXPECT_EQ(c.allEventsCount(), 15);
  EXPECT_EQ(c.publicEventsCount(), 9);
  EXPECT_EQ(c.errorEventsCount(), 1);
  EXPECT_EQ(c.realtimeCount(), 3);
  // A new day clears the old counts before adding, so all events is 5, not 20.
  c.incrementCountsForCurrentDay(8, true, true, 5);
  EXPECT_EQ(c.day(), 8);
  EXPECT_EQ(c.conversionsCount(), 1);
  EXPECT_EQ(c.allEventsCount(), 5);
  EXPECT_EQ(c.publicEventsCount(), 5);
  EXPECT_EQ(c.errorEventsCount(), 0);
  EXPECT_EQ(c.realtimeCount(), 0);

  MSRDailyCounts e(7, 2, 10, 4, 1, 3);
  // An error event also counts in all events, but not in public events.
  e.incrementErrorEventsCountForCurrentDay(9);
  EXPECT_EQ(e.day(), 9);
  EXPECT_EQ(e.allEventsCount(), 1);
  EXPECT_EQ(e.errorEventsCount(), 1);
  EXPECT_EQ(e.conversionsCount() + e.publicEventsCount() + e.realtimeCount(), 0);
  e.incrementErrorEventsCountForCurrentDay(9);
  EXPECT_EQ(e.allEventsCount(), 2);
  EXPECT_EQ(e.errorEventsCount(), 2);

  MSRDailyCounts r(7, 2, 10, 4, 1, 3);
  r.incrementRealtimeCountsForCurrentDay(8);
  EXPECT_EQ(r.realtimeCount(), 1);
  EXPECT_EQ(r.allEventsCount(), 0);
  // Without a count argument, one event is added.
  r.incrementCountsForCurrentDay(8, false, false);
  EXPECT_EQ(r.allEventsCount(), 1);
  EXPECT_EQ(r.publicEventsCount(), 0);

  MSRDailyCounts zero(1, 0, 0, 0, 0, 0);
  // Decrementing stops at zero.
  zero.decrementAllEventsCount();
  EXPECT_EQ(zero.allEventsCount(), 0);
  MSRDailyCounts one(1, 0, 1, 0, 0, 0);
  one.decrementAllEventsCount();
  EXPECT_EQ(one.allEventsCount(), 0);
  one.resetWithNewDay(4);
  EXPECT_EQ(one.day(), 4);

  // Wrapping, never signed overflow.
  MSRDailyCounts full(1, 0, 2147483647, 0, 0, 0);
  full.incrementCountsForCurrentDay(1, false, false);
  EXPECT_EQ(full.allEventsCount(), INT32_MIN);
}

}  // namespace
}  // namespace analytics
