// The tab bar controller from "MainStoryboard" in a window: its tabs, the login dialog once a day on the
// manual clock, the mini player above the tab bar (phone) or beside it (tablet) with the children's
// insets, the hide and show notifications, the "Play" presentation, rotation and the web-link routing.
#include <gtest/gtest.h>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/pending_changes.h"
#include "app/data/features/account.h"
#include "app/data/features/chapter_downloads.h"
#include "platform/media/remote_command_center.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/container.h"
#include "platform/uikit/control.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/window.h"
#include "tests/app/shell/shell_fixture.h"
#include "tests/support/loopback_server.h"
#include "tools/catalogue-server/wav.h"

using namespace app;

namespace shelltest {
namespace {

class TabBarTest : public ShellTest {};

double bottomInset(const platform::ViewController& child) { return child.additionalSafeAreaInsets().bottom; }

TEST_F(TabBarTest, FiveTabsEachInItsNavigationController) {
  signedIn_ = true;
  launch();
  ASSERT_EQ(tabs().viewControllers().size(), 5u);
  const std::vector<std::string> titles = {"Favorites", "Catalog", "Collections", "Search", "Settings"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto* navigation = dynamic_cast<app::PLNavigationController*>(tabs().viewControllers()[i].get());
    ASSERT_TRUE(navigation) << i;
    EXPECT_EQ(navigation->viewControllers().front().get(), &root(i));
    EXPECT_EQ(navigation->tabBarItem().title, titles[i]);
  }
  // A person switches tabs by their buttons.
  ASSERT_TRUE(person_->tapIdentifier("Tab.2"));
  EXPECT_EQ(tabs().selectedIndex(), 2u);
  EXPECT_EQ(person_->findByTitle("Root 2") != nullptr, true);
}

TEST_F(TabBarTest, TheNavigationControllerAsksItsTopScreenAboutTheStatusBar) {
  class Hiding : public platform::ViewController {
   public:
    bool prefersStatusBarHidden() const override { return true; }
  };
  auto navigation = std::make_shared<app::PLNavigationController>(std::make_shared<platform::ViewController>());
  EXPECT_FALSE(navigation->prefersStatusBarHidden());
  navigation->pushViewController(std::make_shared<Hiding>(), false);
  EXPECT_TRUE(navigation->prefersStatusBarHidden());
}

TEST_F(TabBarTest, TheLoginDialogComesAtTheFirstAppearanceAndThenOnceADay) {
  launch();
  const auto start = static_cast<std::int64_t>(clock_->now());
  EXPECT_EQ(dialogsMade_, 1);
  EXPECT_TRUE(tabs().presentedViewController());
  EXPECT_EQ(defaults_->integerForKey(app::kLaunchDialogTimeKey), start);

  clock_->advance(86399);
  EXPECT_FALSE(tabs().shouldShowLaunchDialog()) << "a second before the day is over";
  EXPECT_EQ(defaults_->integerForKey(app::kLaunchDialogTimeKey), start);
  clock_->advance(1);
  EXPECT_TRUE(tabs().shouldShowLaunchDialog()) << "exactly a day later";
  EXPECT_EQ(defaults_->integerForKey(app::kLaunchDialogTimeKey), start + 86400);
}

TEST_F(TabBarTest, SignedInADueDayRewritesTheTimeWithoutADialog) {
  signedIn_ = true;
  launch();
  EXPECT_EQ(dialogsMade_, 0);
  EXPECT_FALSE(tabs().presentedViewController());
  EXPECT_EQ(defaults_->integerForKey(app::kLaunchDialogTimeKey), static_cast<std::int64_t>(clock_->now()));
}

// An account signed out because the server refused its session: the listener is told so, and that the
// device keeps what it has; a refusal that signed nobody out is the catalogue's to tell, not the tabs'.
TEST_F(TabBarTest, AnAccountSignedOutByARefusedSessionIsToldSo) {
  signedIn_ = true;
  launch();
  ASSERT_FALSE(tabs().presentedViewController());
  auto& center = platform::NotificationCenter::defaultCenter();
  center.post(kPLSessionRefusedNotification, {}, {{kPLSessionRefusedSignedOutKey, false}});
  EXPECT_FALSE(tabs().presentedViewController());
  center.post(kPLSessionRefusedNotification, {}, {{kPLSessionRefusedSignedOutKey, true}});
  auto alert = std::dynamic_pointer_cast<platform::AlertController>(tabs().presentedViewController());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Signed out");
  EXPECT_NE(alert->message().find("signed out"), std::string::npos) << alert->message();
  EXPECT_NE(alert->message().find("on this device are kept"), std::string::npos) << alert->message();
}

// A chapter that cannot be played is told wherever the listener is, also over the tabs (a book's page,
// a list, with the mini player still showing the chapter), with the player screen's alert; a failure
// while that alert stands adds no second one over it.
TEST_F(TabBarTest, AChapterThatFailsToPlayIsToldOverTheTabs) {
  signedIn_ = true;
  launch();
  auto book = makeBook(12, {{.link = "/files/12/missing.wav", .served = false}});
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackError));
  settle();
  auto alert = std::dynamic_pointer_cast<platform::AlertController>(tabs().presentedViewController());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Playback failed");
  EXPECT_EQ(alert->message(), "Unable to play chapter.  The server answered with HTTP status 404.")
      << "what the server answered";
  ASSERT_FALSE(tabs().miniPlayer()->isHidden());
  auto title = person_->findByIdentifierAs<platform::Label>(app::kMiniPlayerTitleIdentifier);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "Book 12 - Chapter 1");
  EXPECT_FALSE(player_->isPlaying());

  player_->play();
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackError, 2));
  settle();
  EXPECT_EQ(tabs().presentedViewController(), alert);
  EXPECT_FALSE(alert->presentedViewController());
}

