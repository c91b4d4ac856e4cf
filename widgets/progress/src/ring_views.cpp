/*
 * Builds ring-shaped progress indicators from stroked arc layers, plus a radial dimming layer. The
 * base view creates its ring through a subclass hook when it is laid out for a superview, and
 * drops it on removal. Radius, thickness and colour are kept as fields, so a rebuilt ring picks up
 * the latest values. One subclass spins a fading arc endlessly, the other draws an arc up to a
 * given fraction.
 */
#include "widgets/progress/ring_views.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/graphics/context.h"
#include "platform/uikit/window.h"

namespace widgets {

using platform::Color;
using platform::Point;
using platform::Rect;
using platform::ShapeLayer;
using platform::Size;

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kMaskSize = 64;
constexpr int kMaskWedges = 72;
}  // namespace

// The static local means the mask is drawn on the first call and the same image is shared by later
// callers.
std::shared_ptr<platform::Image> angleMaskImage() {
  static const std::shared_ptr<platform::Image> image = [] {
    platform::ImageRenderer renderer({kMaskSize, kMaskSize}, 2);
    return renderer.image([](platform::GraphicsContext& ctx) {
      const Point centre{kMaskSize / 2, kMaskSize / 2};
      // Wedges of growing alpha clockwise from 12 o'clock: the ring's tail fades, its head is solid.
      for (int i = 0; i < kMaskWedges; ++i) {
        const double a0 = -kPi / 2 + 2 * kPi * i / kMaskWedges;
        // The extra 0.01 radians makes neighbouring 5-degree wedges overlap, hiding hairline seams
        // between them.
        const double a1 = -kPi / 2 + 2 * kPi * (i + 1) / kMaskWedges + 0.01;
        ctx.setFillColor(Color::rgba(0, 0, 0, double(i + 1) / kMaskWedges));
        ctx.beginPath();
        ctx.moveTo(centre);
        // The arc radius is the full 64, not 32, because the image corners lie about 45 from the
        // centre and must be covered too.
        ctx.addArc(centre, kMaskSize, a0, a1, true);
        ctx.closePath();
        ctx.fillPath();
      }
    });
  }();
  return image;
}

WGRingViewBase::WGRingViewBase(const Rect& frame) : View(frame) {}

// The radius is baked into the ring's path, so a change discards the layer and rebuilds it,
// whereas thickness and colour are updated in place.
void WGRingViewBase::setRadius(double radius) {
  if (radius == radius_) return;
  radius_ = radius;
  // Detach before dropping, while the layer can still be reached.
  if (auto ring = currentRingLayer()) ring->removeFromSuperlayer();
  dropRingLayer();
  if (superview()) layoutAnimatedLayer();
}

void WGRingViewBase::setStrokeThickness(double thickness) {
  strokeThickness_ = thickness;
  if (auto ring = currentRingLayer()) ring->setLineWidth(thickness);
}

void WGRingViewBase::setStrokeColor(Color color) {
  strokeColor_ = color;
  if (auto ring = currentRingLayer()) ring->setStrokeColor(color);
}

void WGRingViewBase::layoutAnimatedLayer() {
  auto ring = ringLayer();
  layer()->addSublayer(ring);
  const Rect b = bounds();
  ring->setPosition({b.midX(), b.midY()});
}

void WGRingViewBase::setFrame(const Rect& frame) {
  if (frame == this->frame()) return;
  View::setFrame(frame);
  if (superview()) layoutAnimatedLayer();
}

void WGRingViewBase::willMoveToSuperview(platform::View* newSuperview) {
  if (newSuperview) {
    layoutAnimatedLayer();
  } else {
    if (auto ring = currentRingLayer()) ring->removeFromSuperlayer();
    dropRingLayer();
  }
}

// Ignores the proposed size and asks for the same square that makeRing uses as the layer's frame.
Size WGRingViewBase::sizeThatFits(Size) const {
  const double side = 2 * ringCentre();
  return {side, side};
}

