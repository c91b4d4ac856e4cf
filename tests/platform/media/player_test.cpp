/*
 * Checks the player and its items against a three-second WAV file while the test decides how time
 * passes. Items load through the main queue, and the playback position follows the manual clock,
 * so a test first pumps until an item is ready, then advances and compares exact positions. The
 * fixture gathers end-of-item notifications in `ended_`, which lets a test prove both that an end
 * was reported and that none was.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include "media_test_support.h"
#include "platform/media/player.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/exception.h"
#include "platform/media/media_error.h"
#include "platform/notifications/notification_center.h"

#include <fstream>

namespace {

using namespace media_test;
using platform::MediaTime;
using platform::Player;
using platform::PlayerItem;

constexpr int kRate = 8000;

class PlayerTest : public ManualClockTest {
 protected:
  void SetUp() override {
    // The manual clock has to be in place before a test creates items or players.
    ManualClockTest::SetUp();
    writePatternFile(wavPath(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, 3 * kRate);  // 3 s
    // No sender is named, so the ends of all items are collected, whichever player they belong to.
    endToken_ = platform::NotificationCenter::defaultCenter().addObserverForName(
        std::string(platform::AVPlayerItemDidPlayToEndTimeNotification), nullptr, nullptr,
        [this](const platform::Notification& notification) { ended_.push_back(notification.objectAs<PlayerItem>()); });
  }
  void TearDown() override {
    // The notification center is shared and the handler captures `this`, so it must be removed
    // before the fixture is destroyed.
    platform::NotificationCenter::defaultCenter().removeObserver(endToken_);
    ManualClockTest::TearDown();
  }
  std::filesystem::path wavPath() const { return folder_.path("three-seconds.wav"); }
  double now(const std::shared_ptr<Player>& player) const { return player->currentTime().seconds(); }

  TemporaryFolder folder_;
  platform::ObserverToken endToken_ = 0;
  std::vector<std::shared_ptr<PlayerItem>> ended_;
};

TEST_F(PlayerTest, NewItemReportsUnknownFirstAndBecomesReadyLater) {
  auto item = PlayerItem::create(platform::URLAsset::create(fileURL(wavPath())));
  std::vector<std::string> reports;
  const unsigned options = platform::KeyValueObservingOptionNew | platform::KeyValueObservingOptionInitial;
  for (const char* key : {"status", "playbackBufferEmpty", "playbackLikelyToKeepUp", "loadedTimeRanges"}) {
    // Captures a raw pointer: a shared one would let the item own a closure that owns the item,
    // and it would never be freed.
    item->addObserver(key, options, [&reports, item = item.get()](const std::string& keyPath) {
      if (keyPath == "status") reports.push_back("status=" + std::to_string(static_cast<int>(item->status())));
      if (keyPath == "playbackBufferEmpty") reports.push_back(std::string("empty=") + (item->isPlaybackBufferEmpty() ? "1" : "0"));
      if (keyPath == "playbackLikelyToKeepUp") reports.push_back(std::string("keepUp=") + (item->isPlaybackLikelyToKeepUp() ? "1" : "0"));
      if (keyPath == "loadedTimeRanges") reports.push_back("ranges=" + std::to_string(item->loadedTimeRanges().size()));
    });
  }
  // The Initial option calls each observer during registration, which gives these four reports
  // before the main queue has been pumped.
  EXPECT_EQ(reports, (std::vector<std::string>{"status=0", "empty=1", "keepUp=0", "ranges=0"}));
  ASSERT_TRUE(pumpUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
  // The status may change before the other keys do, so the remaining reports are drained before
  // the whole sequence is compared.
  drainMainQueue();
  EXPECT_EQ(reports, (std::vector<std::string>{"status=0", "empty=1", "keepUp=0", "ranges=0", "status=1", "ranges=1", "empty=0",
                                               "keepUp=1"}));
  EXPECT_DOUBLE_EQ(item->duration().seconds(), 3.0);
  ASSERT_EQ(item->loadedTimeRanges().size(), 1u);
  EXPECT_DOUBLE_EQ(item->loadedTimeRanges()[0].duration.seconds(), 3.0);
  EXPECT_EQ(item->audioTimePitchAlgorithm(), platform::AVAudioTimePitchAlgorithmTimeDomain);
}

TEST_F(PlayerTest, RemovedObserverIsNotCalledAgain) {
  auto item = PlayerItem::create(platform::URLAsset::create(fileURL(wavPath())));
  int calls = 0;
  const auto token = item->addObserver("status", platform::KeyValueObservingOptionNew, [&calls](const std::string&) { ++calls; });
  // Removed before the main queue is pumped. The status does change afterwards, so zero calls
  // prove the removal and not a lack of news.
  item->removeObserver(token);
  ASSERT_TRUE(pumpUntil([&] { return item->status() == PlayerItem::Status::ReadyToPlay; }));
  EXPECT_EQ(calls, 0);
}

struct RateCase {
  const char* name;
  float rate;
  bool mp3;
};

class PlayerRates : public PlayerTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PlayerRates, PositionFollowsTheClockAtTheRateUntilTheEnd) {
  std::filesystem::path path = wavPath();
  if (GetParam().mp3) {
    writeToneWav(folder_.path("tone.wav"), 44100, 2, 3 * 44100);
    encodeMp3(folder_.path("tone.wav"), folder_.path("tone.mp3"), 128);
    path = folder_.path("tone.mp3");
  }
  auto item = readyItem(path);
  // The MP3 holds 132300 frames of sound, which is not a whole number of 1152-sample MP3 frames.
  // Exactly three seconds therefore means that the encoder's padding is not counted.
  ASSERT_DOUBLE_EQ(item->duration().seconds(), 3.0);
  auto player = Player::create(item);
  EXPECT_EQ(now(player), 0);
  advance(1.0);
  EXPECT_EQ(now(player), 0) << "paused: time stands";

  const float rate = GetParam().rate;
  player->setRate(rate);
  double elapsed = 0;
  // Stops one step short of the end. At rate 2 the end lies at 1.5 s, so the loop leaves off at
  // 1.25 s and position 2.5; at rate 0.5 it leaves off at 5.75 s and position 2.875.
  while (elapsed + 0.25 < 3.0 / rate) {
    advance(0.25);
    elapsed += 0.25;
    EXPECT_NEAR(now(player), elapsed * rate, 1e-6);
    EXPECT_EQ(player->rate(), rate);
  }
  EXPECT_TRUE(ended_.empty());
  // Half a second passes the end at each tested rate; at rate 2 it would lead to 3.5, so the
  // position must be held at 3.
  advance(0.5);
  EXPECT_DOUBLE_EQ(now(player), 3.0);
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_EQ(ended_[0], item);
  EXPECT_EQ(player->rate(), 0) << "the player pauses at the end";
  // More time after the end must neither move the position nor send a second notification.
  advance(1.0);
  EXPECT_DOUBLE_EQ(now(player), 3.0);
  EXPECT_EQ(ended_.size(), 1u);
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Rates, PlayerRates,
                         ::testing::Values(RateCase{"WavHalf", 0.5f, false}, RateCase{"WavNormal", 1.0f, false},
                                           RateCase{"WavDouble", 2.0f, false}, RateCase{"Mp3Half", 0.5f, true},
                                           RateCase{"Mp3Normal", 1.0f, true}, RateCase{"Mp3Double", 2.0f, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerTest, RateChangeKeepsThePositionAndGoesOnAtTheNewSpeed) {
  auto player = Player::create(readyItem(wavPath()));
  player->play();
  advance(1.0);
  player->setRate(2.0f);
  // The new rate must count from here on. Applied to the whole second already played, it would
  // make the position jump to 2.
  EXPECT_DOUBLE_EQ(now(player), 1.0);
  advance(0.5);
  EXPECT_DOUBLE_EQ(now(player), 2.0);
  player->pause();
  // Five more seconds would run past the end if the pause did not hold.
  advance(5.0);
  EXPECT_DOUBLE_EQ(now(player), 2.0);
  EXPECT_TRUE(ended_.empty());
}

TEST_F(PlayerTest, SeekIsClampedToTheItemAndLaterSeeksSupersedeEarlierOnes) {
  auto player = Player::create(readyItem(wavPath()));
  struct SeekCase {
    double target;
    double expected;
  };
  // Targets before the start and after the end are pulled to 0 and 3. Each seek is awaited before
  // the next begins, so none is superseded and all finish with true.
  for (const SeekCase& seek : {SeekCase{-5, 0}, SeekCase{100, 3}, SeekCase{1.25, 1.25}, SeekCase{3, 3}, SeekCase{0, 0}}) {
    std::optional<bool> finished;
    player->seekToTime(MediaTime::makeWithSeconds(seek.target, 600), [&finished](bool done) { finished = done; });
    // Read before the main queue is pumped: the new position shows at once, whereas the completion
    // is waited for below.
    EXPECT_DOUBLE_EQ(now(player), seek.expected) << seek.target;
    ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }));
    EXPECT_TRUE(*finished);
  }
  std::vector<bool> results;
  player->seekToTime(MediaTime::make(1, 1), [&results](bool done) { results.push_back(done); });
  // Issued while the first seek still has its completion pending, so that one must report false,
  // and do so before this one reports true.
  player->seekToTime(MediaTime::make(2, 1), [&results](bool done) { results.push_back(done); });
  ASSERT_TRUE(pumpUntil([&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  player->play();
  advance(0.5);
  // Playback goes on from the target of the second seek: 2 + 0.5.
  EXPECT_DOUBLE_EQ(now(player), 2.5);
}

TEST_F(PlayerTest, PeriodicObserverFiresOnItsGridOfItemTimeAndOnStartStopAndJumps) {
  auto player = Player::create(readyItem(wavPath()));
  std::vector<double> times;
  // The interval is one second of item time, not of clock time. With no queue given, the calls are
  // expected on the main thread.
  const auto token = player->addPeriodicTimeObserverForInterval(MediaTime::make(1, 1), nullptr, [&times](MediaTime time) {
    EXPECT_TRUE(platform::isMainThread());
    times.push_back(time.seconds());
  });
  player->setRate(2.0f);
  drainMainQueue();
  EXPECT_EQ(times, (std::vector<double>{0}));  // playback started
  // Each step covers half a second of the item at rate 2, so the positions are 0.5, 1, 1.5, 2 and
  // 2.5, and only 1 and 2 lie on the grid.
  for (int step = 0; step < 5; ++step) advance(0.25);
  EXPECT_EQ(times, (std::vector<double>{0, 1, 2}));
  player->pause();
  drainMainQueue();
  EXPECT_EQ(times, (std::vector<double>{0, 1, 2, 2.5}));  // stopped
  player->seekToTime(MediaTime::make(1, 4));
  drainMainQueue();
  EXPECT_EQ(times, (std::vector<double>{0, 1, 2, 2.5, 0.25}));  // jumped
  player->removeTimeObserver(token);
  player->play();
  // Runs from 0.25 to 1.25 and so passes the grid point at 1, which a remaining observer would
  // report.
  advance(1.0);
  EXPECT_EQ(times.size(), 5u);
}

TEST_F(PlayerTest, BoundaryObserverFiresWhenPlaybackPassesItsTimes) {
  auto player = Player::create(readyItem(wavPath()));
  int crossings = 0;
  // The boundary lies at 3/2, or 1.5 s: the first advance stops short of it at 1, and the second
  // passes it on the way to 2.
  player->addBoundaryTimeObserverForTimes({MediaTime::make(3, 2)}, nullptr, [&crossings] { ++crossings; });
  player->play();
  advance(1.0);
  EXPECT_EQ(crossings, 0);
  advance(1.0);
  EXPECT_EQ(crossings, 1);
  player->seekToTime(MediaTime::zero());  // jumping back over it is no crossing
  player->seekToTime(MediaTime::make(2, 1));
  drainMainQueue();
  EXPECT_EQ(crossings, 1);
  // Seeking does not stop playback, so the next second runs from 1 to 2 and crosses the boundary
  // again; the observer is not used up by its first call.
  player->seekToTime(MediaTime::make(1, 1));
  advance(1.0);
  EXPECT_EQ(crossings, 2);
}

TEST_F(PlayerTest, ReplacingTheItemKeepsTheRateAndLeavesTheOldItemWhereItWas) {
  auto first = readyItem(wavPath());
  auto second = readyItem(wavPath());
  auto player = Player::create(first);
  player->setVolume(0.3f);
  EXPECT_FLOAT_EQ(player->volume(), 0.3f);
  player->play();
  advance(0.5);
  player->replaceCurrentItemWithPlayerItem(second);
  EXPECT_EQ(player->currentItem(), second);
  EXPECT_EQ(player->rate(), 1.0f);
  advance(0.5);
  // The new item starts from its own position 0 and has played half a second. Carrying over the
  // old position would give 1.
  EXPECT_DOUBLE_EQ(now(player), 0.5);
  EXPECT_DOUBLE_EQ(first->currentTime().seconds(), 0.5);
  // `second` is still the current item of `player`, so a second player must refuse it.
  EXPECT_THROW(Player::create(second), platform::Exception) << "an item plays in one player only";
  auto other = Player::create(first);
  EXPECT_EQ(other->currentItem(), first) << "a replaced item is free again";
  other->replaceCurrentItemWithPlayerItem(nullptr);
  player->replaceCurrentItemWithPlayerItem(nullptr);
  EXPECT_EQ(player->currentItem(), nullptr);
  // Without an item the time is invalid rather than zero, so callers can tell it from a position
  // at the start.
  EXPECT_FALSE(player->currentTime().isValid());
  advance(5.0);
  EXPECT_TRUE(ended_.empty());
}

TEST_F(PlayerTest, ItemThatIsNotReadyYetStartsWhenReady) {
  auto item = PlayerItem::create(platform::URLAsset::create(fileURL(wavPath())));
  auto player = Player::create(item);
  player->play();
  // Both the play request and the seek come before the item is ready and have to be kept until it
  // is.
  player->seekToTime(MediaTime::make(1, 1));
  EXPECT_EQ(item->status(), PlayerItem::Status::Unknown);
  advance(1.0);
  EXPECT_DOUBLE_EQ(now(player), 1.0) << "no time passes before the item is ready";
  ASSERT_TRUE(pumpUntil([&] { return item->status() == PlayerItem::Status::ReadyToPlay; }));
  advance(1.0);
  // Counts from the sought position: 1 + 1. The second that passed before the item was ready adds
  // nothing, or this would be 3.
  EXPECT_DOUBLE_EQ(now(player), 2.0);
}

TEST_F(PlayerTest, FailedItemReportsItsError) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // item opens the file.
  std::ofstream(folder_.path("broken.mp3")) << std::string(3000, 'z');
  auto item = PlayerItem::create(platform::URLAsset::create(fileURL(folder_.path("broken.mp3"))));
  auto player = Player::create(item);
  player->play();
  ASSERT_TRUE(pumpUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
  EXPECT_EQ(item->status(), PlayerItem::Status::Failed);
  ASSERT_TRUE(item->error().has_value());
  EXPECT_EQ(item->error()->code, platform::AVErrorFileFormatNotRecognized);
  // Play was requested before the failure, yet a failed item must not let the position move.
  advance(1.0);
  EXPECT_DOUBLE_EQ(now(player), 0);
}

}  // namespace
