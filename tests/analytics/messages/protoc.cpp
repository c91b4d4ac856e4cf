/*
 * Passes bytes through the protoc command and returns what it prints. Input and output travel
 * through two files in a fresh temporary directory, which is removed afterwards. The public
 * functions differ only in the arguments they build and in which side is text.
 */
#include "tests/analytics/messages/protoc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/spawn.h"

namespace analytics::test {
namespace {

// The first argument is the program's own name, as in argv. A failed child is recorded as a test
// failure, but the function carries on and returns whatever output there is.
std::vector<std::uint8_t> run(const std::vector<std::string>& args, const std::vector<std::uint8_t>& input) {
  char dirTemplate[] = "/tmp/msrpb-protoc-XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  EXPECT_NE(dir, nullptr);
  if (!dir) return {};
  std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  {
    // The inner block closes the stream, which flushes the input to disk before the child opens
    // it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  testspawn::SpawnOptions options;
  options.stdinPath = in;
  options.stdoutPath = out;
  options.searchPath = true;
  EXPECT_TRUE(testspawn::run("protoc", args, options).exited(0)) << "protoc failed (is protobuf-compiler installed?)";
  std::ifstream f(out, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<std::uint8_t> result((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return result;
}

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::string protocDecodeRaw(const std::vector<std::uint8_t>& bytes) {
  return text(run({"protoc", "--decode_raw"}, bytes));
}

std::string protocDecode(const std::string& type, const std::vector<std::uint8_t>& bytes) {
  return text(run({"protoc", "-I", PL_MEASUREMENT_PROTO_DIR, "--decode=msrpb." + type, "measurement.proto"}, bytes));
}

std::vector<std::uint8_t> protocEncode(const std::string& type, const std::string& message) {
  return run({"protoc", "-I", PL_MEASUREMENT_PROTO_DIR, "--encode=msrpb." + type, "measurement.proto"},
             std::vector<std::uint8_t>(message.begin(), message.end()));
}

}  // namespace analytics::test
