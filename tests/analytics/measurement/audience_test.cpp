/*
 * Runs the audience engine against a database file. Configurations are validated and saved as
 * filter rows, events and user properties are evaluated against those rows, the outcome is stored
 * per audience as bits and times, and bundling turns the stored rows into messages. That is also
 * the order the calls need, since bundling moves current results to previous ones. Some tests
 * change the tables by rollback, reset or another connection, to prove that rows held in memory
 * follow the database. Results are compared as protoc's raw decoding, which prints field numbers
 * instead of names.
 */
#include "analytics/measurement/audience.h"

#include <gtest/gtest.h>

#include <functional>

#include "analytics/measurement/filters.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Value;

// The text form is encoded by protoc and parsed again, so the engine gets a message built from
// real wire bytes.
std::shared_ptr<MSRPBAudience> audience(const std::string& text) {
  return MSRPBAudience::initWithBuffer(test::protocEncode("Audience", text));
}
// Builds one parameter condition of an event filter. Type 2 acts as "greater than" in these tests:
// 5 passes against "1" and fails against "10".
std::string numberParam(const std::string& name, int type, const std::string& value) {
  return "filters { parameter_name: \"" + name + "\" number_filter { comparison_type: " + std::to_string(type) +
         " comparison_value: \"" + value + "\" } }";
}

// Each test gets a new engine object on the fixture's database, with a raised filter limit and an
// empty log.
class Audience : public test::MeasurementFixture {
 protected:
  void SetUp() override {
    MeasurementFixture::SetUp();
    // Filter IDs have to lie below this limit. 100 admits ID 70, which is needed to reach the
    // second 64-bit word of the result bits.
    useSettings(test::setting("measurement.audience.filter_max_count_per_audience", "100"));
    capture.sink->take();
    subject = std::make_unique<MSRAudience>(db);
  }
  // Reads through a separate connection, so it must not be called while the engine holds a
  // transaction open.
  std::string rows(const std::string& sql) { return test::Connection(file).rows(sql); }
  // The stored current results of an audience, decoded by protoc.
  std::string current(std::int32_t audienceID) {
    auto r = filterResultForAudienceID(*db, audienceID, nullptr);
    return r && r->currentResults() ? test::protocDecodeRaw(*r->currentResults()) : "<none>";
  }
  // The aggregates passed along are made up with counts of 1 and are not stored. Without a cache
  // the event is evaluated on its own.
  bool evaluate(const std::string& name, Dictionary parameters, double t = 1700000000,
                MSRAudienceTimestampsCache* cache = nullptr) {
    auto aggregates = MSREventAggregates::init(name, 1, 1, 1, t);
    return subject->evaluateFiltersForEventName(name, parameters, aggregates.get(), t, cache);
  }
  std::unique_ptr<MSRAudience> subject;
};

TEST_F(Audience, SavingAudiences) {
  std::vector<std::shared_ptr<MSRPBAudience>> many;
  // Every one of the 51 audiences is valid by itself, so it is their number that gets the list
  // refused. The refusal is total, yet the call returns true: false is for failed writes, as the
  // trigger test shows.
  for (int i = 0; i < 51; ++i) many.push_back(audience("audience_id: " + std::to_string(i) +
                                                       " event_filters { filter_id: 0 event_name: \"e\" }"));
  EXPECT_TRUE(subject->updateAudiences(many));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{6008});
  EXPECT_EQ(rows("SELECT count(*) FROM event_filters"), "0\n");

  // The second of three is invalid; the others are saved, names mapped to their internal form.
  EXPECT_TRUE(subject->updateAudiences(
      {audience("audience_id: 1 event_filters { filter_id: 0 event_name: \"screen_view\" } "
                "property_filters { filter_id: 1 property_name: \"user_id\" filter { string_filter { match_type: 5 "
                "expression: \"u\" } } }"),
       audience("audience_id: 2"),
       audience("audience_id: 3 event_filters { filter_id: 0 event_name: \"purchase\" }")}));
  // Audience 2 has no filters, which validation does not accept.
  EXPECT_TRUE(logged(6009));
  EXPECT_EQ(rows("SELECT audience_id, event_name FROM event_filters ORDER BY audience_id"), "1|_vs\n3|purchase\n");
  EXPECT_EQ(rows("SELECT property_name FROM property_filters"), "_id\n");
  auto stored = eventFiltersForEventName(*db, "_vs", nullptr);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // The new name is inside the stored message as well as in the name column, so a filter decoded
  // from the row agrees with the lookup key.
  EXPECT_EQ(test::protocDecodeRaw((*stored)[0]->data()), "1: 0\n2: \"_vs\"\n");
}

