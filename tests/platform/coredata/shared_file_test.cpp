// One store file written by two coordinators, as two processes sharing the container do: a row one
// deletes stays deleted when the other saves a change to its old copy, and no save or open leaves two
// rows holding one unique key.
#include "platform/coredata/errors.h"
#include "shared_file_fixture.h"

namespace platform::testing {
namespace {

TEST_F(SharedFileTest, RowsAnotherWriterDeletedStayDeletedAndTheRestOfTheSaveIsWritten) {
  insertBook(*main_, 8, "Eight", 2);
  insertBook(*main_, 9, "Nine", 2);
  ASSERT_TRUE(main_->save());
  // This writer holds both books and a chapter of book 9.
  auto eight = book(*main_, 8);
  auto nine = book(*main_, 9);
  auto chapter = nine->orderedObjects("chapters").at(1);

  openOther();
  other_->deleteObject(book(*other_, 8));
  other_->deleteObject(book(*other_, 9)->orderedObjects("chapters").at(1));
  ASSERT_TRUE(other_->save());
  ASSERT_EQ(count("Book", "bookID = 8"), "0");
  ASSERT_EQ(count("Chapter"), "1");  // book 8's went with it

  // One change to each record the other writer deleted, and one to a record it kept.
  eight->setValue("listened", 12.5);
  chapter->setValue("title", "Renamed");
  nine->setValue("title", "Nine, revised");
  Error error;
  ASSERT_TRUE(main_->save(&error)) << error.description();

  EXPECT_EQ(count("Book", "bookID = 8"), "0");
  EXPECT_EQ(count("Chapter", "title = 'Renamed'"), "0");
  EXPECT_EQ(count("Chapter"), "1");
  EXPECT_EQ(runSQL(path_, "SELECT title FROM Book WHERE bookID = 9"), "Nine, revised");
  // Neither comes back in this writer's lists either: they are deleted here too, still readable by
  // whoever holds them, and nothing is left to save.
  EXPECT_TRUE(eight->isDeleted());
  EXPECT_TRUE(chapter->isDeleted());
  EXPECT_FALSE(nine->isDeleted());
  EXPECT_EQ(eight->value("title").stringValue(), "Eight");
  EXPECT_TRUE(fetch(*main_, "Book", Predicate::equal("bookID", 8)).empty());
  EXPECT_EQ(titles(nine->orderedObjects("chapters")), std::vector<std::string>{"Chapter 0"});
  EXPECT_FALSE(main_->hasChanges());
  // A later change of a dropped record is not saved.
  eight->setValue("listened", 13.0);
  EXPECT_FALSE(main_->hasChanges());
  ASSERT_TRUE(main_->save());
  EXPECT_EQ(count("Book"), "1");
}

TEST_F(SharedFileTest, AnOldCopySavedAfterTheBookWasDeletedAndImportedAgainGoesIntoTheNewRow) {
  insertBook(*main_, 7, "Seven", 2);
  ASSERT_TRUE(main_->save());
  openOther();
  auto oldCopy = book(*other_, 7);  // the other writer holds it

  // This writer deletes book 7 and imports it again with three chapters.
  main_->deleteObject(book(*main_, 7));
  ASSERT_TRUE(main_->save());
  insertBook(*main_, 7, "Seven again", 3);
  ASSERT_TRUE(main_->save());

  oldCopy->setValue("listened", 30.0);
  Error error;
  ASSERT_TRUE(other_->save(&error)) << error.description();

  EXPECT_EQ(count("Book", "bookID = 7"), "1");
  EXPECT_EQ(runSQL(path_, "SELECT title || ' ' || listened FROM Book WHERE bookID = 7"), "Seven again 30.0");
  EXPECT_EQ(count("Chapter"), "3");
  // The other writer's lists show the one row, with what its copy changed.
  auto seen = book(*other_, 7);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->value("listened").doubleValue(), 30.0);
  EXPECT_EQ(seen->orderedObjects("chapters").size(), 3u);
}

TEST_F(SharedFileTest, AnImportThatMissedTheOtherWritersBookGoesIntoItsRow) {
  openOther();
  // Both look book 5 up before either saves; the other writer's import lands first.
  EXPECT_TRUE(fetch(*main_, "Book", Predicate::equal("bookID", 5)).empty());
  auto theirs = insertBook(*other_, 5, "Theirs", 2);
  theirs->setValue("listened", 4.0);
  ASSERT_TRUE(other_->save());
  auto mine = insertBook(*main_, 5, "Mine", 3);
  auto shelf = main_->insertNewObject("Shelf");
  shelf->setValue("code", "S");
  shelf->setOrderedObjects("books", {mine});
  Error error;
  ASSERT_TRUE(main_->save(&error)) << error.description();

  EXPECT_EQ(count("Book", "bookID = 5"), "1");
  EXPECT_EQ(runSQL(path_, "SELECT title || ' ' || listened FROM Book WHERE bookID = 5"), "Mine 4.0");
  // The chapters are one per index, and what named the new record names the row it went into.
  EXPECT_EQ(count("Chapter"), "3");
  EXPECT_EQ(count("Chapter", "book = (SELECT _pk FROM Book WHERE bookID = 5)"), "3");
  EXPECT_EQ(count("Book", "shelf = (SELECT _pk FROM Shelf WHERE code = 'S')"), "1");
  EXPECT_TRUE(mine->isDeleted());
  auto found = book(*main_, 5);
  ASSERT_TRUE(found);
  // Its temporary identifier is forgotten: no child context lived to hold it.
  EXPECT_EQ(main_->objectWithID(mine->objectID()), nullptr);
  EXPECT_EQ(found->orderedObjects("chapters").size(), 3u);
}

TEST_F(SharedFileTest, KeysMayChangeHandsWithinOneSaveButNeverMeetAStoredKey) {
  auto stored = insertBook(*main_, 1, "One", 2);
  insertBook(*main_, 2, "Two");
  ASSERT_TRUE(main_->save());

  // Two chapters swap their indexes: on the way, each meets the other's old key.
  auto chapters = stored->orderedObjects("chapters");
  chapters[0]->setValue("index", 1);
  chapters[1]->setValue("index", 0);
  Error error;
  ASSERT_TRUE(main_->save(&error)) << error.description();
  EXPECT_EQ(runSQL(path_, "SELECT group_concat(title, ',') FROM (SELECT title FROM Chapter ORDER BY \"index\")"),
            "Chapter 1,Chapter 0");

  // An update that moves a book onto another's identifier is refused, and the file keeps both as they
  // were; the refused change is set aside and the record shows the store's values again.
  stored->setValue("bookID", 2);
  stored->setValue("title", "Moved");
  EXPECT_FALSE(main_->save(&error));
  EXPECT_EQ(error.code, NSPersistentStoreSaveError);
  EXPECT_NE(error.localizedDescription().find("UNIQUE"), std::string::npos) << error.localizedDescription();
  EXPECT_EQ(runSQL(path_, "SELECT group_concat(title, ',') FROM (SELECT title FROM Book ORDER BY bookID)"), "One,Two");
  EXPECT_FALSE(main_->hasChanges());
  EXPECT_EQ(stored->value("bookID").longLongValue(), 1);
  EXPECT_EQ(stored->value("title").stringValue(), "One");
}

TEST_F(SharedFileTest, DuplicatesAFileAlreadyHoldsAreMergedWhenItOpens) {
  main_.reset();
  coordinator_.reset();
  // A file written before keys were unique: book 42 twice (the listening place on a copy without
  // chapters, the chapters on a copy without it), a chapter twice, and a shelf naming the first copy.
  ASSERT_EQ(runSQL(path_,
                   "DROP INDEX Book_bookID; DROP INDEX Chapter_unique0; CREATE INDEX Book_bookID ON Book (bookID);"
                   "INSERT INTO Shelf (_pk, code) VALUES (1, 'S');"
                   "INSERT INTO Book (_pk, bookID, title, listened, shelf) VALUES (10, 42, 'Held', 95.5, 1);"
                   "INSERT INTO Book (_pk, bookID, title, rating) VALUES (11, 42, 'Imported', 4.0);"
                   "INSERT INTO Chapter (_pk, \"index\", title, book, book_pos) VALUES"
                   " (20, 0, 'One', 11, 0), (21, 1, 'Two', 11, 1), (22, 2, 'Three', 11, 2), (23, 2, 'Three again', 11, 3);"
                   "INSERT INTO Book (_pk, bookID, title) VALUES (12, 43, 'Alone');"
                   "SELECT count(*) FROM Book"),
            "3");
  open();

  EXPECT_EQ(count("Book"), "2");
  auto merged = book(*main_, 42);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->objectID().number(), 11);  // the copy with the chapters
  EXPECT_EQ(merged->value("title").stringValue(), "Imported");
  EXPECT_EQ(merged->value("listened").doubleValue(), 95.5);
  EXPECT_EQ(merged->value("rating").doubleValue(), 4.0);
  EXPECT_EQ(titles(merged->orderedObjects("chapters")), (std::vector<std::string>{"One", "Two", "Three"}));
  EXPECT_EQ(fetch(*main_, "Shelf")[0]->orderedObjects("books"), std::vector<std::shared_ptr<ManagedObject>>{merged});
  EXPECT_EQ(book(*main_, 43)->value("title").stringValue(), "Alone");
  // The file now refuses a second row for a key, whoever writes it.
  EXPECT_EQ(runSQL(path_, "SELECT \"unique\" FROM pragma_index_list('Book') WHERE name = 'Book_bookID'"), "1");
  EXPECT_NE(runSQL(path_, "INSERT INTO Book (bookID) VALUES (42)").find("UNIQUE"), std::string::npos);
  EXPECT_NE(runSQL(path_, "INSERT INTO Chapter (\"index\", book) VALUES (0, 11)").find("UNIQUE"), std::string::npos);
}

}  // namespace
}  // namespace platform::testing
