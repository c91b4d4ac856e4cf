// The genre, author and reader screens: paging a 95-book genre, the language filter, favourites, share
// links, failures, and the one-request screens with the progress display.
#include <gtest/gtest.h>

#include "app/screens/author_view_controller.h"
#include "app/screens/genre_view_controller.h"
#include "tests/app/screens/book_lists_fixture.h"
#include "widgets/infinite_scrolling/infinite_scrolling.h"
#include "widgets/progress/progress_hud.h"

using namespace app;

namespace screenstest {
namespace {

// Drives genre, author and reader view controllers through a simulated user and compares what they
// hold with what the catalogue server logged. A test creates a screen from its scene, gives it its
// model object, shows it, and then runs the loop until the list, the table or the request log
// reaches the expected state. Server behaviours have to be set before the action that causes the
// request they should affect. The progress display is followed through two notification counters,
// which keep adding up across the screens a single test shows.
class GenreScreenTest : public BookListsTest {
 protected:
  void SetUp() override {
    BookListsTest::SetUp();
    auto& center = platform::NotificationCenter::defaultCenter();
    hudTokens.push_back(center.addObserverForName(widgets::kWGProgressHUDWillAppearNotification, nullptr, nullptr,
                                                  [this](const platform::Notification&) { ++hudShown; }));
    hudTokens.push_back(center.addObserverForName(widgets::kWGProgressHUDDidDisappearNotification, nullptr, nullptr,
                                                  [this](const platform::Notification&) { ++hudGone; }));
  }
  void TearDown() override {
    // The callbacks capture `this`, while the default center is shared beyond the fixture. Without
    // the removal, a notification posted later would increment counters of a destroyed test
    // object.
    for (auto token : hudTokens) platform::NotificationCenter::defaultCenter().removeObserver(token);
    BookListsTest::TearDown();
  }

  // The two names go to different places: the system name travels in the request and the share
  // link, the shown name becomes the screen title. The genre is set here, so callers can show the
  // returned screen straight away.
  std::shared_ptr<app::PLGenreViewController> genreScreen(const std::string& system, const std::string& shown) {
    auto screen = scene<app::PLGenreViewController>(app::kGenreScene);
    auto genre = std::make_shared<PLGenre>();
    genre->setSystemName(system);
    genre->setUiName(shown);
    screen->setGenre(genre);
    return screen;
  }
  std::vector<std::string> genreOffsets() const { return offsets("getgenre"); }
  // Returns "" for a table without a background view, for a background that is no label and for a
  // label without text, so an empty result means only that no message is readable.
  static std::string emptyMessage(platform::TableView& table) {
    auto* label = dynamic_cast<platform::Label*>(table.backgroundView().get());
    return label ? label->text() : "";
  }
  // Scrolls to the end until `count` genre requests were answered and taken in.
  void pageUntil(app::PLGenreViewController& screen, std::size_t books) {
    // The limit counts rows in the list. Each of at most 12 rounds scrolls to the bottom and gives
    // the next page a bounded wait. Reaching the limit is not reported, so the caller has to check
    // the size itself; a target that cannot be reached simply uses up all the rounds.
    for (int i = 0; i < 12 && screen.bookList().size() < books; ++i) {
      person->scroll(*screen.tableView(), 3000);
      person->runUntil([&] { return screen.bookList().size() >= books; }, 2);
    }
  }
  // The screen holds its button weakly. A button that is gone yields "(none)", so a comparison
  // fails with readable text instead of dereferencing null.
  std::string favoriteTitle(const std::weak_ptr<platform::BarButtonItem>& button) const {
    auto item = button.lock();
    return item ? item->title() : "(none)";
  }

  // One line per logged request, with query, status and refusal, to be appended to a failure
  // message.
  std::string dump() const {
    std::string out;
    for (const auto& r : catalogueServer.requests()) out += "\n" + r.path + "?" + r.rawQuery + " -> " + std::to_string(r.status) + " " + r.refusal;
    return out;
  }

