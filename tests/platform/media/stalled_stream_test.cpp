// A chapter whose bytes stop coming: the transfer is asked again from the first byte missing, with a
// backoff of its own, until the server refuses it or stays silent past the policy's bound; an asset made
// to continue a failed one asks only for what it lacks.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media_test_support.h"
#include "platform/media/media_error.h"
#include "platform/media/player.h"
#include "platform/media/src/audio_sink.h"
#include "platform/net/url_session_configuration.h"
#include "tests/support/loopback_server.h"

namespace {

using namespace media_test;
using platform::Player;
using platform::PlayerItem;
using platform::URLAsset;

constexpr const char* kPath = "/stalling.wav";
constexpr int kRate = 8000;
constexpr int kSeconds = 10;
// A 16-bit mono WAV: its 44-byte header, then 16000 bytes a second.
constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kBytesPerSecond = 2 * kRate;
// What arrives before the stall: the header and three seconds of sound.
constexpr std::size_t kBeforeStall = kHeaderBytes + 3 * kBytesPerSecond;
// How long a silent connection is waited on here (the standard is far longer).
constexpr double kRequestTimeout = 2;

class StalledStreamTest : public ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});  // the loopback server speaks plain HTTP
    writePatternFile(folder_.path("chapter.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kSeconds * kRate);
    std::ifstream in(folder_.path("chapter.wav"), std::ios::binary);
    wav_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_EQ(wav_.size(), kHeaderBytes + kSeconds * kBytesPerSecond);
    platform::URLAssetStreamingPolicy policy;
    policy.configuration.setTimeoutIntervalForRequest(kRequestTimeout);
    policy.firstRetryDelaySeconds = 1;
    policy.longestRetryDelaySeconds = 4;
    policy.giveUpAfterSilentSeconds = 20;
    URLAsset::setStreamingPolicy(policy);
    // The first answer names its version (a strong ETag, so the rest may be asked for alone) and sends
    // what comes before the stall, then nothing for longer than the test.
    server_->route(kPath, {.body = wav_, .contentType = "audio/wav", .trickleBytes = kBeforeStall,
                           .trickleIntervalSeconds = 600, .supportsRanges = true});
  }
  void TearDown() override {
    URLAsset::setStreamingPolicy(std::nullopt);
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    ManualClockTest::TearDown();
  }

  // From now on the chapter's requests get this (the stalled one keeps stalling).
  void answerLaterRequests(std::optional<testsupport::ExactAnswer> rangeAnswer) {
    server_->route(kPath, {.body = wav_, .contentType = "audio/wav", .supportsRanges = true, .rangeAnswer = std::move(rangeAnswer)});
  }

  // An item of the chapter whose status reports are counted, once what came before the stall is there.
  std::shared_ptr<PlayerItem> stalledItem(const std::shared_ptr<URLAsset>& asset) {
    auto item = PlayerItem::create(asset);
    item->addObserver("status", platform::KeyValueObservingOptionNew, [this, item = item.get()](const std::string&) {
      if (item->status() == PlayerItem::Status::Failed) ++failures_;
    });
    EXPECT_TRUE(pumpUntil([&] { return item->status() == PlayerItem::Status::ReadyToPlay && loadedEnd(item) >= 2.99; }));
    return item;
  }
  static double loadedEnd(const std::shared_ptr<PlayerItem>& item) {
    return item->loadedTimeRanges().empty() ? 0 : item->loadedTimeRanges().back().end().seconds();
  }
  std::string url() const { return server_->url(kPath); }
  std::shared_ptr<URLAsset> chapterAsset() const { return URLAsset::create(*platform::URL::URLWithString(url())); }
  std::optional<std::string> rangeOf(std::size_t request) const { return server_->requests()[request].header("Range"); }

  TemporaryFolder folder_;
  std::string wav_;
  std::unique_ptr<testsupport::LoopbackServer> server_ = testsupport::LoopbackServer::startHTTP();
  int failures_ = 0;
};

// The connection goes silent for longer than the request time-out: the chapter is asked again from the
// byte where it stopped, the sound goes on from there, and nothing fails.
TEST_F(StalledStreamTest, ASilenceLongerThanTheRequestTimeoutIsTakenUpWhereTheBytesStopped) {
  auto asset = chapterAsset();
  auto item = stalledItem(asset);
  answerLaterRequests(std::nullopt);
  auto player = Player::create(item);
  player->play();
  advance(4);
  EXPECT_NEAR(player->currentTime().seconds(), 3.0, 0.01) << "the position waits at the end of what arrived";
  EXPECT_TRUE(item->isPlaybackBufferEmpty());

  // After the time-out the rest comes by a range request, at once: the player goes on by itself.
  ASSERT_TRUE(pumpUntil([&] { return item->isPlaybackLikelyToKeepUp(); }));
  ASSERT_TRUE(pumpUntil([&] { return loadedEnd(item) == kSeconds; }));
  advance(2);
  EXPECT_NEAR(player->currentTime().seconds(), 5.0, 0.01);
  EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
  EXPECT_EQ(failures_, 0);
  ASSERT_EQ(server_->requestCount(), 2u);
  EXPECT_EQ(rangeOf(0), std::nullopt);
  EXPECT_EQ(rangeOf(1), "bytes=" + std::to_string(kBeforeStall) + "-") << "only the bytes not held are asked again";
  // What plays across the stall is the chapter itself, not a byte lost or doubled.
  EXPECT_EQ(readSamples(asset, kRate, 2 * kRate, 2 * kRate), patternSamples(2 * kRate, 2 * kRate));
  EXPECT_EQ(readSamples(asset, kRate, 0, kSeconds * kRate), patternSamples(0, kSeconds * kRate));
}

