// The search screen driven by typing, scope buttons, the search and cancel buttons and scrolling,
// against the stand-in catalogue (whose log shows what was asked), with a manual clock for the waits.
#include <gtest/gtest.h>

#include "tests/app/screens/book_lists_fixture.h"
#include "widgets/infinite_scrolling/infinite_scrolling.h"

using namespace app;

namespace screenstest {
namespace {

class SearchScreenTest : public BookListsTest {
 protected:
  void TearDown() override {
    screen.reset();
    bar = nullptr;
    table = nullptr;
    BookListsTest::TearDown();
  }
  void open() {
    screen = scene<app::PLSearchViewController>(app::kSearchScene);
    show(screen);
    bar = screen->searchBar();
    ASSERT_TRUE(bar);
    table = screen->tableView();
  }
  std::string emptyMessage() const {
    auto label = std::dynamic_pointer_cast<platform::Label>(table->backgroundView());
    return label ? label->text() : "";
  }
  bool footerShown() const { return widgets::WGInfiniteScrolling::showsInfiniteScrolling(*table) && !widgets::WGInfiniteScrolling::infiniteScrollingView(*table)->isHidden(); }
  bool idle() const { return !app::PLSearchViewController::searchState().loading; }

  std::shared_ptr<app::PLSearchViewController> screen;
  platform::SearchBar* bar = nullptr;
  platform::TableView* table = nullptr;
};

TEST_F(SearchScreenTest, ScopesWrapTheTextAndOnlyANewTextOrScopeSearchesAgain) {
  open();
  EXPECT_EQ(bar->scopeButtonTitles(), (std::vector<std::string>{"All", "Titles", "Authors", "Readers"}));
  EXPECT_EQ(emptyMessage(), "Search the catalogue by title, author or reader.");
  EXPECT_FALSE(footerShown());
  EXPECT_TRUE(catalogueServer.requests("search").empty()) << "nothing is asked before the listener types";

  bar->selectScope(2);
  ASSERT_TRUE(person->typeInto(*bar->searchTextField(), "austen"));
  ASSERT_TRUE(person->runUntil([&] {
    return idle() && !app::PLSearchViewController::searchState().deferred && !queries("search").empty() &&
           queries("search").back() == "author:\"austen\"";
  }, 20));
  settle();
  // Typing letter by letter searched as the listener typed (waiting while a page loaded); the last
  // search is the whole name.
  const auto typed = queries("search");
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(typed.back(), "author:\"austen\"");
  ASSERT_TRUE(person->runUntil([&] { return idle(); }, 20));
  settle();

  // The same text and scope again asks nothing.
  catalogueServer.clearRequests();
  screen->handleSearch(*bar);
  settle();
  EXPECT_TRUE(catalogueServer.requests("search").empty());

  // A new scope with the same text is a new search, sent as typed for "All".
  bar->selectScope(0);
  ASSERT_TRUE(person->runUntil([&] { return idle() && !catalogueServer.requests("search").empty(); }, 20));
  EXPECT_EQ(queries("search").front(), "austen");
  EXPECT_EQ(offsets("search").front(), "0");
  ASSERT_TRUE(person->runUntil([&] { return idle(); }, 20));
  settle();
  const auto rows = person->allRows(*table);
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) EXPECT_NE(row.find("Austen"), std::string::npos) << row;

