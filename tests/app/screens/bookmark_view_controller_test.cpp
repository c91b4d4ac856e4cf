// The bookmarks screen reached from the player screen over the real player, store and server: adding,
// the rows, jumping, deleting and renaming in place, as a person does them.
#include <gtest/gtest.h>

#include <cmath>

#include "app/data/records/pl_bookmark.h"
#include "platform/uikit/focus.h"
#include "tests/app/screens/player_screens_fixture.h"

namespace screenstest {
namespace {

using namespace app;

class BookmarksTest : public PlayerScreensTest {
 protected:
  // The player screen playing `book`, paused at `seconds` of its first chapter, then the bookmarks.
  void openFromThePlayer(const std::shared_ptr<PLBook>& book, double seconds) {
    present(book, 0);
    ASSERT_TRUE(playing());
    player->pause();
    ASSERT_TRUE(person->runUntil([&] { return !player->isPlaying(); }));
    screen->setPosition(seconds);
    ASSERT_TRUE(person->runUntil([&] { return std::fabs(player->currentTime().seconds() - seconds) < 0.01; }));
    ASSERT_TRUE(person->tapIdentifier("bookmarkButton"));
    person->settle(1);
    marksNav = std::dynamic_pointer_cast<platform::NavigationController>(nav->presentedViewController());
    ASSERT_TRUE(marksNav);
    marks = std::dynamic_pointer_cast<PLBookmarkViewController>(marksNav->topViewController());
    ASSERT_TRUE(marks);
  }
  // The bookmarks screen alone, presented over the root.
  void openAlone(std::shared_ptr<PLBookmarkViewController> made) {
    marks = std::move(made);
    marksNav = std::make_shared<platform::NavigationController>(marks);
    root->presentViewController(marksNav, false);
    person->settle();
  }
  bool tapAdd() {
    return person->tapTitle("Add");
  }
  std::vector<std::string> rows() { return person->visibleRows(*marks->tableView()); }
  std::vector<std::string> sentNames() {
    std::vector<std::string> names;
    for (const auto& mark : serverBookmarks()) names.push_back(mark.name);
    return names;
  }
  bool sent(const std::vector<std::string>& names) {
    return person->runUntil([&] { return sentNames() == names; }, 15);
  }
  std::shared_ptr<PLBookmark> storedMark(const std::shared_ptr<PLBook>& book, const std::string& name, int chapter,
                                         double position) {
    auto mark = controller->managedObjectContext()->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
    mark->setName(name);
    mark->setChapter(book->chapters()[static_cast<std::size_t>(chapter)]);
    mark->setPosition(position);
    auto all = book->bookmarks();
    all.push_back(mark);
    book->setBookmarks(all);
    EXPECT_TRUE(controller->managedObjectContext()->save());
    return mark;
  }