// The server refuses the range request while the sound waits at the end of what arrived: the item fails
// once, with the server's answer, and nothing is asked again. An asset made to continue it later asks
// only for the bytes it lacks and is whole.
TEST_F(StalledStreamTest, ARefusedRangeFailsTheItemOnceAndAContinuingAssetAsksOnlyForTheRest) {
  auto asset = chapterAsset();
  auto item = stalledItem(asset);
  auto player = Player::create(item);
  player->play();
  clock_->advance(4);  // the clock alone: the stall's time-out is on real time
  drainMainQueue();
  EXPECT_NEAR(player->currentTime().seconds(), 3.0, 0.01);
  answerLaterRequests(testsupport::ExactAnswer{403, {}, "forbidden"});
  ASSERT_TRUE(pumpUntil([&] { return item->status() == PlayerItem::Status::Failed; }));
  ASSERT_TRUE(item->error().has_value());
  EXPECT_EQ(item->error()->code, platform::AVErrorServerIncorrectlyConfigured);
  EXPECT_NE(item->error()->localizedFailureReason().find("403"), std::string::npos);
  advance(60);
  EXPECT_EQ(failures_, 1) << "told once";
  ASSERT_EQ(server_->requestCount(), 2u) << "a refusal is not asked again";

  answerLaterRequests(std::nullopt);
  auto continuing = URLAsset::createContinuing(asset);
  EXPECT_EQ(continuing->url().absoluteString(), url());
  auto again = PlayerItem::create(continuing);
  ASSERT_TRUE(pumpUntil([&] { return loadedEnd(again) == kSeconds; }));
  EXPECT_EQ(again->status(), PlayerItem::Status::ReadyToPlay);
  ASSERT_EQ(server_->requestCount(), 3u);
  EXPECT_EQ(rangeOf(2), "bytes=" + std::to_string(kBeforeStall) + "-");
  EXPECT_EQ(readSamples(continuing, kRate, 0, kSeconds * kRate), patternSamples(0, kSeconds * kRate));
}

// Hears what the renderer renders, and keeps the test clock with it: each grain written moves the clock
// by the grain's length (and waits that long in real time, as an output without a server does).
class RecordingSink final : public platform::media::AudioSink {
 public:
  struct Heard {
    std::mutex mutex;
    std::vector<std::int16_t> samples;
  };
  RecordingSink(std::shared_ptr<Heard> heard, std::shared_ptr<platform::ManualClock> clock)
      : heard_(std::move(heard)), clock_(std::move(clock)) {}
  bool write(const std::int16_t* samples, std::size_t frames) override {
    {
      std::lock_guard lock(heard_->mutex);
      heard_->samples.insert(heard_->samples.end(), samples, samples + frames);
    }
    clock_->advance(static_cast<double>(frames) / kRate);
    return true;
  }
  bool keepsTime() const override { return false; }

 private:
  std::shared_ptr<Heard> heard_;
  std::shared_ptr<platform::ManualClock> clock_;
};

// The frame of the pattern whose samples `heard` starts with, if any. Away from a grain's cross-fade,
// a grain at the normal rate is the chapter's samples exactly.
std::optional<std::int64_t> patternFrameOf(const std::int16_t* heard, std::size_t count) {
  for (std::int64_t frame = 0; frame < kSeconds * kRate; ++frame) {
    bool all = true;
    for (std::size_t k = 0; k < count && all; ++k) {
      all = heard[k] == patternSample(frame + static_cast<std::int64_t>(k), 0);
    }
    if (all) return frame;
  }
  return std::nullopt;
}

