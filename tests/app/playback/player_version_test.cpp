// A chapter's bytes are one version of it. Cut after twenty seconds of sound and then refused, the
// chapter plays what arrived to its end before "Playback failed"; the chapter's file then changes on the
// server. Play asks for the rest naming the version held (If-Range), and whether the server honours
// that (the new file whole) or ignores it (a 206 of the new file), the chapter starts again from the new
// version's first byte at the listener's place: the sound the player reads is the new version's
// throughout, never the old one's start joined to the new one's rest.
#include <string>
#include <vector>

#include "platform/media/asset_reader.h"
#include "platform/media/url_asset.h"
#include "player_fixture.h"
#include "tests/support/chapter_server.h"

namespace playertest {
namespace {

using testsupport::ChapterServer;

constexpr int kRate = 8000;  // the fixture's sample rate
constexpr double kChapterSeconds = 30;
constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kBytesPerSecond = 2 * kRate;
// Twenty seconds of sound arrive, then the connection goes silent.
constexpr std::size_t kBeforeCut = kHeaderBytes + 20 * kBytesPerSecond;
// The second version is the first one's sound from ten seconds on.
constexpr std::int64_t kSecondVersionShift = 10 * kRate;

// The sample of frame `frame` of the first version; the second version's frame f is the first's f + 10 s.
std::int16_t sampleOf(std::int64_t frame) { return static_cast<std::int16_t>((frame * 7) % 60'001 - 30'000); }

// A mono 16-bit WAV of the chapter's length whose frame f carries sampleOf(f + shift).
std::string versionWav(std::int64_t shift) {
  const auto frames = static_cast<std::int64_t>(kChapterSeconds * kRate);
  const auto data = static_cast<std::uint32_t>(2 * frames);
  std::string bytes = "RIFF";
  auto le = [&bytes](std::uint32_t value, int count) {
    for (int b = 0; b < count; ++b) bytes.push_back(static_cast<char>((value >> (8 * b)) & 0xff));
  };
  le(36 + data, 4);
  bytes += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(kRate, 4);
  le(2 * kRate, 4);
  le(2, 2);
  le(16, 2);
  bytes += "data";
  le(data, 4);
  for (std::int64_t f = 0; f < frames; ++f) le(static_cast<std::uint16_t>(sampleOf(f + shift)), 2);
  return bytes;
}

std::vector<std::int16_t> expectedSamples(std::int64_t shift, std::int64_t from, std::int64_t frames) {
  std::vector<std::int16_t> samples;
  for (std::int64_t f = from; f < from + frames; ++f) samples.push_back(sampleOf(f + shift));
  return samples;
}

// The samples of the asset from frame `from`, read from its bytes as the waveform reads them.
std::vector<std::int16_t> readSamples(const std::shared_ptr<platform::URLAsset>& asset, std::int64_t from, std::int64_t frames) {
  platform::Error error;
  auto reader = platform::AssetReader::create(asset, &error);
  const auto tracks = asset->tracksWithMediaType(platform::AVMediaTypeAudio);
  if (!reader || tracks.empty()) return {};
  reader->setTimeRange({platform::MediaTime::make(from, kRate), platform::MediaTime::make(frames, kRate)});
  auto output = platform::AssetReaderTrackOutput::create(
      tracks[0], platform::Dictionary{{std::string(platform::AVFormatIDKey), platform::Value(0x6C70636D)},
                                      {std::string(platform::AVLinearPCMBitDepthKey), platform::Value(16)}});
  reader->addOutput(output);
  if (!reader->startReading()) return {};
  std::vector<std::int16_t> samples;
  while (auto buffer = output->copyNextSampleBuffer()) {
    const auto bytes = buffer->dataBuffer();
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    }
  }
  return samples;
}

class ChangedChapterTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    static_assert(kRate == kSampleRate);
    platform::URLAssetStreamingPolicy policy;
    policy.configuration.setTimeoutIntervalForRequest(2);
    platform::URLAsset::setStreamingPolicy(policy);
  }
  void TearDown() override {
    chapter_.release();
    PlayerTest::TearDown();
  }

  double loadedSeconds() const {
    auto item = player_->currentItem();
    return item && !item->loadedTimeRanges().empty() ? item->loadedTimeRanges().back().end().seconds() : 0;
  }
  std::shared_ptr<platform::URLAsset> playingAsset() const {
    auto item = player_->currentItem();
    return item ? item->asset() : nullptr;
  }

  const std::string first_ = versionWav(0);
  const std::string second_ = versionWav(kSecondVersionShift);
  ChapterServer chapter_{{first_, "\"v1\""}};
};

