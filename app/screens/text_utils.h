// Text helpers of the screens: a label that shrinks its font until its text fits its height, styled text
// made from a server's HTML fragment (links, colours and underlines removed, so nothing in it can be
// tapped), and text measurement for layout. Plain functions; the label one is main thread only, the
// others any thread. HTML that cannot be read gives empty text, never an error.
#pragma once

#include <optional>
#include <string>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/font.h"
#include "platform/graphics/geometry.h"
#include "platform/uikit/control.h"

namespace app {

// The document a fragment is read in: the body's font size (in px, the font's point size) and the fragment.
inline constexpr const char* kHtmlTemplate =
    "    <!doctype html>    <html>      <head>        <style>          body {            font-family: -apple-system;"
    "            font-size: %fpx;          }        </style>      </head>      <body>        %@      </body>    </html>";

// Shrinks the label's font by whole points, down to its size times the minimum scale factor, until the
// text's height at the label's width fits the label's height. Called again on the same label, it starts
// from the size it shrank from (unless another font was set since), so refilling never shrinks further.
void adjustFontSizeToFit(platform::Label& label);

// The fragment as styled text in `font`'s size, without links; empty without a fragment.
platform::AttributedString stringWithHtml(const std::optional<std::string>& html, const platform::Font& font);
// A copy without link, foreground and background colour and underline attributes.
platform::AttributedString removeLinks(const platform::AttributedString& text);

class PLLayoutUtils {
 public:
  // Sizes of the bounding rectangles, each side rounded up.
  static platform::Size textSizeWithFont(const std::string& text, const platform::Font& font, platform::Size size);
  static platform::Size textSizeWithFont(const std::string& text, const platform::Font& font, platform::Size size,
                                         const platform::LineBreakMode* lineBreakMode);
  static platform::Size attributedTextConstrainedToSize(const platform::AttributedString& text, platform::Size size);
};

}  // namespace app