// The bytes run dry while the chapter plays: silence stands in until they come back, and the sound then
// goes on from the very frame where it stopped, none skipped.
TEST_F(StalledStreamTest, TheSoundGoesOnFromWhereItStoppedWhenTheBytesComeBack) {
  auto heard = std::make_shared<RecordingSink::Heard>();
  platform::media::AudioSink::setFactory([heard, clock = clock_](const platform::media::PcmFormat&) {
    return std::make_unique<RecordingSink>(heard, clock);
  });
  struct Restore {
    ~Restore() { platform::media::AudioSink::setFactory(nullptr); }
  } restore;
  auto asset = chapterAsset();
  auto item = stalledItem(asset);
  // The rest is held back until the sound has run dry for a while.
  server_->route(kPath, {.body = wav_, .contentType = "audio/wav", .supportsRanges = true, .held = true});
  auto player = Player::create(item);
  player->play();
  const auto heardFrames = [&] {
    std::lock_guard lock(heard->mutex);
    return heard->samples.size();
  };
  ASSERT_TRUE(pumpUntil([&] { return heardFrames() >= 3 * kRate + kRate / 2; }, 60));
  server_->release(kPath);
  ASSERT_TRUE(pumpUntil([&] { return player->currentTime().seconds() >= 5; }, 60));
  player->pause();
  player.reset();
  std::vector<std::int16_t> samples;
  {
    std::lock_guard lock(heard->mutex);
    samples = heard->samples;
  }
  // The silence of the dry spell: the first run of more than a tenth of a second of zeros after sound.
  constexpr std::size_t kCompared = 64;
  constexpr std::size_t kDry = kRate / 10;
  constexpr std::size_t kFade = kRate / 50 / 4;  // a grain's cross-fade, out of silence
  std::size_t first = 0;
  while (first < samples.size() && samples[first] == 0) ++first;
  std::size_t dryFrom = first, dryTo = first;
  for (std::size_t i = first; i < samples.size(); ++i) {
    if (samples[i] != 0) continue;
    std::size_t end = i;
    while (end < samples.size() && samples[end] == 0) ++end;
    if (end - i > kDry) {
      dryFrom = i;
      dryTo = end;
      break;
    }
    i = end;
  }
  ASSERT_GT(dryFrom, first + kRate) << "sound, then the dry spell";
  // The dry spell is whole grains of silence; the grain after it fades in out of it, so its first
  // samples may be silent too.
  constexpr std::size_t kGrain = kRate / 50;
  const std::size_t resumed = dryFrom + (dryTo - dryFrom) / kGrain * kGrain;
  const std::size_t past = resumed + 2 * kFade;  // beyond the fade
  ASSERT_GT(samples.size(), past + kCompared) << "sound after it";
  const auto before = patternFrameOf(samples.data() + dryFrom - kCompared, kCompared);
  const auto after = patternFrameOf(samples.data() + past, kCompared);
  ASSERT_TRUE(before.has_value()) << "the chapter's own sound before";
  ASSERT_TRUE(after.has_value()) << "the chapter's own sound after";
  EXPECT_GE(*before + static_cast<std::int64_t>(kCompared), 3 * kRate - static_cast<std::int64_t>(kGrain))
      << "what had arrived was heard, up to its last grain";
  EXPECT_EQ(*after, *before + static_cast<std::int64_t>(kCompared + 2 * kFade))
      << "the sound goes on from the frame where it stopped";
}

// A busy server (503) is asked again at once, then after delays that double up to the longest; once no
// byte came for the policy's bound, the transfer fails with the last answer, and the item with it once
// the sound that arrived has been heard.
TEST_F(StalledStreamTest, ABusyServerIsAskedAgainWithABackoffUntilTheSilenceBound) {
  auto asset = chapterAsset();
  auto item = stalledItem(asset);
  answerLaterRequests(testsupport::ExactAnswer{503, {}, "busy"});
  // The stall's time-out, then the first range request at once; its answer schedules the next. Beside
  // it on the clock, all along: the silence's own look at the bound.
  ASSERT_TRUE(pumpUntil([&] { return server_->requestCount() == 2 && clock_->pendingCount() == 2; }));
  // Each next request after 1, 2, 4, 4, 4 s; the last wait is cut to the bound (20 s of silence).
  double silent = 0;
  for (double delay : {1.0, 2.0, 4.0, 4.0, 4.0, 4.0}) {
    const std::size_t before = server_->requestCount();
    advance(delay - 0.5);
    EXPECT_EQ(server_->requestCount(), before) << "asked again before " << delay << " s";
    advance(0.5);
    silent += delay;
    // Its answer schedules the next before the clock moves on.
    ASSERT_TRUE(pumpUntil([&] { return server_->requestCount() == before + 1 && clock_->pendingCount() == 2; }))
        << "after " << silent << " s";
  }
  EXPECT_EQ(silent, 19);
  EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << "waiting is no failure";
  advance(1);
  ASSERT_TRUE(pumpUntil([&] { return asset->statusOfValueForKey("playable", nullptr) == platform::KeyValueStatus::Failed; }));
  drainMainQueue();
  EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << "three seconds of sound to hear first";
  auto player = Player::create(item);
  player->play();
  advance(4);
  ASSERT_TRUE(pumpUntil([&] { return item->status() == PlayerItem::Status::Failed; }));
  EXPECT_EQ(failures_, 1);
  EXPECT_NE(item->error()->localizedFailureReason().find("503"), std::string::npos);
  EXPECT_EQ(server_->requestCount(), 8u);
  for (std::size_t request = 1; request < 8; ++request) {
    EXPECT_EQ(rangeOf(request), "bytes=" + std::to_string(kBeforeStall) + "-") << "request " << request;
  }
}

}  // namespace
