// A chapter whose bytes stop coming: the player shows it loading and goes on by itself when the bytes
// come back; a refusal fails it once, keeping the place where the sound stopped; Play then takes the
// chapter up there, asking only for the bytes it does not hold.
#include <string>

#include "platform/media/url_asset.h"
#include "player_fixture.h"
#include "tests/support/loopback_server.h"
#include "tools/catalogue-server/wav.h"

namespace playertest {
namespace {

constexpr const char* kPath = "/stall/1.wav";
constexpr double kChapterSeconds = 10;
// The chapter's WAV: a 44-byte header, then 16000 bytes a second.
constexpr std::size_t kHeaderBytes = 44;
constexpr int kRate = 8000;  // the fixture's sample rate
constexpr std::size_t kBytesPerSecond = 2 * kRate;
// Three seconds of sound arrive, then the connection goes silent.
constexpr std::size_t kBeforeStall = kHeaderBytes + 3 * kBytesPerSecond;

class StallTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    static_assert(kRate == kSampleRate);
    wav_ = catalogue::makeToneWav(kChapterSeconds, kSampleRate);
    ASSERT_EQ(wav_.size(), kHeaderBytes + static_cast<std::size_t>(kChapterSeconds) * kBytesPerSecond);
    // A silent connection is given up after two seconds here, so the suite does not wait a minute.
    platform::URLAssetStreamingPolicy policy;
    policy.configuration.setTimeoutIntervalForRequest(2);
    platform::URLAsset::setStreamingPolicy(policy);
    // The first answer names its version (a strong ETag), so the rest may be asked for alone.
    chapters_->route(kPath, {.body = wav_, .contentType = "audio/wav", .trickleBytes = kBeforeStall,
                             .trickleIntervalSeconds = 600, .supportsRanges = true});
  }

  // From now on the chapter's requests get this answer (the stalled one stays silent).
  void answerLaterRequests(std::optional<testsupport::ExactAnswer> rangeAnswer, bool held = false) {
    chapters_->route(kPath, {.body = wav_, .contentType = "audio/wav", .supportsRanges = true, .held = held,
                             .rangeAnswer = std::move(rangeAnswer)});
  }

  // Plays the chapter until the sound waits at the end of what arrived before the stall; requests after
  // the first get `rangeAnswer` (nothing: the range asked for).
  std::shared_ptr<PLBook> playIntoTheStall(std::optional<testsupport::ExactAnswer> rangeAnswer) {
    auto book = makeBook(71, {{.link = chapters_->url(kPath)}});
    makePlayer();
    player_->playBook(book);
    EXPECT_TRUE(waitFor(kPLPlayerPlaybackStarted));
    EXPECT_TRUE(pumpUntil([&] { return loadedSeconds() >= 2.99; }));
    answerLaterRequests(std::move(rangeAnswer));
    // The clock alone: the fixture's advance would wait for bytes that do not come.
    clock_->advance(4);
    drainMainQueue();
    EXPECT_NEAR(player_->currentTime().seconds(), 3.0, 0.01);
    EXPECT_TRUE(player_->isBuffering()) << "the stalled chapter shows it is loading";
    return book;
  }
  double loadedSeconds() const {
    auto item = player_->currentItem();
    return item && !item->loadedTimeRanges().empty() ? item->loadedTimeRanges().back().end().seconds() : 0;
  }
  std::optional<std::string> rangeOf(std::size_t request) const { return chapters_->requests()[request].header("Range"); }
  static std::string rangeFromTheStall() { return "bytes=" + std::to_string(kBeforeStall) + "-"; }

  std::string wav_;
  std::unique_ptr<testsupport::LoopbackServer> chapters_ = testsupport::LoopbackServer::startHTTP();
};

// The connection stays silent longer than the request time-out, then a range request is answered: the
// sound goes on from where it stopped, by itself, and nothing fails.
TEST_F(StallTest, AStalledChapterGoesOnByItselfWhereItStopped) {
  playIntoTheStall(std::nullopt);
  const int bufferingEnds = count(kPLPlayerBufferingEnd);
  ASSERT_TRUE(pumpUntil([&] { return count(kPLPlayerBufferingEnd) > bufferingEnds; }));
  EXPECT_FALSE(player_->isBuffering());
  advance(2);
  EXPECT_NEAR(player_->currentTime().seconds(), 5.0, 0.01) << "on from the place it stopped";
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(count(kPLPlayerPlaybackError), 0);
  EXPECT_EQ(count(kPLPlayerNewChapter), 1) << "the same item goes on";
  ASSERT_EQ(chapters_->requestCount(), 2u);
  EXPECT_EQ(rangeOf(0), std::nullopt);
  EXPECT_EQ(rangeOf(1), rangeFromTheStall());
}

// The server refuses the range request: the failure is told once and the place where the sound stopped
// is kept. Play after it takes the chapter up at that place, loading while only a range request for
// the bytes it lacks is on its way, and plays on when they come.
TEST_F(StallTest, AfterARefusalPlayStartsAtTheKeptPlaceWithARangeRequest) {
  auto book = playIntoTheStall(testsupport::ExactAnswer{403, {}, "forbidden"});
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackError));
  clock_->advance(60);
  drainMainQueue();
  EXPECT_EQ(count(kPLPlayerPlaybackError), 1) << "told once";
  EXPECT_FALSE(player_->isBuffering());
  ASSERT_EQ(chapters_->requestCount(), 2u) << "a refusal is not asked again";
  EXPECT_NEAR(book->currentPosition(), 3.0, 0.01) << "the place where the sound stopped";
  EXPECT_NEAR(placeOnDisk(71).position.doubleValue(), 3.0, 0.01);

  answerLaterRequests(std::nullopt, /*held=*/true);
  player_->play();
  ASSERT_TRUE(pumpUntil([&] { return chapters_->requestCount() == 3 && player_->currentItem(); }));
  EXPECT_EQ(rangeOf(2), rangeFromTheStall()) << "only the bytes it does not hold";
  ASSERT_TRUE(pumpUntil([&] { return player_->currentItem()->status() == platform::PlayerItem::Status::ReadyToPlay; }));
  drainMainQueue();
  EXPECT_NEAR(player_->currentTime().seconds(), 3.0, 0.01) << "at the kept place, not before it";
  EXPECT_TRUE(player_->isBuffering()) << "loading while the rest is on its way";

  chapters_->release(kPath);
  ASSERT_TRUE(pumpUntil([&] { return !player_->isBuffering(); }));
  advance(2);
  EXPECT_NEAR(player_->currentTime().seconds(), 5.0, 0.01);
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(count(kPLPlayerPlaybackError), 1);
  // A held request may have timed out on a loaded machine and been asked again: the same range.
  for (std::size_t request = 2; request < chapters_->requestCount(); ++request) {
    EXPECT_EQ(rangeOf(request), rangeFromTheStall()) << request;
  }
}

}  // namespace
}  // namespace playertest
