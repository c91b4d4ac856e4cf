/*
 * Tests the upload queue: bundles are encoded, gzipped and stored with their end time and retry
 * count, then selected, counted, deleted or expired. The tests build bundles of a chosen size and
 * end time, insert them through the public functions, and check the results both by reading
 * bundles back and by querying the table directly. Time comes from the manual clock of the
 * fixture, so ages and the clean-up interval are exact. Damaged rows are written past the insert
 * function, with plain SQL.
 */
#include "analytics/measurement/queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "analytics/messages/accessors.h"
#include "tests/analytics/measurement/fixture.h"
#include "tests/support/spawn.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

class Queue : public test::MeasurementFixture {
 protected:
  // A bundle whose encoding is exactly `size` bytes (when given), ending at `endSeconds`.
  std::shared_ptr<MSRPBMeasurementBundle> bundle(double endSeconds, std::size_t size = 0, const char* appID = "app") {
    // With the default `size` of 0 the bundle gets no padding, so just the app ID and the end time
    // are set.
    auto b = MSRPBMeasurementBundle::initWithMessageInfo();
    MSRPBSetString(*b, kMSRPBBundleAppID, appID);
    // The message holds milliseconds while callers pass seconds; `queryLatestBundleTime` gives
    // seconds back.
    MSRPBSetInt64(*b, kMSRPBBundleEndTimestamp, static_cast<std::int64_t>(endSeconds * 1000));
    if (size) {
      std::size_t base = b->protoBuffer()->size();
      // Pads with a string field of one tag byte, its length and its text. If the base were 12
      // bytes, size 100 would need 86 characters (12+1+1+86), and size 300 first gives 286, then
      // 285 because the length takes two bytes (12+1+2+285). `size` must be at least base plus 2,
      // or the unsigned subtraction wraps.
      std::size_t padLength = size - base - 2;  // tag and a one-byte length
      if (padLength >= 128) padLength -= 1;      // the length takes two bytes
      std::string pad(padLength, 'x');
      MSRPBSetString(*b, 8, pad);              // os_version
      // Guards the arithmetic above. One size, base plus 130, cannot be reached: 127 characters
      // make 129 bytes of padding and 128 make 131.
      EXPECT_EQ(b->protoBuffer()->size(), size);
    }
    return b;
  }
  // A failed assertion leaves only this helper, not the calling test, which then runs on with the
  // row absent.
  void add(const std::shared_ptr<MSRPBMeasurementBundle>& b, bool realtime = false) {
    Error error;
    ASSERT_TRUE(insertBundle(*db, *b, realtime, &error)) << error.description();
  }
  std::string rows(const std::string& sql) { return test::Connection(file).rows(sql); }
  // The clock moves only when a test advances it, so repeated calls give the same value and times
  // can be compared for equality.
  double now() { return clock->now(); }
};

TEST_F(Queue, EmptyQueue) {
  Error error;
  auto bundles = queryBundlesWithCountLimit(*db, 100, 65536, &error);
  ASSERT_TRUE(bundles);
  EXPECT_TRUE(bundles->empty());
  EXPECT_EQ(isQueuedBundleTableEmpty(*db, &error), std::optional<bool>(true));
  EXPECT_EQ(containsRealtimeBundlesWithError(*db, &error), std::optional<bool>(false));
  // No latest time and an error code of 0: an empty queue is not a failure.
  EXPECT_FALSE(queryLatestBundleTime(*db, &error));
  EXPECT_EQ(error.code, 0);
}

TEST_F(Queue, StoredGzipInflatesToTheBundleBytes) {
  auto b = bundle(now() - 5, 300);
  add(b, true);
  Error error;
  EXPECT_EQ(isQueuedBundleTableEmpty(*db, &error), std::optional<bool>(false));
  EXPECT_EQ(containsRealtimeBundlesWithError(*db, &error), std::optional<bool>(true));
  EXPECT_EQ(queryLatestBundleTime(*db, &error), std::optional<double>(now() - 5));
  EXPECT_TRUE(logged(12018));

  test::Connection c(file);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(c.db, "SELECT data FROM queue", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // SQLite owns this memory and frees it with the statement, so the bytes are copied before the
  // finalize call.
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0));
  std::vector<std::uint8_t> blob(p, p + sqlite3_column_bytes(s, 0));
  sqlite3_finalize(s);
  ASSERT_GE(blob.size(), 2u);
  // The two bytes every gzip stream begins with; a bare zlib or deflate stream would fail here.
  EXPECT_EQ(blob[0], 0x1f);
  EXPECT_EQ(blob[1], 0x8b);
  std::string gz = root.path + "/bundle.gz";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the shell command reads it.
  std::ofstream(gz, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), blob.size());
  // The separate gzip program does the unpacking, so an error shared by the project's own
  // compressor and decompressor could not hide.
  const testspawn::Ending gunzipped = testspawn::runShell("gzip -dc '" + gz + "'");
  EXPECT_TRUE(gunzipped.exited(0));
  const std::vector<std::uint8_t> inflated(gunzipped.output.begin(), gunzipped.output.end());
  EXPECT_EQ(inflated, *b->protoBuffer());
}

