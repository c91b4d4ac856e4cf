/*
 * Exercises the storage of audience filters and filter results against a real SQLite file. Filters
 * are built by two helpers that encode a message from text and wrap it in a row object, then go
 * through the free functions that update, query and delete. The outcome is checked on two paths:
 * through the objects the queries return, and through a second connection that reads the tables
 * directly. The fixture opens a fresh database for every test, so expected counts and rows start
 * from empty tables.
 */
#include "analytics/measurement/filters.h"

#include <gtest/gtest.h>

#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Data;
using platform::Error;

// Adds builders whose column values and encoded message are set separately, so that a test can
// make the two disagree and see which one a reader believes.
class Filters : public test::MeasurementFixture {
 protected:
  // The filter ID and name go both into the encoded message and into the row, but `flags` reaches
  // only the message and `sessionColumn` only the row. The last two constructor arguments are
  // fixed to false, so a dynamic or sequence flag that reads back as true can only have come from
  // the message.
  std::shared_ptr<MSREventFilter> eventFilter(std::int32_t audience, std::int32_t filter, const std::string& flags,
                                              bool sessionColumn = false, const std::string& name = "purchase") {
    Data data = test::protocEncode("EventFilter", "filter_id: " + std::to_string(filter) + " event_name: \"" + name +
                                                      "\" " + flags);
    return std::make_shared<MSREventFilter>(audience, filter, name, data, sessionColumn, false, false);
  }
  // Works like `eventFilter`, with the property name fixed to "genre"; queries for these rows have
  // to ask for that name.
  std::shared_ptr<MSRPropertyFilter> propertyFilter(std::int32_t audience, std::int32_t filter,
                                                    const std::string& flags, bool sessionColumn = false) {
    Data data = test::protocEncode("PropertyFilter", "filter_id: " + std::to_string(filter) +
                                                         " property_name: \"genre\" " + flags);
    return std::make_shared<MSRPropertyFilter>(audience, filter, "genre", data, sessionColumn, false, false);
  }
  // Opens its own connection for the query, so it sees what has reached the file and not what `db`
  // holds in memory. Columns are joined by `|` and every row ends in a newline, as in "1|0\n".
  std::string rows(const std::string& sql) { return test::Connection(file).rows(sql); }
};

TEST_F(Filters, RowsKeepTheirOwnCopies) {
  std::string name = "purchase";
  Data data{1, 2, 3};
  MSREventFilter row(1, 2, name, data, true, false, true);
  // Both sources are changed after construction; a row that kept a reference or shared the buffer
  // would now show the 'X' and the 9.
  name[0] = 'X';
  data[0] = 9;
  EXPECT_EQ(row.eventName(), "purchase");
  EXPECT_EQ(row.data(), (Data{1, 2, 3}));
  // The IDs and flags are read through the base type, as code that handles event and property
  // filters alike would do.
  const MSRAudienceFilter& f = row;
  EXPECT_EQ(f.audienceID(), 1);
  EXPECT_EQ(f.filterID(), 2);
  EXPECT_TRUE(f.isSessionScoped());
  EXPECT_FALSE(f.isDynamic());
  EXPECT_TRUE(f.isSequence());
}

