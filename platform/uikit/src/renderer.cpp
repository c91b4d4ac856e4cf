#include "platform/uikit/renderer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/graphics/image_codec.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/motion_effect.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/person.h"
#include "platform/uikit/shape_layer.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/visual_effect_view.h"
#include "platform/uikit/window.h"

namespace platform {
namespace {

// Colours of the drawn controls (light appearance).
const Color kBarBackground = Color::rgb255(249, 249, 249, 0.94);
const Color kHairline = Color::rgb255(0, 0, 0, 0.3);
const Color kTrack = Color::rgb255(120, 120, 128, 0.2);
const Color kSwitchOff = Color::rgb255(120, 120, 128, 0.16);
const Color kKnobEdge = Color::rgb255(0, 0, 0, 0.12);
const Color kSegmentBackground = Color::rgb255(118, 118, 128, 0.12);
const Color kPlaceholder = Color::rgb255(60, 60, 67, 0.3);
const Color kFieldBorder = Color::rgb255(0, 0, 0, 0.15);
const Color kPickerBand = Color::rgb255(118, 118, 128, 0.12);
constexpr double kPickerFocusWidth = 2;
const Color kDisabledText = Color::rgb255(60, 60, 67, 0.3);
const Color kCellSelected = Color::rgb255(209, 209, 214);
const Color kChevron = Color::rgb255(60, 60, 67, 0.3);

constexpr double kHairlineWidth = 0.5;
constexpr double kCaretWidth = 2;
// Radius in points of one pass of the backdrop blur; three passes of a box blur come close to a
// Gaussian of about this standard deviation.
constexpr double kBlurRadius = 10;
constexpr int kBlurPasses = 3;
// Beyond this many pixels on a side the backdrop is not blurred (a guard against huge pictures).
constexpr int kBlurMaxSide = 8192;
// Rows painted again above and below a part, and put back after: the rasterizer treats the first row
// under a clip's edge a little differently from the rows inside.
constexpr int kBandMargin = 2;

// One box-blur pass along rows (step 1) or columns (step = row length) of premultiplied ARGB pixels;
// the edge pixels repeat beyond the edge.
void boxBlurLine(std::uint32_t* data, int count, int step, int radius, std::vector<std::uint32_t>& line) {
  line.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) line[static_cast<std::size_t>(i)] = data[static_cast<std::ptrdiff_t>(i) * step];
  auto at = [&](int i) { return line[static_cast<std::size_t>(std::clamp(i, 0, count - 1))]; };
  const int window = 2 * radius + 1;
  std::uint32_t sum[4] = {0, 0, 0, 0};
  for (int i = -radius; i <= radius; ++i) {
    const std::uint32_t p = at(i);
    for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xFF;
  }
  for (int i = 0; i < count; ++i) {
    std::uint32_t out = 0;
    for (int c = 0; c < 4; ++c) out |= ((sum[c] + static_cast<std::uint32_t>(window / 2)) / static_cast<std::uint32_t>(window)) << (8 * c);
    data[static_cast<std::ptrdiff_t>(i) * step] = out;
    const std::uint32_t leaving = at(i - radius), entering = at(i + radius + 1);
    for (int c = 0; c < 4; ++c) sum[c] = sum[c] + ((entering >> (8 * c)) & 0xFF) - ((leaving >> (8 * c)) & 0xFF);
  }
}

// Blurs an ARGB32 image surface in place.
void boxBlur(cairo_surface_t* surface, int radius) {
  if (radius <= 0) return;
  cairo_surface_flush(surface);
  auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface) / 4;
  std::vector<std::uint32_t> line;
  for (int pass = 0; pass < kBlurPasses; ++pass) {
    for (int y = 0; y < h; ++y) boxBlurLine(data + static_cast<std::ptrdiff_t>(y) * stride, w, 1, radius, line);
    for (int x = 0; x < w; ++x) boxBlurLine(data + x, h, stride, radius, line);
  }
  cairo_surface_mark_dirty(surface);
}

// Cairo composites the first drawing on a surface nothing was drawn on yet in a way of its own, which
// rounds faint antialiased edges a level apart from later drawings: a pixel would depend on whether
// anything else, anywhere on the surface, was drawn before it. A transparent pixel laid on first makes
// every drawing composite alike, in a part as in the whole picture.
void markDrawnOn(cairo_t* cr) {
  std::uint32_t transparent = 0;
  cairo_surface_t* pixel =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(&transparent), CAIRO_FORMAT_ARGB32, 1, 1, 4);
  cairo_save(cr);
  cairo_identity_matrix(cr);
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  cairo_set_source_surface(cr, pixel, std::floor(x1), std::floor(y1));
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_finish(pixel);
  cairo_surface_destroy(pixel);
}

void pushGroup(cairo_t* cr) {
  cairo_push_group(cr);
  markDrawnOn(cr);
}

void roundedRect(cairo_t* cr, const Rect& r, double radius) {
  // A rectangle inset past its size has a negative side: no rounding then (and no clamp with its
  // bounds the wrong way round).
  const double rad = std::max(0.0, std::min(radius, std::min(r.width(), r.height()) / 2));
  if (rad <= 0) {
    cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
    return;
  }
  const double x = r.minX(), y = r.minY(), w = r.width(), h = r.height();
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - rad, y + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr, x + w - rad, y + h - rad, rad, 0, M_PI / 2);
  cairo_arc(cr, x + rad, y + h - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr, x + rad, y + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

AttributedString plainText(const std::string& text, const Font& font, const Color& color,
                           TextAlignment alignment = TextAlignment::Natural) {
  TextAttributes a;
  a.font = font;
  a.foregroundColor = color;
  a.paragraphStyle = ParagraphStyle{alignment, LineBreakMode::ByTruncatingTail};
  return AttributedString(text, a);
}

TextLayoutOptions oneLine() {
  TextLayoutOptions o;
  o.maximumNumberOfLines = 1;
  return o;
}

// The image in the tint, kept while the image lives: a picture painted again every frame (a waveform
// sliding beside tinted buttons) would otherwise copy and tint each such image every time.
std::shared_ptr<const Image> tintedCopy(const std::shared_ptr<const Image>& image, const Color& tint) {
  struct Kept {
    std::weak_ptr<const Image> source;
    Color tint;
    std::shared_ptr<const Image> copy;
  };
  static std::vector<Kept> kept;  // main thread only, as the renderer is
  constexpr std::size_t kMostKept = 64;
  std::erase_if(kept, [](const Kept& k) { return k.source.expired(); });
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->tint == tint && it->source.lock() == image) {
      // The latest used go last, so the oldest goes first when there are too many.
      std::rotate(it, it + 1, kept.end());
      return kept.back().copy;
    }
  }
  std::shared_ptr<const Image> copy = image->tinted(tint);
  if (!copy) return image;
  if (kept.size() >= kMostKept) kept.erase(kept.begin());
  kept.push_back({image, tint, copy});
  return copy;
}

// The layer's view, when it is one's: it places the layer by its motion effects and may draw a little
// outside it.
const View* viewOf(const Layer& layer) {
  return layer.delegate() ? dynamic_cast<const View*>(layer.delegate()) : nullptr;
}

