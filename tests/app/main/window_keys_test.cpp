// Rows and sheets in the built executable's real window, tried as a person does with the mouse and keys
// through the X test extension and looked at as pictures. On the phone a bookmark is renamed by the keys
// alone (Tab rings the list, Down the row, the menu key opens its menu, Tab and Return choose Rename, the
// name typed, Return) and the Delete key takes the ringed row, not the one under the pointer. On the
// tablet the review sheet holds its rows at its own width (Send in its middle, the title field reaching
// its right part), and in My Collections a click on a list's cover opens the list, whose way back shows
// "My Collections" large again. Pictures are kept as files for a look when a check fails; every process
// the test starts is stopped by its id.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/main/window_fixture.h"

namespace {

using namespace windowtest;

const Pixel kSystemBlue{0, 122, 255};
const Pixel kBlack{0, 0, 0};
// The ring the keys move (darker than the system blue, so the two are told apart).
constexpr int kRingTolerance = 14;

void keep(Display* x, WindowId window, const std::string& name) {
  WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-keys-" + name + ".ppm")).string());
}

// The pixels of a rectangle near a colour: their count and the middle of their x.
struct Patch {
  int count = 0;
  double midX = 0;
};
Patch patchOf(const WindowPicture& picture, int x0, int y0, int x1, int y1, Pixel colour, int tolerance) {
  Patch patch;
  double sum = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const Pixel p = picture.at(x, y);
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance && std::abs(p.b - colour.b) <= tolerance) {
        ++patch.count;
        sum += x;
      }
    }
  }
  if (patch.count > 0) patch.midX = sum / patch.count;
  return patch;
}

int darkPixels(const WindowPicture& picture, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const Pixel p = picture.at(x, y);
      n += (p.r < 90 && p.g < 90 && p.b < 90) ? 1 : 0;
    }
  }
  return n;
}

// Rows of 56 points under the bookmarks' bar: the ring drawn inside one of them.
constexpr int kMarksTop = 92, kMarkHeight = 56;
bool ringOnRow(Display* x, WindowId window, int row) {
  const int top = kMarksTop + kMarkHeight * row;
  return patchOf(WindowPicture(x, window), 4, top + 2, 371, top + kMarkHeight - 2, kRing, kRingTolerance).count > 100;
}

// Tab pressed (each given a moment to show) until `reached` holds; false after `limit` presses.

class WindowKeysTest : public PelloranWindowTest {};

