// The collections tab and one collection over the real store and the stand-in catalogue server, which
// holds 85 public lists of another listener ("Shelf 1" ... "Shelf 85", those ending in 5 named
// "Sea Shelf n"): own lists, public paging and search with stale answers dropped, the local genre
// filter, swipe deletion reaching the server, lists opened by key, and the one-list screen's order,
// reordering, removal, share button and favourite.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "app/data/features/account.h"
#include "app/screens/genre_view_controller.h"
#include "app/screens/screen_resources.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/renderer.h"
#include "tests/app/screens/library_fixture.h"
#include "widgets/infinite_scrolling/infinite_scrolling.h"

namespace screenstest {
namespace {

// Chosen together with the page size of 40 seen in the tests: with the sample lists there are 87,
// which makes two full pages and a third of 7, so paging is tested on a short page as well as on
// an empty one.
constexpr int kPublicLists = 85;
// The sample catalogue's own public lists come first.
constexpr std::size_t kAllPublicLists = 87;

// Shared ground for the collections tests: a server filled with another listener's lists, and
// helpers that wait for the screen's loads. The loads are asynchronous, so a test waits with one
// of these helpers, or a condition of its own, before it looks at rows.
class CollectionsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The lists belong to a newly registered user, which makes them foreign to the listener under
    // test: they can be seen and liked but not edited or swiped away.
    const auto other = catalogueServer.state().registerUser();
    for (int i = 1; i <= kPublicLists; ++i) {
      catalogue::BookList list;
      list.key = "P" + std::to_string(i);
      // The numbers 5, 15, 25 up to 85 get the other name, which is nine lists. The searches for
      // "Sea" below count on that nine.
      list.name = (i % 10 == 5 ? "Sea Shelf " : "Shelf ") + std::to_string(i);
      list.owner = "Other Reader";
      list.version = 1700000000000LL + i;
      list.isPublic = true;
      // One book per list, picked by the last digit of its number, so a public list opened on its
      // own screen shows one row.
      list.books = nlohmann::json::array({kFirstDramaId + i % 10});
      ASSERT_EQ(catalogueServer.state().postList(other.uid, list), catalogue::ListPost::stored);
    }
  }

  // Returns as soon as the screen is shown, while its first load may still be running; the caller
  // waits with idle or pagesLoaded.
  std::shared_ptr<app::PLUserListsViewController> showCollections() {
    auto screen = scene<app::PLUserListsViewController>(app::kUserListsScene);
    show(screen);
    return screen;
  }
  // Idle after a load that ended the paging (or left it open when `more`).
  bool idle(app::PLUserListsViewController& screen) {
    // Looks at loading() alone and so returns at once when no load is running. Where a test must
    // know that a certain load took place, it also checks the page, the rows or the server's
    // requests.
    return person->runUntil([&] { return !screen.loading(); }, 20);
  }
  // Waits until `pages` loads of the current listing finished.
  bool pagesLoaded(app::PLUserListsViewController& screen, std::int32_t pages) {
    // page() counts the finished loads of the current listing and goes back to 0 when the listing
    // restarts, so it must be read together with loading().
    return person->runUntil([&] { return screen.page() >= pages && !screen.loading(); }, 20);
  }
  // Scrolls at most twelve times and gives each scroll two seconds to bring rows. It reports
  // nothing if the rows stay short, so the caller has to check the number itself.
  void scrollUntil(app::PLUserListsViewController& screen, std::size_t rows) {
    for (int i = 0; i < 12 && screen.lists().size() < rows; ++i) {
      person->scroll(*screen.tableView(), 3000);
      person->runUntil([&] { return screen.lists().size() >= rows; }, 2);
    }
  }
  // A list without a name appears as an empty string, so the positions still match the rows.
  std::vector<std::string> listNames(const app::PLUserListsViewController& screen) const {
    std::vector<std::string> out;
    for (const auto& l : screen.lists()) out.push_back(l->name().value_or(""));
    return out;
  }
  // Reads the filtered genres, the ones left by the search text, and not the whole fetched set.
  std::vector<std::string> genreNames(const app::PLUserListsViewController& screen) const {
    std::vector<std::string> out;
    for (const auto& g : screen.filteredGenres()) out.push_back(g->uiName().value_or(""));
    return out;
  }
  // Sets the text and tells the screen of the change directly, without the keyboard. An ASSERT
  // that fails here leaves only this helper, and the test goes on after the call.
  void type(app::PLUserListsViewController& screen, const std::string& text) {
    auto* bar = screen.searchBar();
    ASSERT_TRUE(bar);
    bar->setText(text);
    screen.searchBarTextDidChange(*bar, text);
  }
  // The bodies the server received for "postlist", decoded.
  std::vector<nlohmann::json> postedLists() const {
    std::vector<nlohmann::json> out;
    // Parsing without exceptions turns an unreadable body into a discarded value, which postedWith
    // then passes over because it is no object.
    for (const auto& r : catalogueServer.requests("postlist")) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
  }
  // Polls the bodies kept since the last clearRequests, so an earlier post of the same list can
  // satisfy a loose check. Tests therefore clear the requests first or check for something that
  // only the awaited post carries, such as "deleted" or a certain order of books.
  bool postedWith(const std::string& key, const std::function<bool(const nlohmann::json&)>& check) {
    return person->runUntil([&] {
      for (const auto& body : postedLists()) {
        if (body.is_object() && body.value("key", "") == key && check(body)) return true;
      }
      return false;
    }, 20);
  }
};

