#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/media/src/byte_source.h"

namespace platform::media {

// What a decoder produces: interleaved signed 16-bit samples in host order.
struct PcmFormat {
  int sampleRate = 0;
  int channels = 0;
  // The four-character code of the encoded form ('.mp3', 'lpcm', 'flac', ...).
  std::uint32_t encodedFormatID = 0;
};

class Decoder {
 public:
  enum class Status { Ok, NeedMore, End, Failed };
  struct Read {
    std::size_t frames = 0;
    Status status = Status::Ok;
  };
  enum class Probe { Ready, NeedMore, Failed };

  // Opens a decoder on `bytes`. NeedMore while the bytes seen so far cannot tell the format yet (a
  // download that has only just begun); Failed with `error` set when they are no audio this system reads.
  static Probe open(const std::shared_ptr<ByteSource>& bytes, std::unique_ptr<Decoder>& decoder, Error* error);

  virtual ~Decoder() = default;

  virtual PcmFormat format() const = 0;
  // The number of frames of the whole, when known.
  virtual std::optional<std::int64_t> lengthFrames() const = 0;
  // Moves to `frame` (clamped to the start); false when the source cannot seek there.
  virtual bool seek(std::int64_t frame) = 0;
  // Decodes up to `frames` frames. NeedMore: a stream whose next bytes have not arrived yet.
  virtual Read read(std::int16_t* out, std::size_t frames) = 0;
  // The reason of the last Failed read.
  virtual std::string failure() const = 0;
};

// The two decoders behind Decoder::open.
Decoder::Probe openMpg123(std::shared_ptr<ByteSource> bytes, std::unique_ptr<Decoder>& decoder, Error* error);
Decoder::Probe openSndfile(std::shared_ptr<ByteSource> bytes, std::unique_ptr<Decoder>& decoder, Error* error);

}  // namespace platform::media
