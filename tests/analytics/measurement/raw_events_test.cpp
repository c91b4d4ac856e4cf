/*
 * Tests the raw event store: events go in as a row with name, time and metadata fingerprint beside
 * an encoded message, and come back as event records grouped by fingerprint. One group of tests
 * writes through the insert functions and checks the stored bytes, the order, the limits and the
 * round trip. Another writes encoded rows directly, to show which foreign or damaged rows are
 * converted, cleaned or dropped. The rest cover deletion by use, count and age, with the limit
 * taken from the remote configuration and the time from the manual clock.
 */
#include "analytics/measurement/raw_events.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "analytics/messages/accessors.h"
#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Array;
using platform::Error;
using platform::Value;

// Gives the tests two ways to write: `insert` takes the normal path through an `MSREvent`, while
// `insertRow` can store content that path would not produce.
class RawEvents : public test::MeasurementFixture {
 protected:
  // The origin is fixed to "app" and the previous timestamp to 0; the tests that need other values
  // call `MSREvent::init` themselves.
  std::shared_ptr<MSREvent> event(const std::string& name, double timestamp, Dictionary parameters = {}) {
    return MSREvent::init("app", true, name, timestamp, 0, parameters);
  }
  // The fingerprint need not belong to stored metadata; several tests use made-up ones such as 11
  // and 22.
  void insert(const std::string& name, double timestamp, std::int64_t fingerprint, bool realtime = false) {
    Error error;
    ASSERT_TRUE(insertRawEvent(*db, event(name, timestamp), fingerprint, realtime, &error)) << error.description();
  }
  // Stores a raw row directly, as an older or damaged writer might have left it.
  void insertRow(const std::string& name, double timestamp, std::int64_t fingerprint, const std::string& text) {
    // The text is encoded by the protoc helper and not by the message classes under test, so it
    // can hold repeated, nameless or valueless parameters.
    auto bytes = test::protocEncode("Event", text);
    test::Connection c(file);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c.db, "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) VALUES (?,?,?,?)",
                       -1, &s, nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes while binding, so the statement
    // does not depend on the buffers of the caller.
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 2, timestamp);
    sqlite3_bind_int64(s, 3, fingerprint);
    sqlite3_bind_blob(s, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  // The count comes back as text, so it is compared with strings such as "3".
  std::string count() { return test::Connection(file).text("SELECT count(*) FROM raw_events"); }
};

TEST_F(RawEvents, MetadataIsStoredOncePerFingerprint) {
  auto metadata = MSRPBMeasurementBundle::initWithBuffer(
      test::protocEncode("MeasurementBundle", R"(platform: "ios" os_version: "17.1" app_id: "com.example")"));
  ASSERT_TRUE(metadata);
  Error error;
  ASSERT_TRUE(insertIfNotExistsRawEventMetadata(*db, *metadata, &error)) << error.description();
  // The second insert of the same content succeeds without adding a row, so callers need not check
  // first.
  ASSERT_TRUE(insertIfNotExistsRawEventMetadata(*db, *metadata, &error));
  test::Connection c(file);
  EXPECT_EQ(c.text("SELECT count(*) FROM raw_events_metadata"), "1");

  // The key: MD5 bytes 8-15 of the encoding, big-endian, signed.
  auto bytes = *metadata->protoBuffer();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &digestLength, EVP_md5(), nullptr), 1);
  std::uint64_t low = 0;
  // Each step moves the earlier bytes up by 8 bits, so `digest[8]` ends as the highest byte and
  // `digest[15]` as the lowest; bytes 01 02 would give 0x0102. The key is worked out here
  // independently of the store.
  for (int i = 8; i < 16; ++i) low = (low << 8) | digest[i];
  // SQLite integers are signed 64-bit, so a key with its top bit set is stored, and printed below,
  // as a negative number.
  auto fingerprint = static_cast<std::int64_t>(low);
  EXPECT_EQ(c.text("SELECT metadata_fingerprint FROM raw_events_metadata"), std::to_string(fingerprint));

  auto back = queryRawEventsMetadataWithFingerprint(*db, fingerprint, &error);
  ASSERT_TRUE(back);
  EXPECT_EQ(test::protocDecodeRaw(*back->protoBuffer()), test::protocDecodeRaw(bytes));
  Error none;
  // The neighbouring key has no row. That gives no metadata and leaves the code at 0; a fresh
  // `Error` is used so that nothing earlier can affect the check.
  EXPECT_FALSE(queryRawEventsMetadataWithFingerprint(*db, fingerprint + 1, &none));
  EXPECT_EQ(none.code, 0);

  // Unused metadata goes; metadata in use stays.
  insert("my_event", 1700000000, fingerprint);
  // The event inserted just above carries this fingerprint, and that reference alone keeps the
  // metadata row.
  EXPECT_TRUE(deleteUnusedRawEventsMetadata(*db, &error));
  EXPECT_EQ(c.text("SELECT count(*) FROM raw_events_metadata"), "1");
  // Deleting by fingerprint does not ask about use: the event is still stored, yet its metadata
  // goes. Checking first is up to the caller.
  EXPECT_TRUE(deleteRawEventMetadataWithMetadataFingerprint(*db, fingerprint, &error));
  EXPECT_EQ(c.text("SELECT count(*) FROM raw_events_metadata"), "0");
}

