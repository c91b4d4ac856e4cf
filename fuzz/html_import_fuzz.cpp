// libFuzzer target: any bytes as an HTML document read into styled text, which is then measured (the
// path a review label takes).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/graphics/html_import.h"
#include "platform/graphics/text_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::Error error;
  auto text = platform::importHTML(std::string_view(reinterpret_cast<const char*>(data), size),
                                   platform::Font::systemFont(13), &error);
  if (text && text->length() < 4096) {
    (void)platform::boundingRect(*text, platform::Size{300, 1e9}, platform::StringDrawingOptions::UsesLineFragmentOrigin);
  }
  return 0;
}
