// The list-screen base and the book cell: opening a book by identifier, choosing a row after paging,
// the resume button, and what the cell shows for each kind of book and screen.
#include <gtest/gtest.h>

#include "app/screens/author_view_controller.h"
#include "app/screens/genre_view_controller.h"
#include "tests/app/screens/book_lists_fixture.h"

using namespace app;

namespace screenstest {
namespace {

// A plain book list of the books it is given.
class PlainList : public app::PLBookListViewController {
 public:
  // Only the constructor argument sets the books; the screen has them in its inherited list once
  // its view has loaded.
  explicit PlainList(std::vector<std::shared_ptr<PLBook>> books) : books_(std::move(books)) {}
  void viewDidLoad() override {
    app::PLBookListViewController::viewDidLoad();
    // This copies the vector of pointers, so the list and the caller share the same book objects,
    // and a test can compare books by pointer.
    bookList_ = books_;
  }

 private:
  std::vector<std::shared_ptr<PLBook>> books_;
};

class BookListTest : public BookListsTest {
 protected:
  // The screen is built directly rather than taken from a scene, so its segue to the book details
  // is added by hand. The segue uses the fixture's storyboard, where the detail scene is a
  // BookShown.
  std::shared_ptr<PlainList> listScreen(std::vector<std::shared_ptr<PLBook>> books = {}) {
    auto screen = std::make_shared<PlainList>(std::move(books));
    app::addBookDetailsSegue(*screen, *storyboard);
    return screen;
  }
  // Null when nothing has been shown yet or when the top screen is not a BookShown, so the tests
  // use it to check both that a book opened and that none did.
  std::shared_ptr<BookShown> shownDetail() const {
    return nav ? std::dynamic_pointer_cast<BookShown>(nav->topViewController()) : nullptr;
  }
};

// The cases share one server and run in a fixed order: the server is stopped only for the last
// one, since the unknown and missing books both need its answer.
TEST_F(BookListTest, OpenBookByIdentifierFromTheStoreTheServerOrNeither) {
  auto stored = storeBook(1001, "Pride and Prejudice");
  auto root = listScreen();
  auto screen = listScreen();
  // The root lies below the tested screen so that leaving the screen can be seen: the root becomes
  // the top view controller again.
  show(screen, root);

  // A stored book opens at once, with no request.
  catalogueServer.clearRequests();
  screen->openBook(platform::Value(1001));
  settle();
  ASSERT_TRUE(shownDetail());
  // Compares pointers: the detail gets the very object held in the store, not another one with the
  // same identifier.
  EXPECT_EQ(shownDetail()->book(), stored);
  EXPECT_TRUE(catalogueServer.requests().empty());
  // Without this pop the next wait for a detail screen would end at once on the one already
  // showing.
  nav->popViewControllerAnimated(false);
  settle();

  // An unknown book is fetched, then opened.
  screen->openBook(platform::Value(1002));
  ASSERT_TRUE(person->runUntil([&] { return shownDetail() != nullptr; }, 20));
  ASSERT_TRUE(shownDetail()->book());
  EXPECT_EQ(shownDetail()->book()->title(), "The Time Machine");
  // The request log was cleared before the stored book was opened, so the single entry belongs to
  // book 1002.
  EXPECT_EQ(catalogueServer.requests("getbookdetails").size(), 1u);
  nav->popViewControllerAnimated(false);
  settle();

  // A book the catalogue does not have (404) says so, not that the connection failed.
  screen->openBook(platform::Value(987654));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }, 30));
  EXPECT_EQ(person->topAlert()->alertTitle(), "Book not found");
  EXPECT_EQ(person->topAlert()->message(), app::kBookNotFoundMessage);
  EXPECT_FALSE(shownDetail());
  ASSERT_TRUE(person->tapAlertAction("OK"));
  ASSERT_TRUE(person->runUntil([&] { return nav->topViewController() == root; }));
  // "OK" took the previous screen off the stack, so the last case needs a new one; show() puts it
  // above the same root in a new navigation controller.
  screen = listScreen();
  show(screen, root);

  // Without the server: "Can not load book", and "OK" leaves the screen.
  catalogueServer.stop();
  // Book 1003 has not been stored in this test, so opening it depends on the stopped server.
  screen->openBook(platform::Value(1003));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }, 30));
  EXPECT_EQ(person->topAlert()->alertTitle(), "Can not load book");
  EXPECT_EQ(person->topAlert()->message(), "Are you connected to the internet?");
  EXPECT_FALSE(shownDetail());
  ASSERT_TRUE(person->tapAlertAction("OK"));
  ASSERT_TRUE(person->runUntil([&] { return nav->topViewController() == root; }));
}

