/*
 * Checks the functions that store conditional user properties and complex main events in SQLite,
 * against a database and clock supplied by the fixture. A test builds a property relative to the
 * current clock, writes it with put, and then queries through the public functions, comparing
 * sorted names. Where the public functions cannot produce a state, such as a damaged blob, a
 * separate connection edits the same database file. Failures are told apart by the Error filled
 * in, so a test that expects no error, or a particular one, starts with an Error that has not been
 * used.
 */
#include "analytics/measurement/conditional.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Error;
using platform::Value;

class Conditional : public test::MeasurementFixture {
 protected:
  // The creation time is counted back from the fixture's clock, so a test states an age and not a
  // date: createdAgo 61 with timeout 60 is one second past its limit. A negative age puts the
  // creation in the future. The default value is the text "on", since a property without a value
  // is refused by the update.
  MSRConditionalUserProperty property(const std::string& name, double createdAgo, double timeout = 60,
                                      const std::string& trigger = "go", const std::string& origin = "app") {
    MSRConditionalUserProperty p;
    p.name = name;
    p.origin = origin;
    p.value = MSRValue::initWithString(Value("on"));
    p.triggerEventName = trigger;
    p.triggerTimeout = timeout;
    p.timeToLive = 3600;
    p.creationTimestamp = clock->now() - createdAgo;
    return p;
  }
  // ASSERT_TRUE leaves only this helper when the write fails. The calling test is marked as failed
  // but goes on with the row absent.
  void put(const MSRConditionalUserProperty& p) {
    Error error;
    ASSERT_TRUE(updateConditionalUserProperty(*db, &p, &error)) << error.description();
  }
  // Sorting makes the comparisons independent of the order in which rows come back. An absent list
  // and an empty list both give an empty vector, so a test that must see a refused query checks
  // the optional itself.
  static std::vector<std::string> names(const std::optional<MSRConditionalUserProperties>& list) {
    std::vector<std::string> out;
    if (list) {
      for (const auto& p : *list) out.push_back(p.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the database file through a connection of its own, so the result shows what is stored
  // and not what the functions under test report.
  std::string rows(const std::string& sql) { return test::Connection(file).rows(sql); }
};

// Each row lies just on one side of a limit. "late" is 61 s old against a timeout of 60, and
// "in_time" is 59. "active" was triggered 10 s ago with 5 s to live, so it has expired, while
// "fresh_active" has used 1 s of 3600. Both active rows were created 100 s ago, beyond the trigger
// timeout, yet they must not be listed as timed out, because that timeout concerns properties
// still waiting for their trigger.
TEST_F(Conditional, TimedOutTriggeredAndExpired) {
  put(property("late", 61));
  put(property("in_time", 59));
  put(property("other_trigger", 10, 60, "stop"));
  auto active = property("active", 100);
  active.active = true;
  active.triggeredTimestamp = clock->now() - 10;
  active.timeToLive = 5;
  put(active);
  auto fresh = property("fresh_active", 100);
  fresh.active = true;
  fresh.triggeredTimestamp = clock->now() - 1;
  put(fresh);

  Error error;
  EXPECT_EQ(names(timedOutConditionalUserPropertiesWithError(*db, &error)), std::vector<std::string>{"late"});
  EXPECT_EQ(names(triggeredConditionalUserPropertiesWithEventName(*db, "go", &error)),
            std::vector<std::string>{"in_time"});
  EXPECT_EQ(names(expiredConditionalUserPropertiesWithError(*db, &error)), std::vector<std::string>{"active"});
  // An empty event name is refused with no list and an error, which differs from a valid name that
  // matches no row.
  EXPECT_FALSE(triggeredConditionalUserPropertiesWithEventName(*db, "", &error));
  EXPECT_EQ(error.localizedDescription(), "Received nil/empty event name for querying triggered conditional user properties");

  // A clock set back counts like one set forward: created "61 s in the future" is timed out too.
  put(property("future", -61));
  EXPECT_EQ(names(timedOutConditionalUserPropertiesWithError(*db, &error)),
            (std::vector<std::string>{"future", "late"}));
}

TEST_F(Conditional, RoundTripAndWholeRowRewrite) {
  auto p = property("prop", 0);
  p.value = MSRValue::initWithInt64(42);
  p.triggeredEvent = MSREvent::init("app", true, "triggered", 1, 0, Dictionary{{"a", Value(1)}});
  p.expiredEvent = MSREvent::init("app", true, "expired", 2, 0, Dictionary{});
  put(p);
  Error error;
  auto back = conditionalUserPropertyWithName(*db, "prop", &error);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value->int64Value(), 42);
  EXPECT_EQ(back->triggerEventName, "go");
  EXPECT_EQ(back->triggerTimeout, 60);
  EXPECT_EQ(back->creationTimestamp, clock->now());
  ASSERT_TRUE(back->triggeredEvent);
  EXPECT_EQ(back->triggeredEvent->name(), "triggered");
  EXPECT_EQ(back->triggeredEvent->parameter("a")->int64Value(), 1);
  EXPECT_FALSE(back->timedOutEvent);
  EXPECT_EQ(back->expiredEvent->name(), "expired");
  EXPECT_FALSE(conditionalUserPropertyWithName(*db, "missing", &error));

  // Rewritten without a trigger name or events: those columns become NULL.
  auto plain = property("prop", 0, 60, "");
  put(plain);
  // The connection prints columns separated by a bar and ends a row with a newline, so "1|1" means
  // that both columns are NULL. A single row also shows that the second write replaced the first.
  EXPECT_EQ(rows("SELECT trigger_event_name IS NULL, triggered_event IS NULL FROM conditional_properties"), "1|1\n");

  // An empty name and a null value are both rejected before anything is stored, each with its own
  // error.
  MSRConditionalUserProperty bad = property("", 0);
  EXPECT_FALSE(updateConditionalUserProperty(*db, &bad, &error));
  EXPECT_EQ(error.code, 3);
  bad = property("x", 0);
  bad.value = nullptr;
  EXPECT_FALSE(updateConditionalUserProperty(*db, &bad, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received conditional user property with nil value for getting dictionary representation");
}

// The limit counts rows, not writes. p0 to p999 fill the table with 1000 rows, p1000 would be the
// 1001st and is refused, and writing p5 again still succeeds because it replaces a row that is
// already there.
TEST_F(Conditional, TableLimit) {
  Error error;
  ASSERT_TRUE(db->performTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      auto p = property("p" + std::to_string(i), 0);
      if (!updateConditionalUserProperty(*db, &p, &error)) return false;
    }
    return true;
  }));
  auto extra = property("p1000", 0);
  EXPECT_FALSE(updateConditionalUserProperty(*db, &extra, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  auto again = property("p5", 0);
  EXPECT_TRUE(updateConditionalUserProperty(*db, &again, &error));
}

// Prefix and origin are compared as plain text, ignoring ASCII case. As a LIKE pattern "_exp_"
// would also take "aexpb1", since an underscore matches one arbitrary character, and an origin of
// "%" would match every row. The data is chosen so that either slip changes the result.
TEST_F(Conditional, ListingByPrefixAndOriginIsLiteral) {
  put(property("abcdef", 0));
  put(property("ABCxyz", 0));
  put(property("xabc", 0));
  put(property("_exp_1", 0, 60, "go", "auto"));
  put(property("aexpb1", 0, 60, "go", "auto"));
  put(property("pct", 0, 60, "go", "a%b"));
  Error error;
  EXPECT_EQ(names(conditionalUserPropertiesWithPrefix(*db, "", "", &error)).size(), 6u);
  EXPECT_EQ(names(conditionalUserPropertiesWithPrefix(*db, "abc", "", &error)),
            (std::vector<std::string>{"ABCxyz", "abcdef"}));
  EXPECT_EQ(names(conditionalUserPropertiesWithPrefix(*db, "_exp_", "", &error)), std::vector<std::string>{"_exp_1"});
  EXPECT_EQ(names(conditionalUserPropertiesWithPrefix(*db, "", "%", &error)), std::vector<std::string>{});
  EXPECT_EQ(names(conditionalUserPropertiesWithPrefix(*db, "", "a%b", &error)), std::vector<std::string>{"pct"});
  EXPECT_EQ(names(conditionalUserPropertiesWithPrefix(*db, "a", "AUTO", &error)), std::vector<std::string>{"aexpb1"});
  // A query without a condition is refused with code 1 and does not fall back to listing the whole
  // table. Listing everything is done with an empty prefix and origin.
  EXPECT_FALSE(conditionalUserPropertiesWithCondition(*db, "", {}, &error));
  EXPECT_EQ(error.code, 1);
}

TEST_F(Conditional, CorruptStoredEventHidesOnlyItsRow) {
  put(property("good", 61));
  put(property("broken", 61));
  // The damage is written by SQL because the update function encodes its events itself and would
  // not store such bytes.
  test::Connection(file).exec("UPDATE conditional_properties SET triggered_event = x'ffff' WHERE name = 'broken'");
  Error error;
  EXPECT_EQ(names(conditionalUserPropertiesWithPrefix(*db, "", "", &error)), std::vector<std::string>{"good"});
  EXPECT_EQ(names(timedOutConditionalUserPropertiesWithError(*db, &error)), std::vector<std::string>{"good"});
  bool named = false;
  // Both list queries above may have logged the row. One line with this code and level, carrying
  // the property's name as its sole context, is enough.
  for (const auto& line : capture.sink->take()) {
    named = named || (line.code == 12060 && line.level == 1 && line.contexts.size() == 1 &&
                      line.contexts[0] == Value("broken"));
  }
  EXPECT_TRUE(named);

  // A list skips the damaged row, but a lookup of that very row has nothing else to return and
  // reports code 2. Deletion must still work, or the row could not be removed through these
  // functions.
  Error byName;
  EXPECT_FALSE(conditionalUserPropertyWithName(*db, "broken", &byName));
  EXPECT_EQ(byName.code, 2);
  ASSERT_TRUE(deleteConditionalUserPropertyWithName(*db, "broken", &error));
  EXPECT_EQ(rows("SELECT name FROM conditional_properties"), "good\n");
}

TEST_F(Conditional, ComplexEvents) {
  auto main = MSREvent::init("app", true, "main_event", 5, 0, Dictionary{{"k", Value("v")}});
  Error error;
  ASSERT_TRUE(updateComplexEventForAudienceEvaluationWithEventID(*db, 77, 3, main, &error));
  auto pair = mainEventAndChildCountPairWithEventID(*db, 77, &error);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first->name(), "main_event");
  EXPECT_EQ(*pair->first->parameter("k")->stringValue(), "v");
  EXPECT_EQ(pair->second, 3);

  // An unknown event id is an ordinary result: no pair, and the error stays at code 0. The fresh
  // Error matters, because one used before could carry an older code.
  Error none;
  EXPECT_FALSE(mainEventAndChildCountPairWithEventID(*db, 78, &none));
  EXPECT_EQ(none.code, 0);
  EXPECT_FALSE(updateComplexEventForAudienceEvaluationWithEventID(*db, 1, 1, nullptr, &error));
  EXPECT_EQ(error.localizedDescription(), "Received nil main event");
  // Bytes that cannot be decoded are reported with the same text as a missing blob, so callers
  // cannot tell the two apart by the message.
  test::Connection(file).exec("UPDATE main_event_params SET main_event = x'ff' WHERE event_id = 77");
  EXPECT_FALSE(mainEventAndChildCountPairWithEventID(*db, 77, &error));
  EXPECT_EQ(error.localizedDescription(), "Main event blob is nil in database");
  ASSERT_TRUE(deleteComplexEventForAudienceEvaluationWithEventID(*db, 77, &error));
  EXPECT_EQ(rows("SELECT count(*) FROM main_event_params"), "0\n");
}

}  // namespace
}  // namespace analytics
