// The local lists' columns are indexed, and a store file written before the indexes existed gains them
// in place when it is opened, keeping its rows.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/data/records/pl_book.h"
#include "app/data/records/record_model.h"
#include "platform/coredata/context.h"

using namespace app;

namespace {

struct Local {
  const char* index;
  const char* where;  // the store's condition for the list
};
const std::vector<Local> kLocalLists = {
    {"Book_lastAccessMillis", "\"lastAccessMillis\" > ?"},  // recent
    {"Book_downloadStatus", "\"downloadStatus\" > ?"},      // downloaded
    {"Book_listenTimeSynced", "\"listenTimeSynced\" = ?"},  // unsynced
};

class RecordIndexesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "record-indexes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "Pelloran.sqlite").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<platform::ManagedObjectContext> open() {
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    platform::Error error;
    EXPECT_TRUE(coordinator->addSQLiteStore(path_, &error)) << error.description();
    return platform::ManagedObjectContext::mainQueueContext(coordinator);
  }

  // Every row of one column of a query, as another reader of the file sees it.
  std::vector<std::string> query(const std::string& sql, int column = 0) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> rows;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, column);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(RecordIndexesTest, AnOlderFileGainsTheLocalListIndexesAndKeepsItsBooks) {
  {
    auto context = open();
    auto book = context->insertNewObject<PLBook>(PLBook::kEntityName);
    book->setValue("bookID", 7);
    book->setValue("lastAccessMillis", 1000.0);
    ASSERT_TRUE(context->save());
  }
  // The file as the previous release left it.
  for (const auto& list : kLocalLists) query(std::string("DROP INDEX \"") + list.index + "\"");
  ASSERT_TRUE(query("SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'Book_downloadStatus'").empty());

  auto context = open();
  for (const auto& list : kLocalLists) {
    EXPECT_EQ(query(std::string("SELECT name FROM sqlite_master WHERE type = 'index' AND name = '") + list.index + "'"),
              std::vector<std::string>{list.index});
    // The list's query, as the store asks it, reads through its index instead of scanning the table.
    const auto plan =
        query(std::string("EXPLAIN QUERY PLAN SELECT \"_pk\", \"title\" FROM \"Book\" WHERE ") + list.where, 3);
    std::string text;
    for (const auto& line : plan) text += line + "\n";
    EXPECT_NE(text.find(list.index), std::string::npos) << text;
  }
  auto recent = context->executeFetchRequest(
      platform::FetchRequest(PLBook::kEntityName, platform::Predicate::greaterThan("lastAccessMillis", 0)));
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ(recent->front()->value("bookID").longLongValue(), 7);
}

}  // namespace
