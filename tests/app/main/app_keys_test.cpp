// The assembled application by the keys alone, as a person at the desktop without a mouse meets it
// after closing the login dialog: Tab walks the catalogue (its segments, its list, every tab), Return on
// the ringed row opens a book's page, whose controls Tab walks too and whose LISTEN Space presses; the
// tabs are chosen with Return, and in the settings the family switch turns with Space and the sign-in
// card's buttons are reached once the list's ring is brought down to them; Return on the mini player
// opens the player. On a tablet, a click beside the share popover closes it as Escape does.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "app/main/application.h"
#include "app/screens/book_detail_view_controller.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/review_view_controller.h"
#include "app/screens/table_screen.h"
#include "app/screens/settings_view_controller.h"
#include "app/shell/main_storyboard.h"
#include "platform/defaults/user_defaults.h"
#include "platform/system/device.h"
#include "platform/uikit/clipboard.h"
#include "platform/uikit/focus.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/search_controller.h"
#include "tests/app/main/app_fixture.h"

namespace maintest {
namespace {

using namespace app;
using Key = platform::DesktopInput::Key;

constexpr std::size_t kSearchTab = 3;
constexpr std::size_t kSettingsTab = 4;

std::string tabName(std::size_t tab) { return kTabIdentifierPrefix + std::to_string(tab); }

class AppKeysTest : public AppTest {
 protected:
  // The catalogue's first book, its page opened by a tap on its row and at rest.
  void openFirstBook(std::shared_ptr<PLBookDetailViewController>& details) {
    ASSERT_TRUE(person->tapIdentifier(tabName(kCatalogueTab)));
    auto& navigation = navigationOf(kCatalogueTab);
    auto catalogue = std::dynamic_pointer_cast<PLCatalogViewController>(navigation.viewControllers().front());
    ASSERT_TRUE(catalogue);
    ASSERT_TRUE(waitUntil([&] { return !catalogue->bookList().empty(); }));
    person->settle(0.5);
    ASSERT_TRUE(person->selectRow(*catalogue->tableView(), {0, 0}));
    ASSERT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 2 && person->findByTitle("LISTEN"); }));
    details = std::dynamic_pointer_cast<PLBookDetailViewController>(navigation.topViewController());
    ASSERT_TRUE(details);
    person->settle(1.0);
  }

  void TearDown() override {
    platform::FocusRing::hide();
    AppTest::TearDown();
  }
  // What has the ring, by name: its identifier, else its label, else its kind.
  static std::string ringed() {
    platform::View* owner = platform::FocusRing::owner();
    if (!owner) return "(none)";
    if (!owner->accessibilityIdentifier().empty()) return owner->accessibilityIdentifier();
    if (!owner->accessibilityLabel().empty()) return owner->accessibilityLabel();
    if (dynamic_cast<platform::TableView*>(owner)) return "(list)";
    if (dynamic_cast<platform::SegmentedControl*>(owner)) return "(segments)";
    if (dynamic_cast<platform::TextField*>(owner)) return "(field)";
    return "(control)";
  }
  // Tab pressed until the ring comes round to where it started (at most `limit` times): the names met.
  std::vector<std::string> walk(int limit = 60) {
    std::vector<std::string> names;
    platform::View* first = nullptr;
    for (int i = 0; i < limit; ++i) {
      person->pressKey(Key::Tab);
      person->settle(0.1);
      platform::View* now = platform::FocusRing::owner();
      if (!now) break;
      if (now == first) return names;
      if (!first) first = now;
      names.push_back(ringed());
    }
    ADD_FAILURE() << "the ring did not come round";
    return names;
  }
  // Tab until the ring is on the stop named `name`; false when a round passed without it.
  bool tabTo(const std::string& name, int limit = 60) {
    for (int i = 0; i < limit; ++i) {
      if (ringed() == name) return true;
      person->pressKey(Key::Tab);
      person->settle(0.1);
    }
    return ringed() == name;
  }
  static bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  static std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  }
  platform::NavigationController& navigationOf(std::size_t tab) {
    return dynamic_cast<platform::NavigationController&>(*tabs()->viewControllers()[tab]);
  }
};