TEST_F(BookListTest, ARowOpensItsOwnBookAfterASecondPageAndResumePlaysFromTheSavedPlace) {
  // The files belong to the book at index 41: identifiers start at 5000, so 5000 + 41 = 5041, and
  // its two chapters link to 01.wav and 02.wav.
  for (const char* file : {"5041/01.wav", "5041/02.wav"}) catalogueServer.setFile(file, catalogue::makeToneWav(4, 8000));
  auto genre = scene<app::PLGenreViewController>(app::kGenreScene);
  // The genre is set before the screen is shown, because the wait for the first "getgenre" answer
  // follows directly after show().
  genre->setGenre(std::make_shared<PLGenre>());
  genre->genre()->setSystemName(std::string(kBigGenre));
  genre->genre()->setUiName(std::string("Drama"));
  show(genre);
  ASSERT_TRUE(answered("getgenre", 1));
  auto* table = genre->tableView();
  // An answered request is not yet a filled list, so the rows are waited for separately. The first
  // page brings 40 of the genre's 95 books.
  ASSERT_TRUE(person->runUntil([&] { return genre->bookList().size() == 40; }));
  // Scrolling to the end brings the second page.
  for (int i = 0; i < 12 && genre->bookList().size() < 80; ++i) {
    // Each pass scrolls on and gives the next page a limited time to arrive; the loop ends at 80
    // books or after 12 passes.
    person->scroll(*table, 2000);
    person->runUntil([&] { return genre->bookList().size() >= 80; }, 2);
  }
  // Exactly 80 means two pages of 40 and no third one, which would have raised the count to 95.
  ASSERT_EQ(genre->bookList().size(), 80u);

  // The listener played "Drama 42" before: chapter 2 at 1.5 seconds.
  auto played = genre->bookList()[41];
  ASSERT_EQ(played->title(), "Drama 42");
  played->setLastAccessMillis(platform::Value(1700000000000LL));
  // Chapters count from 0, so 1 is the second chapter, the one the player must report below.
  played->setCurrentChapter(1);
  played->setCurrentPosition(1.5);
  // The book was changed after its row could have been filled, so the table is reloaded, then
  // scrolled until the row has a cell on screen to tap.
  table->reloadData();
  table->scrollToRowAtIndexPath({0, 41}, platform::TableViewScrollPosition::Middle, false);
  person->settle();

  auto cell = std::dynamic_pointer_cast<app::PLBookCell>(table->cellForRowAtIndexPath({0, 41}));
  ASSERT_TRUE(cell);
  auto resume = cell->resumeButton.lock();
  ASSERT_TRUE(resume && !resume->isHidden());
  ASSERT_TRUE(person->tap(*resume));
  ASSERT_TRUE(person->runUntil([&] { return player->isPlaying(); }, 20));
  EXPECT_EQ(player->currentBook(), played);
  EXPECT_EQ(player->currentChapter()->chapterId(), 1);
  // Playback moves on between the start and this reading, hence the tolerance of 0.3 seconds
  // around the saved 1.5.
  EXPECT_NEAR(player->currentTime().seconds(), 1.5, 0.3);
  EXPECT_TRUE(person->runUntil([&] { return std::find(posted.begin(), posted.end(), kPLPlayerPlaybackStarted) != posted.end(); }));
  player->pause();

  // Choosing row 46 opens "Drama 46", from the second page.
  ASSERT_TRUE(person->selectRow(*table, {0, 45}));
  settle();
  auto detail = std::dynamic_pointer_cast<BookShown>(nav->topViewController());
  ASSERT_TRUE(detail);
  // The row must index the whole list. Counted within the second page, row 45 would be 45 - 40 = 5
  // and open "Drama 6" instead.
  EXPECT_EQ(detail->book(), genre->bookList()[45]);
  EXPECT_EQ(detail->book()->title(), "Drama 46");
}

