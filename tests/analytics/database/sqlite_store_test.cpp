/*
 * Exercises the SQLite store on real database files: how it refuses arguments, checks and rebuilds
 * tables, filters rows, groups writes in transactions, reuses prepared statements, marks table
 * changes and copes with damaged, locked, full or closed files. The fixture opens one store with
 * an items table, while the file-level tests at the end open their own. Results are judged through
 * three channels that can differ: the return value, the Error argument and the codes gathered by
 * the monitor capture. Where the store's own view is not enough, a second connection to the same
 * file shows what was really written.
 */
#include "analytics/database/sqlite_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <regex>
#include <set>

#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/database/temp_root.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

// Members are destroyed in reverse order of declaration, so store lets go of its file before root
// goes away.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    file = root.path + "/db/store.sql";
    Error error;
    store = MSRSqliteStore::initWithDatabasePath(file, &error);
    ASSERT_TRUE(store) << error.description();
    // name is the key, so a second upsert of the same name replaces the row. weight and data may
    // be NULL, which lets add() leave them out.
    ASSERT_TRUE(store->ensureTableWithName("items", MSRColumnList{{"name", "TEXT NOT NULL PRIMARY KEY"},
                                                                  {"count", "INTEGER NOT NULL"},
                                                                  {"weight", "REAL"},
                                                                  {"data", "BLOB"}},
                                           {}, &error))
        << error.description();
    // Discards whatever opening and creating the table reported, so a test that compares codes
    // sees just its own.
    capture.sink->take();
  }
  void add(const std::string& name, std::int64_t count) {
    Error error;
    // A failed ASSERT in a helper returns from the helper alone. The calling test carries on, with
    // the failure recorded.
    ASSERT_TRUE(store->upsertRecord({{"name", Value(name)}, {"count", Value(count)}}, "items", &error))
        << error.description();
  }

  test::TempRoot root;
  test::MonitorCapture capture;
  std::string file;
  std::shared_ptr<MSRSqliteStore> store;
};

TEST_F(Store, ArgumentAndStateErrors) {
  add("a", 1);
  // call returns true when the store accepted the request, so a passing case returns false. A null
  // description leaves the message unchecked, for cases where only the code is fixed.
  struct Case {
    const char* name;
    std::function<bool(Error*)> call;
    std::int64_t code;
    const char* description;
  };
  // Code 1 marks a refused argument, 2 a table whose columns do not fit, and 3 a query that could
  // not give its result. Cases run in order on the one row added above, and the check after the
  // loop relies on none of them having touched it.
  std::vector<Case> cases = {
      {"empty path", [](Error* e) { return MSRSqliteStore::initWithDatabasePath("", e) != nullptr; }, 1,
       "Received empty database path on init"},
      {"two statements", [&](Error* e) { return store->prepareSQL("SELECT 1; SELECT 2", e) != nullptr; }, 1,
       "Query contained more than one SQL statement."},
      {"? with no values", [&](Error* e) { return static_cast<bool>(store->statementForQuery("SELECT * FROM items WHERE name = ?", e)); }, 1,
       "Received empty parameters"},
      {"leading blank", [&](Error* e) { return store->recordsForQuery(" select * from items", {}, e).has_value(); }, 1,
       "Received invalid select query"},
      {"rename onto itself", [&](Error* e) { return store->renameTable("items", "items", e); }, 1,
       "Received duplicate name for rename table"},
      {"copy onto itself", [&](Error* e) { return store->copyContentsFromTable("items", "items", e); }, 1,
       "Received duplicate name for copy table"},
      {"increase a REAL column", [&](Error* e) { return store->increaseColumn("weight", 1, "items", "name = ?", {Value("a")}, e); }, 1,
       "Column type is not integer."},
      {"increase a missing column", [&](Error* e) { return store->increaseColumn("nope", 1, "items", "name = ?", {Value("a")}, e); }, 1,
       "Invalid column or table name"},
      {"update with an unsupported kind", [&](Error* e) { return store->updateRecord({{"count", Value(platform::Array{})}}, "items", "name", Value("a"), e); }, 1,
       "Failed to bind parameter of unexpected type to update statement"},
      {"no row for a number", [&](Error* e) { return store->numberForQuery("SELECT count FROM items WHERE name = ?", {Value("zz")}, e).has_value(); }, 3,
       nullptr},
      {"identifier outside the fixed form", [&](Error* e) { return store->deleteAllRecordsFromTableWithName("items; DROP TABLE items", e); }, 1,
       "Received invalid identifier"},
      {"missing required column", [&](Error* e) { return store->ensureTableWithName("items", MSRColumnList{{"name", "TEXT"}, {"color", "TEXT"}}, {}, e); }, 2,
       "Table is missing required columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Error for each case, so that a code left by an earlier failure cannot pass for this
    // one.
    Error error;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.domain, "com.zuderu.vov.measurement.ErrorDomain");
    EXPECT_EQ(error.code, c.code);
    if (c.description) {
      EXPECT_EQ(error.localizedDescription(), c.description);
    }
  }
  // Nothing above changed the row.
  EXPECT_EQ(store->numberForQuery("SELECT count FROM items WHERE name = ?", {Value("a")}, nullptr), Value(1));
}