TEST_F(Audience, FailingFilterWriteRollsBack) {
  ASSERT_TRUE(subject->updateAudiences({audience("audience_id: 1 event_filters { filter_id: 0 event_name: \"e\" }")}));
  // The trigger makes inserts fail while deletes still work. Saving a configuration replaces the
  // former rows, so this is the case in which audience 1 could be lost.
  test::Connection(file).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON event_filters BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Starts as true so that the later check also proves that the lambda ran and that the save
  // itself reported the failure.
  bool saved = true;
  EXPECT_FALSE(db->performTransaction([&] {
    saved = subject->updateAudiences({audience("audience_id: 2 event_filters { filter_id: 0 event_name: \"f\" }")});
    // Handing the failure on as the lambda's result is what rolls the transaction back and leaves
    // "1|e" in place.
    return saved;
  }));
  EXPECT_FALSE(saved);
  EXPECT_TRUE(logged(6012));
  EXPECT_EQ(rows("SELECT audience_id, event_name FROM event_filters"), "1|e\n");
}

// Filter rows are kept between events; every way the filter tables can change is seen by the next
// evaluation. Each step clears the results through the engine's own connection (which changes no
// filter table), evaluates "e" and reads which audiences got a result.
TEST_F(Audience, KeptFilterRowsFollowEveryConfigurationChange) {
  auto on = [](int id, const char* name) {
    return audience("audience_id: " + std::to_string(id) + " event_filters { filter_id: 0 event_name: \"" + name +
                    "\" }");
  };
  auto evaluated = [&] {
    EXPECT_TRUE(db->sqliteStore()->deleteAllRecordsFromTableWithName(kMSRTableAudienceFilterValues, nullptr));
    EXPECT_TRUE(evaluate("e", Dictionary{}));
    // Through the engine's connection: another one cannot read inside its exclusive transaction.
    std::string out;
    // The expected strings rely on the results coming in ascending order of audience ID.
    for (const auto& [id, result] : allFilterResults(*db, nullptr)) out += std::to_string(id) + "\n";
    return out;
  };
  ASSERT_TRUE(subject->updateAudiences({on(1, "e")}));
  // Evaluated twice, because the second round can be answered from the rows kept by the first.
  EXPECT_EQ(evaluated(), "1\n");
  EXPECT_EQ(evaluated(), "1\n");

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* audiences;
  };
  // The cases build on each other and must stay in this order. The audiences go from {1, 2} to {1,
  // 2, 3}, then {2, 3}, stay {2, 3} after the rollback, and end with {3} and none.
  std::vector<Case> cases = {
      {"new audiences saved", [&] { ASSERT_TRUE(subject->updateAudiences({on(1, "e"), on(2, "e")})); }, "1\n2\n"},
      {"a filter row written", [&] {
         // Writes a row directly, without updateAudiences, so the kept rows must follow the table
         // and not just the saving of configurations. The three flags are session-scoped, dynamic
         // and sequence.
         ASSERT_TRUE(updateEventFilters(
             *db, {std::make_shared<MSREventFilter>(3, 0, "e", test::protocEncode("EventFilter", "filter_id: 0 event_name: \"e\""),
                                                    false, false, false)},
             nullptr));
       }, "1\n2\n3\n"},
      {"a filter row deleted", [&] {
         // The data given here differs from the stored data, so the row is found by its audience
         // and filter IDs.
         ASSERT_TRUE(deleteEventFilters(*db, {std::make_shared<MSREventFilter>(1, 0, "e", Data{1}, false, false, false)},
                                        nullptr));
       }, "2\n3\n"},
      // Saved and evaluated inside a transaction that is rolled back: the kept rows go with it.
      {"rolled back", [&] {
         // Inside the transaction only audience 4 exists, since saving replaces the whole
         // configuration. Rows kept from that moment would make the next evaluation print "4"
         // instead of "2" and "3".
         EXPECT_FALSE(db->performTransaction([&] {
           EXPECT_TRUE(subject->updateAudiences({on(4, "e")}));
           EXPECT_EQ(evaluated(), "4\n");
           return false;
         }));
       }, "2\n3\n"},
      {"another connection", [&] {
         // This delete does not pass through the engine's handle, so the engine has to notice it
         // from the database itself.
         EXPECT_EQ(test::Connection(file).exec("DELETE FROM event_filters WHERE audience_id = 2"), 0);
       }, "3\n"},
      {"reset", [&] { ASSERT_TRUE(db->reset(nullptr)); }, ""},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(evaluated(), c.audiences) << c.name;
    EXPECT_EQ(evaluated(), c.audiences) << c.name << ", kept";
  }
  // A second audience object and the first one agree.
  ASSERT_TRUE(subject->updateAudiences({on(5, "e")}));
  EXPECT_EQ(evaluated(), "5\n");
  // The temporary object saves while the first one evaluates, so rows kept by the first must not
  // outlive a change made by the second.
  ASSERT_TRUE(MSRAudience(db).updateAudiences({on(6, "e")}));
  EXPECT_EQ(evaluated(), "6\n");
}

