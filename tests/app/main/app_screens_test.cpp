// The assembled application's screens as a person meets them after closing the login dialog: every
// list of the tabs shows its rows' texts, one pull to refresh asks the server once (and, with the server
// down, says so once), the collections tab's "+" opens the list editor, the settings hold the sign-in
// card, the search screen has its title and scopes, and a book's details offer a share button.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/data/records/person.h"
#include "app/data/records/pl_favorite.h"
#include "app/main/application.h"
#include "app/screens/author_view_controller.h"
#include "app/screens/book_detail_view_controller.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/favorites_view_controller.h"
#include "app/screens/login_card.h"
#include "app/screens/property_editors.h"
#include "app/screens/screen_resources.h"
#include "app/screens/search_view_controller.h"
#include "app/screens/settings_view_controller.h"
#include "app/screens/user_lists_view_controller.h"
#include "app/shell/main_storyboard.h"
#include "platform/system/device.h"
#include "platform/uikit/navigation.h"
#include "tests/app/main/app_fixture.h"

namespace maintest {
namespace {

using namespace app;

constexpr std::size_t kSearchTab = 3;
constexpr std::size_t kSettingsTab = 4;

class AppScreensTest : public AppTest {
 protected:
  // The root screen of a tab, shown by tapping the tab as a person does.
  template <typename Screen>
  std::shared_ptr<Screen> showTab(std::size_t tab) {
    EXPECT_TRUE(person->tapIdentifier(kTabIdentifierPrefix + std::to_string(tab))) << "tab " << tab;
    person->settle(0.5);
    auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(tabs()->viewControllers()[tab]);
    return navigation ? std::dynamic_pointer_cast<Screen>(navigation->viewControllers().front()) : nullptr;
  }
  platform::NavigationController& navigationOf(std::size_t tab) {
    return dynamic_cast<platform::NavigationController&>(*tabs()->viewControllers()[tab]);
  }
  // A finger on the segment's middle.
  bool tapSegment(platform::SegmentedControl& segments, std::size_t index) {
    const auto rect = segments.convertRectTo(segments.rectForSegment(index), nullptr);
    return person->tapAt({rect.midX(), rect.midY()});
  }
  // Waits until the rows shown read exactly these texts' rows (each row containing its text, in order).
  ::testing::AssertionResult showsRows(platform::TableView& table, const std::vector<std::string>& texts) {
    std::vector<std::string> rows;
    const bool shown = waitUntil([&] {
      rows = person->visibleRows(table);
      if (rows.size() < texts.size()) return false;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (rows[i].find(texts[i]) == std::string::npos) return false;
      }
      return true;
    });
    if (shown) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "rows shown:";
    for (const auto& row : rows) failure << "\n  [" << row << "]";
    return failure;
  }
  // A finger that pulls the list down slowly, held while the application answers each move (as a
  // person's pull lasts longer than a loopback request).
  void slowPull(platform::TableView& table) {
    const auto b = table.bounds();
    const platform::Point start = table.convertPointTo({b.midX(), b.minY() + b.height() / 3}, nullptr);
    platform::Touch touch;
    touch.finger = 4242;
    touch.locationInWindow = start;
    touch.previousLocationInWindow = start;
    const auto send = [&](platform::TouchPhase phase) {
      touch.phase = phase;
      touch.timestamp = clock->now();
      platform::Event event;
      event.timestamp = touch.timestamp;
      event.allTouches = {touch};
      window->sendEvent(event);
    };
    send(platform::TouchPhase::Began);
    for (int step = 1; step <= 30; ++step) {
      clock->advance(0.016);
      touch.previousLocationInWindow = touch.locationInWindow;
      touch.locationInWindow = {start.x, start.y + 15 * step};
      send(platform::TouchPhase::Moved);
      // Whatever the move started has its answer before the finger moves on.
      waitUntil([&] { return !table.refreshControl() || !table.refreshControl()->isRefreshing(); }, 2);
    }
    send(platform::TouchPhase::Ended);
    person->settle(0.5);
  }
};

TEST_F(AppScreensTest, EveryListOfTheTabsShowsItsRowsTexts) {
  launch();
  ASSERT_TRUE(closeLoginDialog());

  // The catalogue: authors and readers, by name.
  auto catalogue = showTab<PLCatalogViewController>(kCatalogueTab);
  ASSERT_TRUE(catalogue);
  auto segments = catalogue->catalogSegmentedContol();
  ASSERT_TRUE(segments);
  ASSERT_TRUE(waitUntil([&] { return !catalogue->bookList().empty() && segments->isUserInteractionEnabled(); }));
  ASSERT_TRUE(tapSegment(*segments, 1));
  EXPECT_TRUE(showsRows(*catalogue->tableView(), {"Jane Austen", "H. G. Wells", "Arthur Conan Doyle"}));
  ASSERT_TRUE(waitUntil([&] { return segments->isUserInteractionEnabled(); }));
  ASSERT_TRUE(tapSegment(*segments, 2));
  EXPECT_TRUE(showsRows(*catalogue->tableView(), {"Margaret Ellery", "Thomas Wren", "Ada Pennick"}));

  // The collections: the public lists and the genres.
  auto collections = showTab<PLUserListsViewController>(kCollectionsTab);
  ASSERT_TRUE(collections);
  ASSERT_TRUE(collections->segmentedControl());
  ASSERT_TRUE(tapSegment(*collections->segmentedControl(), kListingPublicLists));
  EXPECT_TRUE(showsRows(*collections->tableView(), {"Rainy Sunday & Tea", "Ancient Voices"}));
  ASSERT_TRUE(tapSegment(*collections->segmentedControl(), kListingGenres));
  EXPECT_TRUE(showsRows(*collections->tableView(), {"Fiction", "Romance", "Science Fiction"}));

  // The favourites: an author and a list kept as favourites, each by its name.
  BooksDataController& data = environment->dataController();
  data.createFavoriteForObject(std::make_shared<Author>("Walt Whitman"), PLFavorite::kTypeAuthor);
  ASSERT_FALSE(collections->filteredGenres().empty());
  data.createFavoriteForObject(collections->filteredGenres().front(), PLFavorite::kTypeGenre);
  auto favourites = showTab<PLFavoritesViewController>(kFavoritesTab);
  ASSERT_TRUE(favourites);
  ASSERT_TRUE(tapSegment(*favourites->catalogSegmentedContol(), 0));
  person->settle(0.5);
  const auto rows = person->visibleRows(*favourites->tableView());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return r.find("Walt Whitman") != std::string::npos; }));
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return r.find("Fiction") != std::string::npos; }));
}

