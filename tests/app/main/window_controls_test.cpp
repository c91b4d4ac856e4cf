// What the built executable's real window shows and offers, tried as a person does with the mouse and
// keys through the X test extension: the player after a book's end shows the chapter play goes on from,
// and Space plays it; Return ends the typing in the public collections' and the genres' search field; a
// bookmark's blank name is refused with words under its field; the keys alone (Tab, Return, Space) open
// a book and play it, the focus ring showing where they are. The pictures are read back from the
// window (and kept as files for a look); every process the test starts is stopped by its id.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/main/window_fixture.h"

namespace {

using namespace windowtest;

const Pixel kSystemBlue{0, 122, 255};
const Pixel kBlack{0, 0, 0};
const Pixel kSystemRed{255, 59, 48};

// The player's transport row: its Previous button left of play/pause.
constexpr int kPreviousX = 119;
// The player's waveform, above the position slider.
constexpr int kWaveformY0 = 530, kWaveformY1 = 610;
// The player's title in the middle of its navigation bar, between Done and Speed.
constexpr int kTitleX0 = 110, kTitleX1 = 265, kTitleY0 = kBarY - 14, kTitleY1 = kBarY + 14;

// Holds on a run of looks in a row (a picture read while the application draws may show two states).
bool settles(Display* x, WindowId window, const std::function<bool(const WindowPicture&)>& shown) {
  int run = 0;
  return eventually([&] {
    run = shown(WindowPicture(x, window)) ? run + 1 : 0;
    return run >= 10;
  });
}

// The first button held down at the window's point for `seconds` (a long press), then let go.
void longPress(Display* x, WindowId window, int px, int py, double seconds) {
  moveTo(x, window, px, py);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  // The hold is the gesture itself, not a wait for the application.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
}

class WindowControlsTest : public PelloranWindowTest {
 protected:
  // The picture kept as a file beside the test's output, for a look.
  void keep(Display* x, WindowId window, const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-controls-" + name + ".ppm")).string());
  }
  // How many times the server was asked for the file at `path` (the catalogue's "/files/..." link).
  std::size_t fileAsked(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : server_->requests()) n += request.path == path ? 1 : 0;
    return n;
  }
  // The first row's book page opened from the catalogue, then its LISTEN, then the player through the
  // mini player: false when a step did not come.
  bool openThePlayer(Display* x, WindowId window) {
    const auto bookPage = [&] {
      return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, kSystemBlue);
    };
    if (!clickUntilShown(x, window, kFirstRowX, kFirstRowY, bookPage)) return false;
    const auto miniPlayerShown = [&] {
      return WindowPicture(x, window).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4,
                                               kMiniPlayerY + 6, kBlack, 8);
    };
    if (!clickUntilShown(x, window, kListenX, kListenY, miniPlayerShown)) return false;
    return clickUntilShown(x, window, kMiniPlayerX, kMiniPlayerY, [&] { return playerShown(WindowPicture(x, window)); });
  }
  // The player screen in front: its blue "Sleep" at the bottom left, nothing dimming it.
  static bool playerShown(const WindowPicture& picture) {
    const Pixel top = picture.at(360, 20);
    return picture.contains(kSleepX - 15, kSleepY - 6, kSleepX + 15, kSleepY + 6, kSystemBlue, 40) && top.r > 230;
  }
};

