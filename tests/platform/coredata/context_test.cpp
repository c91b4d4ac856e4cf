/*
 * Exercises managed object contexts stacked over one SQLite file: a child context saves into the
 * main context's memory, and the main context's save writes the file. Results are checked from two
 * sides, through fetches in a context and through SQL on a separate connection, which sees only
 * what has been committed. Tests that check lasting data save, call open() and then look the
 * records up again through main_ instead of using the pointers they held before. Work on a child
 * context goes through its performAndWait or perform blocks, with records passed to other contexts
 * by identifier.
 */
#include <sqlite3.h>

#include <atomic>

#include "platform/coredata/errors.h"
#include "platform/dispatch/run_loop.h"
#include "store_fixture.h"

namespace platform::testing {
namespace {

// The first column of the first row of a query, as another reader of the file sees it.
std::string queryFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // Stays in place when the statement can't be prepared and when it yields no row, so a missing
  // table and an empty result both give "(none)".
  std::string answer = "(none)";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    // The text belongs to the statement and goes away with it, so it is copied into the string
    // before the finalize below.
    answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  // Finalizing comes before closing, because sqlite3_close refuses while a statement is still
  // open. After a failed prepare the pointer is null, which finalize accepts.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return answer;
}

// Counts committed rows only, so changes still waiting in a context don't show. A table that
// doesn't exist makes stoll throw on "(none)", so it can't pass for an empty one.
long long rowCount(const std::string& path, const std::string& table) {
  return std::stoll(queryFile(path, "SELECT count(*) FROM \"" + table + "\""));
}

using ContextTest = StoreTest;

TEST_F(ContextTest, ChildSaveReachesParentInMemoryAndMainSaveReachesTheFile) {
  auto child = ManagedObjectContext::privateQueueContext(main_);
  ManagedObjectID id;
  child->performAndWait([&] {
    id = insertBook(*child, 7, "Seven", 3)->objectID();
    Error error;
    ASSERT_TRUE(child->save(&error)) << error.description();
  });
  // The child's save goes no further than its parent, so no file key has been given out yet.
  EXPECT_TRUE(id.isTemporaryID());

  auto inMain = fetch(*main_, "Book");
  ASSERT_EQ(inMain.size(), 1u);
  EXPECT_EQ(inMain[0]->value("title").stringValue(), "Seven");
  EXPECT_EQ(inMain[0]->orderedObjects("chapters").size(), 3u);
  EXPECT_TRUE(main_->hasChanges());
  // The book can be fetched from main and still has no row, which shows that the child's save
  // stopped in memory.
  EXPECT_EQ(rowCount(path_, "Book"), 0);

  Error error;
  ASSERT_TRUE(main_->save(&error)) << error.description();
  EXPECT_FALSE(main_->hasChanges());
  EXPECT_EQ(rowCount(path_, "Book"), 1);
  EXPECT_EQ(rowCount(path_, "Chapter"), 3);
  // WAL mode is recorded in the database file itself, so a fresh connection reports it too.
  EXPECT_EQ(queryFile(path_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(queryFile(path_,
                      "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
                      "type = 'index' AND tbl_name = 'Book' ORDER BY name)"),
            "Book_bookID Book_shelf");

  open();
  auto reopened = fetch(*main_, "Book", Predicate::equal("bookID", 7));
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(titles(reopened[0]->orderedObjects("chapters")),
            (std::vector<std::string>{"Chapter 0", "Chapter 1", "Chapter 2"}));
}

TEST_F(ContextTest, IdentifiersHandRecordsBetweenContexts) {
  auto child = ManagedObjectContext::privateQueueContext(main_);
  ManagedObjectID temporary = child->performAndWait([&] {
    auto book = insertBook(*child, 1, "One");
    // EXPECT and not ASSERT, since a failing ASSERT returns without a value and this lambda has to
    // return the identifier.
    EXPECT_TRUE(child->save());
    return book->objectID();
  });
  ASSERT_TRUE(temporary.isTemporaryID());

  auto inMain = main_->objectWithID(temporary);
  ASSERT_NE(inMain, nullptr);
  EXPECT_TRUE(inMain->objectID().isTemporaryID());
  ASSERT_TRUE(main_->save());
  EXPECT_FALSE(inMain->objectID().isTemporaryID());
  EXPECT_NE(inMain->objectID(), temporary);  // the key the file set aside for it
  // Saving changed the record's identifier, yet the old one still leads to the very same object,
  // so identifiers handed out before the save stay usable.
  EXPECT_EQ(main_->objectWithID(temporary), inMain);

  // The temporary form and the permanent form find the record anywhere.
  auto another = ManagedObjectContext::privateQueueContext(main_);
  another->performAndWait([&] {
    for (const auto& id : {temporary, inMain->objectID()}) {
      auto o = another->objectWithID(id);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->value("title").stringValue(), "One");
      // Looking up an identifier gives the asking context its own object, not the one that main
      // holds.
      EXPECT_EQ(o->managedObjectContext(), another);
    }
  });
  // A temporary identifier belongs to the run that made it; the permanent one lasts.
  const ManagedObjectID permanent = inMain->objectID();
  open();
  EXPECT_NE(main_->objectWithID(permanent), nullptr);

  Error error;
  // A permanent identifier of a real entity whose key has no row, so the lookup fails on the
  // missing record alone.
  ManagedObjectID missing(temporary.entity(), 999, false);
  EXPECT_EQ(main_->existingObjectWithID(missing, &error), nullptr);
  EXPECT_EQ(error.domain, NSCocoaErrorDomain);
  EXPECT_EQ(error.code, NSManagedObjectReferentialIntegrityError);
}

TEST_F(ContextTest, OrderedRelationsKeepTheirOrderAcrossReopen) {
  auto book = insertBook(*main_, 1, "Book", 3);
  auto other = insertBook(*main_, 2, "Other");
  auto chapters = book->orderedObjects("chapters");
  book->setOrderedObjects("chapters", {chapters[2], chapters[0], chapters[1]});
  ASSERT_TRUE(main_->save());
  open();
  book = fetch(*main_, "Book", Predicate::equal("bookID", 1)).at(0);
  EXPECT_EQ(titles(book->orderedObjects("chapters")),
            (std::vector<std::string>{"Chapter 2", "Chapter 0", "Chapter 1"}));

  // Moving a chapter to another book takes it out of the first; dropping one leaves it without a book.
  other = fetch(*main_, "Book", Predicate::equal("bookID", 2)).at(0);
  chapters = book->orderedObjects("chapters");
  // The list reads 2, 0, 1 here, so chapters[0] is Chapter 2. Once it has moved to the other book,
  // the relation holds 0, 1.
  chapters[0]->setObject("book", other);
  // The relation is read afresh because the local vector still lists three chapters. Position 1 is
  // now Chapter 1; setting it as the whole list drops Chapter 0, which stays stored with no book.
  book->setOrderedObjects("chapters", {book->orderedObjects("chapters").at(1)});
  EXPECT_EQ(titles(book->orderedObjects("chapters")), std::vector<std::string>{"Chapter 1"});
  ASSERT_TRUE(main_->save());
  open();
  book = fetch(*main_, "Book", Predicate::equal("bookID", 1)).at(0);
  other = fetch(*main_, "Book", Predicate::equal("bookID", 2)).at(0);
  EXPECT_EQ(titles(book->orderedObjects("chapters")), std::vector<std::string>{"Chapter 1"});
  EXPECT_EQ(titles(other->orderedObjects("chapters")), std::vector<std::string>{"Chapter 2"});
  EXPECT_EQ(titles(fetch(*main_, "Chapter", Predicate::isNil("book"))), std::vector<std::string>{"Chapter 0"});
}

TEST_F(ContextTest, NewRecordsNameEachOtherWhetherTheirKeysRunOnOrLieFarApart) {
  // Records made and dropped between them spread the temporary keys of the records a save writes.
  for (int dropped : {0, 500}) {
    SCOPED_TRACE(dropped);
    // Both rounds write to the same file, so each takes its own book number, 10 and then 510, and
    // the fetch below finds this round's book.
    const int bookID = 10 + dropped;
    auto book = insertBook(*main_, bookID, "Book");
    // Each of these chapters is deleted as soon as it is made, so none is written, but the two
    // real chapters come 500 insertions after the book they name.
    for (int i = 0; i < dropped; ++i) main_->deleteObject(main_->insertNewObject("Chapter"));
    for (int i = 0; i < 2; ++i) {
      auto chapter = main_->insertNewObject("Chapter");
      chapter->setValue("index", i);
      chapter->setValue("title", "Chapter " + std::to_string(i));
      chapter->setObject("book", book);
    }
    auto chapters = book->orderedObjects("chapters");
    // Reversed, so the order read back can't simply be the order of insertion or of the index
    // values.
    book->setOrderedObjects("chapters", {chapters[1], chapters[0]});
    ASSERT_TRUE(main_->save());
    open();
    book = fetch(*main_, "Book", Predicate::equal("bookID", bookID)).at(0);
    EXPECT_EQ(titles(book->orderedObjects("chapters")), (std::vector<std::string>{"Chapter 1", "Chapter 0"}));
    for (const auto& chapter : book->orderedObjects("chapters")) EXPECT_EQ(chapter->object("book"), book);
  }
}

TEST_F(ContextTest, DeletingABookCascadesToItsChaptersAndNullifiesItsShelf) {
  auto shelf = main_->insertNewObject("Shelf");
  shelf->setValue("code", "A");
  auto kept = insertBook(*main_, 1, "Kept", 2);
  auto gone = insertBook(*main_, 2, "Gone", 2);
  shelf->setOrderedObjects("books", {kept, gone});
  ASSERT_TRUE(main_->save());

  // Deleted in a child, pushed to main, written by main.
  auto child = ManagedObjectContext::privateQueueContext(main_);
  child->performAndWait([&] {
    // The child looks up its own object by identifier, since the one in gone belongs to the main
    // context.
    child->deleteObject(child->objectWithID(gone->objectID()));
    EXPECT_TRUE(child->save());
  });
  // The child's save marks main's own object deleted, and the cascade and the shelf's list already
  // show in main before anything is written: of four chapters two remain.
  EXPECT_TRUE(gone->isDeleted());
  EXPECT_EQ(fetch(*main_, "Chapter").size(), 2u);
  EXPECT_EQ(titles(shelf->orderedObjects("books")), std::vector<std::string>{"Kept"});
  ASSERT_TRUE(main_->save());
  open();
  EXPECT_EQ(titles(fetch(*main_, "Book")), std::vector<std::string>{"Kept"});
  EXPECT_EQ(titles(fetch(*main_, "Chapter")), (std::vector<std::string>{"Chapter 0", "Chapter 1"}));

  // The shelf owns its books: deleting it takes books and chapters along.
  main_->deleteObject(fetch(*main_, "Shelf").at(0));
  ASSERT_TRUE(main_->save());
  open();
  EXPECT_TRUE(fetch(*main_, "Book").empty());
  EXPECT_TRUE(fetch(*main_, "Chapter").empty());
}

// A child holds its new book under the temporary key, listed on a shelf beside a stored book 5 that
// another writer made; the main context's save merges the new book into that row. Reading the shelf
// then teaches the child the key, which makes the two entries of its list one while it is read.
TEST_F(ContextTest, AChildListsARecordOnceWhenASaveMergedItsNewRecordIntoAListedOne) {
  main_->insertNewObject("Shelf")->setValue("code", "S");
  ASSERT_TRUE(main_->save());
  auto child = ManagedObjectContext::privateQueueContext(main_);
  // Held outside the blocks so that the same child object lives through main's save and can be
  // compared with what the shelf lists afterwards.
  std::shared_ptr<ManagedObject> mine;
  child->performAndWait([&] {
    mine = insertBook(*child, 5, "Mine");
    EXPECT_TRUE(child->save());
  });
  ASSERT_TRUE(mine->objectID().isTemporaryID());
  // The new book exists only in memory, so the row inserted below is the only book 5 in the file
  // until main saves.
  ASSERT_EQ(queryFile(path_, "SELECT count(*) FROM Book"), "0");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // The subquery can stand for the shelf's key because one shelf is stored. Position 0 puts the
  // foreign row on that shelf's list.
  EXPECT_EQ(sqlite3_exec(db,
                         "INSERT INTO Book (bookID, title, shelf, shelf_pos) VALUES "
                         "(5, 'Theirs', (SELECT _pk FROM Shelf), 0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::shared_ptr<ManagedObject> shelf;
  child->performAndWait([&] {
    shelf = fetch(*child, "Shelf").at(0);
    mine->setObject("shelf", shelf);  // the shelf lists the stored book 5 and the new one
    EXPECT_TRUE(child->save());
  });
  Error error;
  ASSERT_TRUE(main_->save(&error)) << error.description();
  // One row is left and it carries the title from main's save: the new book was merged into the
  // existing row, neither added beside it nor refused.
  EXPECT_EQ(queryFile(path_, "SELECT count(*) || ' ' || title FROM Book"), "1 Mine");
  const ManagedObjectID stored = fetch(*main_, "Book").at(0)->objectID();

  child->performAndWait([&] {
    // This read has to come first, as it is what brings the stored key to the child; the
    // identifier check below relies on it.
    const auto books = shelf->orderedObjects("books");
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(books[0], mine);
    EXPECT_EQ(mine->objectID(), stored);
    // A second read gives the same list, so joining the two entries leaves the relation in a
    // settled state.
    EXPECT_EQ(shelf->orderedObjects("books"), books);
    EXPECT_EQ(fetch(*child, "Book"), books);
  });
}

// The file's delete rules take what it holds under a deleted book; a chapter this context placed under
// the book since its last save is not there in the file yet, and goes with the book all the same.
TEST_F(ContextTest, AChapterPlacedUnderADeletedBookSinceTheLastSaveGoesWithIt) {
  struct Case {
    const char* name;
    bool newBook;  // the chapter moves into a book not saved yet
    bool inChild;  // moved and deleted in a child context, which the main one saves
  };
  const std::vector<Case> cases = {
      {"into a stored book", false, false},
      {"into a new book", true, false},
      {"into a stored book, in a child context", false, true},
      {"into a new book, in a child context", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's books, and their chapters with them, so the titles counted in the
    // file belong to this case alone. The deletions go out in the same save as the new books 1 and
    // 2.
    for (const auto& b : fetch(*main_, "Book")) main_->deleteObject(b);
    insertBook(*main_, 1, "One", 1);
    insertBook(*main_, 2, "Two", 3);
    ASSERT_TRUE(main_->save());
    // Runs the same steps in whichever context it is given and returns the result of the save, so
    // the main and child cases differ only in where the move and the deletion happen.
    auto moveAndDelete = [&](ManagedObjectContext& context) {
      auto target = c.newBook ? insertBook(context, 3, "Three") : fetch(context, "Book", Predicate::equal("bookID", 1)).at(0);
      auto chapter = fetch(context, "Book", Predicate::equal("bookID", 2)).at(0)->orderedObjects("chapters").at(1);
      chapter->setValue("index", 7);
      chapter->setObject("book", target);
      context.deleteObject(target);
      // The cascade marks the chapter at once, before any save, by following the relation as it
      // stands in memory.
      EXPECT_TRUE(chapter->isDeleted());
      return context.save();
    };
    if (c.inChild) {
      auto child = ManagedObjectContext::privateQueueContext(main_);
      EXPECT_TRUE(child->performAndWait([&] { return moveAndDelete(*child); }));
      Error error;
      EXPECT_TRUE(main_->save(&error)) << error.description();
    } else {
      EXPECT_TRUE(moveAndDelete(*main_));
    }
    // One starts with Chapter 0 and Two with Chapters 0, 1 and 2; Chapter 1 moves and is deleted
    // with its new book. Deleting the stored One also takes its own Chapter 0, which leaves two
    // titles. Deleting the new Three leaves One alone, so three remain.
    EXPECT_EQ(queryFile(path_, "SELECT group_concat(title, ',') FROM Chapter"), c.newBook ? "Chapter 0,Chapter 0,Chapter 2"
                                                                                           : "Chapter 0,Chapter 2");
    EXPECT_EQ(titles(fetch(*main_, "Book", Predicate::equal("bookID", 2)).at(0)->orderedObjects("chapters")),
              (std::vector<std::string>{"Chapter 0", "Chapter 2"}));
  }
}

TEST_F(ContextTest, AttributeTypesSurviveTheFile) {
  auto book = insertBook(*main_, 3, "Typed");
  book->setValue("rating", 4.5);
  book->setValue("listened", 12.25);
  book->setValue("starred", true);
  book->setValue("loaded", Date{1700000000.5});
  // The zero byte would cut the value short if it were handled as C text, and 255 would show a
  // mix-up of signed bytes.
  book->setValue("cover", Data{0, 1, 2, 255});
  auto shelf = main_->insertNewObject("Shelf");
  shelf->setValue("code", "T");
  shelf->setValue("tags", Array{"Poetry", "History", 3});
  ASSERT_TRUE(main_->save());
  open();
  book = fetch(*main_, "Book").at(0);
  EXPECT_EQ(book->value("bookID"), Value(3));
  EXPECT_EQ(book->value("rating").doubleValue(), 4.5);
  EXPECT_EQ(book->value("listened").doubleValue(), 12.25);
  // SQLite has no boolean storage class, so the kind has to be restored on reading; the number 1
  // would not be enough.
  EXPECT_TRUE(book->value("starred").isBool());
  EXPECT_TRUE(book->value("starred").boolValue());
  EXPECT_EQ(book->value("loaded").asDate().secondsSince1970, 1700000000.5);
  EXPECT_EQ(book->value("cover").asData(), (Data{0, 1, 2, 255}));
  EXPECT_EQ(fetch(*main_, "Shelf").at(0)->value("tags"), Value(Array{"Poetry", "History", 3}));
}

TEST_F(ContextTest, PerformAndWaitIsReentrantAndPerformRunsOnTheQueue) {
  auto child = ManagedObjectContext::privateQueueContext(main_);
  // The inner child call would wait for itself if it queued behind the block that makes it, and
  // the main call arrives while the outer call is still under way. The 2 comes back through all
  // three levels.
  int depth = child->performAndWait(
      [&] { return child->performAndWait([&] { return main_->performAndWait([] { return 2; }); }); });
  EXPECT_EQ(depth, 2);

  // Atomic because the child's block sets it while the run loop's condition reads it from the
  // test's thread.
  std::atomic<bool> done{false};
  child->perform([&] {
    insertBook(*child, 5, "Async");
    EXPECT_TRUE(child->save());  // waits for the main queue
    done = true;
  });
  // The main loop has to keep running here: the child's save needs the main queue, so merely
  // blocking this thread would hold up the save being waited for.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done.load(); }, 60));
  EXPECT_EQ(titles(fetch(*main_, "Book")), std::vector<std::string>{"Async"});

  done = false;
  main_->perform([&] { done = true; });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done.load(); }, 60));
}

// Counts its hook calls and changes its own title while being saved, so a test can see both how
// often the hooks run and whether a change made in willSave becomes part of that save.
struct HookedBook : ManagedObject {
  void willSave() override {
    ++willSaves;
    // A record is inserted once in the child and again in main, so it gains the suffix in each of
    // the two saves. The change made here doesn't bring a second willSave in the same save.
    if (isInserted()) setValue("title", value("title").stringValue() + " (saved)");
  }
  void didSave() override { ++didSaves; }
  int willSaves = 0;
  int didSaves = 0;
};

TEST_F(ContextTest, SaveHooksRunForEachChangedRecordInEachSave) {
  // Puts a model with the hooked class in place of the fixture's, with a file of its own. The
  // child is made after main_ is replaced, so that its parent is the new main context.
  coordinator_ = std::make_shared<PersistentStoreCoordinator>(
      libraryModel(2, [](EntityDescription& e) { e.setClass<HookedBook>(); }));
  ASSERT_TRUE(coordinator_->addSQLiteStore((dir_ / "Hooks.sqlite").string()));
  main_ = ManagedObjectContext::mainQueueContext(coordinator_);
  auto child = ManagedObjectContext::privateQueueContext(main_);
  std::shared_ptr<HookedBook> inChild;
  child->performAndWait([&] {
    inChild = std::dynamic_pointer_cast<HookedBook>(insertBook(*child, 1, "Hooked"));
    insertBook(*child, 2, "Other");
    ASSERT_TRUE(child->save());
  });
  ASSERT_NE(inChild, nullptr);
  EXPECT_EQ(inChild->willSaves, 1);
  EXPECT_EQ(inChild->didSaves, 1);

  // Main's object for the same record, separate from the child's and with its own counters, which
  // is why they read 1 and not 2 after main's save.
  auto inMain = std::dynamic_pointer_cast<HookedBook>(main_->objectWithID(inChild->objectID()));
  ASSERT_NE(inMain, nullptr);
  auto other = std::dynamic_pointer_cast<HookedBook>(fetch(*main_, "Book", Predicate::equal("bookID", 2)).at(0));
  EXPECT_EQ(inMain->value("title").stringValue(), "Hooked (saved)");
  ASSERT_TRUE(main_->save());
  EXPECT_EQ(inMain->willSaves, 1);
  EXPECT_EQ(inMain->didSaves, 1);
  // The first suffix came along from the child's save and the second was added by main's.
  EXPECT_EQ(inMain->value("title").stringValue(), "Hooked (saved) (saved)");

  // Unchanged records are left alone; a changed one is called again.
  inMain->setValue("rating", 2);
  ASSERT_TRUE(main_->save());
  EXPECT_EQ(inMain->willSaves, 2);
  EXPECT_EQ(inMain->didSaves, 2);
  // The other book was written in the first save and hasn't changed since, so its count stays at 1
  // while the edited one reaches 2.
  EXPECT_EQ(other->didSaves, 1);
}

TEST_F(ContextTest, AFailingSaveWritesNothingAndKeepsTheChanges) {
  const Error failure("TestDomain", 42, {{std::string(NSLocalizedDescriptionKey), "disk full"}});
  insertBook(*main_, 1, "Pending", 2);
  coordinator_->setSaveFailure(failure);
  Error error;
  EXPECT_FALSE(main_->save(&error));
  EXPECT_EQ(error, failure);
  // The refused changes stay pending, so the same context can save them once the failure is
  // lifted.
  EXPECT_TRUE(main_->hasChanges());
  EXPECT_EQ(rowCount(path_, "Book"), 0);

  // Child saves fail only when asked.
  auto child = ManagedObjectContext::privateQueueContext(main_);
  child->performAndWait([&] {
    insertBook(*child, 2, "Child");
    // The failure is still set at this point, but without the second argument it touches only the
    // save to the file.
    EXPECT_TRUE(child->save());
    // Inserted after the child's successful save, so it is the child's one pending change when the
    // next save is refused.
    insertBook(*child, 3, "Refused");
  });
  // Passing true makes saves from a child into its parent fail as well.
  coordinator_->setSaveFailure(failure, true);
  child->performAndWait([&] {
    Error childError;
    EXPECT_FALSE(child->save(&childError));
    EXPECT_EQ(childError, failure);
    EXPECT_TRUE(child->hasChanges());
  });
  // Pending and Child; the refused book never reached the main context.
  EXPECT_EQ(fetch(*main_, "Book").size(), 2u);

  // Clears the failure, after which one save writes everything main has gathered: two books, and
  // the two chapters that came with the first.
  coordinator_->setSaveFailure(std::nullopt);
  ASSERT_TRUE(main_->save(&error)) << error.description();
  EXPECT_EQ(rowCount(path_, "Book"), 2);
  EXPECT_EQ(rowCount(path_, "Chapter"), 2);
}

}  // namespace
}  // namespace platform::testing
