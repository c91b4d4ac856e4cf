/*
 * Checks how event counters and user attributes are written to the measurement database and read
 * back. Records are built in memory, stored through the engine's own handle with the update
 * functions, and read either with the matching lookup or with raw SQL over a second connection.
 * The lookups show what a caller gets, the SQL shows types and NULLs on disk. Failures are
 * recognised by error code, message and log code.
 */
#include "analytics/measurement/aggregates.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

// The SQL helper opens its own connection on the same file, so it sees committed data only. It
// joins columns with "|" and ends each row with a newline, as the expected strings do.
class Aggregates : public test::MeasurementFixture {
 protected:
  std::string rows(const std::string& sql) { return test::Connection(file).rows(sql); }
  std::shared_ptr<MSRUserAttribute> attribute(const std::string& name, Value value, double set = 1700000000,
                                              const std::string& origin = "app") {
    return MSRUserAttribute::init(origin, name, MSRValue::valueFromObject(value), set);
  }
  // A failed ASSERT_ returns from this helper only; the calling test goes on.
  void put(const std::shared_ptr<MSRUserAttribute>& a) {
    ASSERT_TRUE(a);
    Error error;
    ASSERT_TRUE(updateUserAttribute(*db, a.get(), &error)) << error.description();
  }
};

TEST_F(Aggregates, CountersWrapAtInt32Max) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  capture.sink->take();
  // After the name come the lifetime, bundle and session counts, then the time of the last fire.
  auto a = MSREventAggregates::init("_e", kMax, kMax, kMax, 1);
  ASSERT_TRUE(a);
  // At 2147483647 the next step gives 0 instead of a negative number, and each counter logs a code
  // of its own, in the order of the calls.
  a->incrementLifetimeCount();
  a->incrementCurrentBundleCount();
  a->incrementCurrentSessionCount();
  EXPECT_EQ(a->lifetimeCount(), 0);
  EXPECT_EQ(a->currentBundleCount(), 0);
  EXPECT_EQ(a->currentSessionCount(), 0);
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{17001, 17002, 17003}));
  // Counting on from 0 logs nothing, otherwise its code would show up next to 17000 below.
  a->incrementLifetimeCount();
  EXPECT_EQ(a->lifetimeCount(), 1);

  EXPECT_FALSE(MSREventAggregates::init("_e", 0, 0, -1, 1));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{17000});
  EXPECT_FALSE(MSREventAggregates::init("bad name!", 0, 0, 0, 1));
  // The validator names the bad name; the aggregate itself adds nothing.
  for (std::int64_t c : codes()) EXPECT_NE(c, 17000);
}

TEST_F(Aggregates, EventRowsRoundTrip) {
  // A time ending in .5 has an exact binary form, so it can be compared exactly after the round
  // trip.
  auto a = MSREventAggregates::init("purchase", 5, 2, 1, 1700000000.5);
  a->setLastBundledTimestamp(1700000001);
  a->setLastSampledComplexEventID(99);
  a->setLastSamplingRate(10);
  a->setLastExemptFromSampling(true);
  a->setLastBundledDay(19675);
  Error error;
  ASSERT_TRUE(updateEventAggregates(*db, a.get(), &error)) << error.description();
  auto back = eventAggregatesWithName(*db, "purchase", &error);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lifetimeCount(), 5);
  EXPECT_EQ(back->currentBundleCount(), 2);
  EXPECT_EQ(back->currentSessionCount(), 1);
  EXPECT_EQ(back->lastFireTimestamp(), 1700000000.5);
  EXPECT_EQ(back->lastSampledComplexEventID(), std::optional<std::int64_t>(99));
  EXPECT_EQ(back->lastSamplingRate(), 10);
  EXPECT_TRUE(back->lastExemptFromSampling());
  EXPECT_EQ(back->lastBundledDay(), 19675);

  // A nil complex event ID over a row that had one leaves NULL.
  back->setLastSampledComplexEventID(std::nullopt);
  ASSERT_TRUE(updateEventAggregates(*db, back.get(), &error));
  // SQLite gives 1 for a true IS NULL. The single line also shows that the second write replaced
  // the row instead of adding one.
  EXPECT_EQ(rows("SELECT last_sampled_complex_event_id IS NULL FROM events"), "1\n");

  // Older rows with NULL add-on columns read with their defaults.
  test::Connection(file).exec(
      "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES ('_s', 1, 1, 2)");
  auto old = eventAggregatesWithName(*db, "_s", &error);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->currentSessionCount(), 0);
  EXPECT_EQ(old->lastSamplingRate(), 1);
  EXPECT_FALSE(old->lastSampledComplexEventID());
  EXPECT_FALSE(eventAggregatesWithName(*db, "missing", &error));

  EXPECT_FALSE(updateEventAggregates(*db, nullptr, &error));
  EXPECT_EQ(error.code, 3);
}

