// The catalogue's filter field in the built executable's real window: a person clicks it on the Titles
// list and types a filter, and the list narrows to the matching book; Escape clears the field and the
// whole list shows again, asked afresh from the stand-in server without the filter; Authors and back to
// Titles keep the field empty. Mouse and keys through the X test extension only, what the screen shows
// read from its pixels. Every process the test starts is stopped by its id.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/app/main/window_fixture.h"

namespace {

using namespace windowtest;

// On the catalogue tab: the filter field under the large title (Cancel at its right while it is being
// typed in), and the segments under it, four sharing the width between 16-point margins.
constexpr int kFilterFieldX = 187, kFilterFieldY = 171;
constexpr int kCancelX0 = 296, kCancelX1 = 352;
constexpr int kSegmentsY = 217;
constexpr int segmentX(int index) { return 16 + static_cast<int>((375.0 - 32) / 4 * (index + 0.5)); }
const Pixel kSystemBlue{0, 122, 255};

// A book's row at `row` from the top of the list: its stars, in the system blue.
bool rowShown(const WindowPicture& picture, int row) {
  return picture.contains(82, 308 + row * kRowHeight, 160, 326 + row * kRowHeight, kSystemBlue);
}
// Typed text in the field is black; its placeholder is a light grey.
bool fieldHasText(const WindowPicture& picture) {
  return picture.contains(20, kFilterFieldY - 12, 260, kFilterFieldY + 12, Pixel{0, 0, 0}, 60);
}
bool cancelShown(const WindowPicture& picture) {
  return picture.contains(kCancelX0, kFilterFieldY - 8, kCancelX1, kFilterFieldY + 8, kSystemBlue);
}
// The sample catalogue's eight titles: more rows than the window holds.
bool wholeTitlesShown(const WindowPicture& picture) {
  return rowShown(picture, 0) && rowShown(picture, 1) && rowShown(picture, 2) && rowShown(picture, 3);
}

// Holds on a run of looks in a row (a picture read while the application draws may show half of two
// lists), within the usual bound.
bool settles(Display* x, WindowId window, const std::function<bool(const WindowPicture&)>& shown) {
  int run = 0;
  return eventually([&] {
    run = shown(WindowPicture(x, window)) ? run + 1 : 0;
    return run >= 10;
  });
}

TEST_F(PelloranWindowTest, EscapeInTheCataloguesFilterClearsItAndTheWholeListShowsAgain) {
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  // The picture kept for a look, with what the server was asked and what the application wrote.
  const auto failed = [&](const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-filter-" + name + ".ppm")).string());
    std::string asked;
    for (const auto& request : server_->requests()) asked += request.endpoint + "?" + request.rawQuery + "\n";
    return asked + open->app->errorOutput();
  };
  ASSERT_TRUE(settles(x, window, [](const WindowPicture& p) { return wholeTitlesShown(p) && !fieldHasText(p); }))
      << "the whole Titles list\n" << failed("start");

  // Typed into: the list narrows to the one matching title.
  ASSERT_TRUE(clickUntilShown(x, window, kFilterFieldX, kFilterFieldY, [&] { return cancelShown(WindowPicture(x, window)); }))
      << "the field taken for typing\n" << failed("field");
  for (unsigned long letter : {XK_p, XK_r, XK_i, XK_d, XK_e}) pressKey(x, letter);
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : server_->requests("search")) {
      const auto* query = request.item("query");
      if (query && query->value == "title:pride" && request.status == 200) return true;
    }
    return false;
  })) << "the filter asked of the server\n" << failed("asked");
  ASSERT_TRUE(settles(x, window, [](const WindowPicture& p) {
    return fieldHasText(p) && rowShown(p, 0) && !rowShown(p, 1);
  })) << "one row left\n" << failed("narrowed");
  const std::size_t beforeEscape = server_->requests().size();

  // Escape: the field empty and left, the whole list again, asked for without the filter.
  pressKey(x, XK_Escape);
  ASSERT_TRUE(settles(x, window, [](const WindowPicture& p) {
    return !fieldHasText(p) && !cancelShown(p) && wholeTitlesShown(p);
  })) << "the whole list after Escape\n" << failed("escaped");
  const auto askedSinceEscape = [&](const std::string& endpoint) {
    const auto all = server_->requests();
    std::vector<catalogue::LoggedRequest> matching;
    for (std::size_t i = beforeEscape; i < all.size(); ++i) {
      if (all[i].endpoint == endpoint) matching.push_back(all[i]);
    }
    return matching;
  };
  const auto wholeAgain = askedSinceEscape("getrecs");
  ASSERT_FALSE(wholeAgain.empty()) << "the whole list asked afresh\n" << failed("asked-again");
  const auto* offset = wholeAgain.front().item("offset");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->value.value_or(""), "0");
  EXPECT_EQ(wholeAgain.front().item("query"), nullptr);
  EXPECT_TRUE(askedSinceEscape("search").empty()) << "nothing filtered asked after Escape\n" << failed("search-after");

  // Authors, then Titles again: the field stays empty, the whole list shows.
  ASSERT_TRUE(clickUntilShown(x, window, segmentX(1), kSegmentsY, [&] { return !askedSinceEscape("searchauthors").empty(); }))
      << "the authors asked for\n" << failed("authors");
  ASSERT_TRUE(settles(x, window, [](const WindowPicture& p) { return !rowShown(p, 0) && !fieldHasText(p); }))
      << "the authors, no text in the field\n" << failed("authors-shown");
  for (const auto& request : askedSinceEscape("searchauthors")) {
    const auto* query = request.item("query");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->value.value_or(""), "") << "the authors unfiltered";
  }
  ASSERT_TRUE(clickUntilShown(x, window, segmentX(0), kSegmentsY, [&] { return wholeTitlesShown(WindowPicture(x, window)); }))
      << "back to Titles\n" << failed("titles");
  EXPECT_TRUE(settles(x, window, [](const WindowPicture& p) { return wholeTitlesShown(p) && !fieldHasText(p); }))
      << "the field empty on Titles again\n" << failed("titles-again");
  EXPECT_TRUE(askedSinceEscape("search").empty()) << failed("search-at-the-end");
  open->app->signal(SIGTERM);
  EXPECT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
}

}  // namespace
