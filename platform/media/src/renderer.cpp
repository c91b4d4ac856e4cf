#include "platform/media/src/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "platform/media/src/audio_sink.h"

namespace platform::media {
namespace {

constexpr int kGrainsPerSecond = 50;     // 20 ms grains
constexpr int kOverlapDivisor = 4;       // 5 ms cross-fades between grains
constexpr double kResyncSeconds = 0.25;  // drift from the timebase that makes the decoder seek

std::int16_t scaled(float sample, float volume) {
  return static_cast<std::int16_t>(std::clamp(sample * volume, static_cast<float>(std::numeric_limits<std::int16_t>::min()),
                                              static_cast<float>(std::numeric_limits<std::int16_t>::max())));
}

// The decoded source from frame `start()` on, decoded ahead as far as the grains need.
class SourceWindow {
 public:
  SourceWindow(Decoder& decoder, std::size_t channels) : decoder_(decoder), channels_(channels) {}

  std::int64_t start() const { return start_; }
  const std::int16_t* data() const { return samples_.data(); }

  void restart(std::int64_t frame) {
    if (decoder_.seek(frame)) {
      start_ = frame;
    } else {
      start_ += static_cast<std::int64_t>(decoded_);  // the decoder stays where it was
    }
    samples_.clear();
    decoded_ = 0;
  }

  // Makes `frames` frames from start() readable; what the source does not have (yet) is silence.
  bool fill(std::size_t frames) {
    samples_.resize(decoded_ * channels_);  // silence padded last time may have arrived since
    dry_ = false;
    while (decoded_ < frames) {
      samples_.resize(frames * channels_, 0);
      const Decoder::Read read = decoder_.read(samples_.data() + decoded_ * channels_, frames - decoded_);
      if (read.status == Decoder::Status::Failed) return false;
      decoded_ += read.frames;
      dry_ = read.status == Decoder::Status::NeedMore;
      if (read.status != Decoder::Status::Ok || read.frames == 0) break;
    }
    return true;
  }

  // The last fill stopped short because the bytes ran dry (not at the end): what is missing is still
  // to come, and the sound goes on from here when it does.
  bool dry() const { return dry_; }

  void drop(std::size_t frames) {
    if (frames > decoded_) {
      // Played past what was decoded (silence stood in): the decoder moves on to where the window is.
      restart(start_ + static_cast<std::int64_t>(frames));
      return;
    }
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
    start_ += static_cast<std::int64_t>(frames);
    decoded_ -= frames;
  }

 private:
  Decoder& decoder_;
  const std::size_t channels_;
  std::vector<std::int16_t> samples_;
  std::int64_t start_ = 0;
  std::size_t decoded_ = 0;  // frames at the front of samples_ that came from the decoder, not padding
  bool dry_ = false;
};

}  // namespace

Renderer::Renderer(std::shared_ptr<MediaSource> source, std::shared_ptr<Timebase> timebase, float volume)
    : source_(std::move(source)), timebase_(std::move(timebase)), volume_(volume), thread_([this] { run(); }) {}

Renderer::~Renderer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopRequested_.notify_all();
  thread_.join();
}

bool Renderer::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  stopRequested_.wait_until(lock, deadline, [this] { return stopping_; });
  return !stopping_;
}

// Overlap-add at a fixed synthesis step: every grain of output is `grain` frames taken from the source
// window, the first `overlap` of them faded in over the tail of the previous grain. The window moves
// `grain * rate` frames per grain, so the speed changes and the pitch does not.
void Renderer::run() {
  std::unique_ptr<Decoder> decoder = source_->openDecoder(nullptr);
  if (!decoder) return;
  const PcmFormat format = decoder->format();
  const auto channels = static_cast<std::size_t>(format.channels);
  const std::size_t grain = static_cast<std::size_t>(std::max(kGrainsPerSecond, format.sampleRate / kGrainsPerSecond));
  const std::size_t overlap = grain / kOverlapDivisor;
  const auto grainDuration = std::chrono::microseconds(1'000'000 / kGrainsPerSecond);
  const std::unique_ptr<AudioSink> sink = AudioSink::open(format);
  SourceWindow window(*decoder, channels);
  std::vector<float> tail(overlap * channels, 0);  // the previous grain's continuation
  std::vector<std::int16_t> output(grain * channels);
  double sourcePosition = -1;  // in frames; fractional steps accumulate here
  auto deadline = std::chrono::steady_clock::now();

  while (waitUntil(deadline)) {
    const double rate = timebase_->rate();
    const float volume = volume_;
    if (rate > 0) {
      const double target = timebase_->position() * format.sampleRate;
      if (sourcePosition < 0 || std::abs(target - sourcePosition) > kResyncSeconds * format.sampleRate) {
        window.restart(static_cast<std::int64_t>(target));
        sourcePosition = static_cast<double>(window.start());
      }
      if (!window.fill(grain + overlap)) return;
    }
    if (rate > 0 && window.dry()) {
      // The bytes ran dry: silence, and the window stays where the sound stopped, so that it goes on
      // from there when they come rather than past them.
      std::fill(output.begin(), output.end(), 0);
      std::fill(tail.begin(), tail.end(), 0.0f);
    } else if (rate > 0) {
      const std::int16_t* segment = window.data();
      for (std::size_t frame = 0; frame < grain; ++frame) {
        const float fadeIn = frame < overlap ? static_cast<float>(frame) / static_cast<float>(overlap) : 1.0f;
        for (std::size_t c = 0; c < channels; ++c) {
          const std::size_t i = frame * channels + c;
          const float blended = frame < overlap ? tail[i] * (1 - fadeIn) + segment[i] * fadeIn : segment[i];
          output[i] = scaled(blended, volume);
        }
      }
      std::copy(segment + grain * channels, segment + (grain + overlap) * channels, tail.begin());
      const double next = sourcePosition + static_cast<double>(grain) * rate;
      window.drop(static_cast<std::size_t>(std::floor(next) - std::floor(sourcePosition)));
      sourcePosition = next;
    } else {
      std::fill(output.begin(), output.end(), 0);
      std::fill(tail.begin(), tail.end(), 0.0f);
    }
    if (!sink->write(output.data(), grain)) return;
    const auto now = std::chrono::steady_clock::now();
    deadline = sink->keepsTime() ? now : std::max(deadline + grainDuration, now - grainDuration);
  }
}

}  // namespace platform::media