constexpr double kKnobEdgeWidth = 0.5;
constexpr double kKnobShadowDrop = 1;
constexpr double kSliderKnobRadius = 14;
constexpr double kSwitchKnobRadius = 13.5;
constexpr double kSwitchWidth = 51, kSwitchHeight = 31;

// What a view's own drawing covers beyond its bounds, in its bounds' coordinates; null when it stays
// inside. It depends on the view's geometry and images only, never on a value a setter changes without
// marking first (a slider's value moves its knob anywhere along its track).
Rect contentOverflow(const View& v) {
  const Rect b = v.bounds();
  if (auto* slider = dynamic_cast<const Slider*>(&v)) {
    double halfW = kSliderKnobRadius + kKnobEdgeWidth / 2, halfH = halfW, drop = kKnobShadowDrop;
    if (auto thumb = std::dynamic_pointer_cast<const Image>(slider->thumbImage)) {
      halfW = thumb->size().width / 2, halfH = thumb->size().height / 2, drop = 0;
    }
    // The knob's centre runs from one radius in from the left to one radius in from the right, and
    // stays one radius in from the left on a slider narrower than the knob.
    const double first = b.minX() + kSliderKnobRadius;
    const double last = first + std::max(0.0, b.width() - 2 * kSliderKnobRadius);
    return Rect(first - halfW, b.midY() - halfH, last - first + 2 * halfW, 2 * halfH + drop);
  }
  if (dynamic_cast<const Switch*>(&v)) {
    // The track keeps its size whatever the switch's; the knob and its shadow stay inside it.
    return Rect(b.minX(), b.minY() + (b.height() - kSwitchHeight) / 2, kSwitchWidth, kSwitchHeight);
  }
  if (auto* image = dynamic_cast<const ImageView*>(&v)) {
    return image->displayedImage() ? image->imageRect() : Rect::null();
  }
  if (auto* activity = dynamic_cast<const ActivityIndicatorView*>(&v)) {
    // Round-capped spokes of a small indicator reach past its circle by up to half their width.
    (void)activity;
    return b.insetBy(-1, -1);
  }
  if (auto* bar = dynamic_cast<const NavigationBar*>(&v); bar && bar->backgroundExtension() > 0) {
    // The background reaches up under the status bar.
    return Rect(b.minX(), b.minY() - bar->backgroundExtension(), b.width(), b.height() + bar->backgroundExtension());
  }
  return Rect::null();
}

// Where a layer paints, in its own coordinates (origin at its bounds' corner, before the bounds' origin
// moves its content): its rectangle, grown by what its view or shape draws beyond it (a knob, a track,
// an unclipped image, a stroke, a strip) unless it clips to its bounds. The marks of changes, the areas
// of animations and the partial paint's choice of what to draw all ask this one function.
Rect paintedRect(const Layer& layer, const LayerPresentation& p, double time) {
  Rect r(0, 0, p.bounds.width(), p.bounds.height());
  if (layer.masksToBounds()) return r;
  Rect beyond = Rect::null();
  if (const View* view = viewOf(layer)) {
    // A view drawing in a part of itself, with nothing of the layer's own look filling its bounds,
    // paints only there.
    const Rect drawn = view->drawnArea(p.bounds);
    const bool ownLook = !p.backgroundColor.isClear() || layer.contents() ||
                         (p.borderWidth > 0 && !p.borderColor.isClear()) || dynamic_cast<const VisualEffectView*>(view);
    if (!drawn.isNull() && !ownLook) r = drawn.offsetBy(-p.bounds.minX(), -p.bounds.minY()).intersection(r);
    beyond = contentOverflow(*view);
  } else if (auto* shape = dynamic_cast<const ShapeLayer*>(&layer)) {
    beyond = shape->shapeExtent(time);
  }
  if (!beyond.isNull() && !beyond.isEmpty()) r = r.unionWith(beyond.offsetBy(-p.bounds.minX(), -p.bounds.minY()));
  return r;
}

void subtreeExtent(const Layer& layer, const AffineTransform& parent, const Rect& clip, double time, Rect& extent);
Rect keptSubtreeExtent(const Layer& layer, double time);

class Painter {
 public:
  // `focus`: only this part of the picture (device pixels) is painted again, so layers that paint
  // nothing there keep what the last picture showed and their own content is skipped; null paints all.
  // Every layer is shown as it is at one moment, read once.
  // `moving` (sorted): the layers with a running animation and those above them; in a partial paint
  // every other layer whose subtree paints nowhere in `focus` is passed by unvisited.
  explicit Painter(GraphicsContext& context, const Rect& focus = Rect::null(),
                   const std::vector<const Layer*>* moving = nullptr)
      : ctx_(context), cr_(context.cairo()), partial_(!focus.isNull()), focus_(focus),
        time_(Clock::current()->monotonic()), moving_(moving) {
    markDrawnOn(cr_);
  }

