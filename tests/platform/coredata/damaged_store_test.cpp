// Store files after a killed run and after damage: owner-only, checked after an unclean shutdown, and
// a damaged one moved aside for an empty store rather than used, whether the open, a later statement or
// the check after a clean shutdown finds it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/platform/coredata/store_fixture.h"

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
  const pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS leftover(x); INSERT INTO leftover VALUES(1);",
                 nullptr, nullptr, nullptr);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Overwrites one page of the file (4096 bytes from `page` × 4096) with a pattern.
void damagePage(const std::string& path, int page) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(page) * 4096);
  const std::string garbage(4096, '\xab');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// The page number (from 0) of the table's first leaf page, by key order.
int firstLeafPage(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  // Read-write, so that closing it takes its log away again and the store still looks cleanly closed.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt = nullptr;
  int page = -1;
  if (sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf' ORDER BY path LIMIT 1",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) page = sqlite3_column_int(stmt, 0) - 1;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return page;
}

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

}  // namespace
}  // namespace platform