TEST_F(Queue, SelectionUnderTheSizeBudget) {
  // `sizes` are encoded bundle sizes from the oldest end time to the newest, and `taken` is how
  // many of them, from the front, have to come back.
  struct Case {
    std::vector<std::size_t> sizes;
    std::int64_t limit;
    std::size_t taken;
  };
  // In the first case 600+300=900 fits and 200 more would make 1100, so two are taken. In the
  // third, 600+500=1100 ends the selection although 600+200 would fit. The sizes are those before
  // compression: runs of one letter shrink so far that the gzipped bytes would fit these limits.
  const Case cases[] = {
      {{600, 300, 200}, 1000, 2},
      {{600, 300, 200}, 500, 1},    // the first is always taken
      {{600, 500, 200}, 1000, 1},   // no later, smaller bundle is tried
      {{100, 100, 100}, 1000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // Rows of the previous case would otherwise compete for the budget.
    ASSERT_TRUE(db->sqliteStore()->deleteAllRecordsFromTableWithName(kMSRTableQueue, nullptr));
    // Inserted newest first: the selection orders by end time.
    for (std::size_t i = c.sizes.size(); i-- > 0;) add(bundle(now() - 100 + static_cast<double>(i), c.sizes[i]));
    Error error;
    auto taken = queryBundlesWithCountLimit(*db, 10, c.limit, &error);
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), c.taken);
    for (std::size_t i = 0; i < taken->size(); ++i) {
      EXPECT_EQ((*taken)[i].bundle->protoBuffer()->size(), c.sizes[i]);
    }
  }
  // The count limit bounds the rows read.
  Error error;
  // The three rows of the last case are still stored; the budget is ample, so only the limit of 2
  // can hold back the third.
  EXPECT_EQ(queryBundlesWithCountLimit(*db, 2, 1000000, &error)->size(), 2u);
}

TEST_F(Queue, UndecodableRowIsSkipped) {
  add(bundle(now() - 10, 200));
  // The damaged rows get row IDs 2 and 3, and end times 1 and 2 make them the oldest. The
  // selection therefore meets them before the good bundle and has to pass over them to reach it.
  test::Connection(file).exec("INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'1f8b0000', 1)");
  test::Connection(file).exec("INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'00', 2)");
  Error error;
  auto taken = queryBundlesWithCountLimit(*db, 10, 1000, &error);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ(taken->front().rowID, 1);
  auto byID = queryBundlesWithRowIDs(*db, {1, 2, 3}, &error);
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->size(), 1u);

  // Converting a single row does report why it fails; the queries above drop such a row and still
  // succeed.
  MSRRecord garbage{{"rowid", Value(2)}, {"data", Value(platform::Data{0x1f, 0x8b, 0})}};
  Error rowError;
  EXPECT_FALSE(MSRQueuedBundleFromRow(&garbage, &rowError));
  EXPECT_EQ(rowError.code, 2);
  MSRRecord empty{{"rowid", Value(2)}, {"data", Value(platform::Data{})}};
  EXPECT_FALSE(MSRQueuedBundleFromRow(&empty, &rowError));
  EXPECT_EQ(rowError.localizedDescription(), "Cannot decompress an empty bundle data");
}

