// The built executable started again with the same home, as `scripts/run` run again does, against the
// stand-in catalogue started again in between on its port with a fresh state (it knows no user any
// more): the anonymous listener's star and own list, made in the window with the mouse and keys, are on
// its screens at every later start and reach the catalogue again under the user registered then. Every
// process the test starts is stopped by its id.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/main/home_store.h"
#include "tests/app/main/phone_window.h"
#include "tests/app/main/window_fixture.h"
#include "tests/support/x_session.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/catalogue_state.h"
#include "tools/catalogue-server/pictures.h"

namespace {

using namespace xsession;
using namespace homestore;
using namespace phonewindow;
using windowtest::clickUntilSheetShown;
using windowtest::clickUntilShown;
using windowtest::PelloranWindowTest;

const Pixel kSystemBlue{0, 122, 255};
const Pixel kBlack{0, 0, 0};
// The sample catalogue's first book's cover.
const Pixel kCover{188, 156, 114};
// The tab bar's buttons share its row equally; their labels sit 24 points below its top.
constexpr int kTabLabelY = 812 - 83 + 24;
constexpr int kFavoritesTab = 0, kCollectionsTab = 2;
int tabX(int index) { return static_cast<int>(375.0 / 5 * (index + 0.5)); }
// The Favorites tab's "Favorites" segment (it opens on "Recent").
constexpr int kFavoritesSegmentX = 89, kSegmentY = 69;
// What a listing shows: from under the status bar to the tab bar.
constexpr int kListingTop = 40, kListingBottom = 728;

// The pixels of a listing, to be compared with the same listing at another start.
struct Listing {
  std::vector<Pixel> pixels;
  static Listing of(Display* x, WindowId window) {
    const WindowPicture picture(x, window);
    Listing listing;
    if (!picture.valid()) return listing;
    for (int py = kListingTop; py < kListingBottom; ++py) {
      for (int px = 0; px < 375; ++px) listing.pixels.push_back(picture.at(px, py));
    }
    return listing;
  }
  // The share of pixels that match (within a small tolerance).
  double sameAs(const Listing& other) const {
    if (pixels.empty() || pixels.size() != other.pixels.size()) return 0;
    std::size_t same = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const Pixel& a = pixels[i];
      const Pixel& b = other.pixels[i];
      same += std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
    }
    return static_cast<double>(same) / static_cast<double>(pixels.size());
  }
};

class RelaunchWindowTest : public PelloranWindowTest {
 protected:
  // The stand-in catalogue started again on its port with a fresh state, as `scripts/run` starts it:
  // it knows no user, and numbers the new ones from `firstUserId`.
  void restartCatalogue(std::int64_t firstUserId) {
    const int port = server_->port();
    server_->stop();
    catalogue::Catalogue books = catalogue::sampleCatalogue();
    catalogue::ServerOptions options;
    options.port = port;
    catalogue::pointPicturesAt(books, "http://" + options.host + ":" + std::to_string(port));
    server_ = std::make_unique<catalogue::CatalogueServer>(
        std::make_shared<catalogue::CatalogueState>(books, firstUserId), options);
    ASSERT_EQ(server_->start(), port);
  }

  // The users the catalogue knows now that starred `book`, and those that own a list named `name`
  // holding `book` alone (once each list: a list posted twice counts twice).
  std::vector<std::int64_t> starring(std::int64_t book) const {
    std::vector<std::int64_t> users;
    for (const auto& user : server_->state().users()) {
      for (const auto& starred : server_->state().starredBooks(user.uid)) {
        if (starred.id == book) users.push_back(user.uid);
      }
    }
    return users;
  }
  std::vector<std::int64_t> listing(std::int64_t book, const std::string& name) const {
    std::vector<std::int64_t> users;
    for (const auto& user : server_->state().users()) {
      for (const auto& list : server_->state().ownLists(user.uid)) {
        if (list.deleted || list.name != name || list.books.size() != 1) continue;
        const auto& id = list.books[0];
        if (id.is_string() ? id.get<std::string>() == std::to_string(book) : id == book) users.push_back(user.uid);
      }
    }
    return users;
  }

