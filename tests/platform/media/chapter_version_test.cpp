// The bytes of a remote asset are one version of its file: every answer after the first is checked
// against the version the held bytes are (entity tag and length), a continuing asset names that version
// in If-Range, an answer of another version fails the transfer and is never joined, and a transfer that
// fails leaves what arrived to be heard before its item fails.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media_test_support.h"
#include "platform/media/media_error.h"
#include "platform/media/player.h"
#include "tests/support/chapter_server.h"

namespace {

using namespace media_test;
using platform::Player;
using platform::PlayerItem;
using platform::URLAsset;
using testsupport::ChapterServer;

constexpr int kRate = 8000;
constexpr int kSeconds = 10;
// A 16-bit mono WAV: its 44-byte header, then 16000 bytes a second.
constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kBytesPerSecond = 2 * kRate;
// What arrives before the transfer stalls: the header and three seconds of sound.
constexpr std::size_t kBeforeStall = kHeaderBytes + 3 * kBytesPerSecond;
constexpr const char* kFirstTag = "\"first\"";

std::string rangeFrom(std::size_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

class ChapterVersionTest : public ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});  // plain HTTP on loopback
    writePatternFile(folder_.path("chapter.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kSeconds * kRate);
    std::ifstream in(folder_.path("chapter.wav"), std::ios::binary);
    first_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_EQ(first_.size(), kHeaderBytes + kSeconds * kBytesPerSecond);
    platform::URLAssetStreamingPolicy policy;
    policy.firstRetryDelaySeconds = 1;
    policy.longestRetryDelaySeconds = 4;
    policy.giveUpAfterSilentSeconds = 20;
    URLAsset::setStreamingPolicy(policy);
    server_.setVersion({first_, kFirstTag});
    server_.setAnswer({.stallAt = kBeforeStall});
  }
  void TearDown() override {
    server_.release();
    URLAsset::setStreamingPolicy(std::nullopt);
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    ManualClockTest::TearDown();
  }

  // The same length with other sound: the first version's sound turned by five seconds.
  std::string secondVersion() const {
    const std::size_t turn = 5 * kBytesPerSecond;
    return first_.substr(0, kHeaderBytes) + first_.substr(kHeaderBytes + turn) + first_.substr(kHeaderBytes, turn);
  }
  // One second shorter (the header says so), the same sound up to there.
  std::string shorterVersion() const {
    std::string shorter = first_.substr(0, first_.size() - kBytesPerSecond);
    const auto data = static_cast<std::uint32_t>(shorter.size() - kHeaderBytes);
    for (int b = 0; b < 4; ++b) {
      shorter[40 + b] = static_cast<char>((data >> (8 * b)) & 0xff);
      shorter[4 + b] = static_cast<char>(((data + 36) >> (8 * b)) & 0xff);
    }
    return shorter;
  }

  std::shared_ptr<URLAsset> chapterAsset() const { return URLAsset::create(*platform::URL::URLWithString(server_.url())); }
  // An item whose failures are counted, once what comes before the stall is there.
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
  static bool transferFailed(const std::shared_ptr<URLAsset>& asset, platform::Error* error = nullptr) {
    return asset->statusOfValueForKey(platform::AVAssetKeyPlayable, error) == platform::KeyValueStatus::Failed;
  }

  TemporaryFolder folder_;
  std::string first_;
  ChapterServer server_{{std::string(), kFirstTag}};
  int failures_ = 0;
};