// Stored results are kept between events too; every change to them is seen by the next evaluation. A
// true event filter stays true, so a kept true where the stored row is gone would show.
TEST_F(Audience, KeptResultsFollowEveryChangeToTheStoredResults) {
  ASSERT_TRUE(subject->updateAudiences({audience("audience_id: 1 event_filters { filter_id: 0 event_name: \"e\" "
                                                 "session_scoped: true " + numberParam("v", 2, "5") + " }")}));
  auto withV = [](int v) { return Dictionary{{"v", Value(MSRValue::initWithInt64(v))}}; };
  auto isTrue = [&] { return MSRAudience::isFilterResultTrue(filterResultForAudienceID(*db, 1, nullptr).get(), 0); };
  // Every case first stores a true with v = 10, applies the change, then evaluates v = 0, which is
  // false against "greater than 5". A stored true outlasts that false, so the filter ends up true
  // exactly when the change left the stored result in place.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool trueAfter;  // after an event for which the filter is false
  };
  std::vector<Case> cases = {
      {"none", [] {}, true},
      {"deleted", [&] {
         ASSERT_TRUE(deleteFilterResults(*db, {std::make_shared<MSRFilterResult>(1, Data{1}, std::nullopt)}, nullptr));
       }, false},
      {"session cleared", [&] { ASSERT_TRUE(subject->clearEvaluationResultsForSessionScopedFilters()); }, false},
      // Cleared and evaluated false inside a transaction that is rolled back: the stored true stands.
      {"rolled back", [&] {
         // The false evaluated in here is undone along with the clearing. If it were still held in
         // memory, the final v = 0 would leave the filter false.
         EXPECT_FALSE(db->performTransaction([&] {
           EXPECT_TRUE(subject->clearEvaluationResultsForSessionScopedFilters());
           EXPECT_TRUE(evaluate("e", withV(0)));
           EXPECT_FALSE(isTrue());
           return false;
         }));
       }, true},
      {"another connection", [&] {
         EXPECT_EQ(test::Connection(file).exec("DELETE FROM audience_filter_values"), 0);
       }, false},
      {"reset", [&] {
         // The reset also empties the filter tables, so the configuration has to be saved again
         // before an event can produce a result.
         ASSERT_TRUE(db->reset(nullptr));
         ASSERT_TRUE(subject->updateAudiences({audience("audience_id: 1 event_filters { filter_id: 0 event_name: "
                                                        "\"e\" session_scoped: true " + numberParam("v", 2, "5") +
                                                        " }")}));
       }, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(evaluate("e", withV(10))) << c.name;
    ASSERT_TRUE(isTrue()) << c.name;
    c.change();
    ASSERT_TRUE(evaluate("e", withV(0))) << c.name;
    EXPECT_EQ(isTrue(), c.trueAfter) << c.name;
  }

  // Bundling moves current to previous; the next write keeps the previous results it stored.
  ASSERT_TRUE(evaluate("e", withV(10)));
  // Called for its effect on the stored row; the returned messages are only checked for being
  // there.
  ASSERT_TRUE(subject->resultsForBundling());
  auto bundled = filterResultForAudienceID(*db, 1, nullptr);
  ASSERT_TRUE(evaluate("e", withV(0)));
  EXPECT_EQ(filterResultForAudienceID(*db, 1, nullptr)->previousResults(), bundled->previousResults());
  // Needed because two empty optionals would pass the comparison above as well.
  EXPECT_TRUE(bundled->previousResults());
}

