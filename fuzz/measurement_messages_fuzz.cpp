// libFuzzer target: any bytes as a measurement bundle, a configuration and a program node. A decode
// may fail but must not crash; whatever decodes must encode, and its encoding must decode to the same
// bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "analytics/messages/message.h"

namespace {

void roundTrip(const analytics::MSRPBSchema& schema, const std::vector<std::uint8_t>& bytes) {
  auto msg = analytics::MSRPBMessage::decode(schema, bytes);
  if (!msg) return;
  auto encoded = msg->protoBuffer();
  if (!encoded) std::abort();
  auto again = analytics::MSRPBMessage::decode(schema, encoded);
  if (!again || again->protoBuffer() != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  roundTrip(analytics::kMSRPBMeasurementBundleSchema, bytes);
  roundTrip(analytics::kMSRPBMeasurementConfigSchema, bytes);
  roundTrip(analytics::kMSRPBRuntimeEntitySchema, bytes);
  return 0;
}