  std::vector<platform::ObserverToken> hudTokens;
  int hudShown = 0;
  int hudGone = 0;
};

TEST_F(GenreScreenTest, NinetyFiveBooksComeInThreePagesAndThenNothingIsAsked) {
  auto screen = genreScreen(kBigGenre, "Drama");
  show(screen);
  ASSERT_TRUE(answered("getgenre", 1));
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40; }));
  pageUntil(*screen, 95);
  ASSERT_EQ(screen->bookList().size(), 95u);
  // The 95 books arrive as 40 + 40 + 15. The short third page does not end the paging; only an
  // empty answer does, so one more request is needed. The last scroll above may already have
  // caused it, hence the check before scrolling again.
  for (int i = 0; i < 6 && genreOffsets().size() < 4; ++i) {
    person->scroll(*screen->tableView(), 3000);
    person->runUntil([&] { return genreOffsets().size() >= 4; }, 2);
  }
  ASSERT_TRUE(answered("getgenre", 4)) << "the empty fourth page";
  settle();
  // With the end known, further scrolling must leave the request log as it is.
  for (int i = 0; i < 3; ++i) person->scroll(*screen->tableView(), 3000);
  settle();
  EXPECT_EQ(genreOffsets(), (std::vector<std::string>{"0", "40", "80", "120"}));
  // The offset moves by the page size and not by the rows received: after the page of 15 it is
  // 120, not 95. The empty fourth page does not move it further.
  EXPECT_EQ(screen->queryOffset(), 120);
  // Either state is accepted: scrolling switched off, or its view hidden. The view is only fetched
  // when scrolling is on, because && stops at the first false operand.
  EXPECT_FALSE(widgets::WGInfiniteScrolling::showsInfiniteScrolling(*screen->tableView()) &&
               !widgets::WGInfiniteScrolling::infiniteScrollingView(*screen->tableView())->isHidden());
  EXPECT_EQ(queries("getgenre", "genre").front(), kBigGenre);
  // Rows in catalogue order, both lines of the cell shown.
  const auto rows = person->visibleRows(*screen->tableView());
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows.front().find("Read by Thomas Wren"), std::string::npos) << rows.front();
}

TEST_F(GenreScreenTest, ALanguageChangeEmptiesTheListAndStartsAgainAtOffsetZero) {
  auto screen = genreScreen(kBigGenre, "Drama");
  show(screen);
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40; }, 20));
  settle();
  // Clearing the log after things have settled makes the first offset found below belong to the
  // new list.
  catalogueServer.clearRequests();
  // The loop does not run between this post and the three checks after it, so the list, the table
  // and the offset have to be reset inside the notification handler itself.
  platform::NotificationCenter::defaultCenter().post(app::kBookLanguagesDidChangeNotification);
  EXPECT_TRUE(screen->bookList().empty());
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 0);
  EXPECT_EQ(screen->queryOffset(), 0);
  // Nothing before 0.3 seconds; then the first page of the new list.
  person->settle(0.25);
  EXPECT_TRUE(catalogueServer.requests("getgenre").empty());
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40; }, 20));
  EXPECT_EQ(genreOffsets().front(), "0");
  EXPECT_EQ(screen->bookList().front()->title(), "Drama 1");
}

TEST_F(GenreScreenTest, ALanguageChangeDuringAPageLoadDropsThatPage) {
  // Only the first request is slow. The one that follows the language change is answered normally
  // and can overtake it.
  catalogueServer.setBehaviour("getgenre", {.delay = std::chrono::milliseconds(1500), .times = 1});
  auto screen = genreScreen(kBigGenre, "Drama");
  show(screen);
  // The server logs a request on arrival, before answering it, so the notification below is posted
  // while the page is still loading.
  ASSERT_TRUE(person->runUntil([&] { return !catalogueServer.requests("getgenre").empty(); }, 20));
  platform::NotificationCenter::defaultCenter().post(app::kBookLanguagesDidChangeNotification);
  // At least 40 rather than exactly 40, because a second page may already have been taken in.
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() >= 40; }, 30));
  settle();
  // Extra time for the delayed answer to arrive, so that a page wrongly taken in would show in the
  // checks below.
  person->settle(1.0);
  // The new list holds the first page once, from its start.
  ASSERT_GE(screen->bookList().size(), 40u);
  EXPECT_EQ(screen->bookList().front()->title(), "Drama 1");
  EXPECT_EQ(screen->bookList()[39]->title(), "Drama 40");
  // If the dropped page had been appended as well, this row would be "Drama 1" again.
  if (screen->bookList().size() > 40) {
    EXPECT_EQ(screen->bookList()[40]->title(), "Drama 41");
  }
  const auto asked = genreOffsets();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "0"), 2) << "the dropped page and the new list's first: "
                                                             << ::testing::PrintToString(asked) << dump();
  // Integer division gives the offset for full pages: 40 rows give 40, 80 rows give 80. It would
  // not hold for the complete list, where 95 rows give 80 but the offset is 120.
  EXPECT_EQ(screen->queryOffset(), static_cast<std::int64_t>(screen->bookList().size() / 40 * 40));
}

