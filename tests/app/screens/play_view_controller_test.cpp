// The player screen from the storyboard over the real player, driven by a person: loading, following
// the player's notifications, positions, skips and seeks, the sleep-timer and speed pickers, rotation,
// the layout of both orientations and the mini-player handshake.
#include <gtest/gtest.h>

#include <cmath>

#include "app/data/controller/books_data_controller.h"
#include "app/data/features/listening_history.h"
#include "app/screens/time_picker_view.h"
#include "platform/uikit/alert.h"
#include "platform/media/remote_command_center.h"
#include "platform/uikit/assets.h"
#include "tests/support/loopback_server.h"
#include "tests/app/screens/player_screens_fixture.h"
#include "tests/support/loopback_server.h"

namespace screenstest {
namespace {

using namespace app;

class PlayScreenTest : public PlayerScreensTest {
 protected:
  std::shared_ptr<platform::Button> button(const std::weak_ptr<platform::Button>& outlet) {
    auto b = outlet.lock();
    EXPECT_TRUE(b);
    return b;
  }
  std::string imageOf(const std::weak_ptr<platform::Button>& outlet, unsigned state) {
    return platform::imageName(button(outlet)->imageForState(state));
  }
  bool hudShows(const std::string& status) {
    return person->runUntil([&] { return widgets::WGProgressHUD::isVisible() && person->findByTitle(status); });
  }
  // Paused at `seconds`, so what is drawn does not depend on how far playback got.
  void pauseAt(double seconds) {
    player->pause();
    ASSERT_TRUE(person->runUntil([&] { return !player->isPlaying() && !player->isBuffering(); }));
    screen->setPosition(seconds);
    ASSERT_TRUE(person->runUntil([&] { return std::fabs(player->currentTime().seconds() - seconds) < 0.01; }));
    post(kPLPlayerPosition, seconds);
    // What is drawn: the cover from the server and the waveform read in the background.
    ASSERT_TRUE(person->runUntil([&] {
      auto wave = screen->progressControl.lock()->waveView()->waveData();
      return screen->albumCover.lock()->image() && wave && wave->hasSamples();
    }, 15));
    person->settle();
  }
  // The sheet's own toolbar buttons (the navigation bar has a "Done" too).
  bool tapSheet(const char* title) {
    auto pickers = person->findAll<PLTimePickerView>();
    if (pickers.empty()) return false;
    for (const auto& item : pickers.front()->toolBar()->items()) {
      if (platform::systemItemTitle(item->systemItem().value_or(platform::BarButtonSystemItem::FlexibleSpace)) == title) {
        if (!person->tap(*item->view())) return false;
        return person->runUntil([&] { return person->findAll<PLTimePickerView>().empty(); });
      }
    }
    return false;
  }
  // The screen as the window's root (a presented screen keeps its size through a rotation here).
  void showAsRoot(std::shared_ptr<PLBook> book) {
    screen = makeScreen(book, 0);
    nav = std::make_shared<platform::NavigationController>(screen);
    window->setRootViewController(nav);
    person->settle();
  }
  bool hudGone() {
    return person->runUntil([&] { return !widgets::WGProgressHUD::isVisible(); });
  }
};

TEST_F(PlayScreenTest, OpenedBeforeAnythingPlayed) {
  present();
  ASSERT_TRUE(screen->isViewLoaded());
  EXPECT_EQ(screen->player(), player);
  EXPECT_EQ(screen->navigationItem().title, "");
  EXPECT_FALSE(screen->chapter());
  EXPECT_FALSE(screen->book());
  EXPECT_FALSE(screen->albumCover.lock()->image());
  EXPECT_TRUE(log->logged("viewDidLoad line "));
  EXPECT_TRUE(log->logged(" $ Launching with book (null)"));
  // The root of its stack: Done closes it.
  ASSERT_TRUE(screen->navigationItem().leftBarButtonItem());
  EXPECT_EQ(screen->navigationItem().leftBarButtonItem()->systemItem(), platform::BarButtonSystemItem::Done);
  // Disabled-state images, and the play image once the main queue turned.
  EXPECT_EQ(imageOf(screen->prevButton, platform::StateDisabled), "prev_disabled");
  EXPECT_EQ(imageOf(screen->nextButton, platform::StateDisabled), "next_disabled");
  EXPECT_EQ(imageOf(screen->fastForwardButton, platform::StateDisabled), "ic_ff_disabled");
  EXPECT_EQ(imageOf(screen->fastRewindButton, platform::StateDisabled), "ic_rew_disabled");
  EXPECT_EQ(imageOf(screen->playPauseButton, platform::StateNormal), "play");
  EXPECT_EQ(imageOf(screen->playPauseButton, platform::StateDisabled), "play_disabled");
  EXPECT_TRUE(screen->isFirstResponder());
  EXPECT_EQ(miniPlayer, (std::vector<std::string>{kHideMiniPlayerNotification}));
  EXPECT_TRUE(screen->timerLabel.lock()->isHidden());

  ASSERT_TRUE(person->tapTitle("Done"));
  ASSERT_TRUE(person->runUntil([&] { return !root->presentedViewController(); }));
  EXPECT_EQ(miniPlayer, (std::vector<std::string>{kHideMiniPlayerNotification, kShowMiniPlayerNotification}));
  EXPECT_FALSE(screen->isFirstResponder());
}

TEST_F(PlayScreenTest, InsideATabReselectsTheTabOfItsLoading) {
  auto first = std::make_shared<platform::ViewController>();
  auto tabNav = std::make_shared<platform::NavigationController>(first);
  auto tabs = std::make_shared<platform::TabBarController>();
  tabs->setViewControllers({std::make_shared<platform::ViewController>(), tabNav});
  tabs->setSelectedIndex(1);
  window->setRootViewController(tabs);
  person->settle();
  screen = makeScreen();
  tabNav->pushViewController(screen, false);
  person->settle(0.1);
  tabs->setSelectedIndex(0);
  EXPECT_FALSE(screen->navigationItem().leftBarButtonItem()) << "not the root of its stack: no Done";
  ASSERT_TRUE(person->runUntil([&] { return tabs->selectedIndex() == 1; }, 2));
}

TEST_F(PlayScreenTest, FollowsThePlayerThroughBufferingPlaybackAndPause) {
  std::vector<std::string> shownStatuses;
  platform::NotificationCenter::defaultCenter().addObserver(
      this, widgets::kWGProgressHUDWillAppearNotification, nullptr, [&](const platform::Notification& n) {
        const platform::Value* status = n.userInfo.find(widgets::kWGProgressHUDStatusUserInfoKey);
        shownStatuses.push_back(status ? status->stringValue() : "");
      });
  auto book = makeBook(41, 2, 30);
  present(book, 0);
  EXPECT_TRUE(log->logged(" $ Launching with book 41"));
  EXPECT_EQ(screen->navigationItem().title, "Chapter 1");
  ASSERT_TRUE(playing());
  ASSERT_TRUE(hudGone());
  auto slider = screen->positionSlider.lock();
  EXPECT_FLOAT_EQ(static_cast<float>(slider->maximumValue()), 30.0f);
  EXPECT_TRUE(button(screen->playPauseButton)->isEnabled());
  EXPECT_TRUE(button(screen->fastForwardButton)->isEnabled());
  EXPECT_TRUE(button(screen->fastRewindButton)->isEnabled());
  EXPECT_EQ(imageOf(screen->playPauseButton, platform::StateNormal), "pause");
  EXPECT_EQ(screen->progressControl.lock()->waveView()->waveData()->playerItem(), player->currentItem());
  EXPECT_GT(screen->progressControl.lock()->rate(), 0);
  // The cover comes from the server.
  EXPECT_TRUE(person->runUntil([&] { return screen->albumCover.lock()->image() != nullptr; }));

  // The next chapter: announced at once, its skips wait for playback, buffering stops the waveform
  // and shows "Loading..". Play/pause stays usable and shows that the chapter is to play.
  ASSERT_TRUE(person->tapIdentifier("next"));
  EXPECT_EQ(screen->chapter(), book->chapters()[1]);
  EXPECT_EQ(screen->navigationItem().title, "Chapter 2");
  EXPECT_TRUE(button(screen->playPauseButton)->isEnabled());
  EXPECT_EQ(imageOf(screen->playPauseButton, platform::StateNormal), "pause");
  EXPECT_FALSE(button(screen->fastForwardButton)->isEnabled());
  EXPECT_FALSE(button(screen->fastRewindButton)->isEnabled());
  EXPECT_TRUE(button(screen->prevButton)->isEnabled());
  EXPECT_FALSE(button(screen->nextButton)->isEnabled());
  EXPECT_EQ(screen->progressControl.lock()->rate(), 0);
  ASSERT_TRUE(person->runUntil([&] { return !shownStatuses.empty(); }));
  EXPECT_EQ(shownStatuses.front(), "Loading..");
  ASSERT_TRUE(playing());
  ASSERT_TRUE(hudGone());
  EXPECT_TRUE(button(screen->playPauseButton)->isEnabled());

  ASSERT_TRUE(person->tapIdentifier("playPause"));
  ASSERT_TRUE(person->runUntil([&] { return !player->isPlaying(); }));
  EXPECT_TRUE(person->runUntil([&] { return imageOf(screen->playPauseButton, platform::StateNormal) == "play"; }));
  EXPECT_EQ(screen->progressControl.lock()->rate(), 0);
}

// While its chapter loads, play/pause is not greyed: a tap (or space, the toggle command) sets whether
// the chapter plays once it is ready, and the button shows that wish. Paused when it comes, it waits.
TEST_F(PlayScreenTest, WhileAChapterLoadsPlayPauseSetsWhetherItPlaysWhenReady) {
  auto chapters = testsupport::LoopbackServer::startHTTP();
  chapters->route("/held/second.wav", {.body = catalogue::makeToneWav(30, kSampleRate), .contentType = "audio/wav", .held = true});
  auto book = makeBook(49, 2, 30);
  book->chapters()[1]->setLink(chapters->url("/held/second.wav"));
  ASSERT_TRUE(controller->managedObjectContext()->save());
  present(book, 0);
  ASSERT_TRUE(playing());
  ASSERT_TRUE(person->tapIdentifier("next"));
  ASSERT_TRUE(person->runUntil([&] { return chapters->requestCount() > 0; }));
  auto shows = [&](const std::string& image) {
    return person->runUntil([&] { return imageOf(screen->playPauseButton, platform::StateNormal) == image; });
  };
  auto& toggle = platform::RemoteCommandCenter::sharedCommandCenter().togglePlayPauseCommand();
  EXPECT_TRUE(shows("pause")) << "chosen to be heard";
  struct Step {
    const char* what;
    std::function<void()> press;
    bool wantsSound;
  };
  const Step steps[] = {
      {"tap", [&] { ASSERT_TRUE(person->tapIdentifier("playPause")); }, false},
      {"space", [&] { (void)toggle.send({}); }, true},
      {"tap", [&] { ASSERT_TRUE(person->tapIdentifier("playPause")); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.press();
    EXPECT_EQ(player->userIsPlaying(), step.wantsSound);
    EXPECT_TRUE(shows(step.wantsSound ? "pause" : "play"));
    EXPECT_TRUE(button(screen->playPauseButton)->isEnabled()) << "not greyed while it loads";
    EXPECT_FALSE(button(screen->fastForwardButton)->isEnabled()) << "nothing to skip in yet";
    EXPECT_TRUE(player->isLoading());
  }

  chapters->release("/held/second.wav");
  ASSERT_TRUE(person->runUntil([&] {
    auto item = player->currentItem();
    return item && item->status() == platform::PlayerItem::Status::ReadyToPlay;
  }));
  person->settle();
  EXPECT_FALSE(player->isPlaying());
  EXPECT_EQ(imageOf(screen->playPauseButton, platform::StateNormal), "play");
  // Ready and paused, the chapter can be skipped in: the skips are usable, and so are its waveform
  // and its length on the slider.
  EXPECT_TRUE(button(screen->fastForwardButton)->isEnabled());
  EXPECT_TRUE(button(screen->fastRewindButton)->isEnabled());
  EXPECT_EQ(screen->progressControl.lock()->waveView()->waveData()->playerItem(), player->currentItem());
  EXPECT_FLOAT_EQ(static_cast<float>(screen->positionSlider.lock()->maximumValue()), 30.0f);
  ASSERT_TRUE(person->tapIdentifier("fastForward"));
  ASSERT_TRUE(person->runUntil([&] { return std::fabs(player->currentTime().seconds() - 15) < 0.01; }));
  EXPECT_TRUE(person->runUntil([&] { return button(screen->bookmarkButton)->titleForState(platform::StateNormal) == "00:15"; }));
  ASSERT_TRUE(person->tapIdentifier("playPause"));
  ASSERT_TRUE(playing());
  EXPECT_TRUE(shows("pause"));
}

TEST_F(PlayScreenTest, PositionsSkipsAndSeeks) {
  auto book = makeBook(42, 1, 40);
  present(book, 0);
  ASSERT_TRUE(playing());
  pauseAt(1);
  struct Case {
    double seconds;
    const char* title;
  };
  for (const Case& c : {Case{59.5, "01:00"}, Case{3725, "62:05"}, Case{4500, "75:00"}, Case{0.4, "00:00"}, Case{9.5, "00:10"}}) {
    post(kPLPlayerPosition, c.seconds);
    EXPECT_EQ(button(screen->bookmarkButton)->titleForState(platform::StateNormal), c.title) << c.seconds;
    EXPECT_FLOAT_EQ(static_cast<float>(screen->progressControl.lock()->value()), static_cast<float>(c.seconds))
        << c.seconds;
  }
  // A value changed on the position slider seeks the player.
  auto slider = screen->positionSlider.lock();
  slider->setValue(10);
  slider->sendActionsForControlEvents(platform::ValueChanged);
  ASSERT_TRUE(person->runUntil([&] { return std::fabs(player->currentTime().seconds() - 10) < 0.01; }));
  // Back from 10 s: the player clamps the target to the chapter's start.
  ASSERT_TRUE(person->tapIdentifier("fastRewind"));
  ASSERT_TRUE(person->runUntil([&] { return player->currentTime().seconds() == 0; }));
  ASSERT_TRUE(person->tapIdentifier("fastForward"));
  ASSERT_TRUE(person->runUntil([&] { return std::fabs(player->currentTime().seconds() - 15) < 0.01; }));
  // The waveform's value after a drag seeks too.
  auto progress = screen->progressControl.lock();
  progress->setValue(22);
  progress->sendActionsForControlEvents(platform::ValueChanged);
  ASSERT_TRUE(person->runUntil([&] { return std::fabs(player->currentTime().seconds() - 22) < 0.01; }));
}

// Paused at 0:17 the player posts no positions: the screen opened again (as the mini player opens it)
// reads where the player is and shows it on the bookmark button, the slider and the waveform.
TEST_F(PlayScreenTest, OpenedOverAPausedPlayerItShowsWhereThePlayerIs) {
  auto book = makeBook(48, 1, 30);
  present(book, 0);
  ASSERT_TRUE(playing());
  pauseAt(17);
  ASSERT_TRUE(person->tapTitle("Done"));
  ASSERT_TRUE(person->runUntil([&] { return !root->presentedViewController(); }));

  present();
  ASSERT_EQ(screen->chapter(), player->currentChapter());
  EXPECT_EQ(button(screen->bookmarkButton)->titleForState(platform::StateNormal), "00:17");
  EXPECT_NEAR(screen->positionSlider.lock()->value(), 17, 0.01);
  EXPECT_NEAR(screen->progressControl.lock()->value(), 17, 0.01);
  EXPECT_EQ(screen->progressControl.lock()->rate(), 0) << "paused: the waveform stands still";
}

// Another device's place of the book that plays comes from the server: the screen offers it in one
// tap ("Continue from Chapter 2, 0:57 (another device)"), which plays there; a new choice takes the offer
// away. When the account that listened leaves, the player lets go of the book and the screen closes.
TEST_F(PlayScreenTest, AnotherDevicesPlaceIsOneTapAwayAndTheAccountsLeavingClosesTheScreen) {
  auto book = makeBook(49, 3, 90);
  present(book, 0);
  ASSERT_TRUE(playing());
  auto notice = screen->otherDevicePlaceButton.lock();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->isHidden());

  platform::NotificationCenter::defaultCenter().post(kPLOtherDevicePlaceNotification, {},
                                                     {{"book", 49}, {"chapter", 1}, {"position", 57.4}});
  ASSERT_TRUE(person->runUntil([&] { return !notice->isHidden(); }));
  EXPECT_EQ(notice->titleForState(platform::StateNormal), "Continue from Chapter 2, 0:57 (another device)");
  // Another book's place says nothing here.
  platform::NotificationCenter::defaultCenter().post(kPLOtherDevicePlaceNotification, {},
                                                     {{"book", 50}, {"chapter", 2}, {"position", 3.0}});
  person->settle();
  EXPECT_EQ(notice->titleForState(platform::StateNormal), "Continue from Chapter 2, 0:57 (another device)");

  ASSERT_TRUE(person->tap(*notice));
  ASSERT_TRUE(person->runUntil([&] {
    return player->currentChapter() == book->chapters()[1] && player->isPlaying() &&
           player->currentTime().seconds() >= 57.4 - 0.01;
  }));
  EXPECT_TRUE(notice->isHidden());
  EXPECT_EQ(book->currentChapter(), 1);

  platform::NotificationCenter::defaultCenter().post(kPLAccountLeavingNotification, {}, {{kPLAccountLeavingUIDKey, 5}});
  ASSERT_TRUE(person->runUntil([&] { return !root->presentedViewController(); }));
  EXPECT_FALSE(player->isPlaying());
  EXPECT_FALSE(player->currentBook());
}

// The chapter played here ends by itself while another device's place is offered: the next chapter
// plays, and the offer stays on the screen, one tap from that place.
TEST_F(PlayScreenTest, AnOfferStaysOnTheScreenWhenTheChapterEndsByItself) {
  auto book = makeBook(51, 3, 4);
  present(book, 0);
  ASSERT_TRUE(playing());
  auto notice = screen->otherDevicePlaceButton.lock();
  ASSERT_TRUE(notice);
  platform::NotificationCenter::defaultCenter().post(kPLOtherDevicePlaceNotification, {},
                                                     {{"book", 51}, {"chapter", 2}, {"position", 1.0}});
  ASSERT_TRUE(person->runUntil([&] { return !notice->isHidden(); }));
  ASSERT_TRUE(person->runUntil([&] { return player->currentChapter() == book->chapters()[1] && player->isPlaying(); }, 20))
      << "the first chapter ended and the next one plays";
  person->settle();
  EXPECT_FALSE(notice->isHidden());
  EXPECT_EQ(notice->titleForState(platform::StateNormal), "Continue from Chapter 3, 0:01 (another device)");

  ASSERT_TRUE(person->tap(*notice));
  ASSERT_TRUE(person->runUntil([&] { return player->currentChapter() == book->chapters()[2]; }));
  EXPECT_TRUE(notice->isHidden());
}

TEST_F(PlayScreenTest, AChapterThatCannotPlayShowsTheAlert) {
  auto book = makeBook(43, 1, 5);
  auto chapter = book->chapters()[0];
  chapter->setLink(server.baseUrl() + "/files/missing.wav");
  chapter->setAltLink(server.baseUrl() + "/files/also-missing.wav");
  ASSERT_TRUE(controller->managedObjectContext()->save());
  present(book, 0);
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }, 20));
  auto alert = person->topAlert();
  EXPECT_EQ(alert->alertTitle(), "Playback failed");
  EXPECT_EQ(alert->message(), "Unable to play chapter.  The server answered with HTTP status 404.")
      << "what the server answered";
  ASSERT_EQ(alert->actions().size(), 1u);
  EXPECT_TRUE(hudGone());
  ASSERT_TRUE(person->tapAlertAction("OK"));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() == nullptr; }));
  EXPECT_EQ(nav->presentingViewController(), root.get()) << "the screen stays";
}