// Two ways for the own lists to end: an empty first page stops the paging at page 1, and with one
// list present the second load stops it at page 2.
TEST_F(CollectionsTest, OwnListsEndAfterTheSecondLoadAndAFirstListClearsTheMessage) {
  auto screen = showCollections();
  ASSERT_TRUE(pagesLoaded(*screen, 1));
  // Gives a further load the chance to start; the page is checked afterwards, so an extra load
  // would be seen.
  settle();
  EXPECT_EQ(screen->listingType(), app::kListingOwnLists);
  EXPECT_EQ(screen->page(), 1) << "an empty first page ends the paging";
  EXPECT_FALSE(widgets::WGInfiniteScrolling::showsInfiniteScrolling(*screen->tableView()));
  EXPECT_TRUE(screen->lists().empty());
  EXPECT_EQ(emptyMessage(*screen->tableView()), app::localized(app::kCollectionsNullState));
  EXPECT_EQ(screen->tableView()->separatorStyle, platform::TableViewCellSeparatorStyle::None);
  // The hint keeps the rows' margins, and the segments show their whole titles.
  auto* hint = dynamic_cast<platform::Label*>(screen->tableView()->backgroundView().get());
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->textInsets(), (platform::EdgeInsets{0, 16, 0, 16}));
  EXPECT_EQ(cutSegmentTitles(*screen->segmentedControl()), std::vector<std::string>{});
  // The own lists are shown without a call to the public search.
  EXPECT_TRUE(catalogueServer.requests("srchlsts").empty());
  EXPECT_EQ(nav->topViewController()->navigationItem().rightBarButtonItem(), screen->addButton());

  // The add button opens the list editor; its saved list arrives through the notification.
  ASSERT_TRUE(person->tapIdentifier(app::kAddListIdentifier));
  person->settle();
  // The editor is presented inside a navigation controller of its own, so it has to be taken from
  // that controller's top.
  auto editorNav = std::dynamic_pointer_cast<platform::NavigationController>(screen->presentedViewController());
  ASSERT_TRUE(editorNav);
  auto editor = std::dynamic_pointer_cast<app::PLListPropertyEditorViewController>(editorNav->topViewController());
  ASSERT_TRUE(editor);
  EXPECT_EQ(editorNav->modalPresentationStyle(), platform::ModalPresentationStyle::FormSheet);
  ASSERT_TRUE(person->typeInto(*editor->nameField.lock(), "Evening Reads"));
  ASSERT_TRUE(person->tapTitle("Done"));
  // Saving restarts the listing. The first page now has a row, which leaves the paging open, and
  // the second load closes it; waiting for page 2 keeps the test from looking between the two.
  ASSERT_TRUE(person->runUntil([&] { return screen->lists().size() == 1 && screen->page() == 2 && !screen->loading(); }, 20));
  settle();
  EXPECT_EQ(screen->page(), 2) << "own lists end after the second load";
  EXPECT_FALSE(widgets::WGInfiniteScrolling::showsInfiniteScrolling(*screen->tableView()));
  EXPECT_EQ(listNames(*screen), (std::vector<std::string>{"Evening Reads"}));
  // The hint and the missing separators belong together: when the first row comes, the message
  // goes and the lines return.
  EXPECT_EQ(emptyMessage(*screen->tableView()), "");
  EXPECT_EQ(screen->tableView()->separatorStyle, platform::TableViewCellSeparatorStyle::SingleLine);
}

TEST_F(CollectionsTest, PublicListsPageUntilAnEmptyPageAndTypingRestartsAtPageZero) {
  auto screen = showCollections();
  // The own lists finish loading before the segment changes, so the rows counted below come from
  // the public listing.
  ASSERT_TRUE(idle(*screen));
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingPublicLists));
  EXPECT_EQ(screen->title(), "Public Collections");
  EXPECT_TRUE(screen->searchBar());
  EXPECT_FALSE(nav->topViewController()->navigationItem().rightBarButtonItem());
  // A first page holds 40 lists; more are fetched only as the table is scrolled towards its end.
  ASSERT_TRUE(person->runUntil([&] { return screen->lists().size() == 40; }, 20));
  scrollUntil(*screen, kAllPublicLists);
  ASSERT_EQ(screen->lists().size(), kAllPublicLists);
  // With 87 rows shown, one more request is still due: the third page brought just 7 rows, but a
  // short page does not end the paging. Scrolling goes on, at most six times, until a fourth
  // request has been made.
  for (int i = 0; i < 6 && offsets("srchlsts").size() < 4; ++i) {
    person->scroll(*screen->tableView(), 3000);
    person->runUntil([&] { return offsets("srchlsts").size() >= 4; }, 2);
  }
  ASSERT_TRUE(idle(*screen));
  settle();
  // The offset grows by the page size and not by the rows received, so the last request asks for
  // 120 and not for 87. Its empty answer removes the infinite scrolling.
  EXPECT_EQ(offsets("srchlsts"), (std::vector<std::string>{"0", "40", "80", "120"}));
  EXPECT_FALSE(widgets::WGInfiniteScrolling::showsInfiniteScrolling(*screen->tableView()));
  // Index 2, because the two public lists of the sample catalogue stand before "Shelf 1".
  EXPECT_EQ(listNames(*screen)[2], "Shelf 1");
  EXPECT_EQ(listNames(*screen).back(), "Sea Shelf 85");

  // Every change of the text starts again at page 0 with that text.
  catalogueServer.clearRequests();
  type(*screen, "Sea");
  // Nine lists match, those numbered 5, 15 and so on to 85, which fit on one page.
  ASSERT_TRUE(person->runUntil([&] { return !screen->loading() && screen->lists().size() == 9; }, 20));
  // Looks at the first request after the clearing, since that is the one the typing caused; later
  // pages may follow it.
  EXPECT_EQ(offsets("srchlsts").front(), "0");
  EXPECT_EQ(queries("srchlsts").front(), "Sea");
  for (const auto& name : listNames(*screen)) EXPECT_EQ(name.rfind("Sea Shelf", 0), 0u) << name;
}