// A book whose chapters failed to download is told wherever the listener is: over the tabs, and over
// the player screen when that covers them; the alert names the book and says how to fetch the rest.
TEST_F(TabBarTest, ABookWhoseChaptersFailedToDownloadIsToldWhereverTheListenerIs) {
  signedIn_ = true;
  launch();
  auto book = makeBook(13, 2, 4);
  auto& center = platform::NotificationCenter::defaultCenter();
  // A whole-book download is also tried again at the next launch; chapters asked for one by one are not.
  // A chapter the server refused for good ended the book's download: the alert says so, and why. Chapters
  // that this run asks for again by itself (cut on their way) are said to be tried again now.
  // Chapters whose links cannot be asked for are not offered the download button, which cannot fetch
  // them: alone, they are said to be beyond downloading; beside others, the button is for the others.
  const struct {
    bool takenUpAtLaunch;
    bool triedAgainNow;
    const char* reason;
    const char* title;
    const char* message;
    std::int64_t unfetchable = 0, fetchable = 0;
    bool noRoom = false;
  } cases[] = {
      {true, false, nullptr, "Download incomplete",
       "Some chapters of \"Book 13\" could not be downloaded. Tap the download button on the book's page "
       "to fetch the missing chapters; they are also tried again when the app next starts."},
      {false, false, nullptr, "Download incomplete",
       "Some chapters of \"Book 13\" could not be downloaded. Tap the download button on the book's page "
       "to fetch the missing chapters."},
      {true, true, nullptr, "Download interrupted",
       "Some chapters of \"Book 13\" stopped on their way. They are tried again now, by themselves, until "
       "they arrive; the chapters that arrived are kept."},
      {false, true, nullptr, "Download interrupted",
       "Some chapters of \"Book 13\" stopped on their way. They are tried again now, by themselves, until "
       "they arrive; the chapters that arrived are kept."},
      {false, false, "chapter 2 is not on the server (HTTP 404)", "Download stopped",
       "\"Book 13\" cannot be downloaded whole: chapter 2 is not on the server (HTTP 404). Its download has "
       "stopped; the chapters that arrived are kept."},
      {false, false, nullptr, "Download incomplete",
       "Some chapters of \"Book 13\" cannot be downloaded: their links cannot be fetched. The chapters "
       "that arrived are kept.",
       2, 0},
      {false, false, nullptr, "Download incomplete",
       "Some chapters of \"Book 13\" could not be downloaded. Tap the download button on the book's page "
       "to fetch the others; those whose links cannot be fetched cannot be downloaded.",
       1, 2},
      // A full storage is said as such, with what the listener can do, whatever else the notice says.
      {true, true, nullptr, "Storage full",
       "Some chapters of \"Book 13\" could not be downloaded: the device's storage is full. Free some space "
       "(delete downloads of books you have heard, or other files); the missing chapters are then downloaded "
       "by themselves. The chapters that arrived are kept.",
       0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    platform::Dictionary info{{kPLDownloadFailedTakenUpAtLaunchKey, c.takenUpAtLaunch},
                              {kPLDownloadFailedTriedAgainNowKey, c.triedAgainNow}};
    if (c.reason) info.set(kPLDownloadFailedReasonKey, platform::Value(c.reason));
    if (c.noRoom) info.set(kPLDownloadFailedNoRoomKey, platform::Value(true));
    if (c.unfetchable > 0) {
      info.set(kPLDownloadFailedUnfetchableKey, platform::Value(c.unfetchable));
      info.set(kPLDownloadFailedFetchableKey, platform::Value(c.fetchable));
    }
    center.post(kPLDownloadFailedNotification, book, std::move(info));
    settle();
    auto alert = std::dynamic_pointer_cast<platform::AlertController>(tabs().presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), c.title);
    EXPECT_EQ(alert->message(), c.message);
    ASSERT_TRUE(person_->tapAlertAction("OK"));
    settle();
    EXPECT_FALSE(tabs().presentedViewController());
  }

  playUntilStarted(book);
  settle();
  ASSERT_TRUE(person_->tap(*tabs().miniPlayer()->titleLabel()));
  settle();
  auto playerScreen = tabs().presentedViewController();
  ASSERT_TRUE(std::dynamic_pointer_cast<app::PLNavigationController>(playerScreen));
  center.post(kPLDownloadFailedNotification, book);
  settle();
  EXPECT_EQ(tabs().presentedViewController(), playerScreen);
  auto overPlayer = std::dynamic_pointer_cast<platform::AlertController>(playerScreen->presentedViewController());
  ASSERT_TRUE(overPlayer);
  EXPECT_EQ(overPlayer->alertTitle(), "Download incomplete");
}

