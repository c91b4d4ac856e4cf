/*
 * Keeps a loopback measurement server running for as long as its object lives, and gives tests
 * bounded waits that pump the main run loop. To verify a received bundle, a test removes the
 * checksum field from its bytes, hashes the rest with md5Low64 and compares the result with the
 * field's value.
 */
#include "tests/analytics/engine/stand_in_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/dispatch/run_loop.h"
#include "platform/net/url_session_configuration.h"

using utilities::UTLNetwork;

namespace analytics::test {

namespace {
constexpr std::uint64_t kChecksumField = 47;
// Generous: the loaded 2-core machine is slow, and a wait that ends early fails the test.
constexpr double kWaitSeconds = 20;
}  // namespace

LoopbackService::LoopbackService() {
  // Plain HTTP is allowed before the server starts and refused again only after it has stopped.
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  start();
}

LoopbackService::~LoopbackService() {
  stop();
  platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
}

bool LoopbackService::waitForBatches(std::size_t batches, const std::function<bool()>& idle) {
  return platform::RunLoop::main().runUntil([&] { return measurement().batchCount() >= batches && idle(); },
                                            kWaitSeconds);
}

bool waitUntilConnected(const UTLNetwork& network) {
  return platform::RunLoop::main().runUntil([&] { return network.isNetworkConnected(); }, kWaitSeconds);
}

std::string withoutChecksumField(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  // Reads seven bits per byte, lowest group first, and moves the position on. Bytes F8 02 give 120
  // + (2 << 7) = 376, which is field 47 with wire type 0.
  auto varint = [&](std::size_t& at) {
    std::uint64_t v = 0;
    for (int shift = 0; at < bytes.size(); shift += 7) {
      const auto b = static_cast<std::uint8_t>(bytes[at++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  while (i < bytes.size()) {
    const std::size_t start = i;
    const std::uint64_t key = varint(i);
    switch (key & 7) {
      case 0: (void)varint(i); break;
      case 1: i += 8; break;
      case 5: i += 4; break;
      case 2: { const std::uint64_t n = varint(i); i += n; break; }
      default: ADD_FAILURE() << "wire type " << (key & 7); return out;
    }
    // Copies key and value as received rather than encoding them again, because the digest depends
    // on the exact bytes.
    if ((key >> 3) != kChecksumField) out.append(bytes, start, i - start);
  }
  return out;
}

std::int64_t md5Low64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::uint64_t v = 0;
  // Byte 8 is shifted in first and so ends up as the highest byte.
  for (unsigned i = 8; i < 16; ++i) v = v << 8 | digest[i];
  return static_cast<std::int64_t>(v);
}

}  // namespace analytics::test
