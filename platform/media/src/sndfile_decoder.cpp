// WAV, FLAC, Ogg and the other container formats of libsndfile, read through its virtual I/O from the
// byte source. libsndfile reads anywhere in the file, so it is only opened once every byte is there.
#include <sndfile.h>

#include <algorithm>

#include "platform/media/media_error.h"
#include "platform/media/src/decoder.h"

namespace platform::media {
namespace {

constexpr std::uint32_t kFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr std::uint32_t kFormatFLAC = 0x666C6163;       // 'flac'
constexpr std::uint32_t kFormatVorbis = 0x766F7262;     // 'vorb'
constexpr std::uint32_t kFormatOpus = 0x6F707573;       // 'opus'

std::uint32_t encodedFormatID(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS: return kFormatVorbis;
    case SF_FORMAT_OPUS: return kFormatOpus;
    default: return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? kFormatFLAC : kFormatLinearPCM;
  }
}

class SndfileDecoder final : public Decoder {
 public:
  explicit SndfileDecoder(std::shared_ptr<ByteSource> bytes) : bytes_(std::move(bytes)) {}
  ~SndfileDecoder() override {
    if (file_) sf_close(file_);
  }

  Probe prepare(Error* error) {
    SF_INFO info{};
    file_ = sf_open_virtual(&io_, SFM_READ, &info, this);
    if (!file_) {
      if (error) *error = formatNotRecognizedError(sf_strerror(nullptr));
      return Probe::Failed;
    }
    // Floating-point files are scaled to the full 16-bit range instead of clipping at +-1.
    sf_command(file_, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    format_ = {info.samplerate, info.channels, encodedFormatID(info.format)};
    if (info.frames >= 0 && info.frames != SF_COUNT_MAX) length_ = info.frames;
    return Probe::Ready;
  }

  PcmFormat format() const override { return format_; }
  std::optional<std::int64_t> lengthFrames() const override { return length_; }

  bool seek(std::int64_t frame) override { return sf_seek(file_, std::max<std::int64_t>(frame, 0), SEEK_SET) >= 0; }

  Read read(std::int16_t* out, std::size_t frames) override {
    const sf_count_t got = sf_readf_short(file_, out, static_cast<sf_count_t>(frames));
    if (sf_error(file_) != SF_ERR_NO_ERROR) {
      failure_ = sf_strerror(file_);
      return {static_cast<std::size_t>(std::max<sf_count_t>(got, 0)), Status::Failed};
    }
    return {static_cast<std::size_t>(got), static_cast<std::size_t>(got) < frames ? Status::End : Status::Ok};
  }

  std::string failure() const override { return failure_; }

 private:
  static SndfileDecoder& self(void* user) { return *static_cast<SndfileDecoder*>(user); }
  static sf_count_t length(void* user) { return static_cast<sf_count_t>(self(user).bytes_->available()); }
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
  SF_VIRTUAL_IO io_{&length, &seekBytes, &readBytes, &writeBytes, &tell};
  SNDFILE* file_ = nullptr;
  sf_count_t position_ = 0;
  PcmFormat format_;
  std::optional<std::int64_t> length_;
  std::string failure_;
};

}  // namespace

Decoder::Probe openSndfile(std::shared_ptr<ByteSource> bytes, std::unique_ptr<Decoder>& decoder, Error* error) {
  if (!bytes->isFinished()) return Decoder::Probe::NeedMore;
  auto sndfile = std::make_unique<SndfileDecoder>(std::move(bytes));
  const Decoder::Probe probe = sndfile->prepare(error);
  if (probe == Decoder::Probe::Ready) decoder = std::move(sndfile);
  return probe;
}

}  // namespace platform::media