TEST_F(CollectionsTest, GenresAreFetchedOnceAndFilteredHereCaseSensitively) {
  auto screen = showCollections();
  ASSERT_TRUE(idle(*screen));
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingGenres));
  ASSERT_TRUE(idle(*screen));
  settle();
  const auto all = genreNames(*screen);
  // There must be several genres, or the filter could not be seen to take any away.
  ASSERT_GT(all.size(), 2u);
  EXPECT_NE(std::find(all.begin(), all.end(), "Drama"), all.end());
  EXPECT_EQ(catalogueServer.requests("getgenres").size(), 1u);
  EXPECT_FALSE(widgets::WGInfiniteScrolling::showsInfiniteScrolling(*screen->tableView()));
  EXPECT_EQ(emptyMessage(*screen->tableView()), "") << "no message left from the empty own lists";
  // The genres are narrowed on the device: the request count further down stays at one through
  // three changes of the text.
  type(*screen, "Dra");
  ASSERT_TRUE(idle(*screen));
  EXPECT_EQ(genreNames(*screen), (std::vector<std::string>{"Drama"}));
  // The same letters in lower case find nothing, because the filter compares case as it stands.
  type(*screen, "dra");
  ASSERT_TRUE(idle(*screen));
  EXPECT_TRUE(genreNames(*screen).empty());
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 0);
  type(*screen, "");
  ASSERT_TRUE(idle(*screen));
  settle();
  // Emptying the text brings back the same genres in the same order, taken from those already
  // fetched.
  EXPECT_EQ(genreNames(*screen), all);
  EXPECT_EQ(catalogueServer.requests("getgenres").size(), 1u);
  EXPECT_TRUE(catalogueServer.requests("srchlsts").empty());

  // A genre row opens the genre.
  ASSERT_TRUE(person->selectRowContaining(*screen->tableView(), "Drama"));
  person->settle();
  auto genre = std::dynamic_pointer_cast<app::PLGenreViewController>(nav->topViewController());
  ASSERT_TRUE(genre);
  // The row shows the name for people, "Drama", while the opened screen is recognised by the
  // genre's system name.
  EXPECT_EQ(genre->genre()->systemName(), kBigGenre);
}

// A search of the public lists or of the genres ended by Escape (or the Cancel button) shows the whole
// listing again, and the text is gone from the other searched segment too.
TEST_F(CollectionsTest, EscapeOrCancelEndsTheSearchAndTheWholeListingShowsAgain) {
  auto screen = showCollections();
  ASSERT_TRUE(idle(*screen));
  // One round of the test: the segment, the text typed, the rows that text leaves, and whether the
  // Cancel button or the Escape key ends the search.
  struct Case {
    app::UserListsListing listing;
    const char* text;
    std::size_t found;
    bool cancelButton;
  };
  // Public lists come twice so that both ways of ending are tried on them, with the genres
  // between. The text must be gone when the segment changes, or the full count taken at the start
  // of a round would be that of a filtered listing.
  const Case cases[] = {
      {app::kListingPublicLists, "Sea", 9, false},
      {app::kListingGenres, "Dra", 1, false},
      {app::kListingPublicLists, "Sea", 9, true},
  };
  // Counts the table's rows because the public lists and the genres are kept in different
  // collections of the screen, and this number is right for both.
  const auto rows = [&] { return static_cast<std::size_t>(screen->tableView()->numberOfRowsInSection(0)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.listing) + (c.cancelButton ? " by Cancel" : " by Escape"));
    ASSERT_TRUE(tapSegment(*screen->segmentedControl(), c.listing));
    ASSERT_TRUE(idle(*screen));
    settle();
    const std::size_t whole = rows();
    // If the whole listing were no longer than the search result, the wait after the ending could
    // not tell one from the other.
    ASSERT_GT(whole, c.found);
    auto* bar = screen->searchBar();
    ASSERT_TRUE(bar);
    // Typed into the text field itself and not through type(), so that the field is being edited
    // when Escape arrives.
    ASSERT_TRUE(person->typeInto(*bar->searchTextField(), c.text));
    ASSERT_TRUE(person->runUntil([&] { return !screen->loading() && rows() == c.found; }, 20));
    if (c.cancelButton) {
      ASSERT_TRUE(person->tapIdentifier("searchCancelButton"));
    } else {
      person->pressKey(platform::DesktopInput::Key::Escape);
    }
    ASSERT_TRUE(person->runUntil([&] { return !screen->loading() && rows() == whole; }, 20));
    EXPECT_EQ(screen->query(), "");
    EXPECT_EQ(bar->text(), "");
    // Escape also leaves a pushed screen, as the covers test further down uses it, so it must be
    // spent on the search here.
    EXPECT_EQ(nav->topViewController(), screen) << "Escape ended the search, not the screen";
  }
  // The last round ended a public search; the genre segment must not bring the text back.
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingGenres));
  ASSERT_TRUE(idle(*screen));
  EXPECT_EQ(screen->searchBar()->text(), "");
}

TEST_F(CollectionsTest, MyCollectionsDropsTheSearchBarButKeepsTheText) {
  auto screen = showCollections();
  ASSERT_TRUE(idle(*screen));
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingPublicLists));
  ASSERT_TRUE(idle(*screen));
  type(*screen, "Sea");
  ASSERT_TRUE(idle(*screen));
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingOwnLists));
  // The own segment has no search bar, but the screen holds the query apart from the bar. That is
  // how "Sea" can reappear in the bar made for the genres below.
  EXPECT_FALSE(screen->searchBar());
  EXPECT_EQ(screen->query(), "Sea");
  EXPECT_EQ(screen->title(), "My Collections");
  EXPECT_EQ(nav->topViewController()->navigationItem().rightBarButtonItem(), screen->addButton());
  ASSERT_TRUE(idle(*screen));
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingGenres));
  ASSERT_TRUE(screen->searchBar());
  EXPECT_EQ(screen->searchBar()->text(), "Sea");
}