  static void keepPicture(Display* x, WindowId window, const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / name).string());
  }
};

// Three starts of the built program with one home, the stand-in catalogue started again with a fresh
// state before the second and the third. At the first, the listener (nobody signed in) opens the
// catalogue's first book, stars it and makes a list of it, "trip", with the mouse and keys, and quits
// (Ctrl+Q). The second start meets a catalogue that numbers its users from its clock, as the run
// command's stand-in does; the third one that numbers them again from the number it gave the second
// start's user, so the user registered then has that user's number. At each later start the Favorites
// and My Collections listings show what the first showed, nothing is told, the home registers anew once,
// and the star and the one list reach the catalogue under the user registered then.
TEST_F(RelaunchWindowTest, TheAnonymousListenersStarAndListOutlastTwoRestartsOfTheCatalogue) {
  const auto book = catalogue::sampleCatalogue().books.at(0).id;
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  const auto shows = [&](int px, int py, int dx, int dy, Pixel colour, int tolerance = 40) {
    return WindowPicture(x, window).contains(px - dx, py - dy, px + dx, py + dy, colour, tolerance);
  };
  // A listing at rest: the same pixels twice in a row, a little apart.
  const auto listingAtRest = [&] {
    Listing last;
    Listing now;
    const bool rested = eventually([&] {
      now = Listing::of(x, window);
      const bool same = now.sameAs(last) == 1.0;
      last = now;
      return same;
    });
    return rested ? now : Listing{};
  };
  const auto openTab = [&](int tab) { click(x, window, tabX(tab), kTabLabelY); };

  Listing favorites;
  Listing collections;
  std::int64_t lastUser = 0;
  int lost = 0;
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    if (start == 1) restartCatalogue(catalogue::CatalogueState::firstUserIdFromClock());
    if (start == 2) restartCatalogue(lastUser);
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();

    if (start == 0) {
      // Offered at the first start only.
      ASSERT_TRUE(closeLoginDialog(x, window)) << "the login dialog, closed\n" << app->errorOutput();
      const auto bookPageShown = [&] { return shows(kListenX, kListenY, 20, 5, kSystemBlue, 24); };
      ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY, bookPageShown)) << app->errorOutput();
      // The book page's Save (then Lists) opens a sheet whose first action stars the book.
      const auto sheetShown = [&] { return shows(kAddToFavoritesX, kAddToFavoritesY, 40, 6, kSystemBlue); };
      ASSERT_TRUE(clickUntilSheetShown(x, window, kSaveX, kSaveY, sheetShown)) << app->errorOutput();
      click(x, window, kAddToFavoritesX, kAddToFavoritesY);
      ASSERT_TRUE(eventually([&] { return storedFavoriteBooks(home_) == std::set<std::int64_t>{book}; }))
          << "the star kept\n" << app->errorOutput();
      // The same sheet again, its "Add to New List": the list editor, a name typed into its field, Done.
      ASSERT_TRUE(clickUntilSheetShown(x, window, kSaveX, kSaveY, sheetShown)) << app->errorOutput();
      const auto editorShown = [&] {
        return shows(kFormDoneX, kFormBarY, 12, 5, kSystemBlue) && shows(40, kPublicSwitchY, 24, 6, kBlack, 90);
      };
      ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kAddToNewListY, editorShown))
          << "the list editor\n" << app->errorOutput();
      const auto nameShown = [&] { return shows(kFormFieldX - 150, kFormFieldY, 20, 8, kBlack, 90); };
      ASSERT_TRUE(eventually([&] {
        click(x, window, kFormFieldX, kFormFieldY);
        for (unsigned long letter : {XK_t, XK_r, XK_i, XK_p}) pressKey(x, letter);
        return eventually(nameShown, 5);
      }, 30)) << "the name typed\n" << app->errorOutput();
      ASSERT_TRUE(clickUntilShown(x, window, kFormDoneX, kFormBarY, [&] { return !editorShown(); }))
          << app->errorOutput();
      ASSERT_TRUE(eventually([&] {
        return starring(book).size() == 1 && listing(book, "trip").size() == 1 && pendingChangeCount(home_) == 0;
      })) << "the star and the list taken\n" << app->errorOutput();
      lastUser = starring(book)[0];

      // What the listener sees of them: the book's row among the favourites, the list among its own.
      openTab(kFavoritesTab);
      // The book's row: its cover and, under its title, author and reader, its rating's stars.
      ASSERT_TRUE(clickUntilShown(x, window, kFavoritesSegmentX, kSegmentY, [&] {
        return shows(44, 192, 20, 20, kCover, 16) && shows(120, 221, 38, 6, kSystemBlue, 24);
      })) << "the favourite\n" << app->errorOutput();
      favorites = listingAtRest();
      // The list's row (My Collections, where the tab opens): the cover of its book, its name under it.
      openTab(kCollectionsTab);
      ASSERT_TRUE(eventually([&] { return shows(46, 227, 20, 20, kCover, 16) && shows(33, 274, 17, 8, kBlack, 60); }))
          << "the list\n" << app->errorOutput();
      collections = listingAtRest();
      ASSERT_FALSE(favorites.pixels.empty());
      ASSERT_FALSE(collections.pixels.empty());
    } else {
      // The catalogue gets both again, once, under the one user it registered now.
      const bool sent = eventually([&] {
        return starring(book).size() == 1 && listing(book, "trip").size() == 1 && pendingChangeCount(home_) == 0;
      });
      EXPECT_TRUE(sent) << "the star and the list sent again\n" << app->errorOutput();
      EXPECT_EQ(server_->requests("newuser").size(), 1u) << "registered anew once";
      ASSERT_EQ(server_->state().users().size(), 1u);
      const std::int64_t user = server_->state().users()[0].uid;
      if (start == 1) {
        EXPECT_GT(user, lastUser) << "numbered from the clock";
      } else {
        EXPECT_EQ(user, lastUser) << "the number of the last start's user, handed out again";
      }
      EXPECT_EQ(starring(book), std::vector<std::int64_t>{user});
      EXPECT_EQ(listing(book, "trip"), std::vector<std::int64_t>{user});
      // Then the screens show what the first start showed. The tab, then its segment, are clicked again
      // now and then: the window may not have the pointer's focus for the first click.
      int polls = 0;
      const bool favoriteShown = eventually([&] {
        if (polls % 50 == 0) openTab(kFavoritesTab);
        if (polls++ % 50 == 25) click(x, window, kFavoritesSegmentX, kSegmentY);
        return Listing::of(x, window).sameAs(favorites) > 0.995;
      });
      if (!favoriteShown) keepPicture(x, window, "pelloran-relaunch-favorites-" + std::to_string(start + 1) + ".ppm");
      polls = 0;
      const bool listShown = eventually([&] {
        if (polls++ % 50 == 0) openTab(kCollectionsTab);
        return Listing::of(x, window).sameAs(collections) > 0.995;
      });
      if (!listShown) keepPicture(x, window, "pelloran-relaunch-collections-" + std::to_string(start + 1) + ".ppm");
      EXPECT_TRUE(favoriteShown) << "the favourite on the screen\n" << app->errorOutput();
      EXPECT_TRUE(listShown) << "the list on the screen\n" << app->errorOutput();
      EXPECT_FALSE(windowtest::alertShown(x, window)) << "nothing told";
      lost += (favoriteShown ? 0 : 1) + (listShown ? 0 : 1) + (starring(book).empty() ? 1 : 0) +
              (listing(book, "trip").empty() ? 1 : 0);
      lastUser = user;
    }
    pressKey(x, XK_q, true);
    EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
  }
  EXPECT_EQ(lost, 0) << "the star or the list missing from the screens or the catalogue, over the later starts";
  EXPECT_EQ(storedFavoriteBooks(home_), std::set<std::int64_t>{book});
}

}  // namespace