  void paintLayer(Layer& layer, View* view) {
    if (layer.isHidden()) return;
    const LayerPresentation p = layer.presentation(time_);
    if (p.opacity <= 0.001) return;
    cairo_save(cr_);
    // A view's motion effects shift its whole picture by the offset they give at the current tilt.
    const Point tilt = view ? motionEffectOffset(*view) : Point{};
    cairo_translate(cr_, p.position.x + tilt.x, p.position.y + tilt.y);
    if (!p.transform.isIdentity()) {
      cairo_matrix_t m;
      cairo_matrix_init(&m, p.transform.a, p.transform.b, p.transform.c, p.transform.d, p.transform.tx, p.transform.ty);
      cairo_transform(cr_, &m);
    }
    // An animated layer's own rotation turns it about its anchor point, after its transform.
    if (auto* animated = dynamic_cast<const AnimatedLayer*>(&layer)) {
      const double angle = animated->presentedNumber("transform.rotation").value_or(0);
      if (angle != 0) cairo_rotate(cr_, angle);
    }
    const Size size{p.bounds.width(), p.bounds.height()};
    cairo_translate(cr_, -p.anchorPoint.x * size.width, -p.anchorPoint.y * size.height);
    const Rect local(0, 0, size.width, size.height);
    // Nothing of this layer shows when where it paints is outside the clip: rows scrolled away are
    // skipped here.
    const Rect paints = paintedRect(layer, p, time_);
    const bool shown = visible(paints);
    if (!shown && layer.masksToBounds()) {
      cairo_restore(cr_);
      return;
    }
    // Outside the part painted again: only the sublayers, which may reach beyond this layer, are looked at.
    const bool own = shown || !partial_;
    // The backdrop is taken before this layer opens a group of its own, so it is what lies beneath.
    cairo_surface_t* backdrop = nullptr;
    Point backdropOrigin;
    if (auto* effectView = dynamic_cast<VisualEffectView*>(view); own && effectView && effectView->effect()) {
      backdrop = blurredBackdrop(local, &backdropOrigin);
    }
    const bool group = p.opacity < 1 || layer.mask();
    if (group) {
      // The group's surface covers where the layer and its sublayers paint, not the whole picture. The
      // rectangle is found from the tree alone, so a part and the whole picture clip alike.
      cairo_save(cr_);
      clipToSubtree(layer, p);
      pushGroup(cr_);
    }

    if (backdrop) {
      cairo_save(cr_);
      roundedRect(cr_, local, p.cornerRadius);
      cairo_clip(cr_);
      cairo_identity_matrix(cr_);
      cairo_set_source_surface(cr_, backdrop, backdropOrigin.x, backdropOrigin.y);
      cairo_paint(cr_);
      cairo_restore(cr_);
      cairo_surface_destroy(backdrop);
    }
    if (own && !p.backgroundColor.isClear()) {
      roundedRect(cr_, local, p.cornerRadius);
      cairo_set_source_rgba(cr_, p.backgroundColor.red, p.backgroundColor.green, p.backgroundColor.blue,
                            p.backgroundColor.alpha);
      cairo_fill(cr_);
    }
    if (auto image = std::dynamic_pointer_cast<const Image>(layer.contents()); own && image) ctx_.drawImage(image, local);

    cairo_save(cr_);
    if (layer.masksToBounds()) {
      roundedRect(cr_, local, p.cornerRadius);
      cairo_clip(cr_);
    }
    if (own) {
      // What the layer draws itself stays where it says it paints (a control too small for its parts, a
      // drawing's shadow), so marks and partial paints cover all of it.
      cairo_save(cr_);
      clipToDevicePixels(paints);
      cairo_translate(cr_, -p.bounds.minX(), -p.bounds.minY());
      if (view) paintContent(*view);
      if (!view || view->drawsContent()) {
        pushGraphicsContext(ctx_);
        ctx_.saveGState();
        layer.display();
        ctx_.restoreGState();
        popGraphicsContext();
      }
      cairo_restore(cr_);
    }
    // Otherwise nothing of its own to paint here; a drawing view keeps its display mark for a later picture.
    cairo_translate(cr_, -p.bounds.minX(), -p.bounds.minY());
    // Each sublayer with the subview it belongs to, if any. Looked up in place: a view has few
    // subviews, and the frames of a slide walk the whole tree.
    for (const auto& sublayer : layer.sublayers()) {
      View* owner = nullptr;
      if (view) {
        for (const auto& sub : view->subviews()) {
          if (sub->layer() == sublayer) {
            owner = sub.get();
            break;
          }
        }
      }
      if (!outsideFocus(*sublayer)) paintLayer(*sublayer, owner);
    }
    cairo_restore(cr_);

    if (own && p.borderWidth > 0 && !p.borderColor.isClear()) {
      roundedRect(cr_, local.insetBy(p.borderWidth / 2, p.borderWidth / 2), std::max(0.0, p.cornerRadius - p.borderWidth / 2));
      cairo_set_line_width(cr_, p.borderWidth);
      cairo_set_source_rgba(cr_, p.borderColor.red, p.borderColor.green, p.borderColor.blue, p.borderColor.alpha);
      cairo_stroke(cr_);
    }

    if (group) {
      cairo_pattern_t* content = cairo_pop_group(cr_);
      if (auto mask = layer.mask()) {
        pushGroup(cr_);
        paintLayer(*mask, nullptr);
        cairo_pattern_t* maskPattern = cairo_pop_group(cr_);
        pushGroup(cr_);
        cairo_set_source(cr_, content);
        cairo_mask(cr_, maskPattern);
        cairo_pattern_destroy(maskPattern);
        cairo_pattern_destroy(content);
        content = cairo_pop_group(cr_);
      }
      cairo_set_source(cr_, content);
      cairo_paint_with_alpha(cr_, p.opacity);
      cairo_pattern_destroy(content);
      cairo_restore(cr_);
    }
    cairo_restore(cr_);
  }

 private:
  // What has been painted so far under the rectangle (in the current user space), blurred, as a new
  // image surface placed at `origin` in device space; null when nothing of it is on the picture.
  cairo_surface_t* blurredBackdrop(const Rect& r, Point* origin) {
    double ux = 1, uy = 0;
    cairo_user_to_device_distance(cr_, &ux, &uy);
    const int radius = static_cast<int>(std::lround(kBlurRadius * std::hypot(ux, uy)));
    // Device-space box around the rectangle, widened so the blur near its edges sees its surroundings.
    const Rect box = deviceBox(r);
    const double margin = kBlurPasses * radius;
    const double x0 = std::floor(box.minX() - margin), y0 = std::floor(box.minY() - margin);
    const double w = std::ceil(box.maxX() + margin) - x0, h = std::ceil(box.maxY() + margin) - y0;
    if (!(w > 0 && h > 0) || w > kBlurMaxSide || h > kBlurMaxSide) return nullptr;
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
    if (cairo_surface_status(copy) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(copy);
      return nullptr;
    }
    cairo_surface_t* target = cairo_get_group_target(cr_);
    cairo_surface_flush(target);
    cairo_t* c = cairo_create(copy);
    cairo_set_source_surface(c, target, -x0, -y0);
    cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
    cairo_paint(c);
    cairo_destroy(c);
    boxBlur(copy, radius);
    *origin = {x0, y0};
    return copy;
  }

  // Clips to the whole device pixels where the layer (placed by the current transform) and everything
  // below it paint, a pixel around included.
  void clipToSubtree(const Layer& layer, const LayerPresentation& p) {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    const AffineTransform placedAt{m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
    Rect extent = placedAt.apply(paintedRect(layer, p, time_));
    if (!layer.masksToBounds()) {
      constexpr double kFar = 1e9;
      const AffineTransform content = placedAt.translated(-p.bounds.minX(), -p.bounds.minY());
      for (const auto& sub : layer.sublayers()) {
        subtreeExtent(*sub, content, Rect(-kFar, -kFar, 2 * kFar, 2 * kFar), time_, extent);
      }
    }
    const double x0 = std::floor(extent.minX()) - 1, y0 = std::floor(extent.minY()) - 1;
    const double x1 = std::ceil(extent.maxX()) + 1, y1 = std::ceil(extent.maxY()) + 1;
    cairo_identity_matrix(cr_);
    cairo_rectangle(cr_, x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0));
    cairo_clip(cr_);
    cairo_set_matrix(cr_, &m);
  }

  // Clips to the whole device pixels the rectangle (current user space) touches; an empty rectangle
  // touches none.
  void clipToDevicePixels(const Rect& r) {
    const bool empty = r.isNull() || !(r.width() > 0 && r.height() > 0);
    const Rect box = empty ? Rect() : deviceBox(r);
    const double x0 = std::floor(box.minX()), y0 = std::floor(box.minY());
    const double w = empty ? 0 : std::ceil(box.maxX()) - x0, h = empty ? 0 : std::ceil(box.maxY()) - y0;
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    cairo_identity_matrix(cr_);
    cairo_rectangle(cr_, x0, y0, w, h);
    cairo_clip(cr_);
    cairo_set_matrix(cr_, &m);
  }

  // Whether the rectangle (current user space) reaches into what is painted: the clip, and in a
  // partial paint the part painted again.
  bool visible(const Rect& r) const {
    double x1, y1, x2, y2;
    cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
    if (!(r.maxX() > x1 && r.minX() < x2 && r.maxY() > y1 && r.minY() < y2)) return false;
    return !partial_ || reachesFocus(r);
  }