std::shared_ptr<ShapeLayer> WGRingViewBase::makeRing(double startAngle, double endAngle) const {
  const double c = ringCentre();
  auto ring = ShapeLayer::shapeLayer();
  ring->setContentsScale(platform::Screen::main().scale());
  ring->setFrame(Rect(0, 0, 2 * c, 2 * c));
  ring->setFillColor(Color::clear());
  ring->setStrokeColor(strokeColor_);
  ring->setLineWidth(strokeThickness_);
  ring->setLineCap(platform::LineCap::Round);
  ring->setLineJoin(platform::LineJoin::Bevel);
  platform::ArcPath arc;
  arc.center = {c, c};
  arc.radius = radius_;
  arc.startAngle = startAngle;
  arc.endAngle = endAngle;
  arc.clockwise = true;
  ring->setPath(arc);
  return ring;
}

std::shared_ptr<ShapeLayer> WGIndefiniteAnimatedView::indefiniteAnimatedLayer() {
  if (layer_) return layer_;
  // Two full turns, so the stroke window can slide along the arc without wrapping.
  auto ring = makeRing(kPi * 3 / 2, kPi / 2 + kPi * 5);

  auto mask = platform::AnimatedLayer::animatedLayer();
  mask->setContents(angleMaskImage());
  mask->setFrame(ring->bounds());
  ring->setMask(mask);

  // The mask turns; the ring itself stays.
  platform::NumberAnimation rotate;
  rotate.keyPath = "transform.rotation";
  rotate.toValue = 2 * kPi;
  rotate.duration = 1.0;
  rotate.timingFunction = platform::TimingFunction::Linear;
  rotate.repeatCount = platform::kRepeatForever;
  rotate.autoreverses = false;
  rotate.removedOnCompletion = false;
  rotate.fillForwards = true;
  // One mask turn takes 1.0 s, the same as the stroke group below; the durations must match or the
  // fade drifts away from the arc's head.
  mask->addNumberAnimation(rotate, kRotateAnimationKey);

  platform::AnimationGroup group;
  group.duration = 1.0;
  group.repeatCount = platform::kRepeatForever;
  group.removedOnCompletion = false;
  group.timingFunction = platform::TimingFunction::Linear;
  platform::NumberAnimation strokeStart;
  strokeStart.keyPath = "strokeStart";
  strokeStart.fromValue = 0.015;
  // Moving by 0.5 of a two-turn path is exactly one turn, so each repeat starts where the last
  // ended. The window spans 0.47 of the path, about 338 degrees, leaving a small gap.
  strokeStart.toValue = 0.515;
  platform::NumberAnimation strokeEnd;
  strokeEnd.keyPath = "strokeEnd";
  strokeEnd.fromValue = 0.485;
  strokeEnd.toValue = 0.985;
  group.animations = {strokeStart, strokeEnd};
  ring->addAnimationGroup(std::move(group), kProgressAnimationKey);

  layer_ = ring;
  return layer_;
}

// The value is stored even without a layer, and ringAnimatedLayer applies it on creation.
void WGProgressAnimatedView::setStrokeEnd(double strokeEnd) {
  strokeEnd_ = strokeEnd;
  if (layer_) layer_->setStrokeEnd(strokeEnd);
}

std::shared_ptr<ShapeLayer> WGProgressAnimatedView::ringAnimatedLayer() {
  if (layer_) return layer_;
  // A single clockwise turn from 12 o'clock, so a stroke end of 0.25 stops at 3 o'clock.
  layer_ = makeRing(-kPi / 2, kPi * 3 / 2);
  layer_->setStrokeEnd(strokeEnd_);
  return layer_;
}

void WGRadialGradientLayer::drawInContext() {
  platform::GraphicsContext* ctx = platform::currentGraphicsContext();
  if (!ctx) return;
  const platform::Gradient gradient{{Color::rgba(0, 0, 0, 0), Color::rgba(0, 0, 0, 0.75)}, {0, 1}};
  // The radius is the whole shorter side: bounds of 100 by 200 give 100. Beyond it the 0.75 black
  // continues, because drawing extends past the end location.
  const float radius = std::min(static_cast<float>(bounds().width()), static_cast<float>(bounds().height()));
  ctx->drawRadialGradient(gradient, gradientCenter_, 0, gradientCenter_, radius,
                          platform::GradientDrawing::DrawsAfterEndLocation);
}

}  // namespace widgets