TEST_F(PlayScreenTest, SleepTimerPickerStartsStoresAndStopsAtTheChapterEnd) {
  auto book = makeBook(44, 2, 30);
  present(book, 0);
  ASSERT_TRUE(playing());
  for (std::int64_t stored : {std::int64_t{-1}, std::int64_t{0}}) {
    if (stored == 0) defaults->setInteger(0, kSleepDurationKey);
    ASSERT_TRUE(person->tapIdentifier("timerButton"));
    auto picker = person->findAll<PLTimePickerView>();
    ASSERT_EQ(picker.size(), 1u);
    EXPECT_EQ(picker[0]->titleLabel()->text(), "Stop playback");
    EXPECT_EQ(picker[0]->picker()->selectedRowInComponent(0), 0);
    EXPECT_EQ(picker[0]->picker()->selectedRowInComponent(1), 10);
    ASSERT_TRUE(tapSheet("Cancel"));
    ASSERT_TRUE(person->runUntil([&] { return person->findAll<PLTimePickerView>().empty(); }));
    EXPECT_EQ(player->sleepTimerStatus(), 0);
  }
  // Done without touching the wheels: a 600-second timer, stored, shown by the label.
  ASSERT_TRUE(person->tapIdentifier("timerButton"));
  ASSERT_TRUE(tapSheet("Done"));
  EXPECT_EQ(player->sleepTimerStatus(), 600);
  EXPECT_EQ(defaults->integerForKey(kSleepDurationKey), 600);
  ASSERT_TRUE(person->runUntil([&] { return !screen->timerLabel.lock()->isHidden(); }));
  EXPECT_EQ(screen->timerLabel.lock()->text().substr(screen->timerLabel.lock()->text().size() - 5), "10:00");

  // Opened with 5400: 1 h 30 min; moving only the minute wheel to 45 gives 6300.
  defaults->setInteger(5400, kSleepDurationKey);
  ASSERT_TRUE(person->tapIdentifier("timerButton"));
  auto picker = person->findAll<PLTimePickerView>().front();
  EXPECT_EQ(picker->picker()->selectedRowInComponent(0), 1);
  EXPECT_EQ(picker->picker()->selectedRowInComponent(1), 30);
  ASSERT_TRUE(person->selectPickerRow(*picker->picker(), 45, 1));
  ASSERT_TRUE(tapSheet("Done"));
  EXPECT_EQ(player->sleepTimerStatus(), 6300);
  EXPECT_EQ(defaults->integerForKey(kSleepDurationKey), 6300);

  // At the end of the chapter, while paused: the wheels grey out, playback starts, the duration stays.
  player->pause();
  ASSERT_TRUE(person->runUntil([&] { return !player->isPlaying(); }));
  ASSERT_TRUE(person->tapIdentifier("timerButton"));
  picker = person->findAll<PLTimePickerView>().front();
  ASSERT_TRUE(person->tapIdentifier("chapterEndSwitch"));
  EXPECT_TRUE(picker->chapterEnd());
  EXPECT_FALSE(picker->grayView()->isHidden());
  EXPECT_EQ(picker->grayView()->backgroundColor(), platform::Assets::colorNamed(kGreyOutColor));
  EXPECT_FALSE(picker->picker()->isUserInteractionEnabled());
  ASSERT_TRUE(tapSheet("Done"));
  EXPECT_TRUE(player->isPlaying());
  EXPECT_EQ(player->sleepTimerStatus(), kPLSleepAtChapterEnd);
  EXPECT_EQ(defaults->integerForKey(kSleepDurationKey), 6300);
  EXPECT_EQ(picker->seconds(), 6300) << "Done still reads the wheels";
}

