/*
 * Runs the snapshot database against real SQLite files in a temporary container and checks what
 * ends up in its pending, activated and launched tables. Snapshots go in as pending rows, and an
 * activation splits them over the other two tables and clears the pending row it covers. The
 * fixture's helpers read whole tables back or plant rows the database would not write itself. The
 * later tests turn to the file: transactions, a file with foreign tables, a reset that cannot
 * succeed, and a process killed straight after a commit. Times come from the manual clock, so
 * limits can be tested to the second.
 */
#include "analytics/experiments/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "analytics/base/errors.h"
#include "analytics/messages/accessors.h"
#include "tests/analytics/experiments/experiments_fixture.h"
#include "tests/support/spawn.h"

namespace analytics::test {
namespace {

namespace fs = std::filesystem;
using Snapshots = std::vector<std::shared_ptr<MSRESnapshot>>;

// Each test opens its own database below the container root, so no rows pass from one test to the
// next.
class DatabaseTest : public ExperimentsTest {
 protected:
  // The folder "exp" is part of the path but not of the container setup; tests that put something
  // at this path before the first open create the folder themselves.
  std::string path() const { return root + "/exp/" + kMSREDatabaseFileName; }
  std::shared_ptr<MSREDatabase> open() { return MSREDatabase::initWithPath(path()); }