// A link given at start arrives while the login dialog of the launch shows: the book and the author
// open on the catalogue tab behind it, and are there once the dialog is closed.
TEST_F(AppScreensTest, LinksGivenAtStartOpenBehindTheLoginDialog) {
  launch();
  ASSERT_TRUE(waitUntil([&] { return std::dynamic_pointer_cast<LoginDialogViewController>(tabs()->presentedViewController()) != nullptr; }));
  auto& navigation = navigationOf(kCatalogueTab);
  ASSERT_TRUE(app::openWebLink("/book/1001"));
  ASSERT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 2; }));
  auto details = std::dynamic_pointer_cast<PLBookDetailViewController>(navigation.topViewController());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->book()->bookID(), 1001);
  ASSERT_TRUE(app::openWebLink("https://pelloran.example/author/Jane+Austen"));
  ASSERT_TRUE(waitUntil([&] { return std::dynamic_pointer_cast<PLAuthorViewController>(navigation.topViewController()) != nullptr; }));
  EXPECT_EQ(std::dynamic_pointer_cast<PLAuthorViewController>(navigation.topViewController())->author()->name(), "Jane Austen");
  ASSERT_TRUE(closeLoginDialog());
  EXPECT_EQ(tabs()->selectedIndex(), kCatalogueTab);
  EXPECT_TRUE(waitUntil([&] { return person->findByTitle("Jane Austen") != nullptr; })) << "the author's screen shows";
}