// With the mouse: the sleep timer set to 1 h 25 min by dragging the hour wheel a row up and turning
// the minute wheel with the mouse wheel; again from there by clicks on the rows below and above and the
// arrow keys. The waveform dragged 300 points left (10 s at its 30 points a second) seeks 10 s forward.
TEST_F(PlayScreenTest, TheSleepTimerIsSetByDragAndWheelAndTheWaveformDraggedSeeks) {
  auto book = makeBook(45, 1, 60);
  present(book, 0);
  ASSERT_TRUE(playing());
  defaults->setInteger(0, kSleepDurationKey);
  ASSERT_TRUE(person->tapIdentifier("timerButton"));
  auto sheet = person->findAll<PLTimePickerView>();
  ASSERT_EQ(sheet.size(), 1u);
  person->settle();
  platform::PickerView& wheels = *sheet[0]->picker();
  ASSERT_EQ(wheels.selectedRowInComponent(0), 0);
  const platform::Rect hours = wheels.rectForComponent(0), minutes = wheels.rectForComponent(1);
  const double row = wheels.rowHeightForComponent(0);
  ASSERT_TRUE(person->drag(wheels, hours.center(), {hours.midX(), hours.midY() - row}, 6));
  EXPECT_EQ(wheels.selectedRowInComponent(0), 1);
  const std::int64_t from = wheels.selectedRowInComponent(1);
  ASSERT_TRUE(person->wheelAt(wheels.convertPointTo(minutes.center(), nullptr), static_cast<int>(from - 25)));
  EXPECT_EQ(wheels.selectedRowInComponent(1), 25);
  ASSERT_TRUE(tapSheet("Done"));
  EXPECT_EQ(player->sleepTimerStatus(), 5100);

  // Clicks on the rows beside the middle one, and the arrow keys on the wheel clicked last.
  ASSERT_TRUE(person->tapIdentifier("timerButton"));
  sheet = person->findAll<PLTimePickerView>();
  ASSERT_EQ(sheet.size(), 1u);
  person->settle();
  platform::PickerView& again = *sheet[0]->picker();
  ASSERT_EQ(again.selectedRowInComponent(1), 25);
  ASSERT_TRUE(person->tapAt(again.convertPointTo({minutes.midX(), minutes.midY() + 2 * row}, nullptr)));
  EXPECT_EQ(again.selectedRowInComponent(1), 27);
  person->pressKey(platform::DesktopInput::Key::Up);
  person->pressKey(platform::DesktopInput::Key::Up);
  EXPECT_EQ(again.selectedRowInComponent(1), 25);
  ASSERT_TRUE(tapSheet("Done"));
  EXPECT_EQ(player->sleepTimerStatus(), 5100);

  // The waveform: paused at 5 s, dragged 300 points to the left.
  pauseAt(5);
  auto progress = screen->progressControl.lock();
  ASSERT_TRUE(progress);
  const platform::Rect wave = progress->bounds();
  ASSERT_TRUE(person->drag(*progress, {wave.midX() + 150, wave.midY()}, {wave.midX() - 150, wave.midY()}, 15));
  EXPECT_TRUE(person->runUntil([&] { return std::fabs(player->currentTime().seconds() - 15) < 0.2; }))
      << player->currentTime().seconds();
}

