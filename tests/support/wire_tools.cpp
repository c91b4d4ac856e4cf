/*
 * Packs and unpacks gzip with zlib and decodes protobuf by running protoc on a temporary file. The
 * checks are non-fatal expectations, so after a failure the functions still clean up and return
 * what they have.
 */
#include "tests/support/spawn.h"
#include "tests/support/wire_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

std::string gzipBytes(const std::string& data) {
  z_stream stream{};
  // 31 is zlib's largest window, 15, plus 16 for a gzip header and trailer.
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string gunzipBytes(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
    // Input used up with room left in the chunk means the stream stopped early. A full chunk only
    // means more output may wait: 40000 bytes arrive as 16384, 16384 and 7232.
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) status = Z_DATA_ERROR;  // truncated
  }
  EXPECT_EQ(status, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

std::string protocDecodeRaw(const std::string& bytes) {
  // mkstemp overwrites the X's in place, so path then names the real file.
  std::string path = ::testing::TempDir() + "protoc-raw-XXXXXX";
  const int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const testspawn::Ending decoded = testspawn::runShell("protoc --decode_raw < '" + path + "'");
  const std::string& text = decoded.output;
  EXPECT_TRUE(decoded.exited(0)) << "protoc --decode_raw failed: " << text;
  ::unlink(path.c_str());
  return text;
}

}  // namespace testsupport