TEST_F(Store, UnsupportedValueKindInAnUpsert) {
  Error error;
  // Unlike updateRecord, which fills in an error with code 1 for an unsupported kind, an upsert
  // returns false with error unset. The monitor code is then the sole trace, and a caller that
  // looks only at error would miss the failure.
  EXPECT_FALSE(store->upsertRecord({{"name", Value("a")}, {"count", Value(platform::Date{1})}}, "items", &error));
  EXPECT_FALSE(error.isSet());
  EXPECT_EQ(capture.sink->codes(), std::vector<std::int64_t>{34020});
}

// An upsert's text is kept per table for the last column set: records of other columns, in any order of
// use, write exactly their own columns, and a kept text still refuses a value of an unsupported kind.
TEST_F(Store, UpsertsOfChangingColumnSets) {
  test::Connection other(file);
  // The column set changes from one record to the next, so a kept text that was wrongly reused
  // would show up as a missing, extra or misplaced value. The first, third and last records share
  // one set, with other sets used in between.
  const std::vector<MSRRecord> writes = {
      {{"name", Value("a")}, {"count", Value(1)}},
      {{"name", Value("b")}, {"count", Value(2)}, {"weight", Value(2.5)}},
      {{"name", Value("a")}, {"count", Value(3)}},
      {{"name", Value("c")}, {"count", Value(4)}, {"data", Value(platform::Data{7, 8})}},
      {{"name", Value("b")}, {"count", Value(5)}},
  };
  for (const auto& record : writes) {
    Error error;
    ASSERT_TRUE(store->upsertRecord(record, "items", &error)) << error.description();
  }
  // An upsert replaces the whole row. b was written with weight 2.5 and then again with name and
  // count alone, so its weight ends as NULL; a ends with the count of its second write, 3.
  EXPECT_EQ(other.rows("SELECT name, count, typeof(weight), hex(data) FROM items ORDER BY name"),
            "a|3|null|\nb|5|null|\nc|4|null|0708\n");
  Error error;
  // Same columns as the last record written, so this value meets the kept text rather than a newly
  // built one.
  EXPECT_FALSE(store->upsertRecord({{"name", Value("b")}, {"count", Value(platform::Date{1})}}, "items", &error));
  EXPECT_FALSE(error.isSet());
  EXPECT_EQ(capture.sink->codes(), std::vector<std::int64_t>{34020});
  EXPECT_EQ(other.text("SELECT count FROM items WHERE name = 'b'"), "5");
}