// A bookmark renamed and another deleted by the keys alone, on the phone's bookmarks of a playing book.
TEST_F(WindowKeysTest, ABookmarkIsRenamedAndTheDeleteKeyTakesTheRingedRow) {
  serveLongFirstChapters();
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto failed = [&](const std::string& name) {
    keep(x, window, "bookmark-" + name);
    return open->app->errorOutput();
  };
  const auto shows = [&](int px, int py, int dx, int dy, Pixel colour, int tolerance = 40) {
    return WindowPicture(x, window).contains(px - dx, py - dy, px + dx, py + dy, colour, tolerance);
  };
  // The first book's page, its playing (the mini player's pause), the player, its bookmarks (Add in their
  // bar, the player's blue "Sleep" gone).
  ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY, [&] { return shows(kListenX, kListenY, 20, 5, kSystemBlue); }))
      << failed("page");
  ASSERT_TRUE(clickUntilShown(x, window, kListenX, kListenY, [&] { return shows(kMiniPlayerPauseX, kMiniPlayerY, 4, 6, kBlack, 8); }))
      << failed("playing");
  const auto book = lastOpenedBook(home_);
  ASSERT_TRUE(book);
  ASSERT_TRUE(clickUntilShown(x, window, kMiniPlayerX, kMiniPlayerY, [&] { return shows(kPauseX, kPauseY, 8, 6, kBlack, 8); }))
      << failed("player");
  // At rest: the same picture of the window's upper part for ten looks in a row (no screen sliding).
  std::uint64_t lastLook = 0;
  int sameLooks = 0;
  const auto atRest = [&] {
    const WindowPicture picture(x, window);
    std::uint64_t signature = 1;
    for (int py = 40; py < 400; py += 3) {
      for (int px = 0; px < 375; px += 5) {
        const Pixel p = picture.at(px, py);
        signature = signature * 31 + static_cast<std::uint64_t>(p.r * 7 + p.g * 3 + p.b + 4096);
      }
    }
    sameLooks = signature == lastLook ? sameLooks + 1 : 0;
    lastLook = signature;
    return sameLooks >= 10;
  };
  // The bookmarks in place, at rest.
  const auto bookmarksShown = [&] { return bookmarksInPlace(WindowPicture(x, window)) && atRest(); };
  ASSERT_TRUE(clickUntilShown(x, window, kBookmarkButtonX, kBookmarkButtonY, bookmarksShown, 150)) << failed("bookmarks");
  ASSERT_TRUE(eventually([&] { return bookmarksShown(); }));
  for (std::size_t count = 1; count <= 3; ++count) {
    bool added = false;
    for (int attempt = 0; attempt < 3 && !added; ++attempt) {
      click(x, window, kAddX, kBarY);
      added = eventually([&] { return storedBookmarks(home_, *book).size() >= count; }, 10);
    }
    ASSERT_EQ(storedBookmarks(home_, *book).size(), count) << failed("add");
  }
  const std::vector<std::string> made = storedBookmarks(home_, *book);
  ASSERT_TRUE(eventually([&] { return darkPixels(WindowPicture(x, window), 16, kMarksTop + 2 * kMarkHeight + 8, 300,
                                                 kMarksTop + 3 * kMarkHeight - 8) > 40; }))
      << "three rows\n" << failed("rows");

  // Tab until the ring is on the list (its first row), Down to the second.
  ASSERT_TRUE(tabUntil(x, window, [&](const WindowPicture&) { return ringOnRow(x, window, 0); }, 14)) << failed("ring");
  keep(x, window, "bookmark-ringed");
  pressKey(x, XK_Down);
  ASSERT_TRUE(eventually([&] { return ringOnRow(x, window, 1) && !ringOnRow(x, window, 0); }, 10)) << failed("down");
  // The menu key: the row's menu from the bottom, at rest (its blue Rename, the red Delete under it,
  // Cancel).
  const Pixel red{255, 59, 48};
  std::optional<int> renameY;
  pressKey(x, XK_Menu);
  ASSERT_TRUE(eventually([&] {
    const WindowPicture picture(x, window);
    if (!picture.contains(100, 400, 275, 811, red, 30)) return false;
    std::optional<int> top;
    for (int py = 400; py < 811 && !top; ++py) {
      if (picture.contains(140, py, 235, py + 1, kSystemBlue, 40)) top = py;
    }
    const bool same = top && renameY == top;
    renameY = top;
    return same;
  })) << "the row's menu\n" << failed("menu");
  keep(x, window, "bookmark-menu");
  // Tab to Rename (the ring's sides beside its word; Delete's ring starts below it), Return runs it:
  // the field over the row's name, its caret on.
  ASSERT_TRUE(tabUntil(x, window, [&](const WindowPicture& picture) {
    return patchOf(picture, 4, *renameY - 8, 371, *renameY + 12, kRing, kRingTolerance).count > 60;
  }, 4)) << failed("rename-ringed");
  keep(x, window, "bookmark-rename-ringed");
  pressKey(x, XK_Return);
  // The field, the menu and its veil gone (the empty part of the list white again): its caret (the
  // system blue, not the ring's) on the name's line, the bound in grey under it reaching past where the
  // chapter's title ends.
  const int nameY = kMarksTop + kMarkHeight + 18;
  ASSERT_TRUE(eventually([&] {
    const WindowPicture picture(x, window);
    const Pixel empty = picture.at(300, 500);
    return empty.r > 250 && empty.g > 250 && empty.b > 250 && !picture.contains(100, 400, 275, 811, red, 30) &&
           patchOf(picture, 16, nameY - 12, 300, nameY + 12, kSystemBlue, 12).count >= 12 &&
           patchOf(picture, 100, nameY + 7, 160, nameY + 23, Pixel{140, 140, 145}, 40).count > 15;
  })) << "the rename's field with its caret\n" << failed("field");
  for (unsigned long key : {XK_space, XK_p, XK_a, XK_r, XK_t}) pressKey(x, key);
  pressKey(x, XK_Return);
  std::vector<std::string> renamed = made;
  renamed[1] += " part";
  EXPECT_TRUE(eventually([&] { return storedBookmarks(home_, *book) == renamed; }))
      << (storedBookmarks(home_, *book).size() > 1 ? storedBookmarks(home_, *book)[1] : std::string("?")) << "\n"
      << failed("renamed");

  // Delete with the ring on the third row and the pointer over the first: the third goes.
  ASSERT_TRUE(tabUntil(x, window, [&](const WindowPicture&) {
    return ringOnRow(x, window, 0) || ringOnRow(x, window, 1) || ringOnRow(x, window, 2);
  }, 14))
      << failed("ring-again");
  for (int i = 0; i < 3 && !ringOnRow(x, window, 2); ++i) {
    pressKey(x, XK_Down);
    eventually([&] { return ringOnRow(x, window, 2); }, 2);
  }
  ASSERT_TRUE(ringOnRow(x, window, 2)) << failed("third");
  moveTo(x, window, 150, kMarksTop + kMarkHeight / 2);
  pressKey(x, XK_Delete);
  EXPECT_TRUE(eventually([&] { return storedBookmarks(home_, *book) == std::vector<std::string>{renamed[0], renamed[1]}; }))
      << storedBookmarks(home_, *book).size() << " stored\n" << failed("deleted");
  open->app->signal(SIGTERM);
  EXPECT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
}

