/*
 * Checks that an asset reads its duration, track format and playability from real audio, and gives
 * the reason when the source is bad. The tests write a file into a temporary folder, make an asset
 * from its URL, ask for keys asynchronously and pump until the handler has run; only then do they
 * read the loaded values. Two parameterised suites hold the good formats and the failures, and
 * single tests cover an encoded MP3 and several loads on one asset. Expected durations are whole
 * sample counts over the sample rate, so they are compared exactly.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <fstream>

#include "media_test_support.h"
#include "platform/media/media_error.h"
#include "platform/media/url_asset.h"

namespace {

using namespace media_test;
using platform::KeyValueStatus;
using platform::URLAsset;

const std::vector<std::string> kKeys{"playable", "duration"};

// Loads the asset's keys and waits for the handler.
void load(const std::shared_ptr<URLAsset>& asset) {
  std::atomic<bool> done{false};
  asset->loadValuesAsynchronouslyForKeys(kKeys, [&done] { done = true; });
  ASSERT_TRUE(pumpUntil([&done] { return done.load(); }));
}

struct FormatCase {
  const char* name;
  int sndfileFormat;
  std::uint32_t formatID;
};

class AssetFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AssetFormats, LoadsPlayableAndExactDurationAndTrackFormat) {
  TemporaryFolder folder;
  const auto path = folder.path(std::string("a.") + GetParam().name);
  // 33075 frames at 22050 Hz are exactly 1.5 s. With two channels the file holds 66150 samples, so
  // a duration that counted samples rather than frames would come out twice as long.
  writePatternFile(path, GetParam().sndfileFormat, 22050, 2, 33075);
  auto asset = URLAsset::create(fileURL(path));
  // Creating the asset does not load its keys: until a load is asked for, the status is Unknown
  // and the duration invalid.
  EXPECT_EQ(asset->statusOfValueForKey("playable", nullptr), KeyValueStatus::Unknown);
  EXPECT_FALSE(asset->duration().isValid());

  load(asset);
  EXPECT_EQ(asset->statusOfValueForKey("playable", nullptr), KeyValueStatus::Loaded);
  EXPECT_EQ(asset->statusOfValueForKey("duration", nullptr), KeyValueStatus::Loaded);
  EXPECT_TRUE(asset->isPlayable());
  EXPECT_EQ(asset->duration().value, 33075);
  EXPECT_EQ(asset->duration().timescale, 22050);
  EXPECT_DOUBLE_EQ(asset->duration().seconds(), 1.5);

  const auto tracks = asset->tracksWithMediaType(platform::AVMediaTypeAudio);
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(tracks[0]->formatDescriptions().size(), 1u);
  const auto description = tracks[0]->formatDescriptions()[0].streamBasicDescription();
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->sampleRate, 22050);
  EXPECT_EQ(description->channelsPerFrame, 2u);
  EXPECT_EQ(description->formatID, GetParam().formatID);
  EXPECT_EQ(tracks[0]->asset(), asset);
}

// The case name is both the file extension and the test name suffix, so it must keep to characters
// googletest allows in names.
INSTANTIATE_TEST_SUITE_P(Sndfile, AssetFormats,
                         ::testing::Values(FormatCase{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0x6C70636D},
                                           FormatCase{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0x666C6163},
                                           FormatCase{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0x766F7262}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(URLAssetTest, Mp3FromLameHasTheEncodedDurationToTheSample) {
  TemporaryFolder folder;
  // 110250 samples at 44100 Hz are 2.5 s, but MP3 frames at this rate hold 1152 samples: the tone
  // needs at least 96 frames, or 110592 samples. A duration taken from whole frames would
  // therefore be too long.
  writeToneWav(folder.path("tone.wav"), 44100, 1, 110250);
  encodeMp3(folder.path("tone.wav"), folder.path("tone.mp3"), 64);
  auto asset = URLAsset::create(fileURL(folder.path("tone.mp3")));
  load(asset);
  ASSERT_EQ(asset->statusOfValueForKey("duration", nullptr), KeyValueStatus::Loaded);
  // The encoder's delay and padding are in its info frame, so the decoder gives back exactly the input.
  EXPECT_EQ(asset->duration().value, 110250);
  EXPECT_EQ(asset->duration().timescale, 44100);
  EXPECT_EQ(asset->tracksWithMediaType(platform::AVMediaTypeAudio)[0]->formatDescriptions()[0].streamBasicDescription()->formatID,
            0x2E6D7033u);
}

struct FailureCase {
  const char* name;
  std::string content;  // written to the file; empty: no file at all
  std::string url;      // used instead of the file when set
  std::string domain;
  std::int64_t code;
};

class AssetFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AssetFailures, FailTheKeysWithTheReason) {
  TemporaryFolder folder;
  const auto path = folder.path("audio.mp3");
  if (!GetParam().content.empty()) std::ofstream(path) << GetParam().content;
  const auto url = GetParam().url.empty() ? fileURL(path) : *platform::URL::URLWithString(GetParam().url);
  auto asset = URLAsset::create(url);
  load(asset);
  platform::Error error;
  EXPECT_EQ(asset->statusOfValueForKey("playable", &error), KeyValueStatus::Failed);
  EXPECT_EQ(error.domain, GetParam().domain);
  EXPECT_EQ(error.code, GetParam().code);
  EXPECT_FALSE(asset->isPlayable());
  EXPECT_TRUE(asset->tracksWithMediaType(platform::AVMediaTypeAudio).empty());
}

// NotAudio and TooShort are both saved under an .mp3 name, so the content and not the extension
// must decide the failure. The ftp address parses as a URL, so its error comes from the load and
// not from building the URL.
INSTANTIATE_TEST_SUITE_P(
    Errors, AssetFailures,
    ::testing::Values(FailureCase{"MissingFile", "", "", std::string(platform::NSURLErrorDomain), platform::NSURLErrorFileDoesNotExist},
                      FailureCase{"NotAudio", std::string(4000, 'x'), "", std::string(platform::AVFoundationErrorDomain),
                                  platform::AVErrorFileFormatNotRecognized},
                      FailureCase{"TooShort", "ab", "", std::string(platform::AVFoundationErrorDomain),
                                  platform::AVErrorFileFormatNotRecognized},
                      FailureCase{"UnsupportedScheme", "", "ftp://example.org/a.mp3", std::string(platform::NSURLErrorDomain),
                                  platform::NSURLErrorUnsupportedURL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(URLAssetTest, UnknownKeyFailsAndHandlerRunsOnceForSeveralLoads) {
  TemporaryFolder folder;
  writePatternFile(folder.path("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 800);
  auto asset = URLAsset::create(fileURL(folder.path("a.wav")));
  std::atomic<int> calls{0};
  // Two loads are started back to back, the second for a key the first already covers; each must
  // answer through its own handler, which brings the count to 2.
  asset->loadValuesAsynchronouslyForKeys(kKeys, [&calls] { ++calls; });
  asset->loadValuesAsynchronouslyForKeys({"duration"}, [&calls] { ++calls; });
  ASSERT_TRUE(pumpUntil([&calls] { return calls == 2; }));
  platform::Error error;
  // This key was in no load, yet its status is Failed with an error and not Unknown.
  EXPECT_EQ(asset->statusOfValueForKey("lyrics", &error), KeyValueStatus::Failed);
  EXPECT_EQ(error.code, platform::AVErrorUnknown);
  // A load asked for after the asset loaded answers too.
  asset->loadValuesAsynchronouslyForKeys(kKeys, [&calls] { ++calls; });
  EXPECT_TRUE(pumpUntil([&calls] { return calls == 3; }));
}

}  // namespace