// A change the server refused for good is told once, naming what was changed; a list deleted on
// another device says so.
TEST_F(TabBarTest, AChangeTheServerRefusedForGoodIsTold) {
  signedIn_ = true;
  launch();
  auto& center = platform::NotificationCenter::defaultCenter();
  const struct {
    const char* kind;
    const char* name;
    int status;
    const char* message;
  } cases[] = {
      {"list", "Road trip", 410, "The list \"Road trip\" was deleted on another of your devices, so your change to it was not kept."},
      {"list", "Theirs", 403, "The Pelloran server did not accept your change to the list \"Theirs\"."},
      {"favorite", "Book 13", 404, "The Pelloran server did not accept your change to \"Book 13\"."},
      {"displayName", nullptr, 400, "The Pelloran server did not accept one of your changes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    platform::Dictionary info{{"kind", c.kind}, {"key", "K"}, {"status", c.status}};
    if (c.name) info.set("name", c.name);
    center.post(app::kPLChangeRefusedNotification, {}, std::move(info));
    settle();
    auto alert = std::dynamic_pointer_cast<platform::AlertController>(tabs().presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), "Change not kept");
    EXPECT_EQ(alert->message(), c.message);
    ASSERT_TRUE(person_->tapAlertAction("OK"));
    settle();
    EXPECT_FALSE(tabs().presentedViewController());
  }
}