TEST_F(Audience, EventEvaluationRules) {
  // The filter with the higher ID comes first, so the words of the result must be placed by ID and
  // not by the order of evaluation.
  ASSERT_TRUE(subject->updateAudiences({audience(
      "audience_id: 5 event_filters { filter_id: 70 event_name: \"purchase\" " + numberParam("value", 2, "10") +
      " } event_filters { filter_id: 1 event_name: \"purchase\" " + numberParam("value", 2, "1") + " }")}));
  // Filter 70 NO and filter 1 YES, one row written once.
  ASSERT_TRUE(evaluate("purchase", Dictionary{{"value", Value(MSRValue::initWithInt64(5))}}));
  // Field 1 marks the filters evaluated, field 2 those that are true, both as 64-bit words. Filter
  // 1 is bit 1 of word 0, value 2. Filter 70 is bit 70 - 64 = 6 of word 1, value 64, and appears
  // in field 1 only because 5 is not above 10.
  EXPECT_EQ(current(5), "1: 2\n1: 64\n2: 2\n2: 0\n");
  EXPECT_EQ(rows("SELECT count(*) FROM audience_filter_values"), "1\n");

  // An undecided answer (the parameter is missing) leaves the row byte for byte.
  auto before = filterResultForAudienceID(*db, 5, nullptr)->currentResults();
  ASSERT_TRUE(evaluate("purchase", Dictionary{}));
  EXPECT_EQ(filterResultForAudienceID(*db, 5, nullptr)->currentResults(), before);

  // A plain true filter is final: filter 1 stays true although 0 < 1 now.
  ASSERT_TRUE(evaluate("purchase", Dictionary{{"value", Value(MSRValue::initWithInt64(0))}}));
  EXPECT_TRUE(MSRAudience::isFilterResultTrue(filterResultForAudienceID(*db, 5, nullptr).get(), 1));
  EXPECT_FALSE(MSRAudience::isFilterResultTrue(filterResultForAudienceID(*db, 5, nullptr).get(), 70));
}

TEST_F(Audience, DynamicAndSessionScopedTimesAndBundling) {
  ASSERT_TRUE(subject->updateAudiences({audience(
      "audience_id: 7 event_filters { filter_id: 0 event_name: \"play\" dynamic: true } "
      "event_filters { filter_id: 1 event_name: \"play\" sequence: true } "
      "event_filters { filter_id: 2 event_name: \"stop\" session_scoped: true }")}));
  // One cache serves all three events, as it would within one bundle.
  MSRAudienceTimestampsCache cache;
  ASSERT_TRUE(evaluate("play", {}, 100.5, &cache));
  ASSERT_TRUE(evaluate("play", {}, 102.5, &cache));
  ASSERT_TRUE(evaluate("stop", {}, 103.9, &cache));
  // Filters 0, 1 and 2 give 1 + 2 + 4 = 7 in both fields. Field 3 holds the latest time of the
  // dynamic and the session-scoped filter, field 4 every time of the sequence filter. Fractions
  // are cut off and not rounded: 103.9 becomes 103.
  EXPECT_EQ(current(7),
            "1: 7\n2: 7\n3 {\n  1: 0\n  2: 102\n}\n3 {\n  1: 2\n  2: 103\n}\n4 {\n  1: 1\n  2: 100\n  2: 102\n}\n");

  // First bundling: a new audience, its current becomes previous.
  auto first = subject->resultsForBundling();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  auto leaf = first->front().objectAs<MSRPBAudienceLeafFilterResult>();
  // The bundled message wraps the stored results: field 1 is the audience ID, field 2 the current
  // results, and field 4 is 1 for a new audience.
  EXPECT_EQ(test::protocDecodeRaw(*leaf->protoBuffer()),
            "1: 7\n2 {\n  1: 7\n  2: 7\n  3 {\n    1: 0\n    2: 102\n  }\n  3 {\n    1: 2\n    2: 103\n  }\n"
            "  4 {\n    1: 1\n    2: 100\n    2: 102\n  }\n}\n4: 1\n");
  auto stored = filterResultForAudienceID(*db, 7, nullptr);
  EXPECT_EQ(stored->previousResults(), stored->currentResults());

  // Unchanged since: no previous data, not new, the first sequence cut to its latest time.
  auto second = subject->resultsForBundling();
  ASSERT_TRUE(second);
  leaf = second->front().objectAs<MSRPBAudienceLeafFilterResult>();
  EXPECT_EQ(test::protocDecodeRaw(*leaf->protoBuffer()),
            "1: 7\n2 {\n  1: 7\n  2: 7\n  3 {\n    1: 0\n    2: 102\n  }\n  3 {\n    1: 2\n    2: 103\n  }\n"
            "  4 {\n    1: 1\n    2: 102\n  }\n}\n4: 0\n");
  // The shortened sequence is written back too. Time 100 is gone from the stored row and will not
  // be sent again.
  EXPECT_NE(current(7).find("4 {\n  1: 1\n  2: 102\n}"), std::string::npos);

  // A new session clears filter 2's bit and time; the row stays for the others.
  ASSERT_TRUE(subject->clearEvaluationResultsForSessionScopedFilters());
  // Filter 2 is worth 4, so both words drop from 7 to 3, and its entry with time 103 disappears
  // from field 3.
  EXPECT_EQ(current(7), "1: 3\n2: 3\n3 {\n  1: 0\n  2: 102\n}\n4 {\n  1: 1\n  2: 102\n}\n");
}

