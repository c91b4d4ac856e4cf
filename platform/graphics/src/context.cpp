/*
 * Draws through Cairo while keeping its own stack of graphics state, and can log every operation
 * as a command. The public drawing methods build a DrawCommand and hand it to perform, which
 * updates the state and the path's points, writes the resolved colour, alpha and bounds into the
 * command, has execute make the Cairo calls, and then stores the command if recording. Without a
 * cairo_t only state, bounds and text measuring happen. A mask clip is settled late, when its
 * state is restored or the context destroyed, so the context must go before its cairo_t.
 * ImageRenderer runs a drawing function against a bitmap, with the context on a per-thread stack.
 */
#include "platform/graphics/context.h"
#include "platform/graphics/device_scale.h"

#include <cairo.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "platform/graphics/image_codec.h"
#include "platform/graphics/src/text_internal.h"

namespace platform {

// One level of the state stack. Fill, stroke, alpha and shadow are held only here, since Cairo has
// a single source and no shadows; they are applied as each command is painted. The transform
// starts at identity and leaves out whatever matrix the cairo_t already had.
struct GraphicsContext::State {
  Color fill = Color::black();
  Color stroke = Color::black();
  double lineWidth = 1;
  double alpha = 1;
  AffineTransform transform;
  std::optional<Shadow> shadow;
  BlendMode blendMode = BlendMode::Normal;
};

// A mask clip waiting to be settled: enough to redraw the mask's coverage in device space later,
// however the transform has changed by then.
struct GraphicsContext::MaskClip {
  // Height of the state stack when the mask was set. After one save the height is 2, so the
  // matching restore, calling finishMasks(2), settles it.
  std::size_t depth = 0;
  std::vector<unsigned char> before;  // the target's pixels when the mask was set
  cairo_matrix_t matrix;
  Rect rect;
  std::shared_ptr<const Image> image;
};

namespace {

void setSource(cairo_t* cr, const Color& c, double alpha) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha);
}

