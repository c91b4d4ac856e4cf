// libFuzzer target: any bytes through the web view's page model; the model must stay within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webkit/page_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto model = platform::PageModel::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (model.links.size() > platform::PageModel::kMaxItems || model.forms.size() > platform::PageModel::kMaxItems ||
      model.text.size() > platform::PageModel::kMaxTextBytes + 4)
    std::abort();
  return 0;
}