  // Whether the rectangle (current user space) reaches into the part painted again.
  bool reachesFocus(const Rect& r) const {
    const Rect box = deviceBox(r);
    return box.maxX() > focus_.minX() && box.minX() < focus_.maxX() && box.maxY() > focus_.minY() &&
           box.minY() < focus_.maxY();
  }

  // The device-space box around a rectangle of the current user space (its four corners transformed).
  Rect deviceBox(const Rect& r) const {
    double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
    for (const Point corner : {Point{r.minX(), r.minY()}, Point{r.maxX(), r.minY()}, Point{r.minX(), r.maxY()},
                               Point{r.maxX(), r.maxY()}}) {
      double x = corner.x, y = corner.y;
      cairo_user_to_device(cr_, &x, &y);
      minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    return Rect(minX, minY, maxX - minX, maxY - minY);
  }

  void fill(const Rect& r, double radius, const Color& c) {
    roundedRect(cr_, r, radius);
    cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha);
    cairo_fill(cr_);
  }

  void stroke(const Rect& r, double radius, const Color& c, double width) {
    roundedRect(cr_, r, radius);
    cairo_set_line_width(cr_, width);
    cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha);
    cairo_stroke(cr_);
  }

  void hairline(double y, double width) { fill(Rect(0, y, width, kHairlineWidth), 0, kHairline); }

  void knob(Point center, double radius) {
    fill(Rect(center.x - radius, center.y - radius + kKnobShadowDrop, 2 * radius, 2 * radius), radius, kKnobEdge);
    fill(Rect(center.x - radius, center.y - radius, 2 * radius, 2 * radius), radius, Color::whiteColor());
    stroke(Rect(center.x - radius, center.y - radius, 2 * radius, 2 * radius), radius, kKnobEdge, kKnobEdgeWidth);
  }

  // Text vertically centred in the rectangle, as labels and fields show it.
  void centredText(const AttributedString& text, const Rect& r, TextLayoutOptions options) {
    const Rect m = boundingRect(text, Size{r.width(), 1e9}, StringDrawingOptions::UsesLineFragmentOrigin, options);
    const double h = std::min(m.height(), r.height());
    ctx_.drawText(text, Rect(r.minX(), r.minY() + (r.height() - h) / 2, r.width(), h), options);
  }

  void paintContent(View& v) {
    const Rect b = v.bounds();
    if (auto* label = dynamic_cast<Label*>(&v)) return paintLabel(*label, b);
    if (auto* image = dynamic_cast<ImageView*>(&v)) return paintImageView(*image);
    if (auto* button = dynamic_cast<Button*>(&v)) {
      if (auto bg = std::dynamic_pointer_cast<const Image>(button->currentBackgroundImage())) ctx_.drawImage(bg, b);
      return;
    }
    if (auto* s = dynamic_cast<Switch*>(&v)) return paintSwitch(*s, b);
    if (auto* s = dynamic_cast<Slider*>(&v)) return paintSlider(*s, b);
    if (auto* s = dynamic_cast<SegmentedControl*>(&v)) return paintSegments(*s, b);
    if (auto* p = dynamic_cast<ProgressView*>(&v)) return paintProgress(*p, b);
    if (auto* a = dynamic_cast<ActivityIndicatorView*>(&v)) return paintActivity(*a, b);
    if (auto* f = dynamic_cast<TextField*>(&v)) return paintTextField(*f, b);
    if (auto* t = dynamic_cast<TextView*>(&v)) return paintTextView(*t, b);
    if (auto* p = dynamic_cast<PickerView*>(&v)) return paintPicker(*p, b);
    if (auto* cell = dynamic_cast<TableViewCell*>(&v)) return paintCell(*cell, b);
    if (auto* t = dynamic_cast<Toolbar*>(&v)) {
      if (!v.backgroundColor()) fill(b, 0, t->barTintColor.value_or(kBarBackground));
      return hairline(b.minY(), b.width());
    }
    if (auto* n = dynamic_cast<NavigationBar*>(&v)) {
      const Color ground = v.backgroundColor().value_or(n->barTintColor.value_or(kBarBackground));
      if (!v.backgroundColor()) fill(b, 0, ground);
      if (n->backgroundExtension() > 0 && !v.isHidden()) {
        fill(Rect(b.minX(), b.minY() - n->backgroundExtension(), b.width(), n->backgroundExtension()), 0, ground);
      }
      return hairline(b.maxY() - kHairlineWidth, b.width());
    }
    if (auto* t = dynamic_cast<TabBar*>(&v)) {
      if (!v.backgroundColor()) fill(b, 0, t->barTintColor.value_or(kBarBackground));
      return hairline(b.minY(), b.width());
    }
  }

  // A cell's selection and accessory under its content, and its separator along the bottom edge.
  void paintCell(TableViewCell& cell, const Rect& b) {
    if ((cell.isSelected() || cell.isHighlighted()) && cell.selectionStyle != TableViewCellSelectionStyle::None &&
        !cell.selectedBackgroundView) {
      fill(b, 0, kCellSelected);
    }
    const double right = b.maxX() - 16;
    const double mid = b.midY();
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    if (!cell.accessoryView()) {
      switch (cell.accessoryType) {
        case TableViewCellAccessoryType::DisclosureIndicator:
          cairo_set_line_width(cr_, 2);
          cairo_set_source_rgba(cr_, kChevron.red, kChevron.green, kChevron.blue, kChevron.alpha);
          cairo_move_to(cr_, right - 6, mid - 6);
          cairo_line_to(cr_, right, mid);
          cairo_line_to(cr_, right - 6, mid + 6);
          cairo_stroke(cr_);
          break;
        case TableViewCellAccessoryType::Checkmark: {
          const Color t = cell.tintColor();
          cairo_set_line_width(cr_, 2);
          cairo_set_source_rgba(cr_, t.red, t.green, t.blue, t.alpha);
          cairo_move_to(cr_, right - 14, mid);
          cairo_line_to(cr_, right - 9, mid + 5);
          cairo_line_to(cr_, right, mid - 6);
          cairo_stroke(cr_);
          break;
        }
        case TableViewCellAccessoryType::DetailButton:
        case TableViewCellAccessoryType::DetailDisclosureButton: {
          const Color t = cell.tintColor();
          stroke(Rect(right - 22, mid - 11, 22, 22), 11, t, 1.5);
          centredText(plainText("i", Font::boldSystemFont(15), t, TextAlignment::Center), Rect(right - 22, mid - 11, 22, 22),
                      oneLine());
          break;
        }
        case TableViewCellAccessoryType::None: break;
      }
    }
    const TableView* table = nullptr;
    for (View* up = cell.superview(); up && !table; up = up->superview()) table = dynamic_cast<TableView*>(up);
    if (table && table->separatorStyle == TableViewCellSeparatorStyle::SingleLine) {
      const double left = cell.separatorInset.left, inset = cell.separatorInset.right;
      fill(Rect(left, b.maxY() - kHairlineWidth, std::max(0.0, b.width() - left - inset), kHairlineWidth), 0,
           table->separatorColor.value_or(Color::separator()));
    }
  }

  void paintLabel(Label& label, const Rect& bounds) {
    const EdgeInsets in = label.textInsets();
    const Rect b(bounds.minX() + in.left, bounds.minY() + in.top, std::max(0.0, bounds.width() - in.left - in.right),
                 std::max(0.0, bounds.height() - in.top - in.bottom));
    const Color colour = label.isEnabled() ? label.textColor() : kDisabledText;
    const AttributedString text =
        label.attributedText() ? *label.attributedText() : plainText(label.text(), label.font(), colour);
    if (text.empty()) return;
    TextLayoutOptions o;
    o.maximumNumberOfLines = label.numberOfLines();
    o.lineBreakMode = label.lineBreakMode();
    o.alignment = label.textAlignment();
    o.defaultFont = label.font();
    o.defaultColor = colour;
    if (label.font().pointSize() > 0) o.fontScale = label.displayedFont().pointSize() / label.font().pointSize();
    // Lines wrap at the label's width up to its line limit; a label of any number of lines wraps as far as
    // its height goes and only the last line that fits is cut (measured within the height, where string
    // measurement alone would give a cut single line).
    const Rect m = boundingRect(text, Size{b.width(), label.numberOfLines() == 1 ? 1e9 : b.height()},
                                StringDrawingOptions::UsesLineFragmentOrigin, o);
    const double h = std::min(m.height(), b.height());
    ctx_.drawText(text, Rect(b.minX(), b.minY() + (b.height() - h) / 2, b.width(), h), o);
  }

  void paintImageView(ImageView& view) {
    auto image = std::dynamic_pointer_cast<const Image>(view.displayedImage());
    if (!image) return;
    if (view.drawsTinted() && image->renderingMode() != ImageRenderingMode::AlwaysOriginal) {
      image = tintedCopy(image, view.tintColor());
    }
    ctx_.drawImage(image, view.imageRect());
  }

  void paintSwitch(Switch& s, const Rect& b) {
    const Rect track(b.minX(), b.minY() + (b.height() - kSwitchHeight) / 2, kSwitchWidth, kSwitchHeight);
    fill(track, kSwitchHeight / 2, s.isOn() ? s.onTintColor.value_or(Color::systemGreen()) : kSwitchOff);
    const double x = s.isOn() ? track.maxX() - kSwitchHeight / 2 : track.minX() + kSwitchHeight / 2;
    knob(Point{x, track.midY()}, kSwitchKnobRadius);
  }

  void paintSlider(Slider& s, const Rect& b) {
    const double x = s.thumbCenterX(), y = b.midY();
    fill(Rect(b.minX() + 2, y - 2, std::max(0.0, x - b.minX() - 2), 4), 2, s.minimumTrackTintColor.value_or(s.tintColor()));
    fill(Rect(x, y - 2, std::max(0.0, b.maxX() - 2 - x), 4), 2, s.maximumTrackTintColor.value_or(kTrack));
    if (auto thumb = std::dynamic_pointer_cast<const Image>(s.thumbImage)) {
      const Size t = thumb->size();
      ctx_.drawImage(thumb, Rect(x - t.width / 2, y - t.height / 2, t.width, t.height));
    } else {
      knob(Point{x, y}, kSliderKnobRadius);
    }
  }

  void paintSegments(SegmentedControl& s, const Rect& b) {
    fill(b, 8, kSegmentBackground);
    for (std::size_t i = 0; i < s.numberOfSegments(); ++i) {
      const Rect r = s.rectForSegment(i);
      const bool selected = static_cast<std::int64_t>(i) == s.selectedSegmentIndex();
      if (selected) {
        fill(r.insetBy(2, 2), 7, Color::whiteColor());
        stroke(r.insetBy(2, 2), 7, kKnobEdge, 0.5);
      } else if (i > 0 && static_cast<std::int64_t>(i) != s.selectedSegmentIndex() + 1) {
        fill(Rect(r.minX(), r.minY() + 6, 1, r.height() - 12), 0, kTrack);
      }
      const Color colour = s.isEnabledForSegmentAtIndex(i) && s.isEnabled() ? Color::label() : kDisabledText;
      if (auto image = std::dynamic_pointer_cast<const Image>(s.imageForSegmentAtIndex(i))) {
        const Size is = image->size();
        ctx_.drawImage(image, Rect(r.midX() - is.width / 2, r.midY() - is.height / 2, is.width, is.height),
                       image->renderingMode() == ImageRenderingMode::AlwaysOriginal ? std::nullopt
                                                                                    : std::optional<Color>(colour));
      } else {
        centredText(plainText(s.titleForSegmentAtIndex(i), selected ? Font::systemFont(13, FontWeight::Semibold)
                                                                    : Font::systemFont(13),
                              colour, TextAlignment::Center),
                    r.insetBy(4, 0), oneLine());
      }
    }
  }

  void paintProgress(ProgressView& p, const Rect& b) {
    const double h = std::min(4.0, b.height());
    const Rect track(b.minX(), b.midY() - h / 2, b.width(), h);
    fill(track, h / 2, p.trackTintColor.value_or(kTrack));
    const double done = std::clamp(p.progress(), 0.0, 1.0) * b.width();
    if (done > 0) fill(Rect(track.minX(), track.minY(), done, h), h / 2, p.progressTintColor.value_or(p.tintColor()));
  }

  void paintActivity(ActivityIndicatorView& a, const Rect& b) {
    if (!a.isAnimating() && a.hidesWhenStopped()) return;
    const double radius = std::min(b.width(), b.height()) / 2;
    const Color c = a.color.value_or(Color::systemGray());
    // Eight spokes; the bright one steps round eight times a second on the current clock.
    const int phase = a.isAnimating() ? static_cast<int>(std::floor(Clock::current()->monotonic() * 8)) % 8 : 0;
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr_, std::max(1.5, radius * 0.2));
    for (int i = 0; i < 8; ++i) {
      const double angle = i * M_PI / 4 - M_PI / 2;
      const double fade = ((phase - i + 8) % 8) / 8.0;
      cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha * (1.0 - 0.75 * fade));
      cairo_move_to(cr_, b.midX() + std::cos(angle) * radius * 0.45, b.midY() + std::sin(angle) * radius * 0.45);
      cairo_line_to(cr_, b.midX() + std::cos(angle) * radius * 0.9, b.midY() + std::sin(angle) * radius * 0.9);
      cairo_stroke(cr_);
    }
  }

  void caret(double x, double top, double height, const Color& tint) {
    fill(Rect(x, top, kCaretWidth, height), 1, tint);
  }

  // A selection's shade: the tint, light enough that the text shows through it.
  void selectionShade(const Rect& r, const Color& tint) { fill(r, 0, tint.withAlpha(0.25)); }

  void paintTextField(TextField& f, const Rect& b) {
    if (f.borderStyle == TextBorderStyle::RoundedRect || f.borderStyle == TextBorderStyle::Bezel) {
      if (!f.backgroundColor()) fill(b, 5, Color::whiteColor());
      stroke(b.insetBy(0.25, 0.25), 5, kFieldBorder, 0.5);
    } else if (f.borderStyle == TextBorderStyle::Line) {
      stroke(b.insetBy(0.5, 0.5), 0, Color::black(), 1);
    }
    const Rect area = f.textArea().offsetBy(b.minX() - f.bounds().minX(), b.minY() - f.bounds().minY());
    const std::string shown = f.shownText();
    const bool placeholder = shown.empty();
    const AttributedString text =
        plainText(placeholder ? f.placeholder : shown, f.font, placeholder ? kPlaceholder : f.textColor, f.textAlignment);
    TextLayoutOptions o = oneLine();
    o.lineBreakMode = LineBreakMode::ByClipping;
    if (const double scroll = placeholder ? 0 : f.textScroll(); scroll > 0) {
      // Wider than the field while edited: the whole line, moved left, shown through the text area.
      const double full = std::ceil(f.font.sizeOfText(shown).width) + 2;
      o.alignment = TextAlignment::Left;
      cairo_save(cr_);
      cairo_rectangle(cr_, area.minX(), b.minY(), area.width(), b.height());
      cairo_clip(cr_);
      centredText(text, Rect(area.minX() - scroll, area.minY(), full, area.height()), o);
      cairo_restore(cr_);
    } else if (!text.empty()) {
      centredText(text, area, o);
    }
    if (f.isFirstResponder()) {
      // The insertion point where it is in the text; a selection shaded under the tint.
      const TextRange selected = f.selectedRange();
      const double h = f.font.lineHeight();
      const double x = f.insertionX(selected.location + selected.length);
      if (selected.length > 0) {
        // Within the text area, as the text is: a scrolled text's selection stops at the field's margin.
        const double from = std::max(area.minX(), f.insertionX(selected.location));
        const double to = std::min(area.maxX(), x);
        if (to > from) selectionShade(Rect(from, b.midY() - h / 2, to - from, h), f.tintColor());
      }
      caret(x, b.midY() - h / 2, h, f.tintColor());
    }
  }

  void paintTextView(TextView& t, const Rect& b) {
    // Laid out as the view measures it, so the caret it keeps in sight is where the text is drawn.
    const Point origin = t.textOrigin();
    const double width = t.textWidth();
    const AttributedString text = t.layoutText();
    const TextLayoutOptions o = t.layoutOptions();
    if (!text.empty()) {
      const Rect m = boundingRect(text, Size{width, 1e9}, StringDrawingOptions::UsesLineFragmentOrigin, o);
      ctx_.drawText(text, Rect(origin.x, origin.y, width, std::ceil(m.height())), o);
    }
    if (t.isFirstResponder()) {
      // The shade on each line the selection covers, within the text's width as the text is.
      for (const Rect& r : t.selectionRects()) selectionShade(r, t.tintColor());
      const Rect at = t.caretRect();
      caret(std::min(at.minX(), origin.x + width), at.minY(), at.height(), t.tintColor());
    }
    (void)b;
  }

  // The wheels: each component in its own column at its width, rows spaced by its row height around the
  // selected one, fading away from the middle. Row views the delegate gives are drawn (centred in their
  // row, at their own size); otherwise the rows' titles.
  void paintPicker(PickerView& p, const Rect& b) {
    const std::size_t components = p.numberOfComponents();
    if (components == 0) return;
    const double bandHeight = p.rowHeightForComponent(0);
    const Rect band(b.minX() + 8, b.midY() - bandHeight / 2, b.width() - 16, bandHeight);
    fill(band, 8, kPickerBand);
    if (p.isFirstResponder() && p.focusedComponent() < components) {
      // The wheel the arrow keys turn: its part of the band ringed in the tint, the ring's line wholly
      // inside the band (a wheel at the picker's edge reaches past the band's rounded end). Rows drawn
      // by views of their own are ringed around the selected row's view, a little outside it, so the
      // line crosses none of what it shows (a number at its column's edge).
      const std::size_t c = p.focusedComponent();
      const double inset = kPickerFocusWidth / 2 + 1;  // the line's outer edge a point inside what it rings
      Rect around = p.rectForComponent(c);
      if (p.hasRowViews(c)) {
        const std::int64_t selected = p.selectedRowInComponent(c);
        if (auto rowView = selected >= 0 ? p.viewForRow(static_cast<std::size_t>(selected), c) : nullptr) {
          around = p.frameForRowView(selected, c, rowView->bounds().size).insetBy(-(inset + kPickerFocusWidth + 2), 0);
        }
      }
      const Rect ring = Rect(around.minX(), band.minY(), around.width(), band.height()).intersection(band).insetBy(inset, inset);
      if (ring.width() > 2) stroke(ring, 8 - inset, p.tintColor(), kPickerFocusWidth);
    }
    cairo_save(cr_);
    cairo_rectangle(cr_, b.minX(), b.minY(), b.width(), b.height());
    cairo_clip(cr_);
    for (std::size_t c = 0; c < components; ++c) {
      const std::int64_t selected = p.selectedRowInComponent(c);
      const std::int64_t rows = static_cast<std::int64_t>(p.numberOfRowsInComponent(c));
      const double rowHeight = std::max(1.0, p.rowHeightForComponent(c));
      const bool views = p.hasRowViews(c);
      const int reach = static_cast<int>(std::ceil(b.height() / 2 / rowHeight));
      for (std::int64_t r = std::max<std::int64_t>(0, selected - reach); r < std::min(rows, selected + reach + 1); ++r) {
        const Rect band = p.rectForRow(r, c);
        const double distance = std::fabs(band.midY() - b.midY()) / (b.height() / 2);
        const double fade = std::max(0.15, 1.0 - distance);
        if (views) {
          auto rowView = p.viewForRow(static_cast<std::size_t>(r), c);
          if (!rowView) continue;
          rowView->layoutIfNeeded();
          const Rect at = p.frameForRowView(r, c, rowView->bounds().size);
          const Rect own = rowView->frame();
          cairo_save(cr_);
          cairo_translate(cr_, at.minX() - own.minX(), at.minY() - own.minY());
          pushGroup(cr_);
          paintLayer(*rowView->layer(), rowView.get());
          cairo_pop_group_to_source(cr_);
          cairo_paint_with_alpha(cr_, fade);
          cairo_restore(cr_);
          continue;
        }
        const Color colour = Color::label().withAlpha(fade);
        centredText(plainText(p.displayedTitle(static_cast<std::size_t>(r), c), Font::systemFont(21), colour,
                              TextAlignment::Center),
                    band, oneLine());
      }
    }
    cairo_restore(cr_);
  }

  // Whether nothing of the layer and its sublayers (placed in the current user space, its
  // superlayer's content) reaches into the part painted again; never for a layer that moves or has
  // something moving under it, whose extent changes from frame to frame.
  bool outsideFocus(const Layer& layer) const {
    if (!partial_ || !moving_ || std::binary_search(moving_->begin(), moving_->end(), &layer)) return false;
    const Rect extent = keptSubtreeExtent(layer, time_);
    // Nothing found to paint: left to the layer's own look (an empty layer may still have drawing to do).
    if (extent.isNull() || extent.isEmpty()) return false;
    return !reachesFocus(extent);
  }

  GraphicsContext& ctx_;
  cairo_t* cr_;
  const bool partial_;
  const Rect focus_;
  const double time_;
  const std::vector<const Layer*>* moving_;
};