  std::shared_ptr<platform::NavigationController> marksNav;
  std::shared_ptr<PLBookmarkViewController> marks;
};

TEST_F(BookmarksTest, AddingNamesByTheShownCountAndSendsTheHistory) {
  auto book = makeBook(51, 2, 30);
  openFromThePlayer(book, 7.4);
  EXPECT_TRUE(rows().empty());
  ASSERT_TRUE(tapAdd());
  EXPECT_EQ(rows(), (std::vector<std::string>{"Bookmark 1 | Chapter 1 | 0:07"}));
  ASSERT_TRUE(sent({"Bookmark 1"}));
  EXPECT_EQ(serverBookmarks()[0].chapter, 1);
  EXPECT_NEAR(static_cast<double>(serverBookmarks()[0].positionMillis), 7400, 1);
  ASSERT_TRUE(tapAdd());
  ASSERT_TRUE(sent({"Bookmark 1", "Bookmark 2"}));
  EXPECT_EQ(book->bookmarks().size(), 2u);
  // A swipe deletes; the next bookmark is numbered by what is shown, so "2" comes again.
  ASSERT_TRUE(person->deleteRow(*marks->tableView(), {0, 0}));
  ASSERT_TRUE(sent({"Bookmark 2"}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"Bookmark 2 | Chapter 1 | 0:07"}));
  ASSERT_TRUE(tapAdd());
  ASSERT_TRUE(sent({"Bookmark 2", "Bookmark 2"}));
  EXPECT_TRUE(snapshot("bookmarks"));
}

// A bookmark goes by each of the desktop's ways: dragged left and its Delete button clicked, a right
// click's menu, and the Delete key with the pointer over it; Escape over the menu deletes nothing.
TEST_F(BookmarksTest, DeletedByADragARightClickAndTheDeleteKey) {
  auto book = makeBook(54, 1, 30);
  double at = 0;
  for (const char* name : {"One", "Two", "Three", "Four"}) storedMark(book, name, 0, at += 2);
  openFromThePlayer(book, 3);
  platform::TableView& table = *marks->tableView();
  ASSERT_EQ(rows().size(), 4u);
  ASSERT_TRUE(person->deleteRow(table, {0, 1}));
  ASSERT_TRUE(sent({"One", "Three", "Four"}));

  const auto rowCentre = [&](std::int64_t row) {
    return table.convertPointTo(table.rectForRowAtIndexPath({0, row}).center(), nullptr);
  };
  ASSERT_TRUE(person->rightClickAt(rowCentre(0)));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }));
  person->settle();
  person->pressKey(platform::DesktopInput::Key::Escape);
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() == nullptr; }));
  person->settle();
  EXPECT_EQ(book->bookmarks().size(), 3u) << "Escape cancelled the menu";
  ASSERT_TRUE(person->rightClickAt(rowCentre(0)));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }));
  ASSERT_TRUE(person->tapAlertAction("Delete"));
  ASSERT_TRUE(sent({"Three", "Four"}));
  person->settle();

  person->hover(rowCentre(1));
  person->pressKey(platform::DesktopInput::Key::Delete);
  ASSERT_TRUE(sent({"Three"}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"Three | Chapter 1 | 0:06"}));
  EXPECT_EQ(book->bookmarks().size(), 1u);
}

// Renamed in the middle: the long press puts the name in a field that has the focus; the arrows move
// the insertion point, a selection is copied and pasted in, Return stores it.
TEST_F(BookmarksTest, RenamedInTheMiddleWithTheArrowsAndAPaste) {
  auto book = makeBook(55, 1, 30);
  storedMark(book, "Start here", 0, 1);
  openFromThePlayer(book, 3);
  auto cell = marks->tableView()->cellForRowAtIndexPath({0, 0});
  ASSERT_TRUE(cell);
  ASSERT_TRUE(person->longPress(*cell, 0.8));
  auto field = person->findByIdentifierAs<platform::TextField>("bookmarkNameField");
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->isFirstResponder()) << "the field has the focus";
  using Key = platform::DesktopInput::Key;
  // "Start" selected from the start with shift and copied, then pasted before "here".
  person->pressKey(Key::Home);
  for (int i = 0; i < 5; ++i) person->pressKey(Key::Right, {.shift = true});
  person->pressKey(Key::Copy);
  person->pressKey(Key::End);
  for (int i = 0; i < 4; ++i) person->pressKey(Key::Left);
  person->pressKey(Key::Paste);
  ASSERT_TRUE(person->type(" "));
  EXPECT_EQ(field->text(), "Start Start here");
  person->pressKey(Key::Right);
  person->pressKey(Key::Delete);
  EXPECT_EQ(field->text(), "Start Start hre");
  ASSERT_TRUE(person->pressReturn());
  EXPECT_FALSE(marks->editOverlay());
  EXPECT_EQ(rows()[0], "Start Start hre | Chapter 1 | 0:01");
  ASSERT_TRUE(sent({"Start Start hre"}));
}

TEST_F(BookmarksTest, RowsShowPositionsAndChoosingOneJumpsAndCloses) {
  auto book = makeBook(52, 2, 30);
  storedMark(book, "Far", 0, 3725.9);
  storedMark(book, "Second half", 1, 12.5);
  openFromThePlayer(book, 3);
  EXPECT_EQ(rows(), (std::vector<std::string>{"Far | Chapter 1 | 62:05", "Second half | Chapter 2 | 0:12"}));
  ASSERT_TRUE(person->selectRow(*marks->tableView(), {0, 1}));
  ASSERT_TRUE(person->runUntil([&] { return !nav->presentedViewController(); }));
  ASSERT_TRUE(person->runUntil([&] {
    return player->currentChapter() == book->chapters()[1] && std::fabs(player->currentTime().seconds() - 12.5) < 0.6;
  }, 20));
}

