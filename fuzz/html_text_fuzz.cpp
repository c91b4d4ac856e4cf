// libFuzzer target: any bytes (valid UTF-8 or not) through the HTML to plain text conversion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/data/records/html_text.h"

using namespace app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  stringByConvertingHTMLToPlainText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
