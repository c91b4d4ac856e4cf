// Store files after a killed run and after damage: owner-only (their log files too), checked after an
// unclean shutdown, and a damaged one moved aside for an empty store rather than used, whether the open,
// a later statement or the full check finds it; a check that cannot run condemns nothing, a file that
// cannot be moved is never used, and records held across a replacement are written whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/platform/coredata/store_fixture.h"
#include "tests/support/spawn.h"

namespace platform {
namespace {

mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A run that has the store open, commits a change (so the journal is left beside the file) and is
// killed with SIGKILL before it closes anything.
void killedWhileOpen(const std::string& path) {
  testspawn::SpawnOptions killedByItself;
  killedByItself.expectedSignals = {SIGKILL};
  const testspawn::Ending ended = testspawn::runForked(
      [&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS leftover(x); INSERT INTO leftover VALUES(1);",
                     nullptr, nullptr, nullptr);
        ::kill(::getpid(), SIGKILL);
        return 1;
      },
      killedByItself);
  ASSERT_TRUE(ended.signaled(SIGKILL));
}

// Overwrites one page of the file (4096 bytes from `page` × 4096) with a pattern.
void damagePage(const std::string& path, int page) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(page) * 4096);
  const std::string garbage(4096, '\xab');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// The page (from 0) of the table's first or last leaf, by key order (the last is where new rows go).
int leafPage(const std::string& path, const std::string& table, bool last) {
  sqlite3* db = nullptr;
  // Read-write, so that closing it takes its log away again and the store still looks cleanly closed.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt = nullptr;
  int page = -1;
  const std::string sql = std::string("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf' ORDER BY path") +
                          (last ? " DESC" : "") + " LIMIT 1";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) page = sqlite3_column_int(stmt, 0) - 1;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return page;
}

int firstLeafPage(const std::string& path, const std::string& table) { return leafPage(path, table, false); }
int lastLeafPage(const std::string& path, const std::string& table) { return leafPage(path, table, true); }

std::string readPage(const std::string& path, int page) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(page) * 4096);
  std::string bytes(4096, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void writePage(const std::string& path, int page, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(page) * 4096);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a pragma check answers on a connection of the test's own.
std::string pragmaCheck(const std::string& path, const char* pragma) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string answer = "(no answer)";
  if (sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return answer;
}

// While it lives, every connection the process opens refuses to run SQLite's checks, as when another
// process holds the log's index locks at the moment a check starts: the check cannot run, and says
// nothing about the file.
class ChecksCannotRun {
 public:
  ChecksCannotRun() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  ~ChecksCannotRun() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  ChecksCannotRun(const ChecksCannotRun&) = delete;
  ChecksCannotRun& operator=(const ChecksCannotRun&) = delete;

 private:
  static int refuse(void*, int action, const char* name, const char*, const char*, const char*) {
    const bool check = action == SQLITE_PRAGMA && name &&
                       (std::strcmp(name, "quick_check") == 0 || std::strcmp(name, "integrity_check") == 0);
    return check ? SQLITE_DENY : SQLITE_OK;
  }
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_set_authorizer(db, &refuse, nullptr);
    return SQLITE_OK;
  }
};

class DamagedStoreTest : public testing::StoreTest {
 protected:
  void fill() {
    for (int i = 0; i < 150; ++i) insertBook(*main_, i, "A title long enough to fill pages " + std::to_string(i), 2);
    ASSERT_TRUE(main_->save());
  }
  void close() {
    main_.reset();
    coordinator_.reset();
  }
};

TEST_F(DamagedStoreTest, TheStoreAndItsJournalAreOwnerOnly) {
  fill();
  EXPECT_EQ(permissionsOf(path_), 0600u);
  EXPECT_EQ(permissionsOf(path_ + "-wal"), 0600u);
  EXPECT_EQ(permissionsOf(path_ + "-shm"), 0600u);
  // A file an older run left readable to others is tightened at open.
  close();
  ::chmod(path_.c_str(), 0644);
  open();
  EXPECT_EQ(permissionsOf(path_), 0600u);
}

TEST_F(DamagedStoreTest, AfterAKillAnIntactStoreOpensWithItsRecords) {
  fill();
  close();
  killedWhileOpen(path_);
  ASSERT_TRUE(std::filesystem::exists(path_ + "-wal"));
  open();
  EXPECT_FALSE(coordinator_->damagedStoreError());
  EXPECT_EQ(fetch(*main_, "Book").size(), 150u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".damaged"));
}