TEST_F(CollectionsTest, SwipingAnOwnListAwayPostsItDeletedAndForeignListsStay) {
  ownList("MINE1", "Sea Shelf Mine", {5000});
  ownList("MINE2", "Kept", {5001});
  auto screen = showCollections();
  // Two own lists fill the first page in part and the second load ends the paging, so page 2 means
  // the listing is complete.
  ASSERT_TRUE(pagesLoaded(*screen, 2));
  ASSERT_EQ(listNames(*screen), (std::vector<std::string>{"Sea Shelf Mine", "Kept"}));
  ASSERT_TRUE(person->deleteRow(*screen->tableView(), {0, 0}));
  EXPECT_TRUE(postedWith("MINE1", [](const nlohmann::json& b) { return b.value("deleted", false); }));
  // The deletion reloads the listing, which runs through both loads again because one list is
  // left.
  ASSERT_TRUE(person->runUntil([&] { return !screen->loading() && screen->page() == 2; }, 20));
  EXPECT_EQ(listNames(*screen), (std::vector<std::string>{"Kept"}));

  // From the public segment: the own public list can go, another listener's cannot.
  ASSERT_TRUE(postedWith("MINE2", [](const nlohmann::json&) { return true; }) || true);
  auto mine = controller->localBookListForKey("MINE2");
  ASSERT_TRUE(mine);
  mine->setIsPublic(true);
  mine->setName("Sea Shelf Kept");
  controller->saveData();
  // The public search is answered by the server, so the new name and the public flag must have
  // arrived there before the segment is changed.
  ASSERT_TRUE(postedWith("MINE2", [](const nlohmann::json& b) { return b.value("pub", false); }));
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingPublicLists));
  ASSERT_TRUE(idle(*screen));
  type(*screen, "Sea Shelf");
  // Ten rows: the nine "Sea Shelf" lists of the other listener and the own one renamed above.
  ASSERT_TRUE(person->runUntil([&] { return !screen->loading() && screen->lists().size() == 10; }, 20));
  // The own list is found by its key, since its place in the server's answer is not assumed. The
  // value -1 stands for not found and is caught by the assertion after the loop.
  std::int64_t ownRow = -1;
  for (std::size_t i = 0; i < screen->lists().size(); ++i) {
    if (screen->lists()[i]->key() == "MINE2") ownRow = static_cast<std::int64_t>(i);
  }
  ASSERT_GE(ownRow, 0);
  // Any row but the own one will do, as the other nine belong to the other listener: row 1 if the
  // own list is first, row 0 otherwise.
  const std::int64_t foreignRow = ownRow == 0 ? 1 : 0;
  EXPECT_FALSE(screen->lists()[static_cast<std::size_t>(foreignRow)]->isOwned());
  // deleteRow gives false when the row offers no deletion, which is the expected result for a
  // foreign list.
  EXPECT_FALSE(person->deleteRow(*screen->tableView(), {0, foreignRow}));
  ASSERT_TRUE(person->deleteRow(*screen->tableView(), {0, ownRow}));
  EXPECT_TRUE(postedWith("MINE2", [](const nlohmann::json& b) { return b.value("deleted", false); }));
}

TEST_F(CollectionsTest, WithTheServerStoppedThePagingEndsWithTheRowsKeptAndNoMessage) {
  auto screen = showCollections();
  ASSERT_TRUE(idle(*screen));
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingPublicLists));
  // The first page has to be complete before the server stops; the 40 rows are what must survive
  // the failed second page.
  ASSERT_TRUE(person->runUntil([&] { return screen->lists().size() == 40 && !screen->loading(); }, 20));
  catalogueServer.stop();
  for (int i = 0; i < 3; ++i) person->scroll(*screen->tableView(), 3000);
  // The scrolling asks for the next page, and its failure ends the paging instead of leaving the
  // screen loading. Failing with rows on show brings neither a message nor an alert.
  ASSERT_TRUE(person->runUntil([&] { return !widgets::WGInfiniteScrolling::showsInfiniteScrolling(*screen->tableView()) && !screen->loading(); }, 30));
  settle();
  EXPECT_EQ(screen->lists().size(), 40u);
  EXPECT_EQ(emptyMessage(*screen->tableView()), "");
  EXPECT_FALSE(person->topAlert());
}

// Public lists and genres that could not be fetched say the server could not be reached, never that
// the listener has no collections; choosing the segment again once the server is back fills it. An
// empty public answer names no add button, which only the own segment has.
TEST_F(CollectionsTest, ListsThatCouldNotBeFetchedSaySoAndComeWhenTheSegmentIsChosenAgain) {
  const std::string unreachable = "Unable to contact server\nAre you connected to the internet?";
  auto screen = showCollections();
  ASSERT_TRUE(idle(*screen));
  EXPECT_EQ(emptyMessage(*screen->tableView()), "You have no collections yet. Tap + to create one.");
  // Two different failures, a dropped connection for the lists and an error status for the genres,
  // must lead to the same message.
  catalogueServer.setBehaviour("srchlsts", {.failure = catalogue::Failure::drop});
  catalogueServer.setBehaviour("getgenres", {.failure = catalogue::Failure::http500});
  for (auto [segment, endpoint] : std::vector<std::pair<std::size_t, std::string>>{
           {app::kListingPublicLists, "srchlsts"}, {app::kListingGenres, "getgenres"}}) {
    SCOPED_TRACE(endpoint);
    ASSERT_TRUE(tapSegment(*screen->segmentedControl(), segment));
    // The request must have reached the server first; without that part the wait could end before
    // the load began.
    ASSERT_TRUE(person->runUntil([&] { return !catalogueServer.requests(endpoint).empty() && !screen->loading(); }, 20));
    settle();
    EXPECT_TRUE(screen->loadFailed());
    EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 0);
    EXPECT_EQ(emptyMessage(*screen->tableView()), unreachable);
    EXPECT_FALSE(person->topAlert());
  }

  // Back: choosing each segment again asks again and shows the rows.
  catalogueServer.clearBehaviours();
  // Choosing the segment again must ask again after a failure. For the genres this matters most,
  // because a fetch that succeeded is not repeated, and a failed one must not count as such.
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingPublicLists));
  ASSERT_TRUE(person->runUntil([&] { return screen->lists().size() == 40 && !screen->loading(); }, 20));
  EXPECT_EQ(emptyMessage(*screen->tableView()), "");
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingGenres));
  ASSERT_TRUE(person->runUntil([&] { return !screen->filteredGenres().empty() && !screen->loading(); }, 20));
  EXPECT_EQ(emptyMessage(*screen->tableView()), "");

  // A public search that matches nothing.
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingPublicLists));
  type(*screen, "zzzz-nothing");
  // Typing takes the page back to 0, so page 1 shows that the search was answered and the empty
  // list is its result.
  ASSERT_TRUE(person->runUntil([&] { return !screen->loading() && screen->page() >= 1; }, 20));
  settle();
  EXPECT_TRUE(screen->lists().empty());
  // This flag separates an answer without matches from a fetch that failed; both leave the table
  // empty but call for different messages.
  EXPECT_FALSE(screen->loadFailed());
  EXPECT_EQ(emptyMessage(*screen->tableView()), "No public collections found.");
  EXPECT_FALSE(nav->topViewController()->navigationItem().rightBarButtonItem()) << "no + on this segment";
}