// The tabs say once that they listen, so that the refusals held since the launch are told to them.
TEST_F(TabBarTest, TheTabsSayOnceThatTheyListen) {
  signedIn_ = true;
  launch();
  EXPECT_EQ(screensListened_, 1);
}

// A home that cannot be written is said at the first screen, naming the folder, the system's reason and
// what to do, instead of the login dialog; a link that names nothing is said with the links that do.
TEST_F(TabBarTest, AHomeThatCannotBeWrittenAndALinkToNothingAreSaidInWords) {
  homeUnwritable_ = "Not a directory";
  launch();
  auto alert = std::dynamic_pointer_cast<platform::AlertController>(tabs().presentedViewController());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Your data cannot be kept");
  EXPECT_EQ(alert->message(), "Pelloran cannot write to its folder " + platform::Container::root() +
                                  " (Not a directory). Nothing you do is kept, and the catalogue cannot be shown. Set "
                                  "PELLORAN_HOME to a folder you can write to, or make this one writable, then start "
                                  "Pelloran again.");
  EXPECT_EQ(dialogsMade_, 0);
  ASSERT_TRUE(person_->tapAlertAction("OK"));
  settle();
  // Said once a run: the store's stop during it adds nothing.
  platform::NotificationCenter::defaultCenter().post(kPLStoreUnavailableNotification);
  settle();
  EXPECT_FALSE(tabs().presentedViewController());

  tabs().showLinkNotUnderstood("/nothing/here");
  settle();
  alert = std::dynamic_pointer_cast<platform::AlertController>(tabs().presentedViewController());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Link not understood");
  EXPECT_EQ(alert->message(), "Pelloran has nothing to open for /nothing/here. A link opens a book (/book/<number>), "
                              "an author (/author/<name>) or a collection (/collection/<key>).");
}

// A launch whose home cannot be written and whose saved sign-in was lost tells both, one after the
// other, and offers no login dialog.
TEST_F(TabBarTest, ASignInLostAtALaunchThatCannotKeepDataIsToldAfterThatToo) {
  homeUnwritable_ = "Read-only file system";
  identityNotice_ = "The sign-in saved on this device could not be read.";
  launch();
  auto alert = std::dynamic_pointer_cast<platform::AlertController>(tabs().presentedViewController());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Your data cannot be kept");
  ASSERT_TRUE(person_->tapAlertAction("OK"));
  settle();
  alert = std::dynamic_pointer_cast<platform::AlertController>(tabs().presentedViewController());
  ASSERT_TRUE(alert) << "the lost sign-in is told too";
  EXPECT_EQ(alert->message(), "The sign-in saved on this device could not be read.");
  EXPECT_FALSE(identityNotice_);
  EXPECT_EQ(dialogsMade_, 0);
}

// A store that stops keeping during the run is said as a launch over such a home says it, over
// whatever is shown, once a run.
TEST_F(TabBarTest, AStoreThatStopsDuringTheRunIsSaidOnceAsALaunchSaysIt) {
  signedIn_ = true;
  launch();
  ASSERT_FALSE(tabs().presentedViewController());
  homeUnwritable_ = "Input/output error";
  for (int notice = 0; notice < 2; ++notice) {
    platform::NotificationCenter::defaultCenter().post(kPLStoreUnavailableNotification);
    settle();
    auto alert = std::dynamic_pointer_cast<platform::AlertController>(tabs().presentedViewController());
    if (notice > 0) {
      EXPECT_FALSE(alert) << "told once a run";
      continue;
    }
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), "Your data cannot be kept");
    EXPECT_NE(alert->message().find(" (Input/output error). Nothing you do is kept"), std::string::npos)
        << alert->message();
    ASSERT_TRUE(person_->tapAlertAction("OK"));
    settle();
  }
}