// Every book of two short chapters: the first row's book played from its start runs to its end. The
// player then shows the chapter the book goes on from (the first: its title as it showed while that
// chapter played, Next offered, Previous not), the review editor that the end brings closed with Escape;
// Space plays that chapter again, asked afresh from the server.
TEST_F(WindowControlsTest, AfterTheBooksEndThePlayerShowsItsStartAndSpacePlaysIt) {
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  for (auto& book : books.books) {
    if (book.chapters.size() > 2) book.chapters.resize(2);
  }
  serveCatalogue(books);
  // Long enough a first chapter for its title to be looked at, a short second one.
  for (const auto& book : books.books) {
    for (std::size_t i = 0; i < book.chapters.size(); ++i) {
      const std::string& link = book.chapters[i].link;
      if (link.starts_with("/files/")) server_->setFile(link.substr(7), catalogue::makeVaryingToneWav(i == 0 ? 8 : 3, 8000, 0.1));
    }
  }
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto failed = [&](const std::string& name) {
    keep(x, window, "end-" + name);
    return open->app->errorOutput();
  };
  ASSERT_TRUE(openThePlayer(x, window)) << failed("player");
  // The book that plays, found by the first file asked for.
  std::string firstPath, secondPath;
  for (const auto& request : server_->requests()) {
    if (request.path.starts_with("/files/")) {
      firstPath = request.path;
      break;
    }
  }
  for (const auto& book : books.books) {
    if (book.chapters.size() == 2 && "/files/" + book.chapters[0].link.substr(7) == firstPath) {
      secondPath = book.chapters[1].link;
    }
  }
  ASSERT_FALSE(secondPath.empty()) << "a book of two chapters plays: " << firstPath;

  // The title while the first chapter plays, then while the second does.
  std::vector<int> firstTitle;
  int run = 0;
  ASSERT_TRUE(eventually([&] {
    WindowPicture picture(x, window);
    auto now = strip(picture, kTitleX0, kTitleY0, kTitleX1, kTitleY1);
    const bool same = now == firstTitle && playerShown(picture) &&
                      picture.contains(kTitleX0, kTitleY0, kTitleX1, kTitleY1, kBlack, 30);
    firstTitle = std::move(now);
    run = same && fileAsked(secondPath) == 0 ? run + 1 : 0;
    return run >= 10;
  }, 20)) << failed("first-title");
  keep(x, window, "end-first-chapter");
  ASSERT_TRUE(eventually([&] { return fileAsked(secondPath) > 0; })) << failed("second-asked");
  ASSERT_TRUE(eventually([&] {
    WindowPicture picture(x, window);
    return playerShown(picture) && strip(picture, kTitleX0, kTitleY0, kTitleX1, kTitleY1) != firstTitle &&
           picture.contains(kTitleX0, kTitleY0, kTitleX1, kTitleY1, kBlack, 30);
  })) << failed("second-title");
  keep(x, window, "end-second-chapter");

  // The end: the review editor comes over the player; Escape closes it.
  ASSERT_TRUE(eventually([&] { return !playerShown(WindowPicture(x, window)); }, 30)) << failed("review-editor");
  keep(x, window, "end-review-editor");
  // Escape again only when the first did not close it (once the player shows, Escape would close it too).
  bool closed = false;
  for (int escapes = 0; escapes < 3 && !closed; ++escapes) {
    pressKey(x, XK_Escape);
    closed = eventually([&] { return playerShown(WindowPicture(x, window)); }, 10);
  }
  ASSERT_TRUE(closed) << failed("review-closed");

  // What the player holds: the first chapter's title again, Next black (offered), Previous grey, and no
  // waveform of the chapter that ended (the first one's comes when it plays).
  const auto buttonBlack = [](const WindowPicture& picture, int cx) {
    return picture.contains(cx - 8, kPauseY - 6, cx + 8, kPauseY + 6, kBlack, 8);
  };
  const auto waveformShown = [](const WindowPicture& picture) {
    return picture.contains(0, kWaveformY0, 374, kWaveformY1, kSystemBlue, 40);
  };
  EXPECT_TRUE(settles(x, window, [&](const WindowPicture& picture) {
    return playerShown(picture) && strip(picture, kTitleX0, kTitleY0, kTitleX1, kTitleY1) == firstTitle &&
           buttonBlack(picture, kNextX) && !buttonBlack(picture, kPreviousX) && !waveformShown(picture);
  })) << failed("after-end");
  keep(x, window, "end-after");

  // Space plays what is shown: the first chapter, asked for again; the title stays.
  const std::size_t firstAsked = fileAsked(firstPath);
  const std::size_t secondAsked = fileAsked(secondPath);
  pressKey(x, XK_space);
  EXPECT_TRUE(eventually([&] { return fileAsked(firstPath) > firstAsked; })) << failed("space");
  EXPECT_EQ(fileAsked(secondPath), secondAsked) << "not the last chapter again";
  EXPECT_TRUE(settles(x, window, [&](const WindowPicture& picture) {
    return playerShown(picture) && strip(picture, kTitleX0, kTitleY0, kTitleX1, kTitleY1) == firstTitle &&
           waveformShown(picture);
  })) << failed("playing-again");
  keep(x, window, "end-playing-again");
  open->app->signal(SIGTERM);
  EXPECT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
}