TEST_F(CollectionsTest, ALanguageChangeReloadsTheSegment) {
  auto screen = showCollections();
  ASSERT_TRUE(idle(*screen));
  ASSERT_TRUE(tapSegment(*screen->segmentedControl(), app::kListingPublicLists));
  ASSERT_TRUE(person->runUntil([&] { return screen->lists().size() == 40 && !screen->loading(); }, 20));
  catalogueServer.clearRequests();
  platform::NotificationCenter::defaultCenter().post(app::kBookLanguagesDidChangeNotification);
  // Checked straight after the post, before the main loop runs again: the screen restarts its
  // paging while the notification is being delivered.
  EXPECT_EQ(screen->page(), 0);
  // The 40 old rows could satisfy the row count below by themselves, so an answered request is
  // awaited first.
  ASSERT_TRUE(answered("srchlsts", 1));
  ASSERT_TRUE(person->runUntil([&] { return screen->lists().size() == 40 && !screen->loading(); }, 20));
  EXPECT_EQ(offsets("srchlsts").front(), "0");
}

TEST_F(CollectionsTest, OpenCollectionOpensAKnownListFromTheStoreOrTheServer) {
  ownList("MINE1", "Bedtime", {5000});
  auto screen = showCollections();
  ASSERT_TRUE(idle(*screen));
  // From here on, the requests for list details are counted, so those made while the screen was
  // loading are dropped.
  catalogueServer.clearRequests();
  screen->openCollection("MINE1");
  // Opening may need the server, so the push is awaited: two controllers mean that the list's
  // screen stands on the collections.
  ASSERT_TRUE(person->runUntil([&] { return nav->viewControllers().size() == 2; }, 20));
  auto list = std::dynamic_pointer_cast<app::PLUserListViewController>(nav->topViewController());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->list()->name(), "Bedtime");
  // The list is in the local store, so no details are requested.
  EXPECT_TRUE(catalogueServer.requests("getlistdetails").empty());
  // Back to one controller, without animation, so that the same wait for two works for the next
  // key.
  nav->popViewControllerAnimated(false);
  person->settle();

  // This key belongs to the other listener and is not in the store; its details are fetched once
  // by key and the screen opens from the answer.
  screen->openCollection("P7");
  ASSERT_TRUE(person->runUntil([&] { return nav->viewControllers().size() == 2; }, 20));
  list = std::dynamic_pointer_cast<app::PLUserListViewController>(nav->topViewController());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->list()->name(), "Shelf 7");
  EXPECT_EQ(queries("getlistdetails", "key"), (std::vector<std::string>{"P7"}));
  nav->popViewControllerAnimated(false);
  person->settle();

  screen->openCollection("NOPE");
  // The second answer since the clearing, after that for "P7". It brings no list, and nothing may
  // be pushed for it.
  ASSERT_TRUE(answered("getlistdetails", 2));
  settle();
  EXPECT_EQ(nav->viewControllers().size(), 1u);
}

// The one-list screen.
class UserListTest : public CollectionsTest {
 protected:
  // The list is set before the screen is shown, because showing starts the loading of its books.
  std::shared_ptr<app::PLUserListViewController> showList(const std::shared_ptr<PLBookList>& list) {
    auto screen = scene<app::PLUserListViewController>(app::kUserListScene);
    screen->setList(list);
    show(screen);
    return screen;
  }
  // Counts the books shown, which can be fewer than the list's identifiers when the server does
  // not know one of them.
  bool loaded(app::PLUserListViewController& screen, std::size_t count) {
    return person->runUntil([&] { return screen.bookList().size() == count; }, 20);
  }
  // Taps Edit and digs the editor out of the navigation controller presented over the top screen.
  // It gives null when the button is missing or something else is presented, so callers assert the
  // result.
  std::shared_ptr<app::PLListPropertyEditorViewController> openEditor() {
    if (!person->tapIdentifier(app::kEditButtonIdentifier)) return nullptr;
    person->settle();
    auto editorNav = std::dynamic_pointer_cast<platform::NavigationController>(nav->topViewController()->presentedViewController());
    return editorNav ? std::dynamic_pointer_cast<app::PLListPropertyEditorViewController>(editorNav->topViewController()) : nullptr;
  }
};

TEST_F(UserListTest, BooksComeInTheListsOrderAndAnEmptyOwnListShowsItsHint) {
  auto list = ownList("MINE1", "Bedtime", {5002, 5000, 5001});
  auto screen = showList(list);
  ASSERT_TRUE(loaded(*screen, 3)) << dump();
  // The rows follow the order of the stored identifiers and not their size: 5002 is "Drama 3" and
  // comes first.
  EXPECT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Drama 3", "Drama 1", "Drama 2"}));
  EXPECT_EQ(screen->title(), "Bedtime");
  EXPECT_TRUE(nav->topViewController()->navigationItem().rightBarButtonItem() == screen->editButton());
  // The share button belongs to the class and not to one screen. It counts as shown only if it
  // exists, is not hidden and stands in a view, and a private list must fail at least one of the
  // three.
  EXPECT_FALSE(app::PLTableViewController::shareButton() && !app::PLTableViewController::shareButton()->isHidden() &&
               app::PLTableViewController::shareButton()->superview())
      << "a private list has no share button";

  auto empty = ownList("MINE2", "Nothing", {});
  auto emptyScreen = showList(empty);
  settle();
  EXPECT_EQ(emptyMessage(*emptyScreen->tableView()), app::localized(app::kCollectionNullState));

  auto foreign = controller->bookListForKey("P3");
  ASSERT_TRUE(foreign);
  // Emptied here so that a foreign list without books can be shown: the hint about adding books is
  // meant for own lists, and this one must stay without a message.
  foreign->setBookIds({});
  auto foreignScreen = showList(foreign);
  settle();
  EXPECT_EQ(emptyMessage(*foreignScreen->tableView()), "");
  EXPECT_FALSE(foreignScreen->tableView()->dataSource()->canEditRowAtIndexPath(*foreignScreen->tableView(), {0, 0}));
}