TEST_F(PlayScreenTest, ABackdropTapCancelsAndARotationClosesWithoutTheBlock) {
  present();
  ASSERT_TRUE(person->tapIdentifier("timerButton"));
  auto picker = person->findAll<PLTimePickerView>().front();
  person->settle();
  EXPECT_DOUBLE_EQ(picker->backdropView()->alpha(), 1.0);
  ASSERT_TRUE(person->tapAt({187, 100}));
  ASSERT_TRUE(person->runUntil([&] { return !picker->superview(); }));
  EXPECT_EQ(player->sleepTimerStatus(), 0);

  // A picker of its own, to see that its block never runs on rotation.
  auto own = platform::View::make<PLTimePickerView>();
  int calls = 0;
  own->setSeconds(600);
  own->presentInView(screen->view(), true, [&](bool) { ++calls; });
  person->settle();
  platform::Device::current().setOrientation(platform::DeviceOrientation::LandscapeLeft);
  ASSERT_TRUE(person->runUntil([&] { return !own->superview(); }));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(own->panel());
}

TEST_F(PlayScreenTest, SleepPickerGeometryOnAPhoneWithAHomeIndicator) {
  present();
  ASSERT_EQ(screen->view()->safeAreaInsets().bottom, 34);
  ASSERT_TRUE(person->tapIdentifier("timerButton"));
  auto picker = person->findAll<PLTimePickerView>().front();
  person->settle();
  const double x0 = (375 - 320) / 2.0;
  struct Case {
    const char* what;
    platform::Rect actual;
    platform::Rect expected;
  };
  auto labels = [&](const std::string& text) {
    for (const auto& v : picker->overlay()->subviews()) {
      if (auto l = std::dynamic_pointer_cast<platform::Label>(v); l && l->text() == text) return l->frame();
    }
    return platform::Rect::null();
  };
  for (const Case& c : {
           Case{"picker", picker->frame(), platform::Rect(0, 0, 375, 812)},
           Case{"backdrop", picker->backdropView()->frame(), platform::Rect(0, 0, 375, 812)},
           Case{"panel", picker->panel()->frame(), platform::Rect(0, 812 - 284, 375, 250)},
           Case{"toolbar", picker->toolBar()->frame(), platform::Rect(0, 0, 375, 45)},
           Case{"overlay", picker->overlay()->frame(), platform::Rect(0, 45, 375, 205)},
           Case{"wheels", picker->picker()->frame(), platform::Rect(x0, 0, 320, 165)},
           Case{"veil", picker->grayView()->frame(), platform::Rect(0, 0, 375, 165)},
           Case{"switch row", picker->chapterSwitch()->frame(), platform::Rect(x0, 165, 320, 40)},
           Case{"in", labels("in"), platform::Rect(x0 + 20, 67.5, 75, 30)},
           Case{"hours", labels("hours"), platform::Rect(x0 + 90, 67.5, 75, 30)},
           Case{"minutes", labels("minutes"), platform::Rect(x0 + 230, 67.5, 75, 30)},
       }) {
    EXPECT_EQ(c.actual, c.expected) << c.what;
  }
  // The title: centred on the toolbar, 14 points narrower than it at least.
  EXPECT_LE(picker->titleLabel()->frame().width(), 375 - 14);
  EXPECT_DOUBLE_EQ(picker->titleLabel()->center().x, 187.5);
  EXPECT_EQ(picker->titleLabel()->font().pointSize(), 18);
  // Wheels: 24 and 60 rows, 200 and 120 wide, rows drawn as bold labels with two blanks.
  auto& wheels = *picker->picker();
  EXPECT_EQ(wheels.numberOfRowsInComponent(0), 24u);
  EXPECT_EQ(wheels.numberOfRowsInComponent(1), 60u);
  EXPECT_EQ(picker->widthForComponent(wheels, 0), 200);
  EXPECT_EQ(picker->widthForComponent(wheels, 1), 120);
  auto hourRow = std::dynamic_pointer_cast<platform::Label>(picker->viewForRow(wheels, 7, 0, nullptr));
  auto minuteRow = std::dynamic_pointer_cast<platform::Label>(picker->viewForRow(wheels, 7, 1, nullptr));
  EXPECT_EQ(hourRow->text(), "  7");
  EXPECT_EQ(minuteRow->text(), "7  ");
  EXPECT_EQ(hourRow->frame(), platform::Rect(30, 0, 90, 20));
  EXPECT_EQ(minuteRow->frame(), platform::Rect(30, 0, 120, 20));
  EXPECT_TRUE(hourRow->font().isBold());
  EXPECT_EQ(wheels.displayedTitle(23, 0), "23");
  EXPECT_EQ(picker->positionForBar(), PLTimePickerView::kBarPositionTop);
  EXPECT_TRUE(snapshot("sleep_picker"));
}

