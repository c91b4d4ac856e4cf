/*
 * Makes audio with predictable samples, reads it back and drives time for the media tests.
 * `patternSample` feeds the files that are written and also the expected values, so a test can
 * compare what `readSamples` returns with `patternSamples` one by one. `ManualClockTest` pairs
 * each step of its clock with a drain of the main queue, because the effects of a time step arrive
 * there as queued blocks.
 */
#include "media_test_support.h"

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/dispatch/queue.h"
#include "platform/media/asset_reader.h"
#include "tests/support/spawn.h"
#include "platform/dispatch/run_loop.h"
#include "platform/media/url_asset.h"

namespace media_test {

// Steps by 37 per frame and wraps at 65536, then shifts into the signed range: frames 0 and 1 of
// channel 0 give -32768 and -32731, and frame 0 of channel 1 gives -20423. As 37 is odd, a channel
// repeats only after 65536 frames. Frames must not be negative, or the remainder would be negative
// too.
std::int16_t patternSample(std::int64_t frame, int channel) {
  return static_cast<std::int16_t>(((frame * 37 + channel * 12345) % 65536) - 32768);
}

TemporaryFolder::TemporaryFolder() {
  // `mkdtemp` replaces the X characters in place, so it needs a writable string and not a
  // constant.
  std::string pattern = (std::filesystem::temp_directory_path() / "media-test-XXXXXX").string();
  root_ = ::mkdtemp(pattern.data());
}

TemporaryFolder::~TemporaryFolder() {
  // With an error code passed in, a failed removal is not thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

namespace {

void writeFrames(const std::filesystem::path& path, int format, int sampleRate, int channels, std::int64_t frames,
                 const std::function<std::int16_t(std::int64_t, int)>& sample) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<std::int16_t> block;
  for (std::int64_t start = 0; start < frames; start += 4096) {
    // The last block may be shorter: 24000 frames make five blocks of 4096 and one of 3520.
    const std::int64_t count = std::min<std::int64_t>(4096, frames - start);
    block.resize(static_cast<std::size_t>(count * channels));
    for (std::int64_t f = 0; f < count; ++f) {
      for (int c = 0; c < channels; ++c) block[static_cast<std::size_t>(f * channels + c)] = sample(start + f, c);
    }
    // This call counts frames, not single samples, so the channel count does not enter the
    // comparison.
    ASSERT_EQ(sf_writef_short(file, block.data(), count), count);
  }
  // Closing completes the header and writes out buffered data, so the file may be read only after
  // this.
  sf_close(file);
}

}  // namespace

void writePatternFile(const std::filesystem::path& path, int sndfileFormat, int sampleRate, int channels, std::int64_t frames) {
  writeFrames(path, sndfileFormat, sampleRate, channels, frames, patternSample);
}

void writeToneWav(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames) {
  // Channel 0 carries 440 Hz and channel 1 carries 550 Hz, both over a 97 Hz tone. The peaks add
  // up to at most 11000, well inside 16 bits.
  writeFrames(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sampleRate, channels, frames, [sampleRate](std::int64_t frame, int channel) {
    const double t = static_cast<double>(frame) / sampleRate;
    return static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * (440 + 110 * channel) * t) + 3000 * std::sin(2 * M_PI * 97 * t));
  });
}

std::vector<std::uint8_t> encodeMp3(const std::filesystem::path& wav, const std::filesystem::path& mp3, int kbps) {
  testspawn::SpawnOptions options;
  options.searchPath = true;
  const testspawn::Ending ended =
      testspawn::run("lame", {"lame", "--quiet", "--cbr", "-b", std::to_string(kbps), wav.string(), mp3.string()}, options);
  // A failure is recorded but does not stop the function; if no MP3 can be opened, the result is
  // empty.
  EXPECT_TRUE(ended.exited(0)) << "lame failed";
  std::ifstream in(mp3, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

platform::URL fileURL(const std::filesystem::path& path) { return platform::URL::fileURLWithPath(path.string()); }

std::vector<std::int16_t> readSamples(const std::shared_ptr<platform::URLAsset>& asset, int sampleRate, std::int64_t from,
                                      std::int64_t frames) {
  platform::Error error;
  auto reader = platform::AssetReader::create(asset, &error);
  EXPECT_NE(reader, nullptr) << error.description();
  const auto tracks = asset->tracksWithMediaType(platform::AVMediaTypeAudio);
  // The expectation above records a missing reader without returning, so this check keeps the code
  // below from using a null reader or an absent track.
  if (!reader || tracks.empty()) return {};
  // The second time is a length, not an end. With the sample rate as the time scale, frame numbers
  // stay exact.
  reader->setTimeRange({platform::MediaTime::make(from, sampleRate), platform::MediaTime::make(frames, sampleRate)});
  auto output = platform::AssetReaderTrackOutput::create(
      tracks[0], platform::Dictionary{{std::string(platform::AVFormatIDKey), platform::Value(0x6C70636D)},
                                      {std::string(platform::AVLinearPCMBitDepthKey), platform::Value(16)}});
  reader->addOutput(output);
  EXPECT_TRUE(reader->startReading());
  std::vector<std::int16_t> samples;
  while (auto buffer = output->copyNextSampleBuffer()) {
    const auto bytes = buffer->dataBuffer();
    // Joins two bytes, low byte first: 0x00 0x80 becomes 0x8000, which is -32768. The bound on `i
    // + 1` leaves out an odd last byte.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    }
  }
  return samples;
}

std::vector<std::int16_t> patternSamples(std::int64_t from, std::int64_t frames) {
  std::vector<std::int16_t> samples;
  for (std::int64_t frame = from; frame < from + frames; ++frame) samples.push_back(patternSample(frame, 0));
  return samples;
}

bool pumpUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  return platform::RunLoop::main().runUntil(predicate, timeoutSeconds);
}

void drainMainQueue() {
  // Two rounds: blocks queued by the blocks that were waiting run in the second.
  for (int round = 0; round < 2; ++round) {
    bool reached = false;
    // The marker goes in behind the blocks already waiting, so once it has run, they have too.
    platform::DispatchQueue::main()->async([&reached] { reached = true; });
    ASSERT_TRUE(pumpUntil([&reached] { return reached; }));
  }
}

void ManualClockTest::SetUp() {
  clock_ = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock_);
}

void ManualClockTest::TearDown() {
  // Drains while the manual clock is still installed, so leftover blocks do not run against
  // another clock.
  drainMainQueue();
  platform::Clock::setCurrent(nullptr);
}

void ManualClockTest::advance(double seconds) {
  clock_->advance(seconds);
  drainMainQueue();
}

std::shared_ptr<platform::PlayerItem> ManualClockTest::readyItem(const std::filesystem::path& path) {
  auto item = platform::PlayerItem::create(platform::URLAsset::create(fileURL(path)));
  // Waits for the status to leave Unknown, not for ReadyToPlay, so an item that fails ends the
  // wait at once and not at the timeout.
  EXPECT_TRUE(pumpUntil([&] { return item->status() != platform::PlayerItem::Status::Unknown; }));
  EXPECT_EQ(item->status(), platform::PlayerItem::Status::ReadyToPlay);
  return item;
}

}  // namespace media_test