// The statements that begin, end and roll back a transaction belong to one open file: after the store
// closes and opens again, transactions still commit and roll back.
TEST_F(Store, TransactionsAcrossReopening) {
  add("a", 1);
  // Closing ends the life of statements prepared on this connection. Any still held for begin,
  // commit or rollback would be useless after the reopening below.
  store->closeDatabase();
  Error error;
  ASSERT_TRUE(store->openAndValidateDatabase(&error)) << error.description();
  EXPECT_TRUE(store->performTransactionWithError(&error, [&] {
    add("b", 2);
    return true;
  })) << error.description();
  // Returning false from the block asks for a rollback, and the caller gets it as a failure with
  // code 3. c is undone, so the count below is 2: a and b.
  EXPECT_FALSE(store->performTransactionWithError(&error, [&] {
    add("c", 3);
    return false;
  }));
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM items", {}, nullptr), Value(2));
  // A begin inside an open transaction is still refused, and the outer one still commits.
  EXPECT_TRUE(store->performTransactionWithError(&error, [&] {
    EXPECT_FALSE(store->beginTransaction());
    add("d", 4);
    return true;
  }));
  // a, b and d: the refused inner begin neither ended the outer transaction nor lost the row
  // written after it.
  EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM items", {}, nullptr), Value(3));
}