TEST_F(PlayScreenTest, SpeedPanelOnAPhone) {
  auto book = makeBook(45, 1, 30);
  showAsRoot(book);
  ASSERT_TRUE(playing());
  pauseAt(5);
  ASSERT_TRUE(person->tapIdentifier("speedButton"));
  auto panel = screen->speedSelectViewController();
  ASSERT_TRUE(panel);
  // 16 points below the navigation bar (47 + 44 points), as 80 is below a 64-point bar.
  EXPECT_EQ(panel->view()->frame(), platform::Rect((375 - 320) / 2.0, 107, 320, 120));
  EXPECT_EQ(panel->view()->layer()->cornerRadius(), 10);
  EXPECT_EQ(panel->view()->layer()->borderWidth(), 0.5);
  EXPECT_EQ(screen->dismissButton()->frame(), platform::Rect(0, 0, 375, 812));
  // Paused: dimmed, inert, at the lower end; reset wakes it and reports 1.0.
  auto slider = panel->slider();
  EXPECT_FALSE(slider->isUserInteractionEnabled());
  EXPECT_DOUBLE_EQ(slider->value(), 0.0);
  ASSERT_TRUE(person->tapTitle("Reset"));
  EXPECT_TRUE(slider->isUserInteractionEnabled());
  EXPECT_FLOAT_EQ(defaults->floatForKey("playbackSpeed"), 1.0f);
  // At 2×: "2.0x" and the slider near 0.914; the player takes the speed.
  slider->setValue(1.0);
  slider->sendActionsForControlEvents(platform::ValueChanged);
  EXPECT_EQ(panel->speedLabel()->text(), "2.0x");
  EXPECT_TRUE(snapshot("speed_panel"));
  player->play();
  ASSERT_TRUE(person->runUntil([&] { return player->isPlaying() && player->rate() == 2.0f; }));
  panel->setSpeed(player->rate());
  EXPECT_NEAR(slider->value(), 0.914, 0.001);

  // A rotation re-centres a new panel for the new width.
  platform::Device::current().setOrientation(platform::DeviceOrientation::LandscapeRight);
  person->settle(1);
  ASSERT_EQ(screen->view()->bounds().width(), 812);
  ASSERT_TRUE(screen->speedSelectViewController());
  EXPECT_NE(screen->speedSelectViewController(), panel);
  EXPECT_EQ(screen->speedSelectViewController()->view()->frame(), platform::Rect((812 - 320) / 2.0, 80, 320, 120));
  EXPECT_FALSE(panel->view()->superview());
  // A tap beside the panel closes it.
  ASSERT_TRUE(person->tapAt({30, 300}));
  EXPECT_FALSE(screen->speedSelectViewController());
  EXPECT_FALSE(screen->dismissButton());
}