// On the Collections tab: the segments under the title (own, public, genres) and, on the public
// collections and the genres, the search field above them with Cancel at its right while it is typed in.
constexpr int kCollectionsTab = 2;
constexpr int kAddListX = 344, kAddListY = 69;
constexpr int kTabLabelY = 812 - 83 + 24;
constexpr int tabX(int index) { return static_cast<int>(375.0 / 5 * (index + 0.5)); }
constexpr int kSegmentsWithoutFieldY = 165, kSegmentsUnderFieldY = 217;
constexpr int kPublicSegmentX = 214, kGenresSegmentX = 323;
constexpr int kSearchFieldX = 187, kSearchFieldY = 171;
constexpr int kCancelX0 = 296, kCancelX1 = 352;

bool cancelShown(const WindowPicture& picture) {
  return picture.contains(kCancelX0, kSearchFieldY - 8, kCancelX1, kSearchFieldY + 8, kSystemBlue);
}
bool fieldHasText(const WindowPicture& picture) {
  return picture.contains(20, kSearchFieldY - 12, 260, kSearchFieldY + 12, kBlack, 60);
}

// Return in the search field of the public collections, then of the genres, ends the typing as the
// catalogue's does: Cancel goes, the text stays, and typing goes nowhere any more.
TEST_F(WindowControlsTest, ReturnEndsTheTypingInTheCollectionsSearchFields) {
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto failed = [&](const std::string& name) {
    keep(x, window, "search-" + name);
    return open->app->errorOutput();
  };
  // My Collections first: its blue + at the top right.
  ASSERT_TRUE(clickUntilShown(x, window, tabX(kCollectionsTab), kTabLabelY, [&] {
    return WindowPicture(x, window).contains(kAddListX - 8, kAddListY - 8, kAddListX + 8, kAddListY + 8, kSystemBlue);
  })) << failed("collections");
  keep(x, window, "search-collections");
  // The segments: right under the large title on My Collections, under the search field on the others.
  struct Segment {
    int x, y;
  };
  for (const Segment segment : {Segment{kPublicSegmentX, kSegmentsWithoutFieldY}, Segment{kGenresSegmentX, kSegmentsUnderFieldY}}) {
    SCOPED_TRACE(segment.x == kPublicSegmentX ? "public collections" : "genres");
    const std::string which = segment.x == kPublicSegmentX ? "public" : "genres";
    // The field's white where the bar was grey, and the segment's own listing asked for.
    ASSERT_TRUE(clickUntilShown(x, window, segment.x, segment.y, [&] {
      return WindowPicture(x, window).contains(24, kSearchFieldY - 8, 100, kSearchFieldY + 8, Pixel{255, 255, 255}, 2);
    })) << failed("segment-" + which);
    ASSERT_TRUE(clickUntilShown(x, window, kSearchFieldX, kSearchFieldY, [&] { return cancelShown(WindowPicture(x, window)); }))
        << failed("field-" + which);
    for (unsigned long letter : {XK_a, XK_b}) pressKey(x, letter);
    ASSERT_TRUE(settles(x, window, [](const WindowPicture& p) { return fieldHasText(p) && cancelShown(p); }))
        << failed("typed-" + which);
    keep(x, window, "search-typed-" + which);
    pressKey(x, XK_Return);
    EXPECT_TRUE(settles(x, window, [](const WindowPicture& p) { return fieldHasText(p) && !cancelShown(p); }))
        << "Return ended the typing\n" << failed("returned-" + which);
    keep(x, window, "search-returned-" + which);
    // Typing goes nowhere now: the field's text stays as it is.
    const auto before = strip(WindowPicture(x, window), 20, kSearchFieldY - 12, 260, kSearchFieldY + 12);
    pressKey(x, XK_c);
    EXPECT_TRUE(settles(x, window, [&](const WindowPicture& p) {
      return strip(p, 20, kSearchFieldY - 12, 260, kSearchFieldY + 12) == before && !cancelShown(p);
    })) << failed("typed-after-" + which);
    // The field emptied for the next listing: clicked, cleared with Escape.
    ASSERT_TRUE(clickUntilShown(x, window, kSearchFieldX, kSearchFieldY, [&] { return cancelShown(WindowPicture(x, window)); }))
        << failed("field-again-" + which);
    pressKey(x, XK_Escape);
    ASSERT_TRUE(settles(x, window, [](const WindowPicture& p) { return !fieldHasText(p) && !cancelShown(p); }))
        << failed("cleared-" + which);
  }
  open->app->signal(SIGTERM);
  EXPECT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
}

