// The drawing pieces of the progress display: the spinning ring shown while a task of unknown length
// runs, the ring that fills with a known progress, and the full-screen radial dimming behind the panel.
// They know nothing of the display, which creates them, sets colour, thickness and radius, and places
// them. Both rings share one geometry: with c = radius + thickness / 2 + 5 the ring layer is 2c × 2c,
// the arc centred at (c, c), and that is also the fitting size. The ring layer is built on first layout
// and rebuilt only when the radius changes or the view leaves its superview; the spinning is done by
// repeating layer animations on the current Clock. Main thread only; nothing here fails.
#pragma once

#include <memory>

#include "platform/graphics/color.h"
#include "platform/graphics/image.h"
#include "platform/uikit/shape_layer.h"
#include "platform/uikit/view.h"

namespace widgets {

// Keys under which the spinning ring's animations are added.
inline constexpr const char* kRotateAnimationKey = "rotate";
inline constexpr const char* kProgressAnimationKey = "progress";

// The mask that turns over the spinning ring: alpha grows around the circle, so one end of the ring
// fades out. Drawn once and shared.
std::shared_ptr<platform::Image> angleMaskImage();

// Shared shape of both ring views.
class WGRingViewBase : public platform::View {
 public:
  explicit WGRingViewBase(const platform::Rect& frame);

  double radius() const { return radius_; }
  void setRadius(double radius);
  double strokeThickness() const { return strokeThickness_; }
  void setStrokeThickness(double thickness);
  platform::Color strokeColor() const { return strokeColor_; }
  void setStrokeColor(platform::Color color);

  // Adds the ring layer (building it when needed) to the view's layer, centred in the bounds.
  void layoutAnimatedLayer();
  void setFrame(const platform::Rect& frame) override;
  void willMoveToSuperview(platform::View* newSuperview) override;
  platform::Size sizeThatFits(platform::Size size) const override;

 protected:
  // c = radius + thickness / 2 + 5.
  double ringCentre() const { return radius_ + strokeThickness_ / 2 + 5; }
  // The ring layer when built (null otherwise), and the build.
  virtual std::shared_ptr<platform::ShapeLayer> currentRingLayer() const = 0;
  virtual std::shared_ptr<platform::ShapeLayer> ringLayer() = 0;
  virtual void dropRingLayer() = 0;
  // A shape layer stroking `arc` at this view's colour, thickness and the screen's scale.
  std::shared_ptr<platform::ShapeLayer> makeRing(double startAngle, double endAngle) const;

 private:
  double radius_ = 0;
  double strokeThickness_ = 0;
  platform::Color strokeColor_ = platform::Color::clear();
};

class WGIndefiniteAnimatedView : public WGRingViewBase {
 public:
  using WGRingViewBase::WGRingViewBase;
  // The spinning ring, built on first use: two turns of arc, a turning mask and the stroke animations.
  std::shared_ptr<platform::ShapeLayer> indefiniteAnimatedLayer();

 protected:
  std::shared_ptr<platform::ShapeLayer> currentRingLayer() const override { return layer_; }
  std::shared_ptr<platform::ShapeLayer> ringLayer() override { return indefiniteAnimatedLayer(); }
  void dropRingLayer() override { layer_.reset(); }

 private:
  std::shared_ptr<platform::ShapeLayer> layer_;
};

class WGProgressAnimatedView : public WGRingViewBase {
 public:
  using WGRingViewBase::WGRingViewBase;
  double strokeEnd() const { return strokeEnd_; }
  void setStrokeEnd(double strokeEnd);
  // One turn from 12 o'clock, clockwise, stroked up to `strokeEnd`; built on first use.
  std::shared_ptr<platform::ShapeLayer> ringAnimatedLayer();

 protected:
  std::shared_ptr<platform::ShapeLayer> currentRingLayer() const override { return layer_; }
  std::shared_ptr<platform::ShapeLayer> ringLayer() override { return ringAnimatedLayer(); }
  void dropRingLayer() override { layer_.reset(); }

 private:
  double strokeEnd_ = 0;
  std::shared_ptr<platform::ShapeLayer> layer_;
};

// Transparent at the centre, darkening to black at alpha 0.75 at the smaller side's length from it and
// beyond.
class WGRadialGradientLayer : public platform::Layer {
 public:
  platform::Point gradientCenter() const { return gradientCenter_; }
  void setGradientCenter(platform::Point p) { gradientCenter_ = p; }
  void drawInContext() override;

 private:
  platform::Point gradientCenter_;
};

}  // namespace widgets