TEST_F(PlayScreenTest, SpeedPopoverOnATabletStaysThroughARotation) {
  platform::DeviceInfo::setCurrent(phone(platform::UserInterfaceIdiom::Pad));
  window->setFrame(platform::Rect(0, 0, 768, 1024));
  present();
  auto item = screen->speedButtonItem.lock();
  ASSERT_TRUE(item);
  item->sendAction();
  person->settle();
  auto panel = screen->speedSelectViewController();
  ASSERT_TRUE(panel);
  EXPECT_EQ(nav->presentedViewController(), panel);
  EXPECT_EQ(panel->modalPresentationStyle(), platform::ModalPresentationStyle::Popover);
  EXPECT_EQ(panel->popoverPresentationController()->barButtonItem.lock(), item);
  EXPECT_FALSE(screen->dismissButton());
  // The popover is opaque: a corner of it clear of its controls shows its own background, not the
  // dimmed player behind it.
  {
    auto picture = platform::Renderer::renderView(*window, 1);
    ASSERT_TRUE(picture);
    const platform::Rect at = panel->view()->convertRectTo(panel->view()->bounds(), nullptr);
    const platform::Color corner = picture->colorAt(static_cast<int>(at.minX()) + 3, static_cast<int>(at.maxY()) - 3);
    const platform::Color own = platform::Color::systemBackground();
    EXPECT_NEAR(corner.red, own.red, 0.03);
    EXPECT_NEAR(corner.green, own.green, 0.03);
    EXPECT_NEAR(corner.blue, own.blue, 0.03);
  }
  platform::Device::current().setOrientation(platform::DeviceOrientation::LandscapeLeft);
  person->settle(1);
  EXPECT_EQ(screen->speedSelectViewController(), panel);
  EXPECT_EQ(nav->presentedViewController(), panel);
}

TEST_F(PlayScreenTest, PortraitAndLandscapeLayouts) {
  auto book = makeBook(46, 2, 30);
  showAsRoot(book);
  ASSERT_TRUE(playing());
  pauseAt(5);
  auto view = screen->view();
  auto expectPortrait = [&] {
    const platform::EdgeInsets safe = view->safeAreaInsets();
    const double bottom = 812 - std::trunc(safe.bottom);
    EXPECT_EQ(screen->playBackControlsContainer.lock()->frame(), platform::Rect(0, bottom - 120, 375, 120));
    EXPECT_EQ(screen->searchControlsView.lock()->frame(), platform::Rect(0, bottom - 164, 375, 44));
    EXPECT_EQ(screen->workArtView.lock()->frame(), platform::Rect(0, safe.top, 375, bottom - 164 - safe.top));
  };
  view->layoutIfNeeded();
  expectPortrait();
  EXPECT_TRUE(snapshot("player_portrait"));

  platform::Device::current().setOrientation(platform::DeviceOrientation::LandscapeLeft);
  person->settle(1);
  ASSERT_EQ(view->bounds().size, (platform::Size{812, 375}));
  const platform::EdgeInsets safe = view->safeAreaInsets();
  EXPECT_EQ(safe.left, 47);
  const double bottom = 375 - std::trunc(safe.bottom);
  auto bar = screen->searchControlsView.lock()->frame();
  auto art = screen->workArtView.lock()->frame();
  auto box = screen->playBackControlsContainer.lock()->frame();
  EXPECT_EQ(bar, platform::Rect(0, safe.top, 812, 44));
  EXPECT_EQ(art.minX(), 47);
  EXPECT_EQ(art.maxX(), box.minX());
  EXPECT_EQ(box.maxX(), 812 - 47);
  EXPECT_GT(art.width(), 0);
  EXPECT_GT(box.width(), 0);
  for (const auto& r : {art, box}) {
    EXPECT_EQ(r.minY(), bar.maxY());
    EXPECT_EQ(r.maxY(), bottom);
  }
  EXPECT_TRUE(snapshot("player_landscape"));

  platform::Device::current().setOrientation(platform::DeviceOrientation::Portrait);
  person->settle(1);
  expectPortrait();
}

TEST_F(PlayScreenTest, TowardTheBookmarksTheProgressDisplayAndFirstResponderStay) {
  auto book = makeBook(47, 1, 30);
  present(book, 0);
  ASSERT_TRUE(playing());
  pauseAt(5);
  widgets::WGProgressHUD::showWithStatus("Loading..");
  ASSERT_TRUE(hudShows("Loading.."));
  ASSERT_TRUE(person->tapIdentifier("bookmarkButton"));
  person->settle(1);
  auto bookmarksNav = std::dynamic_pointer_cast<platform::NavigationController>(nav->presentedViewController());
  ASSERT_TRUE(bookmarksNav);
  ASSERT_TRUE(std::dynamic_pointer_cast<PLBookmarkViewController>(bookmarksNav->topViewController()));
  EXPECT_TRUE(widgets::WGProgressHUD::isVisible());
  EXPECT_TRUE(screen->isFirstResponder());
  EXPECT_EQ(miniPlayer, (std::vector<std::string>{kHideMiniPlayerNotification, kShowMiniPlayerNotification}));
  // While away the screen does not follow the player.
  post(kPLPlayerPosition, 3725);
  EXPECT_NE(button(screen->bookmarkButton)->titleForState(platform::StateNormal), "62:05");

  ASSERT_TRUE(person->tapTitle("Done"));
  ASSERT_TRUE(person->runUntil([&] { return !nav->presentedViewController(); }));
  person->settle();
  EXPECT_EQ(miniPlayer, (std::vector<std::string>{kHideMiniPlayerNotification, kShowMiniPlayerNotification,
                                                  kHideMiniPlayerNotification}));
  // Back, it shows the player as it is: paused at 5 s, nothing loading.
  EXPECT_EQ(button(screen->bookmarkButton)->titleForState(platform::StateNormal), "00:05");
  EXPECT_TRUE(hudGone());
  post(kPLPlayerPosition, 3725);
  EXPECT_EQ(button(screen->bookmarkButton)->titleForState(platform::StateNormal), "62:05");
  // Leaving any other way closes the progress display.
  widgets::WGProgressHUD::showWithStatus("Loading..");
  ASSERT_TRUE(hudShows("Loading.."));
  screen->dismiss();
  ASSERT_TRUE(person->runUntil([&] { return !root->presentedViewController(); }));
  EXPECT_TRUE(hudGone());
  EXPECT_FALSE(screen->isFirstResponder());
}

