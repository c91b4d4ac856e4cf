#include <sqlite3.h>

#include <fstream>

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

  bool attach(Error* error) {
    coordinator_ = std::make_shared<PersistentStoreCoordinator>(libraryModel(2));
    main_ = ManagedObjectContext::mainQueueContext(coordinator_);
    return coordinator_->addSQLiteStore(path_, error);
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
  };
  // A file that is not a database at all is damage, not a store of another kind: it moves aside for an
  // empty store (see damaged_store_test.cpp). These are stores this model must not touch.
  const std::vector<Case> cases = {
      {"newer schema", [](const std::string& path) { runSQL(path, "PRAGMA user_version = 9;"); },
       NSPersistentStoreIncompatibleVersionHashError},
      {"table without a primary key",
       [](const std::string& path) { runSQL(path, "CREATE TABLE \"Book\" (\"bookID\" INTEGER);"); }, NSMigrationError},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    c.make(path_);
    Error error;
    EXPECT_FALSE(attach(&error)) << c.name;
    EXPECT_EQ(error.domain, NSCocoaErrorDomain) << c.name;
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_FALSE(error.localizedDescription().empty()) << c.name;
    EXPECT_FALSE(coordinator_->hasStore()) << c.name;
    EXPECT_FALSE(main_->executeFetchRequest(FetchRequest("Book")).has_value()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path_ + ".damaged")) << c.name;  // kept where it is
  }
  std::filesystem::remove(path_);
  std::ofstream(path_) << std::string(4096, 'x');
  Error error;
  EXPECT_TRUE(attach(&error)) << error.description();
  EXPECT_TRUE(coordinator_->damagedStoreError());
  EXPECT_TRUE(std::filesystem::exists(path_ + ".damaged"));
}

}  // namespace
}  // namespace platform::testing