void roundedRectPath(cairo_t* cr, const Rect& rect, double radius) {
  const Rect r = rect.standardized();
  // At most half the shorter side: a radius of 30 on a 100 by 20 rectangle becomes 10, giving
  // round ends.
  const double rad = std::clamp(radius, 0.0, std::min(r.size.width, r.size.height) / 2);
  const double x = r.origin.x, y = r.origin.y, w = r.size.width, h = r.size.height;
  if (rad <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Without a new sub-path the first arc would be joined by a line to the point where an earlier
  // shape ended.
  cairo_new_sub_path(cr);
  // Cairo joins each arc to the end of the last with a straight line, which makes the sides;
  // closing the path makes the final one.
  cairo_arc(cr, x + w - rad, y + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr, x + w - rad, y + h - rad, rad, 0, M_PI / 2);
  cairo_arc(cr, x + rad, y + h - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr, x + rad, y + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Adds the stops to `p` and answers the same pattern, which the caller still has to destroy.
cairo_pattern_t* gradientPattern(cairo_pattern_t* p, const Gradient& g, double alpha, int options) {
  const std::size_t n = g.colors.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Colours without a location are spread evenly by index: three of them sit at 0, 0.5 and 1, a
    // single one at 0.
    const double at = i < g.locations.size() ? g.locations[i] : (n > 1 ? double(i) / double(n - 1) : 0);
    const Color& c = g.colors[i];
    cairo_pattern_add_color_stop_rgba(p, at, c.red, c.green, c.blue, c.alpha * alpha);
  }
  // Any nonzero option carries the end colours on past both ends; zero leaves the outside
  // unpainted.
  cairo_pattern_set_extend(p, options != 0 ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
  return p;
}

// Paints the part `src` (pixels) of the image surface into `dst` (user space), stretched or tiled.
// Samples the part into `cr` with its current transform: clipped to `dst`, stretched (or tiled) over it.
void samplePart(cairo_t* cr, cairo_surface_t* part, double imageScale, const Rect& src, const Rect& dst, bool tile,
                double alpha) {
  // The clip and transform changed here are not put back, so the caller passes a saved or
  // throwaway context.
  cairo_rectangle(cr, dst.origin.x, dst.origin.y, dst.size.width, dst.size.height);
  cairo_clip(cr);
  cairo_translate(cr, dst.origin.x, dst.origin.y);
  if (tile) {
    // A tile keeps its natural size in points: 20 pixels at image scale 2 repeat every 10 points,
    // and `dst` cuts off the last one.
    cairo_scale(cr, 1 / imageScale, 1 / imageScale);
  } else {
    cairo_scale(cr, dst.size.width / src.size.width, dst.size.height / src.size.height);
  }
  cairo_set_source_surface(cr, part, 0, 0);
  // Padding repeats the edge pixels, so smoothing at the border of a stretched part does not mix
  // in transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), tile ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_PAD);
  cairo_paint_with_alpha(cr, alpha);
}

// Paints directly when no resampling is needed or the target is not a pixel surface, and otherwise
// through a temporary surface.
void paintPart(cairo_t* cr, cairo_surface_t* surface, double imageScale, const Rect& src, const Rect& dst,
               bool tile, double alpha) {
  // Nine-part images produce empty parts when the caps use up the space; this also keeps the
  // divisions below from dividing by zero.
  if (src.size.width <= 0 || src.size.height <= 0 || dst.size.width <= 0 || dst.size.height <= 0) return;
  // The whole picture is painted from its own surface: a part of it would be copied out for every paint.
  const bool whole = src.origin.x == 0 && src.origin.y == 0 &&
                     src.size.width == cairo_image_surface_get_width(surface) &&
                     src.size.height == cairo_image_surface_get_height(surface);
  // Either branch yields a reference owned here, so the one destroy at the end fits both.
  cairo_surface_t* part = whole ? cairo_surface_reference(surface)
                                : cairo_surface_create_for_rectangle(surface, src.origin.x, src.origin.y,
                                                                     src.size.width, src.size.height);
  cairo_save(cr);
  // Where the image's pixels land on the device's: one for one (a whole-pixel move) needs no sampling.
  cairo_matrix_t m;
  // Repeats on a copy the translate and scale that samplePart will make, to learn the final pixel
  // mapping beforehand. The two must stay in step.
  cairo_get_matrix(cr, &m);
  cairo_matrix_translate(&m, dst.origin.x, dst.origin.y);
  if (tile) {
    cairo_matrix_scale(&m, 1 / imageScale, 1 / imageScale);
  } else {
    cairo_matrix_scale(&m, dst.size.width / src.size.width, dst.size.height / src.size.height);
  }
  // For example, 20 pixels drawn 10 points wide on a context scaled by 2 give 2 × 10 / 20 = 1. A
  // value a rounding error away from 1 merely takes the sampled route.
  const bool oneForOne = m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 && m.x0 == std::floor(m.x0) &&
                         m.y0 == std::floor(m.y0);
  cairo_surface_t* target = cairo_get_target(cr);
  if (oneForOne || cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) {
    samplePart(cr, part, imageScale, src, dst, tile, alpha);
  } else {
    // The sampler's fixed-point origin follows the extent of each operation, so an image sampled
    // straight into a clipped picture comes out a level apart from one sampled into the whole. It is
    // sampled into a surface of its own, covering where it lands (whole device pixels, within the
    // picture), whatever the clip, and that surface is laid on the picture pixel for pixel.
    double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
    // All four corners are needed, because under rotation any of them may be the outermost.
    for (const Point corner : {Point{dst.minX(), dst.minY()}, Point{dst.maxX(), dst.minY()},
                               Point{dst.minX(), dst.maxY()}, Point{dst.maxX(), dst.maxY()}}) {
      double x = corner.x, y = corner.y;
      cairo_user_to_device(cr, &x, &y);
      minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    const double x0 = std::max(0.0, std::floor(minX)), y0 = std::max(0.0, std::floor(minY));
    const double x1 = std::min<double>(cairo_image_surface_get_width(target), std::ceil(maxX));
    const double y1 = std::min<double>(cairo_image_surface_get_height(target), std::ceil(maxY));
    if (x1 > x0 && y1 > y0) {
      cairo_surface_t* sampled =
          cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
      if (cairo_surface_status(sampled) == CAIRO_STATUS_SUCCESS) {
        cairo_t* into = cairo_create(sampled);
        cairo_matrix_t placed;
        // The same mapping as `cr`, shifted so that device pixel (x0, y0) becomes the temporary
        // surface's (0, 0).
        cairo_get_matrix(cr, &placed);
        placed.x0 -= x0;
        placed.y0 -= y0;
        cairo_set_matrix(into, &placed);
        // Sampled at full strength; `alpha` is applied once, when the result is laid down below.
        samplePart(into, part, imageScale, src, dst, tile, 1);
        cairo_destroy(into);
        // With the identity matrix the sampled pixels land one for one, while the clip and blend
        // operator of `cr` still apply.
        cairo_identity_matrix(cr);
        cairo_set_source_surface(cr, sampled, x0, y0);
        cairo_paint_with_alpha(cr, alpha);
      }
      cairo_surface_destroy(sampled);
    }
  }
  cairo_restore(cr);
  cairo_surface_destroy(part);
}

void paintImage(cairo_t* cr, const Image& image, const Rect& rect, double alpha) {
  const Bitmap& b = *image.bitmap();
  if (b.width == 0 || b.height == 0) return;
  const Rect r = rect.standardized();
  // The surface borrows the bitmap's bytes without copying. The const_cast is needed for Cairo's
  // signature; the surface serves only as a source, so the shared pixels are not written.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(b.bytes.data()), CAIRO_FORMAT_ARGB32, b.width, b.height, b.stride);
  const EdgeInsets caps = image.capInsets();
  if (caps == EdgeInsets{}) {
    // Without caps the image is stretched over the rectangle, whatever its resizing mode.
    paintPart(cr, surface, image.scale(), Rect(0, 0, b.width, b.height), r, false, alpha);
  } else {
    // Nine parts: corners keep their size, edges stretch (or tile) along one axis, the middle along both.
    const double s = image.scale();
    // Source cuts are in pixels, so caps, given in points, are multiplied by the scale. A 30-pixel
    // image at scale 1 with side caps of 10 is cut at 0, 10, 20, 30; drawn 100 wide from x = 0,
    // its target cuts are 0, 10, 90, 100.
    const double sx[4] = {0, caps.left * s, b.width - caps.right * s, double(b.width)};
    const double sy[4] = {0, caps.top * s, b.height - caps.bottom * s, double(b.height)};
    // Opposite caps may not overlap: two caps of 10 in a width of 12 shrink to 6 each, and the
    // middle, now 0 wide, is skipped by paintPart.
    const double left = std::min(caps.left, r.size.width / 2), right = std::min(caps.right, r.size.width / 2);
    const double top = std::min(caps.top, r.size.height / 2), bottom = std::min(caps.bottom, r.size.height / 2);
    const double dx[4] = {r.origin.x, r.origin.x + left, r.origin.x + r.size.width - right, r.origin.x + r.size.width};
    const double dy[4] = {r.origin.y, r.origin.y + top, r.origin.y + r.size.height - bottom, r.origin.y + r.size.height};
    const bool tile = image.resizingMode() == ImageResizingMode::Tile;
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        const Rect src(sx[col], sy[row], sx[col + 1] - sx[col], sy[row + 1] - sy[row]);
        const Rect dst(dx[col], dy[row], dx[col + 1] - dx[col], dy[row + 1] - dy[row]);
        const bool corner = row != 1 && col != 1;
        // Corners are never tiled, so a corner with shrunken caps is scaled down rather than cut
        // off.
        paintPart(cr, surface, s, src, dst, tile && !corner, alpha);
      }
    }
  }
  cairo_surface_destroy(surface);
}

// Box around the collected points in user space; an empty path gives the null rectangle.
Rect pointsBounds(const std::vector<Point>& points) {
  if (points.empty()) return Rect::null();
  double minX = points[0].x, maxX = minX, minY = points[0].y, maxY = minY;
  for (const Point& p : points) {
    minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
  }
  return Rect(minX, minY, maxX - minX, maxY - minY);
}

// Borrowed pointers, separate for each thread; a context has to be popped before it is destroyed.
thread_local std::vector<GraphicsContext*> contextStack;

cairo_operator_t cairoOperator(BlendMode mode) {
  switch (mode) {
    case BlendMode::Normal: return CAIRO_OPERATOR_OVER;
    case BlendMode::Multiply: return CAIRO_OPERATOR_MULTIPLY;
    case BlendMode::Screen: return CAIRO_OPERATOR_SCREEN;
    case BlendMode::Overlay: return CAIRO_OPERATOR_OVERLAY;
    case BlendMode::Darken: return CAIRO_OPERATOR_DARKEN;
    case BlendMode::Lighten: return CAIRO_OPERATOR_LIGHTEN;
    case BlendMode::Clear: return CAIRO_OPERATOR_CLEAR;
    case BlendMode::Copy: return CAIRO_OPERATOR_SOURCE;
    case BlendMode::SourceIn: return CAIRO_OPERATOR_IN;
    case BlendMode::SourceOut: return CAIRO_OPERATOR_OUT;
    case BlendMode::SourceAtop: return CAIRO_OPERATOR_ATOP;
    case BlendMode::DestinationOver: return CAIRO_OPERATOR_DEST_OVER;
    case BlendMode::DestinationIn: return CAIRO_OPERATOR_DEST_IN;
    case BlendMode::DestinationOut: return CAIRO_OPERATOR_DEST_OUT;
    case BlendMode::DestinationAtop: return CAIRO_OPERATOR_DEST_ATOP;
    case BlendMode::XOR: return CAIRO_OPERATOR_XOR;
  }
  return CAIRO_OPERATOR_OVER;
}

// Fills the path. Blend modes act inside the filled shape only: Cairo's unbounded operators (copy, the
// "in" and "out" kinds) would otherwise also clear everything around it.
void fillBounded(cairo_t* cr, BlendMode mode) {
  // The normal operator leaves pixels outside the shape alone, so no extra clip is needed.
  if (mode == BlendMode::Normal) {
    cairo_fill(cr);
    return;
  }
  cairo_save(cr);
  // The path is kept because the fill needs it again; the restore then removes the temporary clip.
  cairo_clip_preserve(cr);
  cairo_fill(cr);
  cairo_restore(cr);
}

// Guards code that reads the target's pixels or size directly, which only an image surface offers.
// A null cairo_t answers false.
bool drawsIntoImage(cairo_t* cr) {
  return cr && cairo_surface_get_type(cairo_get_target(cr)) == CAIRO_SURFACE_TYPE_IMAGE;
}

// One box-blur pass of `radius` along rows (dx = 1) or columns of an 8-bit alpha plane.
void boxBlurPass(unsigned char* data, int width, int height, int stride, int radius, bool rows) {
  // Choosing the counts and steps by direction lets one loop serve both rows and columns.
  const int lines = rows ? height : width, length = rows ? width : height;
  const int step = rows ? 1 : stride, lineStep = rows ? stride : 1;
  // The line is copied first because results overwrite the plane in place, while the sum still
  // needs old values.
  std::vector<int> line(static_cast<std::size_t>(length));
  const int window = 2 * radius + 1;
  for (int l = 0; l < lines; ++l) {
    unsigned char* p = data + static_cast<std::ptrdiff_t>(l) * lineStep;
    for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = p[static_cast<std::ptrdiff_t>(i) * step];
    int sum = 0;
    // Positions outside the line count as 0, so the blur fades out at the plane's edges.
    for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < length) ? line[static_cast<std::size_t>(i)] : 0;
    for (int i = 0; i < length; ++i) {
      p[static_cast<std::ptrdiff_t>(i) * step] = static_cast<unsigned char>((sum + window / 2) / window);
      // The sum slides along by one value leaving and one entering, so the cost per pixel does not
      // grow with the radius.
      const int out = i - radius, in = i + radius + 1;
      if (out >= 0) sum -= line[static_cast<std::size_t>(out)];
      if (in < length) sum += line[static_cast<std::size_t>(in)];
    }
  }
}

// Paints the shadow of the current path (left in place) under what the fill will draw: the path's
// coverage, blurred, in the shadow colour, moved by the offset in base space.
void paintShadow(cairo_t* cr, const Shadow& shadow, double alpha, const AffineTransform& base) {
  if (!drawsIntoImage(cr) || shadow.color.alpha * alpha <= 0) return;
  cairo_surface_t* target = cairo_get_target(cr);
  const int tw = cairo_image_surface_get_width(target), th = cairo_image_surface_get_height(target);
  // Square root of the base matrix's area factor: how much lengths grow from base space to pixels.
  const double baseScale = std::sqrt(std::fabs(base.a * base.d - base.b * base.c));
  const double sigma = shadow.blur / 2 * baseScale;
  // Three box passes of width w have variance (w² - 1) / 4; setting that equal to sigma² gives w =
  // sqrt(1 + 4 sigma²) and radius (w - 1) / 2. A blur of 8 at base scale 2 has sigma 8, so 7.52
  // rounds to radius 8.
  const int radius = sigma > 0 ? static_cast<int>(std::lround((std::sqrt(1 + 4 * sigma * sigma) - 1) / 2)) : 0;
  // Only the base matrix turns and scales the offset, so transforms added while drawing do not
  // move the shadow's direction.
  const double dx = base.a * shadow.offset.width + base.c * shadow.offset.height;
  const double dy = base.b * shadow.offset.width + base.d * shadow.offset.height;
  // The path's device extents, widened by the blur's reach; only that much is rendered and blurred.
  double x1, y1, x2, y2;
  cairo_fill_extents(cr, &x1, &y1, &x2, &y2);
  double xs[4] = {x1, x2, x1, x2}, ys[4] = {y1, y1, y2, y2};
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  for (int i = 0; i < 4; ++i) {
    // Cairo reports the extents in user space; the corners are converted one by one, since a
    // rotated box has a larger box around it.
    cairo_user_to_device(cr, &xs[i], &ys[i]);
    minX = std::min(minX, xs[i]), maxX = std::max(maxX, xs[i]);
    minY = std::min(minY, ys[i]), maxY = std::max(maxY, ys[i]);
  }
  // Each of the three passes spreads the coverage by `radius` pixels; one more is kept in reserve.
  const int reach = 3 * radius + 1;
  const int x0 = std::max(0, static_cast<int>(std::floor(minX)) - reach);
  const int y0 = std::max(0, static_cast<int>(std::floor(minY)) - reach);
  // The mask is painted shifted by `dx`, so columns beyond this would land off the target: a width
  // of 100 and a shift of 10 end the mask at 90.
  const int x3 = std::min(tw - static_cast<int>(std::floor(dx)), static_cast<int>(std::ceil(maxX)) + reach);
  const int y3 = std::min(th - static_cast<int>(std::floor(dy)), static_cast<int>(std::ceil(maxY)) + reach);
  if (x3 <= x0 || y3 <= y0) return;
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, x3 - x0, y3 - y0);
  cairo_t* mc = cairo_create(mask);
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  // Shifts the drawing so that the mask's first pixel stands for device pixel (x0, y0).
  m.x0 -= x0, m.y0 -= y0;
  cairo_set_matrix(mc, &m);
  // Works on a copy of the path, leaving the one in `cr` for the fill that follows.
  cairo_path_t* path = cairo_copy_path(cr);
  cairo_append_path(mc, path);
  cairo_path_destroy(path);
  cairo_set_fill_rule(mc, cairo_get_fill_rule(cr));
  cairo_fill(mc);
  cairo_destroy(mc);
  // Cairo must finish its drawing before the bytes are touched directly, and be told of the change
  // afterwards.
  cairo_surface_flush(mask);
  unsigned char* data = cairo_image_surface_get_data(mask);
  const int stride = cairo_image_surface_get_stride(mask);
  for (int pass = 0; radius > 0 && pass < 3; ++pass) {
    boxBlurPass(data, x3 - x0, y3 - y0, stride, radius, true);
    boxBlurPass(data, x3 - x0, y3 - y0, stride, radius, false);
  }
  cairo_surface_mark_dirty(mask);
  cairo_save(cr);
  cairo_identity_matrix(cr);
  setSource(cr, shadow.color, alpha);
  // The blurred coverage acts as a stencil for the shadow colour. The path of `cr` survives this,
  // as neither mask nor save and restore consumes it.
  cairo_mask_surface(cr, mask, x0 + dx, y0 + dy);
  cairo_restore(cr);
  cairo_surface_destroy(mask);
}

}  // namespace