TEST_F(AppScreensTest, OnePullToRefreshAsksOnceAndWithTheServerDownSaysSoOnce) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto catalogue = showTab<PLCatalogViewController>(kCatalogueTab);
  ASSERT_TRUE(catalogue);
  ASSERT_TRUE(waitUntil([&] {
    return !catalogue->bookList().empty() && catalogue->catalogSegmentedContol()->isUserInteractionEnabled();
  }));
  person->settle(0.5);
  server.clearRequests();
  slowPull(*catalogue->tableView());
  EXPECT_EQ(server.requests("getrecs").size(), 1u) << "one gesture, one request";
  ASSERT_TRUE(waitUntil([&] { return !catalogue->refreshControl()->isRefreshing(); }));
  EXPECT_FALSE(person->topAlert());

  // The server down: one request, one alert, and nothing more once it is closed.
  person->settle(0.5);
  server.clearRequests();
  server.setBehaviour("getrecs", {.failure = catalogue::Failure::http500});
  slowPull(*catalogue->tableView());
  EXPECT_EQ(server.requests("getrecs").size(), 1u) << "one gesture, one request";
  ASSERT_TRUE(waitUntil([&] { return person->topAlert() != nullptr; }));
  EXPECT_EQ(person->topAlert()->alertTitle(), "Unable to contact server");
  ASSERT_TRUE(person->tapAlertAction("OK"));
  person->settle(1.0);
  EXPECT_FALSE(person->topAlert()) << "no second alert";
  EXPECT_EQ(server.requests("getrecs").size(), 1u);
}

TEST_F(AppScreensTest, TheCollectionsPlusOpensTheEditorForANewList) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto collections = showTab<PLUserListsViewController>(kCollectionsTab);
  ASSERT_TRUE(collections);
  auto add = person->findByIdentifier(kAddListIdentifier);
  ASSERT_TRUE(add) << "the navigation bar shows the add button";
  EXPECT_TRUE(person->isVisible(*add));
  ASSERT_TRUE(person->tap(*add));
  ASSERT_TRUE(waitUntil([&] { return collections->presentedViewController() != nullptr; }));
  auto editorNav = std::dynamic_pointer_cast<platform::NavigationController>(collections->presentedViewController());
  ASSERT_TRUE(editorNav);
  EXPECT_TRUE(std::dynamic_pointer_cast<PLListPropertyEditorViewController>(editorNav->topViewController()));

  // Another segment has no add button; back on the own lists it returns.
  collections->dismissViewControllerAnimated(false);
  person->settle(0.5);
  ASSERT_TRUE(tapSegment(*collections->segmentedControl(), kListingPublicLists));
  person->settle(0.5);
  EXPECT_FALSE(person->findByIdentifier(kAddListIdentifier));
  ASSERT_TRUE(tapSegment(*collections->segmentedControl(), kListingOwnLists));
  person->settle(0.5);
  EXPECT_TRUE(person->findByIdentifier(kAddListIdentifier));
}

TEST_F(AppScreensTest, TheSettingsHoldTheSignInCardAfterTheDialogIsClosed) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto settings = showTab<PLSettingsViewController>(kSettingsTab);
  ASSERT_TRUE(settings);
  auto card = std::dynamic_pointer_cast<LoginCard>(settings->loginCard.lock());
  ASSERT_TRUE(card) << "the sign-in card is among the rows";
  person->scroll(*settings->tableView(), 600);
  person->settle(0.5);
  auto signIn = person->findByIdentifier("zuderuSignIn");
  ASSERT_TRUE(signIn) << "signed out, the card offers the sign-in";
  EXPECT_TRUE(person->isVisible(*signIn));
  EXPECT_TRUE(person->findByTitle(localized("Sign in heading, not logged in")));
  EXPECT_FALSE(person->findByIdentifier("accountLabel"));
}

TEST_F(AppScreensTest, TheSearchScreenHasItsTitleAndItsScopes) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto search = showTab<PLSearchViewController>(kSearchTab);
  ASSERT_TRUE(search);
  EXPECT_EQ(navigationOf(kSearchTab).navigationBar()->displayedTitle(), "Search");
  auto* bar = search->searchBar();
  ASSERT_TRUE(bar);
  ASSERT_TRUE(bar->scopeBar());
  EXPECT_TRUE(person->isVisible(*bar->scopeBar())) << "the scopes show before anything is typed";
  // A person picks "Authors" and types a name: the request asks for authors.
  ASSERT_TRUE(tapSegment(*bar->scopeBar(), 2));
  EXPECT_EQ(bar->selectedScopeButtonIndex(), 2);
  server.clearRequests();
  ASSERT_TRUE(person->typeInto(*bar, "Austen"));
  // Search as you type: the last request asks for the whole name among the authors.
  const auto lastQuery = [&] {
    const auto asked = server.requests("search");
    const auto* query = asked.empty() ? nullptr : asked.back().item("query");
    return query ? query->value.value_or("") : std::string();
  };
  EXPECT_TRUE(waitUntil([&] { return lastQuery() == "author:\"Austen\"" && !search->bookList().empty(); }))
      << lastQuery();
}