// The tablet's window (0.9 of a point a pixel here): the review sheet from a book's page holds its rows
// at the sheet's width; a list made from the page is opened in My Collections by a click on its cover,
// and the way back shows "My Collections" large, as it first was.
TEST_F(WindowKeysTest, OnATabletTheReviewSheetFitsAndAListsCoverOpensIt) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = startInWindow(display, {"--device", "tablet"}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  Display* x = display.connection();
  const auto failed = [&](const std::string& name) {
    keep(x, window, "tablet-" + name);
    return app->errorOutput();
  };
  const auto shows = [&](int px, int py, int dx, int dy, Pixel colour, int tolerance = 40) {
    return WindowPicture(x, window).contains(px - dx, py - dy, px + dx, py + dy, colour, tolerance);
  };
  // The login dialog's Close, then the first book's page (its LISTEN) and its reviews ("Review this book").
  const auto dialogShown = [&] { return WindowPicture(x, window).contains(430, 323, 490, 343, kSystemBlue); };
  ASSERT_TRUE(eventually(dialogShown)) << failed("dialog");
  ASSERT_TRUE(clickUntilShown(x, window, 459, 333, [&] { return !dialogShown(); })) << failed("dialog-closed");
  const auto pageShown = [&] { return shows(168, 231, 28, 7, kSystemBlue); };
  ASSERT_TRUE(clickUntilShown(x, window, 200, 250, pageShown)) << failed("page");
  ASSERT_TRUE(clickUntilShown(x, window, 345, 424, [&] { return shows(345, 481, 60, 6, kSystemBlue); })) << failed("reviews");

  // The sheet spans 102-588 here: Send in its middle (a phone's layout put it at 271).
  constexpr int kSheetLeft = 102, kSheetRight = 588, kSheetMiddle = (kSheetLeft + kSheetRight) / 2;
  const auto send = [&] { return patchOf(WindowPicture(x, window), kSheetLeft, 655, kSheetRight, 680, kSystemBlue, 40); };
  ASSERT_TRUE(clickUntilSheetShown(x, window, 345, 481, [&] { return send().count > 20; })) << failed("sheet");
  // At rest: the same for ten looks (not sliding in).
  int same = 0;
  double last = -1;
  ASSERT_TRUE(eventually([&] {
    const double now = send().midX;
    same = std::abs(now - last) < 0.5 ? same + 1 : 0;
    last = now;
    return same >= 10;
  })) << failed("sheet-still");
  EXPECT_NEAR(send().midX, kSheetMiddle, 12) << "Send in the sheet's middle\n" << failed("send");
  // The title field reaches the sheet's right part: a click there takes the typing.
  constexpr int kTitleY = 452;
  const auto typedTitle = [&] { return darkPixels(WindowPicture(x, window), kSheetLeft + 14, kTitleY - 10, kSheetLeft + 90, kTitleY + 10); };
  const int before = typedTitle();
  click(x, window, kSheetRight - 50, kTitleY);
  for (unsigned long key : {XK_w, XK_o, XK_w}) pressKey(x, key);
  EXPECT_TRUE(eventually([&] { return typedTitle() > before + 30; }, 15)) << "the title typed\n" << failed("title");
  pressKey(x, XK_Escape);
  ASSERT_TRUE(eventually([&] { return send().count == 0 && pageShown(); })) << failed("sheet-closed");

  // Save, "Add to New List": the editor's field, "trip", Done.
  // The save sheet: its light panel at the left over the dimmed page, "Add to New List" in it.
  const auto saveSheet = [&] {
    const WindowPicture picture(x, window);
    return picture.at(600, 700).r < 200 && picture.contains(26, 391, 34, 399, Pixel{242, 242, 247}, 6) &&
           picture.contains(105, 419, 205, 431, kSystemBlue, 40);
  };
  ASSERT_TRUE(clickUntilSheetShown(x, window, 155, 281, saveSheet)) << failed("save");
  const auto editorShown = [&] { return shows(560, 201, 14, 6, kSystemBlue); };
  ASSERT_TRUE(clickUntilShown(x, window, 155, 425, editorShown)) << failed("editor");
  constexpr int kEditorFieldY = 273;
  const auto typedName = [&] { return darkPixels(WindowPicture(x, window), 120, kEditorFieldY - 10, 200, kEditorFieldY + 10); };
  bool typed = false;
  for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
    const int none = typedName();
    click(x, window, 345, kEditorFieldY);
    for (unsigned long key : {XK_t, XK_r, XK_i, XK_p}) pressKey(x, key);
    typed = eventually([&] { return typedName() > none + 30; }, 5);
  }
  ASSERT_TRUE(typed) << failed("name");
  ASSERT_TRUE(clickUntilShown(x, window, 560, 201, [&] { return !editorShown() && pageShown(); })) << failed("done");

  // My Collections: its large title (dark, along the bar's lower part), "+" at the right, the list's row.
  const auto largeTitle = [&] { return darkPixels(WindowPicture(x, window), 14, 70, 280, 100); };
  const auto backShown = [&] { return shows(56, 41, 40, 6, kSystemBlue); };
  const auto collectionsShown = [&] { return shows(663, 42, 8, 8, kSystemBlue) && !backShown() && largeTitle() > 400; };
  ASSERT_TRUE(clickUntilShown(x, window, 345, 880, collectionsShown)) << failed("collections");
  // The list's first cover: the book's picture, not the row's white.
  constexpr int kCoverX = 55, kCoverY = 197;
  ASSERT_TRUE(eventually([&] { return !shows(kCoverX, kCoverY, 30, 30, Pixel{255, 255, 255}, 3); })) << failed("cover");
  const int firstLarge = largeTitle();
  keep(x, window, "tablet-collections");

  // A click on the cover opens the list: its Edit at the right, the way back named "My Collections".
  ASSERT_TRUE(clickUntilShown(x, window, kCoverX, kCoverY, backShown)) << "the cover opened the list\n" << failed("cover-click");
  keep(x, window, "tablet-list");
  // Back: "My Collections" large again, as first shown, and staying so.
  ASSERT_TRUE(clickUntilShown(x, window, 40, 41, collectionsShown)) << failed("back");
  int still = 0;
  EXPECT_TRUE(eventually([&] {
    still = std::abs(largeTitle() - firstLarge) < firstLarge / 10 ? still + 1 : 0;
    return still >= 10;
  }, 20)) << "the large title after going back: " << largeTitle() << " dark pixels, first " << firstLarge << "\n"
          << failed("back-large");
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}

}  // namespace
