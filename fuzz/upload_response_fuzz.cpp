// libFuzzer target: any bytes as the body of an event-upload answer, through the upload response
// decoder (nanopb with the generated field table), then released as the uploader does.
#include <cstddef>
#include <cstdint>

#include "services/transport/wire_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Data body(data, data + size);
  platform::Error error;
  tlmc_UploadResponse response = services::TLMCParseUploadResponse(body, &error);
  // A failed decode answers an all-zero response.
  if (error.isSet() && response.has_next_request_wait_millis) __builtin_trap();
  services::TLMCRelease(response);
  return 0;
}