TEST_F(DamagedStoreTest, ADamagedStoreMovesAsideAndAnEmptyOneTakesItsPlace) {
  struct Case {
    const char* name;
    bool killed;  // an unclean shutdown before the open
    int page;     // the page damaged
  };
  for (const Case& c : {Case{"a table page, then a kill", true, 3}, Case{"the header page", false, 0}}) {
    SCOPED_TRACE(c.name);
    open();
    fill();
    close();
    damagePage(path_, c.page);
    if (c.killed) killedWhileOpen(path_);

    open();  // succeeds: the application goes on with an empty store
    const auto damage = coordinator_->damagedStoreError();
    ASSERT_TRUE(damage);
    EXPECT_EQ(damage->code, 259);
    EXPECT_EQ(damage->localizedDescription().rfind("The store was damaged and has been moved to " + path_ + ".damaged", 0),
              0u)
        << damage->localizedDescription();
    EXPECT_TRUE(std::filesystem::exists(path_ + ".damaged"));
    EXPECT_TRUE(fetch(*main_, "Book").empty());
    insertBook(*main_, 1, "Fetched again");
    ASSERT_TRUE(main_->save());

    // The next launch finds a sound store and says nothing.
    open();
    EXPECT_FALSE(coordinator_->damagedStoreError());
    EXPECT_EQ(titles(fetch(*main_, "Book")), std::vector<std::string>{"Fetched again"});
    close();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + ".damaged" + suffix);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
  }
}

TEST_F(DamagedStoreTest, DamageAfterACleanCloseIsMetByAStatementOrByTheCheckAndReplacedOnce) {
  enum class Finder { Read, Check };
  struct Case {
    const char* name;
    Finder finder;
  };
  for (const Case& c : {Case{"a fetch meets it", Finder::Read}, Case{"the check finds it", Finder::Check}}) {
    SCOPED_TRACE(c.name);
    open();
    fill();
    close();
    const int page = firstLeafPage(path_, "Book");
    ASSERT_GT(page, 0);
    ASSERT_FALSE(std::filesystem::exists(path_ + "-wal"));  // a clean close
    damagePage(path_, page);

    open();  // no check after a clean close: the damage goes unseen until something reads the page
    EXPECT_FALSE(coordinator_->damagedStoreError()) << coordinator_->damagedStoreError()->localizedDescription();
    EXPECT_FALSE(coordinator_->storeCheckedAtOpen());
    std::vector<Error> heard;
    coordinator_->setDamageHandler([&](const Error& damage) { heard.push_back(damage); });

    switch (c.finder) {
      case Finder::Read: {
        Error error;
        EXPECT_FALSE(main_->executeFetchRequest(FetchRequest("Book", Predicate::equal("bookID", 7)), &error));
        EXPECT_NE(error.localizedDescription().find("malformed"), std::string::npos) << error.description();
        break;
      }
      case Finder::Check:
        EXPECT_FALSE(coordinator_->checkStoreIntegrity());
        break;
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].code, 259);
    EXPECT_EQ(heard[0].localizedDescription().rfind("The store was damaged and has been moved to " + path_ + ".damaged", 0), 0u)
        << heard[0].localizedDescription();
    EXPECT_TRUE(std::filesystem::exists(path_ + ".damaged"));

    // Everything after goes to the empty store in its place, and nothing is heard again.
    EXPECT_TRUE(fetch(*main_, "Book").empty());
    EXPECT_TRUE(coordinator_->checkStoreIntegrity());
    insertBook(*main_, 1, "Fetched again", 2);
    ASSERT_TRUE(main_->save());
    EXPECT_EQ(titles(fetch(*main_, "Book")), std::vector<std::string>{"Fetched again"});
    EXPECT_EQ(heard.size(), 1u);

    close();
    open();
    EXPECT_FALSE(coordinator_->damagedStoreError());
    EXPECT_EQ(titles(fetch(*main_, "Book")), std::vector<std::string>{"Fetched again"});
    close();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + ".damaged" + suffix);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
  }
}

TEST_F(DamagedStoreTest, TheCheckPassesASoundStoreWhileItIsInUse) {
  fill();
  std::vector<Error> heard;
  coordinator_->setDamageHandler([&](const Error& damage) { heard.push_back(damage); });
  EXPECT_TRUE(coordinator_->checkStoreIntegrity());
  insertBook(*main_, 900, "Saved after the check");
  ASSERT_TRUE(main_->save());
  EXPECT_EQ(fetch(*main_, "Book").size(), 151u);
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(std::filesystem::exists(path_ + ".damaged"));
}

