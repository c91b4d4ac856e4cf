// Where records went when their keys moved (a temporary key made permanent, an insert merged into its
// twin): kept while a child context may still hold the old key, and no longer, over many saves.
#include <functional>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace platform::testing {
namespace {

using KeyMovesTest = StoreTest;

TEST_F(KeyMovesTest, MovesAreKeptWhileAChildContextMayHoldTheOldKeysAndNoLonger) {
  // Saves of the main context alone, new records and re-imports of stored ones: nobody else may hold
  // their old keys, so nothing is kept.
  for (int i = 0; i < 20; ++i) {
    insertBook(*main_, i, "New", 2);
    ASSERT_TRUE(main_->save());
    insertBook(*main_, i, "Imported again", 2);  // goes into the stored book
    ASSERT_TRUE(main_->save());
    ASSERT_EQ(coordinator_->keyMoveCount(), 0u) << i;
  }
  EXPECT_EQ(fetch(*main_, "Book").size(), 20u);
  EXPECT_EQ(fetch(*main_, "Chapter").size(), 40u);

  // An import as the application makes it: the child's identifiers lead to the records while it lives,
  // through the main context's save, and in its own reads.
  auto import = ManagedObjectContext::privateQueueContext(main_);
  ManagedObjectID made;
  ManagedObjectID merged;
  std::shared_ptr<ManagedObject> chapter;
  import->performAndWait([&] {
    auto book = insertBook(*import, 100, "Imported", 2);
    chapter = book->orderedObjects("chapters").at(1);
    made = book->objectID();
    merged = insertBook(*import, 3, "Three again")->objectID();  // goes into the stored book 3
    ASSERT_TRUE(import->save());
  });
  ASSERT_TRUE(main_->save());
  EXPECT_GT(coordinator_->keyMoveCount(), 0u);
  auto book = main_->objectWithID(made);
  ASSERT_NE(book, nullptr);
  EXPECT_FALSE(book->objectID().isTemporaryID());
  EXPECT_EQ(main_->objectWithID(merged), fetch(*main_, "Book", Predicate::equal("bookID", 3)).at(0));
  const ManagedObjectID permanent = book->objectID();
  import->performAndWait([&] {
    EXPECT_EQ(chapter->object("book")->objectID(), permanent);
    EXPECT_EQ(import->objectWithID(permanent)->value("title").stringValue(), "Imported");
  });

  // A child that begins after the moves holds none of the old keys: they go with the import.
  auto later = ManagedObjectContext::privateQueueContext(main_);
  chapter.reset();
  import.reset();
  EXPECT_EQ(coordinator_->keyMoveCount(), 0u);
  later->performAndWait([&] {
    auto found = later->objectWithID(permanent);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->orderedObjects("chapters").size(), 2u);
  });

  // A child that lives long keeps the moves made meanwhile, and they go when it ends.
  for (int i = 200; i < 210; ++i) {
    insertBook(*main_, i, "While a child lives", 1);
    ASSERT_TRUE(main_->save());
  }
  EXPECT_EQ(coordinator_->keyMoveCount(), 20u);
  later.reset();
  EXPECT_EQ(coordinator_->keyMoveCount(), 0u);

  // The next launch finds every record once.
  open();
  EXPECT_EQ(fetch(*main_, "Book").size(), 31u);
  EXPECT_EQ(fetch(*main_, "Chapter").size(), 52u);
}

// A record class that runs an armed action once, in its next willSave.
class SaveHookedBook : public ManagedObject {
 public:
  static std::function<void()>& beforeNextSave() {
    static std::function<void()> armed;
    return armed;
  }
  void willSave() override {
    if (auto run = std::move(beforeNextSave())) {
      beforeNextSave() = nullptr;
      run();
    }
  }
};

TEST_F(KeyMovesTest, AChildNamingARecordByAKeyThatMovedSinceItLookedLeavesTheCurrentKeyBehind) {
  coordinator_ = std::make_shared<PersistentStoreCoordinator>(
      libraryModel(2, [](EntityDescription& e) { e.setClass<SaveHookedBook>(); }));
  ASSERT_TRUE(coordinator_->addSQLiteStore((dir_ / "Hooks.sqlite").string()));
  main_ = ManagedObjectContext::mainQueueContext(coordinator_);

  auto child = ManagedObjectContext::privateQueueContext(main_);
  child->performAndWait([&] {
    auto book = insertBook(*child, 1, "One", 2);
    ASSERT_TRUE(child->save());
    // A new mark naming the book's second chapter, which the child knows by its temporary key. The
    // main context saves between the child's look at the moves and its push, so the chapter's key
    // moves in between.
    auto mark = child->insertNewObject("Mark");
    mark->setValue("name", "Pushed late");
    mark->setObject("book", book);
    mark->setObject("chapter", book->orderedObjects("chapters").at(1));
    SaveHookedBook::beforeNextSave() = [&] { ASSERT_TRUE(main_->save()); };
    ASSERT_TRUE(child->save());
    EXPECT_FALSE(static_cast<bool>(SaveHookedBook::beforeNextSave()));
  });
  child.reset();
  EXPECT_EQ(coordinator_->keyMoveCount(), 0u);
  // The main context names the chapter by its permanent key: the mark is written naming it.
  Error error;
  ASSERT_TRUE(main_->save(&error)) << error.description();
  auto shown = [&] {
    auto marks = fetch(*main_, "Mark");
    ASSERT_EQ(marks.size(), 1u);
    ASSERT_NE(marks[0]->object("chapter"), nullptr);
    EXPECT_EQ(marks[0]->object("chapter")->value("title").stringValue(), "Chapter 1");
    EXPECT_EQ(marks[0]->object("book")->value("bookID").longLongValue(), 1);
  };
  shown();
  // And at the next launch.
  main_.reset();
  coordinator_ = std::make_shared<PersistentStoreCoordinator>(libraryModel());
  ASSERT_TRUE(coordinator_->addSQLiteStore((dir_ / "Hooks.sqlite").string()));
  main_ = ManagedObjectContext::mainQueueContext(coordinator_);
  shown();
}

// Many saves through the application's road (a child context imports, the main context saves, the
// child ends): what the coordinator keeps stays at nothing between imports.
TEST_F(KeyMovesTest, ImportsOneAfterAnotherLeaveNothingBehind) {
  constexpr int kImports = 300;
  for (int i = 0; i < kImports; ++i) {
    auto import = ManagedObjectContext::privateQueueContext(main_);
    import->performAndWait([&] {
      insertBook(*import, 1000 + i, "New", 1);
      insertBook(*import, i / 2, "Imported again");  // every other one goes into a stored book
      ASSERT_TRUE(import->save());
    });
    ASSERT_TRUE(main_->save());
    import.reset();
    ASSERT_EQ(coordinator_->keyMoveCount(), 0u) << i;
    ASSERT_LE(main_->registeredObjectCount(), 1024u) << i;
  }
  EXPECT_EQ(fetch(*main_, "Book").size(), static_cast<std::size_t>(kImports + kImports / 2));
}

}  // namespace
}  // namespace platform::testing