TEST_F(RawEvents, EmptyTableAnswers) {
  Error error;
  // The yes/no questions answer with an optional: false is an answer, while an empty optional is
  // kept for errors.
  EXPECT_EQ(isRawEventsTableEmpty(*db, &error), std::optional<bool>(true));
  EXPECT_EQ(containsRealtimeRawEventsWithError(*db, &error), std::optional<bool>(false));
  EXPECT_EQ(containsRawEventWithMetadataFingerprint(*db, 5, &error), std::optional<bool>(false));
  // These two have no value to give for an empty table, so absence is the normal answer, and the
  // code of 0 below tells it from a failure.
  EXPECT_FALSE(queryLatestRawEventTime(*db, &error));
  EXPECT_FALSE(nextMetadataFingerprintToProcess(*db, &error));
  EXPECT_EQ(error.code, 0);
  auto events = rawEventsWithMetadataFingerprint(*db, 5, &error, nullptr);
  // An unknown fingerprint gives an empty list, unlike a fingerprint whose only row is bad, which
  // gives no list at all.
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

TEST_F(RawEvents, InsertAndQuestions) {
  // The newest time belongs to the second row and not the last, so a query that took the last row
  // for the latest event would fail.
  insert("a", 1700000001.5, 11, false);
  insert("b", 1700000003.25, 22, true);
  insert("c", 1700000002, 11, false);
  Error error;
  EXPECT_EQ(isRawEventsTableEmpty(*db, &error), std::optional<bool>(false));
  EXPECT_EQ(containsRealtimeRawEventsWithError(*db, &error), std::optional<bool>(true));
  EXPECT_EQ(containsRawEventWithMetadataFingerprint(*db, 22, &error), std::optional<bool>(true));
  EXPECT_EQ(queryLatestRawEventTime(*db, &error), std::optional<double>(1700000003.25));
  // The next fingerprint is that of the lowest row ID: row 1 has 11. Once row 1 is deleted, row 2
  // comes first and the answer is 22, although row 3 still waits with 11.
  EXPECT_EQ(nextMetadataFingerprintToProcess(*db, &error), std::optional<std::int64_t>(11));
  ASSERT_TRUE(deleteRawEventsWithMaxRowID(*db, 1, &error));
  EXPECT_EQ(nextMetadataFingerprintToProcess(*db, &error), std::optional<std::int64_t>(22));

  // The stored blob is the Event without its name.
  test::Connection c(file);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(c.db, "SELECT data, is_realtime, typeof(timestamp) FROM raw_events WHERE name = 'b'", -1, &s,
                     nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // The blob is copied while the statement is alive, since its memory goes away with the finalize
  // call.
  std::vector<std::uint8_t> blob(static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0)),
                                 static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0)) + sqlite3_column_bytes(s, 0));
  EXPECT_EQ(sqlite3_column_int(s, 1), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), "real");
  sqlite3_finalize(s);
  // The origin is stored as an ordinary parameter named "_o", and 1700000003.25 seconds become
  // 1700000003250 milliseconds. The name "b" is found only in its column, and a previous timestamp
  // of 0 leaves no field behind.
  EXPECT_EQ(test::protocDecodeRaw(blob), "1 {\n  1: \"_o\"\n  2: \"app\"\n}\n3: 1700000003250\n");
}

