// The player as a person uses it in the assembled application, with the mouse and keys of the desktop
// window (through the window's input router): opened from the mini player while paused it shows where
// playback stands; the arrow keys skip; Escape closes the sleep-timer sheet alone; a double click on a list row opens the
// book's details and does not reach their LISTEN button while they slide in; Ctrl+R turns the player
// with the window.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "app/data/records/pl_book.h"
#include "app/playback/pl_player.h"
#include "app/screens/book_detail_view_controller.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/play_view_controller.h"
#include "app/screens/progress_control.h"
#include "app/screens/time_picker_view.h"
#include "app/shell/main_storyboard.h"
#include "platform/graphics/image.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/renderer.h"
#include "platform/window/input.h"
#include "tests/app/main/app_fixture.h"
#include "tools/catalogue-server/wav.h"

namespace maintest {
namespace {

using namespace app;

class AppPlayerUseTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Chapters long enough to stop well inside one.
    for (const auto& book : catalogue::sampleCatalogue().books) {
      for (const auto& chapter : book.chapters) {
        if (chapter.link.starts_with("/files/")) server.setFile(chapter.link.substr(7), catalogue::makeToneWav(30, 8000));
      }
    }
  }
  void TearDown() override {
    platform::Device::current().setOrientation(platform::DeviceOrientation::Portrait);
    AppTest::TearDown();
  }

  // The first title playing, with the mini player showing it.
  std::shared_ptr<PLPlayer> playFirstTitle() {
    auto book = firstTitle();
    if (!book) return nullptr;
    auto player = environment->player();
    player->playBook(book);
    if (!waitUntil([&] { return player->isPlaying() && !tabs()->miniPlayer()->isHidden(); })) return nullptr;
    return player;
  }
  // The player screen opened by a tap on the mini player, once it has arrived.
  std::shared_ptr<PLPlayViewController> openPlayer() {
    if (!person->tap(*tabs()->miniPlayer())) return nullptr;
    std::shared_ptr<PLPlayViewController> screen;
    waitUntil([&] {
      auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(tabs()->presentedViewController());
      screen = navigation ? std::dynamic_pointer_cast<PLPlayViewController>(navigation->topViewController()) : nullptr;
      return screen && !screen->isBeingPresented() && screen->appearance() == platform::ViewController::Appearance::Appeared;
    });
    person->settle(0.5);
    return screen;
  }
  std::string bookmarkTitle() {
    auto button = person->findByIdentifierAs<platform::Button>("bookmarkButton");
    return button ? button->currentTitle() : "";
  }
  void saveOnFailure(const std::string& name) {
    if (HasFailure()) (void)person->saveScreenshot((std::filesystem::temp_directory_path() / (name + ".png")).string());
  }
};

// Paused at 0:17, the player opened from the mini player shows 00:17 with the slider and the waveform
// there, and play goes on from 0:17.
TEST_F(AppPlayerUseTest, APausedPlayerOpensWhereThePlayerIs) {
  recordLoginOfferNow();
  launch();
  auto player = playFirstTitle();
  ASSERT_TRUE(player);
  player->pause();
  ASSERT_TRUE(waitUntil([&] { return !player->isPlaying() && !player->isBuffering(); }));
  player->seekToTime(platform::MediaTime::makeWithSeconds(17, 600));
  ASSERT_TRUE(waitUntil([&] { return std::fabs(player->currentTime().seconds() - 17) < 0.01; }));
  person->settle(1);

  auto screen = openPlayer();
  ASSERT_TRUE(screen);
  EXPECT_EQ(bookmarkTitle(), "00:17");
  auto slider = person->findByIdentifierAs<platform::Slider>("positionSlider");
  auto waveform = person->findByIdentifierAs<PLProgressControl>("progressControl");
  ASSERT_TRUE(slider && waveform);
  EXPECT_NEAR(slider->value(), 17, 0.01);
  EXPECT_NEAR(waveform->value(), 17, 0.01);
  EXPECT_GT(slider->maximumValue(), 17) << "the slider spans the chapter";
  saveOnFailure("paused-player");

  ASSERT_TRUE(person->tapIdentifier("playPause"));
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying() && bookmarkTitle() == "00:18"; }));
  EXPECT_GE(player->currentTime().seconds(), 17);
  player->pause();
}