TEST_F(Audience, SessionClearingDeletesAnEmptiedRow) {
  ASSERT_TRUE(subject->updateAudiences(
      {audience("audience_id: 8 event_filters { filter_id: 3 event_name: \"stop\" session_scoped: true }")}));
  ASSERT_TRUE(evaluate("stop", {}));
  EXPECT_EQ(rows("SELECT count(*) FROM audience_filter_values"), "1\n");
  // Filter 3 was the only one in the row. With its bit cleared nothing is left to keep, so the row
  // is removed instead of being stored with zeros.
  ASSERT_TRUE(subject->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_EQ(rows("SELECT count(*) FROM audience_filter_values"), "0\n");
}

TEST_F(Audience, PropertyRules) {
  const std::string gt1 = "filter { number_filter { comparison_type: 2 comparison_value: \"1\" } }";
  // Both filters test the same condition on the same property, so a difference in the outcome can
  // come only from the dynamic and session-scoped flags.
  ASSERT_TRUE(subject->updateAudiences({audience(
      "audience_id: 4 property_filters { filter_id: 0 property_name: \"level\" dynamic: true " + gt1 +
      " } property_filters { filter_id: 1 property_name: \"level\" session_scoped: true " + gt1 + " }")}));
  auto property = [](std::int64_t v) {
    auto message = MSRPBUserAttribute::initWithMessageInfo();
    MSRPBSetString(*message, kMSRPBAttributeName, "level");
    MSRPBSetInt64(*message, kMSRPBAttributeInt, v);
    MSRPBSetInt64(*message, kMSRPBAttributeTimestamp, 5000);
    return message;
  };
  // 3 is above 1 and makes both filters true; the 0 that follows makes the condition false for
  // both.
  ASSERT_TRUE(subject->evaluateFiltersForNanoUserProperty(*property(3), nullptr, std::nullopt));
  auto r = filterResultForAudienceID(*db, 4, nullptr);
  EXPECT_TRUE(MSRAudience::isFilterResultTrue(r.get(), 0));
  EXPECT_TRUE(MSRAudience::isFilterResultTrue(r.get(), 1));
  ASSERT_TRUE(subject->evaluateFiltersForNanoUserProperty(*property(0), nullptr, std::nullopt));
  r = filterResultForAudienceID(*db, 4, nullptr);
  EXPECT_FALSE(MSRAudience::isFilterResultTrue(r.get(), 0));  // dynamic: taken back
  EXPECT_TRUE(MSRAudience::isFilterResultTrue(r.get(), 1));   // session-scoped: until the session ends

  auto empty = MSRPBUserAttribute::initWithMessageInfo();
  // A message without any fields cannot be turned into an attribute. It counts as a failure and
  // not as a property that matches no filter.
  EXPECT_FALSE(subject->evaluateFiltersForNanoUserProperty(*empty, nullptr, std::nullopt));
  EXPECT_TRUE(logged(6039));
}

TEST_F(Audience, DamagedRowsAreSkippedWithoutOutOfBoundsAccess) {
  ASSERT_TRUE(subject->updateAudiences(
      {audience("audience_id: 9 event_filters { filter_id: 70 event_name: \"stop\" session_scoped: true }")}));
  // A one-word status and no results words: written by no version of this code.
  Data damaged = test::protocEncode("ResultData", "status: 1");
  ASSERT_TRUE(updateFilterResults(*db, {std::make_shared<MSRFilterResult>(9, damaged, std::nullopt)}, nullptr));
  capture.sink->take();
  // Filter 70 needs word 1, and the row has no result words at all. The answer is false with a
  // logged code, without reading past the end.
  EXPECT_FALSE(MSRAudience::isFilterResultTrue(filterResultForAudienceID(*db, 9, nullptr).get(), 70));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{6023});
  ASSERT_TRUE(subject->clearEvaluationResultsForSessionScopedFilters());
  // Clearing filter 70 finds no word to change. Bit 0 is still set in the status, so the row is
  // neither altered nor deleted.
  EXPECT_EQ(current(9), "1: 1\n");

  // Bundling leaves out undecodable and all-zero rows and keeps them.
  ASSERT_TRUE(updateFilterResults(*db,
                                  {std::make_shared<MSRFilterResult>(10, Data{0xff}, std::nullopt),
                                   std::make_shared<MSRFilterResult>(11, test::protocEncode("ResultData", "status: 0"),
                                                                     std::nullopt)},
                                  nullptr));
  capture.sink->take();
  auto bundled = subject->resultsForBundling();
  ASSERT_TRUE(bundled);
  // Only audience 9 remains, since its status still has a bit set; rows 10 and 11 account for one
  // log code each.
  EXPECT_EQ(bundled->size(), 1u);
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{6020, 6021}));
  EXPECT_EQ(rows("SELECT count(*) FROM audience_filter_values"), "3\n");
}