TEST_F(Filters, FlagsComeFromTheStoredMessage) {
  Error error;
  // Filters 0 and 3 have the session flag in both places. Filter 1 has it in the message alone,
  // with the column false, which separates the two sources in the checks below.
  ASSERT_TRUE(updateEventFilters(*db,
                                 {eventFilter(7, 0, "session_scoped: true", true),
                                  eventFilter(7, 1, "session_scoped: true dynamic: true sequence: true", false),
                                  eventFilter(7, 3, "session_scoped: true", true)},
                                 &error))
      << error.description();
  ASSERT_TRUE(updatePropertyFilters(*db, {propertyFilter(8, 2, "dynamic: true sequence: true")}, &error));
  // A blob that no longer decodes.
  test::Connection(file).exec(
      "INSERT INTO event_filters (audience_id, filter_id, event_name, data, session_scoped) VALUES (9, 4, "
      "'purchase', x'ffff', 1)");

  auto read = eventFiltersForEventName(*db, "purchase", &error);
  ASSERT_TRUE(read);
  // Three written filters and the damaged row: a blob that does not decode does not remove its row
  // from the result. The indexes used below rely on the order of audience, then filter.
  ASSERT_EQ(read->size(), 4u);
  auto f1 = (*read)[1];
  EXPECT_EQ(f1->filterID(), 1);
  EXPECT_TRUE(f1->isSessionScoped());  // the message says so, the column does not
  EXPECT_TRUE(f1->isDynamic());
  EXPECT_TRUE(f1->isSequence());
  auto broken = (*read)[3];
  EXPECT_EQ(broken->audienceID(), 9);
  // The column of this row holds 1, yet the flag is false: with no readable message all three
  // flags fall back to false, while the raw bytes are kept unchanged.
  EXPECT_FALSE(broken->isSessionScoped() || broken->isDynamic() || broken->isSequence());
  EXPECT_EQ(broken->data(), (Data{0xff, 0xff}));

  auto property = propertyFiltersForPropertyName(*db, "genre", &error);
  ASSERT_TRUE(property);
  ASSERT_EQ(property->size(), 1u);
  EXPECT_TRUE((*property)[0]->isDynamic());
  EXPECT_FALSE((*property)[0]->isSessionScoped());
  // A name without rows gives a list that is present but empty. An empty name is a caller error
  // and gives no list at all, with the reason in `error`.
  EXPECT_TRUE(eventFiltersForEventName(*db, "none", &error)->empty());
  EXPECT_FALSE(eventFiltersForEventName(*db, "", &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty event name for getting event filters");

  // Grouping follows the column: filter 1 (column NO) is left out; the damaged row of 9 counts.
  auto scoped = allSessionScopedFilters(*db, &error);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(*scoped, (std::map<std::int32_t, std::vector<std::int32_t>>{{7, {0, 3}}, {9, {4}}}));
}

TEST_F(Filters, AudienceIDsAreTheUnionOfBothTables) {
  Error error;
  // Audience 2 appears twice here and once more among the property filters, but has to come out
  // once.
  ASSERT_TRUE(updateEventFilters(*db, {eventFilter(1, 0, ""), eventFilter(2, 0, ""), eventFilter(2, 1, "")}, &error));
  ASSERT_TRUE(updatePropertyFilters(*db, {propertyFilter(2, 2, "")}, &error));
  EXPECT_EQ(allAudienceIDs(*db, &error), (std::optional<std::vector<std::int32_t>>{{1, 2}}));

  // Rows are matched by audience and filter ID, so freshly built objects serve to delete the
  // stored ones.
  ASSERT_TRUE(deleteEventFilters(*db, {eventFilter(2, 0, ""), eventFilter(2, 1, "")}, &error));
  EXPECT_EQ(rows("SELECT audience_id, filter_id FROM event_filters"), "1|0\n");
  ASSERT_TRUE(deleteAllPropertyFilters(*db, &error));
  ASSERT_TRUE(deleteAllEventFilters(*db, &error));
  // The inner vector is spelled out so that the expected value is an optional holding an empty
  // list, not an empty optional: no audiences is an answer, not a failure.
  EXPECT_EQ(allAudienceIDs(*db, &error), (std::optional<std::vector<std::int32_t>>{std::vector<std::int32_t>{}}));
  EXPECT_FALSE(deleteEventFilters(*db, {}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty event filters to delete");
}

TEST_F(Filters, BadElementLeavesAPartialWriteThatRollbackUndoes) {
  // This element has a valid name but no data, so only the data check can refuse it.
  auto empty = std::make_shared<MSREventFilter>(1, 5, "purchase", Data{}, false, false, false);
  Error error;
  // The list is worked through in order and stops at the first failure: filter 0 is already
  // written, the empty one fails, and filter 6 is not reached. The update itself undoes nothing.
  EXPECT_FALSE(updateEventFilters(*db, {eventFilter(1, 0, ""), empty, eventFilter(1, 6, "")}, &error));
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(error.localizedDescription(), "Received event filter with empty data for getting dictionary representation");
  EXPECT_EQ(rows("SELECT filter_id FROM event_filters"), "0\n");

  // Clears the leftover row, so that the count below shows the effect of the rollback alone.
  ASSERT_TRUE(db->sqliteStore()->deleteAllRecordsFromTableWithName(kMSRTableEventFilters, nullptr));
  // The false returned by the update becomes the result of the callback, which makes the
  // transaction roll back and take filter 0 with it. Callers that need all or nothing have to wrap
  // the update like this.
  EXPECT_FALSE(db->performTransaction([&] { return updateEventFilters(*db, {eventFilter(1, 0, ""), empty}, &error); }));
  EXPECT_EQ(rows("SELECT count(*) FROM event_filters"), "0\n");

  auto noName = std::make_shared<MSRPropertyFilter>(1, 5, "", Data{1}, false, false, false);
  EXPECT_FALSE(updatePropertyFilters(*db, {noName}, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received property filter with empty property name for getting dictionary representation");
  EXPECT_FALSE(updatePropertyFilters(*db, {}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty property filters to update");
}

TEST_F(Filters, Results) {
  Error error;
  EXPECT_TRUE(allFilterResults(*db, &error).empty());
  // A missing audience gives no result and leaves the error code at 0, so callers have to look at
  // the error to tell absence from failure.
  EXPECT_FALSE(filterResultForAudienceID(*db, 3, &error));
  EXPECT_EQ(error.code, 0);

  // Audience 3 has empty previous results and audience 4 has one byte. The empty data is stored as
  // NULL, hence "3|1" below, and reads back as absent rather than as empty data.
  ASSERT_TRUE(updateFilterResults(*db,
                                  {std::make_shared<MSRFilterResult>(3, Data{1, 2}, Data{}),
                                   std::make_shared<MSRFilterResult>(4, Data{5}, Data{6})},
                                  &error));
  EXPECT_EQ(rows("SELECT audience_id, previous_results IS NULL FROM audience_filter_values ORDER BY audience_id"),
            "3|1\n4|0\n");
  auto three = filterResultForAudienceID(*db, 3, &error);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->currentResults(), std::optional<Data>(Data{1, 2}));
  EXPECT_FALSE(three->previousResults());
  auto all = allFilterResults(*db, &error);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(4)->previousResults(), std::optional<Data>(Data{6}));

  // The same audience twice is deleted once.
  auto again = std::make_shared<MSRFilterResult>(3, Data{9}, std::nullopt);
  // `again` carries other results than the stored row, but deletion goes by audience ID alone, and
  // the repeated ID does no harm.
  ASSERT_TRUE(deleteFilterResults(*db, {three, again}, &error));
  EXPECT_EQ(rows("SELECT audience_id FROM audience_filter_values"), "4\n");

  // An element without current results reaches the store, which refuses the empty record.
  EXPECT_FALSE(updateFilterResults(*db, {std::make_shared<MSRFilterResult>(5, std::nullopt, std::nullopt)}, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.localizedDescription(), "Received empty record for upsert");
  EXPECT_FALSE(updateFilterResults(*db, {}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty filter results to update");
  EXPECT_FALSE(deleteFilterResults(*db, {}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty filter results to delete");
}

}  // namespace
}  // namespace analytics