// A bookmark renamed in the player's bookmarks: a name of spaces, ended by Return and then by a click
// beside the field, is refused with red words under the field, which stays; Escape keeps the old name,
// in the window and in the store; a name with letters is taken, trimmed.
TEST_F(WindowControlsTest, ABookmarksBlankNameIsRefusedWithWordsUnderItsField) {
  serveLongFirstChapters();
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto failed = [&](const std::string& name) {
    keep(x, window, "bookmark-" + name);
    return open->app->errorOutput();
  };
  ASSERT_TRUE(openThePlayer(x, window)) << failed("player");
  const auto bookmarksShown = [&] { return bookmarksInPlace(WindowPicture(x, window)); };
  // Clicked again unless the bookmarks come to rest: a click the player's own arrival takes is dropped
  // with its gesture, and one look alone may catch a frame that is not theirs.
  int lookedInPlace = 0;
  const auto bookmarksAtRest = [&] {
    lookedInPlace = bookmarksShown() ? lookedInPlace + 1 : 0;
    return lookedInPlace >= 10;
  };
  ASSERT_TRUE(clickUntilShown(x, window, kBookmarkButtonX, kBookmarkButtonY, bookmarksAtRest, 250)) << failed("bookmarks");
  // The first row: its name in bold black under the bar, its place at the right.
  constexpr int kRowNameX0 = 16, kRowNameX1 = 200, kRowY0 = 97, kRowY1 = 121;
  const auto rowNameShown = [&](const WindowPicture& picture) {
    return picture.contains(kRowNameX0, kRowY0, kRowNameX1, kRowY1, kBlack, 30);
  };
  std::optional<std::int64_t> book;
  ASSERT_TRUE(eventually([&] { return (book = lastOpenedBook(home_)).has_value(); })) << failed("book");
  // Add clicked when the screen has come to rest, and again only while no bookmark is stored after a
  // long pause: a click that a slow machine is still handling must not add a second one.
  ASSERT_TRUE(settles(x, window, [&](const WindowPicture&) { return bookmarksShown(); })) << failed("resting");
  int polls = 0;
  ASSERT_TRUE(eventually([&] {
    if (polls++ % 250 == 0 && storedBookmarks(home_, *book).empty()) click(x, window, kAddX, kBarY);
    return rowNameShown(WindowPicture(x, window));
  })) << failed("added");
  ASSERT_TRUE(eventually([&] { return storedBookmarks(home_, *book) == std::vector<std::string>{"Bookmark 1"}; }))
      << failed("stored");
  const auto named = strip(WindowPicture(x, window), kRowNameX0, kRowY0, kRowNameX1, kRowY1);
  keep(x, window, "bookmark-added");

  // The rename: a long press on the row puts its name in a field with the keys.
  const auto messageShown = [](const WindowPicture& picture) {
    return picture.contains(kRowNameX0, kRowY1 + 1, 276, kRowY1 + 26, kSystemRed, 40);
  };
  // The field over the name: its grey border along the name's top.
  const auto fieldShown = [](const WindowPicture& picture) {
    return picture.contains(kRowNameX0 + 8, kRowY0 - 1, kRowNameX1, kRowY0 + 1, Pixel{191, 191, 191}, 30);
  };
  // (Characters that show nothing other than spaces cannot be typed through this keyboard: the
  // screens' own test types them through the window's text input.)
  for (const bool byClick : {false, true}) {
    SCOPED_TRACE(byClick ? "ended by a click beside the field" : "ended by Return");
    int presses = 0;
    ASSERT_TRUE(eventually([&] {
      if (presses++ % 50 == 0) longPress(x, window, 100, (kRowY0 + kRowY1) / 2, 1.0);
      return fieldShown(WindowPicture(x, window));
    }, 30)) << failed("field");
    keep(x, window, "bookmark-field");
    pressKey(x, XK_a, true);
    pressKey(x, XK_BackSpace);
    for (int i = 0; i < 3; ++i) pressKey(x, XK_space);
    if (byClick) {
      click(x, window, 187, 600);
    } else {
      pressKey(x, XK_Return);
    }
    EXPECT_TRUE(settles(x, window, messageShown)) << "the words under the field\n" << failed("refused");
    keep(x, window, std::string("bookmark-refused-") + (byClick ? "click" : "return"));
    EXPECT_EQ(storedBookmarks(home_, *book), std::vector<std::string>{"Bookmark 1"});
    pressKey(x, XK_Escape);
    EXPECT_TRUE(settles(x, window, [&](const WindowPicture& p) {
      return !messageShown(p) && !fieldShown(p) && strip(p, kRowNameX0, kRowY0, kRowNameX1, kRowY1) == named;
    })) << "the old name after Escape\n" << failed("escaped");
    EXPECT_EQ(storedBookmarks(home_, *book), std::vector<std::string>{"Bookmark 1"});
  }

  // A name with letters, typed between spaces: taken, trimmed.
  int presses = 0;
  ASSERT_TRUE(eventually([&] {
    if (presses++ % 50 == 0) longPress(x, window, 100, (kRowY0 + kRowY1) / 2, 1.0);
    return fieldShown(WindowPicture(x, window));
  }, 30)) << failed("field-again");
  pressKey(x, XK_a, true);
  pressKey(x, XK_BackSpace);
  for (unsigned long key : {XK_space, XK_o, XK_k, XK_space}) pressKey(x, key);
  pressKey(x, XK_Return);
  EXPECT_TRUE(eventually([&] { return storedBookmarks(home_, *book) == std::vector<std::string>{"ok"}; }))
      << failed("renamed");
  EXPECT_TRUE(settles(x, window, [&](const WindowPicture& p) {
    return rowNameShown(p) && !messageShown(p) && !fieldShown(p) && strip(p, kRowNameX0, kRowY0, kRowNameX1, kRowY1) != named;
  })) << failed("renamed-shown");
  keep(x, window, "bookmark-renamed");
  open->app->signal(SIGTERM);
  EXPECT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
}

