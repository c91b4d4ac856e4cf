/*
 * Writes short audio files with known samples, reads them back as 16-bit PCM and checks which
 * frames come out. An asset must have its values loaded before a reader is made; then an output is
 * built from its first audio track, added to the reader, started and drained buffer by buffer
 * until none is left. The range cases compare samples exactly against the generated pattern, while
 * the MP3 case, being lossy, checks frame count, timestamps and loudness. The remaining cases
 * cover refused assets and settings, and a reader cancelled midway.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cstring>

#include "media_test_support.h"
#include "platform/foundation/exception.h"
#include "platform/media/asset_reader.h"
#include "platform/media/media_error.h"
#include "platform/media/url_asset.h"

namespace {

using namespace media_test;
using platform::AssetReader;
using platform::AssetReaderTrackOutput;
using platform::Dictionary;
using platform::MediaTime;
using platform::URLAsset;
using platform::Value;

constexpr int kRate = 8000;
constexpr int kChannels = 2;
constexpr std::int64_t kFrames = 8000 * 3;  // three seconds

// Starts the load and pumps until the callback has set the flag, since a reader is refused for an
// asset that was not loaded. A timeout is recorded as a failure, but the asset is still returned.
std::shared_ptr<URLAsset> loadedAsset(const std::filesystem::path& path) {
  auto asset = URLAsset::create(fileURL(path));
  std::atomic<bool> done{false};
  asset->loadValuesAsynchronouslyForKeys({"duration"}, [&done] { done = true; });
  EXPECT_TRUE(pumpUntil([&done] { return done.load(); }));
  return asset;
}

// The settings an output accepts. The refusal test starts from this dictionary and changes one
// entry at a time, so an entry changed here shifts what that test proves.
Dictionary pcmSettings() {
  return Dictionary{{"AVFormatIDKey", Value(0x6C70636D)},
                    {"AVLinearPCMBitDepthKey", Value(16)},
                    {"AVLinearPCMIsBigEndianKey", Value(false)},
                    {"AVLinearPCMIsFloatKey", Value(false)},
                    {"AVLinearPCMIsNonInterleaved", Value(false)}};
}

// Every sample the reader gives for `range`, decoded from the little-endian bytes.
std::vector<std::int16_t> readAll(const std::shared_ptr<URLAsset>& asset, std::optional<platform::TimeRange> range,
                                  AssetReader::Status* finalStatus = nullptr) {
  platform::Error error;
  auto reader = AssetReader::create(asset, &error);
  // EXPECT with a manual return, because the ASSERT macros return no value and so cannot be used
  // in a function that returns a vector.
  EXPECT_NE(reader, nullptr) << error.description();
  if (!reader) return {};
  // Set before reading starts. Without a range the reader keeps its default, which the WavWhole
  // case expects to be the whole file.
  if (range) reader->setTimeRange(*range);
  auto output = AssetReaderTrackOutput::create(asset->tracksWithMediaType(platform::AVMediaTypeAudio)[0], pcmSettings());
  output->setAlwaysCopiesSampleData(false);
  EXPECT_TRUE(reader->canAddOutput(output));
  reader->addOutput(output);
  EXPECT_TRUE(reader->startReading());
  std::vector<std::int16_t> samples;
  while (reader->status() == AssetReader::Status::Reading) {
    auto buffer = output->copyNextSampleBuffer();
    // A null buffer ends the loop whatever the status says; the caller learns through finalStatus
    // whether that was completion or something else.
    if (!buffer) break;
    const auto bytes = buffer->dataBuffer();
    // numSamples counts frames, not single values: with two channels of two bytes, 100 frames must
    // be 400 bytes.
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(buffer->numSamples()) * kChannels * 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      // Low byte first: 0x34, 0x12 becomes 0x1234. Going through the unsigned type brings back the
      // sign, so 0xFF, 0xFF is 65535 and then -1.
      samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    }
    // Must come after the decoding loop, as an invalidated buffer has no data left to give.
    buffer->invalidate();
    EXPECT_TRUE(buffer->dataBuffer().empty());
  }
  if (finalStatus) *finalStatus = reader->status();
  return samples;
}

// Interleaved samples of the half-open frame range [from, to). Frames 4000 to 14001 give 10001
// frames, so 20002 values.
std::vector<std::int16_t> expectedPattern(std::int64_t from, std::int64_t to) {
  std::vector<std::int16_t> samples;
  for (std::int64_t frame = from; frame < to; ++frame) {
    for (int channel = 0; channel < kChannels; ++channel) samples.push_back(patternSample(frame, channel));
  }
  return samples;
}

// One file format and time range, with the frames it must yield: firstFrame is included, endFrame
// is not.
struct RangeCase {
  const char* name;
  int sndfileFormat;
  std::optional<platform::TimeRange> range;
  std::int64_t firstFrame;
  std::int64_t endFrame;
};

class ReaderRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ReaderRanges, GivesExactlyTheSamplesOfTheRange) {
  TemporaryFolder folder;
  // WAV and FLAC are written under the same neutral extension, so the name does not tell the
  // reader which format it has.
  const auto path = folder.path("pattern.audio");
  writePatternFile(path, GetParam().sndfileFormat, kRate, kChannels, kFrames);
  auto asset = loadedAsset(path);
  AssetReader::Status status{};
  const auto samples = readAll(asset, GetParam().range, &status);
  EXPECT_EQ(status, AssetReader::Status::Completed);
  EXPECT_EQ(samples, expectedPattern(GetParam().firstFrame, GetParam().endFrame));
}

// Start and duration, not start and end: 4000 + 10001 gives the end frame 14001. The odd length
// would show up rounding to a block size.
const platform::TimeRange kMiddle{MediaTime::make(4000, kRate), MediaTime::make(10001, kRate)};
// Half a second at a coarser timescale, from 1.25 s.
const platform::TimeRange kOtherTimescale{MediaTime::make(125, 100), MediaTime::make(50, 100)};
// Two seconds in, for five seconds, would end at frame 56000; the reader must stop at the file's
// 24000 and still complete.
const platform::TimeRange kPastTheEnd{MediaTime::make(2, 1), MediaTime::make(5, 1)};

// The names become part of the test names, so they must be unique and use only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sndfile, ReaderRanges,
    ::testing::Values(RangeCase{"WavWhole", SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::nullopt, 0, kFrames},
                      RangeCase{"WavMiddle", SF_FORMAT_WAV | SF_FORMAT_PCM_16, kMiddle, 4000, 14001},
                      RangeCase{"WavOtherTimescale", SF_FORMAT_WAV | SF_FORMAT_PCM_16, kOtherTimescale, 10000, 14000},
                      RangeCase{"WavPastTheEnd", SF_FORMAT_WAV | SF_FORMAT_PCM_16, kPastTheEnd, 16000, kFrames},
                      RangeCase{"FlacMiddle", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kMiddle, 4000, 14001}),
    [](const auto& info) { return std::string(info.param.name); });

// 66150 frames are 1.5 s at 44100 Hz. MP3 codes blocks of 1152 frames, and 66150 is no multiple of
// that, so the exact count holds only if the padding is left out.
TEST(AssetReaderTest, Mp3GivesEveryFrameOfItsDuration) {
  TemporaryFolder folder;
  writeToneWav(folder.path("tone.wav"), 44100, 2, 66150);
  encodeMp3(folder.path("tone.wav"), folder.path("tone.mp3"), 128);
  auto asset = loadedAsset(folder.path("tone.mp3"));
  auto reader = AssetReader::create(asset, nullptr);
  auto output = AssetReaderTrackOutput::create(asset->tracksWithMediaType(platform::AVMediaTypeAudio)[0], pcmSettings());
  reader->addOutput(output);
  ASSERT_TRUE(reader->startReading());
  std::int64_t frames = 0;
  double loudest = 0;
  while (auto buffer = output->copyNextSampleBuffer()) {
    // Each buffer must start where the previous one ended, counted in frames from 0, so a gap or
    // overlap fails here.
    EXPECT_EQ(buffer->presentationTimeStamp().value, frames);
    frames += buffer->numSamples();
    const auto bytes = buffer->dataBuffer();
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      loudest = std::max(loudest, std::abs(static_cast<double>(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)))));
    }
  }
  EXPECT_EQ(reader->status(), AssetReader::Status::Completed);
  EXPECT_EQ(frames, 66150);
  // The tone peaks near 11000: decoded sound, not silence.
  EXPECT_GT(loudest, 9000);
  EXPECT_LT(loudest, 13000);
}

// Two kinds of refusal: an unloaded asset gives a null reader and fills in the error, while an
// unsupported setting throws when the output is created.
TEST(AssetReaderTest, RefusesUnloadedAssetsAndSettingsOtherThan16BitInterleavedLittleEndian) {
  TemporaryFolder folder;
  writePatternFile(folder.path("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, kChannels, 100);
  platform::Error error;
  EXPECT_EQ(AssetReader::create(URLAsset::create(fileURL(folder.path("a.wav"))), &error), nullptr);
  EXPECT_EQ(error.domain, platform::AVFoundationErrorDomain);

  auto asset = loadedAsset(folder.path("a.wav"));
  auto track = asset->tracksWithMediaType(platform::AVMediaTypeAudio)[0];
  for (const auto& [key, value] : std::vector<std::pair<std::string, Value>>{{"AVLinearPCMBitDepthKey", Value(24)},
                                                                             {"AVLinearPCMIsFloatKey", Value(true)},
                                                                             {"AVLinearPCMIsBigEndianKey", Value(true)},
                                                                             {"AVLinearPCMIsNonInterleaved", Value(true)},
                                                                             {"AVFormatIDKey", Value(0x2E6D7033)}}) {
    // A fresh copy on each pass, so only the one changed entry can cause the exception.
    Dictionary settings = pcmSettings();
    settings.set(key, value);
    try {
      AssetReaderTrackOutput::create(track, settings);
      // Reached only when nothing was thrown. It does not end the test, so the remaining keys are
      // still tried.
      ADD_FAILURE() << key << " accepted";
    } catch (const platform::Exception& exception) {
      EXPECT_EQ(exception.name(), "NSInvalidArgumentException") << key;
    }
  }
}

TEST(AssetReaderTest, CancelledReaderStopsGivingBuffers) {
  TemporaryFolder folder;
  writePatternFile(folder.path("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, kChannels, kFrames);
  auto asset = loadedAsset(folder.path("a.wav"));
  auto reader = AssetReader::create(asset, nullptr);
  auto output = AssetReaderTrackOutput::create(asset->tracksWithMediaType(platform::AVMediaTypeAudio)[0], pcmSettings());
  reader->addOutput(output);
  ASSERT_TRUE(reader->startReading());
  // Takes one buffer first, so the null after cancelling cannot come from a reader that never
  // delivered.
  ASSERT_NE(output->copyNextSampleBuffer(), nullptr);
  reader->cancelReading();
  EXPECT_EQ(reader->status(), AssetReader::Status::Cancelled);
  EXPECT_EQ(output->copyNextSampleBuffer(), nullptr);
  // Cancelling is final: the same reader cannot be started again.
  EXPECT_FALSE(reader->startReading());
}

}  // namespace