// The first state is put in here, so there is always a top one to read. The cairo_t is borrowed:
// no reference is taken.
GraphicsContext::GraphicsContext(cairo_t* cairo, bool record) : cairo_(cairo), record_(record) {
  states_.emplace_back();
  if (cairo_) {
    cairo_matrix_t m;
    cairo_get_matrix(cairo_, &m);
    // Remembers the matrix found at creation, which paintShadow uses for offset and blur.
    base_ = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
  }
}

// Settles the masks still pending, which writes to the target; both cairo_t and surface must still
// be alive.
GraphicsContext::~GraphicsContext() { finishMasks(0); }

// Settles the masks set at stack height `depth` or above, newest first, so an inner mask's result
// is finished before the outer one blends it.
void GraphicsContext::finishMasks(std::size_t depth) {
  while (!masks_.empty() && masks_.back()->depth >= depth) {
    std::unique_ptr<MaskClip> clip = std::move(masks_.back());
    masks_.pop_back();
    cairo_surface_t* target = cairo_get_target(cairo_);
    cairo_surface_flush(target);
    const int w = cairo_image_surface_get_width(target), h = cairo_image_surface_get_height(target);
    const int stride = cairo_image_surface_get_stride(target);
    unsigned char* after = cairo_image_surface_get_data(target);
    // If the pixels are gone or their size no longer matches the snapshot, the mask is dropped and
    // the loop goes on to the next.
    if (!after || clip->before.size() != static_cast<std::size_t>(stride) * static_cast<std::size_t>(h)) continue;
    // The mask's coverage in device space, then each pixel between what was there and what was drawn.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* mc = cairo_create(mask);
    cairo_set_matrix(mc, &clip->matrix);
    // Painted into an alpha-only surface, the image leaves just its alpha. Outside the rectangle
    // the coverage stays 0, which brings back the old pixels.
    paintImage(mc, *clip->image, clip->rect, 1);
    cairo_destroy(mc);
    cairo_surface_flush(mask);
    const unsigned char* coverage = cairo_image_surface_get_data(mask);
    const int maskStride = cairo_image_surface_get_stride(mask);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int m = coverage[y * maskStride + x];
        if (m == 255) continue;
        for (int k = 0; k < 4; ++k) {
          const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + 4u * static_cast<std::size_t>(x) + static_cast<std::size_t>(k);
          const int b = clip->before[i], a = after[i];
          // Moves each byte from old to new by m/255, rounding equally in both directions because
          // integer division cuts toward zero. From 100 to 200 at m = 128: (12800 + 127) / 255 =
          // 50, so 150. At m = 0 the old value returns exactly.
          after[i] = static_cast<unsigned char>(b + ((a - b) * m + (a >= b ? 127 : -127)) / 255);
        }
      }
    }
    cairo_surface_destroy(mask);
    cairo_surface_mark_dirty(target);
  }
}

