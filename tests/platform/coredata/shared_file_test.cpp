// One store file written by two coordinators, as two processes sharing the container do: a row one
// deletes stays deleted when the other saves a change to its old copy, a delete takes what the file
// holds under the record when it is written, and no save or open leaves two rows holding one unique key.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/coredata/errors.h"
#include "shared_file_fixture.h"
#include "tests/support/spawn.h"

namespace platform::testing {
namespace {

// ---- steps of a writer over books 1 and 2, made here or by another process

std::shared_ptr<ManagedObject> bookNumbered(ManagedObjectContext& context, int bookID) {
  auto found = context.executeFetchRequest(FetchRequest("Book", Predicate::equal("bookID", bookID)));
  return found && found->size() == 1 ? found->front() : nullptr;
}

std::shared_ptr<ManagedObject> newChapter(ManagedObjectContext& context, const std::shared_ptr<ManagedObject>& book,
                                          int index, const std::string& title) {
  auto chapter = context.insertNewObject("Chapter");
  chapter->setValue("index", index);
  chapter->setValue("title", title);
  chapter->setObject("book", book);
  return chapter;
}

// Books 1 and 2 as the writer holds them, read when it opened the file or earlier.
struct Books {
  std::shared_ptr<ManagedObject> one;
  std::shared_ptr<ManagedObject> two;
};

// Two new chapters and two new marks for book 1, and book 1's last chapter moves to book 2.
bool addToBookOneAndMoveOut(ManagedObjectContext& context, const Books& books, Error& error) {
  const auto& [one, two] = books;
  auto last = one->orderedObjects("chapters").back();
  for (int index : {5, 6}) {
    auto chapter = newChapter(context, one, index, "b1 new " + std::to_string(index));
    auto mark = context.insertNewObject("Mark");
    mark->setValue("name", "new mark " + std::to_string(index));
    mark->setObject("book", one);
    mark->setObject("chapter", chapter);
  }
  last->setObject("book", two);
  return context.save(&error);
}

bool deleteBookOne(ManagedObjectContext& context, const Books& books, Error& error) {
  context.deleteObject(books.one);
  return context.save(&error);
}

// Book 2's first chapter moves into book 1, as its chapter 7.
bool moveIntoBookOne(ManagedObjectContext& context, const Books& books, Error& error) {
  const auto& [one, two] = books;
  auto first = two->orderedObjects("chapters").front();
  first->setValue("index", 7);
  first->setObject("book", one);
  return context.save(&error);
}

using Step = bool (*)(ManagedObjectContext&, const Books&, Error&);
const std::map<std::string, Step> kSteps = {
    {"add to book 1 and move out", &addToBookOneAndMoveOut},
    {"delete book 1", &deleteBookOne},
    {"move into book 1", &moveIntoBookOne},
};

// The other process: this test program again, which runs one step on the file as it starts and exits
// with 0 when its save answered true.
constexpr const char* kStepVariable = "PL_TEST_SHARED_FILE_STEP";
constexpr const char* kStepFileVariable = "PL_TEST_SHARED_FILE_PATH";

int runStep(const std::string& step, const std::string& path) {
  auto it = kSteps.find(step);
  if (it == kSteps.end()) return 2;
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(libraryModel());
  if (!coordinator->addSQLiteStore(path)) return 3;
  auto context = ManagedObjectContext::mainQueueContext(coordinator);
  const Books books{bookNumbered(*context, 1), bookNumbered(*context, 2)};
  if (!books.one || !books.two) return 4;
  Error error;
  if (it->second(*context, books, error)) return 0;
  std::fprintf(stderr, "%s: %s\n", step.c_str(), error.description().c_str());
  return 1;
}

[[maybe_unused]] const bool kStepsAtStart = [] {
  class StepAtStart : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest&) override {
      const char* step = std::getenv(kStepVariable);
      const char* path = std::getenv(kStepFileVariable);
      if (step && path) std::exit(runStep(step, path));
    }
  };
  ::testing::UnitTest::GetInstance()->listeners().Append(new StepAtStart);
  return true;
}();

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

