// Rules of another program's own in the store file (triggers) that refuse a save's write by aborting
// the statement, failing it, rolling its transaction back or skipping the write without an error, with
// another writer on the same file adding a twin just before the save's transaction begins. Read back
// from the file, in this writer's context, at the next save and at the next launch.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/coredata/errors.h"
#include "shared_file_fixture.h"

namespace platform::testing {
namespace {

// While it lives, runs an armed action once, just before the next "BEGIN" that a connection opened
// meanwhile prepares: between a save's look-ups in its context and its write transaction.
class BeforeNextTransaction {
 public:
  BeforeNextTransaction() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  ~BeforeNextTransaction() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    action() = nullptr;
  }
  BeforeNextTransaction(const BeforeNextTransaction&) = delete;
  BeforeNextTransaction& operator=(const BeforeNextTransaction&) = delete;
  void arm(std::function<void()> run) { action() = std::move(run); }

 private:
  static std::function<void()>& action() {
    static std::function<void()> armed;
    return armed;
  }
  static int check(void*, int code, const char* operation, const char*, const char*, const char*) {
    if (code == SQLITE_TRANSACTION && operation && std::string(operation) == "BEGIN" && action()) {
      auto run = std::move(action());
      action() = nullptr;
      run();
    }
    return SQLITE_OK;
  }
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_set_authorizer(db, &check, nullptr);
    return SQLITE_OK;
  }
};

using RefusedWriteTest = SharedFileTest;

// The titles of a book's chapters in the order the file lists them, joined by commas.
std::string orderInFile(int bookID) {
  return "SELECT group_concat(title, ',') FROM (SELECT title FROM Chapter WHERE book = (SELECT _pk FROM Book "
         "WHERE bookID = " +
         std::to_string(bookID) + ") ORDER BY book_pos, _pk)";
}