// Maps the layer's own rectangle (origin at its bounds' corner, before the bounds' origin moves its
// content) as the painter places it: position, motion-effect tilt, transform, an animated layer's
// rotation, anchor point.
AffineTransform placed(const Layer& layer, const LayerPresentation& p, const AffineTransform& parent) {
  Point tilt;
  if (const View* view = viewOf(layer)) tilt = motionEffectOffset(*view);
  AffineTransform m = parent.translated(p.position.x + tilt.x, p.position.y + tilt.y);
  if (!p.transform.isIdentity()) m = p.transform.concat(m);
  if (auto* animated = dynamic_cast<const AnimatedLayer*>(&layer)) {
    if (const double angle = animated->presentedNumber("transform.rotation").value_or(0); angle != 0) {
      m = m.rotated(angle);
    }
  }
  return m.translated(-p.anchorPoint.x * p.bounds.width(), -p.anchorPoint.y * p.bounds.height());
}


void subtreeExtent(const Layer& layer, const AffineTransform& parent, const Rect& clip, double time, Rect& extent) {
  if (layer.isHidden()) return;
  const LayerPresentation p = layer.presentation(time);
  const AffineTransform m = placed(layer, p, parent);
  const Rect shown = m.apply(paintedRect(layer, p, time)).intersection(clip);
  if (!shown.isNull() && !shown.isEmpty()) extent = extent.isNull() ? shown : extent.unionWith(shown);
  const Rect inner = layer.masksToBounds() ? shown : clip;
  if (inner.isNull() || inner.isEmpty()) return;
  const AffineTransform content = m.translated(-p.bounds.minX(), -p.bounds.minY());
  for (const auto& sub : layer.sublayers()) subtreeExtent(*sub, content, inner, time, extent);
}