TEST_F(Store, TableValidation) {
  test::Connection other(file);
  // The two tables differ in one point. note is unknown to the caller but may be NULL, so inserts
  // that omit it still work; code in the next table is unknown and NOT NULL without a default, so
  // such inserts would fail.
  ASSERT_EQ(other.exec("CREATE TABLE extra (name TEXT NOT NULL, note TEXT)"), SQLITE_OK);
  ASSERT_EQ(other.exec("CREATE TABLE strict (name TEXT NOT NULL, code INTEGER NOT NULL)"), SQLITE_OK);
  Error error;
  EXPECT_TRUE(store->ensureTableWithName("extra", MSRColumnList{{"name", "TEXT NOT NULL"}}, {{"added", "INTEGER"}}, &error))
      << error.description();
  // note stays although the caller never named it, and the add-on column comes last, where ALTER
  // TABLE puts a new column.
  auto columns = store->columnsForTableWithName("extra", nullptr);
  ASSERT_TRUE(columns);
  EXPECT_EQ(*columns, (std::vector<std::string>{"name", "note", "added"}));
  // An add-on column already there is left alone.
  EXPECT_TRUE(store->ensureTableWithName("extra", MSRColumnList{{"name", "TEXT NOT NULL"}}, {{"added", "INTEGER"}}, &error));
  EXPECT_FALSE(store->ensureTableWithName("strict", MSRColumnList{{"name", "TEXT NOT NULL"}}, {}, &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription(), "Table contains unknown non-optional columns");
  Error missingError;
  // A table that does not exist gives an empty list, not an empty optional. Callers must test for
  // both to tell "no such table" from a failed look-up.
  auto missing = store->columnsForTableWithName("absent_table", &missingError);
  ASSERT_TRUE(missing) << missingError.description();
  EXPECT_TRUE(missing->empty());
}

TEST_F(Store, ModifiedColumnRebuildKeepsRowsAndTheKeyConstraint) {
  test::Connection other(file);
  ASSERT_EQ(other.exec("CREATE TABLE filters (audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, "
                       "stamp INTEGER NOT NULL, PRIMARY KEY (audience_id, filter_id))"),
            SQLITE_OK);
  ASSERT_EQ(other.exec("INSERT INTO filters VALUES (1, 1, 10), (1, 2, 20)"), SQLITE_OK);
  // The last entry is not a column: its name is the marker kMSRPrimaryKeyConstraint and its text
  // holds the key's columns. It has to travel with the list, because a rebuilt table gets its
  // composite key from here.
  MSRColumnList elementary{{"audience_id", "INTEGER NOT NULL"},
                           {"filter_id", "INTEGER NOT NULL"},
                           {"stamp", "INTEGER NOT NULL"},
                           {kMSRPrimaryKeyConstraint, "(audience_id, filter_id)"}};
  Error error;
  // stamp is INTEGER in the file and REAL in the last list, which forces the rebuild. scoped is
  // missing and gets added in the same call.
  ASSERT_TRUE(store->ensureTableWithName("filters", elementary, {{"scoped", "INTEGER"}}, {{"stamp", "REAL NOT NULL"}},
                                         &error))
      << error.description();
  // Both rows survive with stamp converted, 10 becoming 10.0, and scoped is NULL because the old
  // rows had no value for it.
  EXPECT_EQ(other.rows("SELECT audience_id, filter_id, typeof(stamp), stamp, scoped FROM filters ORDER BY filter_id"),
            "1|1|real|10.0|NULL\n1|2|real|20.0|NULL\n");
  // No table of the old name may remain, or it would hold a second copy of the rows.
  EXPECT_EQ(other.text("SELECT count(*) FROM sqlite_master WHERE name = 'filters_old'"), "0");
  // INSERT OR REPLACE still replaces: the composite key survived.
  ASSERT_TRUE(store->upsertRecord({{"audience_id", Value(1)}, {"filter_id", Value(1)}, {"stamp", Value(11.0)}},
                                  "filters", &error));
  // Key (1, 1) existed, so its row is replaced and the total stays 2. Without the composite key
  // the upsert would have added a third row.
  EXPECT_EQ(other.text("SELECT count(*) FROM filters"), "2");
  // A second ensure finds equal types and prepares nothing for a rebuild.
  std::uint64_t before = store->preparedStatementCount();
  ASSERT_TRUE(store->ensureTableWithName("filters", elementary, {{"scoped", "INTEGER"}}, {{"stamp", "REAL NOT NULL"}},
                                         &error));
  EXPECT_EQ(other.text("SELECT count(*) FROM sqlite_master WHERE name = 'filters_old'"), "0");
  // The bound leaves room for up to two statements, since the check itself may need to read the
  // table's columns.
  EXPECT_LT(store->preparedStatementCount() - before, 3u);
}

TEST_F(Store, QueriesFiltersAndNumbers) {
  add("a", 1);
  add("b", 2);
  add("c", 3);
  const std::string all = "SELECT name, count FROM items ORDER BY name";
  // The filter gets the zero-based row index, and its first false ends the read. This one would
  // accept rows 1 and 2 but refuses row 0, so the result is empty rather than those two rows.
  auto refuseFirst = store->recordsForQuery(all, {}, nullptr, [](std::int64_t i, const MSRRecord&) { return i > 0; });
  ASSERT_TRUE(refuseFirst);
  EXPECT_TRUE(refuseFirst->empty());
  EXPECT_EQ(capture.sink->codes(), std::vector<std::int64_t>{34005});
  // A query that finds no row says nothing: only rows the filter refused are reported.
  for (bool filtered : {false, true}) {
    auto none = filtered ? store->recordsForQuery("SELECT name FROM items WHERE count > 99", {}, nullptr,
                                                  [](std::int64_t, const MSRRecord&) { return true; })
                         : store->recordsForQuery("SELECT name FROM items WHERE count > 99", {}, nullptr);
    ASSERT_TRUE(none) << filtered;
    EXPECT_TRUE(none->empty()) << filtered;
  }
  EXPECT_EQ(capture.sink->codes(), std::vector<std::int64_t>{});
  // Stops at index 2 after keeping a and b. Since rows were kept, nothing is reported; a code from
  // here would turn up in the first pass of the loop below, which expects exactly one.
  auto refuseThird = store->recordsForQuery(all, {}, nullptr, [](std::int64_t i, const MSRRecord&) { return i < 2; });
  ASSERT_TRUE(refuseThird);
  ASSERT_EQ(refuseThird->size(), 2u);
  EXPECT_EQ((*refuseThird)[1].at("name"), Value("b"));

  // A step that fails part-way (here an integer overflow on the second row, in rowid order) is a failure with the
  // database's error, never the rows read so far passing for the whole answer, with or without a filter.
  const std::string failing =
      "SELECT name, CASE WHEN count > 1 THEN abs(-9223372036854775807 - 1) ELSE count END AS c FROM items";
  // a has count 1 and is read normally. b has count 2 and makes SQLite take abs() of the smallest
  // 64-bit integer, whose positive value does not fit, so the step raises an error after one good
  // row.
  for (bool filtered : {false, true}) {
    Error failure;
    auto broken = filtered ? store->recordsForQuery(failing, {}, &failure, [](std::int64_t, const MSRRecord&) { return true; })
                           : store->recordsForQuery(failing, {}, &failure);
    EXPECT_FALSE(broken) << filtered;
    EXPECT_EQ(failure.code, 3) << filtered;
    EXPECT_NE(failure.description().find("query records"), std::string::npos) << failure.description();
    // codes() also empties the sink, which is why the second pass again expects a single code and
    // not two.
    EXPECT_EQ(capture.sink->codes(), std::vector<std::int64_t>{kMSRQueryRecordsFailedCode}) << filtered;
  }
  // A filter that ends the read before the failing (third) row is an answer, as before.
  const std::string failingLater =
      "SELECT name, CASE WHEN count > 2 THEN abs(-9223372036854775807 - 1) ELSE count END AS d FROM items";
  auto beforeFailure =
      store->recordsForQuery(failingLater, {}, nullptr, [](std::int64_t i, const MSRRecord&) { return i < 1; });
  // Here the overflow waits at c, the third row. The filter refuses index 1, so the read ends at b
  // and c is never evaluated, leaving just a.
  ASSERT_TRUE(beforeFailure);
  EXPECT_EQ(beforeFailure->size(), 1u);

  // A NULL number: nil and no error.
  Error error;
  // The row exists but add() never set weight. Compare the missing row in the argument cases,
  // which does give an error with code 3: an empty result alone does not tell the two apart.
  EXPECT_FALSE(store->numberForQuery("SELECT weight FROM items WHERE name = ?", {Value("a")}, &error));
  EXPECT_FALSE(error.isSet());
  EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM items", {}, nullptr), Value(3));

  // A delete that matches nothing answers 0.
  EXPECT_EQ(store->deleteRecordsFromTableWithName("items", "name = ?", {Value("zz")}, nullptr), 0);
  // Counts are 1, 2 and 3, so b and c go and a stays. The increase below then takes a from 1 to 6.
  EXPECT_EQ(store->deleteRecordsFromTableWithName("items", "count > ?", {Value(1)}, nullptr), 2);
  EXPECT_TRUE(store->increaseColumn("count", 5, "items", "name = ?", {Value("a")}, nullptr));
  EXPECT_EQ(store->numberForQuery("SELECT count FROM items WHERE name = ?", {Value("a")}, nullptr), Value(6));
}

TEST_F(Store, ZeroLengthBlobReadsAsAbsent) {
  Error error;
  // The write of an empty blob is accepted; the difference appears only on reading.
  ASSERT_TRUE(store->upsertRecord({{"name", Value("z")}, {"count", Value(0)}, {"data", Value(platform::Data{})}},
                                  "items", &error));
  ASSERT_TRUE(store->upsertRecord({{"name", Value("y")}, {"count", Value(0)}, {"data", Value(platform::Data{1, 2})}},
                                  "items", &error));
  auto rows = store->recordsForQuery("SELECT name, data FROM items ORDER BY name", {}, &error);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at("data"), Value(platform::Data{1, 2}));
  // The key is left out of the record altogether, so at("data") would throw for this row. The
  // other columns of the row are still delivered.
  EXPECT_FALSE((*rows)[1].count("data"));
  EXPECT_EQ((*rows)[1].at("name"), Value("z"));
  // take() is used rather than codes() because the report's context matters too: it names the
  // column whose value was dropped.
  auto lines = capture.sink->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, 34004);
  EXPECT_EQ(lines[0].contexts, platform::Array{Value("data")});
}

