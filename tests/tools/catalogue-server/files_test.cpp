// Chapter audio: whole files, byte ranges, the missing, slow and dropped routes.

#include "tests/tools/catalogue-server/server_fixture.h"
#include "tools/catalogue-server/wav.h"

namespace catalogue::testing {
namespace {

// The file routes are called with a plain HTTP client, since they need no signature, user or
// session.
class FilesTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not in the order written here: audio,
  // server, port, http. Starting the server yields the port the client needs, so moving port above
  // server, or http above port, would use a member that does not exist yet.
  FilesTest() : port(server.start()), http("127.0.0.1", port) { server.setFile("1001/01.wav", audio); }

  static ServerOptions slowPace() {
    ServerOptions options;
    // Cuts the 1644-byte file into two pieces, 1000 and 644 bytes, so that one pause falls inside
    // it.
    options.slowChunkBytes = 1000;
    options.slowChunkPause = std::chrono::milliseconds(300);
    return options;
  }

  // 44 header bytes and 0.1 s × 8000 samples × 2 bytes = 1600.
  const std::string audio = makeToneWav(0.1, 8000);  // 1644 bytes
  CatalogueServer server{std::make_shared<CatalogueState>(), slowPace()};
  int port;
  httplib::Client http;
};

TEST_F(FilesTest, WholeFileHasItsLength) {
  auto result = http.Get("/files/1001/01.wav");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(audio.size()));
  EXPECT_EQ(result->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(result->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(result->body, audio);
  EXPECT_EQ(server.requests().back().path, "/files/1001/01.wav");
}

TEST_F(FilesTest, RangesAreAnswered) {
  const size_t size = audio.size();
  std::string total = "/";  // appended: GCC 12 misreads a literal + temporary at -O3
  total += std::to_string(size);
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    size_t first;
    size_t length;
  };
  // With 1644 bytes, "-5" means the last five, 1639 to 1643. An end past the file is cut back to
  // the last byte, so 1640-99999 becomes 1640-1643. A start at 1644 is just past the end and gets
  // 416 with only the total length. Two ranges in one request are not split up: the whole file
  // comes with 200.
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9" + total, 0, 10},
      {"bytes=100-", 206, "bytes 100-" + std::to_string(size - 1) + total, 100, size - 100},
      {"bytes=-5", 206, "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + total, size - 5, 5},
      {"bytes=" + std::to_string(size - 4) + "-99999", 206,
       "bytes " + std::to_string(size - 4) + "-" + std::to_string(size - 1) + total, size - 4, 4},
      {"bytes=" + std::to_string(size) + "-", 416, "bytes */" + std::to_string(size), 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, size},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.range);
    auto result = http.Get("/files/1001/01.wav", {{"Range", testCase.range}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, testCase.status);
    // A missing header reads as an empty string, which is what the case with two ranges expects.
    EXPECT_EQ(result->get_header_value("Content-Range"), testCase.contentRange);
    EXPECT_EQ(result->body, audio.substr(testCase.first, testCase.length));
  }
}

// A download cut short goes on from where it stopped, on the paced route too, but only from the same
// version of the file: a range asked "If-Range" another tag gets the whole file.
TEST_F(FilesTest, ARangeGoesOnOnlyFromTheSameVersion) {
  const std::string part = "bytes 100-" + std::to_string(audio.size() - 1) + "/" + std::to_string(audio.size());
  for (const std::string route : {"/files/", "/slow/"}) {
    SCOPED_TRACE(route);
    auto whole = http.Get(route + "1001/01.wav");
    ASSERT_TRUE(whole);
    const std::string tag = whole->get_header_value("ETag");
    // Two quotes and at least one character between them.
    ASSERT_GE(tag.size(), 3u);
    EXPECT_TRUE(tag.starts_with('"') && tag.ends_with('"')) << tag;

    // The tag still matches, so the range is honoured and only the bytes from 100 on are sent.
    auto resumed = http.Get(route + "1001/01.wav", {{"Range", "bytes=100-"}, {"If-Range", tag}});
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->status, 206);
    EXPECT_EQ(resumed->get_header_value("Content-Range"), part);
    EXPECT_EQ(resumed->get_header_value("ETag"), tag);
    EXPECT_EQ(resumed->body, audio.substr(100));

    // The inner quotes belong to the tag. Joining these bytes to a part of another version would
    // corrupt the file, so the range is ignored.
    auto changed = http.Get(route + "1001/01.wav", {{"Range", "bytes=100-"}, {"If-Range", "\"another\""}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(changed->body, audio);
  }
  const std::string before = http.Get("/files/1001/01.wav")->get_header_value("ETag");
  // New content under the same name must get a new tag, or a client would resume across two
  // versions.
  server.setFile("1001/01.wav", makeToneWav(0.2, 8000));
  EXPECT_NE(http.Get("/files/1001/01.wav")->get_header_value("ETag"), before);
}

TEST_F(FilesTest, UnknownFileIsNotFound) {
  auto result = http.Get("/files/1001/99.wav");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(server.requests().back().status, 404);
}

TEST_F(FilesTest, SlowRouteDeliversEveryByte) {
  // Running totals after each piece, so the first entry tells how much arrived before anything
  // else.
  std::vector<size_t> receivedSizes;
  std::string received;
  auto result = http.Get("/slow/1001/01.wav", [&](const char* data, size_t length) {
    received.append(data, length);
    receivedSizes.push_back(received.size());
    // Returning false would cancel the download.
    return true;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(received, audio);
  // Nothing beyond the first 1000 bytes comes before the pause.
  EXPECT_LE(receivedSizes.front(), 1000u);
}

TEST_F(FilesTest, DropRouteClosesMidway) {
  auto result = http.Get("/drop/1001/01.wav");
  // The client reports a failure here and does not pass off the part it received as a whole file.
  EXPECT_FALSE(result);
}

TEST(WavTest, ToneIsAPcmWave) {
  std::string wav = makeToneWav(0.5, 8000, 300);
  // The layout is fixed: "data" at byte 36, its four-byte length after it, and samples from byte
  // 44. The size fields are not compared.
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(wav.size(), 44u + 8000);  // half a second of 16-bit mono at 8 kHz
}

// The loudness of each tenth of a second: its largest sample.
std::vector<int> stepPeaks(const std::string& wav, int samplesPerStep) {
  std::vector<int> peaks;
  // Starts after the header and takes two bytes a sample; the offset + 1 test keeps a stray last
  // byte from being read as half a sample.
  for (std::size_t offset = 44; offset + 1 < wav.size(); offset += 2) {
    const std::size_t index = (offset - 44) / 2;
    // Index 0 always opens the first step, so peaks.back() below has an element to work on. The
    // step length must not be zero.
    if (index % samplesPerStep == 0) peaks.push_back(0);
    // The low byte comes first: 0x18 0xFC is 0xFC18, or -1000. Without the casts to uint8_t a
    // negative char would spread its sign over the high byte.
    const auto sample = static_cast<int16_t>(static_cast<uint8_t>(wav[offset]) | (static_cast<uint8_t>(wav[offset + 1]) << 8));
    // Widened to int first, because the absolute value of -32768 does not fit in 16 bits.
    peaks.back() = std::max(peaks.back(), std::abs(static_cast<int>(sample)));
  }
  return peaks;
}

TEST(WavTest, VaryingToneChangesLoudnessEveryStepTheSameInEveryRun) {
  const std::string wav = makeVaryingToneWav(2, 8000, 0.1);
  EXPECT_EQ(wav.size(), 44u + 2 * 8000 * 2);
  EXPECT_EQ(wav, makeVaryingToneWav(2, 8000, 0.1)) << "the same file in every run";
  // A step of 0.1 s at 8000 Hz is 800 samples, so two seconds give 20 peaks.
  const std::vector<int> peaks = stepPeaks(wav, 800);
  ASSERT_EQ(peaks.size(), 20u);
  int changes = 0;
  // Twenty peaks make 19 neighbouring pairs; at least 15 must differ by more than 300, which
  // leaves room for a few similar neighbours.
  for (std::size_t i = 1; i < peaks.size(); ++i) changes += std::abs(peaks[i] - peaks[i - 1]) > 300 ? 1 : 0;
  EXPECT_GE(changes, 15) << "the loudness moves from step to step";
  // No step may be close to silence, and none may go above about 21,626, two thirds of full scale.
  for (int peak : peaks) {
    EXPECT_GT(peak, 1000);
    EXPECT_LT(peak, 32767 * 0.66);
  }
}

}  // namespace
}  // namespace catalogue::testing