TEST_F(ChangedChapterTest, PlayAfterARefusalStartsAChangedChapterAgainWithTheNewVersionAtThePlace) {
  struct Case {
    const char* name;
    bool ignoresIfRange;
  };
  const Case cases[] = {{"If-Range honoured: the new file whole", false}, {"If-Range ignored: a 206 of the new file", true}};
  std::int64_t bookID = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chapter_.setVersion({first_, "\"v1\""});
    chapter_.setAnswer({.stallAt = kBeforeCut});
    const std::size_t before = chapter_.requestCount();
    posted_.clear();
    auto book = makeBook(++bookID, {{.seconds = kChapterSeconds, .link = chapter_.url()}});
    makePlayer();
    player_->playBook(book);
    ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
    ASSERT_TRUE(pumpUntil([&] { return loadedSeconds() >= 19.99; }));
    advance(5);
    EXPECT_EQ(readSamples(playingAsset(), 5 * kRate, kRate), expectedSamples(0, 5 * kRate, kRate));

    // Refused at five seconds: the fifteen seconds that arrived play out before the failure shows.
    chapter_.setAnswer({.refusal = 403});
    ASSERT_TRUE(pumpUntil([&] { return chapter_.requestCount() == before + 2; }));
    drainMainQueue();
    clock_->advance(14.5);
    drainMainQueue();
    EXPECT_NEAR(player_->currentTime().seconds(), 19.5, 0.01);
    EXPECT_TRUE(player_->isPlaying());
    EXPECT_EQ(count(kPLPlayerPlaybackError), 0) << "sound that arrived is still to be heard";
    clock_->advance(1);
    ASSERT_TRUE(waitFor(kPLPlayerPlaybackError));
    EXPECT_NEAR(book->currentPosition(), 20.0, 0.01) << "the place where the sound stopped";

    // The file changes on the server; OK, then Play.
    chapter_.setVersion({second_, "\"v2\""});
    chapter_.setAnswer({.ignoresIfRange = c.ignoresIfRange});
    player_->play();
    ASSERT_TRUE(pumpUntil([&] {
      auto item = player_->currentItem();
      return item && item->status() == platform::PlayerItem::Status::ReadyToPlay && loadedSeconds() >= kChapterSeconds &&
             player_->isPlaying() && !player_->isBuffering();
    }));
    EXPECT_NEAR(player_->currentTime().seconds(), 20.0, 0.01) << "at the listener's place";
    advance(1);
    EXPECT_NEAR(player_->currentTime().seconds(), 21.0, 0.01);
    // The sound read at the place, and from the first byte, is the new version's.
    EXPECT_EQ(readSamples(playingAsset(), 20 * kRate, kRate), expectedSamples(kSecondVersionShift, 20 * kRate, kRate));
    EXPECT_EQ(readSamples(playingAsset(), 0, kRate), expectedSamples(kSecondVersionShift, 0, kRate))
        << "nothing of the old version";
    EXPECT_EQ(count(kPLPlayerPlaybackError), 1) << "a changed chapter is no failure";

    const auto requests = chapter_.requests();
    ASSERT_EQ(requests.size(), before + 4);
    EXPECT_EQ(requests[before].range, std::nullopt);
    const std::string rest = "bytes=" + std::to_string(kBeforeCut) + "-";
    EXPECT_EQ(requests[before + 1].range, rest);
    EXPECT_EQ(requests[before + 1].status, 403);
    EXPECT_EQ(requests[before + 2].range, rest) << "Play asks only for the rest";
    EXPECT_EQ(requests[before + 2].ifRange, "\"v1\"") << "naming the version it holds";
    EXPECT_EQ(requests[before + 2].status, c.ignoresIfRange ? 206 : 200);
    EXPECT_EQ(requests[before + 3].range, std::nullopt) << "the new version from its first byte";
    EXPECT_EQ(requests[before + 3].entityTag, "\"v2\"");
    player_->pause();
  }
}

