// Record files come back from disk on a later launch, possibly cut off or damaged: every line is parsed,
// and every string value is hex-decoded as the report reader does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/crash/capture/record_file.h"

namespace {
void decodeStrings(const nlohmann::json& value) {
  if (value.is_string()) {
    (void)crash::CRSFileHexDecodeString(value.get_ref<const std::string&>().c_str());
  } else if (value.is_structured()) {
    for (const auto& element : value) decodeStrings(element);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const nlohmann::json& section : crash::CRSFileParseSections(text)) decodeStrings(section);
  return 0;
}