TEST_F(RawEvents, ReadBackInRowOrderWithLimitAndFilter) {
  Error error;
  // A single transaction spares a commit for each of the 1005 inserts. Returning false on a failed
  // insert rolls the whole batch back, and the assertion then stops the test.
  ASSERT_TRUE(db->performTransaction([&] {
    for (int i = 0; i < 1005; ++i) {
      if (!insertRawEvent(*db, event("e" + std::to_string(i), 1700000000 + i, Dictionary{{"n", Value(i)}}), 7, false,
                          &error)) {
        return false;
      }
    }
    return true;
  }));
  auto all = rawEventsWithMetadataFingerprint(*db, 7, &error, nullptr);
  ASSERT_TRUE(all);
  // One read returns at most 1000 rows, lowest row IDs first, so e0 to e999 come back and the last
  // five are left out.
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front()->rowID(), 1);
  EXPECT_EQ(all->back()->rawEvent()->name(), "e999");
  EXPECT_EQ(all->back()->metadataFingerprint(), 7);
  auto first = all->front()->rawEvent();
  EXPECT_EQ(first->origin(), "app");
  EXPECT_EQ(first->timestamp(), 1700000000);
  EXPECT_EQ(first->parameter("n")->int64Value(), 0);

  std::vector<std::int64_t> seen;
  // The callback is asked before a row is added and can end the read. It accepts indexes 0 to 2
  // and refuses 3, so three events come back but four indexes are seen; index 4 is not offered, so
  // a refusal stops the read instead of skipping one row.
  auto some = rawEventsWithMetadataFingerprint(*db, 7, &error, [&](std::int64_t index, const MSRRecord&) {
    seen.push_back(index);
    return index < 3;
  });
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 3u);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST_F(RawEvents, StoredRowsConvertOrAreDropped) {
  // A later parameter of one name replaces the earlier; the name and time come from the columns.
  insertRow("named", 1700000010, 3, R"(name: "ignored" timestamp_millis: 1 previous_timestamp_millis: 2500
      params { name: "_o" string_value: "auto" } params { name: "x" int_value: 1 } params { name: "x" int_value: 2 }
      params { name: "items" param_value { param_value { name: "item_id" string_value: "a" } } })");
  Error error;
  auto events = rawEventsWithMetadataFingerprint(*db, 3, &error, nullptr);
  ASSERT_TRUE(events);
  // The message says "ignored" and 1 millisecond, while the columns say "named" and 1700000010;
  // the columns win. The previous timestamp has no column and is taken from the message, 2500
  // milliseconds becoming 2.5 seconds.
  ASSERT_EQ(events->size(), 1u);
  auto e = (*events)[0]->rawEvent();
  EXPECT_EQ(e->name(), "named");
  EXPECT_EQ(e->timestamp(), 1700000010);
  EXPECT_EQ(e->previousTimestamp(), 2.5);
  EXPECT_EQ(e->origin(), "auto");
  EXPECT_EQ(e->parameter("x")->int64Value(), 2);
  // One outer `param_value` is one item, and its inner named values are the members of that item.
  EXPECT_EQ(e->parameter("items")->arrayValue()->size(), 1u);

  struct Case {
    const char* what;
    const char* text;
    std::int64_t code;
    const char* message;
  };
  // These rows decode as messages but do not make a valid event: the origin has to be there and be
  // a string, and a named parameter has to have a value.
  const Case cases[] = {
      {"origin not a string", R"(params { name: "_o" int_value: 1 })", 2,
       "Cannot create an event from database. Origin parameter is not a string"},
      {"no origin", R"(params { name: "x" int_value: 1 })", 2,
       "Cannot create an event from database. Missing origin parameter"},
      {"parameter without value", R"(params { name: "_o" string_value: "app" } params { name: "x" })", 2,
       "Failed to parse event params from data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The position in the array gives every case its own fingerprint, 100 to 102, so a read finds
    // just the row of that case.
    std::int64_t fp = 100 + (&c - cases);
    insertRow("bad", 1700000000, fp, c.text);
    Error e2;
    // When the only row of a fingerprint is bad, the read fails with the error of that row instead
    // of giving an empty list.
    EXPECT_FALSE(rawEventsWithMetadataFingerprint(*db, fp, &e2, nullptr));
    EXPECT_EQ(e2.code, c.code);
    EXPECT_EQ(e2.localizedDescription(), c.message);
  }
  // A good row next to a bad one: the good one comes back.
  insertRow("good", 1700000000, 100, R"(params { name: "_o" string_value: "app" })");
  // Fingerprint 100 now has two rows, the one whose origin is not a string and the good one. One
  // usable row is enough for the read to succeed, and the bad one is left out of the list.
  auto mixed = rawEventsWithMetadataFingerprint(*db, 100, &error, nullptr);
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ((*mixed)[0]->rawEvent()->name(), "good");

  // The conversion of a single record is called directly here, to reach states a table row would
  // not show: no record at all, and a record without its row ID.
  Error e3;
  EXPECT_FALSE(rawEventDataFromDictionary(nullptr, &e3));
  EXPECT_EQ(e3.localizedDescription(), "Received empty dictionary for getting raw event data");
  MSRRecord noRowID{{"data", Value(platform::Data{1})}, {"metadata_fingerprint", Value(1)}};
  EXPECT_FALSE(rawEventDataFromDictionary(&noRowID, &e3));
  EXPECT_EQ(e3.localizedDescription(), "Unable to find row ID in the database dictionary");
  // All the columns are there, but the two bytes do not decode as a message, which gives a code of
  // its own, 3, instead of the 2 for a bad origin or parameter.
  MSRRecord garbage{{"rowid", Value(1)}, {"data", Value(platform::Data{0xff, 0xff})}, {"metadata_fingerprint", Value(1)}};
  EXPECT_FALSE(rawEventDataFromDictionary(&garbage, &e3));
  EXPECT_EQ(e3.code, 3);
}

// What is written comes back as the same record: the parameters, their order, the flags, the times.
TEST_F(RawEvents, StoredEventsReadBackAsWritten) {
  // The prices are 0, 1.5 and 3 as doubles, so whole and fractional values both pass through the
  // nested form.
  Array items;
  for (int i = 0; i < 3; ++i) {
    items.push_back(Value(Dictionary{{"item_id", Value("id" + std::to_string(i))}, {"price", Value(i * 1.5)},
                                     {"quantity", Value(i)}}));
  }
  // The values are picked for what a round trip could lose. 9007199254740993 is 2^53+1, which a
  // double cannot hold, so a detour through floating point would change it. There are also a
  // non-ASCII letter, an empty string, a negative number and nested items. The times end in .25 or
  // .5 or are whole, so milliseconds hold them exactly and they can be compared for equality.
  std::vector<std::shared_ptr<MSREvent>> written = {
      MSREvent::init("app", true, "purchase", 1700000000.25, 1699999999.5,
                     Dictionary{{"items", Value(items)}, {"value", Value(12.5)}, {"currency", Value("EUR")},
                                {"_c", Value(1)}}),
      MSREvent::init("app+tgm", true, "my_event", 1700000001, 0,
                     Dictionary{{"text", Value("caf\u00e9")}, {"n", Value(-7)}, {"big", Value(9007199254740993LL)},
                                {"empty", Value("")}, {"didezidi_x", Value(1)}}),
      MSREvent::init("auto", false, "_vs", 1700000002, 0,
                     Dictionary{{"_sn", Value("Home")}, {"_si", Value(3)}, {"_ev", Value(std::string(300, 'e'))}}),
  };
  // The flags are set on the events alone. The insert below passes false for realtime every time,
  // so the flag of the second event has to come back from the event itself.
  written[1]->setRealtime(true);
  written[2]->setDebug(true);
  Error error;
  for (const auto& e : written) {
    // Checks that `init` accepted the parameters before the event is dereferenced.
    ASSERT_TRUE(e);
    ASSERT_TRUE(insertRawEvent(*db, e, 9, false, &error)) << error.description();
  }
  auto back = rawEventsWithMetadataFingerprint(*db, 9, &error, nullptr);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(written[i]->name());
    const auto& e = (*back)[i]->rawEvent();
    EXPECT_EQ(e->origin(), written[i]->origin());
    EXPECT_EQ(e->timestamp(), written[i]->timestamp());
    EXPECT_EQ(e->previousTimestamp(), written[i]->previousTimestamp());
    // Comparing the key lists checks the order of the parameters too, which a lookup by name would
    // not notice.
    EXPECT_EQ(e->parameters().keys(), written[i]->parameters().keys());
    EXPECT_EQ(e->description(), written[i]->description());
    EXPECT_EQ(e->storedData(), written[i]->storedData());
    EXPECT_EQ(e->isConversion(), written[i]->isConversion());
    EXPECT_EQ(e->isRealtime(), written[i]->isRealtime());
    EXPECT_EQ(e->isDebug(), written[i]->isDebug());
  }
}