// Has no cairo_t, so nothing is painted; the commands still get their state and bounds.
std::unique_ptr<GraphicsContext> GraphicsContext::recording() {
  return std::make_unique<GraphicsContext>(nullptr, true);
}

AffineTransform GraphicsContext::currentTransform() const { return states_.back().transform; }

Color GraphicsContext::fillColor() const { return states_.back().fill; }
std::optional<Shadow> GraphicsContext::shadow() const { return states_.back().shadow; }
BlendMode GraphicsContext::blendMode() const { return states_.back().blendMode; }
Color GraphicsContext::strokeColor() const { return states_.back().stroke; }
double GraphicsContext::alpha() const { return states_.back().alpha; }

// The single path for every operation, live or replayed. Order matters: state first, then the
// resolved fields, then execution, then the log.
void GraphicsContext::perform(DrawCommand c) {
  // Must come before the pop below, while the stack height still equals the depth stored with this
  // level's masks.
  if (c.kind == DrawCommandKind::Restore && states_.size() > 1 && cairo_) finishMasks(states_.size());
  State& s = states_.back();
  switch (c.kind) {
    case DrawCommandKind::Save: states_.push_back(s); break;
    case DrawCommandKind::SetShadow: s.shadow = c.shadow; break;
    case DrawCommandKind::SetBlendMode: s.blendMode = c.blendMode; break;
    case DrawCommandKind::Restore:
      if (states_.size() > 1) states_.pop_back();
      break;
    case DrawCommandKind::ConcatTransform: s.transform = c.transform.concat(s.transform); break;
    case DrawCommandKind::SetFillColor: s.fill = c.color; break;
    case DrawCommandKind::SetStrokeColor: s.stroke = c.color; break;
    case DrawCommandKind::SetLineWidth: s.lineWidth = c.value; break;
    case DrawCommandKind::SetAlpha: s.alpha = std::clamp(c.value, 0.0, 1.0); break;
    case DrawCommandKind::BeginPath: pathPoints_.clear(); break;
    case DrawCommandKind::MoveTo:
    case DrawCommandKind::LineTo: pathPoints_.push_back(c.point); break;
    case DrawCommandKind::AddRect:
    case DrawCommandKind::AddRoundedRect:
    case DrawCommandKind::AddEllipse:
      // Two opposite corners are enough for the bounds, also when the size is negative.
      pathPoints_.push_back(c.rect.origin);
      pathPoints_.push_back({c.rect.maxX(), c.rect.maxY()});
      break;
    case DrawCommandKind::AddArc:
      // Counts the whole circle even for a short arc, so the bounds may be larger than the
      // drawing.
      pathPoints_.push_back({c.point.x - c.radius, c.point.y - c.radius});
      pathPoints_.push_back({c.point.x + c.radius, c.point.y + c.radius});
      break;
    case DrawCommandKind::AddCurve:
      // A curve stays within the hull of its end and control points, so these bound it, if
      // loosely.
      pathPoints_.insert(pathPoints_.end(), {c.control1, c.control2, c.point});
      break;
    default: break;
  }
  // Read afresh, because after a save or restore `s` is no longer the top state.
  const State& now = states_.back();
  c.alpha = now.alpha;
  c.lineWidth = now.lineWidth;
  c.shadow = now.shadow;
  c.blendMode = now.blendMode;
  // For a concat, the transform is the step itself, which execute and a later replay both need;
  // other commands record the full current transform.
  if (c.kind != DrawCommandKind::ConcatTransform) c.transform = now.transform;
  switch (c.kind) {
    case DrawCommandKind::FillPath:
    case DrawCommandKind::ClipToPath:
      c.color = now.fill;
      c.bounds = pointsBounds(pathPoints_);
      break;
    case DrawCommandKind::StrokePath:
      c.color = now.stroke;
      c.bounds = pointsBounds(pathPoints_).insetBy(-now.lineWidth / 2, -now.lineWidth / 2);
      break;
    case DrawCommandKind::FillRect: c.color = now.fill; c.bounds = c.rect.standardized(); break;
    case DrawCommandKind::StrokeRect:
      c.color = now.stroke;
      c.bounds = c.rect.standardized().insetBy(-now.lineWidth / 2, -now.lineWidth / 2);
      break;
    case DrawCommandKind::ClearRect:
    case DrawCommandKind::ClipToRect:
    case DrawCommandKind::ClipToMask:
    case DrawCommandKind::DrawImage: c.bounds = c.rect.standardized(); break;
    default: break;
  }
  // Precedes the log because the bounds of text are known only once renderText has run.
  execute(c);
  if (c.kind == DrawCommandKind::FillPath || c.kind == DrawCommandKind::StrokePath ||
      c.kind == DrawCommandKind::ClipToPath) {
    // Cairo drops its path after these three as well, so the next shape starts with no points on
    // either side.
    pathPoints_.clear();
  }
  if (record_) commands_.push_back(std::move(c));
}