// After three seconds arrived the transfer breaks off and is asked again from the first byte missing,
// naming the version held; the file has changed meanwhile. Whether the server ignores If-Range (a 206 of
// the new file) or honours it (the whole new file), nothing of the new version joins the bytes held: the
// transfer fails as a changed file, and the sound that arrived (the first version's) is what the item
// plays to its end before it fails. Taken up later from the first version again, the bytes held continue
// with exactly the first version's sound.
TEST_F(ChapterVersionTest, AnAnswerOfAnotherVersionIsNeverJoinedToTheBytesHeld) {
  struct Case {
    const char* name;
    bool shorter;  // the new version has another length (and the same tag); else another tag
    bool ignoresIfRange;
  };
  const Case cases[] = {
      {"another tag in a 206 that ignored If-Range", false, true},
      {"another length in a 206 that ignored If-Range", true, true},
      {"the whole new file, If-Range honoured", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setVersion({first_, kFirstTag});
    server_.setAnswer({.stallAt = kBeforeStall});
    failures_ = 0;
    const std::size_t before = server_.requestCount();
    auto asset = chapterAsset();
    auto item = stalledItem(asset);
    auto player = Player::create(item);
    player->play();
    advance(1);
    EXPECT_EQ(readSamples(asset, kRate, 0, 3 * kRate), patternSamples(0, 3 * kRate));

    server_.setVersion(c.shorter ? ChapterServer::Version{shorterVersion(), kFirstTag}
                                 : ChapterServer::Version{secondVersion(), "\"second\""});
    server_.setAnswer({.ignoresIfRange = c.ignoresIfRange});  // the stalled connection closes
    platform::Error error;
    ASSERT_TRUE(pumpUntil([&] { return transferFailed(asset, &error); }));
    EXPECT_TRUE(platform::isRemoteFileChangedError(error)) << error.description();
    drainMainQueue();
    EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << "two seconds of sound lie ahead";
    EXPECT_NEAR(loadedEnd(item), 3.0, 0.01) << "nothing was joined";
    advance(1.5);
    EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
    EXPECT_NEAR(player->currentTime().seconds(), 2.5, 0.01);
    advance(1);
    EXPECT_NEAR(player->currentTime().seconds(), 3.0, 0.01) << "the end of what arrived";
    ASSERT_TRUE(pumpUntil([&] { return item->status() == PlayerItem::Status::Failed; }));
    EXPECT_TRUE(platform::isRemoteFileChangedError(*item->error()));
    EXPECT_EQ(failures_, 1);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].range, std::nullopt);
    EXPECT_EQ(requests[before + 1].range, rangeFrom(kBeforeStall));
    EXPECT_EQ(requests[before + 1].ifRange, kFirstTag);
    EXPECT_EQ(requests[before + 1].status, c.ignoresIfRange ? 206 : 200);

    // The first version again: the held bytes go on with it, and the whole is the first version's sound.
    server_.setVersion({first_, kFirstTag});
    server_.setAnswer({});
    auto continuing = URLAsset::createContinuing(asset);
    auto again = PlayerItem::create(continuing);
    ASSERT_TRUE(pumpUntil([&] { return loadedEnd(again) == kSeconds; }));
    EXPECT_EQ(server_.requests().back().range, rangeFrom(kBeforeStall));
    EXPECT_EQ(server_.requests().back().ifRange, kFirstTag);
    EXPECT_EQ(readSamples(continuing, kRate, 0, kSeconds * kRate), patternSamples(0, kSeconds * kRate));
  }
}

// A server that names its versions with weak tags only (no Last-Modified): nothing can make a request
// for the rest conditional, so after the break the whole is asked for again, without Range or If-Range,
// and its start is checked against the bytes held. Unchanged, the held bytes go on with the rest and the
// sound is the first version's throughout; changed (another weak tag, or the same one kept), nothing of
// the new version is joined: the transfer fails as a changed file and what arrived plays to its end.
TEST_F(ChapterVersionTest, WithWeakTagsOnlyTheWholeIsAskedAgainAndJoinedOnlyWhenItIsTheSameVersion) {
  constexpr const char* kWeakFirst = "W/\"first\"";
  struct Case {
    const char* name;
    bool changed;
    const char* newTag;
  };
  const Case cases[] = {
      {"the same file", false, kWeakFirst},
      {"another file under another weak tag", true, "W/\"second\""},
      {"another file under the same weak tag", true, kWeakFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setVersion({first_, kWeakFirst});
    server_.setAnswer({.stallAt = kBeforeStall});
    failures_ = 0;
    const std::size_t before = server_.requestCount();
    auto asset = chapterAsset();
    auto item = stalledItem(asset);
    auto player = Player::create(item);
    player->play();
    advance(1);
    EXPECT_EQ(readSamples(asset, kRate, 0, 3 * kRate), patternSamples(0, 3 * kRate));

    server_.setVersion({c.changed ? secondVersion() : first_, c.newTag});
    server_.setAnswer({.ignoresIfRange = true});  // the stalled connection closes
    if (c.changed) {
      platform::Error error;
      ASSERT_TRUE(pumpUntil([&] { return transferFailed(asset, &error); }));
      EXPECT_TRUE(platform::isRemoteFileChangedError(error)) << error.description();
      drainMainQueue();
      EXPECT_NEAR(loadedEnd(item), 3.0, 0.01) << "nothing was joined";
      advance(1.5);
      EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << "what arrived plays first";
      advance(1);
      EXPECT_NEAR(player->currentTime().seconds(), 3.0, 0.01) << "the end of what arrived";
      ASSERT_TRUE(pumpUntil([&] { return item->status() == PlayerItem::Status::Failed; }));
      EXPECT_EQ(failures_, 1);
    } else {
      ASSERT_TRUE(pumpUntil([&] { return loadedEnd(item) == kSeconds; }));
      advance(4);
      EXPECT_NEAR(player->currentTime().seconds(), 5.0, 0.01) << "on past the break";
      EXPECT_EQ(failures_, 0);
    }
    if (!c.changed) {
      EXPECT_EQ(readSamples(asset, kRate, 0, kSeconds * kRate), patternSamples(0, kSeconds * kRate))
          << "the first version's sound throughout";
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before + 1].range, std::nullopt) << "the whole again";
    EXPECT_EQ(requests[before + 1].ifRange, std::nullopt) << "a weak tag never goes into If-Range";
    EXPECT_EQ(requests[before + 1].status, 200);
  }
}