  // A failed query records a test failure and gives an empty list; rows that were read but do not
  // decode give an empty list too. Tests that expect rows therefore check the size before they
  // index.
  Snapshots read(MSREDatabase& db, const char* table) {
    platform::Error error;
    auto rows = db.allDataTypesFromTableWithName(table, kMSREDatabaseReadLimit, &error);
    EXPECT_TRUE(rows) << error.description();
    auto snapshots = rows ? MSREDatabaseSnapshotsFromRows(*rows) : std::nullopt;
    return snapshots.value_or(Snapshots{});
  }
  // Writes a row as another program would (NULL mark allowed).
  void writeRow(MSREDatabase& db, const std::string& sdk, const platform::Data& blob, double timestamp,
                platform::Value manual) {
    // The row goes straight to the store, past the snapshot type, so the blob may be undecodable
    // and the mark may be missing.
    MSRRecord record{{"sdk_name", platform::Value(sdk)},
                     {"snapshotProto", platform::Value(blob)},
                     {"timestamp", platform::Value(timestamp)}};
    // A nil mark is left out of the record, which leaves the column NULL; that is a different
    // state from a stored 0.
    if (!manual.isNil()) record["manually_activated"] = manual;
    platform::Error error;
    // ASSERT macros return from the enclosing function, so this helper has to return void, and a
    // failure here does not by itself stop the calling test.
    ASSERT_TRUE(db.sqliteStore()->upsertRecord(record, kMSREPendingSnapshotTable, &error)) << error.description();
  }
};

// Activation at time t removes the SDK's pending row when that row is not newer than t. A newer
// row is a later fetch that has not been activated yet, and it has to survive.
TEST_F(DatabaseTest, ActivationSplitsLaunchedFromActivatedAndClearsOlderPendingRows) {
  auto db = open();
  ASSERT_TRUE(db);
  const double t = now();
  struct Case {
    double pendingTime;
    bool pendingStays;
  };
  // With activation at t, rows stamped t - 1 and t go and the row stamped t + 1 stays, so the
  // comparison includes equality.
  for (const Case& c : {Case{t - 1, false}, Case{t, false}, Case{t + 1, true}}) {
    // Empties all the tables, so that the sizes checked below belong to this case alone.
    db->reset();
    // Experiment 0 is the one that ends up in the launched table; 7 and 9 go to the activated
    // table, each with its flags.
    auto pending = makeSnapshot("sdk", {{0, {{"base", std::int64_t{1}}}}, {7, {{"a", "x"}}}, {9, {{"b", 2.5}}}},
                                c.pendingTime);
    platform::Error error;
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({pending}, &error));
    ASSERT_TRUE(db->activateSnapshot(pending, t, &error)) << error.description();

    auto launched = read(*db, kMSRELaunchedSnapshotTable);
    auto activated = read(*db, kMSREActivatedSnapshotTable);
    ASSERT_EQ(launched.size(), 1u);
    ASSERT_EQ(activated.size(), 1u);
    EXPECT_EQ(experimentIDsOf(launched[0]), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(experimentIDsOf(activated[0]), (std::vector<std::int32_t>{7, 9}));
    // Both new rows carry the activation time t, not the pending row's own time, which differs
    // from t in two of the three cases.
    EXPECT_EQ(launched[0]->timestamp(), t);
    EXPECT_EQ(activated[0]->timestamp(), t);
    EXPECT_EQ(activated[0]->SDKName(), "sdk");
    EXPECT_EQ(MSRPBFlagValue(activated[0]->flagByName("b").get()), platform::Value(2.5));
    EXPECT_EQ(read(*db, kMSREPendingSnapshotTable).size(), c.pendingStays ? 1u : 0u) << c.pendingTime - t;
  }
}

// An empty snapshot has nothing to write to the activated or launched table. The rows already
// there must stay and not be overwritten with empty ones.
TEST_F(DatabaseTest, ASnapshotWithoutExperimentsOnlyRemovesThePendingRow) {
  auto db = open();
  ASSERT_TRUE(db);
  platform::Error error;
  // Fills the activated and launched tables first; no pending row is needed for an activation to
  // succeed.
  ASSERT_TRUE(db->activateSnapshot(makeSnapshot("sdk", {{0, {{"f", std::int64_t{1}}}}, {3, {{"g", "y"}}}}), now(), &error));
  auto empty = makeSnapshot("sdk", {}, now());
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots({empty}, &error));
  ASSERT_TRUE(db->activateSnapshot(empty, now(), &error));
  EXPECT_TRUE(read(*db, kMSREPendingSnapshotTable).empty());
  EXPECT_EQ(read(*db, kMSREActivatedSnapshotTable).size(), 1u);
  EXPECT_EQ(read(*db, kMSRELaunchedSnapshotTable).size(), 1u);
}

// Age is counted from the activation time, and the limit is 3 * 24 * 3600 = 259200 seconds.
// Launched rows have no such limit.
TEST_F(DatabaseTest, StaleActivatedRowsGoAtThreeDaysLaunchedRowsStay) {
  auto db = open();
  ASSERT_TRUE(db);
  struct Case {
    double age;
    bool kept;
  };
  // At exactly 259200 seconds the row is already deleted, one second earlier it is kept. The
  // manual clock stands still between the calls, so the boundary is exact.
  for (const Case& c : {Case{259200, false}, Case{259199, true}, Case{400000, false}, Case{0, true}}) {
    db->reset();
    platform::Error error;
    // Backdating the activation gives both rows the wanted age without moving the clock.
    ASSERT_TRUE(db->activateSnapshot(makeSnapshot("sdk", {{0, {{"f", std::int64_t{1}}}}, {5, {{"g", "y"}}}}),
                                     now() - c.age, &error));
    ASSERT_TRUE(db->deleteStaleActivatedSnapshots(&error));
    EXPECT_EQ(read(*db, kMSREActivatedSnapshotTable).size(), c.kept ? 1u : 0u) << c.age;
    EXPECT_EQ(read(*db, kMSRELaunchedSnapshotTable).size(), 1u) << c.age;
  }
}

// Three pending rows differ in their mark: 1, 0 and NULL. The one marked 0 is activated, the other
// two stay pending.
TEST_F(DatabaseTest, AutomaticActivationTakesUnmarkedRowsAtTheirOwnTime) {
  auto db = open();
  ASSERT_TRUE(db);
  // Lies in the past, so that the check on the activated row can tell the row's own time from the
  // current time.
  const double fetched = now() - 500;
  // The blob holds the same SDK name as the column it is stored beside, and one experiment whose
  // flag value repeats its ID.
  auto blob = [](const std::string& sdk, std::int32_t id) {
    return *makeSnapshot(sdk, {{id, {{"f", std::int64_t{id}}}}})->proto()->protoBuffer();
  };
  writeRow(*db, "manual", blob("manual", 1), fetched, platform::Value(1));
  writeRow(*db, "automatic", blob("automatic", 2), fetched, platform::Value(0));
  writeRow(*db, "unmarked", blob("unmarked", 3), fetched, platform::Value());

  platform::Error error;
  ASSERT_TRUE(db->activatePendingSnapshotsAutomatically(&error)) << error.description();
  auto activated = read(*db, kMSREActivatedSnapshotTable);
  ASSERT_EQ(activated.size(), 1u);
  EXPECT_EQ(activated[0]->SDKName(), "automatic");
  // An automatic activation takes over the time stored in the pending row; now() would be 500
  // seconds later.
  EXPECT_EQ(activated[0]->timestamp(), fetched);
  std::vector<std::string> left;
  for (const auto& s : read(*db, kMSREPendingSnapshotTable)) {
    // The suffix shows the mark as it reads back after decoding, where NULL and 0 look the same.
    left.push_back(s->SDKName() + (s->manuallyActivated() ? ":1" : ":0"));
  }
  // A NULL mark reads back as "not manual" but is never selected.
  EXPECT_EQ(left, (std::vector<std::string>{"manual:1", "unmarked:0"}));
}

TEST_F(DatabaseTest, RowsThatDoNotDecodeFailTheReadAndTheAutomaticActivation) {
  auto db = open();
  ASSERT_TRUE(db);
  // The bytes announce a field of 127 bytes and then supply one, so decoding has to fail. The mark
  // 0 makes the row a candidate for automatic activation.
  writeRow(*db, "broken", platform::Data{0x0A, 0x7F, 0x01}, now(), platform::Value(0));
  platform::Error error;
  EXPECT_FALSE(db->fetchAllPendingSnapshots(&error));
  EXPECT_FALSE(db->activatePendingSnapshotsAutomatically(&error));
  // The undecodable row is reported in the library's own domain with code 2, not as an SQLite
  // error.
  EXPECT_EQ(error.domain, kMSRErrorDomain);
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription(), "Received an invalid snapshot from database");
}

