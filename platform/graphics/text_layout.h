// Text measurement and the layout text is drawn with. Measuring and drawing build the same Pango layout
// from the same attributed string and options, so a text measured to fit a size draws inside it.
// Any thread may call; the process-wide font map is used under one lock.
#pragma once

#include <optional>
#include <string_view>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/font.h"
#include "platform/graphics/geometry.h"

namespace platform {

// Options of boundingRect (the platform's string drawing options).
namespace StringDrawingOptions {
// Lay the text out in lines from the rectangle's top-left corner, wrapping at its width; without it the
// text is one line whose origin is the baseline.
inline constexpr int UsesLineFragmentOrigin = 1 << 0;
inline constexpr int UsesFontLeading = 1 << 1;
}  // namespace StringDrawingOptions

// How a view lays its text out beyond the string's own paragraph style.
struct TextLayoutOptions {
  // 0: as many lines as the text needs (within the height for truncating modes); n > 0: at most n lines,
  // wrapping by words and truncating the last one as the line-break mode says.
  int maximumNumberOfLines = 0;
  // Multiplies every font's size (shrink to fit).
  double fontScale = 1.0;
  std::optional<LineBreakMode> lineBreakMode;  // overrides the paragraph style's
  std::optional<TextAlignment> alignment;      // overrides the paragraph style's
  // Default font and colour for ranges that carry none (the platform's default is 12-point system text).
  std::optional<Font> defaultFont;
  std::optional<Color> defaultColor;
  friend bool operator==(const TextLayoutOptions&, const TextLayoutOptions&) = default;
};

// The rectangle the text occupies when laid out in `size` (origin 0,0; width of the widest line, height of
// all lines). Fractional, as the platform answers; callers take the ceiling.
Rect boundingRect(const AttributedString& text, Size size, int drawingOptions,
                  const TextLayoutOptions& layout = {});

// Number of lines the text takes at that width (after truncation and the line limit).
int lineCount(const AttributedString& text, double width, const TextLayoutOptions& layout = {});

// The insertion point before UTF-16 unit `index` (clamped to the text) when the text is laid out in
// lines `width` wide from the origin, as UsesLineFragmentOrigin draws it: its x, and the top and height of
// its line. An empty text answers the origin with a zero height (the caller knows its font's line).
Rect caretRect(const AttributedString& text, double width, std::size_t index, const TextLayoutOptions& layout = {});

// The insertion point (UTF-16 units, never inside a surrogate pair) nearest to `point` in that layout.
std::size_t caretIndexNearest(const AttributedString& text, double width, Point point,
                              const TextLayoutOptions& layout = {});

// The largest font scale in [minimumScaleFactor, 1] at which the text fits `size` (one line when
// maximumNumberOfLines is 1: by width; otherwise by height at the width). Answers minimumScaleFactor when
// even that does not fit, 1 when it fits as it is.
double shrinkToFitScale(const AttributedString& text, Size size, double minimumScaleFactor,
                        const TextLayoutOptions& layout = {});

}  // namespace platform
