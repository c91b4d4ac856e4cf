#include <latch>

#include "platform/dispatch/run_loop.h"
#include "store_fixture.h"

namespace platform::testing {
namespace {

using UniquenessTest = StoreTest;

TEST_F(UniquenessTest, TwoConcurrentImportsOfOneBookMakeOneRecord) {
  // Both imports look the book up before either saves, as two answers arriving together would.
  std::latch bothLookedUp(2);
  std::atomic<int> finished{0};
  std::vector<ManagedObjectID> imported(2);
  // Kept until the end: an import's identifier leads to its record while the import's context lives.
  std::vector<std::shared_ptr<ManagedObjectContext>> imports(2);
  for (int i = 0; i < 2; ++i) {
    DispatchQueue::global()->async([&, i] {
      auto child = imports[i] = ManagedObjectContext::privateQueueContext(main_);
      child->performAndWait([&] {
        EXPECT_TRUE(fetch(*child, "Book", Predicate::equal("bookID", 42)).empty());
        auto book = insertBook(*child, 42, "Import " + std::to_string(i), 3);
        book->setValue(i == 0 ? "rating" : "listened", 1.5);
        imported[i] = book->objectID();
        bothLookedUp.arrive_and_wait();
        EXPECT_TRUE(child->save());
      });
      ++finished;
    });
  }
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return finished == 2; }, 20));

  auto books = fetch(*main_, "Book");
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0]->value("rating").doubleValue(), 1.5);
  EXPECT_EQ(books[0]->value("listened").doubleValue(), 1.5);
  EXPECT_EQ(books[0]->orderedObjects("chapters").size(), 3u);
  EXPECT_EQ(fetch(*main_, "Chapter").size(), 3u);
  // Either import's identifier leads to the one record.
  EXPECT_EQ(main_->objectWithID(imported[0]), books[0]);
  EXPECT_EQ(main_->objectWithID(imported[1]), books[0]);

  ASSERT_TRUE(main_->save());
  open();
  EXPECT_EQ(fetch(*main_, "Book").size(), 1u);
  EXPECT_EQ(titles(fetch(*main_, "Chapter")), (std::vector<std::string>{"Chapter 0", "Chapter 1", "Chapter 2"}));
}

TEST_F(UniquenessTest, AnInsertConflictingWithAStoredRecordIsMergedIntoIt) {
  auto stored = insertBook(*main_, 7, "Stored", 2);
  stored->setValue("listened", 99.0);
  auto shelf = main_->insertNewObject("Shelf");
  shelf->setValue("code", "S");
  shelf->setOrderedObjects("books", {stored});
  ASSERT_TRUE(main_->save());
  open();

  // A fresh import of book 7 with new details and three chapters, the way a stale lookup would make it.
  auto again = insertBook(*main_, 7, "Renamed", 3);
  auto extra = main_->insertNewObject("Shelf");
  extra->setValue("code", "S");
  extra->setValue("tags", Array{"merged"});
  ASSERT_TRUE(main_->save());
  EXPECT_TRUE(again->isDeleted());
  open();

  auto books = fetch(*main_, "Book");
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0]->value("title").stringValue(), "Renamed");
  EXPECT_EQ(books[0]->value("listened").doubleValue(), 99.0);  // not set by the import: kept
  EXPECT_EQ(titles(books[0]->orderedObjects("chapters")),
            (std::vector<std::string>{"Chapter 0", "Chapter 1", "Chapter 2"}));
  EXPECT_EQ(fetch(*main_, "Chapter").size(), 3u);
  auto shelves = fetch(*main_, "Shelf");
  ASSERT_EQ(shelves.size(), 1u);
  EXPECT_EQ(shelves[0]->value("tags"), Value(Array{"merged"}));
  EXPECT_EQ(shelves[0]->orderedObjects("books").size(), 1u);
}

TEST_F(UniquenessTest, AnInsertTakingTheKeyAnUpdateOfTheSameSaveTookGoesIntoThatRow) {
  insertBook(*main_, 1, "Stored", 2);
  ASSERT_TRUE(main_->save());
  open();

  // The stored book changes its key to 5 and a new book 5 is made in the same save: the file has no
  // row with key 5 when the context looks, but the update writes one before the new book is written.
  auto stored = fetch(*main_, "Book")[0];
  stored->setValue("bookID", 5);
  stored->setValue("listened", 12.5);
  auto made = insertBook(*main_, 5, "Made", 3);
  ASSERT_TRUE(main_->save());
  EXPECT_TRUE(made->isDeleted());

  for (int launch = 0; launch < 2; ++launch) {
    auto books = fetch(*main_, "Book");
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(books[0]->value("bookID").integerValue(), 5);
    EXPECT_EQ(books[0]->value("title").stringValue(), "Made");
    EXPECT_EQ(books[0]->value("listened").doubleValue(), 12.5);
    // The stored book's chapters 0 and 1 take the new ones' changes; chapter 2 joins them.
    EXPECT_EQ(titles(books[0]->orderedObjects("chapters")),
              (std::vector<std::string>{"Chapter 0", "Chapter 1", "Chapter 2"}));
    EXPECT_EQ(fetch(*main_, "Chapter").size(), 3u);
    open();
  }
}

}  // namespace
}  // namespace platform::testing