TEST_F(BookmarksTest, RenamingInPlaceByReturnOrByATapOutside) {
  auto book = makeBook(53, 1, 30);
  storedMark(book, "Start", 0, 1);
  storedMark(book, "Middle", 0, 15);
  openFromThePlayer(book, 3);
  auto cell = marks->tableView()->cellForRowAtIndexPath({0, 0});
  ASSERT_TRUE(person->longPress(*cell, 0.8));
  auto overlay = marks->editOverlay();
  ASSERT_TRUE(overlay);
  auto field = person->findByIdentifierAs<platform::TextField>("bookmarkNameField");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->text(), "Start");
  EXPECT_TRUE(cell->contentView()->viewWithTag(kBookmarkNameTag)->isHidden());
  EXPECT_EQ(field->layer()->borderWidth(), 1.0);
  EXPECT_EQ(field->layer()->cornerRadius(), 5.0);
  ASSERT_TRUE(person->typeInto(*field, " of it"));
  ASSERT_TRUE(person->pressReturn());
  EXPECT_FALSE(marks->editOverlay());
  EXPECT_FALSE(overlay->superview());
  EXPECT_EQ(rows()[0], "Start of it | Chapter 1 | 0:01");
  ASSERT_TRUE(sent({"Start of it", "Middle"}));

  // Typed with blanks around it and closed by a tap beside the field: kept trimmed, as a list's name.
  cell = marks->tableView()->cellForRowAtIndexPath({0, 1});
  ASSERT_TRUE(person->longPress(*cell, 0.8));
  field = person->findByIdentifierAs<platform::TextField>("bookmarkNameField");
  ASSERT_TRUE(field);
  ASSERT_TRUE(person->typeInto(*field, ""));
  ASSERT_TRUE(person->deleteBackward(6));
  ASSERT_TRUE(person->type("  Late \u200B"));
  ASSERT_TRUE(person->tapAt({200, 700}));
  EXPECT_FALSE(marks->editOverlay());
  ASSERT_TRUE(sent({"Start of it", "Late"}));
  EXPECT_EQ(book->bookmarks()[1]->name(), "Late");

  // A long press below the rows does nothing.
  ASSERT_TRUE(person->longPress(*marks->tableView(), 0.8));
  EXPECT_FALSE(marks->editOverlay());
}

// Renamed by the keys alone: Tab rings the list, Down the second row, the menu key opens its menu
// (Rename, Delete, Cancel), Tab reaches Rename and Return runs it; the field over that row's name has the
// keys, the typing goes in, Return keeps it. Delete then takes the ringed row, not the one under the
// pointer.
TEST_F(BookmarksTest, RenamedAndDeletedByTheKeysAlone) {
  using Key = platform::DesktopInput::Key;
  auto book = makeBook(55, 1, 30);
  storedMark(book, "Start", 0, 1);
  storedMark(book, "Middle", 0, 15);
  storedMark(book, "End", 0, 25);
  openFromThePlayer(book, 3);
  platform::TableView& table = *marks->tableView();
  for (int i = 0; i < 8 && platform::FocusRing::owner() != &table; ++i) person->pressKey(Key::Tab);
  ASSERT_EQ(platform::FocusRing::owner(), &table);
  person->pressKey(Key::Down);
  ASSERT_EQ(table.keyRow(), (platform::IndexPath{0, 1}));
  person->pressKey(Key::Menu);
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }));
  person->settle();
  std::vector<std::string> titles;
  for (const auto& action : person->topAlert()->actions()) titles.push_back(action->title());
  EXPECT_EQ(titles, (std::vector<std::string>{"Rename", "Delete", "Cancel"}));
  for (int i = 0; i < 6 && !(platform::FocusRing::owner() && platform::FocusRing::owner()->accessibilityLabel() == "Rename"); ++i) {
    person->pressKey(Key::Tab);
  }
  ASSERT_TRUE(platform::FocusRing::owner());
  ASSERT_EQ(platform::FocusRing::owner()->accessibilityLabel(), "Rename");
  person->pressKey(Key::Return);
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() == nullptr && marks->editOverlay() != nullptr; }));
  person->settle();
  auto field = person->findByIdentifierAs<platform::TextField>("bookmarkNameField");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->text(), "Middle");
  EXPECT_TRUE(field->isFirstResponder()) << "the field has the keys";
  ASSERT_TRUE(person->type(" part"));
  person->pressKey(Key::Return);
  EXPECT_FALSE(marks->editOverlay());
  EXPECT_EQ(rows()[1], "Middle part | Chapter 1 | 0:15");
  ASSERT_TRUE(sent({"Start", "Middle part", "End"}));

  // Delete: the ringed row (the ring back on the list), not the one under the pointer.
  for (int i = 0; i < 8 && platform::FocusRing::owner() != &table; ++i) person->pressKey(Key::Tab);
  ASSERT_EQ(platform::FocusRing::owner(), &table);
  person->pressKey(Key::Down);
  person->pressKey(Key::Down);
  ASSERT_EQ(table.keyRow(), (platform::IndexPath{0, 2}));
  person->hover(table.convertPointTo(table.rectForRowAtIndexPath({0, 0}).center(), nullptr));
  person->pressKey(Key::Delete);
  ASSERT_TRUE(sent({"Start", "Middle part"}));
}