// Writer D deletes book 1 while writer A adds to it and moves chapters out of it and into it, in each
// order, A or D a process of its own: the delete takes what the file holds under book 1 when it is
// written, whatever D read before, and a move into book 1 once it is gone is refused.
TEST_F(SharedFileTest, ADeleteTakesWhatTheFileHoldsUnderTheRecordWhenItIsWritten) {
  struct Case {
    const char* name;
    const char* there;  // the step of the other process, after this one read both books
    const char* here;   // then this process's step, over what it read
    bool saved;         // this process's save
    std::vector<std::string> bookTwo;  // book 2's chapters, in the file and as this process shows them
    bool inChild = false;  // this process's step is made in a child context, which the main one saves
  };
  const std::vector<Case> cases = {
      {"A adds and moves out, then D deletes", "add to book 1 and move out", "delete book 1", true,
       {"b2c0", "b2c1", "b1c2"}},
      {"D deletes, then A adds and moves out", "delete book 1", "add to book 1 and move out", true, {"b2c0", "b2c1"}},
      {"A moves in, then D deletes", "move into book 1", "delete book 1", true, {"b2c1"}},
      {"D deletes, then A moves in", "delete book 1", "move into book 1", false, {"b2c0", "b2c1"}},
      {"A adds and moves out, then D deletes in a child context", "add to book 1 and move out", "delete book 1", true,
       {"b2c0", "b2c1", "b1c2"}, true},
      {"D deletes, then A moves in in a child context", "delete book 1", "move into book 1", false, {"b2c0", "b2c1"},
       true},
  };
  auto chapterTitles = [](const std::shared_ptr<ManagedObject>& book) {
    return book ? titles(book->orderedObjects("chapters")) : std::vector<std::string>{"(no book)"};
  };
  const std::string bookTwoInFile =
      "SELECT coalesce(group_concat(title, ','), '') FROM (SELECT title FROM Chapter WHERE book = "
      "(SELECT _pk FROM Book WHERE bookID = 2) ORDER BY book_pos, _pk)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main_.reset();
    coordinator_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    open();
    auto one = insertBook(*main_, 1, "One");
    auto two = insertBook(*main_, 2, "Two");
    for (int i = 0; i < 3; ++i) newChapter(*main_, one, i, "b1c" + std::to_string(i));
    for (int i = 0; i < 2; ++i) newChapter(*main_, two, i, "b2c" + std::to_string(i));
    auto mark = main_->insertNewObject("Mark");
    mark->setObject("book", one);
    mark->setObject("chapter", one->orderedObjects("chapters").at(1));
    ASSERT_TRUE(main_->save());
    open();
    // This process reads both books, their chapters and marks.
    one = book(*main_, 1);
    two = book(*main_, 2);
    const auto heldChapters = fetch(*main_, "Chapter");
    ASSERT_EQ(chapterTitles(one), (std::vector<std::string>{"b1c0", "b1c1", "b1c2"}));
    ASSERT_EQ(one->orderedObjects("marks").size(), 1u);
    ASSERT_EQ(chapterTitles(two), (std::vector<std::string>{"b2c0", "b2c1"}));

    testspawn::SpawnOptions options;
    options.set = {{kStepVariable, c.there}, {kStepFileVariable, path_}};
    const auto ended = testspawn::run(testspawn::selfExecutable(), {"shared-file-step"}, options);
    ASSERT_TRUE(ended.exited(0)) << c.there << " ended with " << ended.status;
    Error error;
    bool saved = false;
    if (c.inChild) {
      auto child = ManagedObjectContext::privateQueueContext(main_);
      saved = child->performAndWait([&] {
        const Books books{child->objectWithID(one->objectID()), child->objectWithID(two->objectID())};
        return kSteps.at(c.here)(*child, books, error);
      }) && main_->save(&error);
    } else {
      saved = kSteps.at(c.here)(*main_, Books{one, two}, error);
    }
    EXPECT_EQ(saved, c.saved) << error.description();
    if (!c.saved) {
      EXPECT_NE(error.localizedDescription().find("is gone"), std::string::npos) << error.description();
    }

    // The file holds no row under a missing book, and book 2 as the case says.
    auto fileShows = [&] {
      EXPECT_EQ(count("Book", "bookID = 1"), "0");
      EXPECT_EQ(count("Chapter", "book IS NULL OR book NOT IN (SELECT _pk FROM Book)"), "0");
      EXPECT_EQ(count("Mark", "book IS NULL OR book NOT IN (SELECT _pk FROM Book)"), "0");
      EXPECT_EQ(count("Mark"), "0");
      // Each chapter keeps the index its title names: a refused move changed nothing of it.
      EXPECT_EQ(count("Chapter", "\"index\" = CAST(substr(title, 4) AS INTEGER)"), count("Chapter"));
      EXPECT_EQ(runSQL(path_, bookTwoInFile), [&] {
        std::string joined;
        for (const auto& t : c.bookTwo) joined += (joined.empty() ? "" : ",") + t;
        return joined;
      }());
    };
    fileShows();
    // This process shows what the file holds: a chapter it held is in book 2, or deleted when its save
    // deleted the book.
    EXPECT_FALSE(main_->hasChanges());
    EXPECT_EQ(chapterTitles(book(*main_, 2)), c.bookTwo);
    for (const auto& chapter : heldChapters) {
      const std::string title = chapter->value("title").stringValue();
      if (std::find(c.bookTwo.begin(), c.bookTwo.end(), title) != c.bookTwo.end()) {
        EXPECT_FALSE(chapter->isDeleted()) << title;
        EXPECT_EQ(chapter->object("book"), book(*main_, 2)) << title;
      } else if (std::string(c.here) == "delete book 1") {
        EXPECT_TRUE(chapter->isDeleted()) << title;
      }
    }
    EXPECT_TRUE(fetch(*main_, "Book", Predicate::equal("bookID", 1)).empty());
    EXPECT_EQ(fetch(*main_, "Chapter").size(), c.bookTwo.size());
    // And so does the next launch.
    open();
    EXPECT_EQ(chapterTitles(book(*main_, 2)), c.bookTwo);
    EXPECT_EQ(fetch(*main_, "Chapter").size(), c.bookTwo.size());
    fileShows();
  }
}