TEST_F(GenreScreenTest, AFailedPageStopsThePagingKeepingTheRows) {
  auto screen = genreScreen(kBigGenre, "Drama");
  show(screen);
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40; }, 20));
  settle();
  // Set only after the first page is in, so that the failure hits the second one.
  catalogueServer.setBehaviour("getgenre", {.failure = catalogue::Failure::http500});
  // 41 rows cannot be reached while the server fails, so all 12 scrolls take place. The count of
  // two requests checked at the end therefore also shows that none of them retried the failed
  // page.
  pageUntil(*screen, 41);
  ASSERT_TRUE(answered("getgenre", 2));
  settle();
  EXPECT_EQ(screen->bookList().size(), 40u);
  EXPECT_EQ(screen->queryOffset(), 40);
  EXPECT_FALSE(person->topAlert());
  EXPECT_TRUE(widgets::WGInfiniteScrolling::infiniteScrollingView(*screen->tableView())->isHidden());
  EXPECT_EQ(emptyMessage(*screen->tableView()), "") << "the rows are what the listener sees";
  person->scroll(*screen->tableView(), 3000);
  settle();
  EXPECT_EQ(catalogueServer.requests("getgenre").size(), 2u);
}

// A list that could not be fetched at all says so, rather than looking like a genre, author or reader
// without books; a list that came back empty stays blank.
TEST_F(GenreScreenTest, AListThatCouldNotBeFetchedSaysTheServerCouldNotBeReached) {
  const std::string unreachable = "Unable to contact server\nAre you connected to the internet?";
  catalogueServer.setBehaviour("getgenre", {.failure = catalogue::Failure::drop});
  auto genre = genreScreen(kBigGenre, "Drama");
  show(genre);
  ASSERT_TRUE(person->runUntil([&] { return !catalogueServer.requests("getgenre").empty(); }, 20));
  ASSERT_TRUE(person->runUntil([&] { return emptyMessage(*genre->tableView()) == unreachable; }, 20));
  EXPECT_TRUE(genre->bookList().empty());
  EXPECT_TRUE(widgets::WGInfiniteScrolling::infiniteScrollingView(*genre->tableView())->isHidden());
  EXPECT_FALSE(person->topAlert());

  // Back, and the language filter changed: the message goes with the old list and the books come.
  catalogueServer.clearBehaviours();
  // The post starts a new load, so the failure behaviour has to be cleared before it. The message
  // must be gone as soon as the post returns, before any book arrives.
  platform::NotificationCenter::defaultCenter().post(app::kBookLanguagesDidChangeNotification);
  EXPECT_EQ(emptyMessage(*genre->tableView()), "");
  ASSERT_TRUE(person->runUntil([&] { return genre->bookList().size() == 40; }, 20));
  EXPECT_EQ(emptyMessage(*genre->tableView()), "");

  // One screen gets an HTTP error and the other a dropped connection; both must end in the same
  // message.
  catalogueServer.setBehaviour("loadauthor", {.failure = catalogue::Failure::http500});
  catalogueServer.setBehaviour("loadreader", {.failure = catalogue::Failure::drop});
  auto author = scene<app::PLAuthorViewController>(app::kAuthorScene);
  author->setAuthor(std::make_shared<Author>("Jane Austen"));
  show(author);
  ASSERT_TRUE(answered("loadauthor", 1));
  ASSERT_TRUE(person->runUntil([&] { return emptyMessage(*author->tableView()) == unreachable; }, 20));
  EXPECT_TRUE(author->bookList().empty());

  auto reader = scene<app::PLReaderViewController>(app::kReaderScene);
  reader->setReader(std::make_shared<Reader>("Ada Pennick"));
  show(reader);
  ASSERT_TRUE(person->runUntil([&] { return emptyMessage(*reader->tableView()) == unreachable; }, 20));
  EXPECT_TRUE(reader->bookList().empty());

  // An answer without books is no failure.
  catalogueServer.clearBehaviours();
  auto nobody = scene<app::PLReaderViewController>(app::kReaderScene);
  nobody->setReader(std::make_shared<Reader>("Nobody Atall"));
  show(nobody);
  ASSERT_TRUE(person->runUntil([&] {
    // Clearing the behaviours leaves the log alone, so the dropped request for the previous reader
    // is still the first entry. The second is this screen's, and a status other than 0 means it
    // has been answered.
    const auto asked = catalogueServer.requests("loadreader");
    return asked.size() == 2 && asked.back().status != 0;
  }, 20));
  settle();
  EXPECT_TRUE(nobody->bookList().empty());
  EXPECT_EQ(emptyMessage(*nobody->tableView()), "");
}