// Bad arguments on an open database give error code 1 with a fixed text. Compare the closed
// database further down, where the same arguments set no error at all.
TEST_F(DatabaseTest, ArgumentErrors) {
  auto db = open();
  ASSERT_TRUE(db);
  struct Case {
    std::function<bool(platform::Error*)> call;
    std::string description;
  };
  const Case cases[] = {
      {[&](platform::Error* e) { return db->activateSnapshot(nullptr, now(), e); }, "Received nil pending snapshot"},
      {[&](platform::Error* e) { return db->deleteActivatedExperimentsOfSDKName("", e); }, "Received empty SDK Name"},
  };
  for (const auto& c : cases) {
    platform::Error error;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription(), c.description);
  }
  // An empty path is refused before there is a database that could report it, so the refusal shows
  // as a null pointer and a log line.
  EXPECT_FALSE(MSREDatabase::initWithPath(""));
  EXPECT_TRUE(sink->logged(810000));
}

// The pending table holds one row per SDK name, and each delete call touches a single table. The
// steps build on each other, so their order matters.
TEST_F(DatabaseTest, UpsertReplacesPerSDKAndDeletesTargetOneTable) {
  auto db = open();
  ASSERT_TRUE(db);
  platform::Error error;
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots(
      {makeSnapshot("a", {{1, {{"f", "old"}}}}), makeSnapshot("b", {{2, {{"f", "b"}}}})}, &error));
  // Writes "a" a second time with another experiment and the manual mark; both must replace the
  // old row's content, while "b" is left alone.
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots({makeSnapshot("a", {{3, {{"f", "new"}}}}, 0, true)}, &error));
  auto pending = read(*db, kMSREPendingSnapshotTable);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]->SDKName(), "b");  // the replaced row is a new row
  EXPECT_EQ(pending[1]->SDKName(), "a");
  EXPECT_EQ(experimentIDsOf(pending[1]), (std::vector<std::int32_t>{3}));
  EXPECT_TRUE(pending[1]->manuallyActivated());

  ASSERT_TRUE(db->activateSnapshot(makeSnapshot("a", {{0, {{"f", "l"}}}, {4, {{"f", "x"}}}}), now(), &error));
  ASSERT_TRUE(db->deletePendingExperimentsOfSDKName("b", &error));
  // Takes the activated row of "a" and must leave its launched row, which the next check still
  // finds.
  ASSERT_TRUE(db->deleteActivatedExperimentsOfSDKName("a", &error));
  EXPECT_TRUE(read(*db, kMSREActivatedSnapshotTable).empty());
  EXPECT_EQ(read(*db, kMSRELaunchedSnapshotTable).size(), 1u);
  ASSERT_TRUE(db->deleteLaunchedExperimentSDKName("a", &error));
  EXPECT_TRUE(read(*db, kMSRELaunchedSnapshotTable).empty());

  // Reads honour the row limit in rowid order.
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots(
      {makeSnapshot("c", {{1, {}}}), makeSnapshot("d", {{1, {}}}), makeSnapshot("e", {{1, {}}})}, &error));
  // Three rows are stored and the limit is 2. That the first is "c" also shows that no older row
  // is left: "a" went with its activation and "b" with its delete.
  auto rows = db->allDataTypesFromTableWithName(kMSREPendingSnapshotTable, 2, &error);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at("sdk_name").stringValue(), "c");
}