TEST_F(DamagedStoreTest, ACheckThatCannotRunKeepsTheStoreAndSaysWhy) {
  fill();
  close();
  killedWhileOpen(path_);  // an unclean shutdown: the next open checks the file
  std::vector<Error> heard;
  {
    ChecksCannotRun refused;
    open();
    EXPECT_FALSE(coordinator_->damagedStoreError()) << coordinator_->damagedStoreError()->localizedDescription();
    const auto unchecked = coordinator_->uncheckedStoreError();
    ASSERT_TRUE(unchecked);
    EXPECT_NE(unchecked->localizedDescription().find(path_ + " could not be checked: not authorized"), std::string::npos)
        << unchecked->localizedDescription();
    EXPECT_FALSE(coordinator_->storeCheckedAtOpen());
    EXPECT_EQ(fetch(*main_, "Book").size(), 150u);

    // The full check, refused the same way: the store stays and no damage is heard of.
    coordinator_->setDamageHandler([&](const Error& damage) { heard.push_back(damage); });
    std::optional<Error> notChecked;
    EXPECT_TRUE(coordinator_->checkStoreIntegrity(&notChecked));
    ASSERT_TRUE(notChecked);
    EXPECT_NE(notChecked->localizedDescription().find("could not be checked"), std::string::npos);
  }
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(std::filesystem::exists(path_ + ".damaged"));

  // Once it can run, the check finds the store sound, and the store goes on with every record.
  std::optional<Error> notChecked;
  EXPECT_TRUE(coordinator_->checkStoreIntegrity(&notChecked));
  EXPECT_FALSE(notChecked);
  insertBook(*main_, 900, "Saved after the check");
  ASSERT_TRUE(main_->save());
  EXPECT_EQ(fetch(*main_, "Book").size(), 151u);
  EXPECT_TRUE(heard.empty());
}

TEST_F(DamagedStoreTest, ALeafThatWentBackToAnOlderVersionIsFoundByTheFullCheck) {
  fill();
  close();
  const int page = lastLeafPage(path_, "Chapter");
  ASSERT_GT(page, 0);
  const std::string older = readPage(path_, page);
  open();
  insertBook(*main_, 500, "Written last", 2);  // its chapters go to that leaf
  ASSERT_TRUE(main_->save());
  close();
  ASSERT_FALSE(std::filesystem::exists(path_ + "-wal"));
  ASSERT_NE(readPage(path_, page), older);
  writePage(path_, page, older);  // the disk gives the page back as it was before the last write
  // Each page is whole: the quick check passes the file, only the indexes remember the lost rows.
  ASSERT_EQ(pragmaCheck(path_, "PRAGMA quick_check(1)"), "ok");

  open();
  std::vector<Error> heard;
  coordinator_->setDamageHandler([&](const Error& damage) { heard.push_back(damage); });
  EXPECT_FALSE(coordinator_->checkStoreIntegrity());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].code, 259);
  EXPECT_NE(heard[0].localizedDescription().find("failed its check"), std::string::npos)
      << heard[0].localizedDescription();
  EXPECT_TRUE(std::filesystem::exists(path_ + ".damaged"));
  EXPECT_TRUE(fetch(*main_, "Chapter").empty());
}

TEST_F(DamagedStoreTest, RecordsHeldAcrossAReplacementAreSavedWhole) {
  fill();
  close();
  damagePage(path_, firstLeafPage(path_, "Book"));  // the first books; the last ones stay readable
  open();
  auto last = fetch(*main_, "Book", Predicate::equal("bookID", 149));
  auto before = fetch(*main_, "Book", Predicate::equal("bookID", 148));
  ASSERT_EQ(last.size(), 1u);
  ASSERT_EQ(before.size(), 1u);
  auto chapters = last[0]->orderedObjects("chapters");
  ASSERT_EQ(chapters.size(), 2u);
  std::vector<Error> heard;
  coordinator_->setDamageHandler([&](const Error& damage) { heard.push_back(damage); });
  EXPECT_FALSE(coordinator_->checkStoreIntegrity());
  ASSERT_EQ(heard.size(), 1u);

  // One changed field each: the rows are gone with the damaged file, so the save writes every field.
  last[0]->setValue("listened", 42.5);
  chapters[1]->setValue("title", "Renamed");
  // Only a to-many changed: no column of the book's row, but the row must be there all the same.
  auto added = main_->insertNewObject("Chapter");
  added->setValue("title", "Added");
  added->setObject("book", before[0]);
  ASSERT_TRUE(main_->save());

  close();
  open();
  auto books = fetch(*main_, "Book", std::nullopt, {SortDescriptor{"bookID", true}});
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books[0]->value("bookID").longLongValue(), 148);
  EXPECT_EQ(titles(books[0]->orderedObjects("chapters")), std::vector<std::string>{"Added"});
  EXPECT_EQ(books[1]->value("bookID").longLongValue(), 149);
  EXPECT_EQ(books[1]->value("title").stringValue(), "A title long enough to fill pages 149");
  EXPECT_EQ(books[1]->value("listened").doubleValue(), 42.5);
  EXPECT_EQ(titles(books[1]->orderedObjects("chapters")), std::vector<std::string>{"Renamed"});
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(DamagedStoreTest, SideFilesOfAnEarlierReplacementGoBeforeTheNextOne) {
  // The first replacement: a damaged store that another process has open, with a change in its log.
  // That process keeps the log from being folded in when the store closes, so it moves aside too.
  fill();
  close();
  damagePage(path_, firstLeafPage(path_, "Book"));
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  testspawn::Child other = testspawn::Child::fork([&] {
    ::close(ready[0]);
    ::close(release[1]);
    sqlite3* db = nullptr;
    sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; UPDATE Book SET title = 'Renamed' WHERE bookID = 149", nullptr, nullptr,
                 nullptr);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) return 1;
    static_cast<void>(::read(release[0], &byte, 1));  // until the test lets go
    return 0;
  });
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_TRUE(std::filesystem::exists(path_ + "-wal"));
  open();
  ::close(release[1]);
  ASSERT_TRUE(other.wait());
  ::close(ready[0]);
  ASSERT_TRUE(coordinator_->damagedStoreError());
  ASSERT_TRUE(std::filesystem::exists(path_ + ".damaged-wal"));

  // The second: a store closed cleanly, without a log. The first one's log must not stay beside it.
  insertBook(*main_, 1, "Second store", 2);
  ASSERT_TRUE(main_->save());
  close();
  damagePage(path_, 0);
  open();
  ASSERT_TRUE(coordinator_->damagedStoreError());
  EXPECT_EQ(readPage(path_ + ".damaged", 0), std::string(4096, '\xab'));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".damaged-wal"));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".damaged-shm"));
}