// Rows of shapes this code does not write (other writers, damage) still read as the message runtime
// reads them; rows of the written shape whose parameters no longer pass are cleaned on the way in.
TEST_F(RawEvents, RowsOfOtherShapesAndUncleanRows) {
  // Every row needs an origin to convert at all. The trailing space lets further text be appended
  // directly.
  const std::string origin = R"(params { name: "_o" string_value: "app" } )";
  struct Case {
    const char* what;
    std::string text;
    const char* parameters;  // the record's parameters, as their description
  };
  // For repeated names the last one counts, in the event and inside an item. Of two values in one
  // parameter the integer is used, 4 and not 1.5. Empty items and nameless members vanish, so the
  // first items case leaves one item with k = 2. A refused parameter is replaced by `_err` with
  // the reason and `_ev` with its name; for the 257-character text `_el` gives the length as well.
  const Case cases[] = {
      {"two origins: the last one", R"(params { name: "_o" string_value: "auto" } )" + origin,
       "{\n    _o = app;\n}"},
      {"a float next to an integer", origin + R"(params { name: "f" float_value: 1.5 int_value: 4 })",
       "{\n    _o = app;\n    f = 4;\n}"},
      {"an unused field", origin + R"(unused_5: 3 params { name: "a" int_value: 1 })",
       "{\n    _o = app;\n    a = 1;\n}"},
      {"items: empty, nameless and named members",
       origin + R"(params { name: "items" param_value { }
           param_value { param_value { int_value: 1 } param_value { name: "k" int_value: 2 } } })",
       "{\n    _o = app;\n    items = \"(\\n        {\\n        k = 2;\\n    }\\n)\";\n}"},
      {"a member repeated in an item: the last one",
       origin + R"(params { name: "items" param_value { param_value { name: "k" int_value: 1 }
           param_value { name: "k" int_value: 2 } } })",
       "{\n    _o = app;\n    items = \"(\\n        {\\n        k = 2;\\n    }\\n)\";\n}"},
      {"a bad name is removed with its error", origin + R"(params { name: "bad-name" int_value: 1 })",
       "{\n    _err = 3;\n    _ev = \"bad-name\";\n    _o = app;\n}"},
      {"a value too long is removed", origin + R"(params { name: "t" string_value: ")" + std::string(257, 't') + "\" }",
       "{\n    _el = 257;\n    _err = 4;\n    _ev = t;\n    _o = app;\n}"},
  };
  Error error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at 200 so that each case reads back its own row only.
    std::int64_t fp = 200 + (&c - cases);
    insertRow("my_event", 1700000000, fp, c.text);
    auto events = rawEventsWithMetadataFingerprint(*db, fp, &error, nullptr);
    // Cleaning is not a failure: the event is returned without the offending parameter.
    ASSERT_TRUE(events) << error.description();
    ASSERT_EQ(events->size(), 1u);
    // The description prints `_err` and `_ev` before `_o` even though the origin came first in the
    // row, so this compares names and values but not their order.
    EXPECT_EQ((*events)[0]->rawEvent()->parameters().description(), c.parameters);
  }
}