TEST_F(GenreScreenTest, FavouriteTogglesAndShareLinks) {
  auto screen = genreScreen("short stories", "Short Stories");
  show(screen);
  settle();
  EXPECT_EQ(favoriteTitle(screen->favoriteButton), "Favorite");
  ASSERT_TRUE(person->tapTitle("Favorite"));
  EXPECT_EQ(favoriteTitle(screen->favoriteButton), "Forget");
  // The stored favourite is checked along with the button title, since the title alone could
  // change without anything being saved.
  EXPECT_TRUE(controller->fetchFavoriteForObject(screen->genre(), app::kFavoriteTypeGenre));
  ASSERT_TRUE(person->tapTitle("Forget"));
  EXPECT_EQ(favoriteTitle(screen->favoriteButton), "Favorite");
  EXPECT_FALSE(controller->fetchFavoriteForObject(screen->genre(), app::kFavoriteTypeGenre));
  EXPECT_TRUE(controller->getFavorites().empty());

  // The share button offers the shown name and the link, the blank percent-encoded.
  auto share = app::PLTableViewController::shareButton();
  ASSERT_TRUE(share);
  ASSERT_TRUE(person->tap(*share));
  settle();
  auto sheet = std::dynamic_pointer_cast<platform::ActivityViewController>(screen->presentedViewController());
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheet->activityItems().size(), 2u);
  EXPECT_EQ(sheet->activityItems()[0].stringValue(), "Short Stories");
  EXPECT_EQ(sheet->activityItems()[1].stringValue(), "https://books.pelloran.example/genre/short%20stories");
  EXPECT_EQ(screen->title(), "Short Stories");

  // Link texts: a "/" stays inside one segment; other names are as the query set leaves them.
  EXPECT_EQ(app::WebLinks::authorLink("AC/DC"), "https://books.pelloran.example/author/AC%2FDC");
  // An unescaped "?" would end the path and begin the query.
  EXPECT_EQ(app::WebLinks::authorLink("Who?"), "https://books.pelloran.example/author/Who%3F");
  EXPECT_EQ(app::WebLinks::authorLink("Jane Austen"), "https://books.pelloran.example/author/Jane%20Austen");
  EXPECT_EQ(app::WebLinks::genreLink("sci-fi&fantasy"), "https://books.pelloran.example/genre/sci-fi&fantasy");
  // The accented letter is escaped byte by byte from its UTF-8 form, C3 89.
  EXPECT_EQ(app::WebLinks::authorLink("Émile Zola"), "https://books.pelloran.example/author/%C3%89mile%20Zola");
}