TEST_F(AppKeysTest, TheCatalogueTheBookPageAndTheSettingsByTheKeysAlone) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  person->settle(0.5);

  // The catalogue: Return on its tab, then a round of Tab.
  std::cout << "first screen: " << joined(walk()) << "\n";
  ASSERT_TRUE(tabTo(tabName(kCatalogueTab)));
  person->pressKey(Key::Return);
  person->settle(0.5);
  auto& catalogueNavigation = navigationOf(kCatalogueTab);
  auto catalogue = std::dynamic_pointer_cast<PLCatalogViewController>(catalogueNavigation.viewControllers().front());
  ASSERT_TRUE(catalogue);
  ASSERT_EQ(tabs()->selectedIndex(), kCatalogueTab);
  ASSERT_TRUE(waitUntil([&] { return !catalogue->bookList().empty() && catalogue->catalogSegmentedContol()->isUserInteractionEnabled(); }));
  person->settle(0.5);
  const auto catalogueStops = walk();
  std::cout << "catalogue: " << joined(catalogueStops) << "\n";
  for (std::size_t tab = 0; tab < tabs()->viewControllers().size(); ++tab) {
    EXPECT_TRUE(has(catalogueStops, tabName(tab))) << tabName(tab) << " in " << joined(catalogueStops);
  }
  for (const char* name : {"Search", "catalogSegments", "(list)"}) {
    EXPECT_TRUE(has(catalogueStops, name)) << name << " in " << joined(catalogueStops);
  }
  // The segments: the arrows choose the next category.
  ASSERT_TRUE(tabTo("catalogSegments"));
  EXPECT_EQ(platform::FocusRing::owner(), catalogue->catalogSegmentedContol().get());
  person->pressKey(Key::Right);
  EXPECT_EQ(catalogue->catalogSegmentedContol()->selectedSegmentIndex(), 1);
  ASSERT_TRUE(waitUntil([&] { return catalogue->catalogSegmentedContol()->isUserInteractionEnabled(); }));
  person->pressKey(Key::Left);
  EXPECT_EQ(catalogue->catalogSegmentedContol()->selectedSegmentIndex(), 0);
  ASSERT_TRUE(waitUntil([&] { return !catalogue->bookList().empty() && catalogue->catalogSegmentedContol()->isUserInteractionEnabled(); }));
  person->settle(0.5);

  // The list: Down to the second row, Return opens its book.
  ASSERT_TRUE(tabTo("(list)"));
  person->pressKey(Key::Down);
  person->pressKey(Key::Return);
  ASSERT_TRUE(waitUntil([&] { return catalogueNavigation.viewControllers().size() == 2 && person->findByTitle("LISTEN"); }));
  auto details = std::dynamic_pointer_cast<PLBookDetailViewController>(catalogueNavigation.topViewController());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->book()->bookID(), catalogue->bookList()[1]->bookID()) << "the second row's book";
  person->settle(1.0);
  const auto pageStops = walk();
  std::cout << "book page: " << joined(pageStops) << "\n";
  for (const char* name : {"Back", "shareBook", "listenButton", "downloadBook"}) EXPECT_TRUE(has(pageStops, name)) << name << " in " << joined(pageStops);
  ASSERT_TRUE(tabTo("listenButton"));
  person->pressKey(Key::Space);
  auto player = environment->player();
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying(); })) << "Space on LISTEN plays the book";
  player->pause();
  person->settle(0.5);
  // Escape goes back to the list.
  person->pressKey(Key::Escape);
  ASSERT_TRUE(waitUntil([&] { return catalogueNavigation.viewControllers().size() == 1; }));
  person->settle(0.5);

  // The settings: its tab by Return, the family switch by Space, the card's buttons down the list.
  ASSERT_TRUE(tabTo(tabName(kSettingsTab)));
  person->pressKey(Key::Return);
  ASSERT_TRUE(waitUntil([&] { return tabs()->selectedIndex() == kSettingsTab; }));
  person->settle(0.5);
  auto settings = std::dynamic_pointer_cast<PLSettingsViewController>(navigationOf(kSettingsTab).viewControllers().front());
  ASSERT_TRUE(settings);
  const auto settingsStops = walk();
  std::cout << "settings: " << joined(settingsStops) << "\n";
  for (const char* name : {"(list)", "familySwitch", "zuderuSignIn", "MiniPlayer", "MiniPlayer.playPause"}) {
    EXPECT_TRUE(has(settingsStops, name)) << name << " in " << joined(settingsStops);
  }
  // "Sign in with Apple" lies under the mini player here, only its top edge in sight: no stop.
  EXPECT_FALSE(has(settingsStops, "appleSignIn")) << joined(settingsStops);
  ASSERT_TRUE(tabTo("familySwitch")) << joined(settingsStops);
  auto defaults = platform::UserDefaults::standardUserDefaults();
  const bool before = defaults->boolForKey("famfriendly");
  person->pressKey(Key::Space);
  EXPECT_NE(defaults->boolForKey("famfriendly"), before) << "Space turned the family switch";
  person->pressKey(Key::Space);
  EXPECT_EQ(defaults->boolForKey("famfriendly"), before);
  // The list's ring brought down to its last row shows the card; its buttons follow it.
  ASSERT_TRUE(tabTo("(list)"));
  for (int i = 0; i < 30; ++i) person->pressKey(Key::Down);
  person->settle(0.5);
  const auto cardStops = walk();
  std::cout << "settings, list at its end: " << joined(cardStops) << "\n";
  EXPECT_TRUE(has(cardStops, "zuderuSignIn")) << joined(cardStops);
  // Both sign-in buttons once they show whole, one after the other: the mini player standing over the
  // list comes after them, and a button under it is no stop.
  const auto zuderu = std::find(cardStops.begin(), cardStops.end(), "zuderuSignIn");
  ASSERT_NE(zuderu, cardStops.end());
  ASSERT_NE(zuderu + 1, cardStops.end());
  EXPECT_EQ(*(zuderu + 1), "appleSignIn") << joined(cardStops);

  // The mini player: Return opens the player, Escape closes it.
  ASSERT_TRUE(tabTo("MiniPlayer"));
  person->pressKey(Key::Return);
  ASSERT_TRUE(waitUntil([&] { return tabs()->presentedViewController() != nullptr; })) << "the player opened";
  person->settle(1.0);
  person->pressKey(Key::Escape);
  EXPECT_TRUE(waitUntil([&] { return tabs()->presentedViewController() == nullptr; })) << "Escape closed it";
}