// Chapters whose files a loopback server holds until the test lets them go (answered as `status`), so
// "while it loads" is a state the test holds; the bookmarks screen opened over the player meanwhile.
class CoveredPlayScreenTest : public PlayScreenTest {
 protected:
  void TearDown() override {
    PlayScreenTest::TearDown();
    held.reset();  // answers what it still holds, to nobody
  }
  // `book`'s chapter `index` comes from the held server.
  void holdChapter(const std::shared_ptr<PLBook>& book, std::size_t index, int status) {
    held = testsupport::LoopbackServer::startHTTP();
    held->route(kHeldPath, {.status = status,
                            .body = status == 200 ? catalogue::makeToneWav(30, kSampleRate) : "error",
                            .contentType = status == 200 ? "audio/wav" : "text/plain",
                            .held = true});
    book->chapters()[index]->setLink(held->url(kHeldPath));
    ASSERT_TRUE(controller->managedObjectContext()->save());
  }
  bool asked() { return person->runUntil([&] { return held->requestCount() > 0; }, 10); }
  std::shared_ptr<PLBookmarkViewController> openBookmarks() {
    EXPECT_TRUE(person->tapIdentifier("bookmarkButton"));
    person->settle(1);
    auto marksNav = std::dynamic_pointer_cast<platform::NavigationController>(nav->presentedViewController());
    EXPECT_TRUE(marksNav);
    return marksNav ? std::dynamic_pointer_cast<PLBookmarkViewController>(marksNav->topViewController()) : nullptr;
  }
  std::string title() const { return screen->navigationItem().title; }

  static constexpr const char* kHeldPath = "/held/chapter.wav";
  std::unique_ptr<testsupport::LoopbackServer> held;
};

// Next, its chapter held, the bookmarks opened at once, then the chapter answered 500: nothing is told
// over the bookmarks and the loading display closes; back on the player the failure is told once, the
// display stays closed and play can be pressed again. The bookmarks opened and closed again tell
// nothing more.
TEST_F(CoveredPlayScreenTest, AFailureWhileTheBookmarksCoverTheScreenIsToldOnceWhenItShows) {
  auto book = makeBook(70, 2, 30, false);
  holdChapter(book, 1, 500);
  present(book, 0);
  ASSERT_TRUE(playing());
  ASSERT_TRUE(person->tapIdentifier("next"));
  ASSERT_TRUE(asked());
  auto marks = openBookmarks();
  ASSERT_TRUE(marks);
  held->release(kHeldPath);
  ASSERT_TRUE(person->runUntil([&] { return !player->isBuffering() && !player->currentItem(); }, 20));
  person->settle();
  EXPECT_FALSE(person->topAlert()) << "not told over the bookmarks";
  EXPECT_TRUE(hudGone());

  ASSERT_TRUE(person->tapTitle("Done"));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }, 10));
  EXPECT_EQ(person->topAlert()->alertTitle(), "Playback failed");
  EXPECT_EQ(person->topAlert()->presentingViewController(), nav.get());
  EXPECT_EQ(title(), "Chapter 2");
  EXPECT_TRUE(hudGone());
  EXPECT_TRUE(button(screen->playPauseButton)->isEnabled()) << "play loads the chapter again";
  EXPECT_EQ(imageOf(screen->playPauseButton, platform::StateNormal), "play");
  EXPECT_FALSE(button(screen->fastForwardButton)->isEnabled());
  ASSERT_TRUE(person->tapAlertAction("OK"));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() == nullptr; }));

  ASSERT_TRUE(openBookmarks());
  ASSERT_TRUE(person->tapTitle("Done"));
  ASSERT_TRUE(person->runUntil([&] { return !nav->presentedViewController(); }));
  person->settle(1);
  EXPECT_FALSE(person->topAlert()) << "told once";
}

// Next toward the last chapter, held; from the bookmarks a jump to a bookmark of the first chapter: back
// on the player the first chapter's title shows, with Next enabled and Previous not, and it plays from
// the bookmark. The held chapter answering later changes nothing.
TEST_F(CoveredPlayScreenTest, AJumpFromTheBookmarksWhileAChapterLoadsShowsTheChapterJumpedTo) {
  auto book = makeBook(71, 3, 30, false);
  holdChapter(book, 2, 200);
  auto mark = controller->managedObjectContext()->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
  mark->setName("Early");
  mark->setChapter(book->chapters()[0]);
  mark->setPosition(6.0);
  book->setBookmarks({mark});
  ASSERT_TRUE(controller->managedObjectContext()->save());
  present(book, 1);
  ASSERT_TRUE(playing());
  ASSERT_TRUE(person->tapIdentifier("next"));
  ASSERT_TRUE(asked());
  EXPECT_EQ(title(), "Chapter 3");
  EXPECT_FALSE(button(screen->nextButton)->isEnabled());
  auto marks = openBookmarks();
  ASSERT_TRUE(marks);
  ASSERT_TRUE(person->selectRow(*marks->tableView(), {0, 0}));
  ASSERT_TRUE(person->runUntil([&] { return !nav->presentedViewController(); }));
  person->settle();
  EXPECT_EQ(screen->chapter(), book->chapters()[0]);
  EXPECT_EQ(title(), "Chapter 1");
  EXPECT_TRUE(button(screen->nextButton)->isEnabled());
  EXPECT_FALSE(button(screen->prevButton)->isEnabled());
  ASSERT_TRUE(playing());
  EXPECT_TRUE(hudGone());
  EXPECT_GE(player->currentTime().seconds(), 5.9);
  EXPECT_TRUE(button(screen->playPauseButton)->isEnabled());
  EXPECT_TRUE(button(screen->fastForwardButton)->isEnabled());
  held->release(kHeldPath);
  person->settle(1);
  EXPECT_EQ(player->currentChapter(), book->chapters()[0]);
  EXPECT_EQ(title(), "Chapter 1");
  EXPECT_FALSE(person->topAlert());
}

// While the chosen chapter loads, the place shown is where it is to start, whatever the chapter it
// replaced had reached: Next (its start, 0:00) and a bookmark of another chapter (the bookmark's place).
TEST_F(CoveredPlayScreenTest, WhileAChapterLoadsThePlaceShownIsWhereItIsToStart) {
  const auto place = [&] { return button(screen->bookmarkButton)->titleForState(platform::StateNormal); };
  struct Case {
    const char* what;
    bool byBookmark;
    const char* shown;
    double value;
  };
  const Case cases[] = {{"next", false, "00:00", 0}, {"a bookmark", true, "00:14", 14.2}};
  std::int64_t bookID = 72;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (screen) {
      screen->dismiss();
      ASSERT_TRUE(person->runUntil([&] { return !root->presentedViewController(); }));
    }
    auto book = makeBook(bookID++, 2, 30, false);
    holdChapter(book, 1, 200);
    auto mark = controller->managedObjectContext()->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
    mark->setName("Later");
    mark->setChapter(book->chapters()[1]);
    mark->setPosition(c.value);
    book->setBookmarks({mark});
    ASSERT_TRUE(controller->managedObjectContext()->save());
    present(book, 0);
    ASSERT_TRUE(playing());
    ASSERT_TRUE(person->runUntil([&] { return player->currentTime().seconds() >= 16.2; }, 20));
    ASSERT_TRUE(person->runUntil([&] { return place() == "00:16"; }, 2));
    if (c.byBookmark) {
      auto marks = openBookmarks();
      ASSERT_TRUE(marks);
      ASSERT_TRUE(person->selectRow(*marks->tableView(), {0, 0}));
      ASSERT_TRUE(person->runUntil([&] { return !nav->presentedViewController(); }));
    } else {
      ASSERT_TRUE(person->tapIdentifier("next"));
    }
    ASSERT_TRUE(asked());
    person->settle(1);
    ASSERT_TRUE(player->isLoading());
    EXPECT_EQ(place(), c.shown);
    EXPECT_NEAR(screen->positionSlider.lock()->value(), c.value, 0.01);
    EXPECT_NEAR(screen->progressControl.lock()->value(), c.value, 0.01);
  }
}