// A name that shows nothing is refused as a list's is, whether Return or a tap beside the field ends
// the rename: the words under the field say why, the field stays with the keys, nothing is stored or sent;
// a name then typed is taken, and Escape after a refusal keeps the old name.
TEST_F(BookmarksTest, ABlankNameIsRefusedWithWordsUnderTheField) {
  auto book = makeBook(56, 1, 30);
  storedMark(book, "Start", 0, 1);
  openFromThePlayer(book, 3);
  const auto sentBefore = serverBookmarks().size();
  struct Case {
    const char* typed;
    bool byReturn;
  };
  const Case cases[] = {
      {"", true},
      {"   ", false},
      {"\u2003 \u00A0", true},
      {"\u200B\u200D\u2060", false},
      {"\u2800 \u3164", true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string("typed \"") + each.typed + "\"");
    auto cell = marks->tableView()->cellForRowAtIndexPath({0, 0});
    ASSERT_TRUE(cell);
    if (!marks->editOverlay()) {
      ASSERT_TRUE(person->longPress(*cell, 0.8));
    }
    auto field = person->findByIdentifierAs<platform::TextField>("bookmarkNameField");
    ASSERT_TRUE(field);
    ASSERT_TRUE(person->typeInto(*field, ""));
    person->pressKey(platform::DesktopInput::Key::SelectAll);
    ASSERT_TRUE(person->deleteBackward(1));
    if (*each.typed) {
      ASSERT_TRUE(person->type(each.typed));
    }
    if (each.byReturn) {
      ASSERT_TRUE(person->pressReturn());
    } else {
      ASSERT_TRUE(person->tapAt({200, 700}));
    }
    person->settle();
    ASSERT_TRUE(marks->editOverlay()) << "the rename stays open";
    auto message = person->findByIdentifierAs<platform::Label>("bookmarkNameMessage");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), "Type a name for the bookmark.");
    EXPECT_FALSE(message->isHidden());
    EXPECT_TRUE(field->isFirstResponder()) << "the keys stay with the field";
    EXPECT_EQ(book->bookmarks()[0]->name(), "Start");
    EXPECT_EQ(serverBookmarks().size(), sentBefore);
  }

  // Escape after a refusal: the old name stays.
  person->pressKey(platform::DesktopInput::Key::Escape);
  person->settle();
  EXPECT_FALSE(marks->editOverlay());
  EXPECT_EQ(rows()[0], "Start | Chapter 1 | 0:01");
  EXPECT_FALSE(book->bookmarks()[0]->hasChanges());

  // Refused, then a name typed: taken, the words gone with the field.
  auto cell = marks->tableView()->cellForRowAtIndexPath({0, 0});
  ASSERT_TRUE(person->longPress(*cell, 0.8));
  auto field = person->findByIdentifierAs<platform::TextField>("bookmarkNameField");
  ASSERT_TRUE(field);
  ASSERT_TRUE(person->typeInto(*field, ""));
  ASSERT_TRUE(person->deleteBackward(5));
  ASSERT_TRUE(person->type(" "));
  ASSERT_TRUE(person->pressReturn());
  ASSERT_TRUE(person->findByIdentifier("bookmarkNameMessage"));
  ASSERT_TRUE(person->type("Opening"));
  ASSERT_TRUE(person->pressReturn());
  EXPECT_FALSE(marks->editOverlay());
  EXPECT_FALSE(person->findByIdentifier("bookmarkNameMessage"));
  EXPECT_EQ(rows()[0], "Opening | Chapter 1 | 0:01");
  ASSERT_TRUE(sent({"Opening"}));
}