// On a tablet: the share popover of a book's page closes at a click beside it, as Escape closes it, and
// the click reaches nothing under it (a row's menu is tried so in the kit's own test).
TEST_F(AppKeysTest, OnATabletAClickBesideTheSharePopoverClosesIt) {
  platform::DeviceInfo tablet = platform::DeviceInfo::current();
  tablet.idiom = platform::UserInterfaceIdiom::Pad;
  tablet.screenWidth = 768;
  tablet.screenHeight = 1024;
  platform::DeviceInfo::setCurrent(tablet);
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto& navigation = navigationOf(kCatalogueTab);
  std::shared_ptr<PLBookDetailViewController> details;
  ASSERT_NO_FATAL_FAILURE(openFirstBook(details));
  auto share = person->findByIdentifier("shareBook");
  ASSERT_TRUE(share);
  ASSERT_TRUE(person->tap(*share));
  ASSERT_TRUE(waitUntil([&] { return details->presentedViewController() != nullptr; }));
  person->settle(1.0);
  auto sheet = details->presentedViewController();
  ASSERT_TRUE(sheet->popoverPresentationController()) << "a popover on a tablet";
  const auto shown = sheet->view()->convertRectTo(sheet->view()->bounds(), nullptr);
  // A click well below the popover, on the page's lower part.
  const platform::Point beside{shown.midX(), std::min(1000.0, shown.maxY() + 200)};
  ASSERT_FALSE(shown.contains(beside));
  ASSERT_TRUE(person->tapAt(beside));
  EXPECT_TRUE(waitUntil([&] { return details->presentedViewController() == nullptr; })) << "the share popover closed";
  person->settle(0.5);
  EXPECT_EQ(navigation.topViewController(), details) << "the click reached nothing under the popover";
}

// The author and reader links of a book's page are stops of the keys: Tab reaches them and Return on
// the author follows the link to the author's books.
TEST_F(AppKeysTest, TheAuthorAndReaderLinksOfABooksPageByTheKeys) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto& navigation = navigationOf(kCatalogueTab);
  std::shared_ptr<PLBookDetailViewController> details;
  ASSERT_NO_FATAL_FAILURE(openFirstBook(details));
  const auto stops = walk();
  EXPECT_TRUE(has(stops, "detailAuthor")) << joined(stops);
  EXPECT_TRUE(has(stops, "detailReader")) << joined(stops);
  ASSERT_TRUE(tabTo("detailAuthor"));
  person->pressKey(Key::Return);
  EXPECT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 3; })) << "Return followed the author's link";
}

// A book ends while its search is typed in: the review editor that comes up has the keys. A paste goes
// nowhere behind it and Escape closes it, leaving the search as it was; the book ending again while the
// editor is up brings no second editor over it.
TEST_F(AppKeysTest, AReviewEditorOverASearchHasTheKeysAndComesUpOnce) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  ASSERT_TRUE(person->tapIdentifier(tabName(kSearchTab)));
  person->settle(0.5);
  auto search = std::dynamic_pointer_cast<PLTableViewController>(navigationOf(kSearchTab).topViewController());
  ASSERT_TRUE(search && search->searchBar());
  auto bar = std::static_pointer_cast<platform::SearchBar>(search->searchBar()->shared_from_this());
  ASSERT_TRUE(person->typeInto(*bar, "war"));
  auto book = firstTitle();
  ASSERT_TRUE(book);
  PLReviewEditorPresenterImpl presenter(window);
  presenter.presentReviewEditorForBook(book);
  ASSERT_TRUE(waitUntil([&] { return tabs()->presentedViewController() != nullptr; }));
  person->settle(1.0);
  auto editor = tabs()->presentedViewController();
  presenter.presentReviewEditorForBook(book);
  person->settle(1.0);
  EXPECT_EQ(editor->presentedViewController(), nullptr) << "a second editor over the first";
  platform::Clipboard::general().setText("pasted");
  person->pressKey(Key::Paste);
  EXPECT_EQ(bar->text(), "war") << "the paste went behind the editor";
  person->pressKey(Key::Escape);
  ASSERT_TRUE(waitUntil([&] { return tabs()->presentedViewController() == nullptr; })) << "Escape closed the editor";
  person->settle(0.5);
  EXPECT_EQ(bar->text(), "war") << "the search behind stays";
}

}  // namespace
}  // namespace maintest