// The list editor's name typed into: Return is the editor's Done, and the new name is the list's.
TEST_F(UserListTest, ReturnInTheListEditorsNameIsItsDone) {
  auto list = ownList("MINE1", "Bedtime", {5000, 5001});
  auto screen = showList(list);
  ASSERT_TRUE(loaded(*screen, 2)) << dump();
  auto editor = openEditor();
  ASSERT_TRUE(editor);
  auto field = person->findByIdentifierAs<platform::TextField>("listName");
  ASSERT_TRUE(field);
  // The text is added to the name already in the field, which makes "Bedtime stories".
  ASSERT_TRUE(person->typeInto(*field, " stories"));
  ASSERT_TRUE(person->pressReturn());
  ASSERT_TRUE(person->runUntil([&] { return !nav->topViewController()->presentedViewController(); }));
  EXPECT_EQ(list->name().value_or(""), "Bedtime stories");
  EXPECT_EQ(screen->navigationItem().title, "Bedtime stories");
}

TEST_F(UserListTest, AMoveSavedByDoneReloadsInTheStoredOrder) {
  auto list = ownList("MINE1", "Bedtime", {5000, 5001, 5002});
  auto screen = showList(list);
  ASSERT_TRUE(loaded(*screen, 3)) << dump();
  auto editor = openEditor();
  ASSERT_TRUE(editor);
  ASSERT_TRUE(person->tapTitle("Reorder"));
  // Reorder closes the editor and puts the table below into editing; both must be done before a
  // row can be moved.
  ASSERT_TRUE(person->runUntil([&] { return screen->tableView()->isEditing() && !screen->presentedViewController(); }));
  auto doneItem = nav->topViewController()->navigationItem().rightBarButtonItem();
  ASSERT_TRUE(doneItem);
  EXPECT_EQ(doneItem->title(), "Done");
  // Drops the posts made when the list was created, or the check that nothing is saved yet would
  // find them.
  catalogueServer.clearRequests();
  ASSERT_TRUE(person->moveRow(*screen->tableView(), {0, 0}, {0, 2}));
  // The list object changes with the move at once, while the post to the server waits for Done.
  EXPECT_EQ(ids(*list), (std::vector<std::int64_t>{5001, 5002, 5000}));
  settle();
  EXPECT_TRUE(catalogueServer.requests("postlist").empty()) << "nothing saved before Done";
  ASSERT_TRUE(person->tapTitle("Done"));
  EXPECT_TRUE(postedWith("MINE1", [](const nlohmann::json& b) { return b["books"] == nlohmann::json::array({5001, 5002, 5000}); }));
  ASSERT_TRUE(loaded(*screen, 3));
  EXPECT_FALSE(screen->tableView()->isEditing());
  // The order is read again after the reload, so it comes from the saved list and not from the
  // rows as they were dragged.
  EXPECT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Drama 2", "Drama 3", "Drama 1"}));
  EXPECT_EQ(nav->topViewController()->navigationItem().rightBarButtonItem()->title(), "Edit");
}

TEST_F(UserListTest, AMoveLeftWithoutDoneIsSavedAndASwipeWhileReorderingRemovesTheRowShown) {
  auto list = ownList("MINE1", "Bedtime", {5000, 5001, 5002});
  auto below = scene<app::PLUserListsViewController>(app::kUserListsScene);
  auto screen = scene<app::PLUserListViewController>(app::kUserListScene);
  screen->setList(list);
  // The collections screen is placed below, so that there is something to go back to when the list
  // is left without Done.
  show(screen, below);
  ASSERT_TRUE(loaded(*screen, 3));
  auto editor = openEditor();
  ASSERT_TRUE(editor);
  ASSERT_TRUE(person->tapTitle("Reorder"));
  ASSERT_TRUE(person->runUntil([&] { return screen->tableView()->isEditing() && !screen->presentedViewController(); }));
  ASSERT_TRUE(person->moveRow(*screen->tableView(), {0, 2}, {0, 0}));
  EXPECT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Drama 3", "Drama 1", "Drama 2"}));
  // The row shown first is Drama 3: the swipe takes exactly that one.
  ASSERT_TRUE(person->deleteRow(*screen->tableView(), {0, 0}));
  // 5002 was moved to the top and is the one removed. Taking the row in the old order would have
  // removed 5000.
  EXPECT_EQ(ids(*list), (std::vector<std::int64_t>{5000, 5001}));
  // Leaves a move unsaved: the identifiers go from 5000, 5001 to 5001, 5000, and leaving the
  // screen has to save that.
  ASSERT_TRUE(person->moveRow(*screen->tableView(), {0, 1}, {0, 0}));
  catalogueServer.clearRequests();
  nav->popViewControllerAnimated(false);
  person->settle();
  EXPECT_TRUE(postedWith("MINE1", [](const nlohmann::json& b) { return b["books"] == nlohmann::json::array({5001, 5000}); }));
  // The list is fetched again by its key, which shows that the local copy has the new order as
  // well as the server.
  EXPECT_EQ(ids(*controller->localBookListForKey("MINE1")), (std::vector<std::int64_t>{5001, 5000}));
}

TEST_F(UserListTest, ASwipeRemovesTheSwipedBooksIdentifierEvenWhenTheServerLacksABook) {
  // The server has no book 999999, so four identifiers give three rows, and from the second row on
  // a row's number is no longer the identifier's position.
  auto list = ownList("MINE1", "Bedtime", {5000, 999999, 5001, 5002});
  auto screen = showList(list);
  ASSERT_TRUE(loaded(*screen, 3));
  ASSERT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Drama 1", "Drama 2", "Drama 3"}));
  catalogueServer.clearRequests();
  // Row 1 shows "Drama 2", which is 5001 at position 2 of the identifiers. Removing by row number
  // would take 999999 instead.
  ASSERT_TRUE(person->deleteRow(*screen->tableView(), {0, 1}));
  EXPECT_EQ(ids(*list), (std::vector<std::int64_t>{5000, 999999, 5002}));
  EXPECT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Drama 1", "Drama 3"}));
  EXPECT_TRUE(postedWith("MINE1", [](const nlohmann::json& b) { return b["books"] == nlohmann::json::array({5000, 999999, 5002}); }));
  ASSERT_TRUE(person->deleteRow(*screen->tableView(), {0, 0}));
  // The unanswered identifier stays in the list even when it has become the first.
  EXPECT_EQ(ids(*list), (std::vector<std::int64_t>{999999, 5002}));
}

