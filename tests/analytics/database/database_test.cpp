/*
 * Runs the event database against SQLite files in a temporary root and inspects the results both
 * through its own methods and through a separate connection that reads the file directly. One
 * expected schema, written as text per table, is compared with a fresh file and with a file
 * upgraded from an older layout. Other tests put damaged or incompatible content at the database
 * path before opening, and check that it is moved aside under a .corrupt name. The rest cover
 * keyed reads and writes with row limits, stored value types, decoding of event parameters, and
 * reset.
 */
#include "analytics/database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "analytics/base/files.h"
#include "analytics/database/app_metadata.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/database/temp_root.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

// "name TYPE notnull pk" per column, as PRAGMA table_info reports them.
const std::map<std::string, std::string> kExpectedTables = {
    {"app_metadata",
     "last_bundle_index INTEGER 1 0,last_bundle_end_timestamp REAL 1 0,last_bundle_start_timestamp REAL 0 0,"
     "day INTEGER 0 0,daily_conversions_count INTEGER 0 0,daily_events_count INTEGER 0 0,"
     "daily_public_events_count INTEGER 0 0,daily_error_events_count INTEGER 0 0,remote_config_data BLOB 0 0,"
     "remote_config_timestamp REAL 0 0,daily_real_time_conversion_events_count INTEGER 0 0,"},
    {"raw_events_metadata", "metadata_fingerprint INTEGER 1 1,metadata BLOB 1 0,"},
    {"raw_events",
     "name TEXT 1 0,timestamp REAL 1 0,metadata_fingerprint INTEGER 1 0,data BLOB 1 0,is_realtime INTEGER 0 0,"},
    {"events",
     "name TEXT 1 1,lifetime_count INTEGER 1 0,current_bundle_count INTEGER 1 0,last_fire_timestamp REAL 1 0,"
     "last_bundled_timestamp REAL 0 0,last_sampled_complex_event_id INTEGER 0 0,last_sampling_rate INTEGER 0 0,"
     "last_exempt_from_sampling INTEGER 0 0,last_bundled_day INTEGER 0 0,current_session_count INTEGER 0 0,"},
    {"user_attributes", "name TEXT 1 1,set_timestamp REAL 1 0,value BLOB 1 0,origin TEXT 0 0,"},
    {"queue", "data BLOB 1 0,bundle_end_timestamp REAL 1 0,is_realtime INTEGER 0 0,retry_count INTEGER 0 0,"},
    {"event_filters",
     "audience_id INTEGER 1 1,filter_id INTEGER 1 2,event_name TEXT 1 0,data BLOB 1 0,session_scoped INTEGER 0 0,"},
    {"property_filters",
     "audience_id INTEGER 1 1,filter_id INTEGER 1 2,property_name TEXT 1 0,data BLOB 1 0,session_scoped INTEGER 0 0,"},
    {"audience_filter_values", "audience_id INTEGER 1 1,current_results BLOB 0 0,previous_results BLOB 0 0,"},
    {"purchase_transactions", "fingerprint TEXT 1 1,"},
    {"subscriptions", "subscription_id TEXT 1 1,"},
    {"conditional_properties",
     "name TEXT 1 1,origin TEXT 1 0,value BLOB 1 0,creation_timestamp REAL 1 0,active INTEGER 1 0,"
     "trigger_timeout REAL 1 0,triggered_timestamp REAL 1 0,time_to_live REAL 1 0,trigger_event_name TEXT 0 0,"
     "timed_out_event BLOB 0 0,triggered_event BLOB 0 0,expired_event BLOB 0 0,"},
    {"main_event_params", "event_id INTEGER 1 1,children_to_process INTEGER 1 0,main_event BLOB 1 0,"},
};

// Renders a table in the form of the expected strings. The connection gives one line per column
// with | between fields; each | becomes a space and each newline a comma, so
// metadata_fingerprint|INTEGER|1|1 turns into "metadata_fingerprint INTEGER 1 1,". That is why the
// expected strings end in a comma. A table that does not exist has no columns and gives an empty
// string, which fails the comparison.
std::string describe(test::Connection& c, const std::string& table) {
  // The column name notnull is quoted because NOTNULL is an SQLite keyword. pk is the column's
  // place in the primary key, counted from 1, or 0 outside it, so filter_id shows 2 in the filter
  // tables.
  std::string rows = c.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + table + "')");
  std::string out;
  for (char ch : rows) out += ch == '|' ? ' ' : ch == '\n' ? ',' : ch;
  return out;
}