  // The other scopes.
  for (auto [scope, expected] : std::vector<std::pair<int, std::string>>{{1, "title:\"austen\""}, {3, "reader:\"austen\""}}) {
    catalogueServer.clearRequests();
    bar->selectScope(scope);
    ASSERT_TRUE(person->runUntil([&] { return idle() && !catalogueServer.requests("search").empty(); }, 20));
    EXPECT_EQ(queries("search").front(), expected);
    ASSERT_TRUE(person->runUntil([&] { return idle(); }, 20));
    settle();
  }
}

TEST_F(SearchScreenTest, PagesAskForOffsetsZeroFortyEightyAlsoAfterShortPages) {
  open();
  // A short first page: the next page is still asked with offset 40, then the empty one ends it.
  bar->setText("Austen Letters");
  screen->handleSearch(*bar);
  ASSERT_TRUE(person->runUntil([&] { return idle() && offsets("search").size() == 2; }, 20));
  settle();
  EXPECT_EQ(offsets("search"), (std::vector<std::string>{"0", "40"}));
  EXPECT_EQ(screen->bookList().size(), 3u);
  EXPECT_FALSE(footerShown());
  EXPECT_EQ(table->backgroundView(), nullptr);
  settle();
  EXPECT_EQ(offsets("search").size(), 2u) << "an empty page ends the paging";

  // A long list: pages at 0, 40 and 80 as the listener scrolls.
  catalogueServer.clearRequests();
  bar->setText("drama");
  screen->handleSearch(*bar);
  ASSERT_TRUE(person->runUntil([&] { return !offsets("search").empty(); }, 20));
  ASSERT_TRUE(person->runUntil([&] { return idle() && screen->bookList().size() == 40; }, 20));
  for (int i = 0; i < 12 && offsets("search").size() < 3; ++i) {
    person->scroll(*table, 3000);
    person->runUntil([&] { return idle() && offsets("search").size() >= 3; }, 2);
  }
  ASSERT_TRUE(person->runUntil([&] { return idle() && offsets("search").size() >= 3; }, 20));
  EXPECT_EQ(offsets("search"), (std::vector<std::string>{"0", "40", "80"}));
  ASSERT_TRUE(person->runUntil([&] { return idle() && screen->bookList().size() == 95; }, 20));

}

TEST_F(SearchScreenTest, TypingDuringALoadWaitsForThePageAndThenStartsANewList) {
  open();
  catalogueServer.setBehaviour("search", {.delay = std::chrono::milliseconds(1500), .times = 1});
  bar->setText("Austen Letters");
  screen->handleSearch(*bar);
  ASSERT_TRUE(person->runUntil([&] { return !catalogueServer.requests("search").empty(); }, 20));
  ASSERT_FALSE(idle());
  // The listener types on while the page loads: the search waits, polling every 0.1 s.
  bar->setText("Drama 9");
  screen->handleSearch(*bar);
  EXPECT_TRUE(app::PLSearchViewController::searchState().deferred);
  person->settle(0.35);
  EXPECT_EQ(catalogueServer.requests("search").size(), 1u) << "no second request while the first runs";
  // The page arrives, is shown, and the waiting search starts a new list.
  ASSERT_TRUE(person->runUntil([&] { return queries("search").size() >= 2; }, 20));
  EXPECT_EQ(queries("search")[1], "Drama 9");
  EXPECT_EQ(offsets("search")[1], "0");
  ASSERT_TRUE(person->runUntil([&] { return idle() && !app::PLSearchViewController::searchState().deferred &&
                                            !screen->bookList().empty() &&
                                            screen->bookList().front()->title()->starts_with("Drama 9"); }, 20));
  for (const auto& book : screen->bookList()) EXPECT_TRUE(book->title()->starts_with("Drama 9")) << *book->title();
}

TEST_F(SearchScreenTest, NoMatchesCancelAndAnEmptyField) {
  open();
  bar->setText("zzzz-nothing");
  screen->handleSearch(*bar);
  ASSERT_TRUE(person->runUntil([&] { return idle() && !catalogueServer.requests("search").empty(); }, 20));
  settle();
  EXPECT_EQ(emptyMessage(), "No results");
  EXPECT_FALSE(footerShown());
  EXPECT_EQ(catalogueServer.requests("search").size(), 1u);

  bar->setText("drama");
  screen->handleSearch(*bar);
  ASSERT_TRUE(person->runUntil([&] { return idle() && !screen->bookList().empty(); }, 20));
  settle();
  catalogueServer.clearRequests();
  bar->cancelButtonClicked();
  settle();
  EXPECT_TRUE(screen->bookList().empty());
  EXPECT_EQ(table->numberOfRowsInSection(0), 0);
  EXPECT_EQ(emptyMessage(), "Search the catalogue by title, author or reader.");
  EXPECT_TRUE(catalogueServer.requests("search").empty());

  // An empty field asks nothing and leaves the list empty.
  bar->setText("");
  screen->handleSearch(*bar);
  settle();
  EXPECT_TRUE(catalogueServer.requests("search").empty());
  EXPECT_TRUE(screen->bookList().empty());
}

// Escape ends a search typed into the field, or searched by Return (the field left): the field is
// emptied and leaves the focus, the rows go and nothing more is asked; the Cancel button beside the
// field, shown while typing, does the same.
TEST_F(SearchScreenTest, EscapeAndTheCancelButtonEndASearchClearingIt) {
  open();
  enum class Way { Escape, ReturnThenEscape, Cancel };
  for (const Way way : {Way::Escape, Way::ReturnThenEscape, Way::Cancel}) {
    SCOPED_TRACE(static_cast<int>(way));
    ASSERT_TRUE(person->typeInto(*bar->searchTextField(), "drama"));
    if (way == Way::ReturnThenEscape) {
      ASSERT_TRUE(person->pressReturn());
      EXPECT_FALSE(bar->isFirstResponder());
    }
    ASSERT_TRUE(person->runUntil([&] {
      return idle() && !app::PLSearchViewController::searchState().deferred && !screen->bookList().empty();
    }, 20));
    settle();
    catalogueServer.clearRequests();
    if (way == Way::Cancel) {
      ASSERT_TRUE(person->tapIdentifier("searchCancelButton"));
    } else {
      person->pressKey(platform::DesktopInput::Key::Escape);
    }
    settle();
    EXPECT_EQ(bar->text(), "");
    EXPECT_FALSE(bar->isFirstResponder());
    EXPECT_TRUE(screen->bookList().empty());
    EXPECT_EQ(table->numberOfRowsInSection(0), 0);
    EXPECT_EQ(emptyMessage(), "Search the catalogue by title, author or reader.");
    EXPECT_TRUE(catalogueServer.requests("search").empty());
    EXPECT_FALSE(person->findByIdentifier("searchCancelButton")) << "Cancel shows only while typing";
  }
}

// A later page that fails: the rows stay, the footer under them says the server could not be reached,
// and scrolling to the end asks for the same page again (offset 40 each time) until it comes and fills
// the list.
TEST_F(SearchScreenTest, AFailedLaterPageSaysSoUnderTheRowsAndScrollingToTheEndAsksItAgain) {
  const std::string unreachable = "Unable to contact server\nAre you connected to the internet?";
  open();
  bar->setText("drama");
  screen->handleSearch(*bar);
  ASSERT_TRUE(person->runUntil([&] { return idle() && screen->bookList().size() == 40; }, 20));
  settle();
  const auto scrollToTheEndUntil = [&](std::size_t requests) {
    for (int i = 0; i < 6 && catalogueServer.requests("search").size() < requests; ++i) {
      person->scroll(*table, 3000);
      person->runUntil([&] { return catalogueServer.requests("search").size() >= requests; }, 2);
    }
    return person->runUntil([&] { return idle() && answered("search", requests); }, 20);
  };
  const auto footerSays = [&] {
    auto label = std::dynamic_pointer_cast<platform::Label>(person->findByTitle(unreachable));
    return label && person->isVisible(*label);
  };
  catalogueServer.setBehaviour("search", {.failure = catalogue::Failure::http500});
  ASSERT_TRUE(scrollToTheEndUntil(2));
  settle();
  EXPECT_EQ(screen->bookList().size(), 40u) << "the rows stay";
  EXPECT_EQ(emptyMessage(), "") << "no message in place of the rows";
  EXPECT_FALSE(person->topAlert());
  EXPECT_TRUE(footerShown());
  // The list is still at its end, where the listener scrolled: the words are under the last row.
  EXPECT_TRUE(footerSays()) << "under the rows";
  EXPECT_EQ(catalogueServer.requests("search").size(), 2u) << "not asked again by itself";
  if (!footerSays()) (void)person->saveScreenshot(::testing::TempDir() + "search-later-page-failed.png");

  // Still away: the same page asked again, and said again.
  ASSERT_TRUE(scrollToTheEndUntil(3));
  settle();
  EXPECT_EQ(screen->bookList().size(), 40u);
  EXPECT_TRUE(footerSays());

  // Back: the same page once more, and it fills the list; the footer no longer says it.
  catalogueServer.clearBehaviours();
  ASSERT_TRUE(scrollToTheEndUntil(4));
  ASSERT_TRUE(person->runUntil([&] { return idle() && screen->bookList().size() >= 80; }, 20)) << [&] {
    std::string all;
    for (const auto& r : catalogueServer.requests("search")) all += (r.item("offset") ? *r.item("offset")->value : "?") + " " + std::to_string(r.status) + "\n";
    return all + std::to_string(screen->bookList().size());
  }();
  const auto asked = offsets("search");
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 4), (std::vector<std::string>{"0", "40", "40", "40"}));
  EXPECT_EQ(screen->bookList()[40]->title(), "Drama 41") << "the page after the first 40";
  settle();
  EXPECT_FALSE(footerSays());
  const auto rows = person->allRows(*table);
  ASSERT_GE(rows.size(), 80u);
  EXPECT_NE(rows[79].find("Drama 80"), std::string::npos) << rows[79];
}