TEST_F(Audience, PruningSparesOutgoingAndIncomingAudiences) {
  useSettings(test::setting("measurement.audience.filter_max_count_per_audience", "100") +
              test::setting("measurement.audience.filter_result_max_count", "1"));
  auto a1 = audience("audience_id: 1 event_filters { filter_id: 0 event_name: \"e\" }");
  auto a2 = audience("audience_id: 2 event_filters { filter_id: 0 event_name: \"e\" }");
  ASSERT_TRUE(subject->updateAudiences({a1, a2}));
  ASSERT_TRUE(evaluate("e", {}));
  EXPECT_EQ(rows("SELECT count(*) FROM audience_filter_values"), "2\n");
  // Over the limit, but every result belongs to the configuration: nothing to delete, accepted twice.
  EXPECT_TRUE(subject->updateAudiences({a1, a2}));
  EXPECT_TRUE(subject->updateAudiences({a1, a2}));
  EXPECT_EQ(rows("SELECT count(*) FROM audience_filter_values"), "2\n");
  // Audience 2 leaves: still spared while it is the outgoing configuration, gone the time after.
  EXPECT_TRUE(subject->updateAudiences({a1}));
  EXPECT_EQ(rows("SELECT count(*) FROM audience_filter_values"), "2\n");
  // The stored and the incoming configuration are now both {1}. Audience 2 is in neither, and two
  // rows exceed the limit of 1, so its results go.
  EXPECT_TRUE(subject->updateAudiences({a1}));
  EXPECT_EQ(rows("SELECT audience_id FROM audience_filter_values"), "1\n");
}

}  // namespace
}  // namespace analytics