// The other rules, followed in the file too: a list that nullifies leaves every member the file holds
// without its owner, the ones another writer added among them, and a to-one that cascades takes the
// record the file names, not the one this writer read.
TEST_F(SharedFileTest, NullifyingAndToOneCascadesFollowTheFileToo) {
  std::vector<EntityDescription> entities;
  entities.emplace_back("Owner", std::vector<AttributeDescription>{{"name", AttributeType::String}},
                        std::vector<RelationshipDescription>{{"items", "Item", "owner", true, DeleteRule::Nullify}});
  entities.emplace_back("Item", std::vector<AttributeDescription>{{"name", AttributeType::String}},
                        std::vector<RelationshipDescription>{{"owner", "Owner", "items", false, DeleteRule::Nullify},
                                                             {"tag", "Tag", "item", false, DeleteRule::Cascade}});
  entities.emplace_back("Tag", std::vector<AttributeDescription>{{"name", AttributeType::String}},
                        std::vector<RelationshipDescription>{{"item", "Item", "tag", false, DeleteRule::Nullify}});
  auto coordinator =
      std::make_shared<PersistentStoreCoordinator>(std::make_shared<const ManagedObjectModel>(1, std::move(entities)));
  const std::string path = (dir_ / "Rules.sqlite").string();
  ASSERT_TRUE(coordinator->addSQLiteStore(path));
  auto context = ManagedObjectContext::mainQueueContext(coordinator);
  auto owner = context->insertNewObject("Owner");
  auto mine = context->insertNewObject("Item");
  mine->setValue("name", "mine");
  mine->setObject("owner", owner);
  auto tag = context->insertNewObject("Tag");
  tag->setValue("name", "read");
  mine->setObject("tag", tag);
  ASSERT_TRUE(context->save());
  ASSERT_EQ(owner->orderedObjects("items").size(), 1u);  // read by this writer

  // Another writer adds an item to the owner and gives this writer's item another tag.
  ASSERT_EQ(runSQL(path,
                   "INSERT INTO Item (name, owner, owner_pos) SELECT 'theirs', _pk, 1 FROM Owner;"
                   "INSERT INTO Tag (name, item) SELECT 'written since', _pk FROM Item WHERE name = 'mine';"
                   "UPDATE Tag SET item = NULL WHERE name = 'read';"
                   "UPDATE Item SET tag = (SELECT _pk FROM Tag WHERE name = 'written since') WHERE name = 'mine';"
                   "SELECT count(*) FROM Item"),
            "2");
  context->deleteObject(owner);
  context->deleteObject(mine);
  Error error;
  ASSERT_TRUE(context->save(&error)) << error.description();

  EXPECT_EQ(runSQL(path, "SELECT count(*) FROM Owner"), "0");
  EXPECT_EQ(runSQL(path, "SELECT name || ' ' || coalesce(owner, 'none') || ' ' || coalesce(owner_pos, 'none') FROM Item"),
            "theirs none none");
  EXPECT_EQ(runSQL(path, "SELECT group_concat(name || ' ' || coalesce(item, 'none'), ',') FROM Tag"), "read none");
  // The tag this writer read stays, as the file has it.
  EXPECT_FALSE(tag->isDeleted());
  EXPECT_EQ(tag->object("item"), nullptr);
  EXPECT_FALSE(context->hasChanges());
}

}  // namespace
}  // namespace platform::testing
