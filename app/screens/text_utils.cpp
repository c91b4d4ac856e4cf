/*
 * Shrinks label fonts to fit, turns HTML fragments into styled text and measures text for layout.
 * `adjustFontSizeToFit` measures its trial sizes through `PLLayoutUtils` and keeps its memory on
 * the label itself, while the other functions hold no state. `stringWithHtml` fills a template,
 * imports it and passes the result through `removeLinks`.
 */
#include "app/screens/text_utils.h"

#include <cmath>
#include <limits>

#include "platform/foundation/format.h"
#include "platform/graphics/html_import.h"

namespace app {

namespace {

// Narrowing to float first drops tiny measuring noise: 20.0000000001 becomes 20 and stays 20,
// where rounding up the double would give 21.
platform::Size ceiled(platform::Size size) {
  return {std::ceil(static_cast<float>(size.width)), std::ceil(static_cast<float>(size.height))};
}

}  // namespace

namespace {

// The size a label's text was shrunk from, and the size it was shrunk to: a label filled again (a cell
// reused, a heading refilled) shrinks from its own size, not again from the shrunk one.
constexpr const char* kShrunkFromKey = "app.adjustFontSizeToFit";
struct ShrunkFrom {
  double start = 0;
  double chosen = 0;
};

}  // namespace

void adjustFontSizeToFit(platform::Label& label) {
  auto shrunk = label.checkedAssociatedValue<ShrunkFrom>(kShrunkFromKey);
  // The font is taken as this function's own work while its size equals the recorded one, so a new
  // font of exactly that size still counts as the shrunk one.
  if (shrunk && label.font().pointSize() != shrunk->chosen) shrunk.reset();  // a new font was set since
  const platform::Font font = shrunk ? label.font().withSize(shrunk->start) : label.font();
  const double start = font.pointSize();
  const double minimum = start * label.minimumScaleFactor();
  // Happens with a scale factor above 1: there is no size to try, so the font stays as it is.
  if (start < minimum) {
    label.setNeedsLayout();
    return;
  }
  platform::Font chosen = font;
  const double width = label.bounds().size.width;
  const double height = label.bounds().size.height;
  // From 17 points with a factor of 0.5 the minimum is 8.5, so 17, 16 and so on down to 9 are
  // tried. If none fits, the label gets the last one, 9.
  for (double size = start; size >= minimum; size -= 1.0) {
    chosen = font.withSize(size);
    const platform::Size needed =
        PLLayoutUtils::textSizeWithFont(label.text(), chosen, {width, std::numeric_limits<double>::max()});
    if (needed.height <= height) break;
  }
  label.setFont(chosen);
  label.setAssociatedValue(kShrunkFromKey, std::make_shared<ShrunkFrom>(ShrunkFrom{start, chosen.pointSize()}));
  label.setNeedsLayout();
}

platform::AttributedString stringWithHtml(const std::optional<std::string>& html, const platform::Font& font) {
  if (!html) return {};
  std::string document = kHtmlTemplate;
  const std::string size = platform::format("%f", font.pointSize());
  // Replaces just the "%f" and leaves "px", giving "17.000000px". The fragment goes in last, so
  // placeholder-like text inside it is not mistaken for the template's own.
  document.replace(document.find("%fpx"), 2, size);
  document.replace(document.find("%@"), 2, *html);
  platform::Error error;
  auto text = platform::importHTML(document, font, &error);
  if (!text) return {};
  return removeLinks(*text);
}

platform::AttributedString removeLinks(const platform::AttributedString& text) {
  platform::AttributedString copy = text;
  const platform::Range all = copy.fullRange();
  copy.removeAttribute(platform::AttributeName::Link, all);
  copy.removeAttribute(platform::AttributeName::ForegroundColor, all);
  copy.removeAttribute(platform::AttributeName::BackgroundColor, all);
  copy.removeAttribute(platform::AttributeName::UnderlineStyle, all);
  return copy;
}

// The height in `size` is not read; the width alone bounds the text.
platform::Size PLLayoutUtils::textSizeWithFont(const std::string& text, const platform::Font& font, platform::Size size) {
  return ceiled(platform::measureText(text, font, size.width, 0));
}

platform::Size PLLayoutUtils::textSizeWithFont(const std::string& text, const platform::Font& font, platform::Size size,
                                               const platform::LineBreakMode* lineBreakMode) {
  platform::TextAttributes attributes;
  attributes.font = font;
  platform::ParagraphStyle style;
  // A null mode keeps the paragraph style's default.
  if (lineBreakMode) style.lineBreakMode = *lineBreakMode;
  attributes.paragraphStyle = style;
  return ceiled(platform::measureAttributedText(platform::AttributedString(text, attributes), font, size.width, 0));
}

platform::Size PLLayoutUtils::attributedTextConstrainedToSize(const platform::AttributedString& text, platform::Size size) {
  return ceiled(platform::measureAttributedText(text, platform::Font::systemFont(17), size.width, 0));
}

}  // namespace app
