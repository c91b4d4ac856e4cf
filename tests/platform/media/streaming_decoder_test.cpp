// The decoders fed a download in pieces, as the network hands it over: a WAV of plain samples opens once
// its header is there and plays what has arrived, as an MPEG stream does; a read at the frontier says
// NeedMore and takes up at the very next frame; a seek works within what arrived and waits beyond it.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <iterator>

#include "media_test_support.h"
#include "platform/media/src/byte_source.h"
#include "platform/media/src/decoder.h"

namespace {

using namespace media_test;
using platform::media::ByteSource;
using platform::media::Decoder;

constexpr int kRate = 8000;
constexpr std::int64_t kFrames = kRate * 4;

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A download in progress: the bytes handed over so far, and the length the server announced.
class Download {
 public:
  explicit Download(std::vector<std::uint8_t> body, bool announceLength = true)
      : body_(std::move(body)), bytes_(ByteSource::stream()) {
    if (announceLength) bytes_->setExpectedLength(body_.size());
  }
  const std::shared_ptr<ByteSource>& bytes() const { return bytes_; }
  std::size_t arrived() const { return arrived_; }
  std::size_t size() const { return body_.size(); }
  // Hands over the bytes up to `end` (at most the whole).
  void arriveUntil(std::size_t end) {
    end = std::min(end, body_.size());
    if (end > arrived_) bytes_->append(body_.data() + arrived_, end - arrived_);
    arrived_ = std::max(arrived_, end);
  }
  void finish(std::optional<platform::Error> error = std::nullopt) { bytes_->finish(std::move(error)); }

 private:
  std::vector<std::uint8_t> body_;
  std::shared_ptr<ByteSource> bytes_;
  std::size_t arrived_ = 0;
};

// Reads until `frames` frames came or the decoder stops short; the status it stopped with.
Decoder::Status readInto(Decoder& decoder, std::vector<std::int16_t>& out, int channels, std::size_t frames,
                         std::size_t* got) {
  out.assign(frames * static_cast<std::size_t>(channels), 0);
  *got = 0;
  while (*got < frames) {
    const Decoder::Read read = decoder.read(out.data() + *got * static_cast<std::size_t>(channels), frames - *got);
    *got += read.frames;
    if (read.status != Decoder::Status::Ok) return read.status;
    if (read.frames == 0) break;
  }
  return Decoder::Status::Ok;
}

// Checks that `samples` hold the pattern from `first` on; the first wrong frame, or -1.
std::int64_t firstWrongFrame(const std::vector<std::int16_t>& samples, std::size_t frames, int channels, std::int64_t first) {
  for (std::size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      if (samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] !=
          patternSample(first + static_cast<std::int64_t>(f), c)) {
        return first + static_cast<std::int64_t>(f);
      }
    }
  }
  return -1;
}

struct WaveCase {
  const char* name;
  int format;
  int channels;
  bool announceLength;  // false: a transfer without a length (the header's data size stands)
};

class StreamingWave : public ::testing::TestWithParam<WaveCase> {};