// What one fill of the cell shows.
struct CellCase {
  const char* name;
  const char* screen;  // "plain", "author", "reader"
  // No value and an empty string are separate cases: a book without a reader and one whose reader
  // is blank.
  std::optional<std::string> reader;
  platform::Value stars;
  platform::Value lastAccess;
  // These are the texts expected in the two labels, not the book's fields: on the author screen
  // the author label carries the "Read by" text.
  std::string authorLine, readerLine;
  bool ratingShown;
  // Compared only when ratingShown is true; the hidden cases leave it at 0.
  float rating;
  bool resumeShown;
};

TEST_F(BookListTest, TheCellShowsWhatTheScreenAndTheBookCallFor) {
  // The author screen leaves out the author and moves the reader up a line, while the reader
  // screen leaves out the reader. Stars of 0 hide the rating just as missing stars do, and a last
  // access of 0 counts as never played.
  const CellCase cases[] = {
      {"plain", "plain", "Ada Pennick", platform::Value(4.5), platform::Value(), "Jane Austen", "Read by Ada Pennick", true, 4.5f, false},
      {"author screen", "author", "Ada Pennick", platform::Value(4.5), platform::Value(), "Read by Ada Pennick", "", true, 4.5f, false},
      {"reader screen", "reader", "Ada Pennick", platform::Value(4.5), platform::Value(), "Jane Austen", "", true, 4.5f, false},
      {"empty reader", "plain", "", platform::Value(4.5), platform::Value(), "Jane Austen", "", true, 4.5f, false},
      {"no reader on the author screen", "author", std::nullopt, platform::Value(4.5), platform::Value(), "", "", true, 4.5f, false},
      {"zero stars", "plain", "Ada Pennick", platform::Value(0), platform::Value(), "Jane Austen", "Read by Ada Pennick", false, 0, false},
      {"no stars", "plain", "Ada Pennick", platform::Value(), platform::Value(), "Jane Austen", "Read by Ada Pennick", false, 0, false},
      {"half a star", "plain", "Ada Pennick", platform::Value(0.5), platform::Value(), "Jane Austen", "Read by Ada Pennick", true, 0.5f, false},
      {"played at 0", "plain", "Ada Pennick", platform::Value(4.5), platform::Value(0), "Jane Austen", "Read by Ada Pennick", true, 4.5f, false},
      {"played", "plain", "Ada Pennick", platform::Value(4.5), platform::Value(1700000000000LL), "Jane Austen", "Read by Ada Pennick", true, 4.5f, true},
  };
  auto plain = listScreen();
  auto author = std::make_shared<app::PLAuthorViewController>();
  auto reader = std::make_shared<app::PLReaderViewController>();
  auto table = platform::View::make<platform::TableView>(platform::Rect(0, 0, 375, 600));
  app::PLBookCell::registerNibs();
  table->registerNib(app::kBookCellNib, app::kBookCellReuseIdentifier);
  // Incremented before use, so the books get 7001, 7002 and so on, apart from the catalogue's
  // identifiers.
  int id = 7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = storeBook(++id, "Persuasion");
    book->setAuthor(std::string("Jane Austen"));
    book->setReader(c.reader);
    book->setStars(c.stars);
    book->setLastAccessMillis(c.lastAccess);
    auto cell = std::dynamic_pointer_cast<app::PLBookCell>(table->dequeueReusableCellWithIdentifier(app::kBookCellReuseIdentifier));
    ASSERT_TRUE(cell);
    // The casts give the branches of the conditional one common base type; the result is a
    // reference, so no screen is copied.
    app::PLBookListViewController& screen = std::string(c.screen) == "author" ? static_cast<app::PLBookListViewController&>(*author)
                                            : std::string(c.screen) == "reader" ? static_cast<app::PLBookListViewController&>(*reader)
                                                                                : *plain;
    cell->setBook(book, screen);
    EXPECT_EQ(cell->titleLabel.lock()->text(), "Persuasion");
    EXPECT_EQ(cell->authorLabel.lock()->text(), c.authorLine);
    EXPECT_EQ(cell->readerLabel.lock()->text(), c.readerLine);
    auto stars = cell->ratingView.lock();
    EXPECT_EQ(!stars->isHidden(), c.ratingShown);
    if (c.ratingShown) {
      EXPECT_FLOAT_EQ(stars->rating(), c.rating);
    }
    auto button = cell->resumeButton.lock();
    EXPECT_EQ(!button->isHidden(), c.resumeShown);
    // The two width constraints must swap together: with both active they would conflict, and with
    // neither a hidden button could keep its width.
    EXPECT_EQ(cell->resumeButtonWidthConstraint->isActive(), c.resumeShown);
    EXPECT_EQ(cell->resumeButtonZeroWidthConstraint->isActive(), !c.resumeShown);
    // The cell is not laid out by a table here, so it gets a frame and a forced layout before the
    // button's width is read.
    cell->setFrame(platform::Rect(0, 0, 375, app::kBookCellHeight));
    cell->setNeedsLayout();
    cell->layoutIfNeeded();
    if (c.resumeShown) {
      EXPECT_DOUBLE_EQ(button->layer()->borderWidth(), 1.0);
      EXPECT_DOUBLE_EQ(button->layer()->cornerRadius(), 5.0);
      EXPECT_EQ(button->layer()->borderColor(), platform::Color::rgba(0, 122.0 / 255.0, 1, 1));
      EXPECT_EQ(button->actionCount(platform::TouchDown), 1u);
      ASSERT_TRUE(cell->resumeButtonMinimumWidthConstraint());
      // The minimum leaves 8 points beyond the button's own content: content 50 wide would need at
      // least 58.
      EXPECT_DOUBLE_EQ(cell->resumeButtonMinimumWidthConstraint()->constant, button->intrinsicContentSize().width + 8);
      EXPECT_GE(button->frame().size.width, button->intrinsicContentSize().width + 8);
    } else {
      EXPECT_DOUBLE_EQ(button->frame().size.width, 0);
    }
    cell->prepareForReuse();
    table->registerNib(app::kBookCellNib, app::kBookCellReuseIdentifier);
  }
}