// The extent of a still layer and its sublayers in its superlayer's content space, kept until the tree
// changes (TreeChanges): between changes only animated layers move, and they are never looked up here.
Rect keptSubtreeExtent(const Layer& layer, double time) {
  struct Kept {
    std::uint64_t changes = 0, unplaced = 0;
    std::unordered_map<const Layer*, Rect> extents;
  };
  static Kept kept;  // main thread only, as the renderer is
  const std::uint64_t changes = TreeChanges::count(), unplaced = TreeChanges::unplacedCount();
  if (kept.changes != changes || kept.unplaced != unplaced) {
    kept.changes = changes;
    kept.unplaced = unplaced;
    kept.extents.clear();
  }
  const auto found = kept.extents.find(&layer);
  if (found != kept.extents.end()) return found->second;
  constexpr double kFar = 1e9;
  Rect extent = Rect::null();
  subtreeExtent(layer, AffineTransform::identity(), Rect(-kFar, -kFar, 2 * kFar, 2 * kFar), time, extent);
  kept.extents.emplace(&layer, extent);
  return extent;
}

// Every layer of the tree with a running animation of any kind, through sublayers and masks, in the
// order the tree is painted; hidden layers and what is under them show nothing and are left out.
void collectAnimated(const Layer& layer, double time, std::vector<std::weak_ptr<const Layer>>& out) {
  if (layer.isHidden()) return;
  if (layer.hasRunningAnimations(time)) out.push_back(layer.weak_from_this());
  for (const auto& sub : layer.sublayers()) collectAnimated(*sub, time, out);
  if (const auto mask = layer.mask()) collectAnimated(*mask, time, out);
}

