#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/media/src/decoder.h"

namespace platform::media {

// Where rendered samples go: the default output of the sound server, or nowhere when there is none.
// open() runs on the renderer's thread; a sink is used by that thread alone.
class AudioSink {
 public:
  using Factory = std::function<std::unique_ptr<AudioSink>(const PcmFormat& format)>;

  // The sound server's default output when a server answers, else a silent sink; the factory's sink
  // while one is set.
  static std::unique_ptr<AudioSink> open(const PcmFormat& format);
  // Tests: the sinks of the renderers started from now on, to hear what is rendered (nullptr: the sound
  // server's again). Any thread.
  static void setFactory(Factory factory);
  virtual ~AudioSink() = default;

  // Hands over interleaved 16-bit frames; false when the output broke down.
  virtual bool write(const std::int16_t* samples, std::size_t frames) = 0;
  // Whether write() itself waits for the samples to play. A silent sink does not: its user keeps real
  // time by waiting for as long as the samples last.
  virtual bool keepsTime() const = 0;
};

}  // namespace platform::media