TEST_F(AppScreensTest, ABooksDetailsOfferTheShareButton) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto catalogue = showTab<PLCatalogViewController>(kCatalogueTab);
  ASSERT_TRUE(catalogue);
  ASSERT_TRUE(waitUntil([&] { return !catalogue->bookList().empty(); }));
  person->settle(0.5);
  ASSERT_TRUE(person->selectRow(*catalogue->tableView(), {0, 0}));
  auto& navigation = navigationOf(kCatalogueTab);
  ASSERT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 2; }));
  auto details = std::dynamic_pointer_cast<PLBookDetailViewController>(navigation.topViewController());
  ASSERT_TRUE(details);
  person->settle(1.0);
  auto share = person->findByIdentifier("shareBook");
  ASSERT_TRUE(share) << "the navigation bar shows the share button";
  EXPECT_TRUE(person->isVisible(*share));
  ASSERT_TRUE(person->tap(*share));
  ASSERT_TRUE(waitUntil([&] { return details->presentedViewController() != nullptr; }));
  auto sheet = std::dynamic_pointer_cast<platform::ActivityViewController>(details->presentedViewController());
  ASSERT_TRUE(sheet);
  person->settle(1.0);
  // The sheet shows what is shared: the author and title, and the book's link, with what can be done.
  const std::string title = details->book()->title().value_or("");
  ASSERT_FALSE(title.empty());
  EXPECT_TRUE(person->findByTitle(details->book()->author().value_or("") + ": " + title)) << title;
  auto link = person->findByIdentifierAs<platform::Label>("sharedLink");
  ASSERT_TRUE(link);
  EXPECT_NE(link->text().find("/book/"), std::string::npos) << link->text();
  EXPECT_TRUE(person->findByTitle(platform::kActivityCopyLinkTitle));
  EXPECT_TRUE(person->findByTitle(platform::kActivityOpenInBrowserTitle));
  ASSERT_TRUE(person->tapTitle(platform::kActivityCancelTitle));
  EXPECT_TRUE(waitUntil([&] { return details->presentedViewController() == nullptr; }));
}

// A tablet: the details' rows use the screen's width, and the player offers its speed once, in the
// navigation bar, where the panel's popover points.
TEST_F(AppScreensTest, OnATabletTheDetailsTakeTheWidthAndThePlayerOffersSpeedOnce) {
  platform::DeviceInfo tablet = platform::DeviceInfo::current();
  tablet.idiom = platform::UserInterfaceIdiom::Pad;
  tablet.screenWidth = 768;
  tablet.screenHeight = 1024;
  platform::DeviceInfo::setCurrent(tablet);
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto catalogue = showTab<PLCatalogViewController>(kCatalogueTab);
  ASSERT_TRUE(catalogue);
  ASSERT_TRUE(waitUntil([&] { return !catalogue->bookList().empty(); }));
  person->settle(0.5);
  ASSERT_TRUE(person->selectRow(*catalogue->tableView(), {0, 0}));
  auto& navigation = navigationOf(kCatalogueTab);
  ASSERT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 2 && person->findByTitle("LISTEN"); }));
  person->settle(1.0);
  for (const char* identifier : {"detailTitle", "description"}) {
    auto label = person->findByIdentifier(identifier);
    ASSERT_TRUE(label) << identifier;
    const auto frame = label->convertRectTo(label->bounds(), nullptr);
    EXPECT_GT(frame.maxX(), 700) << identifier << " reaches toward the tablet's right edge";
  }

  ASSERT_TRUE(person->tapTitle("LISTEN"));
  auto player = environment->player();
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying() && !tabs()->miniPlayer()->isHidden(); }));
  ASSERT_TRUE(person->tap(*tabs()->miniPlayer()));
  ASSERT_TRUE(waitUntil([&] { return tabs()->presentedViewController() != nullptr; }));
  person->settle(1.0);
  int speeds = 0;
  for (const auto& button : person->findAll<platform::Button>()) {
    if (button->currentTitle() == "Speed" && person->isVisible(*button)) ++speeds;
  }
  EXPECT_EQ(speeds, 1) << "one Speed on a tablet";
  player->pause();
}

}  // namespace
}  // namespace maintest
