/*
 * Checks gzip compression and inflation against the system's gzip tool and Python's zlib module,
 * then against their limits and error reports. The fixture hands bytes to a shell command through
 * a file in its own directory and takes the command's standard output as the answer. The free
 * helpers build inputs that are the same on each run, either highly repetitive or close to random.
 * The later tests give inflation too small a limit or damaged streams and check the error it fills
 * in.
 */
#include "foundation/utilities/gzip.h"
#include "tests/support/spawn.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using platform::Data;
using platform::Error;
using platform::Value;
using utilities::utl_dataByGzippingData;
using utilities::utl_dataByInflatingGzippedData;
using utilities::UTLNSDataZlibErrorDataRemaining;
using utilities::UTLNSDataZlibErrorDomain;
using utilities::UTLNSDataZlibErrorKey;
using utilities::UTLNSDataZlibErrorOutputTooLarge;
using utilities::UTLNSDataZlibErrorZlibFailure;
using utilities::UTLNSDataZlibRemainingBytesKey;

namespace {
// Bytes handed to independent encoders and decoders through files in a per-test directory.
class GzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name keep tests apart when several run at once, since each writes to the
    // same file name, `input`.
    directory_ = std::filesystem::temp_directory_path() /
                 ("gzip_test_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Writes `data` to a file and runs `command` with the file's path appended; answers its standard output.
  Data runWithFile(const std::string& command, const Data& data) {
    const auto path = directory_ / "input";
    {
      // The inner scope closes the stream, and so flushes it, before the command starts; without
      // it the command could read a short or empty file.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const std::string line = command + " '" + path.string() + "'";
    const testspawn::Ending ended = testspawn::runShell(line);
    EXPECT_TRUE(ended.exited(0)) << line;
    return Data(ended.output.begin(), ended.output.end());
  }

  // The system's gzip tool and Python's zlib module: decoders and encoders that share nothing with ours.
  Data gunzipTool(const Data& gzip) { return runWithFile("gzip -dc", gzip); }
  Data gzipTool(const Data& data) { return runWithFile("gzip -c", data); }
  Data pythonZlibCompress(const Data& data) {
    return runWithFile(
        "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], \"rb\").read()))'",
        data);
  }

 private:
  std::filesystem::path directory_;
};

Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// The standard fixes the sequence of `std::mt19937` for a given seed, so the same arguments give
// the same bytes on each run; the cast keeps the low 8 bits of each draw.
Data randomBytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  Data data(count);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(generator());
  return data;
}

// Adds whole lines until there is enough, then cuts to the exact size: a line is 56 bytes, so 1024
// takes 19 copies, 1064 bytes, and the last 40 are dropped.
Data repeatedText(std::size_t count) {
  const std::string line = "The quick brown fox jumps over the lazy dog. 0123456789\n";
  Data data;
  while (data.size() < count) data.insert(data.end(), line.begin(), line.end());
  data.resize(count);
  return data;
}
}  // namespace

TEST_F(GzipTest, EmptyInputGivesNothingAndNoError) {
  // Starting from a recognisable error shows that empty input leaves the out-parameter alone; a
  // default error could not tell untouched from reset.
  const Error untouched("untouched", 1);
  Error error = untouched;
  EXPECT_FALSE(utl_dataByGzippingData({}, &error));
  EXPECT_FALSE(utl_dataByInflatingGzippedData({}, &error));
  EXPECT_EQ(error, untouched);
  EXPECT_FALSE(utl_dataByGzippingData({}, nullptr));
}

TEST_F(GzipTest, CompressesToGzipThatIndependentDecodersRead) {
  const std::vector<std::pair<std::string, Data>> table = {
      {"one byte", bytes("a")},
      {"short text", bytes("hello, world")},
      {"exactly one chunk of text", repeatedText(1024)},
      {"text over many output chunks", repeatedText(300 * 1024)},
      {"incompressible bytes over many chunks", randomBytes(64 * 1024 + 3, 1)},
  };
  for (const auto& [name, data] : table) {
    SCOPED_TRACE(name);
    Error error;
    auto gzip = utl_dataByGzippingData(data, &error);
    ASSERT_TRUE(gzip);
    // A gzip stream has at least a 10-byte header and an 8-byte trailer, so 18 is the floor;
    // asserting it also makes the three header reads below valid.
    ASSERT_GE(gzip->size(), 18u);
    EXPECT_EQ((*gzip)[0], 0x1f);
    EXPECT_EQ((*gzip)[1], 0x8b);
    EXPECT_EQ((*gzip)[2], 8) << "deflate";
    EXPECT_EQ(gunzipTool(*gzip), data);
    EXPECT_EQ(utl_dataByInflatingGzippedData(*gzip, &error), data);
  }
}

