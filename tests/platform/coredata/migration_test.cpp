#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/coredata/errors.h"
#include "store_fixture.h"

namespace platform::testing {
namespace {

void runSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

class MigrationTest : public StoreTest {
 protected:
  // Each case starts from a file of its own making.
  void SetUp() override {
    StoreTest::SetUp();
    main_.reset();
    coordinator_.reset();
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-wal");
    std::filesystem::remove(path_ + "-shm");
  }

  bool attach(Error* error) { return attachAt(path_, error); }
  bool attachAt(const std::string& path, Error* error = nullptr) {
    coordinator_ = std::make_shared<PersistentStoreCoordinator>(libraryModel(2));
    main_ = ManagedObjectContext::mainQueueContext(coordinator_);
    return coordinator_->addSQLiteStore(path, error);
  }
};

TEST_F(MigrationTest, AnOlderFileKeepsItsRowsAndGainsTheNewTablesAndColumns) {
  runSQL(path_,
         "CREATE TABLE \"Book\" (\"_pk\" INTEGER PRIMARY KEY AUTOINCREMENT, \"bookID\" INTEGER, \"title\" TEXT);"
         "INSERT INTO \"Book\" (\"bookID\", \"title\") VALUES (1, 'Old One'), (2, 'Old Two');"
         "PRAGMA user_version = 1;");
  Error error;
  ASSERT_TRUE(attach(&error)) << error.description();

  auto books = fetch(*main_, "Book", std::nullopt, {{"bookID", true}});
  ASSERT_EQ(titles(books), (std::vector<std::string>{"Old One", "Old Two"}));
  EXPECT_TRUE(books[0]->value("rating").isNil());
  EXPECT_TRUE(books[0]->orderedObjects("chapters").empty());

  // New columns and tables take data; new rows never reuse an old key.
  books[0]->setValue("rating", 3.5);
  auto added = insertBook(*main_, 3, "New", 2);
  ASSERT_TRUE(main_->save(&error)) << error.description();
  EXPECT_GT(added->objectID().number(), books[1]->objectID().number());
  open();
  auto again = fetch(*main_, "Book", std::nullopt, {{"bookID", true}});
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0]->value("rating").doubleValue(), 3.5);
  EXPECT_EQ(again[2]->orderedObjects("chapters").size(), 2u);
}

TEST_F(MigrationTest, AFileThatCannotBeOpenedLeavesTheStoreUnattached) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::int64_t code;
    bool untouched = false;  // not one byte written, and nothing made beside it
  };
  // A file that is not a database at all is damage, not a store of another kind: it moves aside for an
  // empty store (see damaged_store_test.cpp). These are stores this model must not touch.
  const std::vector<Case> cases = {
      {"newer schema", [](const std::string& path) { runSQL(path, "PRAGMA user_version = 9;"); },
       NSPersistentStoreIncompatibleVersionHashError, true},
      {"table without a primary key",
       [](const std::string& path) { runSQL(path, "CREATE TABLE \"Book\" (\"bookID\" INTEGER);"); }, NSMigrationError},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    c.make(path_);
    const auto bytes = [&] {
      std::ifstream file(path_, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const std::string before = bytes();
    Error error;
    EXPECT_FALSE(attach(&error)) << c.name;
    EXPECT_EQ(error.domain, NSCocoaErrorDomain) << c.name;
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_FALSE(error.localizedDescription().empty()) << c.name;
    EXPECT_FALSE(coordinator_->hasStore()) << c.name;
    EXPECT_FALSE(main_->executeFetchRequest(FetchRequest("Book")).has_value()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path_ + ".damaged")) << c.name;  // kept where it is
    if (c.untouched) {
      main_.reset();
      coordinator_.reset();
      EXPECT_EQ(bytes(), before) << c.name;
      for (const char* side : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(std::filesystem::exists(path_ + side)) << c.name << side;
      }
    }
  }
  std::filesystem::remove(path_);
  std::ofstream(path_) << std::string(4096, 'x');
  Error error;
  EXPECT_TRUE(attach(&error)) << error.description();
  EXPECT_TRUE(coordinator_->damagedStoreError());
  EXPECT_TRUE(std::filesystem::exists(path_ + ".damaged"));
}

// A file that holds the model already is only read at its open: it opens, and its records read, while
// another connection holds the file's write lock, and on a disk with no room left (a small file system of
// its own, filled; where mounting one is not allowed, that case is skipped).
TEST_F(MigrationTest, AFileThatHoldsTheModelOpensWithoutWriting) {
  const auto make = [&](const std::string& path) {
    ASSERT_TRUE(attachAt(path));
    insertBook(*main_, 1, "Kept", 2);
    Error error;
    ASSERT_TRUE(main_->save(&error)) << error.description();
    main_.reset();
    coordinator_.reset();
  };
  const auto opensAndReads = [&](const std::string& path) {
    Error error;
    EXPECT_TRUE(attachAt(path, &error)) << error.description();
    const bool read = coordinator_->hasStore() && titles(fetch(*main_, "Book")) == std::vector<std::string>{"Kept"};
    main_.reset();
    coordinator_.reset();
    return read;
  };
  {
    SCOPED_TRACE("another connection writing");
    make(path_);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(opensAndReads(path_));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  {
    SCOPED_TRACE("a full disk");
    const std::filesystem::path small = dir_ / "small";
    std::filesystem::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1048576,mode=0700") != 0) {
      GTEST_SKIP() << "no right to mount a small file system here (it takes root)";
    }
    const std::string path = (small / "Library.sqlite").string();
    make(path);
    // Another process of the container has the file open: its log stays beside it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM \"Book\"", nullptr, nullptr, nullptr), SQLITE_OK);
    // Every block taken: a write that needs one more fails.
    const int fd = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string chunk(std::size_t{1} << 16, 'f');
    for (std::size_t size = chunk.size(); fd >= 0 && size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) > 0) {
      }
    }
    if (fd >= 0) ::close(fd);
    struct statvfs room {};
    ASSERT_EQ(::statvfs(small.c_str(), &room), 0);
    ASSERT_EQ(room.f_bavail, 0u);
    EXPECT_TRUE(opensAndReads(path));
    sqlite3_close(other);
    ::umount2(small.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace platform::testing
