// Decoding a 60-minute MP3 chapter to PCM through the engine (asset reader), next to the mpg123
// command decoding the same file to /dev/null.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/media/asset_reader.h"
#include "platform/media/url_asset.h"
#include "tests/support/spawn.h"

namespace {

// The encoder command repeats this rate as the literal 44.1, so the two have to change together.
constexpr int kSampleRate = 44100;
// Length and bitrate also appear as literals in the cached file's name. An existing file is reused
// on its name alone, so a new value needs a new name to take effect.
constexpr int kMinutes = 60;
constexpr int kBitrateKbps = 64;

// Speech-like test audio: a voiced tone that wanders in pitch and loudness, with breath noise. Made once
// and kept in the temporary folder, since encoding an hour takes a while.
const std::filesystem::path& chapterFile() {
  static const std::filesystem::path path = [] {
    const auto file = std::filesystem::temp_directory_path() / "pelloran-bench-chapter-60min-64k.mp3";
    if (std::filesystem::exists(file)) return file;
    // Encoding goes to a neighbouring name and is renamed only after success, so an interrupted
    // run cannot leave a truncated chapter that later runs would accept.
    const auto partial = file.string() + ".partial";
    const std::string command = "lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m m --cbr -b " +
                                std::to_string(kBitrateKbps) + " - '" + partial + "'";
    FILE* encoder = ::popen(command.c_str(), "w");
    if (!encoder) throw std::runtime_error("cannot start lame");
    // The fixed seed repeats the same noise sequence whenever the file is made again with the same
    // standard library.
    std::mt19937 noise(7);
    std::normal_distribution<double> breath(0, 300);
    // One second of samples, refilled and piped to the encoder 3,600 times, so the hour of PCM is
    // never held in memory whole.
    std::vector<std::int16_t> block(kSampleRate);
    double phase = 0;
    for (int second = 0; second < kMinutes * 60; ++second) {
      for (int i = 0; i < kSampleRate; ++i) {
        const double t = second + static_cast<double>(i) / kSampleRate;
        const double pitch = 140 + 40 * std::sin(2 * M_PI * 0.3 * t);
        // The phase is accumulated because the pitch moves between 100 and 180 Hz. Multiplying the
        // current pitch by t instead would distort the frequency more and more as t grows.
        phase += 2 * M_PI * pitch / kSampleRate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 2.7 * t);
        // The tone stays within 9000 * 1.3 = 11,700 and the noise has a standard deviation of 300,
        // which leaves ample room below the 16-bit limit of 32,767 without clamping.
        block[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(9000 * envelope * (std::sin(phase) + 0.3 * std::sin(3 * phase)) + breath(noise));
      }
      std::fwrite(block.data(), sizeof(std::int16_t), block.size(), encoder);
    }
    // pclose closes the pipe, which tells lame its input has ended, and waits for it to exit. Only
    // then is the output complete enough to rename.
    if (::pclose(encoder) != 0) throw std::runtime_error("lame failed");
    std::filesystem::rename(partial, file);
    return file;
  }();
  return path;
}

void EngineDecodeChapter(benchmark::State& state) {
  const auto url = platform::URL::fileURLWithPath(chapterFile().string());
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto asset = platform::URLAsset::create(url);
    std::atomic<bool> loaded{false};
    asset->loadValuesAsynchronouslyForKeys({"duration"}, [&loaded] { loaded = true; });
    // Loading finishes through a callback, so the main run loop is pumped until the flag is set or
    // the time limit passes. This wait is part of the measured time.
    platform::RunLoop::main().runUntil([&loaded] { return loaded.load(); }, 60);
    auto reader = platform::AssetReader::create(asset, nullptr);
    auto output = platform::AssetReaderTrackOutput::create(
        asset->tracksWithMediaType(platform::AVMediaTypeAudio).at(0),
        platform::Dictionary{{std::string(platform::AVFormatIDKey), platform::Value(platform::kAudioFormatLinearPCM)},
                             {std::string(platform::AVLinearPCMBitDepthKey), platform::Value(16)}});
    output->setAlwaysCopiesSampleData(false);
    reader->addOutput(output);
    reader->startReading();
    // Reset per iteration so that audio_seconds describes one decoding, about 3600, rather than
    // the sum of them all.
    frames = 0;
    while (auto buffer = output->copyNextSampleBuffer()) {
      benchmark::DoNotOptimize(buffer->dataBuffer().data());
      frames += buffer->numSamples();
    }
    // The loop above ends on an empty buffer whatever the cause; the reader's status tells a
    // finished decode from a failed one.
    if (reader->status() != platform::AssetReader::Status::Completed) state.SkipWithError("decoding failed");
  }
  state.counters["audio_seconds"] = static_cast<double>(frames) / kSampleRate;
}

// The file is made, if need be, while the command string is built, before timing starts. Each
// iteration does include starting the shell and mpg123.
void Mpg123CommandDecodeChapter(benchmark::State& state) {
  const std::string command = "mpg123 -q -s '" + chapterFile().string() + "' > /dev/null";
  for (auto _ : state) {
    if (!testspawn::runShell(command).exited(0)) state.SkipWithError("mpg123 failed");
  }
}

// Wall-clock time is used because CPU time of the benchmark's thread would miss work done
// elsewhere, such as in the mpg123 process. The iteration count is fixed since one pass decodes a
// whole hour.
BENCHMARK(EngineDecodeChapter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Mpg123CommandDecodeChapter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