// The move goes by the books the rows show: the moved book's identifier lands before the identifier of
// the book now shown below it (after the one above it at the end), and an identifier the server did not
// answer keeps its place among the others.
TEST_F(UserListTest, AMoveWhenTheServerLacksABookMovesTheShownBooksIdentifier) {
  auto list = ownList("MINE1", "Bedtime", {5000, 999999, 5001, 5002});
  auto screen = showList(list);
  ASSERT_TRUE(loaded(*screen, 3));
  auto editor = openEditor();
  ASSERT_TRUE(editor);
  ASSERT_TRUE(person->tapTitle("Reorder"));
  ASSERT_TRUE(person->runUntil([&] { return screen->tableView()->isEditing() && !screen->presentedViewController(); }));
  // One step of the reordering: the row taken, the row it is dropped on, and the identifiers and
  // titles expected afterwards.
  struct Move {
    std::int64_t from, to;
    std::vector<std::int64_t> ids;
    std::vector<std::string> rows;
  };
  // The steps build on each other. First 5002 goes before 5000. Then 5000 goes to the end, after
  // 5001, and 999999 closes up behind 5002. Then 5000 returns before 5001, landing behind 999999.
  // Last, 5002 goes to the end and 999999 is first.
  const Move moves[] = {
      {2, 0, {5002, 5000, 999999, 5001}, {"Drama 3", "Drama 1", "Drama 2"}},
      {1, 2, {5002, 999999, 5001, 5000}, {"Drama 3", "Drama 2", "Drama 1"}},
      {2, 1, {5002, 999999, 5000, 5001}, {"Drama 3", "Drama 1", "Drama 2"}},
      {0, 2, {999999, 5000, 5001, 5002}, {"Drama 1", "Drama 2", "Drama 3"}},
  };
  for (const Move& move : moves) {
    ASSERT_TRUE(person->moveRow(*screen->tableView(), {0, move.from}, {0, move.to})) << move.from << " to " << move.to;
    EXPECT_EQ(ids(*list), move.ids) << move.from << " to " << move.to;
    EXPECT_EQ(titles(screen->bookList()), move.rows) << move.from << " to " << move.to;
  }
  // Drops 5002 on the first row, which shows 5000. It lands before 5000 and so behind 999999, not
  // at the very start of the identifiers, which is the order the post must carry.
  ASSERT_TRUE(person->moveRow(*screen->tableView(), {0, 2}, {0, 0}));
  catalogueServer.clearRequests();
  ASSERT_TRUE(person->tapTitle("Done"));
  EXPECT_TRUE(postedWith("MINE1", [](const nlohmann::json& b) {
    return b["books"] == nlohmann::json::array({999999, 5002, 5000, 5001});
  }));
  ASSERT_TRUE(loaded(*screen, 3));
  EXPECT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Drama 3", "Drama 1", "Drama 2"}));
}

TEST_F(UserListTest, APublicListSharesItsNameAndLink) {
  auto list = ownList("Key 1", "Bedtime", {5000}, true);
  auto screen = showList(list);
  ASSERT_TRUE(loaded(*screen, 1));
  // The key has a space in it to show that it is percent-encoded in the link.
  EXPECT_EQ(screen->shareLink(), "https://books.pelloran.example/collection/Key%201");
  auto share = app::PLTableViewController::shareButton();
  ASSERT_TRUE(share);
  EXPECT_TRUE(share->superview());
}

TEST_F(UserListTest, FavoriteSendsALikeAndTwiceLeavesNoFavorite) {
  auto foreign = controller->bookListForKey("P3");
  ASSERT_TRUE(foreign);
  ASSERT_FALSE(foreign->isOwned());
  auto screen = showList(foreign);
  ASSERT_TRUE(loaded(*screen, 1));
  EXPECT_FALSE(screen->tableView()->dataSource()->canEditRowAtIndexPath(*screen->tableView(), {0, 0}));
  auto button = screen->favoriteButton();
  ASSERT_TRUE(button);
  EXPECT_EQ(button->title(), "Favorite");
  const auto right = nav->topViewController()->navigationItem().rightBarButtonItems;
  // Searches the whole set of right-hand items, because the bar can hold more than one and the
  // favourite button is no proof that the edit button is absent.
  EXPECT_EQ(std::count(right.begin(), right.end(), screen->editButton()), 0) << "no edit button on another's list";
  ASSERT_TRUE(person->tapTitle("Favorite"));
  // The title changes with the tap, before the server's answer is waited for; the favourite itself
  // is looked up in the local store further down.
  EXPECT_EQ(button->title(), "Forget");
  ASSERT_TRUE(answered("lklst", 1));
  EXPECT_EQ(queries("lklst", "key"), (std::vector<std::string>{"P3"}));
  EXPECT_TRUE(controller->fetchFavoriteForObject(foreign, PLFavorite::kTypeBookList));
  ASSERT_TRUE(person->tapTitle("Forget"));
  EXPECT_EQ(button->title(), "Favorite");
  EXPECT_FALSE(controller->fetchFavoriteForObject(foreign, PLFavorite::kTypeBookList));
  settle();
  // Forgetting removes the local favourite without another request, so the one like stays the only
  // call.
  EXPECT_EQ(catalogueServer.requests("lklst").size(), 1u);
}