namespace analytics {
namespace {

// The engine's order, scripted: a configuration's audiences saved in one transaction, then one bundle
// built in one transaction (session start, events with their aggregates, user properties, results).
TEST_F(Audience, ScriptedConfigurationAndBundlingOrder) {
  // Audience 3 mixes a plain, a sequence and a dynamic property filter, audience 4 is there to be
  // refused, and audience 5 depends on the session start.
  auto config = MSRPBMeasurementConfig::initWithBuffer(test::protocEncode("MeasurementConfig", R"(
    zuderu_app_id: "1:123:ios:abc"
    audiences { audience_id: 3
      event_filters { filter_id: 0 event_name: "screen_view" }
      event_filters { filter_id: 1 event_name: "purchase" sequence: true
        filters { parameter_name: "value" number_filter { comparison_type: 2 comparison_value: "5" } } }
      property_filters { filter_id: 2 property_name: "level" dynamic: true
        filter { string_filter { match_type: 2 expression: "GOLD" } } } }
    audiences { audience_id: 4 }
    audiences { audience_id: 5 event_filters { filter_id: 0 event_name: "_s" session_scoped: true } })"));
  ASSERT_TRUE(config);
  std::vector<std::shared_ptr<MSRPBAudience>> audiences;
  // Reads the repeated audiences by field number. If they were absent, the empty array would skip
  // the loop and the size check below would fail.
  for (const Value& v : MSRPBGetArray<MSRPBAudience>(*config, 5).value_or(platform::Array{})) {
    audiences.push_back(v.objectAs<MSRPBAudience>());
  }
  ASSERT_EQ(audiences.size(), 3u);
  ASSERT_TRUE(db->performTransaction([&] { return subject->updateAudiences(audiences); }));
  EXPECT_TRUE(logged(6009));  // audience 4 has no filters
  EXPECT_EQ(rows("SELECT DISTINCT audience_id FROM event_filters ORDER BY 1"), "3\n5\n");

  struct Logged {
    std::string name;
    double t;
    Dictionary parameters;
  };
  // Against "greater than 5" the purchases with 9 and 7 match and the one with 2 does not, so the
  // sequence gets two times out of three.
  const std::vector<Logged> events = {
      {"_s", 1700000000.2, {}},
      {"_vs", 1700000001.0, {}},
      {"purchase", 1700000002.5, Dictionary{{"value", Value(MSRValue::initWithInt64(9))}}},
      {"purchase", 1700000003.5, Dictionary{{"value", Value(MSRValue::initWithInt64(2))}}},
      {"purchase", 1700000004.5, Dictionary{{"value", Value(MSRValue::initWithInt64(7))}}},
  };
  auto level = MSRPBUserAttribute::initWithMessageInfo();
  MSRPBSetString(*level, kMSRPBAttributeName, "level");
  MSRPBSetString(*level, kMSRPBAttributeString, "gold member");
  MSRPBSetInt64(*level, kMSRPBAttributeTimestamp, 1700000000000);

  std::optional<platform::Array> bundled;
  // Session-scoped results are cleared before anything of the new session is evaluated, otherwise
  // the old session's true values would carry over. Each step that fails returns false and so
  // undoes the whole bundle.
  ASSERT_TRUE(db->performTransaction([&] {
    if (!subject->clearEvaluationResultsForSessionScopedFilters()) return false;
    if (!subject->evaluateFiltersForNanoUserProperty(*level, nullptr, std::nullopt)) return false;
    if (!clearCurrentSessionCounts(*db, nullptr)) return false;
    MSRAudienceTimestampsCache cache;
    for (const Logged& e : events) {
      auto aggregates = eventAggregatesWithName(*db, e.name, nullptr);
      // The first event of a name starts from zero. The second purchase finds the row stored by
      // the first, which is why the aggregates are saved inside the loop.
      if (!aggregates) aggregates = MSREventAggregates::init(e.name, 0, 0, 0, e.t);
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementCurrentSessionCount();
      // Counted and stored before the evaluation, so the aggregates handed to the filters already
      // include this event.
      if (!updateEventAggregates(*db, aggregates.get(), nullptr)) return false;
      auto event = MSREvent::init("app", false, e.name, e.t, 0, e.parameters);
      if (!event || !subject->evaluateFiltersForEvent(*event, aggregates.get(), &cache)) return false;
    }
    if (!subject->evaluateFiltersForNanoUserProperty(*level, &cache, 1700000000.2)) return false;
    bundled = subject->resultsForBundling();
    return bundled.has_value();
  }));
  ASSERT_EQ(bundled->size(), 2u);
  std::string text;
  for (const Value& v : *bundled) text += test::protocDecodeRaw(*v.objectAs<MSRPBAudienceLeafFilterResult>()->protoBuffer());
  // Audience 3 has all three bits, 1 + 2 + 4 = 7. Its sequence lists the purchases at .5 past
  // seconds 2 and 4, cut to whole seconds; the plain filter 0 has no time. Audience 5 has bit 0
  // with the time of "_s", 1700000000.2 cut to 1700000000.
  EXPECT_EQ(text,
            "1: 3\n2 {\n  1: 7\n  2: 7\n  3 {\n    1: 2\n    2: 1700000000\n  }\n"
            "  4 {\n    1: 1\n    2: 1700000002\n    2: 1700000004\n  }\n}\n4: 1\n"
            "1: 5\n2 {\n  1: 1\n  2: 1\n  3 {\n    1: 0\n    2: 1700000000\n  }\n}\n4: 1\n");
}

}  // namespace
}  // namespace analytics