// Two quick Nexts (the button, then the next-track key before the last chapter is ready): the second
// ends the book while its last chapter still loads. The loading display closes and play is what the
// button offers; nothing plays when the chapter answers.
TEST_F(CoveredPlayScreenTest, ABookEndingWhileItsLastChapterLoadsEndsTheLoadingDisplay) {
  auto book = makeBook(73, 2, 30, false);
  holdChapter(book, 1, 200);
  present(book, 0);
  ASSERT_TRUE(playing());
  ASSERT_TRUE(person->tapIdentifier("next"));
  ASSERT_TRUE(hudShows("Loading.."));
  ASSERT_TRUE(player->isLoading());
  (void)platform::RemoteCommandCenter::sharedCommandCenter().nextTrackCommand().send({});
  EXPECT_TRUE(hudGone());
  EXPECT_TRUE(person->runUntil([&] { return imageOf(screen->playPauseButton, platform::StateNormal) == "play"; }));
  EXPECT_FALSE(player->isLoading());
  held->release(kHeldPath);
  person->settle(1);
  EXPECT_FALSE(widgets::WGProgressHUD::isVisible());
  EXPECT_FALSE(player->isPlaying());
}

// The book's end takes the book back to its start, and the screen shows that start as the player holds
// it: the first chapter's title, 00:00, Next offered and Previous not, no waveform of the chapter that
// ended. Play/pause then plays what is shown, the first chapter from its start.
TEST_F(PlayScreenTest, AfterTheBooksEndTheScreenShowsItsStartAndPlayPlaysIt) {
  auto book = makeBook(76, 2, 2);
  present(book, 1);
  ASSERT_TRUE(playing());
  ASSERT_TRUE(person->runUntil([&] { return screen->chapter() == book->chapters()[1]; }));
  ASSERT_TRUE(person->runUntil([&] {
    return !player->isPlaying() && book->currentChapter() == 0 && player->currentChapter() == book->chapters()[0];
  }, 20));
  person->settle(1);
  EXPECT_EQ(screen->chapter(), book->chapters()[0]);
  EXPECT_EQ(screen->navigationItem().title, "Chapter 1");
  EXPECT_EQ(button(screen->bookmarkButton)->titleForState(platform::StateNormal), "00:00");
  EXPECT_FLOAT_EQ(screen->positionSlider.lock()->value(), 0);
  EXPECT_TRUE(button(screen->nextButton)->isEnabled());
  EXPECT_FALSE(button(screen->prevButton)->isEnabled());
  EXPECT_FALSE(button(screen->fastForwardButton)->isEnabled());
  EXPECT_EQ(imageOf(screen->playPauseButton, platform::StateNormal), "play");
  auto wave = screen->progressControl.lock()->waveView()->waveData();
  EXPECT_TRUE(!wave || !wave->playerItem()) << "the ended chapter's waveform is gone";

  // What Space sends (the window's play/pause key), as the real window's test presses it.
  auto& center = platform::RemoteCommandCenter::sharedCommandCenter();
  if (!center.togglePlayPauseCommand().send({})) (void)center.playCommand().send({});
  ASSERT_TRUE(playing());
  EXPECT_EQ(player->currentChapter(), book->chapters()[0]);
  EXPECT_TRUE(player->currentItem()->asset()->url().absoluteString().ends_with("/76/1.wav"));
  EXPECT_LT(player->currentTime().seconds(), 1.0);
  EXPECT_EQ(screen->navigationItem().title, "Chapter 1");
  EXPECT_EQ(imageOf(screen->playPauseButton, platform::StateNormal), "pause");
}

// A chapter of another book chosen while the player shows (a pick on the car's screen): the screen
// shows that book (title, cover), its bookmarks list shows that book's bookmarks, and Add stores the
// new bookmark on it, numbered after them.
TEST_F(PlayScreenTest, AChapterOfAnotherBookChosenMeanwhileMakesItTheBookShown) {
  auto first = makeBook(74, 2, 30);
  auto other = makeBook(75, 2, 30);
  auto mark = controller->managedObjectContext()->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
  mark->setName("Of the other");
  mark->setChapter(other->chapters()[0]);
  mark->setPosition(3.0);
  other->setBookmarks({mark});
  auto firstMark = controller->managedObjectContext()->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
  firstMark->setName("Of the first");
  firstMark->setChapter(first->chapters()[0]);
  firstMark->setPosition(2.0);
  first->setBookmarks({firstMark});
  ASSERT_TRUE(controller->managedObjectContext()->save());
  present(first, 0);
  ASSERT_TRUE(playing());
  ASSERT_TRUE(person->runUntil([&] { return screen->albumCover.lock()->image() != nullptr; }));
  const auto firstCover = screen->albumCover.lock()->image();

  player->playBook(other, 1);  // what the car's delegate does with a pick
  ASSERT_TRUE(playing());
  EXPECT_EQ(screen->book(), other);
  EXPECT_EQ(screen->chapter(), other->chapters()[1]);
  EXPECT_TRUE(person->runUntil([&] {
    auto shown = screen->albumCover.lock()->image();
    return shown && shown != firstCover;
  }));

  ASSERT_TRUE(person->tapIdentifier("bookmarkButton"));
  person->settle(1);
  auto marksNav = std::dynamic_pointer_cast<platform::NavigationController>(nav->presentedViewController());
  ASSERT_TRUE(marksNav);
  auto marks = std::dynamic_pointer_cast<PLBookmarkViewController>(marksNav->topViewController());
  ASSERT_TRUE(marks);
  auto rows = person->visibleRows(*marks->tableView());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "Of the other | Chapter 1 | 0:03");
  ASSERT_TRUE(person->tapTitle("Add"));
  rows = person->visibleRows(*marks->tableView());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].starts_with("Bookmark 2 | Chapter 2 | ")) << rows[1];
  ASSERT_EQ(other->bookmarks().size(), 2u);
  EXPECT_EQ(other->bookmarks()[1]->chapter(), other->chapters()[1]);
  EXPECT_EQ(first->bookmarks().size(), 1u) << "the first book keeps its own";
  // And the history sent for the other book carries both.
  EXPECT_TRUE(person->runUntil([&] {
    for (const auto& entry : server.state().history(uid)) {
      if (entry.bookId == 75 && entry.bookmarks && entry.bookmarks->size() == 2) return true;
    }
    return false;
  }, 15));
}

}  // namespace
}  // namespace screenstest
