// Text measurement and image facts behind small functions, so views share one way of asking.
#include <cmath>
#include <map>

#include "platform/graphics/text_layout.h"
#include "platform/uikit/control.h"

namespace platform {

namespace {
// Stands in for "no limit": layout gets it as the height, and as the width too when the caller
// sets none.
constexpr double kUnbounded = 1e7;
}

// A maxWidth of zero or less means no width limit and forces one clipped line, whatever
// numberOfLines says. With a positive width, numberOfLines goes to the layout as given.
Size measureAttributedText(const AttributedString& text, const Font& defaultFont, double maxWidth, int numberOfLines) {
  if (text.empty()) return {0, 0};
  TextLayoutOptions layout;
  layout.maximumNumberOfLines = numberOfLines;
  layout.defaultFont = defaultFont;
  if (maxWidth <= 0) {
    layout.maximumNumberOfLines = 1;
    layout.lineBreakMode = LineBreakMode::ByClipping;
  }
  const Rect r = boundingRect(text, Size{maxWidth > 0 ? maxWidth : kUnbounded, kUnbounded},
                              StringDrawingOptions::UsesLineFragmentOrigin, layout);
  // Rounded up, so a text 40.2 wide reports 41 and a view of that size does not cut off its last
  // glyph.
  return {std::ceil(r.width()), std::ceil(r.height())};
}

Size measureText(const std::string& text, const Font& font, double maxWidth, int numberOfLines) {
  if (text.empty()) return {0, 0};
  TextAttributes attributes;
  attributes.font = font;
  return measureAttributedText(AttributedString(text, attributes), font, maxWidth, numberOfLines);
}

Size imageSize(const std::shared_ptr<Object>& image) {
  if (auto i = std::dynamic_pointer_cast<Image>(image)) return i->size();
  return {0, 0};
}

bool isTemplateImage(const std::shared_ptr<Object>& image) {
  auto i = std::dynamic_pointer_cast<Image>(image);
  return i && i->renderingMode() == ImageRenderingMode::AlwaysTemplate;
}

namespace {
// Keyed by address, with a weak pointer beside the name that tells whether the object at that
// address is still the one that was named.
std::map<const Object*, std::pair<std::weak_ptr<Object>, std::string>>& names() {
  static std::map<const Object*, std::pair<std::weak_ptr<Object>, std::string>> m;
  return m;
}
}  // namespace

std::string imageName(const std::shared_ptr<Object>& image) {
  if (!image) return {};
  auto it = names().find(image.get());
  // An expired entry counts as no name, because its address may by now belong to another image.
  if (it == names().end() || it->second.first.expired()) return {};
  return it->second.second;
}

void setImageName(const std::shared_ptr<Object>& image, const std::string& name) {
  if (!image) return;
  // Forget images that are gone, so the table stays small.
  for (auto it = names().begin(); it != names().end();) {
    // erase returns the next entry, so the iterator advances only in the other branch.
    if (it->second.first.expired()) it = names().erase(it);
    else ++it;
  }
  names()[image.get()] = {image, name};
}

}  // namespace platform