TEST_F(TabBarTest, WithoutAChapterTheMiniPlayerStaysHiddenAndNoInsetChanges) {
  signedIn_ = true;
  launch();
  ASSERT_TRUE(tabs().miniPlayer());
  EXPECT_TRUE(tabs().miniPlayer()->isHidden());
  platform::NotificationCenter::defaultCenter().post(kPLPlayerPlaybackPaused);
  settle();
  EXPECT_TRUE(tabs().miniPlayer()->isHidden());
  for (const auto& child : tabs().viewControllers()) EXPECT_EQ(child->additionalSafeAreaInsets(), platform::EdgeInsets{});
}

TEST_F(TabBarTest, PlayingShowsTheMiniPlayerAboveThePhoneTabBar) {
  signedIn_ = true;
  launch();
  auto book = makeBook(11, 2, 4);
  playUntilStarted(book);
  settle();
  auto bar = tabs().miniPlayer();
  ASSERT_FALSE(bar->isHidden());
  const double tabBarHeight = tabs().tabBar()->frame().size.height;
  EXPECT_EQ(bar->frame(), (platform::Rect{0, 812 - 50 - tabBarHeight, 375, 50}));
  for (const auto& child : tabs().viewControllers()) EXPECT_DOUBLE_EQ(bottomInset(*child), 50);
  auto title = person_->findByIdentifierAs<platform::Label>(app::kMiniPlayerTitleIdentifier);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "Book 11 - Chapter 1");

  // Position reports move only the progress on a phone.
  platform::NotificationCenter::defaultCenter().post(kPLPlayerPosition, std::make_shared<platform::Value>(2.0));
  EXPECT_NEAR(bar->progressBar()->progress(), 0.5, 1e-6);
  platform::NotificationCenter::defaultCenter().post(kPLPlayerBufferingStart);
  EXPECT_TRUE(bar->activityIndicator()->isAnimating());
  platform::NotificationCenter::defaultCenter().post(kPLPlayerBufferingEnd);
  EXPECT_FALSE(bar->activityIndicator()->isAnimating());
}

// The account that listened leaves (a sign-out, a session the server forgot): the player lets go of
// its book, and the mini player goes with it, giving the tabs back the room it took.
TEST_F(TabBarTest, WhenTheAccountLeavesTheMiniPlayerLetsGoOfItsBook) {
  signedIn_ = true;
  launch();
  playUntilStarted(makeBook(12, 2, 30));
  settle();
  ASSERT_FALSE(tabs().miniPlayer()->isHidden());
  platform::NotificationCenter::defaultCenter().post(kPLAccountLeavingNotification, {}, {{kPLAccountLeavingUIDKey, 7}});
  settle();
  EXPECT_TRUE(tabs().miniPlayer()->isHidden());
  for (const auto& child : tabs().viewControllers()) EXPECT_DOUBLE_EQ(bottomInset(*child), 0);
}