TEST_F(Store, Transactions) {
  Error outer;
  // Expectations inside the block prove nothing if the block never runs, so this flag is checked
  // afterwards.
  bool innerRan = false;
  ASSERT_TRUE(store->performTransactionWithError(&outer, [&] {
    Error inner;
    innerRan = true;
    // Transactions do not nest. The inner call fails at its begin, and that failure must not roll
    // back the outer transaction, whose row is counted below.
    EXPECT_FALSE(store->performTransactionWithError(&inner, [] { return true; }));
    EXPECT_EQ(inner.code, 3);
    EXPECT_EQ(inner.localizedDescription(), "Failed to begin transaction");
    // The outer transaction is still open and usable.
    add("in-outer", 1);
    return true;
  }));
  EXPECT_TRUE(innerRan);
  EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM items", {}, nullptr), Value(1));

  Error failed;
  // The row is written before the block returns false, so an unchanged count of 1 shows a real
  // rollback and not a write that never happened.
  EXPECT_FALSE(store->performTransactionWithError(&failed, [&] {
    add("rolled-back", 1);
    return false;
  }));
  EXPECT_EQ(failed.code, 3);
  EXPECT_EQ(failed.localizedDescription(), "Transaction failed");
  EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM items", {}, nullptr), Value(1));

  // An exception leaves through the store to the caller, with the transaction rolled back on the
  // way. The lambda states its return type because it has no return statement to deduce bool from.
  EXPECT_THROW((void)store->performTransactionWithError(nullptr, [&]() -> bool {
    add("thrown", 1);
    throw std::runtime_error("boom");
  }), std::runtime_error);
  EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM items", {}, nullptr), Value(1));
}

