// Mach-O files come from outside (fixtures, files named by a report): slices, load commands, details
// and the slice classes over any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/crash/capture/macho.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto binary = crash::CRSMachOBinary::MachOBinaryWithBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& slice : binary->slices()) {
    crash::CRSBinaryImageDetails details;
    (void)crash::CRSMachOFillDetails(slice->slice(), 0x1000, &details);
  }
  (void)binary->instanceIdentifier();
  return 0;
}
