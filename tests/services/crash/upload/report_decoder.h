// Decodes a report message with protoc and the message's .proto: a reading independent of nanopb.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/value.h"

namespace crash_test {

// The text form of the message in `bytes` (written to a file in `scratch` first).
inline std::string decode(const platform::Data& bytes, const std::filesystem::path& scratch) {
  const std::filesystem::path input = scratch / "report.bin";
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  const std::string command = std::string("protoc --proto_path=") + CRASH_REPORT_PROTO_DIR +
                              " --decode=zuderu.vadizeridar.Report report.proto < " + input.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  if (pipe != nullptr) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << text;
  }
  return text;
}

}  // namespace crash_test