// Every panel a tap beside closes also closes for Escape, alone: the sleep-timer sheet as the speed panel.
TEST_F(AppPlayerUseTest, EscapeClosesTheSleepTimerSheetAndLeavesThePlayerOpen) {
  recordLoginOfferNow();
  launch();
  auto player = playFirstTitle();
  ASSERT_TRUE(player);
  auto screen = openPlayer();
  ASSERT_TRUE(screen);
  auto shown = tabs()->presentedViewController();
  platform::InputRouter keys(window);

  ASSERT_TRUE(person->tapIdentifier("timerButton"));
  ASSERT_TRUE(waitUntil([&] { return !person->findAll<PLTimePickerView>().empty(); }));
  person->settle(0.5);
  keys.key(platform::InputRouter::Key::Escape);
  ASSERT_TRUE(waitUntil([&] { return person->findAll<PLTimePickerView>().empty(); })) << "Escape closed the sheet";
  person->settle(0.5);
  EXPECT_EQ(tabs()->presentedViewController(), shown) << "and left the player open";
  EXPECT_EQ(player->sleepTimerStatus(), 0) << "as Cancel: no timer";

  ASSERT_TRUE(person->tapIdentifier("speedButton"));
  ASSERT_TRUE(screen->speedSelectViewController());
  keys.key(platform::InputRouter::Key::Escape);
  person->settle(0.5);
  EXPECT_FALSE(screen->speedSelectViewController()) << "Escape closed the speed panel";
  EXPECT_EQ(tabs()->presentedViewController(), shown);

  keys.key(platform::InputRouter::Key::Escape);
  EXPECT_TRUE(waitUntil([&] { return !tabs()->presentedViewController(); })) << "with no panel, Escape closes the player";
  saveOnFailure("escape-sheet");
  player->pause();
}

// A double click on a catalogue row: the first click opens the book's details; the second comes while
// they slide in, over the spot where their LISTEN button lands, and reaches nothing.
TEST_F(AppPlayerUseTest, ADoubleClickOnARowOpensTheDetailsAndPlaysNothing) {
  recordLoginOfferNow();
  launch();
  auto& navigation = dynamic_cast<platform::NavigationController&>(*tabs()->viewControllers()[kCatalogueTab]);
  auto catalogue = std::dynamic_pointer_cast<PLCatalogViewController>(navigation.topViewController());
  ASSERT_TRUE(catalogue);
  ASSERT_TRUE(waitUntil([&] { return !catalogue->bookList().empty(); }));
  person->settle(1);
  auto cell = catalogue->tableView()->cellForRowAtIndexPath({0, 0});
  ASSERT_TRUE(cell);
  const platform::Rect row = cell->convertRectTo(cell->bounds(), nullptr);
  // The spot on the row that the details' LISTEN button covers once they are in place.
  constexpr double kListenY = 280;
  ASSERT_TRUE(row.contains({row.midX(), kListenY})) << "the first row lies under LISTEN";
  const platform::Point spot{row.midX(), kListenY};

  platform::InputRouter mouse(window);
  mouse.pointerDown(spot);
  mouse.pointerUp(spot);
  // The second click follows within a double click's interval, the details still sliding in.
  ASSERT_TRUE(person->runUntil([&] { return navigation.viewControllers().size() == 2; }, 0.15))
      << "the first click opened the details";
  ASSERT_TRUE(window->isHoldingTouches()) << "the details are on their way in";
  mouse.pointerDown(spot);
  mouse.pointerUp(spot);
  person->settle(1);

  auto details = std::dynamic_pointer_cast<PLBookDetailViewController>(navigation.topViewController());
  ASSERT_TRUE(details);
  auto listen = person->findByTitle("LISTEN");
  ASSERT_TRUE(listen);
  ASSERT_TRUE(listen->convertRectTo(listen->bounds(), nullptr).contains(spot)) << "the second click's spot is LISTEN's";
  auto player = environment->player();
  person->settle(1);
  EXPECT_FALSE(player->isPlaying() || player->isBuffering()) << "the second click started playback";
  EXPECT_FALSE(player->currentChapter());
  EXPECT_FALSE(tabs()->presentedViewController());

  // Once they are in place, a click on LISTEN plays.
  mouse.pointerDown(spot);
  mouse.pointerUp(spot);
  EXPECT_TRUE(waitUntil([&] { return player->isPlaying(); }));
  saveOnFailure("double-click");
  player->pause();
}