TEST_F(RawEvents, AbsoluteLimit) {
  // Installs the limit through the current remote configuration, which the deletion reads for
  // itself; the fixture removes it after the test.
  useSettings(test::setting("measurement.store.max_stored_events_per_app", "3"));
  for (int i = 0; i < 5; ++i) insert("e" + std::to_string(i), 1700000000, 1);
  Error error;
  // The deletion goes below the limit to make room for the event about to be stored: with a limit
  // of 3, two of the five rows stay, so 5-2=3 are deleted, oldest row IDs first. Inserting e5 then
  // brings the table to exactly 3.
  EXPECT_EQ(deleteRawEventsOverAbsoluteLimit(*db, &error), std::optional<std::int64_t>(3));
  insert("e5", 1700000000, 1);
  EXPECT_EQ(test::Connection(file).rows("SELECT name FROM raw_events ORDER BY rowid"), "e3\ne4\ne5\n");

  useSettings(test::setting("measurement.store.max_stored_events_per_app", "0"));
  // With a limit of 0 there is no room to make: the three remaining rows are all deleted and the
  // returned count is 3.
  EXPECT_EQ(deleteRawEventsOverAbsoluteLimit(*db, &error), std::optional<std::int64_t>(3));
  EXPECT_EQ(count(), "0");
}

