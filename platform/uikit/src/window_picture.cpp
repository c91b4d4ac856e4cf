#include "platform/uikit/window_picture.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "platform/uikit/layer.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/renderer.h"

namespace platform {
namespace {

// Around every marked area: antialiased edges and glyphs reach a little beyond the geometry.
constexpr double kMarginPoints = 2;
constexpr double kMarginPixels = 2;
// Rectangles closer than this (pixels) are painted as one: a second pass over the tree costs more than
// the few pixels between them.
constexpr double kJoinPixels = 16;
// At most this many rectangles a picture: beyond, the two that grow least when joined are joined.
constexpr std::size_t kMostAreas = 4;

double area(const Rect& r) { return r.width() * r.height(); }

bool near(const Rect& a, const Rect& b) {
  const Rect i = a.insetBy(-kJoinPixels, -kJoinPixels).intersection(b);
  return !i.isNull() && !i.isEmpty();
}

// Joins rectangles that touch or come near each other, then the cheapest pairs until few are left.
void join(std::vector<Rect>& rects) {
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < rects.size() && !joined; ++i) {
      for (std::size_t j = i + 1; j < rects.size() && !joined; ++j) {
        if (!near(rects[i], rects[j])) continue;
        rects[i] = rects[i].unionWith(rects[j]);
        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
        joined = true;
      }
    }
  }
  while (rects.size() > kMostAreas) {
    std::size_t bi = 0, bj = 1;
    double least = 1e300;
    for (std::size_t i = 0; i < rects.size(); ++i) {
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        const double growth = area(rects[i].unionWith(rects[j])) - area(rects[i]) - area(rects[j]);
        if (growth < least) least = growth, bi = i, bj = j;
      }
    }
    rects[bi] = rects[bi].unionWith(rects[bj]);
    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(bj));
    // A join may bring it over another one.
    join(rects);
  }
}

Rect toPixels(const Rect& points, double scale) {
  return Rect(points.minX() * scale, points.minY() * scale, points.width() * scale, points.height() * scale);
}

}  // namespace

WindowPicture::WindowPicture(std::shared_ptr<View> window) : window_(std::move(window)) {}

bool WindowPicture::pending() const { return window_->layer()->hasDamage(); }

std::vector<Rect> WindowPicture::animationAreas(double scale) const {
  std::vector<Rect> areas = Renderer::animationAreas(*window_, scale);
  const Rect all = bitmap_ ? Rect(0, 0, bitmap_->width, bitmap_->height) : Rect::null();
  for (Rect& a : areas) a = a.isNull() || all.isNull() ? a : a.intersection(all);
  return areas;
}

WindowPicture::Painted WindowPicture::paintWhole(double scale) {
  const Size points = window_->bounds().size;
  const int pw = static_cast<int>(std::ceil(points.width * scale - 1e-9));
  const int ph = static_cast<int>(std::ceil(points.height * scale - 1e-9));
  if (pw > 0 && ph > 0 && (!bitmap_ || bitmap_->width != pw || bitmap_->height != ph)) bitmap_ = Bitmap::make(pw, ph);
  if (!bitmap_ || !Renderer::repaintRegion(*window_, *bitmap_, scale, Rect(0, 0, pw, ph))) {
    auto shown = Renderer::renderView(*window_, scale);
    bitmap_ = shown ? std::make_shared<Bitmap>(*shown->bitmap()) : nullptr;
  }
  scale_ = scale;
  return Painted{true, {}};
}

WindowPicture::Painted WindowPicture::update(double scale, bool whole) {
  requireMainThread("WindowPicture::update");
  const Size points = window_->bounds().size;
  const int pw = static_cast<int>(std::ceil(points.width * scale - 1e-9));
  const int ph = static_cast<int>(std::ceil(points.height * scale - 1e-9));
  bool all = whole || !bitmap_ || bitmap_->width != pw || bitmap_->height != ph || scale != scale_ ||
             TreeChanges::unplacedCount() != unplaced_;
  // Only the animations moved since the last picture (the frames of a slide): nothing to lay out or
  // look up but where they show.
  const bool changed = TreeChanges::count() != changes_;
  // The tree as it is painted: the layout still asked for moves layers, which mark their areas.
  if (!all && changed) window_->layoutIfNeeded();
  all = all || TreeChanges::unplacedCount() != unplaced_;
  // Taken either way: a whole picture covers them.
  const std::uint64_t countBefore = TreeChanges::count();
  bool overflowed = false;
  const std::vector<DamageMark> marks = window_->layer()->takeDamage(&overflowed);
  Painted painted;
  std::vector<Rect> areas;
  if (!all && !overflowed) {
    const Rect picture(0, 0, pw, ph);
    std::vector<Rect> rects;
    const auto add = [&](const Rect& pixels, bool widen) {
      if (pixels.isNull() || pixels.isEmpty()) return;
      const double m = widen ? kMarginPoints * scale + kMarginPixels : kMarginPixels;
      const Rect r = pixels.insetBy(-m, -m).integral().intersection(picture);
      if (!r.isNull() && !r.isEmpty()) rects.push_back(r);
    };
    std::unordered_set<const Layer*> looked;
    const Layer* root = window_->layer().get();
    for (const DamageMark& mark : marks) {
      add(toPixels(mark.before, scale), true);
      const auto layer = mark.layer.lock();
      if (!layer || !looked.insert(layer.get()).second || layer->rootLayer() != root) continue;
      add(toPixels(Renderer::windowArea(*layer), scale), true);
    }
    areas = animationAreas(scale);
    for (const auto* list : {&drawnAreas_, &areas}) {
      for (const Rect& r : *list) add(r, false);
    }
    join(rects);
    const std::uint64_t unplacedBefore = TreeChanges::unplacedCount();
    for (const Rect& r : rects) {
      if (!Renderer::repaintRegion(*window_, *bitmap_, scale, r)) {
        all = true;
        break;
      }
    }
    // Painting changed something that cannot say where: the rest of the picture may not hold.
    all = all || TreeChanges::unplacedCount() != unplacedBefore;
    if (!all) painted.areas = std::move(rects);
  }
  if (all || overflowed) painted = paintWhole(scale);
  unplaced_ = TreeChanges::unplacedCount();
  // Where the animations show in this picture: as they were looked up for it, and, when painting
  // changed the tree (a view's drawing started a slide), as they are after it, so the next picture
  // paints over both.
  const bool painting = TreeChanges::count() != countBefore;
  if (all || overflowed || painting || changed) {
    drawnAreas_ = animationAreas(scale);
    drawnAreas_.insert(drawnAreas_.end(), areas.begin(), areas.end());
  } else {
    drawnAreas_ = std::move(areas);
  }
  // What painting changed is looked at (and laid out) by the next picture.
  changes_ = painting ? countBefore : TreeChanges::count();
  return painted;
}

}  // namespace platform