// Where the blurring visual-effect views of the tree show (window points), added to `out`.
void blurAreas(const View& view, std::vector<Rect>& out) {
  if (view.isHidden() || view.alpha() < 0.01) return;
  if (auto* effect = dynamic_cast<const VisualEffectView*>(&view); effect && effect->effect()) {
    out.push_back(view.convertRectTo(view.bounds(), nullptr));
  }
  for (const auto& sub : view.subviews()) blurAreas(*sub, out);
}

// Whether a blurring visual-effect view of the tree comes within `margin` points of `area` (window
// points). The views are looked up again only when the tree changed: the frames of a slide ask this
// many times of a tree that stays as it is.
bool blurNear(const View& view, const Rect& area, double margin) {
  struct Kept {
    const View* root = nullptr;
    std::uint64_t changes = 0;
    std::vector<Rect> areas;
  };
  static Kept kept;  // main thread only, as the renderer is
  const std::uint64_t changes = TreeChanges::count();
  if (kept.root != &view || kept.changes != changes) {
    kept.root = &view;
    kept.changes = changes;
    kept.areas.clear();
    blurAreas(view, kept.areas);
  }
  for (const Rect& shown : kept.areas) {
    if (!shown.insetBy(-margin, -margin).intersection(area).isNull()) return true;
  }
  return false;
}

}  // namespace

void Renderer::paint(View& view, GraphicsContext& context) {
  requireMainThread("Renderer::paint");
  if (!context.cairo()) return;
  view.layoutIfNeeded();
  cairo_t* cr = context.cairo();
  cairo_save(cr);
  // The view's own position in its superview does not move the picture: its frame starts at the origin.
  const Rect frame = view.frame();
  cairo_translate(cr, -frame.minX(), -frame.minY());
  Painter(context).paintLayer(*view.layer(), &view);
  cairo_restore(cr);
}

std::shared_ptr<Image> Renderer::renderView(View& view, double scale) {
  requireMainThread("Renderer::renderView");
  const double s = scale > 0 ? scale : Screen::main().scale();
  view.layoutIfNeeded();
  return ImageRenderer(view.bounds().size, s, false).image([&](GraphicsContext& context) { paint(view, context); });
}

