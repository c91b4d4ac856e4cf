// The mini player over a real player: hidden without a chapter, the title line and the cover following
// the chapter and the book, the play/pause images one main-queue turn after a refresh, the progress bar
// against the chapter's duration, the buffering veil, and the tap that goes to its delegate.
#include <gtest/gtest.h>

#include "platform/uikit/control.h"
#include "tests/app/shell/shell_fixture.h"

using namespace app;

namespace shelltest {
namespace {

using app::PLMiniPlayerView;

class RecordingHost : public app::PLMiniPlayerViewDelegate {
 public:
  void transitionToPlayView() override { ++transitions; }
  int transitions = 0;
};

class MiniPlayerTest : public ShellTest {};

TEST_F(MiniPlayerTest, WithoutAChapterTheBarHidesAndNothingElseChanges) {
  auto bar = PLMiniPlayerView::make(platform::Rect{0, 0, 375, 50}, player_);
  ASSERT_TRUE(bar->titleLabel());
  ASSERT_TRUE(bar->progressBar());
  ASSERT_EQ(bar->contentView()->frame(), bar->bounds()) << "the interface file's root fills the bar";
  bar->titleLabel()->setText("left as it was");
  bar->progressBar()->setProgress(0.25);
  bar->refresh();
  EXPECT_TRUE(bar->isHidden());
  EXPECT_EQ(bar->titleLabel()->text(), "left as it was");
  EXPECT_DOUBLE_EQ(bar->progressBar()->progress(), 0.25);
  EXPECT_TRUE(images_->requests.empty());
  EXPECT_EQ(bar->currentChapter(), nullptr);
}

TEST_F(MiniPlayerTest, TitleAndCoverFollowTheChapterAndTheBook) {
  auto first = makeBook(11, 3, 4);
  auto second = makeBook(12, 2, 4);
  playUntilStarted(first);
  auto bar = PLMiniPlayerView::make(platform::Rect{0, 0, 375, 50}, player_);
  bar->refresh();
  EXPECT_FALSE(bar->isHidden());
  EXPECT_EQ(bar->titleLabel()->text(), "Book 11 - Chapter 1");
  ASSERT_EQ(images_->requests.size(), 1u);
  EXPECT_TRUE(bar->coverImageView()->image());
  drainMainQueue();
  EXPECT_EQ(platform::imageName(bar->playPauseButton()->imageForState(platform::StateNormal)), "pause");

  // The next chapter of the same book: a new title line, the cover untouched.
  const auto cover = bar->coverImageView()->image();
  const int chapters = count(kPLPlayerNewChapter);
  player_->next();
  ASSERT_TRUE(waitFor(kPLPlayerNewChapter, chapters + 1));
  bar->refresh();
  EXPECT_EQ(bar->titleLabel()->text(), "Book 11 - Chapter 2");
  EXPECT_EQ(images_->requests.size(), 1u) << "no cover request within one book";
  EXPECT_EQ(bar->coverImageView()->image(), cover);

  // Another book: the cover is cleared, then loaded again.
  images_->clearOnRequest = true;
  player_->playBook(second);
  bar->refresh();
  EXPECT_EQ(bar->titleLabel()->text(), "Book 12 - Chapter 1");
  ASSERT_EQ(images_->requests.size(), 2u);
  EXPECT_FALSE(images_->hadImageAtRequest.back()) << "cleared before the new cover is asked for";

  // Paused: the play images, one turn after the refresh.
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  player_->pause();
  bar->refresh();
  drainMainQueue();
  EXPECT_EQ(platform::imageName(bar->playPauseButton()->imageForState(platform::StateNormal)), "play");
  EXPECT_EQ(platform::imageName(bar->playPauseButton()->imageForState(platform::StateDisabled)), "play_disabled");
}

TEST_F(MiniPlayerTest, ProgressIsThePositionOverTheChapterDuration) {
  auto bar = PLMiniPlayerView::make(platform::Rect{0, 0, 375, 50}, player_);
  bar->setPosition(platform::Value(3.0));
  EXPECT_DOUBLE_EQ(bar->progressBar()->progress(), 0.0) << "no duration known yet: an empty bar";

  playUntilStarted(makeBook(11, 1, 4));
  bar->setPosition(platform::Value(1.0));
  EXPECT_NEAR(bar->progressBar()->progress(), 0.25, 1e-6);
  bar->setPosition(platform::Value(4.0));
  EXPECT_NEAR(bar->progressBar()->progress(), 1.0, 1e-6);
}

TEST_F(MiniPlayerTest, BufferingShowsTheVeilAndTheSpinner) {
  auto bar = PLMiniPlayerView::make(platform::Rect{0, 0, 375, 50}, player_);
  bar->showBuffering(true);
  EXPECT_FALSE(bar->activityIndicator()->isHidden());
  EXPECT_TRUE(bar->activityIndicator()->isAnimating());
  EXPECT_FALSE(bar->imageOverlay()->isHidden());
  bar->showBuffering(false);
  EXPECT_TRUE(bar->activityIndicator()->isHidden());
  EXPECT_FALSE(bar->activityIndicator()->isAnimating());
  EXPECT_TRUE(bar->imageOverlay()->isHidden());
}

TEST_F(MiniPlayerTest, ATapAnywhereAsksTheHostAndNothingHappensWithoutOne) {
  playUntilStarted(makeBook(11, 1, 4));
  auto window = std::make_shared<platform::Window>(platform::Rect{0, 0, 375, 812});
  auto screen = std::make_shared<platform::ViewController>();
  window->setRootViewController(screen);
  window->makeKeyAndVisible();
  auto bar = PLMiniPlayerView::make(platform::Rect{0, 700, 375, 50}, player_);
  screen->view()->addSubview(bar);
  bar->refresh();
  platform::Person person(window, clock_);
  auto host = std::make_shared<RecordingHost>();
  bar->setDelegate(host);
  ASSERT_TRUE(person.tap(*bar->titleLabel()));
  EXPECT_EQ(host->transitions, 1);
  host.reset();
  EXPECT_TRUE(person.tap(*bar->titleLabel())) << "the host has gone: the tap does nothing";
  // The play/pause button is the bar's own control: it pauses rather than opening the player.
  ASSERT_TRUE(person.tap(*bar->playPauseButton()));
  EXPECT_TRUE(pumpUntil([&] { return !player_->isPlaying(); }));
}

}  // namespace
}  // namespace shelltest