// With no text field focused the left and right arrows skip in what plays, by the player's short skip
// (15 s): paused at 0:10, right goes to 0:25 and left back to 0:10.
TEST_F(AppPlayerUseTest, TheArrowKeysSkipInWhatPlays) {
  recordLoginOfferNow();
  launch();
  auto player = playFirstTitle();
  ASSERT_TRUE(player);
  auto screen = openPlayer();
  ASSERT_TRUE(screen);
  player->pause();
  ASSERT_TRUE(waitUntil([&] { return !player->isPlaying() && !player->isBuffering(); }));
  player->seekToTime(platform::MediaTime::makeWithSeconds(10, 600));
  ASSERT_TRUE(waitUntil([&] { return std::fabs(player->currentTime().seconds() - 10) < 0.01; }));
  platform::InputRouter keys(window);
  keys.key(platform::InputRouter::Key::Right);
  EXPECT_TRUE(waitUntil([&] { return std::fabs(player->currentTime().seconds() - 25) < 0.01; }))
      << player->currentTime().seconds();
  keys.key(platform::InputRouter::Key::Left);
  EXPECT_TRUE(waitUntil([&] { return std::fabs(player->currentTime().seconds() - 10) < 0.01; }))
      << player->currentTime().seconds();
  saveOnFailure("arrow-skips");
}

// Ctrl+R with the player showing: the player takes the whole turned window, and turns back.
TEST_F(AppPlayerUseTest, RotatingWithThePlayerShowingTurnsThePlayer) {
  recordLoginOfferNow();
  launch();
  auto player = playFirstTitle();
  ASSERT_TRUE(player);
  auto screen = openPlayer();
  ASSERT_TRUE(screen);
  player->pause();
  platform::InputRouter keys(window);
  struct Case {
    const char* what;
    platform::Size window;
  };
  for (const Case& c : {Case{"landscape", {812, 375}}, Case{"portrait", {375, 812}}}) {
    SCOPED_TRACE(c.what);
    keys.key(platform::InputRouter::Key::Rotate);
    person->settle(1);
    ASSERT_EQ(window->bounds().size, c.window);
    auto shown = tabs()->presentedViewController();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->view()->frame(), window->bounds());
    EXPECT_EQ(screen->view()->bounds().size, c.window);
    // The cover's place inside the window, and the far side of the window drawn as the player's background.
    auto cover = screen->albumCover.lock();
    const platform::Rect art = cover->convertRectTo(cover->bounds(), nullptr);
    EXPECT_GT(art.width(), 50);
    EXPECT_TRUE(window->bounds().contains(art.center()));
    auto picture = platform::Renderer::renderView(*window, 1);
    ASSERT_TRUE(picture);
    const platform::Color farSide = picture->colorAt(static_cast<int>(c.window.width) - 5, static_cast<int>(c.window.height) / 2);
    EXPECT_GT(farSide.red + farSide.green + farSide.blue, 2.5) << "the right edge is the player's white, not black";
    saveOnFailure(std::string("rotated-player-") + c.what);
  }
}

}  // namespace
}  // namespace maintest