// Opening is left to the tests, because several of them must put a file at the path first. The
// random source is fixed before the configuration is made and cleared at teardown.
class Database : public testing::Test {
 protected:
  void SetUp() override {
    MSRPersistedConfig::setRandomSource([] { return std::uint64_t{0}; });
    config = MSRPersistedConfig::initWithSuiteName("com.example.db-test");
    file = MSRApplicationSupportPath(kMSRDatabaseFileName);
  }
  void TearDown() override { MSRPersistedConfig::setRandomSource(nullptr); }
  // Each call makes a database on the same file name and configuration, so a test can drop one and
  // open the file again. Failure shows as null, with the details in the error if one is passed.
  std::shared_ptr<MSRDatabase> open(Error* error = nullptr) {
    return MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName, config, error);
  }

  test::TempRoot root;
  test::MonitorCapture capture;
  std::shared_ptr<MSRPersistedConfig> config;
  std::string file;
};

TEST_F(Database, FreshFileHasTheThirteenTables) {
  Error error;
  auto db = open(&error);
  ASSERT_TRUE(db) << error.description();
  test::Connection c(file);
  // The total catches extra tables, which the loop over the expected entries would miss.
  EXPECT_EQ(c.text("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "13");
  for (const auto& [table, expected] : kExpectedTables) EXPECT_EQ(describe(c, table), expected) << table;
  // The statement text is checked for one table with a two-column key, since the column listing
  // does not show the text itself.
  EXPECT_EQ(c.text("SELECT sql FROM sqlite_master WHERE name = 'event_filters'"),
            "CREATE TABLE event_filters ( audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, event_name TEXT "
            "NOT NULL, data BLOB NOT NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, filter_id))");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Creation also puts in the metadata row, with rowid 1. Its day is NULL, not 0.
  EXPECT_EQ(c.rows("SELECT rowid, last_bundle_index, last_bundle_end_timestamp, day FROM app_metadata"), "1|0|0.0|NULL\n");
}

TEST_F(Database, OldReleaseFileIsUpgradedWithEveryRow) {
  // SQLite creates a missing file but not a missing directory, so the parent must exist before the
  // plain connection opens.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  {
    test::Connection old(file);
    // Here raw_events has an INTEGER timestamp and no is_realtime, app_metadata and events lack
    // the later columns, and the other ten tables are absent. The enclosing block ends this
    // connection before the database opens the file.
    ASSERT_EQ(old.exec("CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint "
                       "INTEGER NOT NULL, data BLOB NOT NULL);"
                       "INSERT INTO raw_events VALUES ('_e', 1700000000, 5, x'0102'), ('_s', 1700000001, 6, x'03');"
                       "CREATE TABLE app_metadata ( last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL "
                       "NOT NULL);"
                       "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, 41, 9.5);"
                       "CREATE TABLE events ( name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
                       "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL);"
                       "INSERT INTO events VALUES ('_e', 3, 1, 2.5);"),
              SQLITE_OK);
  }
  Error error;
  auto db = open(&error);
  ASSERT_TRUE(db) << error.description();
  test::Connection c(file);
  for (const auto& [table, expected] : kExpectedTables) EXPECT_EQ(describe(c, table), expected) << table;
  // SQLite has no statement that changes a column's type in place, so the rows have to reach a
  // table with the new definition. typeof shows the conversion, 1700000000 coming back as
  // 1700000000.0, and the added is_realtime is NULL for old rows.
  EXPECT_EQ(c.rows("SELECT name, typeof(timestamp), timestamp, metadata_fingerprint, hex(data), is_realtime FROM "
                   "raw_events ORDER BY name"),
            "_e|real|1700000000.0|5|0102|NULL\n_s|real|1700000001.0|6|03|NULL\n");
  // The old row must survive; a default row in its place would read 0|0.0.
  EXPECT_EQ(c.rows("SELECT last_bundle_index, last_bundle_end_timestamp FROM app_metadata"), "41|9.5\n");
  EXPECT_EQ(c.rows("SELECT name, lifetime_count FROM events"), "_e|3\n");
  // The loop over expected tables would not notice an extra one, so a leftover copy is looked for
  // by name.
  EXPECT_EQ(c.text("SELECT count(*) FROM sqlite_master WHERE name = 'raw_events_old'"), "0");
  auto metadata = db->queryAppMetadata(&error);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->lastBundleIndex(), 41);

  // A second opening changes nothing.
  std::string schema = c.rows("SELECT sql FROM sqlite_master ORDER BY name");
  db.reset();
  ASSERT_TRUE(open(&error));
  EXPECT_EQ(c.rows("SELECT sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(c.text("SELECT count(*) FROM raw_events"), "2");
}

TEST_F(Database, GarbageFileIsMovedAsideAndReplaced) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  {
    // This text lacks the header an SQLite file starts with, so it cannot be read as a database.
    // The stream closes at the end of the block, which puts the bytes on disk before the open.
    std::ofstream out(file, std::ios::binary);
    out << "this is not a database, just bytes that happen to be here.............................";
  }
  Error error;
  auto db = open(&error);
  ASSERT_TRUE(db) << error.description();
  EXPECT_TRUE(std::filesystem::exists(file + ".corrupt"));
  test::Connection c(file);
  EXPECT_EQ(c.text("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "13");
}

TEST_F(Database, MissingRequiredColumnFailsCreationAndKeepsTheFileAside) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  {
    test::Connection old(file);
    // The table lacks data, which the schema declares NOT NULL, and the row already there has no
    // value for it. Unlike the garbage file, where the same call succeeds on a replacement, this
    // first open fails.
    ASSERT_EQ(old.exec("CREATE TABLE queue (bundle_end_timestamp REAL NOT NULL); INSERT INTO queue VALUES (1.0);"),
              SQLITE_OK);
  }
  Error error;
  EXPECT_FALSE(open(&error));
  auto lines = capture.sink->take();
  bool logged12002 = false, logged12047 = false;
  // Other lines may be logged too, so the two codes are searched for instead of comparing the
  // whole list. 12002 reports the failed step and 12047 names the table.
  for (const auto& l : lines) {
    if (l.code == 12002) {
      logged12002 = true;
      EXPECT_EQ(l.message, "Failed to create or validate required database tables (Init)");
    }
    if (l.code == 12047) {
      logged12047 = true;
      // ASSERT leaves the test here, because reading the first context of an empty list would be
      // out of range.
      ASSERT_EQ(l.contexts.size(), 2u);
      EXPECT_EQ(l.contexts[0], Value("queue"));
    }
  }
  EXPECT_TRUE(logged12002);
  EXPECT_TRUE(logged12047);
  // The file is moved, not deleted: its row can still be read under the .corrupt name, and the
  // free path lets the next open succeed.
  EXPECT_FALSE(std::filesystem::exists(file));
  {
    test::Connection aside(file + ".corrupt");
    EXPECT_EQ(aside.text("SELECT count(*) FROM queue"), "1");
  }
  // The next creation starts on an empty file.
  ASSERT_TRUE(open(&error)) << error.description();

  Error empty;
  // An empty name has its own code, 1, where the table and record failures in the later tests use
  // 2.
  EXPECT_FALSE(MSRDatabase::initWithDatabaseName("", config, &empty));
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.localizedDescription(), "Received empty database name in init");
}

TEST_F(Database, RowLimitsAndKeyedAccess) {
  auto db = open();
  ASSERT_TRUE(db);
  // The four columns given are the NOT NULL ones of events, so a row without one of them could not
  // be inserted.
  auto eventRow = [](const std::string& name, int count) {
    return MSRRecord{{"name", Value(name)},
                     {"lifetime_count", Value(count)},
                     {"current_bundle_count", Value(0)},
                     {"last_fire_timestamp", Value(1.5)}};
  };
  // One transaction covers the thousand inserts, which saves a commit per row. Returning false
  // marks it as failed, so a single refused insert ends the loop and fails the assertion.
  ASSERT_TRUE(db->performTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      std::string name = "e" + std::to_string(i);
      if (!db->upsertDataType(eventRow(name, i), kMSRTableEvents, "name", Value(name), kMSREventsRowLimit, nullptr)) {
        return false;
      }
    }
    return true;
  }));
  Error error;
  // The table now holds 1000 rows and a new key is refused. Writing e5 still works at the limit,
  // because its row exists and the number of rows does not grow.
  EXPECT_FALSE(db->upsertDataType(eventRow("e1000", 1), kMSRTableEvents, "name", Value("e1000"), kMSREventsRowLimit, &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  EXPECT_TRUE(db->upsertDataType(eventRow("e5", 99), kMSRTableEvents, "name", Value("e5"),
                                 kMSREventsRowLimit, &error));

  // Update: a missing key writes nothing.
  Error updateError;
  EXPECT_FALSE(db->updateDataType(MSRRecord{{"lifetime_count", Value(7)}}, kMSRTableEvents, "name", Value("nope"),
                                  &updateError));
  EXPECT_EQ(updateError.code, 2);
  EXPECT_EQ(updateError.localizedDescription(), "Failed to update record. Item doesn't exist");
  // The record may carry just the columns to change; the count of e6 goes from 6 to 7.
  EXPECT_TRUE(db->updateDataType(MSRRecord{{"lifetime_count", Value(7)}}, kMSRTableEvents, "name", Value("e6"), nullptr));

  using Block = MSRDatabase::DataTypeBlock<std::int64_t>;
  // A block turns one record into a value, or gives nullopt to refuse it. The reads below collect
  // the values into a vector.
  Block count = [](const MSRRecord& r, Error*) -> std::optional<std::int64_t> {
    return r.at("lifetime_count").longLongValue();
  };
  Block refuse = [](const MSRRecord&, Error*) -> std::optional<std::int64_t> { return std::nullopt; };
  EXPECT_EQ(db->dataTypesFromTableWithName<std::int64_t>(kMSRTableEvents, "name", Value("e5"), nullptr, count),
            (std::vector<std::int64_t>{99}));
  EXPECT_EQ(db->dataTypesFromTableWithName<std::int64_t>(kMSRTableEvents, "name", Value("e6"), nullptr, count),
            (std::vector<std::int64_t>{7}));
  Error refused;
  EXPECT_FALSE(db->dataTypesFromTableWithName<std::int64_t>(kMSRTableEvents, "name", Value("e5"), &refused, refuse));
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.localizedDescription(), "Failed to initialize data types from dictionaries");
  // The two reads treat a refusing block differently: the keyed read above fails as a whole, while
  // this one leaves refused rows out and answers with an empty list, not null.
  auto none = db->allDataTypesFromTableWithName<std::int64_t>(kMSRTableEvents, 10, nullptr, refuse);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The limit of three gives e0, e1 and e2, whose counts are their insertion numbers. The changed
  // rows e5 and e6 lie beyond them.
  auto first = db->allDataTypesFromTableWithName<std::int64_t>(kMSRTableEvents, 3, nullptr, count);
  EXPECT_EQ(first, (std::vector<std::int64_t>{0, 1, 2}));
  // A key without a row is a valid empty answer; null is kept for failure.
  auto nothing = db->dataTypesFromTableWithName<std::int64_t>(kMSRTableEvents, "name", Value("zz"), nullptr, count);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_F(Database, UserPropertyValuesKeepTheirSqlType) {
  auto db = open();
  ASSERT_TRUE(db);
  struct Case {
    std::shared_ptr<MSRValue> value;
    const char* type;
  };
  int i = 0;
  // The value column is declared BLOB, an affinity under which SQLite converts nothing, so a value
  // keeps the storage class it was bound with. The cases use separate rows, p0 to p2, and the type
  // is read from the file by another connection.
  for (const Case& c : {Case{MSRValue::initWithInt64(7), "integer"}, Case{MSRValue::initWithDouble(7.5), "real"},
                        Case{MSRValue::initWithString(Value("x")), "text"}}) {
    std::string name = "p" + std::to_string(i++);
    MSRRecord row{{"name", Value(name)}, {"set_timestamp", Value(1.0)}, {"value", MSRObjectFromValue(*c.value)}};
    ASSERT_TRUE(db->upsertDataType(row, kMSRTableUserAttributes, "name", Value(name), kMSRUserAttributesRowLimit, nullptr));
    test::Connection conn(file);
    EXPECT_EQ(conn.text("SELECT typeof(value) FROM user_attributes WHERE name = '" + name + "'"), c.type);
  }
}

TEST_F(Database, EventParametersFromStoredMessages) {
  // An empty name leaves the name field unset. The list elements are built that way, as they carry
  // members but no name of their own.
  auto param = [](const std::string& name) {
    auto p = MSRPBEventParam::initWithMessageInfo();
    if (!name.empty()) MSRPBSetString(*p, kMSRPBParamName, name);
    return p;
  };
  // A list parameter: two elements with members; one member holds members itself (dropped).
  auto element1 = param("");
  auto id = param("item_id");
  MSRPBSetString(*id, kMSRPBParamString, std::string("sku"));
  auto price = param("price");
  MSRPBSetDouble(*price, kMSRPBParamDouble, 9.5);
  auto deeper = param("deeper");
  auto leaf = param("leaf");
  MSRPBSetInt64(*leaf, kMSRPBParamInt, 1);
  MSRPBSetArray(*deeper, kMSRPBParamArray, platform::Array{Value(leaf)});
  // Lists decode one level deep: items holds elements, and elements hold plain members. As deeper
  // is a list inside an element, it is left out while item_id and price beside it still decode.
  MSRPBSetArray(*element1, kMSRPBParamArray, platform::Array{Value(id), Value(price), Value(deeper)});
  auto element2 = param("");
  auto quantity = param("quantity");
  MSRPBSetInt64(*quantity, kMSRPBParamInt, 2);
  MSRPBSetArray(*element2, kMSRPBParamArray, platform::Array{Value(quantity)});
  auto items = param("items");
  MSRPBSetArray(*items, kMSRPBParamArray, platform::Array{Value(element1), Value(element2)});

  Error error;
  auto decoded = MSREventParametersFromProto(items.get(), false, &error);
  ASSERT_TRUE(decoded) << error.description();
  auto list = (*decoded)["items"].objectAs<MSRValue>();
  ASSERT_TRUE(list);
  ASSERT_TRUE(list->isArray());
  auto elements = *list->arrayValue();
  ASSERT_EQ(elements.size(), 2u);
  const platform::Dictionary& first = elements[0].asDictionary();
  EXPECT_EQ(first.keys(), (std::vector<std::string>{"item_id", "price"}));
  EXPECT_EQ(*first["item_id"].objectAs<MSRValue>()->stringValue(), "sku");
  EXPECT_EQ(first["price"].objectAs<MSRValue>()->doubleValue(), 9.5);
  EXPECT_EQ(elements[1].asDictionary()["quantity"].objectAs<MSRValue>()->int64Value(), 2);

  // A float-only parameter has no value this system reads.
  auto floatMsg = MSRPBEventParam::initWithBuffer(std::vector<std::uint8_t>{0x0A, 0x01, 'f', 0x25, 0, 0, 0x80, 0x3F});
  ASSERT_TRUE(floatMsg);
  Error floatError;
  // The bytes do parse as a message, so the refusal comes from the decoding step: a name without a
  // supported value is an error, not an empty result.
  EXPECT_FALSE(MSREventParametersFromProto(floatMsg.get(), false, &floatError));
  EXPECT_EQ(floatError.code, 2);
  EXPECT_EQ(floatError.localizedDescription(), "Failed to parse invalid event params data");
  Error noName;
  // This parameter has neither a name nor a value, and the missing name is what gets reported.
  EXPECT_FALSE(MSREventParametersFromProto(param("").get(), false, &noName));
  EXPECT_EQ(noName.localizedDescription(), "Event parameter name is empty");
  Error noMessage;
  EXPECT_FALSE(MSREventParametersFromProto(nullptr, false, &noMessage));
  EXPECT_EQ(noMessage.localizedDescription(), "Failed to parse empty event params data");
}

TEST_F(Database, ResetRecreatesAnEmptyFile) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insertDataType(MSRRecord{{"fingerprint", Value("abc")}}, kMSRTablePurchaseTransactions, nullptr));
  Error error;
  ASSERT_TRUE(db->reset(&error)) << error.description();
  // The connection is opened after the reset, because an earlier one could still refer to the file
  // as it was before.
  test::Connection c(file);
  EXPECT_EQ(c.text("SELECT count(*) FROM purchase_transactions"), "0");
  // Only the inserted data is gone; the metadata row is present again, as in a fresh file.
  EXPECT_EQ(c.text("SELECT count(*) FROM app_metadata"), "1");
  Error insertError;
  // The same database object still answers after the reset, and an absent record is refused with
  // an error.
  EXPECT_FALSE(db->insertDataType(std::nullopt, kMSRTablePurchaseTransactions, &insertError));
  EXPECT_EQ(insertError.localizedDescription(), "Failed to insert empty record");
  // A block that returns false makes the whole call return false and log the failure, even though
  // no statement ran.
  EXPECT_FALSE(db->performTransaction([] { return false; }));
  bool logged = false;
  // The sink may also hold lines from opening and resetting, so the match needs both code and
  // text, and a match once found is kept.
  for (const auto& l : capture.sink->take()) logged = logged || (l.code == 12056 && l.message == "Transaction failed. Transaction failed");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace analytics