TEST_F(BookListTest, AReusedCellKeepsOneMinimumWidthAndShowsNoStaleCover) {
  auto screen = listScreen();
  auto table = platform::View::make<platform::TableView>(platform::Rect(0, 0, 375, 600));
  table->registerNib(app::kBookCellNib, app::kBookCellReuseIdentifier);
  auto cell = std::dynamic_pointer_cast<app::PLBookCell>(table->dequeueReusableCellWithIdentifier(app::kBookCellReuseIdentifier));
  ASSERT_TRUE(cell);
  auto first = storeBook(1001, "Pride and Prejudice");
  first->setCoverURL(cover(1001));
  first->setLastAccessMillis(platform::Value(5));
  cell->setBook(first, *screen);
  auto coverView = cell->coverView.lock();
  // The first cover has to be on screen before the reuse, or there would be no old picture to
  // clear.
  ASSERT_TRUE(person->runUntil([&] { return coverView->image() != nullptr; }, 20));

  // The cell starts loading another cover and is reused for a book without one before it arrives: the
  // old picture is gone at once, and the late one never shows.
  loader->clearCache();
  server.clearRequests();
  auto slow = storeBook(1003, "The Adventures");
  slow->setCoverURL(cover(1003));
  cell->setBook(slow, *screen);
  // Nothing is waited for between the fill and the reuse, so the cover of book 1003 is still on
  // its way.
  cell->prepareForReuse();
  EXPECT_FALSE(coverView->image());
  auto second = storeBook(1002, "The Time Machine");
  second->setLastAccessMillis(platform::Value(6));
  cell->setBook(second, *screen);
  const auto fallback = platform::Assets::imageNamed("default_cover");
  // The cache was emptied earlier and the second book has no cover address, so one cached key
  // means the late cover has arrived. Only then, after a little more time, does the check below
  // prove that it was not shown.
  ASSERT_TRUE(person->runUntil([&] { return loader->cachedKeys().size() == 1; }, 20));
  person->settle(0.5);
  EXPECT_EQ(coverView->image(), fallback);

  // Filled many times, the button holds one "at least" constraint and one touch-down action.
  for (int i = 0; i < 20; ++i) cell->setBook(i % 2 ? first : second, *screen);
  // Both books in the loop have a last access, so each of the 20 fills shows the button; a fill
  // that added without replacing would push the counts below past 1.
  auto button = cell->resumeButton.lock();
  std::size_t minimums = 0;
  for (const auto& constraint : button->constraints()) {
    minimums += constraint->relation == platform::LayoutRelation::GreaterThanOrEqual ? 1 : 0;
  }
  EXPECT_EQ(minimums, 1u);
  EXPECT_EQ(button->actionCount(platform::TouchDown), 1u);
}

}  // namespace
}  // namespace screenstest
