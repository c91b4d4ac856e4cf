/*
 * Chooses the decoder for a source by its first four bytes, without looking at a file name or a
 * declared type.
 */
#include "platform/media/src/decoder.h"

#include <array>
#include <cstring>

#include "platform/media/media_error.h"

namespace platform::media {
namespace {

// Container formats libsndfile reads; anything else is taken for MPEG audio.
bool isSndfileContainer(const std::array<std::uint8_t, 4>& magic) {
  for (const char* tag : {"RIFF", "RIFX", "RF64", "fLaC", "OggS", "FORM"}) {
    if (std::memcmp(magic.data(), tag, magic.size()) == 0) return true;
  }
  return false;
}

}  // namespace

Decoder::Probe Decoder::open(const std::shared_ptr<ByteSource>& bytes, std::unique_ptr<Decoder>& decoder, Error* error) {
  if (auto failure = bytes->error()) {
    if (error) *error = *failure;
    return Probe::Failed;
  }
  std::array<std::uint8_t, 4> magic{};
  if (bytes->read(0, magic.data(), magic.size()) < magic.size()) {
    // Three bytes of an unfinished download mean asking again later; three bytes of a finished
    // source are a failure.
    if (!bytes->isFinished()) return Probe::NeedMore;
    if (error) *error = formatNotRecognizedError("The file is too short to hold audio.");
    return Probe::Failed;
  }
  // A source starting with "fLaC" goes to openSndfile; one starting with "ID3" matches no tag and
  // goes to openMpg123.
  return isSndfileContainer(magic) ? openSndfile(bytes, decoder, error) : openMpg123(bytes, decoder, error);
}

}  // namespace platform::media