void GraphicsContext::execute(DrawCommand& c) {
  cairo_t* cr = cairo_;
  if (c.kind == DrawCommandKind::DrawText) {
    // Reached even without a cairo_t, so that recorded text still gets its bounds.
    if (c.text) c.bounds = detail::renderText(cr, *c.text, c.rect, c.textOptions, c.alpha);
    return;
  }
  if (!cr) return;
  switch (c.kind) {
    case DrawCommandKind::Save: cairo_save(cr); break;
    case DrawCommandKind::Restore: cairo_restore(cr); break;
    case DrawCommandKind::ConcatTransform: {
      cairo_matrix_t m;
      cairo_matrix_init(&m, c.transform.a, c.transform.b, c.transform.c, c.transform.d, c.transform.tx, c.transform.ty);
      // Cairo applies the new matrix to coordinates before the existing one, so it acts in the
      // current user space.
      cairo_transform(cr, &m);
      break;
    }
    case DrawCommandKind::SetLineWidth: cairo_set_line_width(cr, c.value); break;
    case DrawCommandKind::SetLineCap:
      // The numbers are LineCap values cast in setLineCap, so reordering that enum would change
      // the caps drawn here. Line joins below work the same way.
      cairo_set_line_cap(cr, c.options == 1 ? CAIRO_LINE_CAP_ROUND : c.options == 2 ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
      break;
    case DrawCommandKind::SetLineJoin:
      cairo_set_line_join(cr, c.options == 1 ? CAIRO_LINE_JOIN_ROUND : c.options == 2 ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_MITER);
      break;
    case DrawCommandKind::BeginPath: cairo_new_path(cr); break;
    case DrawCommandKind::MoveTo: cairo_move_to(cr, c.point.x, c.point.y); break;
    case DrawCommandKind::LineTo:
      if (cairo_has_current_point(cr)) {
        cairo_line_to(cr, c.point.x, c.point.y);
      } else {
        cairo_move_to(cr, c.point.x, c.point.y);
      }
      break;
    case DrawCommandKind::AddRect: {
      const Rect r = c.rect.standardized();
      cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
      break;
    }
    case DrawCommandKind::AddRoundedRect: roundedRectPath(cr, c.rect, c.radius); break;
    case DrawCommandKind::AddEllipse: {
      const Rect r = c.rect.standardized();
      // Scaling by zero would leave Cairo with a matrix it cannot invert, an error that stops
      // further drawing.
      if (r.size.width <= 0 || r.size.height <= 0) break;
      cairo_save(cr);
      cairo_translate(cr, r.midX(), r.midY());
      cairo_scale(cr, r.size.width / 2, r.size.height / 2);
      cairo_new_sub_path(cr);
      cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
      cairo_close_path(cr);
      // Restored before any stroke: the path keeps its shape, and a later outline has an even
      // width instead of the ellipse's stretch.
      cairo_restore(cr);
      break;
    }
    // cairo_arc runs toward growing angles, which looks clockwise where y points down. If a point
    // is current, a line joins it to the arc's start.
    case DrawCommandKind::AddArc:
      (c.clockwise ? cairo_arc : cairo_arc_negative)(cr, c.point.x, c.point.y, c.radius, c.startAngle, c.endAngle);
      break;
    case DrawCommandKind::AddCurve:
      // A curve with nothing before it starts at its first control point.
      if (!cairo_has_current_point(cr)) cairo_move_to(cr, c.control1.x, c.control1.y);
      cairo_curve_to(cr, c.control1.x, c.control1.y, c.control2.x, c.control2.y, c.point.x, c.point.y);
      break;
    case DrawCommandKind::ClosePath: cairo_close_path(cr); break;
    case DrawCommandKind::FillPath:
      // The shadow goes first so that the fill covers it, and it leaves the path for the fill to
      // use.
      if (c.shadow) paintShadow(cr, *c.shadow, c.alpha, base_);
      setSource(cr, c.color, c.alpha);
      fillBounded(cr, c.blendMode);
      break;
    case DrawCommandKind::SetBlendMode: cairo_set_operator(cr, cairoOperator(c.blendMode)); break;
    case DrawCommandKind::ClipToMask: {
      const Rect r = c.rect.standardized();
      // Cairo cannot keep a soft mask as a clip, so the target is copied now, drawing goes on
      // unmasked, and finishMasks blends the two. The copy covers the whole target: 1000 by 1000
      // pixels take 4 MB per mask. Targets without pixels get only the rectangle clip below.
      if (drawsIntoImage(cr) && c.image) {
        cairo_surface_t* target = cairo_get_target(cr);
        cairo_surface_flush(target);
        const unsigned char* data = cairo_image_surface_get_data(target);
        const std::size_t bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(target)) *
                                  static_cast<std::size_t>(cairo_image_surface_get_height(target));
        auto clip = std::make_unique<MaskClip>();
        clip->depth = states_.size();
        clip->before.assign(data, data + bytes);
        cairo_get_matrix(cr, &clip->matrix);
        clip->rect = r;
        clip->image = c.image;
        masks_.push_back(std::move(clip));
      }
      cairo_new_path(cr);
      cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
      cairo_clip(cr);
      break;
    }
    case DrawCommandKind::StrokePath:
      setSource(cr, c.color, c.alpha);
      cairo_stroke(cr);
      break;
    // A clip only ever narrows the drawing area; widening it again takes a restore.
    case DrawCommandKind::ClipToPath: cairo_clip(cr); break;
    case DrawCommandKind::ClipToRect: {
      const Rect r = c.rect.standardized();
      cairo_new_path(cr);
      cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
      cairo_clip(cr);
      break;
    }
    case DrawCommandKind::FillRect:
    case DrawCommandKind::StrokeRect:
    case DrawCommandKind::ClearRect: {
      const Rect r = c.rect.standardized();
      cairo_new_path(cr);
      cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
      if (c.kind == DrawCommandKind::ClearRect) {
        cairo_save(cr);
        // Erases to transparent whatever blend mode is set; the restore brings that mode's
        // operator back.
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_fill(cr);
        cairo_restore(cr);
      } else {
        if (c.kind == DrawCommandKind::FillRect && c.shadow) paintShadow(cr, *c.shadow, c.alpha, base_);
        setSource(cr, c.color, c.alpha);
        // Only fills go through the shape-bound blending, and only they cast shadows.
        c.kind == DrawCommandKind::FillRect ? fillBounded(cr, c.blendMode) : cairo_stroke(cr);
      }
      break;
    }
    case DrawCommandKind::DrawLinearGradient: {
      cairo_pattern_t* p = gradientPattern(
          cairo_pattern_create_linear(c.point.x, c.point.y, c.endPoint.x, c.endPoint.y), c.gradient, c.alpha, c.options);
      cairo_save(cr);
      cairo_set_source(cr, p);
      // Paints everything inside the current clip, so a gradient in a shape needs that shape
      // clipped first.
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_pattern_destroy(p);
      break;
    }
    case DrawCommandKind::DrawRadialGradient: {
      cairo_pattern_t* p = gradientPattern(
          cairo_pattern_create_radial(c.point.x, c.point.y, c.radius, c.endPoint.x, c.endPoint.y, c.endRadius),
          c.gradient, c.alpha, c.options);
      cairo_save(cr);
      cairo_set_source(cr, p);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_pattern_destroy(p);
      break;
    }
    case DrawCommandKind::DrawImage: {
      if (!c.image) break;
      std::shared_ptr<const Image> image = c.image;
      // Tinting builds a recoloured copy for this paint. A template image without a tint is drawn
      // with its own colours.
      if (c.tint && image->renderingMode() != ImageRenderingMode::AlwaysOriginal) image = image->tinted(*c.tint);
      paintImage(cr, *image, c.rect, c.alpha);
      break;
    }
    default: break;
  }
}

