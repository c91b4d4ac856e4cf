// The renderer: paints a window's view tree (and everything presented over it) into an image at the
// screen's scale, the picture a person sees. Every layer is drawn at its presentation values for the
// current clock time, so running animations (fades, slides, an animated layer's rotation) show part-way,
// and every view is moved by its motion effects at the current tilt. Views draw their backgrounds,
// corner radii, masks, borders and alpha; visual-effect views blur what lies beneath them; labels,
// images, buttons, text inputs with their caret, and the controls and bars draw their content; views
// with their own `drawRect:` draw through the current graphics context. Views outside the visible area (rows scrolled away) are skipped.
// Main thread only (it reads the view tree). Answers null only when the size is empty or over the image
// limits.
#pragma once

#include <memory>
#include <string>

#include "platform/graphics/context.h"
#include "platform/graphics/image.h"
#include "platform/uikit/view.h"

namespace platform {

class Renderer {
 public:
  // The view's tree as it appears on the screen (the whole window for a window), `scale` pixels per point
  // (0: the main screen's scale).
  static std::shared_ptr<Image> renderView(View& view, double scale = 0);
  // Writes the PNG file; false with nothing written when rendering or writing fails.
  [[nodiscard]] static bool writePNG(View& view, const std::string& path, double scale = 0);
  // Writes a picture already made (a window's pixels) the same way.
  [[nodiscard]] static bool writePNG(const Image& image, const std::string& path);
  // Paints the view (its frame's origin at the context's origin) into a context drawing into Cairo.
  static void paint(View& view, GraphicsContext& context);
};

}  // namespace platform