// Refused after the bytes stopped, the asset fails; the file then changes. Played again, the continuing
// asset asks for the rest naming the version it holds, so the server sends the new file whole, and the
// continuing asset fails as a changed file instead of joining it. A new asset of the address is the new
// version from its first byte.
TEST_F(ChapterVersionTest, AContinuingAssetNamesTheVersionItHoldsAndFailsWhenTheFileChanged) {
  auto asset = chapterAsset();
  auto item = stalledItem(asset);
  server_.setAnswer({.refusal = 403});
  platform::Error error;
  ASSERT_TRUE(pumpUntil([&] { return transferFailed(asset, &error); }));
  EXPECT_NE(error.localizedFailureReason().find("403"), std::string::npos);

  const std::string second = secondVersion();
  server_.setVersion({second, "\"second\""});
  server_.setAnswer({});
  auto continuing = URLAsset::createContinuing(asset);
  bool loaded = false;
  continuing->loadValuesAsynchronouslyForKeys({"playable"}, [&loaded] { loaded = true; });
  ASSERT_TRUE(pumpUntil([&] { return transferFailed(continuing, &error); }));
  EXPECT_TRUE(platform::isRemoteFileChangedError(error)) << error.description();
  ASSERT_EQ(server_.requestCount(), 3u);
  EXPECT_EQ(server_.requests()[2].range, rangeFrom(kBeforeStall));
  EXPECT_EQ(server_.requests()[2].ifRange, kFirstTag) << "the version of the bytes it holds";
  EXPECT_EQ(server_.requests()[2].status, 200);

  auto fresh = chapterAsset();
  auto whole = PlayerItem::create(fresh);
  ASSERT_TRUE(pumpUntil([&] { return loadedEnd(whole) == kSeconds; }));
  EXPECT_EQ(server_.requests().back().range, std::nullopt);
  // Turned by five seconds: second 3 of the new version is second 8 of the first.
  EXPECT_EQ(readSamples(fresh, kRate, 3 * kRate, kRate), patternSamples(8 * kRate, kRate));
}

// A refusal while three seconds of sound are there and the position is at one second (a 403): the item
// stays ready, the sound plays on to
// the end of what arrived, also after a pause, and only then does the item fail, once.
TEST_F(ChapterVersionTest, WhatArrivedPlaysOutBeforeARefusalFailsTheItem) {
  struct Case {
    const char* name;
    ChapterServer::Answer refusal;
    std::int64_t code;
  };
  const Case cases[] = {
      {"a 403", {.refusal = 403}, platform::AVErrorServerIncorrectlyConfigured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setAnswer({.stallAt = kBeforeStall});
    failures_ = 0;
    const std::size_t before = server_.requestCount();
    auto asset = chapterAsset();
    auto item = stalledItem(asset);
    auto player = Player::create(item);
    player->play();
    advance(1);
    server_.setAnswer(c.refusal);
    ASSERT_TRUE(pumpUntil([&] { return transferFailed(asset); }));
    drainMainQueue();
    EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
    EXPECT_TRUE(player->rate() > 0);
    // Paused and played again in between: what arrived is still read.
    player->pause();
    advance(5);
    EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
    player->play();
    advance(1.9);
    EXPECT_NEAR(player->currentTime().seconds(), 2.9, 0.01);
    EXPECT_EQ(failures_, 0);
    advance(0.2);
    ASSERT_TRUE(pumpUntil([&] { return item->status() == PlayerItem::Status::Failed; }));
    EXPECT_NEAR(player->currentTime().seconds(), 3.0, 0.01);
    EXPECT_EQ(failures_, 1);
    EXPECT_EQ(item->error()->code, c.code);
    EXPECT_EQ(server_.requestCount(), before + 2) << "a refusal is not asked again";
  }
}

}  // namespace