void GraphicsContext::saveGState() { perform({.kind = DrawCommandKind::Save}); }
void GraphicsContext::restoreGState() { perform({.kind = DrawCommandKind::Restore}); }
void GraphicsContext::concatTransform(const AffineTransform& t) {
  perform({.kind = DrawCommandKind::ConcatTransform, .transform = t});
}
void GraphicsContext::setFillColor(const Color& c) { perform({.kind = DrawCommandKind::SetFillColor, .color = c}); }
void GraphicsContext::setStrokeColor(const Color& c) {
  perform({.kind = DrawCommandKind::SetStrokeColor, .color = c});
}
void GraphicsContext::setLineWidth(double w) { perform({.kind = DrawCommandKind::SetLineWidth, .value = w}); }
void GraphicsContext::setAlpha(double a) { perform({.kind = DrawCommandKind::SetAlpha, .value = a}); }
void GraphicsContext::setLineCap(LineCap cap) {
  perform({.kind = DrawCommandKind::SetLineCap, .options = static_cast<int>(cap)});
}
void GraphicsContext::setLineJoin(LineJoin join) {
  perform({.kind = DrawCommandKind::SetLineJoin, .options = static_cast<int>(join)});
}
void GraphicsContext::setShadow(std::optional<Shadow> shadow) {
  perform({.kind = DrawCommandKind::SetShadow, .shadow = shadow});
}
void GraphicsContext::setBlendMode(BlendMode mode) {
  perform({.kind = DrawCommandKind::SetBlendMode, .blendMode = mode});
}
void GraphicsContext::clipToMask(const Rect& r, const std::shared_ptr<const Image>& mask) {
  // With no mask nothing is clipped, not even to the rectangle, and nothing is recorded.
  if (!mask) return;
  perform({.kind = DrawCommandKind::ClipToMask, .rect = r, .image = mask});
}
void GraphicsContext::beginPath() { perform({.kind = DrawCommandKind::BeginPath}); }
void GraphicsContext::moveTo(Point p) { perform({.kind = DrawCommandKind::MoveTo, .point = p}); }
void GraphicsContext::lineTo(Point p) { perform({.kind = DrawCommandKind::LineTo, .point = p}); }
void GraphicsContext::addRect(const Rect& r) { perform({.kind = DrawCommandKind::AddRect, .rect = r}); }
void GraphicsContext::addRoundedRect(const Rect& r, double radius) {
  perform({.kind = DrawCommandKind::AddRoundedRect, .rect = r, .radius = radius});
}
void GraphicsContext::addEllipse(const Rect& r) { perform({.kind = DrawCommandKind::AddEllipse, .rect = r}); }
void GraphicsContext::addArc(Point center, double radius, double start, double end, bool clockwise) {
  perform({.kind = DrawCommandKind::AddArc, .point = center, .radius = radius, .startAngle = start, .endAngle = end,
           .clockwise = clockwise});
}
void GraphicsContext::addCurve(Point c1, Point c2, Point end) {
  perform({.kind = DrawCommandKind::AddCurve, .point = end, .control1 = c1, .control2 = c2});
}
void GraphicsContext::closePath() { perform({.kind = DrawCommandKind::ClosePath}); }
void GraphicsContext::fillPath() { perform({.kind = DrawCommandKind::FillPath}); }
void GraphicsContext::strokePath() { perform({.kind = DrawCommandKind::StrokePath}); }
void GraphicsContext::clip() { perform({.kind = DrawCommandKind::ClipToPath}); }
void GraphicsContext::clipToRect(const Rect& r) { perform({.kind = DrawCommandKind::ClipToRect, .rect = r}); }
void GraphicsContext::fillRect(const Rect& r) { perform({.kind = DrawCommandKind::FillRect, .rect = r}); }
void GraphicsContext::strokeRect(const Rect& r) { perform({.kind = DrawCommandKind::StrokeRect, .rect = r}); }
void GraphicsContext::clearRect(const Rect& r) { perform({.kind = DrawCommandKind::ClearRect, .rect = r}); }