TEST_F(GzipTest, InflatesGzipAndZlibStreamsFromOtherEncoders) {
  const Data data = repeatedText(50 * 1024);
  Error error;
  EXPECT_EQ(utl_dataByInflatingGzippedData(gzipTool(data), &error), data);
  const Data zlib = pythonZlibCompress(data);
  // Confirms that the second input really is a zlib stream, so that one inflating call is seen to
  // accept both wrappings.
  ASSERT_EQ(zlib[0], 0x78) << "a zlib header";
  EXPECT_EQ(utl_dataByInflatingGzippedData(zlib, &error), data);
}

TEST_F(GzipTest, BoundedInflationStopsPastItsLimit) {
  const Data data = repeatedText(100 * 1024 + 7);
  const Data gzip = *utl_dataByGzippingData(data, nullptr);
  struct Case {
    std::size_t limit;
    bool inflates;
  };
  // The data is 102407 bytes: limits of 102407 and 102408 inflate and 102406 does not, so the
  // limit is inclusive. Zero is a real limit and does not mean unlimited.
  for (const Case& c : {Case{data.size(), true}, Case{data.size() + 1, true}, Case{data.size() - 1, false},
                        Case{1024, false}, Case{0, false}}) {
    Error error;
    auto out = utl_dataByInflatingGzippedData(gzip, c.limit, &error);
    EXPECT_EQ(out.has_value(), c.inflates) << c.limit;
    if (c.inflates) {
      EXPECT_EQ(*out, data);
    } else {
      EXPECT_EQ(error.domain, UTLNSDataZlibErrorDomain);
      EXPECT_EQ(error.code, UTLNSDataZlibErrorOutputTooLarge);
    }
  }
}

TEST_F(GzipTest, InflationFailuresCarryTheirCodeAndUserInfo) {
  const Data gzip = *utl_dataByGzippingData(repeatedText(4096), nullptr);
  Data trailing = gzip;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  // Ten bytes take away the 8-byte trailer and the last two bytes of compressed data. Zlib then
  // runs out of input without meeting a corrupt byte, hence Z_BUF_ERROR and not Z_DATA_ERROR
  // below.
  const Data truncated(gzip.begin(), gzip.end() - 10);

  struct Case {
    std::string name;
    Data input;
    std::int64_t code;
    Value detail;  // the value under the code's user-information key
    bool hasMessage;
  };
  const std::vector<Case> cases = {
      {"bytes after the stream", trailing, UTLNSDataZlibErrorDataRemaining, Value(5), false},
      {"random bytes", randomBytes(2048, 7), UTLNSDataZlibErrorZlibFailure, Value(Z_DATA_ERROR), true},
      {"a truncated stream", truncated, UTLNSDataZlibErrorZlibFailure, Value(Z_BUF_ERROR), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(utl_dataByInflatingGzippedData(c.input, &error));
    EXPECT_EQ(error.domain, "com.zuderu.UTLNSDataZlibErrorDomain");
    EXPECT_EQ(error.code, c.code);
    // The detail's key depends on the code: leftover input reports its byte count, 5 here, and a
    // zlib failure reports zlib's own return code.
    const std::string key(c.code == UTLNSDataZlibErrorDataRemaining ? UTLNSDataZlibRemainingBytesKey
                                                                   : UTLNSDataZlibErrorKey);
    EXPECT_EQ(error.userInfo.get(key), c.detail);
    EXPECT_EQ(error.userInfo.contains(platform::NSLocalizedDescriptionKey), c.hasMessage);
    if (c.hasMessage) {
      EXPECT_FALSE(error.userInfo.get(platform::NSLocalizedDescriptionKey).stringValue().empty());
    }
    // Without an out-parameter the failure is still nothing.
    EXPECT_FALSE(utl_dataByInflatingGzippedData(c.input, nullptr));
  }
}