TEST_F(DatabaseTest, TransactionsCommitOnYesAndRollBackOnNo) {
  auto db = open();
  ASSERT_TRUE(db);
  // The rollback runs first: its row must be gone again, and the commit that follows then leaves
  // exactly one row. In the other order the second check could not tell the two apart.
  for (bool commit : {false, true}) {
    // The block's answer decides between commit and rollback and is also what the call returns.
    EXPECT_EQ(db->performTransaction([&] {
      platform::Error error;
      EXPECT_TRUE(db->upsertPendingExperimentSnapshots({makeSnapshot("t", {{1, {}}})}, &error));
      return commit;
    }),
              commit);
    EXPECT_EQ(read(*db, kMSREPendingSnapshotTable).size(), commit ? 1u : 0u);
  }
  EXPECT_TRUE(sink->logged(810007));
}

TEST_F(DatabaseTest, AFileWhoseTablesDoNotValidateIsMovedAsideAndMadeAnew) {
  fs::create_directories(fs::path(path()).parent_path());
  {
    // Plants a valid SQLite file that has a table of the expected name but with an unrelated
    // column, so opening the file works and the table check does not.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, "CREATE TABLE pending_snapshot_table (unrelated TEXT NOT NULL);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Closed before the database under test opens the same path, so this handle holds neither a
    // lock nor the file.
    sqlite3_close(handle);
  }
  // The open that finds the bad file still fails; it only clears the path by renaming the file to
  // ".corrupt". The next open then starts with a new file.
  EXPECT_FALSE(open());
  EXPECT_TRUE(sink->logged(810002));
  EXPECT_TRUE(sink->logged(810004));
  EXPECT_TRUE(fs::exists(path() + ".corrupt"));
  EXPECT_FALSE(fs::exists(path()));

  auto db = open();
  ASSERT_TRUE(db);
  struct stat info {};
  ASSERT_EQ(stat(path().c_str(), &info), 0);
  // The new file can be read and written by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  platform::Error error;
  EXPECT_TRUE(db->upsertPendingExperimentSnapshots({makeSnapshot("sdk", {{1, {}}})}, &error));
}

