// The application's window picture kept between frames and painted again only where the tree changed
// and the animations moved, as the desktop window paints it: the catalogue's table scrolling, the book
// page playing under the mini player, the full player playing (its waveform sliding, its position and
// slider moving each second) and paused. After every step the kept picture is the one a whole paint of
// the tree gives, pixel for pixel, and while something plays a once-a-second update paints only a part.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "app/data/records/pl_book.h"
#include "app/playback/pl_player.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/play_view_controller.h"
#include "app/shell/main_storyboard.h"
#include "app/shell/tab_bar_controller.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/window_picture.h"
#include "tests/app/main/app_fixture.h"
#include "tools/catalogue-server/wav.h"

namespace maintest {
namespace {

using namespace app;

// A scale between whole pixels, as a desktop with a fractional scale shows the window.
constexpr double kPictureScale = 1.5;
// Steps of each stage, and the clock's move between them: a second is five steps, so position updates
// fall between and on steps.
constexpr int kSteps = 12;
constexpr double kStepSeconds = 0.2;

class AppPictureTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Chapters long enough that none ends while a stage runs.
    for (const auto& book : catalogue::sampleCatalogue().books) {
      for (const auto& chapter : book.chapters) {
        if (chapter.link.starts_with("/files/")) server.setFile(chapter.link.substr(7), catalogue::makeToneWav(60, 8000));
      }
    }
  }

  // The picture brought up to date (with what painting marked for the next picture), then compared
  // with a whole paint of the tree; the share of the picture the first update painted again.
  double updateAndCompare(platform::WindowPicture& picture, const std::string& what) {
    const platform::WindowPicture::Painted painted = picture.update(kPictureScale);
    for (int again = 0; again < 5 && picture.pending(); ++again) (void)picture.update(kPictureScale);
    EXPECT_FALSE(picture.pending()) << what << ": painting keeps marking areas";
    const auto& kept = picture.bitmap();
    auto whole = platform::Renderer::renderView(*window, kPictureScale);
    if (!kept || !whole) {
      ADD_FAILURE() << what << ": no picture";
      return 1;
    }
    int differing = 0;
    int firstX = -1, firstY = -1;
    for (int y = 0; y < kept->height; ++y) {
      for (int x = 0; x < kept->width; ++x) {
        if (kept->pixel(x, y) == whole->bitmap()->pixel(x, y)) continue;
        if (differing++ == 0) firstX = x, firstY = y;
      }
    }
    EXPECT_EQ(differing, 0) << what << ": first at " << firstX << "," << firstY;
    if (differing > 0 && !saved_) {
      saved_ = true;
      const auto folder = std::filesystem::temp_directory_path();
      (void)platform::Renderer::writePNG(platform::Image(kept, kPictureScale), (folder / "kept-picture.png").string());
      (void)platform::Renderer::writePNG(*whole, (folder / "whole-picture.png").string());
    }
    if (painted.whole) return 1;
    double pixels = 0;
    for (const platform::Rect& r : painted.areas) pixels += r.width() * r.height();
    return pixels / (static_cast<double>(kept->width) * kept->height);
  }

  // Steps of the clock, the picture compared after each; the largest share painted in a step.
  double stepAndCompare(platform::WindowPicture& picture, const std::string& what) {
    double largest = 0;
    for (int step = 0; step < kSteps; ++step) {
      person->settle(kStepSeconds);
      largest = std::max(largest, updateAndCompare(picture, what + " step " + std::to_string(step)));
    }
    return largest;
  }

  bool saved_ = false;
};

TEST_F(AppPictureTest, PaintingOnlyWhereSomethingChangedGivesTheWholePicture) {
  recordLoginOfferNow();
  launch();
  platform::WindowPicture picture(window);
  ASSERT_TRUE(picture.update(kPictureScale).whole);

  // The catalogue's titles, then the table scrolled a little at a time, down and back.
  auto& navigation = dynamic_cast<platform::NavigationController&>(*tabs()->viewControllers()[kCatalogueTab]);
  auto catalogue = std::dynamic_pointer_cast<PLCatalogViewController>(navigation.topViewController());
  ASSERT_TRUE(catalogue);
  ASSERT_TRUE(waitUntil([&] { return !catalogue->bookList().empty(); }));
  person->settle(1);
  updateAndCompare(picture, "catalogue");
  auto table = catalogue->tableView();
  ASSERT_TRUE(table);
  for (const double dy : {37.0, 120.0, 5.5, -80.0, 200.0, -150.0}) {
    table->setContentOffset(platform::Point{0, std::max(0.0, table->contentOffset().y + dy)});
    updateAndCompare(picture, "table scrolled by " + std::to_string(dy));
  }
  table->setContentOffset(platform::Point{0, 0});
  person->settle(1);
  updateAndCompare(picture, "table back at the top");

  // The first title's details, its LISTEN button clicked: the book page playing under the mini player.
  auto book = firstTitle();
  ASSERT_TRUE(book);
  ASSERT_TRUE(person->selectRow(*table, platform::IndexPath{0, 0}));
  ASSERT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 2 && person->findByTitle("LISTEN"); }));
  person->settle(1);
  updateAndCompare(picture, "book page");
  ASSERT_TRUE(person->tapTitle("LISTEN"));
  auto player = environment->player();
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying() && !tabs()->miniPlayer()->isHidden(); }));
  person->settle(1);
  updateAndCompare(picture, "book page, playing");
  EXPECT_LT(stepAndCompare(picture, "book page playing"), 0.5) << "the page's updates painted it whole";

  // The full player from the mini player, playing, then paused.
  ASSERT_TRUE(person->tap(*tabs()->miniPlayer()));
  std::shared_ptr<PLPlayViewController> screen;
  ASSERT_TRUE(waitUntil([&] {
    auto presented = std::dynamic_pointer_cast<platform::NavigationController>(tabs()->presentedViewController());
    screen = presented ? std::dynamic_pointer_cast<PLPlayViewController>(presented->topViewController()) : nullptr;
    return screen && !screen->isBeingPresented() &&
           screen->appearance() == platform::ViewController::Appearance::Appeared;
  }));
  person->settle(1);
  updateAndCompare(picture, "full player");
  EXPECT_LT(stepAndCompare(picture, "full player playing"), 0.5) << "the player's updates painted it whole";
  ASSERT_TRUE(person->tapIdentifier("playPause"));
  ASSERT_TRUE(waitUntil([&] { return !player->isPlaying(); }));
  updateAndCompare(picture, "full player paused");
  stepAndCompare(picture, "full player paused");
  player->pause();
}

}  // namespace
}  // namespace maintest
