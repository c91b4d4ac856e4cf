// Two coordinators over one store file, as two processes sharing the container, and a connection of
// the test's own for looking at (and writing to) the file directly.
#pragma once

#include <sqlite3.h>

#include "store_fixture.h"

namespace platform::testing {

// Runs statements on a connection of the test's own; answers the first column of the last row.
inline std::string runSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  std::string answer = "(none)";
  char* message = nullptr;
  const int rc = sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "(null)";
        return 0;
      },
      &answer, &message);
  if (rc != SQLITE_OK) answer = std::string("error: ") + (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
  return answer;
}

class SharedFileTest : public StoreTest {
 protected:
  // The other writer: a coordinator of its own over the same file.
  void openOther() {
    otherCoordinator_ = std::make_shared<PersistentStoreCoordinator>(libraryModel());
    Error error;
    ASSERT_TRUE(otherCoordinator_->addSQLiteStore(path_, &error)) << error.description();
    other_ = ManagedObjectContext::mainQueueContext(otherCoordinator_);
  }
  void TearDown() override {
    other_.reset();
    otherCoordinator_.reset();
    StoreTest::TearDown();
  }

  std::shared_ptr<ManagedObject> book(ManagedObjectContext& context, int bookID) {
    auto found = fetch(context, "Book", Predicate::equal("bookID", bookID));
    EXPECT_EQ(found.size(), 1u) << "book " << bookID;
    return found.empty() ? nullptr : found[0];
  }

  std::string count(const std::string& table, const std::string& where = "1") {
    return runSQL(path_, "SELECT count(*) FROM \"" + table + "\" WHERE " + where);
  }

  std::shared_ptr<PersistentStoreCoordinator> otherCoordinator_;
  std::shared_ptr<ManagedObjectContext> other_;
};

}  // namespace platform::testing