TEST_F(DatabaseTest, AfterAFailedResetEveryCallAnswersNoWithoutAnError) {
  auto db = open();
  ASSERT_TRUE(db);
  platform::Error error;
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots({makeSnapshot("sdk", {{1, {}}})}, &error));
  // The folder becomes a plain file: the store cannot be made again.
  const fs::path folder = fs::path(path()).parent_path();
  // Removing the folder under the open database and putting a file of the same name there means
  // that no database file can be created at the path.
  fs::remove_all(folder);
  std::ofstream(folder.string()) << "not a folder";
  db->reset();
  EXPECT_TRUE(sink->logged(810006));
  EXPECT_FALSE(db->isOpen());

  // Stays unset through all the calls below. Those with a null snapshot or an empty name would set
  // code 1 on an open database, so the check for an open store comes before the argument checks.
  platform::Error none;
  EXPECT_FALSE(db->fetchAllActivatedSnapshots(&none));
  EXPECT_FALSE(db->upsertPendingExperimentSnapshots({makeSnapshot("sdk", {{1, {}}})}, &none));
  EXPECT_FALSE(db->activateSnapshot(nullptr, now(), &none));
  EXPECT_FALSE(db->activatePendingSnapshotsAutomatically(&none));
  EXPECT_FALSE(db->deleteStaleActivatedSnapshots(&none));
  EXPECT_FALSE(db->deleteActivatedExperimentsOfSDKName("", &none));
  EXPECT_FALSE(db->performTransaction([] { return true; }));
  EXPECT_FALSE(none.isSet());
}

// Every commit is flushed to the write-ahead log: an activation committed by a run that is then killed
// is there at the next open, and a reset leaves nothing of the old rows behind.
TEST_F(DatabaseTest, ACommittedActivationOutlivesAKillAndAResetForgetsItForGood) {
  fs::create_directories(fs::path(path()).parent_path());
  // The child is meant to die from SIGKILL, so that ending is declared as expected.
  testspawn::SpawnOptions killedByItself;
  killedByItself.expectedSignals = {SIGKILL};
  const testspawn::Ending killed = testspawn::runForked(
      [&] {
        auto db = MSREDatabase::initWithPath(path());
        // The pending time 100 lies before the activation time 200, so the activation also removes
        // the pending row.
        auto pending = makeSnapshot("sdk", {{0, {{"base", std::int64_t{1}}}}, {7, {{"a", "x"}}}}, 100);
        // Nothing is killed unless the open, the upsert and the committed transaction all
        // succeeded. A failure ends in the return below, and the parent's check for the signal
        // then fails.
        const bool written = db && db->upsertPendingExperimentSnapshots({pending}, nullptr) &&
                             db->performTransaction([&] { return db->activateSnapshot(pending, 200, nullptr); });
        if (written) ::kill(::getpid(), SIGKILL);  // no close, no checkpoint
        return 1;
      },
      killedByItself);
  ASSERT_TRUE(killed.signaled(SIGKILL)) << killed.status;
  // SQLite removes the log when the last connection closes cleanly; its presence shows that the
  // child ended without a close and the data still has to come from the log.
  EXPECT_TRUE(fs::exists(path() + "-wal"));

  auto db = open();
  ASSERT_TRUE(db);
  // Gives the first column of the first row as text, or an empty string when the statement does
  // not prepare or returns no row.
  auto pragma = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string answer;
    if (sqlite3_prepare_v2(db->sqliteStore()->sqliteHandle(), sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      // Copied into the string before the statement is finalized, because SQLite's text pointer is
      // not valid after that.
      answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return answer;
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "2");  // FULL: the log is flushed at every commit
  auto activated = read(*db, kMSREActivatedSnapshotTable);
  ASSERT_EQ(activated.size(), 1u);
  EXPECT_EQ(experimentIDsOf(activated[0]), (std::vector<std::int32_t>{7}));
  EXPECT_EQ(read(*db, kMSRELaunchedSnapshotTable).size(), 1u);
  EXPECT_TRUE(read(*db, kMSREPendingSnapshotTable).empty());

  db->reset();
  EXPECT_TRUE(read(*db, kMSREActivatedSnapshotTable).empty());
  // Drops the pointer and so closes this connection, unlike the reset of the database itself two
  // steps earlier. The reopen then shows that the old rows do not come back from the file or its
  // log.
  db.reset();
  db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(read(*db, kMSREActivatedSnapshotTable).empty());
  EXPECT_TRUE(read(*db, kMSRELaunchedSnapshotTable).empty());
}

}  // namespace
}  // namespace analytics::test