// Books taken out of a list on its own screen leave its row in My Collections when the listener comes
// back: the row shows as many covers as the list still has books, seen in the picture as well.
TEST_F(UserListTest, AListsCoversFollowItsBooksWhenTheCollectionsShowAgain) {
  auto list = ownList("MINE1", "Bedtime", {5000, 5001, 5002});
  auto collections = showCollections();
  ASSERT_TRUE(pagesLoaded(*collections, 2));
  ASSERT_EQ(collections->lists().size(), 1u);
  // The cell is asked for anew at each call, because a reload may put another cell in the row.
  // Covers are counted from 1, and a missing cell or cover counts as not shown.
  const auto coverShown = [&](int index) {
    auto cell = std::dynamic_pointer_cast<app::PLListCell>(collections->tableView()->cellForRowAtIndexPath({0, 0}));
    auto cover = cell ? cell->cover(index) : nullptr;
    return cover && cover->image() != nullptr;
  };
  ASSERT_TRUE(person->runUntil([&] { return coverShown(1) && coverShown(2) && coverShown(3); }, 20));
  EXPECT_FALSE(coverShown(4));
  // Draws the window and counts the coloured points in a cover's frame, which is converted to
  // window coordinates to match the picture. It samples every third point and stays two points
  // inside the edges, so that a neighbour's border is not counted.
  const auto coverPixels = [&](int index) {
    auto cell = std::dynamic_pointer_cast<app::PLListCell>(collections->tableView()->cellForRowAtIndexPath({0, 0}));
    auto cover = cell->cover(index);
    const platform::Rect at = cover->convertRectTo(cover->bounds(), nullptr);
    // One pixel a point; what is not the row's white background is the cover's picture.
    auto picture = platform::Renderer::renderView(person->window(), 1);
    std::size_t drawn = 0;
    for (int y = static_cast<int>(at.minY()) + 2; y < static_cast<int>(at.maxY()) - 2; y += 3) {
      for (int x = static_cast<int>(at.minX()) + 2; x < static_cast<int>(at.maxX()) - 2; x += 3) {
        const platform::Color c = picture->colorAt(x, y);
        if (c.red < 0.9 || c.green < 0.9 || c.blue < 0.9) ++drawn;
      }
    }
    return drawn;
  };
  // Shows first that the measure finds a drawn cover; without it the zeros at the end would prove
  // little.
  EXPECT_GT(coverPixels(3), 0u) << "the third cover is drawn";

  ASSERT_TRUE(person->selectRow(*collections->tableView(), {0, 0}));
  person->settle();
  auto screen = std::dynamic_pointer_cast<app::PLUserListViewController>(nav->topViewController());
  ASSERT_TRUE(screen);
  ASSERT_TRUE(loaded(*screen, 3));
  // From the bottom up: after row 2 has gone, row 1 is still the second book, and "Drama 1" is
  // left.
  ASSERT_TRUE(person->deleteRow(*screen->tableView(), {0, 2}));
  ASSERT_TRUE(person->deleteRow(*screen->tableView(), {0, 1}));
  ASSERT_TRUE(person->runUntil([&] { return list->bookIds().size() == 1; }));
  person->pressKey(platform::DesktopInput::Key::Escape);
  ASSERT_TRUE(person->runUntil([&] { return nav->topViewController() == collections; }, 20));
  // The first cover must remain while the other two go, so an emptied or missing row does not
  // pass.
  ASSERT_TRUE(person->runUntil([&] { return coverShown(1) && !coverShown(2) && !coverShown(3); }, 20));
  person->settle();
  // The image views were already asked; the picture is checked as well, because what matters is
  // that nothing of the old covers is still drawn.
  EXPECT_EQ(coverPixels(2), 0u) << "no second cover is drawn";
  EXPECT_EQ(coverPixels(3), 0u) << "no third cover is drawn";
}

TEST_F(UserListTest, DeletingTheListInTheEditorPopsBackToTheCollectionsWhichReload) {
  auto list = ownList("MINE1", "Bedtime", {5000});
  auto collections = showCollections();
  ASSERT_TRUE(pagesLoaded(*collections, 2));
  ASSERT_EQ(collections->lists().size(), 1u);
  ASSERT_TRUE(person->selectRow(*collections->tableView(), {0, 0}));
  person->settle();
  auto screen = std::dynamic_pointer_cast<app::PLUserListViewController>(nav->topViewController());
  ASSERT_TRUE(screen);
  // The screen works on the same list object as the test, not on a copy.
  EXPECT_EQ(screen->list(), list);
  ASSERT_TRUE(loaded(*screen, 1));
  auto editor = openEditor();
  ASSERT_TRUE(editor);
  // Asks for confirmation first; the list is deleted when the alert's Delete is tapped.
  editor->deleteList();
  person->settle();
  ASSERT_TRUE(person->tapAlertAction("Delete"));
  ASSERT_TRUE(person->runUntil([&] { return nav->topViewController() == collections; }, 20));
  ASSERT_TRUE(person->runUntil([&] { return !collections->loading() && collections->page() == 1; }, 20)) << "reloaded: the first page, now empty, ends the paging";
  EXPECT_TRUE(collections->lists().empty());
  EXPECT_TRUE(postedWith("MINE1", [](const nlohmann::json& b) { return b.value("deleted", false); }));
}


// The account whose own list is open, its editor over it, signs out: the editor closes and the screen
// goes back to the collections, so nothing of the list stays to be edited where no change is kept.
TEST_F(UserListTest, AnOpenOwnListOfAnAccountThatSignsOutLeavesWithItsEditor) {
  // Set by the observer when the launch data arrives, which is the sign that the account's sign-in
  // is through.
  std::atomic<bool> launched{false};
  auto& center = platform::NotificationCenter::defaultCenter();
  const auto observer = center.addObserverForName(app::kPLLaunchDataNotification, nullptr, nullptr,
                                                  [&](const platform::Notification&) { launched = true; });
  controller->sendZuderuToken("account-x-token", "x@example.com");
  ASSERT_TRUE(person->runUntil([&] { return launched.load(); }, 60));
  // The handler holds a reference to the local flag, so it is removed as soon as it has served.
  center.removeObserver(observer);
  // Created after the sign-in, so that the list belongs to the account that signs out below.
  ownList("MINE1", "Bedtime", {5000});
  auto collections = showCollections();
  ASSERT_TRUE(pagesLoaded(*collections, 2));
  ASSERT_TRUE(person->selectRow(*collections->tableView(), {0, 0}));
  person->settle();
  auto screen = std::dynamic_pointer_cast<app::PLUserListViewController>(nav->topViewController());
  ASSERT_TRUE(screen);
  ASSERT_TRUE(loaded(*screen, 1));
  ASSERT_TRUE(openEditor());

  controller->signOut();
  // Two things have to happen, the editor closing and the list's screen being popped, and they are
  // awaited together because their order is not fixed here.
  ASSERT_TRUE(person->runUntil([&] { return nav->topViewController() == collections && !collections->presentedViewController(); }, 20));
  EXPECT_FALSE(person->findByIdentifier(app::kEditButtonIdentifier));
  // My Collections, shown again without being chosen, no longer lists it.
  EXPECT_TRUE(person->runUntil([&] { return collections->lists().empty() && !collections->loading(); }, 20))
      << listNames(*collections).size() << " lists";
}

}  // namespace
}  // namespace screenstest