TEST_F(RefusedWriteTest, ARuleThatRefusesAWriteRefusesItAndNothingIsWrittenOutsideTheSave) {
  BeforeNextTransaction beforeNext;
  open();  // on connections that see the armed action
  ASSERT_EQ(runSQL(path_,
                   "CREATE TRIGGER rollback_insert BEFORE INSERT ON Book WHEN NEW.title = 'Rolled back' "
                   "BEGIN SELECT RAISE(ROLLBACK, 'rolled back by the file'); END; "
                   "CREATE TRIGGER rollback_update BEFORE UPDATE ON Book WHEN NEW.title = 'Update rolled back' "
                   "BEGIN SELECT RAISE(ROLLBACK, 'rolled back by the file'); END; "
                   "CREATE TRIGGER skip_insert BEFORE INSERT ON Book WHEN NEW.title = 'Skipped' "
                   "BEGIN SELECT RAISE(IGNORE); END; "
                   "CREATE TRIGGER skip_update BEFORE UPDATE ON Book WHEN NEW.title = 'Update skipped' "
                   "BEGIN SELECT RAISE(IGNORE); END; "
                   "CREATE TRIGGER skip_delete BEFORE DELETE ON Book WHEN OLD.bookID = 2 "
                   "BEGIN SELECT RAISE(IGNORE); END; "
                   "CREATE TRIGGER skip_place BEFORE UPDATE OF book_pos ON Chapter WHEN NEW.title = 'Kept in place' "
                   "BEGIN SELECT RAISE(IGNORE); END; "
                   "CREATE TRIGGER abort_place BEFORE UPDATE OF book_pos ON Chapter WHEN NEW.title = 'Aborted' "
                   "BEGIN SELECT RAISE(ABORT, 'order aborted by the file'); END; "
                   "CREATE TRIGGER fail_place BEFORE UPDATE OF book_pos ON Chapter WHEN NEW.title = 'Failed' "
                   "BEGIN SELECT RAISE(FAIL, 'order failed by the file'); END; "
                   "CREATE TRIGGER rollback_place BEFORE UPDATE OF book_pos ON Chapter WHEN NEW.title = 'Rolled' "
                   "BEGIN SELECT RAISE(ROLLBACK, 'order rolled back by the file'); END; SELECT 1"),
            "1");
  insertBook(*main_, 1, "One");
  insertBook(*main_, 2, "Two", 2);
  insertBook(*main_, 3, "Three", 2)->orderedObjects("chapters").at(0)->setValue("title", "Kept in place");
  insertBook(*main_, 8, "Eight", 2)->orderedObjects("chapters").at(0)->setValue("title", "Aborted");
  insertBook(*main_, 9, "Nine", 2)->orderedObjects("chapters").at(0)->setValue("title", "Failed");
  insertBook(*main_, 10, "Ten", 2)->orderedObjects("chapters").at(0)->setValue("title", "Rolled");
  insertBook(*main_, 11, "Eleven", 3)->orderedObjects("chapters").at(0)->setValue("title", "Aborted");
  insertBook(*main_, 50, "Unrelated");
  ASSERT_TRUE(main_->save());
  auto swapFirstTwo = [&](int bookID) {
    auto owner = book(*main_, bookID);
    auto chapters = owner->orderedObjects("chapters");
    owner->setOrderedObjects("chapters", {chapters.at(1), chapters.at(0)});
  };
  auto shownOrder = [&](int bookID, std::vector<std::string> expected) {
    return [this, bookID, expected] { EXPECT_EQ(titles(book(*main_, bookID)->orderedObjects("chapters")), expected); };
  };

  struct Case {
    const char* name;
    std::function<void()> change;  // made in this writer's context, beside an unrelated change
    std::function<void()> otherWriter;  // run just before the save's transaction begins, or null
    bool saved;
    const char* inError;  // in the save's error when it fails
    std::vector<std::pair<std::string, std::string>> file;  // query and answer, now and at the next launch
    std::function<void()> shown;  // what this writer shows after the save
  };
  const std::vector<Case> cases = {
      {"a new record whose insert the file rolls back, with a twin another writer added just before",
       [&] {
         auto book = insertBook(*main_, 5, "Rolled back", 2);
         auto mark = main_->insertNewObject("Mark");
         mark->setObject("book", book);
         mark->setObject("chapter", book->orderedObjects("chapters").at(1));
       },
       [&] { EXPECT_EQ(runSQL(path_, "INSERT INTO Book (bookID, title) VALUES (5, 'Theirs'); SELECT 1"), "1"); },
       true, "",
       // Its changes go into the twin: an update, which the rule lets through.
       {{"SELECT group_concat(title, ',') FROM Book WHERE bookID = 5", "Rolled back"},
        {"SELECT count(*) FROM Chapter WHERE book = (SELECT _pk FROM Book WHERE bookID = 5)", "2"},
        {"SELECT count(*) FROM Mark WHERE book = (SELECT _pk FROM Book WHERE bookID = 5) AND chapter = "
         "(SELECT _pk FROM Chapter WHERE \"index\" = 1 AND book = (SELECT _pk FROM Book WHERE bookID = 5))",
         "1"}},
       [&] {
         auto books = fetch(*main_, "Book", Predicate::equal("bookID", 5));
         ASSERT_EQ(books.size(), 1u);
         EXPECT_EQ(books[0]->orderedObjects("chapters").size(), 2u);
         EXPECT_EQ(books[0]->orderedObjects("marks").size(), 1u);
       }},
      {"a new record whose insert the file rolls back, without a twin",
       [&] { insertBook(*main_, 6, "Rolled back", 2); }, nullptr, false, "rolled back by the file",
       {{"SELECT count(*) FROM Book WHERE bookID = 6", "0"}},
       [&] { EXPECT_TRUE(fetch(*main_, "Book", Predicate::equal("bookID", 6)).empty()); }},
      {"an update the file rolls back", [&] { book(*main_, 1)->setValue("title", "Update rolled back"); }, nullptr,
       false, "rolled back by the file", {{"SELECT title FROM Book WHERE bookID = 1", "One"}},
       [&] { EXPECT_EQ(book(*main_, 1)->value("title").stringValue(), "One"); }},
      {"a new record the file skips", [&] { insertBook(*main_, 7, "Skipped", 2); }, nullptr, false,
       "skipped the write", {{"SELECT count(*) FROM Book WHERE bookID = 7", "0"}},
       [&] { EXPECT_TRUE(fetch(*main_, "Book", Predicate::equal("bookID", 7)).empty()); }},
      {"an update the file skips", [&] { book(*main_, 1)->setValue("title", "Update skipped"); }, nullptr, false,
       "skipped the write", {{"SELECT title FROM Book WHERE bookID = 1", "One"}},
       [&] { EXPECT_EQ(book(*main_, 1)->value("title").stringValue(), "One"); }},
      {"a delete the file skips keeps its cascade", [&] { main_->deleteObject(book(*main_, 2)); }, nullptr, false,
       "skipped the write",
       {{"SELECT count(*) FROM Chapter WHERE book = (SELECT _pk FROM Book WHERE bookID = 2)", "2"}},
       [&] {
         auto two = book(*main_, 2);
         ASSERT_NE(two, nullptr);
         EXPECT_EQ(two->orderedObjects("chapters").size(), 2u);
       }},
      // A list's new order the file refuses for one member is the owner's refusal: the owner keeps the
      // file's order, here and in the file.
      {"a new order the file skips for one of the members", [&] { swapFirstTwo(3); }, nullptr, false,
       "skipped the write", {{orderInFile(3), "Kept in place,Chapter 1"}},
       shownOrder(3, {"Kept in place", "Chapter 1"})},
      {"a new order the file aborts for one of the members", [&] { swapFirstTwo(8); }, nullptr, false,
       "order aborted by the file", {{orderInFile(8), "Aborted,Chapter 1"}}, shownOrder(8, {"Aborted", "Chapter 1"})},
      {"a new order the file fails for one of the members", [&] { swapFirstTwo(9); }, nullptr, false,
       "order failed by the file", {{orderInFile(9), "Failed,Chapter 1"}}, shownOrder(9, {"Failed", "Chapter 1"})},
      {"a new order the file rolls back for one of the members", [&] { swapFirstTwo(10); }, nullptr, false,
       "order rolled back by the file", {{orderInFile(10), "Rolled,Chapter 1"}},
       shownOrder(10, {"Rolled", "Chapter 1"})},
      // The member's move is refused; it stays in its old list, where the file refuses its place too.
      {"a member moved away whose move and whose place in the old list the file refuses",
       [&] { book(*main_, 11)->orderedObjects("chapters").at(0)->setObject("book", book(*main_, 50)); }, nullptr,
       false, "order aborted by the file",
       {{orderInFile(11), "Aborted,Chapter 1,Chapter 2"}, {orderInFile(50), "(null)"}},
       [&] {
         EXPECT_EQ(titles(book(*main_, 11)->orderedObjects("chapters")),
                   (std::vector<std::string>{"Aborted", "Chapter 1", "Chapter 2"}));
         EXPECT_TRUE(book(*main_, 50)->orderedObjects("chapters").empty());
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    c.change();
    const std::string unrelated = "Unrelated " + std::to_string(round);
    book(*main_, 50)->setValue("title", unrelated);
    auto newMark = main_->insertNewObject("Mark");
    newMark->setValue("name", unrelated);
    newMark->setObject("book", book(*main_, 50));
    const std::string marksWritten =
        "SELECT count(*) FROM Mark WHERE book = (SELECT _pk FROM Book WHERE bookID = 50) AND name LIKE 'Unrelated %'";
    if (c.otherWriter) beforeNext.arm(c.otherWriter);
    Error error;
    EXPECT_EQ(main_->save(&error), c.saved) << error.description();
    if (!c.saved) {
      EXPECT_EQ(error.code, NSPersistentStoreSaveError);
      EXPECT_NE(error.localizedDescription().find(c.inError), std::string::npos) << error.description();
      EXPECT_NE(error.localizedDescription().find("set aside"), std::string::npos) << error.description();
    }
    // The rest of the save is written, in the one transaction; nothing is left to write again.
    EXPECT_FALSE(main_->hasChanges());
    EXPECT_EQ(runSQL(path_, "SELECT title FROM Book WHERE bookID = 50"), unrelated);
    EXPECT_EQ(runSQL(path_, marksWritten), std::to_string(round));
    for (const auto& [query, answer] : c.file) EXPECT_EQ(runSQL(path_, query), answer) << query;
    c.shown();
    // The next save writes nothing twice.
    book(*main_, 50)->setValue("listened", static_cast<double>(round));
    ASSERT_TRUE(main_->save(&error)) << error.description();
    EXPECT_EQ(count("Book", "bookID = 5"), "1");
    EXPECT_EQ(count("Mark", "name IS NULL"), "1");
    EXPECT_EQ(runSQL(path_, marksWritten), std::to_string(round));
    EXPECT_EQ(count("Chapter", "book IS NULL OR book NOT IN (SELECT _pk FROM Book)"), "0");
    // And the next launch finds what the file holds.
    open();
    for (const auto& [query, answer] : c.file) EXPECT_EQ(runSQL(path_, query), answer) << query;
    c.shown();
    EXPECT_EQ(book(*main_, 50)->value("title").stringValue(), unrelated);
    EXPECT_EQ(book(*main_, 50)->orderedObjects("marks").size(), static_cast<std::size_t>(round));
  }
}

// A record that was to join the list of an owner whose change the file refuses goes with the owner: the
// list keeps the order the file has, and the error names each record set aside. One that leaves the
// owner for another list is written there.
TEST_F(RefusedWriteTest, AMemberJoiningARefusedOwnersListIsSetAsideWithIt) {
  ASSERT_EQ(runSQL(path_,
                   "CREATE TRIGGER abort_place BEFORE UPDATE OF book_pos ON Chapter WHEN NEW.title = 'Aborted' "
                   "BEGIN SELECT RAISE(ABORT, 'order aborted by the file'); END; "
                   "CREATE TRIGGER abort_title BEFORE UPDATE OF title ON Book WHEN NEW.title = 'Refused' "
                   "BEGIN SELECT RAISE(ABORT, 'title refused by the file'); END; SELECT 1"),
            "1");
  for (int bookID : {1, 2, 4}) {
    insertBook(*main_, bookID, "Book " + std::to_string(bookID), bookID == 4 ? 3 : 2)
        ->orderedObjects("chapters")
        .at(0)
        ->setValue("title", "Aborted");
  }
  insertBook(*main_, 3, "Three", 3);
  insertBook(*main_, 5, "Five", 1);
  insertBook(*main_, 6, "Six", 2);
  ASSERT_TRUE(main_->save());
  auto chapters = [&](int bookID) { return book(*main_, bookID)->orderedObjects("chapters"); };
  auto newChapter = [&](int bookID, const std::string& title) {
    auto chapter = main_->insertNewObject("Chapter");
    chapter->setValue("index", 7);
    chapter->setValue("title", title);
    chapter->setObject("book", book(*main_, bookID));
    return chapter;
  };
  auto moveChapter = [&](int fromBookID, std::size_t at, int toBookID) {
    auto chapter = chapters(fromBookID).at(at);
    chapter->setValue("index", 7);  // free in the new book
    chapter->setObject("book", book(*main_, toBookID));
    return chapter;
  };

  struct Case {
    const char* name;
    // Made in this writer's context; answers the records the save is to set aside.
    std::function<std::vector<ManagedObjectID>()> change;
    // Each book's chapters in order, in the file and in this writer's context, after the save and at
    // the next launch.
    std::vector<std::pair<int, std::string>> orders;
  };
  const std::vector<Case> cases = {
      {"a new member of an owner whose new order the file refuses",
       [&] {
         auto added = newChapter(1, "New");
         auto now = chapters(1);
         book(*main_, 1)->setOrderedObjects("chapters", {now.at(1), added, now.at(0)});
         return std::vector<ManagedObjectID>{book(*main_, 1)->objectID(), added->objectID()};
       },
       {{1, "Aborted,Chapter 1"}}},
      {"a member moved in from another list by an owner whose new order the file refuses",
       [&] {
         auto moved = moveChapter(3, 0, 2);
         moved->setValue("title", "Moved in");
         auto now = chapters(2);
         book(*main_, 2)->setOrderedObjects("chapters", {moved, now.at(1), now.at(0)});
         return std::vector<ManagedObjectID>{book(*main_, 2)->objectID(), moved->objectID()};
       },
       {{2, "Aborted,Chapter 1"}, {3, "Chapter 0,Chapter 1,Chapter 2"}}},
      {"a member moved out of an owner whose new order the file refuses",
       [&] {
         moveChapter(4, 2, 5);
         auto now = chapters(4);
         book(*main_, 4)->setOrderedObjects("chapters", {now.at(1), now.at(0)});
         return std::vector<ManagedObjectID>{book(*main_, 4)->objectID()};
       },
       {{4, "Aborted,Chapter 1"}, {5, "Chapter 0,Chapter 2"}}},
      {"a new member of an owner whose own change the file refuses",
       [&] {
         book(*main_, 6)->setValue("title", "Refused");
         auto added = newChapter(6, "New");
         return std::vector<ManagedObjectID>{book(*main_, 6)->objectID(), added->objectID()};
       },
       {{6, "Chapter 0,Chapter 1"}}},
  };
  auto checkOrders = [&](const Case& c) {
    for (const auto& [bookID, order] : c.orders) {
      EXPECT_EQ(runSQL(path_, orderInFile(bookID)), order) << "book " << bookID;
      std::string shown;
      for (const auto& title : titles(chapters(bookID))) shown += (shown.empty() ? "" : ",") + title;
      EXPECT_EQ(shown, order) << "book " << bookID;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto setAside = c.change();
    Error error;
    EXPECT_FALSE(main_->save(&error));
    EXPECT_FALSE(main_->hasChanges());
    const std::string said = error.localizedDescription();
    EXPECT_NE(said.find("The changes of " + std::to_string(setAside.size()) + " record(s)"), std::string::npos)
        << said;
    for (const auto& id : setAside) EXPECT_NE(said.find(id.description() + ": "), std::string::npos) << said;
    checkOrders(c);
    EXPECT_EQ(count("Chapter", "book IS NULL OR book_pos IS NULL"), "0");
    open();
    checkOrders(c);
  }
}

}  // namespace
}  // namespace platform::testing