TEST_F(Store, StatementCacheReuseAndNestedUse) {
  add("a", 1);
  add("b", 2);
  const std::string byName = "SELECT count FROM items WHERE name = ?";
  std::uint64_t before = store->preparedStatementCount();
  // The value is bound as a parameter, so the text stays the same on each turn and one prepared
  // statement serves all five.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(store->numberForQuery(byName, {Value("b")}, nullptr), Value(2));
  }
  // Prepared once, then reset and rebound.
  EXPECT_EQ(store->preparedStatementCount() - before, 1u);
  // A literal condition is prepared afresh every time and never cached.
  std::size_t cached = store->cachedStatementCount();
  EXPECT_TRUE(store->numberForQuery("SELECT count FROM items WHERE name = 'a'", {}, nullptr));
  EXPECT_TRUE(store->numberForQuery("SELECT count FROM items WHERE name = 'b'", {}, nullptr));
  EXPECT_EQ(store->cachedStatementCount(), cached);

  // The same text used again from inside a row filter gets its own statement.
  const std::string rowsByCount = "SELECT name FROM items WHERE count >= ? ORDER BY name";
  std::vector<std::string> inner;
  // The outer statement is halfway through its rows while the filter runs. Sharing it would reset
  // and rebind it, and the outer read would lose its place and its parameter.
  auto outer = store->recordsForQuery(rowsByCount, {Value(1)}, nullptr, [&](std::int64_t, const MSRRecord&) {
    auto nested = store->recordsForQuery(rowsByCount, {Value(2)}, nullptr);
    if (nested) {
      for (const auto& r : *nested) inner.push_back(r.at("name").asString());
    }
    return true;
  });
  ASSERT_TRUE(outer);
  ASSERT_EQ(outer->size(), 2u);
  EXPECT_EQ((*outer)[0].at("name"), Value("a"));
  EXPECT_EQ((*outer)[1].at("name"), Value("b"));
  // The outer read visits a and b, and on each visit the nested query for count >= 2 finds just b,
  // hence b twice.
  EXPECT_EQ(inner, (std::vector<std::string>{"b", "b"}));
  EXPECT_TRUE(capture.sink->codes().empty());
}

