/*
 * Opens the output that rendered samples are written to. An installed factory comes first; without
 * one, open() connects to PulseAudio, and when that fails it falls back to a sink that discards
 * samples. The caller learns from keepsTime() whether writes pace it or it has to wait by itself.
 */
#include "platform/media/src/audio_sink.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <mutex>

namespace platform::media {
namespace {

constexpr const char* kApplicationName = "Pelloran";
constexpr const char* kStreamName = "Playback";
constexpr double kServerBufferSeconds = 0.1;  // bounds how long a write can block when playback stops

class PulseSink final : public AudioSink {
 public:
  PulseSink(pa_simple* stream, std::size_t frameBytes) : stream_(stream), frameBytes_(frameBytes) {}
  ~PulseSink() override { pa_simple_free(stream_); }

  bool write(const std::int16_t* samples, std::size_t frames) override {
    int error = 0;
    return pa_simple_write(stream_, samples, frames * frameBytes_, &error) == 0;
  }
  bool keepsTime() const override { return true; }

 private:
  pa_simple* stream_;
  std::size_t frameBytes_;
};

class SilentSink final : public AudioSink {
 public:
  bool write(const std::int16_t*, std::size_t) override { return true; }
  bool keepsTime() const override { return false; }
};

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

AudioSink::Factory& installedFactory() {
  static AudioSink::Factory factory;
  return factory;
}

}  // namespace

void AudioSink::setFactory(Factory factory) {
  std::lock_guard lock(factoryMutex());
  installedFactory() = std::move(factory);
}

std::unique_ptr<AudioSink> AudioSink::open(const PcmFormat& format) {
  {
    std::lock_guard lock(factoryMutex());
    // The factory runs with the lock held, so it must not call setFactory() or open() itself.
    if (installedFactory()) return installedFactory()(format);
  }
  pa_sample_spec spec{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(format.sampleRate), static_cast<std::uint8_t>(format.channels)};
  const std::size_t frameBytes = sizeof(std::int16_t) * static_cast<std::size_t>(format.channels);
  pa_buffer_attr attributes{};
  // The largest value leaves the choice of a field to the server.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  // The first product is cut to whole frames before the multiplication by the frame size, so the
  // target ends on a frame boundary: 44100 Hz stereo gives 4410 frames of 4 bytes, 17640 bytes.
  attributes.tlength = static_cast<std::uint32_t>(format.sampleRate * kServerBufferSeconds) * static_cast<std::uint32_t>(frameBytes);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  // An invalid format, such as one with zero channels, skips the connection and ends in the silent
  // sink as well.
  pa_simple* stream = pa_sample_spec_valid(&spec)
                          ? pa_simple_new(nullptr, kApplicationName, PA_STREAM_PLAYBACK, nullptr, kStreamName, &spec,
                                          nullptr, &attributes, &error)
                          : nullptr;
  if (!stream) return std::make_unique<SilentSink>();
  return std::make_unique<PulseSink>(stream, frameBytes);
}

}  // namespace platform::media
