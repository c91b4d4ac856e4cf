/*
 * Converts bodies between gzip and plain bytes with zlib, moving the output through a 16 KiB stack
 * chunk into a growing string. Each call sets up and ends its own stream, so calls share no state.
 * A failed inflate yields nothing at all, never the part already decoded.
 */
#include "tools/service-server/request_body.h"

#include <httplib.h>
#include <zlib.h>

#include <cstdint>

namespace serviceserver {

std::optional<std::string> headerOf(const httplib::Request& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

bool isGzip(const std::string& body) {
  // The casts matter where char is signed: 0x8B would otherwise compare as a negative number.
  return body.size() >= 2 && static_cast<std::uint8_t>(body[0]) == 0x1F && static_cast<std::uint8_t>(body[1]) == 0x8B;
}

std::optional<std::string> gunzip(const std::string& body, std::size_t maxBytes) {
  z_stream stream{};
  // 31 is a 15-bit window plus 16, which makes zlib accept only the gzip wrapper, not zlib or raw
  // deflate data.
  if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char chunk[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - stream.avail_out);
    // Checked after the append, so `out` can pass the limit by at most one chunk; this also
    // overrides Z_STREAM_END, refusing a complete stream that is too large.
    if (out.size() > maxBytes) status = Z_MEM_ERROR;
    // A full chunk may leave output pending inside zlib even with no input left, so only spare
    // room in the chunk proves the stream stopped early.
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) status = Z_DATA_ERROR;  // truncated
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string gzip(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    // All input is present from the start, so Z_FINISH is passed each time: Z_OK means more output
    // is waiting, Z_STREAM_END that the trailer is written.
    status = deflate(&stream, Z_FINISH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  deflateEnd(&stream);
  return out;
}

}  // namespace serviceserver