TEST_P(StreamingWave, OpensOnItsHeaderAndReadsEveryFrameAsThePiecesArrive) {
  const WaveCase c = GetParam();
  TemporaryFolder folder;
  writePatternFile(folder.path("chapter.wav"), c.format, kRate, c.channels, kFrames);
  Download download(fileBytes(folder.path("chapter.wav")), c.announceLength);

  // Until the header has come, the format cannot be told; a few bytes at a time show where that is.
  std::unique_ptr<Decoder> decoder;
  platform::Error error;
  std::size_t headerEnd = 0;
  while (!decoder && download.arrived() < download.size()) {
    download.arriveUntil(download.arrived() + 7);
    const Decoder::Probe probe = Decoder::open(download.bytes(), decoder, &error);
    ASSERT_NE(probe, Decoder::Probe::Failed) << error.localizedDescription();
    headerEnd = download.arrived();
  }
  ASSERT_TRUE(decoder);
  EXPECT_LT(headerEnd, 200u) << "opened from the header, not from the whole file";
  EXPECT_EQ(decoder->format().sampleRate, kRate);
  EXPECT_EQ(decoder->format().channels, c.channels);
  EXPECT_EQ(decoder->lengthFrames(), std::optional<std::int64_t>(kFrames));

  // Pieces of odd sizes, cut inside frames: each read hands over what is there, then NeedMore, and the
  // next one goes on from the very next frame.
  std::int64_t next = 0;
  std::vector<std::int16_t> samples;
  for (std::size_t piece : {std::size_t{1001}, std::size_t{3}, std::size_t{4099}, std::size_t{17}, download.size() * 4 / 10}) {
    download.arriveUntil(download.arrived() + piece);
    std::size_t got = 0;
    EXPECT_EQ(readInto(*decoder, samples, c.channels, static_cast<std::size_t>(kFrames), &got), Decoder::Status::NeedMore);
    EXPECT_EQ(firstWrongFrame(samples, got, c.channels, next), -1) << "after " << download.arrived() << " bytes";
    next += static_cast<std::int64_t>(got);
  }
  ASSERT_GT(next, kRate) << "more than a second arrived and was read";

  // A seek back within what arrived reads from there.
  ASSERT_TRUE(decoder->seek(kRate / 2));
  std::size_t got = 0;
  EXPECT_EQ(readInto(*decoder, samples, c.channels, kRate / 4, &got), Decoder::Status::Ok);
  EXPECT_EQ(got, static_cast<std::size_t>(kRate / 4));
  EXPECT_EQ(firstWrongFrame(samples, got, c.channels, kRate / 2), -1);

  // A seek beyond it waits there: nothing until the bytes come, then that very frame.
  const std::int64_t ahead = 3 * kRate;
  ASSERT_TRUE(decoder->seek(ahead));
  EXPECT_EQ(readInto(*decoder, samples, c.channels, 100, &got), Decoder::Status::NeedMore);
  EXPECT_EQ(got, 0u);
  download.arriveUntil(download.size());
  download.finish();
  EXPECT_EQ(readInto(*decoder, samples, c.channels, static_cast<std::size_t>(kFrames), &got), Decoder::Status::End);
  EXPECT_EQ(got, static_cast<std::size_t>(kFrames - ahead));
  EXPECT_EQ(firstWrongFrame(samples, got, c.channels, ahead), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, StreamingWave,
    ::testing::Values(WaveCase{"Pcm16Stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, true},
                      WaveCase{"Pcm24Mono", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, true},
                      WaveCase{"Pcm32Stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, true},
                      WaveCase{"Pcm16MonoUnknownLength", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, false},
                      WaveCase{"Rf64Pcm16Stereo", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2, true}),
    [](const ::testing::TestParamInfo<WaveCase>& info) { return std::string(info.param.name); });

TEST(StreamingDecoderTest, AWaveDownloadThatBreaksOffFailsAtTheBreakWithItsReason) {
  TemporaryFolder folder;
  writePatternFile(folder.path("chapter.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kFrames);
  Download download(fileBytes(folder.path("chapter.wav")));
  download.arriveUntil(download.size() / 2);
  std::unique_ptr<Decoder> decoder;
  ASSERT_EQ(Decoder::open(download.bytes(), decoder, nullptr), Decoder::Probe::Ready);
  download.finish(platform::Error("NSURLErrorDomain", -1005,
                                  platform::Dictionary{{"NSLocalizedDescription", platform::Value("The network connection was lost.")}}));
  std::vector<std::int16_t> samples;
  std::size_t got = 0;
  EXPECT_EQ(readInto(*decoder, samples, 1, static_cast<std::size_t>(kFrames), &got), Decoder::Status::Failed);
  EXPECT_GT(got, static_cast<std::size_t>(kFrames / 3));
  EXPECT_LT(got, static_cast<std::size_t>(kFrames));
  EXPECT_EQ(firstWrongFrame(samples, got, 1, 0), -1);
  EXPECT_EQ(decoder->failure(), "The network connection was lost.");
}

// Formats whose frames have no fixed place (compressed blocks) still wait for the whole file, and a
// stream whose first bytes are no audio fails once it has all come, not while it arrives.
TEST(StreamingDecoderTest, OtherFormatsWaitForTheWholeFile) {
  TemporaryFolder folder;
  writePatternFile(folder.path("chapter.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kRate, 1, kFrames);
  writePatternFile(folder.path("adpcm.wav"), SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, kRate, 1, kFrames);
  for (const char* name : {"chapter.flac", "adpcm.wav"}) {
    SCOPED_TRACE(name);
    Download download(fileBytes(folder.path(name)));
    download.arriveUntil(download.size() - 1);
    std::unique_ptr<Decoder> decoder;
    EXPECT_EQ(Decoder::open(download.bytes(), decoder, nullptr), Decoder::Probe::NeedMore);
    download.arriveUntil(download.size());
    download.finish();
    ASSERT_EQ(Decoder::open(download.bytes(), decoder, nullptr), Decoder::Probe::Ready);
    EXPECT_GE(decoder->lengthFrames().value_or(0), kFrames) << "whole blocks";
  }

  std::vector<std::uint8_t> notAudio(4096, 'x');
  std::copy_n("RIFF", 4, notAudio.begin());
  Download broken(notAudio);
  broken.arriveUntil(notAudio.size());
  std::unique_ptr<Decoder> decoder;
  EXPECT_EQ(Decoder::open(broken.bytes(), decoder, nullptr), Decoder::Probe::NeedMore);
  broken.finish();
  platform::Error error;
  EXPECT_EQ(Decoder::open(broken.bytes(), decoder, &error), Decoder::Probe::Failed);
}

}  // namespace
