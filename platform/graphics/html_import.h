// HTML import: an HTML document read into styled text, as the screens read server texts (reviews,
// descriptions) through a small template. Paragraphs, headings, divisions and list items end in a line
// break, <br> breaks a line, b/strong are bold, i/em italic, u underlined, a links (with the link address,
// link colour and underline), entities decoded; the body's font size and family come from the document's
// style element ("-apple-system" is the system font). Head, scripts, styles, images, frames and objects
// add nothing.
// The reader never touches the network or the file system: nothing the document names is loaded.
// Any thread may call.
#pragma once

#include <optional>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/graphics/attributed_string.h"
#include "platform/graphics/font.h"

namespace platform {

// Link colour of imported links (the platform's link blue).
inline Color linkColor() { return Color::rgb255(0, 122, 255); }

// The styled text of the document, or nothing with the error set when the bytes cannot be read as HTML
// (no document at all). `baseFont` is used where the style sheet names no size or family.
[[nodiscard]] std::optional<AttributedString> importHTML(std::string_view html, const Font& baseFont, Error* error);

}  // namespace platform