bool Renderer::repaintRegion(View& view, Bitmap& target, double scale, const Rect& pixels) {
  requireMainThread("Renderer::repaintRegion");
  const Size size = view.bounds().size;
  if (!(scale > 0) || target.width != static_cast<int>(std::ceil(size.width * scale - 1e-9)) ||
      target.height != static_cast<int>(std::ceil(size.height * scale - 1e-9))) {
    return false;
  }
  const Rect whole(0, 0, target.width, target.height);
  const Rect area = pixels.intersection(whole).integral();
  if (area.isNull() || area.isEmpty()) return true;
  // The whole bitmap is a picture of its own, painted as `renderView` paints one.
  const bool partial = area != whole;
  if (!partial) view.layoutIfNeeded();
  // The blur reaches three passes of its radius around the view.
  const Rect points(area.minX() / scale, area.minY() / scale, area.width() / scale, area.height() / scale);
  if (partial && blurNear(view, view.convertRectTo(points, nullptr), 4 * kBlurRadius)) return false;
  // Antialiased edges come out of the rasterizer a level apart when a clip cuts the rows they cross
  // short: a part is painted as whole rows, a row above and below included, as the whole picture
  // paints them, and everything outside the part is put back as it was.
  const int top = std::max(0, static_cast<int>(area.minY()) - kBandMargin);
  const int bottom = std::min(target.height, static_cast<int>(area.maxY()) + kBandMargin);
  const Rect band = partial ? Rect(0, top, target.width, bottom - top) : whole;
  // What of the band lies outside the part, as it was, in a buffer kept between parts (main thread
  // only, as the renderer is): the rows above and below it whole, beside it the pixels left and right.
  const int x0 = static_cast<int>(area.minX()), x1 = static_cast<int>(area.maxX());
  const int y0 = static_cast<int>(area.minY()), y1 = static_cast<int>(area.maxY());
  const std::size_t rowBytes = static_cast<std::size_t>(target.width) * 4;
  // The bytes kept at the row's start and at its end.
  const auto outside = [&](int y) {
    return y < y0 || y >= y1 ? std::pair{std::size_t{0}, rowBytes}
                             : std::pair{static_cast<std::size_t>(x0) * 4, static_cast<std::size_t>(target.width - x1) * 4};
  };
  static std::vector<std::uint8_t> kept;
  if (partial) {
    kept.clear();
    for (int y = top; y < bottom; ++y) {
      const std::uint8_t* row = target.bytes.data() + static_cast<std::ptrdiff_t>(y) * target.stride;
      const auto [left, right] = outside(y);
      kept.insert(kept.end(), row, row + left);
      kept.insert(kept.end(), row + rowBytes - right, row + rowBytes);
    }
  }
  cairo_surface_t* surface = cairo_image_surface_create_for_data(target.bytes.data(), CAIRO_FORMAT_ARGB32, target.width,
                                                                 target.height, target.stride);
  cairo_t* cr = cairo_create(surface);
  cairo_rectangle(cr, band.minX(), band.minY(), band.width(), band.height());
  cairo_clip(cr);
  // What was there goes, as a fresh picture starts transparent.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_scale(cr, scale, scale);
  {
    GraphicsContext context(cr);
    pushGraphicsContext(context);
    cairo_save(cr);
    const Rect frame = view.frame();
    cairo_translate(cr, -frame.minX(), -frame.minY());
    // What moves (animated layers and what holds them) is always walked; the still rest only where
    // it reaches into the part.
    std::vector<const Layer*> moving;
    if (partial) {
      for (const auto& weak : animatedLayers(*view.layer(), Clock::current()->monotonic())) {
        const auto layer = weak.lock();
        for (const Layer* up = layer.get(); up; up = up->superlayer() ? up->superlayer() : up->maskedLayer()) {
          moving.push_back(up);
        }
      }
      std::sort(moving.begin(), moving.end());
      moving.erase(std::unique(moving.begin(), moving.end()), moving.end());
    }
    Painter(context, partial ? area : Rect::null(), partial ? &moving : nullptr).paintLayer(*view.layer(), &view);
    cairo_restore(cr);
    popGraphicsContext();
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  if (partial) {
    const std::uint8_t* was = kept.data();
    for (int y = top; y < bottom; ++y) {
      std::uint8_t* row = target.bytes.data() + static_cast<std::ptrdiff_t>(y) * target.stride;
      const auto [left, right] = outside(y);
      if (left > 0) std::memcpy(row, was, left);
      was += left;
      if (right > 0) std::memcpy(row + rowBytes - right, was, right);
      was += right;
    }
  }
  return true;
}

std::vector<std::weak_ptr<const Layer>> Renderer::animatedLayers(const Layer& root, double time) {
  requireMainThread("Renderer::animatedLayers");
  // Between changes of the tree (TreeChanges) animations only end: the layers found at the last change
  // are looked at again instead of the whole tree, which every frame of a slide would walk.
  struct Kept {
    const Layer* root = nullptr;
    std::uint64_t changes = 0;
    std::vector<std::weak_ptr<const Layer>> layers;
  };
  static Kept kept;  // main thread only
  const std::uint64_t changes = TreeChanges::count();
  if (kept.root != &root || kept.changes != changes) {
    kept.root = &root;
    kept.changes = changes;
    kept.layers.clear();
    collectAnimated(root, time, kept.layers);
    return kept.layers;
  }
  std::vector<std::weak_ptr<const Layer>> layers;
  layers.reserve(kept.layers.size());
  for (const auto& weak : kept.layers) {
    const auto layer = weak.lock();
    if (layer && layer->hasRunningAnimations(time)) layers.push_back(weak);
  }
  return layers;
}

std::vector<Rect> Renderer::animationAreas(View& view, double scale) {
  requireMainThread("Renderer::animationAreas");
  const double s = scale > 0 ? scale : Screen::main().scale();
  const double time = Clock::current()->monotonic();
  std::vector<Rect> areas;
  std::vector<const Layer*> counted;
  for (const auto& weak : animatedLayers(*view.layer(), time)) {
    const auto layer = weak.lock();
    if (!layer) continue;
    // A mask's animation shows where the layer it masks shows.
    const Layer* shown = layer->maskedLayer() ? layer->maskedLayer() : layer.get();
    // Under an animated layer already counted, its area covers this one.
    bool covered = false;
    for (const Layer* up = shown; up && !covered; up = up->superlayer() ? up->superlayer() : up->maskedLayer()) {
      covered = std::find(counted.begin(), counted.end(), up) != counted.end();
    }
    if (covered) continue;
    counted.push_back(shown);
    const Rect points = windowArea(*shown);
    areas.push_back(points.isNull() ? points
                                    : Rect(points.minX() * s, points.minY() * s, points.width() * s, points.height() * s));
  }
  return areas;
}

Rect Renderer::windowArea(const Layer& layer) {
  // What a mask, or a layer under one, shows is the masked layer's picture.
  if (const Layer* owner = layer.maskedLayer()) return windowArea(*owner);
  // The way down from the top of the tree, each layer placing and clipping the next.
  std::vector<const Layer*> chain;
  for (const Layer* at = &layer; at; at = at->superlayer()) chain.push_back(at);
  const Layer& root = *chain.back();
  const double time = Clock::current()->monotonic();
  constexpr double kFar = 1e9;
  Rect clip(-kFar, -kFar, 2 * kFar, 2 * kFar);
  // The picture starts at the root's frame, as `paint` places it.
  const Rect frame = root.frame();
  AffineTransform m = AffineTransform::translation(-frame.minX(), -frame.minY());
  for (std::size_t i = chain.size(); i-- > 1;) {
    const Layer& above = *chain[i];
    if (above.isHidden()) return Rect::null();
    const LayerPresentation p = above.presentation(time);
    if (p.opacity <= 0.001) return Rect::null();
    const AffineTransform at = placed(above, p, m);
    if (above.masksToBounds()) clip = at.apply(Rect(0, 0, p.bounds.width(), p.bounds.height())).intersection(clip);
    if (clip.isNull() || clip.isEmpty()) return Rect::null();
    m = at.translated(-p.bounds.minX(), -p.bounds.minY());
  }
  Rect extent = Rect::null();
  subtreeExtent(layer, m, clip, time, extent);
  return extent;
}

bool Renderer::writePNG(View& view, const std::string& path, double scale) {
  auto image = renderView(view, scale);
  return image && writePNG(*image, path);
}

bool Renderer::writePNG(const Image& image, const std::string& path) {
  const std::vector<std::uint8_t> png = encodePNG(image);
  if (png.empty()) return false;
  const std::string partial = path + ".partial";
  FILE* file = std::fopen(partial.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  if (std::fclose(file) != 0 || !written || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

bool Person::saveScreenshot(const std::string& path, double scale) const {
  if (device_) {
    if (auto shown = device_->capture()) return Renderer::writePNG(*shown, path);
  }
  return Renderer::writePNG(window(), path, scale);
}

}  // namespace platform