TEST_F(DamagedStoreTest, ADamagedFileThatCannotBeMovedAsideIsNeverUsed) {
  fill();
  close();
  // Something that is not a file holds the name the damaged store would move to.
  std::filesystem::create_directories(path_ + ".damaged/kept");

  // Found at open: the open fails and says why; the file stays as it was, unused.
  damagePage(path_, 0);
  {
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(testing::libraryModel());
    Error error;
    EXPECT_FALSE(coordinator->addSQLiteStore(path_, &error));
    EXPECT_NE(error.localizedDescription().find("could not be moved aside"), std::string::npos)
        << error.localizedDescription();
    EXPECT_FALSE(coordinator->hasStore());
    EXPECT_FALSE(coordinator->damagedStoreError());
  }
  EXPECT_EQ(readPage(path_, 0), std::string(4096, '\xab'));

  // Found during a run: the handler hears it once, and the coordinator goes on without a store.
  std::filesystem::remove(path_);
  open();
  fill();
  close();
  damagePage(path_, firstLeafPage(path_, "Book"));
  open();
  std::vector<Error> heard;
  coordinator_->setDamageHandler([&](const Error& damage) { heard.push_back(damage); });
  EXPECT_FALSE(coordinator_->checkStoreIntegrity());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(heard[0].localizedDescription().find("could not be replaced: The damaged store file"), std::string::npos)
      << heard[0].localizedDescription();
  EXPECT_FALSE(coordinator_->hasStore());
  Error error;
  EXPECT_FALSE(main_->executeFetchRequest(FetchRequest("Book"), &error));
  insertBook(*main_, 1000, "Not saved");
  EXPECT_FALSE(main_->save(&error));
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(DamagedStoreTest, ARunOnAReadOnlyStoreDoesNotStopTheNextOne) {
  fill();
  close();
  // Run as a user whose permissions count (the tests may run as root, who passes every check).
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    ASSERT_EQ(::chown(entry.path().c_str(), user, group), 0);
  }
  ASSERT_EQ(::chown(dir_.c_str(), user, group), 0);
  const testspawn::Ending ended = testspawn::runForked([&] {
    if (::geteuid() == 0 && (::setgid(group) != 0 || ::setuid(user) != 0)) return 3;
    ::chmod(path_.c_str(), 0400);
    {
      // The read-only run: whatever it manages, it leaves its files behind.
      PersistentStoreCoordinator readOnly(testing::libraryModel());
      static_cast<void>(readOnly.addSQLiteStore(path_));
    }
    ::chmod(path_.c_str(), 0600);
    PersistentStoreCoordinator next(testing::libraryModel());
    Error error;
    const bool opened = next.addSQLiteStore(path_, &error);
    if (!opened) std::fprintf(stderr, "%s\n", error.localizedDescription().c_str());
    return opened ? 0 : 1;
  });
  EXPECT_EQ(ended.exitCode(), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (std::filesystem::exists(path_ + suffix)) {
      EXPECT_EQ(permissionsOf(path_ + suffix), 0600u) << suffix;
    }
  }
}

}  // namespace
}  // namespace platform