TEST_F(Aggregates, TableLimitSessionClearingAndPublicCount) {
  Error error;
  ASSERT_TRUE(db->performTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      // i = 0 gives "_s", i = 1 gives "_e", and 2 to 999 give "event_2" to "event_999", which
      // makes 998 public names out of 1000.
      auto a = MSREventAggregates::init(i < 2 ? (i ? "_e" : "_s") : "event_" + std::to_string(i), 1, 1, 3, 1);
      if (!updateEventAggregates(*db, a.get(), &error)) return false;
    }
    return true;
  })) << error.description();
  // With 1000 names stored a new one is refused, whereas a name already present replaces its own
  // row and passes.
  auto extra = MSREventAggregates::init("event_1000", 1, 1, 1, 1);
  EXPECT_FALSE(updateEventAggregates(*db, extra.get(), &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  auto existing = MSREventAggregates::init("event_7", 9, 1, 1, 1);
  EXPECT_TRUE(updateEventAggregates(*db, existing.get(), &error));

  EXPECT_EQ(publicEventCount(*db, &error), std::optional<std::int64_t>(998));
  ASSERT_TRUE(clearCurrentSessionCounts(*db, &error));
  EXPECT_EQ(rows("SELECT count(*) FROM events WHERE current_session_count != 0"), "0\n");
  // Writing event_7 again moved it behind event_999; clearing the session counts afterwards left
  // that order alone.
  auto all = allEventAggregates(*db, &error);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->back()->name(), "event_7");  // rewritten last

  ASSERT_TRUE(db->sqliteStore()->deleteAllRecordsFromTableWithName(kMSRTableEvents, nullptr));
  for (const char* n : {"_s", "_e", "purchase"}) {
    auto a = MSREventAggregates::init(n, 1, 1, 1, 1);
    ASSERT_TRUE(updateEventAggregates(*db, a.get(), &error));
  }
  EXPECT_EQ(publicEventCount(*db, &error), std::optional<std::int64_t>(1));
}

TEST_F(Aggregates, UserAttributesKeepTheirSqlTypes) {
  put(attribute("int_prop", Value(7)));
  put(attribute("real_prop", Value(7.5)));
  put(attribute("text_prop", Value("x"), 1700000000, "auto"));
  // typeof shows the storage class on disk, so a column that converted its input would be noticed
  // here.
  EXPECT_EQ(rows("SELECT name, typeof(value) FROM user_attributes ORDER BY name"),
            "int_prop|integer\nreal_prop|real\ntext_prop|text\n");
  Error error;
  auto back = userAttributeWithName(*db, "real_prop", &error);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->value()->isDouble());
  EXPECT_EQ(back->value()->doubleValue(), 7.5);
  EXPECT_EQ(back->origin(), "app");
  EXPECT_FALSE(userAttributeWithName(*db, "missing", &error));
  EXPECT_EQ(userAttributeCountForOrigin(*db, "auto", &error), std::optional<std::int64_t>(1));
  EXPECT_EQ(containsUserAttributeWithName(*db, "int_prop", &error), std::optional<bool>(true));
  EXPECT_EQ(containsUserAttributeWithName(*db, "nope", &error), std::optional<bool>(false));
  // EXPECT_FALSE on an optional asks whether it is empty. An empty origin or name gives no answer
  // plus an error, unlike "nope" above, where the answer is a definite false.
  EXPECT_FALSE(userAttributeCountForOrigin(*db, "", &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty user property origin for count query");
  EXPECT_FALSE(containsUserAttributeWithName(*db, "", &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty user property name for exists query");

  ASSERT_TRUE(deleteUserAttributeWithName(*db, "int_prop", &error));
  EXPECT_EQ(rows("SELECT count(*) FROM user_attributes"), "2\n");

  // An empty string never becomes a user property record, and a missing record writes nothing.
  EXPECT_FALSE(attribute("empty", Value("")));
  EXPECT_FALSE(updateUserAttribute(*db, nullptr, &error));
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(rows("SELECT count(*) FROM user_attributes"), "2\n");
}

TEST_F(Aggregates, PublicListAndLifetimeValues) {
  put(attribute("_fot", Value(1700000000000LL)));
  put(attribute("user_id", Value("u1")));
  put(attribute("favourite_genre", Value("poetry")));
  put(attribute("_ltv_EUR", Value(5), 10));
  put(attribute("_ltv_USD", Value(6), 20));
  // As an SQL LIKE pattern, "_ltv_%" would match this name too, since "_" stands for any one
  // character: x, ltv, y, z. Its set time of 30 would then put it first in the lifetime value
  // list.
  put(attribute("xltvyz", Value(7), 30));
  Error error;
  auto pub = userAttributesIncludingInternal(*db, false, &error);
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->size(), 2u);  // "xltvyz" is a name of the app's own too
  EXPECT_EQ((*pub)[0]->name(), "favourite_genre");
  EXPECT_EQ(userAttributesIncludingInternal(*db, true, &error)->size(), 6u);
  // Gives 3 where the public list has 2 entries, so list and count do not leave out the same
  // names.
  EXPECT_EQ(publicUserAttributeCount(*db, &error), std::optional<std::int64_t>(3));

  auto ltv = allLifetimeValueUserAttributes(*db, &error);
  ASSERT_TRUE(ltv);
  ASSERT_EQ(ltv->size(), 2u);
  EXPECT_EQ((*ltv)[0]->name(), "_ltv_USD");  // newest first
  EXPECT_EQ((*ltv)[1]->name(), "_ltv_EUR");

  // A failed read: nothing with internal names, an empty list with the error without.
  db->sqliteStore()->closeDatabase();
  Error failed;
  EXPECT_FALSE(userAttributesIncludingInternal(*db, true, &failed));
  EXPECT_NE(failed.code, 0);
  Error failedPublic;
  auto none = userAttributesIncludingInternal(*db, false, &failedPublic);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_NE(failedPublic.code, 0);
}

}  // namespace
}  // namespace analytics