void GraphicsContext::drawLinearGradient(const Gradient& g, Point start, Point end, int options) {
  perform({.kind = DrawCommandKind::DrawLinearGradient, .point = start, .options = options, .gradient = g,
           .endPoint = end});
}

void GraphicsContext::drawRadialGradient(const Gradient& g, Point startCenter, double startRadius, Point endCenter,
                                         double endRadius, int options) {
  perform({.kind = DrawCommandKind::DrawRadialGradient, .point = startCenter, .radius = startRadius,
           .options = options, .gradient = g, .endPoint = endCenter, .endRadius = endRadius});
}

void GraphicsContext::drawImage(const std::shared_ptr<const Image>& image, const Rect& r, std::optional<Color> tint) {
  if (!image) return;
  perform({.kind = DrawCommandKind::DrawImage, .rect = r, .image = image, .tint = tint});
}

void GraphicsContext::drawText(const AttributedString& text, const Rect& r, const TextLayoutOptions& options) {
  // The text is copied into the command, so a recording keeps what was drawn even if the caller
  // edits its string later.
  perform({.kind = DrawCommandKind::DrawText, .rect = r.standardized(),
           .text = std::make_shared<const AttributedString>(text), .textOptions = options});
}

// Runs the commands through a fresh default state, recomputing alpha, colour and bounds from the
// setters among them. Drawing is placed by the matrix `cairo` has now, and masks still open are
// settled on return.
void GraphicsContext::replay(const std::vector<DrawCommand>& commands, cairo_t* cairo) {
  GraphicsContext context(cairo);
  for (const DrawCommand& c : commands) context.perform(c);
}

