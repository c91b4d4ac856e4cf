// WAV, FLAC, Ogg and the other container formats of libsndfile, read through its virtual I/O from the
// byte source. libsndfile reads anywhere in the file, so most formats are opened only once every byte is
// there. A WAV of plain samples is the exception: its frames follow the header at a fixed size each, so
// it opens as soon as the header has arrived, and a read that runs into bytes still on their way stops
// there (NeedMore) and takes up at the same frame later, as the MPEG decoder's feed does.
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "platform/media/media_error.h"
#include "platform/media/src/decoder.h"

namespace platform::media {
namespace {

constexpr std::uint32_t kFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr std::uint32_t kFormatFLAC = 0x666C6163;       // 'flac'
constexpr std::uint32_t kFormatVorbis = 0x766F7262;     // 'vorb'
constexpr std::uint32_t kFormatOpus = 0x6F707573;       // 'opus'

// The length told to libsndfile for a download of unknown size: large enough that the header's own data
// size is believed.
constexpr sf_count_t kUnknownLength = std::numeric_limits<sf_count_t>::max() / 4;

bool isWaveContainer(const ByteSource& bytes) {
  std::array<std::uint8_t, 4> magic{};
  if (bytes.read(0, magic.data(), magic.size()) < magic.size()) return false;
  for (const char* tag : {"RIFF", "RIFX", "RF64"}) {
    if (std::memcmp(magic.data(), tag, magic.size()) == 0) return true;
  }
  return false;
}

// Encodings where frame n lies at a fixed place after the header (no blocks, no decoder state).
bool hasFixedSizeFrames(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return true;
    default: return false;
  }
}

std::uint32_t encodedFormatID(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS: return kFormatVorbis;
    case SF_FORMAT_OPUS: return kFormatOpus;
    default: return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? kFormatFLAC : kFormatLinearPCM;
  }
}

class SndfileDecoder final : public Decoder {
 public:
  // `streaming`: the bytes are still arriving.
  SndfileDecoder(std::shared_ptr<ByteSource> bytes, bool streaming) : bytes_(std::move(bytes)), streaming_(streaming) {}
  ~SndfileDecoder() override {
    if (file_) sf_close(file_);
  }

  Probe prepare(Error* error) {
    SF_INFO info{};
    file_ = sf_open_virtual(&io_, SFM_READ, &info, this);
    if (!file_) {
      // Part of a header is no verdict on the file: the rest may still come.
      if (streaming_) return Probe::NeedMore;
      if (error) *error = formatNotRecognizedError(sf_strerror(nullptr));
      return Probe::Failed;
    }
    if (streaming_) {
      // The frames must start within what has arrived (where libsndfile puts the file's start), else
      // the header was read from bytes that are not there yet.
      const sf_count_t dataStart = sf_seek(file_, 0, SEEK_SET) >= 0 ? position_ : -1;
      if (!hasFixedSizeFrames(info.format) || info.frames <= 0 || dataStart <= 0 ||
          static_cast<std::uint64_t>(dataStart) > bytes_->available()) {
        sf_close(file_);
        file_ = nullptr;
        return Probe::NeedMore;
      }
    }
    // Floating-point files are scaled to the full 16-bit range instead of clipping at +-1.
    sf_command(file_, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    format_ = {info.samplerate, info.channels, encodedFormatID(info.format)};
    if (info.frames >= 0 && info.frames != SF_COUNT_MAX) length_ = info.frames;
    return Probe::Ready;
  }

  PcmFormat format() const override { return format_; }
  std::optional<std::int64_t> lengthFrames() const override { return length_; }

  // Beyond what has arrived too: the frame's place is known, and reads wait there for its bytes.
  bool seek(std::int64_t frame) override {
    const sf_count_t at = sf_seek(file_, std::max<std::int64_t>(frame, 0), SEEK_SET);
    if (at < 0) return false;
    frame_ = at;
    return true;
  }

  Read read(std::int16_t* out, std::size_t frames) override {
    // Taken first: bytes that arrive (and a finish) while libsndfile reads are seen by the next read.
    const bool finished = !streaming_ || bytes_->isFinished();
    const sf_count_t got = std::max<sf_count_t>(sf_readf_short(file_, out, static_cast<sf_count_t>(frames)), 0);
    if (sf_error(file_) != SF_ERR_NO_ERROR) {
      failure_ = sf_strerror(file_);
      return {static_cast<std::size_t>(got), Status::Failed};
    }
    frame_ += got;
    if (static_cast<std::size_t>(got) == frames) return {static_cast<std::size_t>(got), Status::Ok};
    if (streaming_ && (!length_ || frame_ < *length_)) {
      if (!finished) {
        // The read stopped where the bytes end, perhaps inside a frame: the next one starts again at
        // the first frame not handed out.
        (void)sf_seek(file_, frame_, SEEK_SET);
        return {static_cast<std::size_t>(got), Status::NeedMore};
      }
      if (auto error = bytes_->error()) {
        failure_ = error->localizedDescription();
        return {static_cast<std::size_t>(got), Status::Failed};
      }
    }
    return {static_cast<std::size_t>(got), Status::End};
  }

  std::string failure() const override { return failure_; }

 private:
  static SndfileDecoder& self(void* user) { return *static_cast<SndfileDecoder*>(user); }
  // The whole file's length, also while it arrives: libsndfile trims the audio to it.
  static sf_count_t length(void* user) {
    const ByteSource& bytes = *self(user).bytes_;
    if (bytes.isFinished()) return static_cast<sf_count_t>(bytes.available());
    if (auto expected = bytes.expectedLength()) return static_cast<sf_count_t>(*expected);
    return kUnknownLength;
  }
  static sf_count_t seekBytes(sf_count_t offset, int whence, void* user) {
    SndfileDecoder& decoder = self(user);
    const sf_count_t base = whence == SEEK_CUR ? decoder.position_ : whence == SEEK_END ? length(user) : 0;
    decoder.position_ = std::max<sf_count_t>(base + offset, 0);
    return decoder.position_;
  }
  static sf_count_t readBytes(void* destination, sf_count_t count, void* user) {
    SndfileDecoder& decoder = self(user);
    const std::size_t got = decoder.bytes_->read(static_cast<std::uint64_t>(decoder.position_),
                                                 static_cast<std::uint8_t*>(destination), static_cast<std::size_t>(count));
    decoder.position_ += static_cast<sf_count_t>(got);
    return static_cast<sf_count_t>(got);
  }
  static sf_count_t writeBytes(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user) { return self(user).position_; }

  std::shared_ptr<ByteSource> bytes_;
  const bool streaming_;
  SF_VIRTUAL_IO io_{&length, &seekBytes, &readBytes, &writeBytes, &tell};
  SNDFILE* file_ = nullptr;
  sf_count_t position_ = 0;  // in bytes
  sf_count_t frame_ = 0;     // the next frame a read hands out
  PcmFormat format_;
  std::optional<std::int64_t> length_;
  std::string failure_;
};

}  // namespace

Decoder::Probe openSndfile(std::shared_ptr<ByteSource> bytes, std::unique_ptr<Decoder>& decoder, Error* error) {
  const bool streaming = !bytes->isFinished();
  if (streaming && !isWaveContainer(*bytes)) return Decoder::Probe::NeedMore;
  auto sndfile = std::make_unique<SndfileDecoder>(std::move(bytes), streaming);
  const Decoder::Probe probe = sndfile->prepare(error);
  if (probe == Decoder::Probe::Ready) decoder = std::move(sndfile);
  return probe;
}

}  // namespace platform::media
