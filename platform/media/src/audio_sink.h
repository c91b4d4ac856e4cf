#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/src/decoder.h"

namespace platform::media {

// Where rendered samples go: the default output of the sound server, or nowhere when there is none.
class AudioSink {
 public:
  // The sound server's default output when a server answers, else a silent sink.
  static std::unique_ptr<AudioSink> open(const PcmFormat& format);
  virtual ~AudioSink() = default;

  // Hands over interleaved 16-bit frames; false when the output broke down.
  virtual bool write(const std::int16_t* samples, std::size_t frames) = 0;
  // Whether write() itself waits for the samples to play. A silent sink does not: its user keeps real
  // time by waiting for as long as the samples last.
  virtual bool keepsTime() const = 0;
};

}  // namespace platform::media