TEST_F(RawEvents, StaleDeletionOnTheManualClock) {
  double now = clock->now();
  insert("now", now, 1);
  insert("past", now - 10, 2);
  insert("future", now + 10, 3);
  Error error;
  // A negative age is refused before anything is deleted, as the unchanged count shows.
  EXPECT_FALSE(deleteStaleRawEventsDataOlderThanMaxAge(*db, -1, &error));
  EXPECT_EQ(error.localizedDescription(), "Cannot delete stale raw events given negative time period");
  EXPECT_EQ(count(), "3");
  // Age is measured in both directions from the current time. The rows at 10 seconds before and 10
  // seconds after lie exactly on the limit and stay, so only a distance greater than the limit is
  // stale.
  EXPECT_TRUE(deleteStaleRawEventsDataOlderThanMaxAge(*db, 10, &error));
  EXPECT_EQ(count(), "3");
  // With an age of 0 both of them are beyond the limit, the one in the future included; only the
  // row stamped with the current time has a distance of 0 and remains.
  EXPECT_TRUE(deleteStaleRawEventsDataOlderThanMaxAge(*db, 0, &error));
  EXPECT_EQ(test::Connection(file).rows("SELECT name FROM raw_events"), "now\n");
}

}  // namespace
}  // namespace analytics