// While another book's chapter loads, the mini player's play/pause (and space, the toggle command) sets
// whether it plays once ready, and the button shows that wish; paused when it comes, it waits.
TEST_F(TabBarTest, WhileAChapterLoadsTheMiniPlayersButtonSetsAndShowsWhetherItPlaysWhenReady) {
  signedIn_ = true;
  launch();
  auto chapters = testsupport::LoopbackServer::startHTTP();
  chapters->route("/held/1.wav", {.body = catalogue::makeToneWav(30, kSampleRate), .contentType = "audio/wav", .held = true});
  playUntilStarted(makeBook(11, 1, 30));
  auto held = makeBook(13, {{.link = chapters->url("/held/1.wav"), .served = false}});
  player_->playBook(held);
  ASSERT_TRUE(pumpUntil([&] { return chapters->requestCount() > 0; }));
  auto bar = tabs().miniPlayer();
  auto shows = [&](const std::string& image) {
    return person_->runUntil([&] { return platform::imageName(bar->playPauseButton()->imageForState(platform::StateNormal)) == image; });
  };
  EXPECT_TRUE(shows("pause")) << "chosen to be heard";
  auto& toggle = platform::RemoteCommandCenter::sharedCommandCenter().togglePlayPauseCommand();
  struct Step {
    const char* what;
    std::function<void()> press;
    bool wantsSound;
  };
  const Step steps[] = {
      {"tap", [&] { ASSERT_TRUE(person_->tap(*bar->playPauseButton())); }, false},
      {"space", [&] { (void)toggle.send({}); }, true},
      {"tap", [&] { ASSERT_TRUE(person_->tap(*bar->playPauseButton())); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.press();
    EXPECT_EQ(player_->userIsPlaying(), step.wantsSound);
    EXPECT_TRUE(shows(step.wantsSound ? "pause" : "play"));
    EXPECT_TRUE(player_->isLoading());
    EXPECT_FALSE(player_->isPlaying()) << "the first book's sound is not resumed";
  }

  chapters->release("/held/1.wav");
  ASSERT_TRUE(pumpUntil([&] {
    auto item = player_->currentItem();
    return item && item->status() == platform::PlayerItem::Status::ReadyToPlay;
  }));
  settle();
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_TRUE(shows("play"));
  ASSERT_TRUE(person_->tap(*bar->playPauseButton()));
  ASSERT_TRUE(pumpUntil([&] { return player_->isPlaying(); }));
  EXPECT_TRUE(shows("pause"));
}

TEST_F(TabBarTest, AfterHideTheMiniPlayerStaysHiddenUntilShow) {
  signedIn_ = true;
  launch();
  playUntilStarted(makeBook(11, 2, 4));
  settle();
  ASSERT_FALSE(tabs().miniPlayer()->isHidden());
  auto& center = platform::NotificationCenter::defaultCenter();
  center.post(app::kHideMiniPlayerNotification);
  EXPECT_TRUE(tabs().hidePlayer());
  EXPECT_TRUE(tabs().miniPlayer()->isHidden());
  const double tabBarHeight = tabs().tabBar()->frame().size.height;
  for (const auto& child : tabs().viewControllers()) EXPECT_DOUBLE_EQ(bottomInset(*child), tabBarHeight);

  center.post(kPLPlayerPlaybackStarted);
  center.post(kPLPlayerNewChapter);
  tabs().view()->setNeedsLayout();
  settle();
  EXPECT_TRUE(tabs().miniPlayer()->isHidden()) << "playback reports and layout passes leave it hidden";

  center.post(app::kShowMiniPlayerNotification);
  EXPECT_FALSE(tabs().hidePlayer());
  EXPECT_FALSE(tabs().miniPlayer()->isHidden());
  for (const auto& child : tabs().viewControllers()) EXPECT_DOUBLE_EQ(bottomInset(*child), 50);
}

TEST_F(TabBarTest, TappingTheMiniPlayerPresentsThePlayerScreenFullScreen) {
  signedIn_ = true;
  launch();
  playUntilStarted(makeBook(11, 2, 4));
  settle();
  auto bar = tabs().miniPlayer();
  ASSERT_TRUE(person_->tap(*bar->titleLabel()));
  settle();
  ASSERT_EQ(players_.size(), 1u);
  auto presented = std::dynamic_pointer_cast<app::PLNavigationController>(tabs().presentedViewController());
  ASSERT_TRUE(presented);
  EXPECT_EQ(presented->viewControllers().front(), players_.front());
  EXPECT_EQ(presented->modalPresentationStyle(), platform::ModalPresentationStyle::FullScreen);

  // Back from the player screen: a fresh mini player, shown again.
  tabs().dismissViewControllerAnimated(false);
  settle();
  EXPECT_NE(tabs().miniPlayer(), bar);
  EXPECT_FALSE(tabs().miniPlayer()->isHidden());
  EXPECT_FALSE(bar->superview()) << "the old bar left the view";
}

TEST_F(TabBarTest, OnATabletTheMiniPlayerTakesTheRightThirdOfTheTabBarRow) {
  signedIn_ = true;
  launch(true);
  playUntilStarted(makeBook(11, 2, 4));
  settle();
  auto bar = tabs().miniPlayer();
  ASSERT_FALSE(bar->isHidden());
  EXPECT_DOUBLE_EQ(bar->frame().origin.x, 683);
  EXPECT_DOUBLE_EQ(bar->frame().size.width, 341);
  EXPECT_DOUBLE_EQ(bar->frame().origin.y, tabs().tabBar()->frame().origin.y);
  EXPECT_DOUBLE_EQ(tabs().tabBar()->frame().size.width, 682);
  for (const auto& child : tabs().viewControllers()) EXPECT_DOUBLE_EQ(bottomInset(*child), 0) << "no inset on a tablet";
  settle();
  EXPECT_FALSE(tabs().view()->needsLayout()) << "narrowing the tab bar asks for no further layout pass";
  EXPECT_DOUBLE_EQ(tabs().tabBar()->frame().size.width, 682);

  platform::NotificationCenter::defaultCenter().post(app::kHideMiniPlayerNotification);
  EXPECT_DOUBLE_EQ(tabs().tabBar()->frame().size.width, 1024);
  EXPECT_TRUE(bar->isHidden());
  platform::NotificationCenter::defaultCenter().post(app::kShowMiniPlayerNotification);
  EXPECT_DOUBLE_EQ(tabs().tabBar()->frame().size.width, 682);
}

TEST_F(TabBarTest, AfterARotationTheMiniPlayerComesBackInItsNewPlace) {
  signedIn_ = true;
  launch();
  playUntilStarted(makeBook(11, 2, 4));
  settle();
  window_->transitionToSize(platform::Size{812, 375});
  settle();
  auto bar = tabs().miniPlayer();
  EXPECT_FALSE(bar->isHidden());
  const double tabBarHeight = tabs().tabBar()->frame().size.height;
  EXPECT_EQ(bar->frame(), (platform::Rect{0, 375 - 50 - tabBarHeight, 812, 50}));

  // Hidden before the rotation: hidden after it.
  platform::NotificationCenter::defaultCenter().post(app::kHideMiniPlayerNotification);
  window_->transitionToSize(platform::Size{375, 812});
  settle();
  EXPECT_TRUE(tabs().miniPlayer()->isHidden());
}

TEST_F(TabBarTest, WebLinksGoToTheirTabs) {
  signedIn_ = true;
  launch();
  // A deep stack on tab 1.
  auto deeper = std::make_shared<LinkScreen>("Deeper");
  tab(1).pushViewController(deeper, false);
  tabs().setSelectedIndex(3);

  tabs().showDetailsForBookId(platform::Value(1001));
  EXPECT_EQ(tabs().selectedIndex(), 1u);
  EXPECT_EQ(tab(1).viewControllers().size(), 2u) << "a book opens on top of the stack";
  EXPECT_EQ(deeper->links, (std::vector<std::string>{"book:1001"}));

  tabs().showBooksForAuthor("Jane Austen");
  EXPECT_EQ(tab(1).viewControllers().size(), 1u) << "an author link returns the tab to its root";
  EXPECT_EQ(root(1).links, (std::vector<std::string>{"author:Jane Austen"}));

  tab(2).pushViewController(std::make_shared<LinkScreen>("List"), false);
  tabs().openCollection("a%20b");
  EXPECT_EQ(tabs().selectedIndex(), 2u);
  EXPECT_EQ(tab(2).viewControllers().size(), 1u);
  EXPECT_EQ(root(2).links, (std::vector<std::string>{"collection:a%20b"}));
}

}  // namespace
}  // namespace shelltest
