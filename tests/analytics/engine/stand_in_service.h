// The stand-in measurement service on loopback as the upload tests use it: started for the object's
// life with plain HTTP allowed while it runs, a network client that has seen the loopback host, a wait
// for the service's answers, and the reading of a received bundle's checksum.
//
// Main thread only (the test's own thread); the waits pump the main run loop with a bounded timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/utilities/network.h"
#include "tools/service-server/service_server.h"

namespace analytics::test {

// The server, started on construction and stopped on destruction; plain "http" is allowed for new
// sessions meanwhile (and refused again afterwards).
class LoopbackService : public serviceserver::ServiceServer {
 public:
  LoopbackService();
  ~LoopbackService();
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // Runs the main run loop until the service received `batches` uploads in all and `idle` holds (it is
  // asked only once they arrived); false when that did not happen within the bound.
  [[nodiscard]] bool waitForBatches(std::size_t batches, const std::function<bool()>& idle);
};

// Runs the main run loop until `network`'s reachability check reports its host (the loopback host,
// shortly after the client starts); false when that did not happen within the bound.
[[nodiscard]] bool waitUntilConnected(const utilities::UTLNetwork& network);

// The bundle's bytes without its checksum field (47), read field by field here (varint keys, wire
// types 0, 1, 2 and 5).
std::string withoutChecksumField(const std::string& bytes);

// The last eight bytes of the MD5 digest, big-endian: what the checksum field holds.
std::int64_t md5Low64(const std::string& bytes);

}  // namespace analytics::test
