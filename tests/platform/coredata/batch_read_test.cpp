// Reading many records at once: to-many relations in one batch, the weak registry staying near the
// records someone holds, and the reads of a private-queue block sharing one read transaction.
#include <sqlite3.h>

#include <set>

#include "store_fixture.h"

namespace platform::testing {
namespace {

using BatchReadTest = StoreTest;

std::vector<std::string> chapterTitles(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("Chapter " + std::to_string(i));
  return out;
}

TEST_F(BatchReadTest, ToManyRecordsReadInOrderWithTheParentsChangesOverlaid) {
  // More chapters than one batched query takes, so the read comes in several parts.
  constexpr int kChapters = 300;
  insertBook(*main_, 1, "Long", kChapters);
  ASSERT_TRUE(main_->save());
  open();

  auto book = fetch(*main_, "Book", Predicate::equal("bookID", 1)).at(0);
  auto chapters = book->orderedObjects("chapters");
  ASSERT_EQ(titles(chapters), chapterTitles(kChapters));
  // Unsaved changes in the main context: a new title and a deleted chapter.
  chapters[2]->setValue("title", "Changed");
  main_->deleteObject(chapters[3]);
  const ManagedObjectID bookID = book->objectID();
  chapters.clear();

  auto expected = chapterTitles(kChapters);
  expected[2] = "Changed";
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(titles(book->orderedObjects("chapters")), expected);

  auto child = ManagedObjectContext::privateQueueContext(main_);
  child->performAndWait([&] {
    auto childBook = child->objectWithID(bookID);
    ASSERT_NE(childBook, nullptr);
    auto seen = childBook->orderedObjects("chapters");
    EXPECT_EQ(titles(seen), expected);
    // The same records answer one by one afterwards.
    EXPECT_EQ(child->objectWithID(seen[2]->objectID()), seen[2]);
    for (const auto& chapter : seen) EXPECT_EQ(chapter->object("book"), childBook);
  });
}

TEST_F(BatchReadTest, TheRegistryKeepsOnlyRecordsSomeoneHolds) {
  constexpr int kBooks = 3000;
  std::vector<ManagedObjectID> ids;
  for (int i = 0; i < kBooks; ++i) ids.push_back(insertBook(*main_, i, "Book " + std::to_string(i))->objectID());
  // The temporary identifiers lead to the saved records while a child context that lived when they
  // moved lives.
  auto keeper = ManagedObjectContext::privateQueueContext(main_);
  ASSERT_TRUE(main_->save());
  // Saved and let go: nothing is left behind.
  EXPECT_EQ(main_->registeredObjectCount(), 0u);

  // Read one at a time and let go: the entries of records gone are swept as the table grows.
  std::size_t most = 0;
  for (const auto& id : ids) {
    ASSERT_NE(main_->objectWithID(id), nullptr);
    most = std::max(most, main_->registeredObjectCount());
  }
  EXPECT_LE(most, 1024u);

  // Records still held keep their entry through every sweep: the same record answers for its identifier.
  std::vector<std::shared_ptr<ManagedObject>> held;
  for (int i = 0; i < kBooks; i += 2) held.push_back(main_->objectWithID(ids[i]));
  for (int round = 0; round < 2; ++round) {
    for (int i = 1; i < kBooks; i += 2) ASSERT_NE(main_->objectWithID(ids[i]), nullptr);
  }
  EXPECT_GE(main_->registeredObjectCount(), held.size());
  EXPECT_LE(main_->registeredObjectCount(), 2 * held.size() + 1024);
  for (std::size_t k = 0; k < held.size(); ++k) EXPECT_EQ(main_->objectWithID(ids[2 * k]), held[k]);

  // A child context sweeps too.
  auto child = ManagedObjectContext::privateQueueContext(main_);
  child->performAndWait([&] {
    for (int i = 0; i < 300; ++i) insertBook(*child, kBooks + i, "New", 2);
    ASSERT_TRUE(child->save());
    EXPECT_EQ(child->registeredObjectCount(), 0u);
  });
  EXPECT_EQ(fetch(*main_, "Book").size(), static_cast<std::size_t>(kBooks + 300));
}

TEST_F(BatchReadTest, ReadsInAChildBlockSeeSavesMadeDuringIt) {
  auto child = ManagedObjectContext::privateQueueContext(main_);

  child->performAndWait([&] {
    EXPECT_TRUE(fetch(*child, "Book").empty());  // the block's reads begin
    // The main context writes while the child's block still runs, as an import's hand-over does.
    main_->performAndWait([&] {
      insertBook(*main_, 1, "Saved in the block", 2);
      ASSERT_TRUE(main_->save());
    });
    auto books = fetch(*child, "Book");
    ASSERT_EQ(titles(books), std::vector<std::string>{"Saved in the block"});
    EXPECT_EQ(books[0]->orderedObjects("chapters").size(), 2u);
    // Another connection to the file can write meanwhile.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO \"Book\" (\"_pk\", \"bookID\", \"title\") VALUES (1000, 2, 'From elsewhere')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    insertBook(*child, 3, "Child's own");
    ASSERT_TRUE(child->save());
  });
  main_->performAndWait([&] { ASSERT_TRUE(main_->save()); });
  std::set<std::string> all;
  for (const auto& title : titles(fetch(*main_, "Book"))) all.insert(title);
  EXPECT_EQ(all, (std::set<std::string>{"Saved in the block", "From elsewhere", "Child's own"}));
}

}  // namespace
}  // namespace platform::testing
