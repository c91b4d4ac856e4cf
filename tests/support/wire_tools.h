// Independent readers and writers of wire bytes for tests: gzip through zlib and protobuf through the
// distribution's `protoc --decode_raw`, so a test checks bytes without trusting the code under test.
// Failures are test failures (gtest expectations); any thread.
#pragma once

#include <string>

namespace testsupport {

std::string gzipBytes(const std::string& data);
// Expects one whole gzip stream.
std::string gunzipBytes(const std::string& data);
// `protoc --decode_raw` over the bytes; fails the test when protoc is missing or rejects them.
std::string protocDecodeRaw(const std::string& bytes);

}  // namespace testsupport
