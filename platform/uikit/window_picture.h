// A window's picture kept between frames and brought up to date only where it changed, the way a
// desktop window is painted: layers that changed marked the areas they showed before (Layer::noteChange),
// the areas they show now are looked up, the running animations add where they showed in the last
// picture and where they show now, and only those rectangles are painted again over the kept picture.
// The whole picture is painted again when a change could not say where (TreeChanges::note: a spinner,
// a tilt, a bar item), when the window's size or the scale changed, when too many marks gathered, or
// when a blurring view reaches into a rectangle (its blur reads what lies around). Either way the kept
// picture is the one a whole paint of the tree gives.
// Holds the window; main thread only. A picture that cannot be made (an empty window, one over the
// image limits) leaves `bitmap` null.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/uikit/window.h"

namespace platform {

class WindowPicture {
 public:
  explicit WindowPicture(std::shared_ptr<View> window);

  // What one update painted: the whole picture, or these rectangles of it (pixels, inside the picture,
  // not overlapping); neither when nothing changed.
  struct Painted {
    bool whole = false;
    std::vector<Rect> areas;
  };

  // Brings the picture up to date at `scale` pixels per point; `whole` asks for the whole picture
  // (something moves that cannot say where). Marks made while painting (a view's drawing starting an
  // animation) stay for the next update: `pending` says there are some.
  Painted update(double scale, bool whole = false);
  bool pending() const;
  // The picture as last brought up to date; null before the first or when it could not be made.
  const std::shared_ptr<Bitmap>& bitmap() const { return bitmap_; }

 private:
  Painted paintWhole(double scale);
  // Where the running animations show now, in pixels, cut to the picture.
  std::vector<Rect> animationAreas(double scale) const;

  std::shared_ptr<View> window_;
  std::shared_ptr<Bitmap> bitmap_;
  double scale_ = 0;
  std::uint64_t unplaced_ = 0;  // TreeChanges::unplacedCount() at the last picture
  std::uint64_t changes_ = 0;   // TreeChanges::count() after the last picture
  std::vector<Rect> drawnAreas_;  // where the animations showed in the last picture, in pixels
};

}  // namespace platform
