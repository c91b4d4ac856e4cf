// Shared pieces of the media tests: audio files made on the spot, the manual clock, main-queue pumping.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/media/player_item.h"
#include "platform/media/url_asset.h"
#include "platform/net/url.h"

namespace media_test {

// The test signal: a distinct, exactly checkable 16-bit value for every frame and channel.
std::int16_t patternSample(std::int64_t frame, int channel);

// A folder of its own for one test, removed afterwards.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  std::filesystem::path path(const std::string& name) const { return root_ / name; }

 private:
  std::filesystem::path root_;
};

// Writes `frames` frames of the pattern with libsndfile in `sndfileFormat` (SF_FORMAT_WAV | SF_FORMAT_PCM_16, ...).
void writePatternFile(const std::filesystem::path& path, int sndfileFormat, int sampleRate, int channels, std::int64_t frames);
// Writes a tone (a sound an MP3 encoder treats as it treats speech or music) as a 16-bit WAV.
void writeToneWav(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames);
// Encodes a WAV with the lame command at a constant bit rate; the bytes of the MP3.
std::vector<std::uint8_t> encodeMp3(const std::filesystem::path& wav, const std::filesystem::path& mp3, int kbps);

platform::URL fileURL(const std::filesystem::path& path);

// The 16-bit samples of a mono asset, `frames` frames from frame `from` (at `sampleRate`), read
// through an asset reader as the waveform reads them; fewer when the asset ends or cannot be read.
std::vector<std::int16_t> readSamples(const std::shared_ptr<platform::URLAsset>& asset, int sampleRate, std::int64_t from,
                                      std::int64_t frames);
// The pattern's samples (its first channel) for the same frames.
std::vector<std::int16_t> patternSamples(std::int64_t from, std::int64_t frames);

// Runs the main queue until `predicate` holds; false after a bounded wait.
bool pumpUntil(const std::function<bool()>& predicate, double timeoutSeconds = 10);
// Runs the main queue until what was queued so far, and what that queued in turn, has run.
void drainMainQueue();

// Installs a manual clock as the current clock for the life of the test.
class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Moves time forward and lets the main queue take in what became due.
  void advance(double seconds);
  // A ready item for `path` (waits for it on the main queue).
  std::shared_ptr<platform::PlayerItem> readyItem(const std::filesystem::path& path);

  std::shared_ptr<platform::ManualClock> clock_;
};

}  // namespace media_test
