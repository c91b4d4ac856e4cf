// The store after something fails, with two coordinators on one file as two processes sharing the
// container: a file locked past the busy timeout, a change the file refuses, a record another writer
// deleted (and maybe made again) while this one holds it and names it, a store replaced under held
// records, and a writer killed in the middle of its saves.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/coredata/errors.h"
#include "shared_file_fixture.h"
#include "tests/support/spawn.h"

namespace platform::testing {
namespace {

// A connection of its own that holds the file's write lock until released.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() { release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// While it lives, counts the statements every connection the process opens prepares (each store call
// prepares at least its transaction's BEGIN).
class StatementCount {
 public:
  StatementCount() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  ~StatementCount() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  StatementCount(const StatementCount&) = delete;
  StatementCount& operator=(const StatementCount&) = delete;
  int value() const { return counted_.load(); }

 private:
  static int count(void*, int, const char*, const char*, const char*, const char*) {
    ++counted_;
    return SQLITE_OK;
  }
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_set_authorizer(db, &count, nullptr);
    return SQLITE_OK;
  }
  static inline std::atomic<int> counted_{0};
};

using AfterFailureTest = SharedFileTest;

TEST_F(AfterFailureTest, ARecordMadeWhileTheFileIsLockedGetsAKeyTheFileSetAsideWhenItIsSaved) {
  StatementCount statements;
  open();  // on connections that count
  openOther();
  insertBook(*other_, 1, "Theirs", 1);
  ASSERT_TRUE(other_->save());

  WriteLock lock(path_);
  // Made without the store: nothing waits for the lock, and no key is taken that the file did not set
  // aside.
  const int before = statements.value();
  auto mine = insertBook(*main_, 2, "Mine", 2);
  auto mark = main_->insertNewObject("Mark");
  mark->setObject("book", mine);
  for (int i = 0; i < 300; ++i) main_->insertNewObject("Shelf")->setValue("code", "S" + std::to_string(i));
  EXPECT_EQ(statements.value(), before);
  EXPECT_TRUE(mine->objectID().isTemporaryID());
  // Busy past the timeout: a failure of the file, not a refusal. Nothing is written and the changes
  // stay for the next save.
  Error error;
  EXPECT_FALSE(main_->save(&error));
  EXPECT_TRUE(main_->hasChanges());
  lock.release();

  // The other writer goes on first; then both saves land, each under keys of its own.
  auto theirs = insertBook(*other_, 3, "Theirs again", 1);
  ASSERT_TRUE(other_->save(&error)) << error.description();
  ASSERT_TRUE(main_->save(&error)) << error.description();
  EXPECT_FALSE(mine->objectID().isTemporaryID());
  EXPECT_NE(mine->objectID().number(), theirs->objectID().number());
  EXPECT_EQ(count("Book"), "3");
  EXPECT_EQ(count("Chapter"), "4");
  EXPECT_EQ(count("Shelf"), "300");
  EXPECT_EQ(runSQL(path_, "SELECT bookID FROM Book WHERE _pk = (SELECT book FROM Mark)"), "2");
  // And so do the later saves of both.
  mine->setValue("listened", 12.0);
  book(*other_, 1)->setValue("listened", 13.0);
  ASSERT_TRUE(main_->save(&error)) << error.description();
  ASSERT_TRUE(other_->save(&error)) << error.description();
  EXPECT_EQ(runSQL(path_, "SELECT group_concat(listened, ',') FROM (SELECT listened FROM Book ORDER BY bookID)"),
            "13.0,12.0");
  // The file's sequence is past every key handed out.
  EXPECT_EQ(runSQL(path_, "SELECT seq >= (SELECT max(_pk) FROM Book) FROM sqlite_sequence WHERE name = 'Book'"), "1");
}

TEST_F(AfterFailureTest, AChangeTheFileRefusesIsSetAsideAndTheLaterSavesLand) {
  // A rule of another program's own: it refuses books titled "Refused".
  ASSERT_EQ(runSQL(path_, "CREATE TRIGGER refuse BEFORE INSERT ON Book WHEN NEW.title = 'Refused' "
                          "BEGIN SELECT RAISE(ABORT, 'refused by the file'); END; SELECT 1"),
            "1");
  insertBook(*main_, 1, "One");
  insertBook(*main_, 2, "Two");
  insertBook(*main_, 50, "Unrelated");
  ASSERT_TRUE(main_->save());
  openOther();

  struct Case {
    const char* name;
    std::function<void()> refusedChange;
    const char* reason;        // in the save's error
    const char* fileUnchanged;  // a query that answers "1" when the refused change is not in the file
  };
  const std::vector<Case> cases = {
      {"an update moving a unique key onto another stored row",
       [&] {
         auto one = book(*main_, 1);
         one->setValue("bookID", 2);
         one->setValue("title", "Moved");
       },
       "UNIQUE", "SELECT count(*) = 2 FROM Book WHERE bookID IN (1, 2) AND title IN ('One', 'Two')"},
      {"a new record a rule of the file refuses", [&] { insertBook(*main_, 60, "Refused", 2); }, "refused by the file",
       "SELECT count(*) = 0 FROM Book WHERE bookID = 60"},
      {"a value the file cannot take",
       [&] {
         auto shelf = main_->insertNewObject("Shelf");
         shelf->setValue("code", "S");
         shelf->setValue("tags", Array{Value(book(*main_, 1))});
       },
       "Unable to store", "SELECT count(*) = 0 FROM Shelf"},
  };
  int listened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused change and, in the same save, an unrelated one.
    c.refusedChange();
    book(*main_, 50)->setValue("title", std::string("Unrelated after ") + c.name);
    Error error;
    EXPECT_FALSE(main_->save(&error));
    EXPECT_EQ(error.code, NSPersistentStoreSaveError);
    EXPECT_NE(error.localizedDescription().find(c.reason), std::string::npos) << error.localizedDescription();
    EXPECT_NE(error.localizedDescription().find("set aside"), std::string::npos) << error.localizedDescription();
    EXPECT_EQ(runSQL(path_, c.fileUnchanged), "1");
    EXPECT_EQ(runSQL(path_, "SELECT title FROM Book WHERE bookID = 50"), std::string("Unrelated after ") + c.name);
    EXPECT_FALSE(main_->hasChanges());
    EXPECT_EQ(count("Chapter", "book IS NULL OR book NOT IN (SELECT _pk FROM Book)"), "0");

    // A later unrelated save of this writer lands, and so does the other writer's.
    ++listened;
    book(*main_, 50)->setValue("listened", static_cast<double>(listened));
    ASSERT_TRUE(main_->save(&error)) << error.description();
    EXPECT_EQ(runSQL(path_, "SELECT listened FROM Book WHERE bookID = 50"), std::to_string(listened) + ".0");
    book(*other_, 2)->setValue("rating", static_cast<double>(listened));
    ASSERT_TRUE(other_->save(&error)) << error.description();
    EXPECT_EQ(runSQL(path_, "SELECT rating FROM Book WHERE bookID = 2"), std::to_string(listened) + ".0");
  }
  // The record whose update was refused shows what the store holds.
  EXPECT_EQ(book(*main_, 1)->value("title").stringValue(), "One");
}

