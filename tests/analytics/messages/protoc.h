// Runs the distribution's protoc as a child process: the independent decoder and fixture writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace analytics::test {

// `protoc --decode_raw`; fails the test when protoc is missing or fails.
std::string protocDecodeRaw(const std::vector<std::uint8_t>& bytes);
// `protoc --decode=msrpb.<type>` with measurement.proto.
std::string protocDecode(const std::string& type, const std::vector<std::uint8_t>& bytes);
// `protoc --encode=msrpb.<type>` of a text-format message.
std::vector<std::uint8_t> protocEncode(const std::string& type, const std::string& text);

}  // namespace analytics::test