TEST_F(Queue, RetryCountingAndTheCeiling) {
  add(bundle(now() - 10, 200));
  add(bundle(now() - 9, 200));
  Error error;
  ASSERT_TRUE(incrementRetryCounterForBundlesWithIDs(*db, {1}, &error));
  ASSERT_TRUE(incrementRetryCounterForBundlesWithIDs(*db, {1}, &error));
  auto read = queryBundlesWithRowIDs(*db, {1, 2}, &error);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  // The count is kept in the `retry_count` column and put into the bundle on reading, so two
  // increments of row 1 show up here without its blob being the source.
  EXPECT_EQ(MSRPBGetInt32(*(*read)[0].bundle, kMSRPBBundleRetryCount), 2);
  EXPECT_FALSE(MSRPBHasField(*(*read)[1].bundle, kMSRPBBundleRetryCount));  // 0 is not written back
  // Looks at the encoding as well, so the count is known to be part of the bytes and not just of
  // the object.
  EXPECT_NE(test::protocDecodeRaw(*(*read)[0].bundle->protoBuffer()).find("39: 2\n"), std::string::npos);

  // Puts row 2 at the largest signed 32-bit value, where one more increment would overflow.
  test::Connection(file).exec("UPDATE queue SET retry_count = 2147483647 WHERE rowid = 2");
  // Drops the lines captured so far, so the code looked for below has to come from the next
  // increment.
  capture.sink->take();
  // Reaching the ceiling is logged but is not a failure: row 1 still goes from 2 to 3 and row 2
  // stays where it is.
  ASSERT_TRUE(incrementRetryCounterForBundlesWithIDs(*db, {1, 2}, &error));
  EXPECT_TRUE(logged(12054));
  EXPECT_EQ(rows("SELECT retry_count FROM queue ORDER BY rowid"), "3\n2147483647\n");

  // A re-queued bundle keeps its count.
  add((*read)[0].bundle);
  // This bundle was read when its count was 2. The later increment changed the stored row 1, not
  // the object, so the new row starts at 2 and not at 3.
  EXPECT_EQ(rows("SELECT retry_count FROM queue WHERE rowid = 3"), "2\n");

  EXPECT_FALSE(incrementRetryCounterForBundlesWithIDs(*db, {}, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to increment retry counter");
  ASSERT_TRUE(deleteBundlesWithRowIDs(*db, {1, 3}, &error));
  EXPECT_EQ(rows("SELECT rowid FROM queue"), "2\n");
  EXPECT_FALSE(deleteBundlesWithRowIDs(*db, {}, &error));
  EXPECT_EQ(error.code, 3);
}

TEST_F(Queue, RefusedBundlesWriteNothing) {
  struct Case {
    const char* what;
    std::shared_ptr<MSRPBMeasurementBundle> b;
    const char* message;
  };
  // The empty bundle lacks an end time and an app ID too, yet gets the message for a nil bundle,
  // so that check comes first. The case without app ID has a valid end time, to get past the
  // timestamp check.
  const Case cases[] = {
      {"end 0", bundle(0), "Failed to insert bundle without valid timestamp"},
      {"no app ID", bundle(now(), 0, ""), "Failed to insert bundle without App ID"},
      {"empty", MSRPBMeasurementBundle::initWithMessageInfo(), "Failed to insert nil bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error error;
    EXPECT_FALSE(insertBundle(*db, *c.b, false, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM queue"), "0\n");
  // Nothing was due either: the stale clean-up did not run.
  EXPECT_EQ(db->persistedConfig()->lastDeleteStaleBundlesTimestamp(), 0);
}

TEST_F(Queue, StaleCleanupIsGatedByTheInterval) {
  // An end time beyond the maximum queue time is stored all the same.
  add(bundle(now() - 2419200 - 10, 200));
  EXPECT_TRUE(logged(12016));
  EXPECT_EQ(rows("SELECT count(*) FROM queue"), "1\n");
  // The insert also ran the clean-up and recorded its time, yet the row it stored, 10 seconds over
  // the maximum of 28 days, is still there.
  EXPECT_EQ(db->persistedConfig()->lastDeleteStaleBundlesTimestamp(), now());

  Error error;
  // False means that the clean-up was not due, although a stale row is waiting; an absent value
  // would mean an error.
  EXPECT_EQ(maybeDeleteStaleData(*db, &error), std::optional<bool>(false));
  EXPECT_EQ(rows("SELECT count(*) FROM queue"), "1\n");
  // One second more than a day, which is enough for the next clean-up to be due.
  clock->advance(86401);
  EXPECT_EQ(maybeDeleteStaleData(*db, &error), std::optional<bool>(true));
  EXPECT_EQ(rows("SELECT count(*) FROM queue"), "0\n");
  // The run just before recorded the current time, so the interval starts again.
  EXPECT_EQ(maybeDeleteStaleData(*db, &error), std::optional<bool>(false));

  EXPECT_FALSE(deleteStaleBundlesOlderThanMaxAge(*db, -1, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.localizedDescription(), "Cannot delete stale bundles after negative time period");
}

}  // namespace
}  // namespace analytics
