// Internal to platform/graphics: the shared Pango machinery behind fonts, measurement and text drawing.
#pragma once

#include <mutex>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/text_layout.h"

typedef struct _cairo cairo_t;

namespace platform::detail {

// Guards the process-wide font map and Pango context; every Pango call holds it.
std::mutex& textMutex();

// Draws the text into the rectangle of the Cairo context (which is saved and restored), with the
// context alpha; answers the laid-out lines' extents in the same user space. With a null Cairo context it
// only answers the extents.
Rect renderText(cairo_t* cairo, const AttributedString& text, const Rect& rect,
                const TextLayoutOptions& options, double alpha);

}  // namespace platform::detail