// Null when this thread has pushed no context.
GraphicsContext* currentGraphicsContext() { return contextStack.empty() ? nullptr : contextStack.back(); }
void pushGraphicsContext(GraphicsContext& context) { contextStack.push_back(&context); }
void popGraphicsContext() {
  assert(!contextStack.empty());
  if (!contextStack.empty()) contextStack.pop_back();
}

ImageRenderer::ImageRenderer(Size size, double scale, bool opaque)
    : size_(size), scale_(scale > 0 ? scale : 1), opaque_(opaque) {}

// Answers null, without calling `draw`, when a side is under one pixel or imageSizeAllowed refuses
// the size.
std::shared_ptr<Image> ImageRenderer::image(const std::function<void(GraphicsContext&)>& draw) const {
  // The small subtraction keeps rounding noise from adding a pixel: 66.00000000001 gives 66, while
  // 66.5 still gives 67.
  const double w = std::ceil(size_.width * scale_ - 1e-9), h = std::ceil(size_.height * scale_ - 1e-9);
  if (!(w >= 1 && h >= 1) || !imageSizeAllowed(static_cast<std::int64_t>(w), static_cast<std::int64_t>(h))) {
    return nullptr;
  }
  auto bitmap = Bitmap::make(static_cast<int>(w), static_cast<int>(h));
  cairo_surface_t* surface = cairo_image_surface_create_for_data(bitmap->bytes.data(), CAIRO_FORMAT_ARGB32,
                                                                 bitmap->width, bitmap->height, bitmap->stride);
  cairo_t* cr = cairo_create(surface);
  if (opaque_) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }
  // Done before the context exists, so its base matrix includes the scale and shadows are measured
  // in points.
  cairo_scale(cr, scale_, scale_);
  {
    // The inner block ends the context, and with it any pending masks, before the cairo_t is
    // destroyed.
    GraphicsContext context(cr);
    pushGraphicsContext(context);
    draw(context);
    popGraphicsContext();
  }
  cairo_destroy(cr);
  // The surface borrowed the bitmap's bytes, so its drawing is completed and it is released before
  // the image takes the bitmap over.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  auto image = std::make_shared<Image>(std::move(bitmap), scale_);
  image->setSourceInfo(8, ColorModel::RGB, !opaque_);
  return image;
}

double deviceScale(const GraphicsContext& context) {
  if (!context.cairo()) return 1;
  double x = 1, y = 0;
  cairo_user_to_device_distance(context.cairo(), &x, &y);
  // Length on the device of one unit along x, so rotation does not matter: scaled by 2 and turned
  // a quarter, (1, 0) becomes (0, 2), still 2. Vertical scale is not looked at.
  return std::hypot(x, y);
}

// The shift to add to `point`, in user space, so that it lands on a whole device pixel. At scale
// 2, x = 10.3 lands at 20.6, rounds to 21, and the answer is 0.4 / 2 = 0.2.
Point pixelAlignment(const GraphicsContext& context, Point point) {
  if (!context.cairo()) return {};
  double x = point.x, y = point.y;
  cairo_user_to_device(context.cairo(), &x, &y);
  double dx = std::round(x) - x, dy = std::round(y) - y;
  cairo_device_to_user_distance(context.cairo(), &dx, &dy);
  return {dx, dy};
}

}  // namespace platform