// The server away while the listener searches for a title it holds, then back: the list says the server
// could not be reached (never "No results"), and the search button asks again for the same text.
TEST_F(SearchScreenTest, WithoutTheServerTheListSaysSoAndTheSameSearchAsksAgainOnceItIsBack) {
  const std::string unreachable = "Unable to contact server\nAre you connected to the internet?";
  open();
  // The listener goes back to the field and presses the search key.
  const auto pressSearch = [&] { return person->tap(*bar->searchTextField()) && person->pressReturn(); };
  catalogueServer.setBehaviour("search", {.failure = catalogue::Failure::drop});
  ASSERT_TRUE(person->typeInto(*bar->searchTextField(), "Austen Letters"));
  ASSERT_TRUE(person->runUntil([&] {
    return idle() && !app::PLSearchViewController::searchState().deferred && !queries("search").empty() &&
           queries("search").back() == "Austen Letters";
  }, 20));
  settle();
  EXPECT_TRUE(screen->bookList().empty());
  EXPECT_EQ(emptyMessage(), unreachable);
  EXPECT_FALSE(footerShown());
  EXPECT_FALSE(person->topAlert());

  // The same text searched again while the server is still away asks again and says so again.
  catalogueServer.clearRequests();
  ASSERT_TRUE(pressSearch());
  ASSERT_TRUE(person->runUntil([&] { return idle() && queries("search").size() == 1; }, 20));
  settle();
  EXPECT_EQ(emptyMessage(), unreachable);

  // Back: the search button asks for the same text and scope again, and the books show.
  catalogueServer.clearBehaviours();
  catalogueServer.clearRequests();
  ASSERT_TRUE(pressSearch());
  ASSERT_TRUE(person->runUntil([&] { return idle() && screen->bookList().size() == 3; }, 20));
  settle();
  EXPECT_EQ(queries("search").front(), "Austen Letters");
  EXPECT_EQ(offsets("search").front(), "0");
  EXPECT_EQ(emptyMessage(), "");
  const auto rows = person->allRows(*table);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows.front().find("Austen Letters"), std::string::npos) << rows.front();

  // Once answered, the same search again asks nothing.
  ASSERT_TRUE(person->runUntil([&] { return idle() && catalogueServer.requests("search").size() == 2; }, 20));
  catalogueServer.clearRequests();
  ASSERT_TRUE(pressSearch());
  settle();
  EXPECT_TRUE(catalogueServer.requests("search").empty());

  // A search for a title the catalogue lacks still says "No results".
  bar->setText("zzzz-nothing");
  screen->handleSearch(*bar);
  ASSERT_TRUE(person->runUntil([&] { return idle() && !catalogueServer.requests("search").empty(); }, 20));
  settle();
  EXPECT_EQ(emptyMessage(), "No results");
}

}  // namespace
}  // namespace screenstest
