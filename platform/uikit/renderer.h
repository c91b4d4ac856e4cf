// The renderer: paints a window's view tree (and everything presented over it) into an image at the
// screen's scale, the picture a person sees. Every layer is drawn at its presentation values for the
// current clock time, so running animations (fades, slides, an animated layer's rotation) show part-way,
// and every view is moved by its motion effects at the current tilt. Views draw their backgrounds,
// corner radii, masks, borders and alpha; visual-effect views blur what lies beneath them; labels,
// images, buttons, text inputs with their caret, and the controls and bars draw their content; views
// with their own `drawRect:` draw through the current graphics context. Views outside the visible area (rows scrolled away) are skipped.
// A picture can also be painted again in part (`repaintRegion`), for a window where only a small area
// changed since its last picture (a waveform sliding under still controls).
// Main thread only (it reads the view tree). Answers null only when the size is empty or over the image
// limits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/context.h"
#include "platform/graphics/image.h"
#include "platform/uikit/view.h"

namespace platform {

class Renderer {
 public:
  // The view's tree as it appears on the screen (the whole window for a window), `scale` pixels per point
  // (0: the main screen's scale).
  static std::shared_ptr<Image> renderView(View& view, double scale = 0);
  // Paints again only the rectangle `pixels` (in the bitmap's pixels) of the view's tree into `target`,
  // which holds the tree's last picture at `scale`; the rest of the bitmap stays as it is, and the
  // rectangle gets the pixels a whole paint gives there. Layers that paint nothing in the rectangle
  // (where a layer paints: its frame grown by what it draws beyond it) are not drawn. The tree is
  // painted as it is laid out now: a part is painted again only when nothing changed since the last
  // picture, so its layout is left alone (a whole picture lays the tree out first). Answers false
  // with nothing painted when the rectangle cannot be painted on its own: a blurring visual-effect view
  // reaches into it (its blur reads what lies around), or the bitmap is not the tree's size. A rectangle
  // covering the whole bitmap paints the whole picture, as `renderView` does, into that bitmap.
  [[nodiscard]] static bool repaintRegion(View& view, Bitmap& target, double scale, const Rect& pixels);
  // Where the running animations of the view's tree show now, in pixels of its picture at `scale` (0:
  // the main screen's): for each animated layer, the extent of it and of everything below it, cut by
  // the layers above that clip. A null rectangle for an animated layer that shows nowhere.
  static std::vector<Rect> animationAreas(View& view, double scale = 0);
  // The layers of the tree under `root` (through sublayers and masks, hidden ones left out) with a
  // running animation of any kind at monotonic clock time `time`, in the order the tree is painted.
  static std::vector<std::weak_ptr<const Layer>> animatedLayers(const Layer& root, double time);
  // Where the layer and everything below it show in the picture of the tree it is in, in points of that
  // picture (the top layer's frame at the origin), at their presented values and cut by the layers
  // above that clip; null when it shows nowhere (hidden, transparent or clipped away).
  static Rect windowArea(const Layer& layer);
  // Writes the PNG file; false with nothing written when rendering or writing fails.
  [[nodiscard]] static bool writePNG(View& view, const std::string& path, double scale = 0);
  // Writes a picture already made (a window's pixels) the same way.
  [[nodiscard]] static bool writePNG(const Image& image, const std::string& path);
  // Paints the view (its frame's origin at the context's origin) into a context drawing into Cairo.
  static void paint(View& view, GraphicsContext& context);
};

}  // namespace platform