// A server that names its versions with weak tags only, cut after twenty seconds of sound while five
// were played: the chapter is asked for again whole (no Range, no If-Range). Unchanged, it plays on past
// the cut with the first version's sound; changed (same length), what arrived plays out and the chapter
// starts again with the new version at the listener's place, without an alert: the sound is never the
// old version's first twenty seconds followed by the new one's rest.
TEST_F(ChangedChapterTest, WithWeakTagsOnlyACutChapterIsNeverJoinedToAnotherVersion) {
  struct Case {
    const char* name;
    bool changed;
  };
  const Case cases[] = {{"the same file", false}, {"the file changed", true}};
  std::int64_t bookID = 95;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chapter_.setVersion({first_, "W/\"pv1\""});
    chapter_.setAnswer({.stallAt = kBeforeCut});
    const std::size_t before = chapter_.requestCount();
    posted_.clear();
    auto book = makeBook(++bookID, {{.seconds = kChapterSeconds, .link = chapter_.url()}});
    makePlayer();
    player_->playBook(book);
    ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
    ASSERT_TRUE(pumpUntil([&] { return loadedSeconds() >= 19.99; }));
    advance(5);
    const auto firstItem = player_->currentItem();

    if (c.changed) chapter_.setVersion({second_, "W/\"pv2\""});
    chapter_.setAnswer({.ignoresIfRange = true});  // the cut: the held connection closes
    ASSERT_TRUE(pumpUntil([&] { return chapter_.requestCount() == before + 2; }));
    if (c.changed) {
      drainMainQueue();
      clock_->advance(15.5);  // what arrived of the first version is heard out
      ASSERT_TRUE(pumpUntil([&] {
        auto item = player_->currentItem();
        return item && item != firstItem && item->status() == platform::PlayerItem::Status::ReadyToPlay &&
               loadedSeconds() >= kChapterSeconds && player_->isPlaying() && !player_->isBuffering();
      }));
      EXPECT_NEAR(player_->currentTime().seconds(), 20.0, 0.01) << "at the listener's place";
      EXPECT_EQ(readSamples(playingAsset(), 20 * kRate, kRate), expectedSamples(kSecondVersionShift, 20 * kRate, kRate));
      EXPECT_EQ(readSamples(playingAsset(), 0, kRate), expectedSamples(kSecondVersionShift, 0, kRate))
          << "nothing of the old version";
    } else {
      ASSERT_TRUE(pumpUntil([&] { return loadedSeconds() >= kChapterSeconds; }));
      advance(20);
      EXPECT_EQ(player_->currentItem(), firstItem);
      EXPECT_NEAR(player_->currentTime().seconds(), 25.0, 0.01) << "on past the cut";
      EXPECT_EQ(readSamples(playingAsset(), 0, static_cast<std::int64_t>(kChapterSeconds) * kRate),
                expectedSamples(0, 0, static_cast<std::int64_t>(kChapterSeconds) * kRate));
    }
    EXPECT_EQ(count(kPLPlayerPlaybackError), 0);
    const auto requests = chapter_.requests();
    ASSERT_GE(requests.size(), before + 2);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].range, std::nullopt) << i;
      EXPECT_EQ(requests[i].ifRange, std::nullopt) << i;
    }
    player_->pause();
  }
}

// The chapter changes while it plays (a server that ignores If-Range), is started again with the new
// version at the place, and changes once more: the second change shows "Playback failed", with the
// place kept, instead of starting the chapter again and again.
TEST_F(ChangedChapterTest, ASecondChangeWhileTheChapterStaysChosenFailsIt) {
  auto book = makeBook(90, {{.seconds = kChapterSeconds, .link = chapter_.url()}});
  chapter_.setAnswer({.stallAt = kBeforeCut});
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  ASSERT_TRUE(pumpUntil([&] { return loadedSeconds() >= 19.99; }));
  advance(5);

  chapter_.setVersion({second_, "\"v2\""});
  chapter_.setAnswer({.ignoresIfRange = true, .stallAt = kBeforeCut});
  ASSERT_TRUE(pumpUntil([&] { return chapter_.requestCount() == 2; }));
  drainMainQueue();
  const auto firstItem = player_->currentItem();
  clock_->advance(15.5);  // what arrived of the first version is heard out
  ASSERT_TRUE(pumpUntil([&] {
    auto item = player_->currentItem();
    return item && item != firstItem && item->status() == platform::PlayerItem::Status::ReadyToPlay &&
           loadedSeconds() >= 19.99;
  }));
  EXPECT_EQ(count(kPLPlayerPlaybackError), 0) << "the first change starts the chapter again";
  EXPECT_NEAR(player_->currentTime().seconds(), 20.0, 0.01);

  chapter_.setVersion({first_, "\"v3\""});
  chapter_.setAnswer({.ignoresIfRange = true});
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackError));
  drainMainQueue();
  EXPECT_EQ(count(kPLPlayerPlaybackError), 1);
  EXPECT_NEAR(book->currentPosition(), 20.0, 0.01);
  const auto requests = chapter_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].ifRange, "\"v1\"");
  EXPECT_EQ(requests[2].range, std::nullopt);
  EXPECT_EQ(requests[2].entityTag, "\"v2\"");
  EXPECT_EQ(requests[3].ifRange, "\"v2\"") << "the version the new bytes are";
  EXPECT_EQ(requests[3].entityTag, "\"v3\"");
}

}  // namespace
}  // namespace playertest