// What depends on a change that is not written goes with it, each case on a fresh file: read back from
// the file, in this writer's contexts, and at the next launch.
TEST_F(AfterFailureTest, WhatDependsOnAChangeNotWrittenGoesWithIt) {
  auto startOver = [&] {
    other_.reset();
    otherCoordinator_.reset();
    main_.reset();
    coordinator_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    open();
    openOther();
  };
  auto indexes = [](const std::shared_ptr<ManagedObject>& book) {
    std::vector<long long> out;
    for (const auto& chapter : book->orderedObjects("chapters")) out.push_back(chapter->value("index").longLongValue());
    return out;
  };
  auto bookIDs = [](const std::vector<std::shared_ptr<ManagedObject>>& books) {
    std::vector<long long> out;
    for (const auto& b : books) out.push_back(b->value("bookID").longLongValue());
    return out;
  };
  // The query for the chapters' indexes of a book in the file, in its order.
  auto storedOrder = [](int bookID) {
    return "SELECT group_concat(\"index\", ',') FROM (SELECT \"index\" FROM Chapter WHERE book = "
           "(SELECT _pk FROM Book WHERE bookID = " + std::to_string(bookID) + ") ORDER BY book_pos, _pk)";
  };
  std::shared_ptr<ManagedObjectContext> child;
  std::shared_ptr<ManagedObject> held;

  struct Case {
    const char* name;
    std::function<bool(Error&)> save;  // the changes and the save; answers the save's answer
    bool saved;
    const char* inError;  // in the save's error when it fails
    // Query and answer, after the save and at the next launch.
    std::vector<std::pair<std::string, std::string>> file;
    // What this writer shows after the save, and what a fresh coordinator on the file shows.
    std::function<void()> shown;
    std::function<void()> shownAtNextLaunch;
  };
  const std::vector<Case> cases = {
      {"a refused delete keeps its cascade",
       [&](Error& error) {
         auto shelf = main_->insertNewObject("Shelf");
         shelf->setValue("code", "S");
         for (int id = 1; id <= 3; ++id) insertBook(*main_, id, "Book", id == 2 ? 3 : 0)->setObject("shelf", shelf);
         auto mark = main_->insertNewObject("Mark");
         mark->setObject("book", book(*main_, 2));
         mark->setObject("chapter", book(*main_, 2)->orderedObjects("chapters").at(1));
         EXPECT_TRUE(main_->save());
         EXPECT_EQ(runSQL(path_, "CREATE TRIGGER keep BEFORE DELETE ON Book WHEN OLD.bookID = 2 "
                                 "BEGIN SELECT RAISE(ABORT, 'kept by the file'); END; SELECT 1"),
                   "1");
         main_->deleteObject(book(*main_, 2));
         book(*main_, 3)->setValue("title", "Unrelated");
         return main_->save(&error);
       },
       false, "kept by the file",
       {{"SELECT count(*) FROM Chapter WHERE book = (SELECT _pk FROM Book WHERE bookID = 2)", "3"},
        {"SELECT count(*) FROM Mark WHERE book = (SELECT _pk FROM Book WHERE bookID = 2) AND chapter IS NOT NULL", "1"},
        {"SELECT group_concat(bookID, ',') FROM (SELECT bookID FROM Book ORDER BY shelf_pos, _pk)", "1,2,3"},
        {"SELECT title FROM Book WHERE bookID = 3", "Unrelated"}},
       [&] {
         auto two = book(*main_, 2);
         ASSERT_NE(two, nullptr);
         EXPECT_FALSE(two->isDeleted());
         EXPECT_EQ(indexes(two), (std::vector<long long>{0, 1, 2}));
         ASSERT_EQ(two->orderedObjects("marks").size(), 1u);
         EXPECT_EQ(two->orderedObjects("marks")[0]->object("chapter"), two->orderedObjects("chapters")[1]);
         EXPECT_EQ(fetch(*main_, "Chapter").size(), 3u);
         EXPECT_EQ(bookIDs(two->object("shelf")->orderedObjects("books")), (std::vector<long long>{1, 2, 3}));
       },
       [&] {
         auto two = book(*main_, 2);
         ASSERT_NE(two, nullptr);
         EXPECT_EQ(indexes(two), (std::vector<long long>{0, 1, 2}));
         EXPECT_EQ(two->orderedObjects("marks").size(), 1u);
         EXPECT_EQ(bookIDs(two->object("shelf")->orderedObjects("books")), (std::vector<long long>{1, 2, 3}));
       }},
      {"a refused move keeps the old owner's order",
       [&](Error& error) {
         insertBook(*main_, 1, "A", 3);
         insertBook(*main_, 2, "B", 2);
         EXPECT_TRUE(main_->save());
         held = book(*main_, 1)->orderedObjects("chapters").at(1);
         held->setObject("book", book(*main_, 2));  // B has a chapter 1 already
         return main_->save(&error);
       },
       false, "UNIQUE", {{storedOrder(1), "0,1,2"}, {storedOrder(2), "0,1"}},
       [&] {
         EXPECT_EQ(held->object("book"), book(*main_, 1));
         EXPECT_EQ(indexes(book(*main_, 1)), (std::vector<long long>{0, 1, 2}));
         EXPECT_EQ(book(*main_, 1)->orderedObjects("chapters").at(1), held);
         EXPECT_EQ(indexes(book(*main_, 2)), (std::vector<long long>{0, 1}));
       },
       [&] {
         EXPECT_EQ(indexes(book(*main_, 1)), (std::vector<long long>{0, 1, 2}));
         EXPECT_EQ(indexes(book(*main_, 2)), (std::vector<long long>{0, 1}));
       }},
      {"a new member of a record another writer deleted, whatever the ranks",
       [&](Error& error) {
         main_->insertNewObject("Shelf")->setValue("code", "S");
         EXPECT_TRUE(main_->save());
         held = fetch(*main_, "Shelf").at(0);
         other_->deleteObject(fetch(*other_, "Shelf").at(0));
         EXPECT_TRUE(other_->save());
         // A shelf and its books are of one rank: the shelf is not known to be gone when they are placed.
         insertBook(*main_, 5, "On the deleted shelf", 2)->setObject("shelf", held);
         insertBook(*main_, 6, "On no shelf");
         return main_->save(&error);
       },
       true, "",
       {{"SELECT group_concat(bookID, ',') FROM Book", "6"},
        {"SELECT count(*) FROM Chapter", "0"},
        {"SELECT count(*) FROM Shelf", "0"}},
       [&] {
         EXPECT_TRUE(held->isDeleted());
         EXPECT_EQ(bookIDs(fetch(*main_, "Book")), (std::vector<long long>{6}));
         EXPECT_TRUE(fetch(*main_, "Chapter").empty());
       },
       [&] { EXPECT_EQ(bookIDs(fetch(*main_, "Book")), (std::vector<long long>{6})); }},
      {"a child context learns the key its new record was written under",
       [&](Error& error) {
         child = ManagedObjectContext::privateQueueContext(main_);
         child->performAndWait([&] {
           held = insertBook(*child, 7, "Seven", 2);
           EXPECT_TRUE(child->save());
         });
         return main_->save(&error);
       },
       true, "", {{"SELECT group_concat(title, ',') FROM Book", "Seven again"}},
       [&] {
         const ManagedObjectID permanent = book(*main_, 7)->objectID();
         child->performAndWait([&] {
           EXPECT_EQ(child->objectWithID(permanent), held);
           EXPECT_EQ(held->objectID(), permanent);
           held->setValue("title", "Seven again");
           auto books = fetch(*child, "Book");
           ASSERT_EQ(books.size(), 1u);
           EXPECT_EQ(books[0], held);
           for (const auto& chapter : held->orderedObjects("chapters")) EXPECT_EQ(chapter->object("book"), held);
           EXPECT_TRUE(child->save());
         });
         Error error;
         EXPECT_TRUE(main_->save(&error)) << error.description();
         EXPECT_EQ(runSQL(path_, "SELECT count(*) FROM Chapter WHERE book = (SELECT _pk FROM Book)"), "2");
       },
       [&] { EXPECT_EQ(indexes(book(*main_, 7)), (std::vector<long long>{0, 1})); }},
      {"a failed bind keeps every change",
       [&](Error& error) {
         insertBook(*main_, 8, std::string(4 << 20, 'x'));
         insertBook(*main_, 9, "Small", 1);
         // SQLite runs out of memory copying the long title.
         const sqlite3_int64 before = sqlite3_hard_heap_limit64(sqlite3_memory_used() + (1 << 20));
         const bool saved = main_->save(&error);
         sqlite3_hard_heap_limit64(before);
         EXPECT_TRUE(main_->hasChanges());
         EXPECT_EQ(count("Book"), "0");
         return saved;
       },
       false, "out of memory",
       {{"SELECT group_concat(bookID || ' ' || length(title), ',') FROM Book", "8 4194304,9 5"},
        {"SELECT count(*) FROM Chapter", "1"}},
       [&] {
         // Nothing was set aside: the next save writes it all.
         Error error;
         EXPECT_TRUE(main_->save(&error)) << error.description();
         EXPECT_FALSE(main_->hasChanges());
       },
       [&] { EXPECT_EQ(bookIDs(fetch(*main_, "Book")), (std::vector<long long>{8, 9})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    Error error;
    EXPECT_EQ(c.save(error), c.saved) << error.description();
    if (!c.saved) {
      EXPECT_NE(error.localizedDescription().find(c.inError), std::string::npos) << error.description();
    }
    c.shown();
    for (const auto& [query, answer] : c.file) EXPECT_EQ(runSQL(path_, query), answer) << query;
    // The next launch.
    child.reset();
    held.reset();
    open();
    c.shownAtNextLaunch();
    for (const auto& [query, answer] : c.file) EXPECT_EQ(runSQL(path_, query), answer) << query;
  }
}

// Where a new mark of a held book and chapter lands, by what the other writer did meanwhile.
TEST_F(AfterFailureTest, AReferenceFollowsARecordThatMovedAndIsEmptiedForOneThatIsGone) {
  enum class Other { DeletedAndImportedAgain, DeletedBook, DeletedChapter };
  struct Case {
    const char* name;
    Other other;
    bool earlierSaveMovedIt;  // this writer saved a change of the held book before making the mark
    bool markWritten;
    const char* chapterTitle;  // of the mark's chapter in the file; null when it has none
  };
  const std::vector<Case> cases = {
      {"book deleted and imported again", Other::DeletedAndImportedAgain, false, true, "Again 1"},
      {"book moved to its twin by an earlier save", Other::DeletedAndImportedAgain, true, true, "Again 1"},
      {"book deleted", Other::DeletedBook, false, false, nullptr},
      {"chapter deleted", Other::DeletedChapter, false, true, nullptr},
  };
  openOther();
  int bookID = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++bookID;
    insertBook(*main_, bookID, "Held", 3);
    ASSERT_TRUE(main_->save());
    auto held = book(*main_, bookID);
    auto heldChapter = held->orderedObjects("chapters").at(1);

    if (c.other == Other::DeletedChapter) {
      other_->deleteObject(book(*other_, bookID)->orderedObjects("chapters").at(1));
    } else {
      other_->deleteObject(book(*other_, bookID));
    }
    ASSERT_TRUE(other_->save());
    if (c.other == Other::DeletedAndImportedAgain) {
      auto again = insertBook(*other_, bookID, "Again");
      for (int i = 0; i < 3; ++i) {
        auto chapter = other_->insertNewObject("Chapter");
        chapter->setValue("index", i);
        chapter->setValue("title", "Again " + std::to_string(i));
        chapter->setObject("book", again);
      }
      ASSERT_TRUE(other_->save());
    }
    if (c.earlierSaveMovedIt) {
      held->setValue("listened", 7.0);
      ASSERT_TRUE(main_->save());
    }
    const std::string marks = count("Mark");
    const std::string chapters = count("Chapter");
    auto mark = main_->insertNewObject("Mark");
    mark->setValue("name", std::string(c.name));
    mark->setObject("book", held);
    mark->setObject("chapter", heldChapter);
    // A new chapter of the held book as well: never an orphan.
    auto added = main_->insertNewObject("Chapter");
    added->setValue("index", 9);
    added->setObject("book", held);
    Error error;
    ASSERT_TRUE(main_->save(&error)) << error.description();

    const std::string where = "name = '" + std::string(c.name) + "'";
    EXPECT_EQ(count("Mark", where), c.markWritten ? "1" : "0");
    EXPECT_EQ(count("Mark", "book IS NULL OR book NOT IN (SELECT _pk FROM Book)"), "0");
    EXPECT_EQ(count("Mark", "chapter IS NOT NULL AND chapter NOT IN (SELECT _pk FROM Chapter)"), "0");
    EXPECT_EQ(count("Chapter", "book IS NULL OR book NOT IN (SELECT _pk FROM Book)"), "0");
    if (!c.markWritten) {
      EXPECT_TRUE(mark->isDeleted());
      EXPECT_TRUE(added->isDeleted());
      EXPECT_EQ(count("Mark"), marks);
      EXPECT_EQ(count("Chapter"), chapters);
      continue;
    }
    EXPECT_EQ(runSQL(path_, "SELECT bookID FROM Book WHERE _pk = (SELECT book FROM Mark WHERE " + where + ")"),
              std::to_string(bookID));
    EXPECT_EQ(runSQL(path_, "SELECT title FROM Chapter WHERE _pk = (SELECT chapter FROM Mark WHERE " + where + ")"),
              c.chapterTitle ? c.chapterTitle : "(none)");
    EXPECT_EQ(count("Chapter", "\"index\" = 9 AND book = (SELECT _pk FROM Book WHERE bookID = " +
                                   std::to_string(bookID) + ")"),
              "1");
    // This writer sees what the file holds.
    auto chapter = mark->object("chapter");
    if (c.chapterTitle) {
      ASSERT_NE(chapter, nullptr);
      EXPECT_EQ(chapter->value("title").stringValue(), c.chapterTitle);
    } else {
      EXPECT_EQ(chapter, nullptr);
    }
  }
}

std::string readPage(const std::string& path, int page) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(page) * 4096);
  std::string bytes(4096, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

TEST_F(AfterFailureTest, AHeldRecordFromAReplacedStoreNeverWritesIntoAnotherWritersRow) {
  for (int i = 0; i < 150; ++i) insertBook(*main_, i, "A title long enough to fill pages " + std::to_string(i), 1);
  ASSERT_TRUE(main_->save());
  main_.reset();
  coordinator_.reset();
  // The first leaf of the books goes bad; the last books stay readable.
  const std::string firstLeaf = runSQL(path_,
                                       "SELECT pageno FROM dbstat WHERE name = 'Book' AND pagetype = 'leaf' "
                                       "ORDER BY path LIMIT 1");
  const int page = std::stoi(firstLeaf) - 1;
  ASSERT_NE(readPage(path_, page), std::string(4096, '\xab'));
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(page) * 4096);
    const std::string garbage(4096, '\xab');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  open();
  auto held148 = fetch(*main_, "Book", Predicate::equal("bookID", 148)).at(0);
  auto held149 = fetch(*main_, "Book", Predicate::equal("bookID", 149)).at(0);
  const std::int64_t key148 = held148->objectID().number();
  const std::int64_t key149 = held149->objectID().number();
  EXPECT_FALSE(coordinator_->checkStoreIntegrity());
  ASSERT_TRUE(coordinator_->damagedStoreError());

  // Another process opens the new file: its keys start above every key still held here.
  openOther();
  auto theirs148 = insertBook(*other_, 148, "Theirs 148");
  auto theirs500 = insertBook(*other_, 500, "Theirs 500");
  ASSERT_TRUE(other_->save());
  EXPECT_GT(theirs148->objectID().number(), key149);
  EXPECT_GT(theirs500->objectID().number(), key149);
  // A writer that does not keep to the sequence puts a row of its own at a held key.
  ASSERT_EQ(runSQL(path_, "INSERT INTO Book (_pk, bookID, title) VALUES (" + std::to_string(key149) +
                              ", 900, 'Foreign'); SELECT changes()"),
            "1");

  struct Case {
    std::shared_ptr<ManagedObject> held;
    double listened;
    const char* title;  // of the one row of its book afterwards
    bool intoTheirRow;
  };
  const std::vector<Case> cases = {
      {held148, 6.0, "Theirs 148", true},  // made again since: its changes go into that row
      {held149, 7.0, "A title long enough to fill pages 149", false},  // written whole into a fresh row
  };
  for (const auto& c : cases) c.held->setValue("listened", c.listened);
  Error error;
  ASSERT_TRUE(main_->save(&error)) << error.description();

  EXPECT_EQ(runSQL(path_, "SELECT title || ' ' || coalesce(listened, 'none') || ' ' || bookID FROM Book WHERE _pk = " +
                              std::to_string(key149)),
            "Foreign none 900");
  EXPECT_EQ(count("Book", "_pk = " + std::to_string(key148)), "0");
  for (const auto& c : cases) {
    const std::int64_t bookID = c.held->value("bookID").longLongValue();
    SCOPED_TRACE(bookID);
    EXPECT_EQ(count("Book", "bookID = " + std::to_string(bookID)), "1");
    EXPECT_EQ(runSQL(path_, "SELECT title || ' ' || listened FROM Book WHERE bookID = " + std::to_string(bookID)),
              std::string(c.title) + " " + std::to_string(static_cast<int>(c.listened)) + ".0");
    // The held record answers to its row from now on, and a later change goes there.
    EXPECT_EQ(runSQL(path_, "SELECT _pk FROM Book WHERE bookID = " + std::to_string(bookID)),
              std::to_string(c.held->objectID().number()));
    if (c.intoTheirRow) {
      EXPECT_EQ(c.held->objectID().number(), theirs148->objectID().number());
    }
  }
  held149->setValue("rating", 2.0);
  ASSERT_TRUE(main_->save(&error)) << error.description();
  EXPECT_EQ(runSQL(path_, "SELECT rating FROM Book WHERE bookID = 149"), "2.0");
  EXPECT_EQ(runSQL(path_, "SELECT coalesce(rating, 'none') FROM Book WHERE bookID = 900"), "none");
  EXPECT_EQ(count("Book"), "4");
}

// Two processes add books to one file, one of them is killed between and during its saves: the
// other's saves all land, no key is handed out twice, and the file opens and takes saves after.
TEST_F(AfterFailureTest, AWriterKilledInTheMiddleOfItsSavesTakesNothingFromTheOther) {
  main_.reset();
  coordinator_.reset();
  constexpr int kSaves = 30;
  constexpr int kPerSave = 20;
  auto writer = [this](int first, int progressFd) {
    return [this, first, progressFd] {
      auto coordinator = std::make_shared<PersistentStoreCoordinator>(libraryModel());
      if (!coordinator->addSQLiteStore(path_)) return 2;
      auto context = ManagedObjectContext::mainQueueContext(coordinator);
      for (int s = 0; s < kSaves; ++s) {
        for (int i = 0; i < kPerSave; ++i) insertBook(*context, first + s * kPerSave + i, "Book", 1);
        if (!context->save()) return 3;
        const char byte = 1;
        if (progressFd >= 0 && ::write(progressFd, &byte, 1) != 1) return 4;
      }
      return 0;
    };
  };
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  testspawn::SpawnOptions killed;
  killed.expectedSignals = {SIGKILL};
  testspawn::Child victim = testspawn::Child::fork(writer(100000, progress[1]), killed);
  testspawn::Child survivor = testspawn::Child::fork(writer(200000, -1));
  ::close(progress[1]);
  // The victim dies after a third of its saves, while the survivor writes.
  char byte = 0;
  for (int s = 0; s < kSaves / 3; ++s) ASSERT_EQ(::read(progress[0], &byte, 1), 1);
  victim.signal(SIGKILL);
  ::close(progress[0]);
  auto victimEnd = victim.wait();
  ASSERT_TRUE(victimEnd && victimEnd->signaled(SIGKILL));
  auto survivorEnd = survivor.wait();
  ASSERT_TRUE(survivorEnd && survivorEnd->exited(0));

  EXPECT_EQ(count("Book", "bookID >= 200000"), std::to_string(kSaves * kPerSave));
  EXPECT_EQ(count("Chapter", "book IN (SELECT _pk FROM Book WHERE bookID >= 200000)"),
            std::to_string(kSaves * kPerSave));
  const int victims = std::stoi(count("Book", "bookID < 200000"));
  EXPECT_GE(victims, kSaves / 3 * kPerSave);
  EXPECT_EQ(victims % kPerSave, 0) << "a save is written whole or not at all";
  EXPECT_EQ(count("Chapter", "book IS NULL OR book NOT IN (SELECT _pk FROM Book)"), "0");
  EXPECT_EQ(runSQL(path_, "SELECT count(*) = count(DISTINCT bookID) FROM Book"), "1");
  open();
  insertBook(*main_, 1, "After", 2);
  Error error;
  ASSERT_TRUE(main_->save(&error)) << error.description();
  EXPECT_EQ(count("Book"), std::to_string(kSaves * kPerSave + victims + 1));
}

}  // namespace
}  // namespace platform::testing
