// The waveform of a long stereo chapter (WAV and MP3): the whole read and reduction, next to reading the
// same PCM through the asset reader with no reduction, in one run. The chapter length is 60 minutes
// unless PELLORAN_BENCH_MINUTES says otherwise; the files are made once and kept in the temporary folder.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/playback/waveform_data.h"
#include "platform/dispatch/run_loop.h"
#include "platform/media/asset_reader.h"
#include "platform/media/player_item.h"
#include "platform/media/url_asset.h"
#include "tests/support/spawn.h"

using namespace app;

namespace {

// Makes a stereo tone of varying pitch as a WAV file, encodes it to MP3 with lame, and times two
// paths over each format. One path builds a PLWaveData and runs the main run loop until it has
// samples; the other only pulls decoded buffers from an asset reader, so the gap between them is
// what the reduction costs. Both get the file through a function pointer and call it once before
// the timed loop. Each iteration loads a fresh asset, so that loading counts in both figures.
constexpr int kSampleRate = 44100;

// Text that is not a number reads as 0 and is raised to 1, so "0" and "abc" both give a one-minute
// chapter.
int minutes() {
  const char* text = std::getenv("PELLORAN_BENCH_MINUTES");
  return text ? std::max(1, std::atoi(text)) : 60;
}

std::filesystem::path wavFile() {
  static const std::filesystem::path path = [] {
    // The length is part of the name, so a run with another length makes its own file rather than
    // reusing this one.
    const auto file = std::filesystem::temp_directory_path() /
                      ("pelloran-bench-waveform-" + std::to_string(minutes()) + "min.wav");
    if (std::filesystem::exists(file)) return file;
    // Written under another name and renamed once complete: a run stopped halfway leaves no file
    // that the exists check above would accept.
    const auto partial = file.string() + ".partial";
    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(partial.c_str(), SFM_WRITE, &info);
    if (!out) throw std::runtime_error("cannot write the chapter");
    std::vector<short> block(static_cast<std::size_t>(kSampleRate) * 2);
    double phase = 0;
    for (int second = 0; second < minutes() * 60; ++second) {
      for (int i = 0; i < kSampleRate; ++i) {
        const double t = second + static_cast<double>(i) / kSampleRate;
        // The pitch swings between 100 and 180 Hz. The phase is summed sample by sample because
        // computing it as frequency times t would make it jump as the frequency changes.
        phase += 2 * M_PI * (140 + 40 * std::sin(2 * M_PI * 0.3 * t)) / kSampleRate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 2.7 * t);
        const auto v = static_cast<short>(9000 * envelope * std::sin(phase));
        block[2 * static_cast<std::size_t>(i)] = v;
        block[2 * static_cast<std::size_t>(i) + 1] = static_cast<short>(v / 2);
      }
      // The count is in frames, not values: 44100 frames take all 88200 shorts of the block.
      sf_writef_short(out, block.data(), kSampleRate);
    }
    sf_close(out);
    std::filesystem::rename(partial, file);
    return file;
  }();
  return path;
}

std::filesystem::path mp3File() {
  static const std::filesystem::path path = [] {
    auto file = wavFile();
    file.replace_extension(".mp3");
    if (std::filesystem::exists(file)) return file;
    const auto partial = file.string() + ".partial";
    const std::string command = "lame --quiet -b 128 '" + wavFile().string() + "' '" + partial + "'";
    // Throws before the rename, so a failed encoding never gets the final name.
    if (!testspawn::runShell(command).exited(0)) throw std::runtime_error("lame failed");
    std::filesystem::rename(partial, file);
    return file;
  }();
  return path;
}

std::shared_ptr<platform::URLAsset> loadedAsset(const std::filesystem::path& file) {
  auto asset = platform::URLAsset::create(platform::URL::fileURLWithPath(file.string()));
  std::atomic<bool> loaded{false};
  asset->loadValuesAsynchronouslyForKeys({"duration"}, [&loaded] { loaded = true; });
  platform::RunLoop::main().runUntil([&loaded] { return loaded.load(); }, 60);
  return asset;
}

void Waveform(benchmark::State& state, const std::filesystem::path& (*file)()) {
  std::size_t values = 0;
  file();  // made before the clock starts
  for (auto _ : state) {
    auto item = platform::PlayerItem::create(loadedAsset(file()));
    auto data = app::PLWaveData::create(item);
    platform::RunLoop::main().runUntil([&data] { return data->hasSamples(); }, 3600);
    // SkipWithError does not leave the loop body, so the next line still runs and has to allow for
    // missing samples.
    if (!data->hasSamples()) state.SkipWithError("no strip");
    values = data->samples() ? data->samples()->size() : 0;
  }
  state.counters["values"] = static_cast<double>(values);
}

void ReaderOnly(benchmark::State& state, const std::filesystem::path& (*file)()) {
  file();  // made before the clock starts
  for (auto _ : state) {
    auto asset = loadedAsset(file());
    auto reader = platform::AssetReader::create(asset, nullptr);
    // Asks for interleaved 16-bit little-endian integers, the sample layout the WAV file already
    // has.
    auto output = platform::AssetReaderTrackOutput::create(
        asset->tracksWithMediaType(platform::AVMediaTypeAudio).at(0),
        platform::Dictionary{{std::string(platform::AVFormatIDKey), platform::Value(platform::kAudioFormatLinearPCM)},
                             {std::string(platform::AVLinearPCMBitDepthKey), platform::Value(16)},
                             {std::string(platform::AVLinearPCMIsBigEndianKey), platform::Value(false)},
                             {std::string(platform::AVLinearPCMIsFloatKey), platform::Value(false)},
                             {std::string(platform::AVLinearPCMIsNonInterleaved), platform::Value(false)}});
    output->setAlwaysCopiesSampleData(false);
    reader->addOutput(output);
    reader->startReading();
    while (auto buffer = output->copyNextSampleBuffer()) benchmark::DoNotOptimize(buffer->dataBuffer().data());
  }
}

// Passed by address, so the file is made when a benchmark first runs, not at registration;
// filtering out the MP3 rows avoids the need for lame.
const std::filesystem::path& wav() {
  static const auto p = wavFile();
  return p;
}
const std::filesystem::path& mp3() {
  static const auto p = mp3File();
  return p;
}

BENCHMARK_CAPTURE(ReaderOnly, wav, &wav)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Waveform, wav, &wav)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ReaderOnly, mp3, &mp3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Waveform, mp3, &mp3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