// How many pixels of a rectangle are the ring's colour.
int ringPixels(const WindowPicture& picture, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const Pixel p = picture.at(x, y);
      n += std::abs(p.r - kRing.r) <= 20 && std::abs(p.g - kRing.g) <= 20 && std::abs(p.b - kRing.b) <= 20 ? 1 : 0;
    }
  }
  return n;
}

// The keys alone in the real window: Tab brings the ring (its own colour, all round the stop) to the
// catalogue's first row and Return opens that book's page; Tab brings it to LISTEN and Space plays the
// book (the mini player comes); a click takes the ring away.
TEST_F(WindowControlsTest, TheKeysAloneOpenABookAndPlayItWithTheRingShowingWhere) {
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto failed = [&](const std::string& name) {
    keep(x, window, "keys-" + name);
    return open->app->errorOutput();
  };
  // The catalogue's rows there (a cover at the first row's left).
  // The catalogue's first row there: its title in black.
  ASSERT_TRUE(eventually([&] { return WindowPicture(x, window).contains(100, kFirstRowY - 30, 360, kFirstRowY + 30, kBlack, 40); }))
      << failed("catalogue");
  (void)steadyPicture(x, window);
  EXPECT_EQ(ringPixels(WindowPicture(x, window), 0, 0, 374, 811), 0) << "no ring before a key";
  // The first row ringed: the ring's left and right edges along the row's band.
  const auto rowRinged = [](const WindowPicture& p) {
    return ringPixels(p, 0, kFirstRowY - 30, 5, kFirstRowY + 30) > 100 && ringPixels(p, 369, kFirstRowY - 30, 374, kFirstRowY + 30) > 100;
  };
  ASSERT_TRUE(tabUntil(x, window, rowRinged)) << failed("row-ringed");
  keep(x, window, "keys-row-ringed");
  pressKey(x, XK_Return);
  const auto bookPage = [&] {
    return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, kSystemBlue);
  };
  ASSERT_TRUE(eventually(bookPage)) << "Return opened the ringed row's book\n" << failed("book-page");
  (void)steadyPicture(x, window);
  // The ring's sides beside LISTEN's middle: the reader's link just above it is a stop too, and its ring
  // reaches into the band around LISTEN but not down beside it.
  const auto listenRinged = [](const WindowPicture& p) {
    return ringPixels(p, kListenX - 62, kListenY - 5, kListenX - 44, kListenY + 5) > 15 &&
           ringPixels(p, kListenX + 44, kListenY - 5, kListenX + 62, kListenY + 5) > 15;
  };
  ASSERT_TRUE(tabUntil(x, window, listenRinged)) << failed("listen-ringed");
  keep(x, window, "keys-listen-ringed");
  pressKey(x, XK_space);
  ASSERT_TRUE(eventually([&] {
    return WindowPicture(x, window).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4, kMiniPlayerY + 6, kBlack, 8);
  })) << "Space on LISTEN played the book\n" << failed("playing");
  // A click (on the bar's title) takes the ring away.
  click(x, window, 187, kBarY);
  EXPECT_TRUE(settles(x, window, [](const WindowPicture& p) { return ringPixels(p, 0, 0, 374, 811) == 0; })) << failed("clicked");
  open->app->signal(SIGTERM);
  EXPECT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
}

}  // namespace