TEST_F(GenreScreenTest, AuthorAndReaderScreensLoadOnceWithTheProgressDisplay) {
  auto author = scene<app::PLAuthorViewController>(app::kAuthorScene);
  author->setAuthor(std::make_shared<Author>("Jane Austen"));
  show(author);
  // Books and dismissal are separate events, so both are awaited before anything is checked.
  ASSERT_TRUE(person->runUntil([&] { return !author->bookList().empty() && hudGone >= 1; }, 20));
  settle();
  EXPECT_EQ(catalogueServer.requests("loadauthor").size(), 1u);
  EXPECT_EQ(queries("loadauthor", "author").front(), "Jane Austen");
  EXPECT_GE(hudShown, 1);
  EXPECT_FALSE(widgets::WGProgressHUD::isVisible());
  EXPECT_EQ(author->bookList().size(), 5u);  // two of the sample's, three added
  EXPECT_EQ(author->title(), "Jane Austen");
  auto cell = std::dynamic_pointer_cast<app::PLBookCell>(author->tableView()->cellForRowAtIndexPath({0, 0}));
  ASSERT_TRUE(cell);
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(cell->authorLabel.lock()->text().rfind("Read by ", 0), 0u) << "the reader line takes the author's place";
  EXPECT_EQ(cell->readerLabel.lock()->text(), "");
  ASSERT_TRUE(app::PLTableViewController::shareButton());
  EXPECT_EQ(author->shareLink(), "https://books.pelloran.example/author/Jane%20Austen");
  EXPECT_EQ(favoriteTitle(author->favoriteButton), "Favorite");
  ASSERT_TRUE(person->tapTitle("Favorite"));
  EXPECT_TRUE(controller->fetchFavoriteForObject(author->author(), app::kFavoriteTypeAuthor));
  EXPECT_EQ(favoriteTitle(author->favoriteButton), "Forget");

  auto reader = scene<app::PLReaderViewController>(app::kReaderScene);
  reader->setReader(std::make_shared<Reader>("Ada Pennick"));
  show(reader);
  // The author screen accounts for the first dismissal, so this screen's is the second.
  ASSERT_TRUE(person->runUntil([&] { return !reader->bookList().empty() && hudGone >= 2; }, 20));
  settle();
  EXPECT_EQ(catalogueServer.requests("loadreader").size(), 1u);
  EXPECT_EQ(reader->navigationItem().title, "Ada Pennick");
  EXPECT_FALSE(app::PLTableViewController::shareButton()) << "the reader screen has no share button";
  auto readerCell = std::dynamic_pointer_cast<app::PLBookCell>(reader->tableView()->cellForRowAtIndexPath({0, 0}));
  ASSERT_TRUE(readerCell);
  EXPECT_FALSE(readerCell->authorLabel.lock()->text().empty());
  EXPECT_EQ(readerCell->authorLabel.lock()->text().find("Read by"), std::string::npos);
  EXPECT_EQ(readerCell->readerLabel.lock()->text(), "");
  ASSERT_TRUE(person->tapTitle("Favorite"));
  EXPECT_TRUE(controller->fetchFavoriteForObject(reader->reader(), app::kFavoriteTypeReader));
}

TEST_F(GenreScreenTest, AFailedOrAbandonedLoadStillDismissesTheProgressDisplay) {
  catalogueServer.setBehaviour("loadauthor", {.failure = catalogue::Failure::http500});
  auto author = scene<app::PLAuthorViewController>(app::kAuthorScene);
  author->setAuthor(std::make_shared<Author>("Jane Austen"));
  show(author);
  ASSERT_TRUE(answered("loadauthor", 1));
  ASSERT_TRUE(person->runUntil([&] { return hudGone >= 1; }, 20));
  settle();
  EXPECT_TRUE(author->bookList().empty());
  EXPECT_FALSE(widgets::WGProgressHUD::isVisible());
  EXPECT_FALSE(person->topAlert());

  // Leaving while the request runs: the display goes at once, the late books land in the old list.
  catalogueServer.setBehaviour("loadreader", {.delay = std::chrono::milliseconds(1500)});
  auto root = scene<app::PLSearchViewController>(app::kSearchScene);
  auto reader = scene<app::PLReaderViewController>(app::kReaderScene);
  reader->setReader(std::make_shared<Reader>("Ada Pennick"));
  // The search screen lies underneath, so that popping the reader has somewhere to return to.
  show(reader, root);
  const int goneBefore = hudGone;
  ASSERT_TRUE(person->runUntil([&] { return hudShown >= 2; }, 20));
  nav->popViewControllerAnimated(false);
  ASSERT_TRUE(person->runUntil([&] { return hudGone > goneBefore; }, 20));
  // Status 0 marks a request not yet answered. This ties the dismissal to leaving the screen and
  // not to the end of the load.
  for (const auto& r : catalogueServer.requests("loadreader")) EXPECT_EQ(r.status, 0) << "still loading when the display went";
  ASSERT_TRUE(answered("loadreader", 1));
  // The local pointer keeps the popped screen alive, so its list can still be inspected when the
  // late answer comes. That answer must not bring the display back.
  ASSERT_TRUE(person->runUntil([&] { return !reader->bookList().empty(); }, 20));
  EXPECT_FALSE(widgets::WGProgressHUD::isVisible());
}

}  // namespace
}  // namespace screenstest
