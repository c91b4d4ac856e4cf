// MPEG audio through libmpg123 in feed mode: the decoder is handed bytes as the source has them, so a
// file and a download that is still arriving go through the same path.
#include <mpg123.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/media/media_error.h"
#include "platform/media/src/decoder.h"

namespace platform::media {
namespace {

constexpr std::size_t kFeedChunk = 64 * 1024;
constexpr std::uint32_t kFormatMP3 = 0x2E6D7033;  // '.mp3'

// Pulls its input: each reader keeps its own offset into the shared byte source, so several
// decoders can read one source independently. There is no locking here, so one instance must not
// be used from two threads at once.
class Mpg123Decoder final : public Decoder {
 public:
  explicit Mpg123Decoder(std::shared_ptr<ByteSource> bytes) : bytes_(std::move(bytes)) {
    static std::once_flag initialised;
    // The library must be initialised before the first handle is made, and decoders may be
    // constructed on several threads.
    std::call_once(initialised, [] { mpg123_init(); });
    handle_ = mpg123_new(nullptr, nullptr);
    if (!handle_) return;
    mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
    // Every rate, mono or stereo, always 16-bit: the decoder never resamples or changes channel count.
    mpg123_format_none(handle_);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    // A failed open leaves the handle null, which prepare reports as Failed.
    if (mpg123_open_feed(handle_) != MPG123_OK) {
      mpg123_delete(handle_);
      handle_ = nullptr;
    }
  }

  ~Mpg123Decoder() override {
    if (handle_) mpg123_delete(handle_);
  }

  Probe prepare(Error* error) {
    if (!handle_) return fail(error, "The MPEG decoder could not be created.");
    // In feed mode the library cannot see the stream's size, so it is told here; the length asked
    // for below can then be estimated from it.
    if (auto length = bytes_->expectedLength()) mpg123_set_filesize(handle_, static_cast<off_t>(*length));
    // Alternates between asking for the format and feeding one chunk, until a frame header is
    // found or the source has nothing more to give.
    for (;;) {
      long rate = 0;
      int channels = 0;
      int encoding = 0;
      const int result = mpg123_getformat(handle_, &rate, &channels, &encoding);
      if (result == MPG123_OK) {
        format_ = {static_cast<int>(rate), channels, kFormatMP3};
        const off_t length = mpg123_length(handle_);
        // A negative result means the length is unknown, and length_ stays empty.
        if (length >= 0) length_ = length;
        return Probe::Ready;
      }
      if (result != MPG123_NEED_MORE) return fail(error, mpg123_strerror(handle_));
      switch (feed()) {
        case Status::Ok: continue;
        case Status::NeedMore: return Probe::NeedMore;
        default: return fail(error, "No MPEG audio frame was found.");
      }
    }
  }

  PcmFormat format() const override { return format_; }
  std::optional<std::int64_t> lengthFrames() const override { return length_; }

  bool seek(std::int64_t frame) override {
    off_t inputOffset = 0;
    // The library answers with the byte offset it needs next, and the following feed reads from
    // there. Feeding on from the old offset would hand it the wrong part of the stream.
    const off_t result = mpg123_feedseek(handle_, static_cast<off_t>(std::max<std::int64_t>(frame, 0)), SEEK_SET, &inputOffset);
    if (result < 0) return false;
    feedOffset_ = static_cast<std::uint64_t>(inputOffset);
    return true;
  }

  Read read(std::int16_t* out, std::size_t frames) override {
    // The library counts bytes, callers count frames: in stereo a frame is 2 * 2 = 4 bytes, so
    // 1024 frames make 4096 bytes wanted.
    const std::size_t frameBytes = sizeof(std::int16_t) * static_cast<std::size_t>(format_.channels);
    auto* cursor = reinterpret_cast<unsigned char*>(out);
    std::size_t wanted = frames * frameBytes;
    std::size_t produced = 0;
    while (produced < wanted) {
      std::size_t done = 0;
      const int result = mpg123_read(handle_, cursor + produced, wanted - produced, &done);
      produced += done;
      if (result == MPG123_OK || result == MPG123_NEW_FORMAT) continue;
      if (result == MPG123_DONE) return {produced / frameBytes, Status::End};
      if (result != MPG123_NEED_MORE) {
        failure_ = mpg123_strerror(handle_);
        return {produced / frameBytes, Status::Failed};
      }
      const Status fed = feed();
      // Running dry after some output counts as Ok, so the caller takes the short read; NeedMore
      // is told only when nothing was produced. End and Failed pass through along with the frames
      // already decoded.
      if (fed != Status::Ok) return {produced / frameBytes, produced > 0 && fed == Status::NeedMore ? Status::Ok : fed};
    }
    return {produced / frameBytes, Status::Ok};
  }

  std::string failure() const override { return failure_; }

 private:
  // Hands the decoder the next bytes of the source.
  Status feed() {
    std::array<unsigned char, kFeedChunk> chunk;
    const std::size_t got = bytes_->read(feedOffset_, chunk.data(), chunk.size());
    if (got == 0) {
      // No bytes at the offset means waiting while the source is unfinished; once finished, its
      // error separates a broken transfer from a real end.
      if (!bytes_->isFinished()) return Status::NeedMore;
      if (auto error = bytes_->error()) {
        failure_ = error->localizedDescription();
        return Status::Failed;
      }
      return Status::End;
    }
    feedOffset_ += got;
    // The library copies what it is fed, so the local chunk may go out of scope.
    if (mpg123_feed(handle_, chunk.data(), got) != MPG123_OK) {
      failure_ = mpg123_strerror(handle_);
      return Status::Failed;
    }
    return Status::Ok;
  }

  Probe fail(Error* error, const std::string& reason) {
    if (error) *error = formatNotRecognizedError(reason);
    return Probe::Failed;
  }

  std::shared_ptr<ByteSource> bytes_;
  mpg123_handle* handle_ = nullptr;
  std::uint64_t feedOffset_ = 0;
  PcmFormat format_;
  std::optional<std::int64_t> length_;
  std::string failure_;
};

}  // namespace

Decoder::Probe openMpg123(std::shared_ptr<ByteSource> bytes, std::unique_ptr<Decoder>& decoder, Error* error) {
  auto mpg123 = std::make_unique<Mpg123Decoder>(std::move(bytes));
  const Decoder::Probe probe = mpg123->prepare(error);
  // Anything but Ready leaves the caller's decoder untouched and drops this one, so a try after
  // NeedMore begins again at byte 0.
  if (probe == Decoder::Probe::Ready) decoder = std::move(mpg123);
  return probe;
}

}  // namespace platform::media
