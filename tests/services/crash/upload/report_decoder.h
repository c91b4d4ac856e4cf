// Decodes a report message with protoc and the message's .proto: a reading independent of nanopb.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/value.h"
#include "tests/support/spawn.h"

namespace crash_test {

// The text form of the message in `bytes` (written to a file in `scratch` first).
inline std::string decode(const platform::Data& bytes, const std::filesystem::path& scratch) {
  const std::filesystem::path input = scratch / "report.bin";
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  const std::string command = std::string("protoc --proto_path=") + CRASH_REPORT_PROTO_DIR +
                              " --decode=zuderu.vadizeridar.Report report.proto < " + input.string();
  const testspawn::Ending decoded = testspawn::runShell(command);
  EXPECT_TRUE(decoded.exited(0)) << decoded.output;
  return decoded.output;
}

// The bytes of a string as protoc's text form escapes them (\n, \r, \t, \", \', \\ and octal \NNN).
inline std::string unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c >= '0' && c <= '7') {
      int value = 0;
      for (int digits = 0; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++digits, ++i) {
        value = value * 8 + (text[i] - '0');
      }
      --i;
      out += static_cast<char>(value);
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else {
      out += c;  // \" \' \\ and the rest stand for themselves
    }
  }
  return out;
}

}  // namespace crash_test
