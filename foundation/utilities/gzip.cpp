/*
 * Compresses a whole buffer into a gzip stream and inflates a gzip or zlib stream back, pumping
 * zlib through a 1 KB stack buffer and appending each filled part to the result. Both directions
 * set up a stream, loop until zlib reports its end, and release the stream on each way out once
 * the init has succeeded. Failures go through store, so a caller may pass a null error pointer.
 */
#include "foundation/utilities/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace utilities {

namespace {
constexpr std::size_t kChunkSize = 1024;
constexpr int kGzipWindowBits = 15 + 16;           // 32 KB window, gzip wrapper
constexpr int kAutoDetectWindowBits = 15 + 32;     // 32 KB window, gzip or zlib wrapper
constexpr int kMemoryLevel = 8;
// zlib counts input in a 32-bit uInt, so a longer buffer would be cut short by the casts to
// avail_in.
constexpr std::uint64_t kMaxInputLength = std::numeric_limits<std::uint32_t>::max();

void store(platform::Error* out, platform::Error error) {
  if (out) *out = std::move(error);
}

platform::Error zlibError(int status, const char* message = nullptr) {
  platform::Dictionary userInfo{{std::string(UTLNSDataZlibErrorKey), platform::Value(status)}};
  if (message) userInfo.set(platform::NSLocalizedDescriptionKey, platform::Value(message));
  return platform::Error(UTLNSDataZlibErrorDomain, UTLNSDataZlibErrorZlibFailure, std::move(userInfo));
}

// zlib reads through a non-const pointer but never writes the input.
Bytef* inputBytes(const platform::Data& data) { return const_cast<Bytef*>(data.data()); }
}  // namespace

std::optional<platform::Data> utl_dataByGzippingData(const platform::Data& data, platform::Error* error) {
  if (data.empty()) return std::nullopt;
  if (data.size() > kMaxInputLength) {
    store(error, platform::Error(UTLNSDataZlibErrorDomain, UTLNSDataZlibErrorInputTooLarge));
    return std::nullopt;
  }
  z_stream stream{};
  stream.next_in = inputBytes(data);
  stream.avail_in = static_cast<uInt>(data.size());
  int status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                            Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    store(error, zlibError(status));
    return std::nullopt;
  }
  platform::Data result;
  result.reserve(data.size() / 4);
  std::array<Bytef, kChunkSize> chunk;
  // With Z_FINISH, deflate gives Z_OK while output is still pending and Z_STREAM_END once the
  // trailer is out. A 2500-byte stream takes three rounds: 1024, 1024 and 452 bytes.
  do {
    stream.next_out = chunk.data();
    stream.avail_out = kChunkSize;
    status = deflate(&stream, Z_FINISH);
    if (status != Z_OK && status != Z_STREAM_END) {
      deflateEnd(&stream);
      store(error, zlibError(status));
      return std::nullopt;
    }
    result.insert(result.end(), chunk.data(), chunk.data() + (kChunkSize - stream.avail_out));
  } while (status != Z_STREAM_END);
  deflateEnd(&stream);
  return result;
}

std::optional<platform::Data> utl_dataByInflatingGzippedData(const platform::Data& data, platform::Error* error) {
  return utl_dataByInflatingGzippedData(data, std::numeric_limits<std::size_t>::max(), error);
}

std::optional<platform::Data> utl_dataByInflatingGzippedData(const platform::Data& data, std::size_t maxOutputBytes,
                                                             platform::Error* error) {
  if (data.empty() || data.size() > kMaxInputLength) return std::nullopt;
  z_stream stream{};
  stream.next_in = inputBytes(data);
  stream.avail_in = static_cast<uInt>(data.size());
  int status = inflateInit2(&stream, kAutoDetectWindowBits);
  if (status != Z_OK) {
    store(error, zlibError(status));
    return std::nullopt;
  }
  platform::Data result;
  // Fourfold growth is only a guess, held to the caller's limit so that the reserve does not claim
  // more than the result may hold.
  result.reserve(std::min(data.size() * 4, maxOutputBytes));
  std::array<Bytef, kChunkSize> chunk;
  do {
    stream.next_out = chunk.data();
    stream.avail_out = kChunkSize;
    status = inflate(&stream, Z_NO_FLUSH);
    // A truncated stream ends here too: once the input has run out, a round without progress gives
    // Z_BUF_ERROR, which is neither of the accepted statuses.
    if (status != Z_OK && status != Z_STREAM_END) {
      store(error, zlibError(status, stream.msg));
      inflateEnd(&stream);
      return std::nullopt;
    }
    const std::size_t produced = kChunkSize - stream.avail_out;
    // Subtracting avoids an overflow even for the largest limit, and cannot wrap because the
    // result never exceeds the limit. With a limit of 1500, the first 1024 bytes pass and a second
    // full chunk fails, as only 476 are left.
    if (produced > maxOutputBytes - result.size()) {
      inflateEnd(&stream);
      store(error, platform::Error(UTLNSDataZlibErrorDomain, UTLNSDataZlibErrorOutputTooLarge));
      return std::nullopt;
    }
    result.insert(result.end(), chunk.data(), chunk.data() + produced);
  } while (status == Z_OK);
  const uInt remaining = stream.avail_in;
  inflateEnd(&stream);
  if (remaining > 0) {
    store(error, platform::Error(UTLNSDataZlibErrorDomain, UTLNSDataZlibErrorDataRemaining,
                                 {{std::string(UTLNSDataZlibRemainingBytesKey),
                                   platform::Value(static_cast<std::uint64_t>(remaining))}}));
    return std::nullopt;
  }
  return result;
}

}  // namespace utilities