// Escape while renaming ends only the rename: the name stays as it was (nothing stored or sent) and the
// bookmarks stay on the screen; a second Escape then closes them.
TEST_F(BookmarksTest, EscapeWhileRenamingEndsOnlyTheRename) {
  auto book = makeBook(54, 1, 30);
  storedMark(book, "Start", 0, 1);
  openFromThePlayer(book, 3);
  const auto sentBefore = serverBookmarks().size();
  auto cell = marks->tableView()->cellForRowAtIndexPath({0, 0});
  ASSERT_TRUE(person->longPress(*cell, 0.8));
  auto field = person->findByIdentifierAs<platform::TextField>("bookmarkNameField");
  ASSERT_TRUE(field);
  ASSERT_TRUE(person->typeInto(*field, " typed"));
  person->pressKey(platform::DesktopInput::Key::Escape);
  person->settle();
  EXPECT_FALSE(marks->editOverlay());
  EXPECT_FALSE(person->findByIdentifier("bookmarkNameField"));
  EXPECT_EQ(nav->presentedViewController(), marksNav) << "the bookmarks stay";
  EXPECT_EQ(rows()[0], "Start | Chapter 1 | 0:01");
  EXPECT_EQ(book->bookmarks()[0]->name(), "Start");
  EXPECT_FALSE(book->bookmarks()[0]->hasChanges());
  EXPECT_EQ(serverBookmarks().size(), sentBefore);

  person->pressKey(platform::DesktopInput::Key::Escape);
  ASSERT_TRUE(person->runUntil([&] { return !nav->presentedViewController(); }));
}

// A bookmarks screen whose rows do not highlight when touched.
class UnhighlightedRows : public PLBookmarkViewController {
 public:
  bool shouldHighlightRowAtIndexPath(platform::TableView&, platform::IndexPath) override { return false; }
};

TEST_F(BookmarksTest, ALongPressOnARowThatIsNotHighlightedDoesNothing) {
  auto book = makeBook(54, 1, 30);
  auto mark = storedMark(book, "Kept", 0, 4);
  auto made = std::make_shared<UnhighlightedRows>();
  made->setBookmarks({mark});
  openAlone(made);
  auto cell = marks->tableView()->cellForRowAtIndexPath({0, 0});
  ASSERT_TRUE(cell);
  ASSERT_TRUE(person->longPress(*cell, 0.8));
  EXPECT_FALSE(marks->editOverlay());
  EXPECT_FALSE(cell->contentView()->viewWithTag(kBookmarkNameTag)->isHidden());
}

TEST_F(BookmarksTest, WithoutACurrentChapterAddOnlyLogs) {
  openAlone(std::make_shared<PLBookmarkViewController>());
  ASSERT_TRUE(tapAdd());
  EXPECT_TRUE(log->logged("addBookmark line "));
  EXPECT_TRUE(log->logged(" $ No current chapter"));
  EXPECT_TRUE(rows().empty());
  controller->saveData();
  drain();
  EXPECT_TRUE(controller->managedObjectContext()
                  ->executeFetchRequest(platform::FetchRequest(PLBookmark::kEntityName))
                  .value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})
                  .empty());
  EXPECT_TRUE(server.requests("postUserHistory").empty());
}

}  // namespace
}  // namespace screenstest