TEST_F(Store, ChangeMarksMoveWithEveryChangeToTheirTable) {
  Error error;
  ASSERT_TRUE(store->ensureTableWithName("other", MSRColumnList{{"k", "INTEGER PRIMARY KEY"}}, {}, &error))
      << error.description();
  add("a", 1);
  // Holds the marks seen so far. A new mark is compared with all of them, not just the last, so a
  // mark that returned to an older value would be caught.
  std::set<std::uint64_t> seen;
  std::uint64_t mark = store->changeMarkForTable("items");
  seen.insert(mark);
  // Reads, and writes to another table, committed or not in a transaction, leave the mark alone.
  EXPECT_TRUE(store->numberForQuery("SELECT count(1) FROM items", {}, nullptr));
  EXPECT_TRUE(store->upsertRecord({{"k", Value(1)}}, "other", nullptr));
  EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
    return store->upsertRecord({{"k", Value(2)}}, "other", nullptr);
  }));
  EXPECT_EQ(store->changeMarkForTable("items"), mark);

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Order matters: b is added by the first case, updated by the second and deleted later. The
  // delete by condition matches no row, as a has count 2 by then, yet the mark must still move: a
  // new mark means "may have changed", not "did change". EXPECT_TRUE passes there because the
  // optional holds a 0.
  std::vector<Case> cases = {
      {"upsert", [&] { add("b", 2); }},
      {"update", [&] { EXPECT_TRUE(store->updateRecord({{"count", Value(3)}}, "items", "name", Value("b"), nullptr)); }},
      {"update all", [&] { EXPECT_TRUE(store->updateAllRecordsInTableWithName("items", "weight", Value(1.5), nullptr)); }},
      {"increase", [&] { EXPECT_TRUE(store->increaseColumn("count", 1, "items", "name = ?", {Value("a")}, nullptr)); }},
      {"delete one", [&] { EXPECT_TRUE(store->deleteRecordFromTableWithName("items", "name", Value("b"), nullptr)); }},
      {"delete by condition", [&] { EXPECT_TRUE(store->deleteRecordsFromTableWithName("items", "count > ?", {Value(100)}, nullptr)); }},
      {"delete all", [&] { EXPECT_TRUE(store->deleteAllRecordsFromTableWithName("items", nullptr)); }},
      // Whatever a rolled-back transaction wrote, to any table, is undone.
      {"rollback", [&] {
         // The block writes to other and then fails through "&& false". The mark of items must
         // move although items itself was not written.
         EXPECT_FALSE(store->performTransactionWithError(nullptr, [&] {
           return store->upsertRecord({{"k", Value(3)}}, "other", nullptr) && false;
         }));
       }},
      {"SQL as text", [&] { EXPECT_TRUE(store->executeSQL("CREATE INDEX items_count ON items (count)", nullptr)); }},
      {"another connection", [&] { EXPECT_EQ(test::Connection(file).exec("INSERT INTO items (name, count) VALUES ('c', 1)"), 0); }},
      {"reopened", [&] { EXPECT_TRUE(store->openAndValidateDatabase(nullptr)); }},
  };
  for (const Case& c : cases) {
    c.change();
    std::uint64_t after = store->changeMarkForTable("items");
    EXPECT_FALSE(seen.count(after)) << c.name;
    // A mark that moved on every call would pass the check above, so it is asked for a second time
    // without a change in between.
    EXPECT_EQ(store->changeMarkForTable("items"), after) << c.name << ": the mark holds until the next change";
    seen.insert(after);
  }

  // A closed store never answers the same mark twice; a store opened later repeats no earlier mark.
  store->closeDatabase();
  // With the file closed the store cannot tell whether the table changed, so two calls in a row
  // must differ and a cache keyed on the mark never finds a match.
  std::uint64_t closed = store->changeMarkForTable("items");
  EXPECT_NE(store->changeMarkForTable("items"), closed);
  seen.insert(closed);
  // A second store object on the same file. Its mark must be new as well, or data cached under the
  // first store could be taken for current.
  auto later = MSRSqliteStore::initWithDatabasePath(file, nullptr);
  ASSERT_TRUE(later);
  EXPECT_FALSE(seen.count(later->changeMarkForTable("items")));
}

TEST_F(Store, SqliteFailureContext) {
  Error error;
  // The table is missing, so SQLite fails while preparing, before anything runs. The message names
  // that operation.
  EXPECT_FALSE(store->executeSQL("INSERT INTO nowhere VALUES (1)", &error));
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(error.localizedDescription(),
            "Database operation \"prepare statement\" failed with sqlite code 1 and error message \"no such table: "
            "nowhere\"");
  // The context repeats the operation and SQLite's result code, here 1. Its last field is checked
  // by form alone: -1 or a run of digits.
  std::string context = error.userInfo["MSRMonitorContext"].asString();
  EXPECT_TRUE(std::regex_match(context, std::regex("prepare statement,1,A,(-1|[0-9]+)"))) << context;
}

TEST(StoreFile, GarbageIsMovedAsideAndAFreshFileOpens) {
  test::TempRoot root;
  std::string file = root.path + "/garbage.sql";
  {
    // The inner scope closes the stream, so the 4096 bytes are on file before the store opens it.
    std::ofstream out(file, std::ios::binary);
    out << std::string(4096, 'G');
  }
  Error error;
  auto store = MSRSqliteStore::initWithDatabasePath(file, &error);
  ASSERT_TRUE(store) << error.description();
  // The damaged file is kept byte for byte under a new name, while the original path gets a
  // working database.
  std::ifstream aside(file + ".corrupt", std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, std::string(4096, 'G'));
  struct stat st {};
  ASSERT_EQ(::stat((file + ".corrupt").c_str(), &st), 0);
  // The stream above created the file with the process's default permissions, yet both the moved
  // file and the new one must be readable and writable by their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(store->ensureTableWithName("t", MSRColumnList{{"a", "INTEGER"}}, {}, &error));
}

TEST(StoreFile, ALockedFileIsReportedAndLeftAlone) {
  test::TempRoot root;
  std::string file = root.path + "/locked.sql";
  test::Connection holder(file);
  ASSERT_EQ(holder.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (7);"), SQLITE_OK);
  // Held open with an uncommitted row across the attempt below, so the store meets a healthy
  // database that it cannot get into.
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE TRANSACTION"), SQLITE_OK);
  ASSERT_EQ(holder.exec("INSERT INTO t VALUES (8)"), SQLITE_OK);
  Error error;
  EXPECT_FALSE(MSRSqliteStore::initWithDatabasePath(file, &error));
  EXPECT_EQ(error.code, 3);
  EXPECT_NE(error.localizedDescription().find("database is locked"), std::string::npos) << error.description();
  ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
  // A lock passes, damage does not. Had the store taken the lock for corruption, it would have
  // moved the file aside and the rows 7 and 8 with it.
  EXPECT_FALSE(std::filesystem::exists(file + ".corrupt"));
  EXPECT_EQ(holder.rows("SELECT a FROM t ORDER BY a"), "7\n8\n");
  EXPECT_TRUE(MSRSqliteStore::initWithDatabasePath(file, &error));
}

TEST(StoreFile, FullDiskFailsTheWriteAndKeepsCommittedRows) {
  test::TempRoot root;
  std::string file = root.path + "/full.sql";
  Error error;
  auto store = MSRSqliteStore::initWithDatabasePath(file, &error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensureTableWithName("t", MSRColumnList{{"data", "BLOB NOT NULL"}}, {}, &error));
  ASSERT_TRUE(store->upsertRecord({{"data", Value(platform::Data(100, 1))}}, "t", &error));
  // The page limit belongs to a connection and is not stored in the file, so it has to be set on
  // the store's own handle. A 64 KiB blob needs about 16 pages of 4096 bytes, far above 3.
  ASSERT_EQ(sqlite3_exec(store->sqliteHandle(), "PRAGMA max_page_count = 3", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(store->upsertRecord({{"data", Value(platform::Data(64 * 1024, 2))}}, "t", &error));
  EXPECT_EQ(error.code, 3);
  std::string context = error.userInfo["MSRMonitorContext"].asString();
  // 13 is SQLITE_FULL. Preparing succeeded, so the failing operation is named as the execution of
  // the statement, unlike the missing table case.
  EXPECT_TRUE(std::regex_match(context, std::regex("execute statement,13,A,(-1|[0-9]+)"))) << context;
  EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM t", {}, nullptr), Value(1));
  ASSERT_EQ(sqlite3_exec(store->sqliteHandle(), "PRAGMA max_page_count = 100000", nullptr, nullptr, nullptr), SQLITE_OK);
  // The same write passes once there is room, so the failure left no open transaction or stuck
  // statement behind. The table has no key, so this adds a second row.
  EXPECT_TRUE(store->upsertRecord({{"data", Value(platform::Data(64 * 1024, 2))}}, "t", &error));
  EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM t", {}, nullptr), Value(2));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(StoreFile, ClosedStoreAndDeletion) {
  test::TempRoot root;
  std::string file = root.path + "/closed.sql";
  auto store = MSRSqliteStore::initWithDatabasePath(file, nullptr);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->closeAndDeleteDatabase());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + "-journal"));
  Error error;
  // No table t was ever made here. Code 2 and the message show that the closed state is noticed
  // before SQLite is asked about the table.
  EXPECT_FALSE(store->upsertRecord({{"a", Value(1)}}, "t", &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription(), "Upsert record failed. Database not open.");
  store->closeDatabase();  // nothing happens
}

}  // namespace
}  // namespace analytics
