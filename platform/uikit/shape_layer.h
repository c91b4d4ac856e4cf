// Shape layers and repeating animations. `AnimatedLayer` is a layer with numeric key paths of its own
// ("transform.rotation", and for shapes "strokeStart", "strokeEnd", "lineWidth") that carries animations
// able to repeat (forever with an infinite count) and animation groups, recorded by key and evaluated on
// the current Clock when asked for a presented value. `ShapeLayer` strokes and fills an arc path between
// its stroke start and end fractions, drawn at the presented values, so a spinning ring needs no
// per-frame work. Owned through std::shared_ptr like every layer; main thread only. Nothing here fails:
// an unknown key path answers nullopt.
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/context.h"
#include "platform/uikit/layer.h"

namespace platform {

// One numeric key path animated from a value to another; it may repeat and auto-reverse.
struct NumberAnimation {
  std::string keyPath;
  std::optional<double> fromValue;  // absent: the value presented when added
  double toValue = 0;
  // Seconds of one run. 0: 0.25 when added alone, the group's duration inside a group.
  double duration = 0;
  // Linear unless told otherwise, as a layer animation without a timing curve paces.
  TimingFunction timingFunction = TimingFunction::Linear;
  double repeatCount = 0;  // 0 and 1 run once; `kRepeatForever` never stops
  bool autoreverses = false;
  bool removedOnCompletion = true;  // when false (or with fillForwards) the end value stays
  bool fillForwards = false;
};

inline constexpr double kRepeatForever = std::numeric_limits<double>::infinity();

// Animations that run together over one shared, possibly repeating, time line.
struct AnimationGroup {
  std::vector<NumberAnimation> animations;
  double duration = 0.25;
  TimingFunction timingFunction = TimingFunction::Linear;
  double repeatCount = 0;
  bool removedOnCompletion = true;
  bool fillForwards = false;
};

class AnimatedLayer : public Layer {
 public:
  static std::shared_ptr<AnimatedLayer> animatedLayer() { return std::make_shared<AnimatedLayer>(); }

  // Rotation about the anchor point in radians (the "transform.rotation" key path).
  double rotation() const { return rotation_; }
  void setRotation(double r) {
    if (rotation_ == r) return;
    noteChange();
    rotation_ = r;
  }

  // Adding under a key in use replaces the animation or group there.
  void addNumberAnimation(NumberAnimation animation, const std::string& key);
  void addAnimationGroup(AnimationGroup group, const std::string& key);
  const NumberAnimation* numberAnimationForKey(const std::string& key) const;
  const AnimationGroup* animationGroupForKey(const std::string& key) const;
  std::vector<std::string> repeatingAnimationKeys() const;
  void removeRepeatingAnimationForKey(const std::string& key);
  // The key paths the repeating animations and groups change.
  std::vector<std::string> animatedKeyPaths() const;
  // A basic animation, or a repeating one that has not run its course at `time` (one that repeats
  // forever always has not).
  bool hasRunningAnimations(double time) const override;

  // Model value of an own numeric key path; nullopt for others.
  virtual std::optional<double> numberModelValue(const std::string& keyPath) const;
  // The value shown at monotonic clock time `time` (now when absent).
  std::optional<double> presentedNumber(const std::string& keyPath, std::optional<double> time = std::nullopt) const;

 private:
  struct Entry {
    std::string key;
    double begin = 0;
    bool isGroup = false;
    NumberAnimation animation;
    AnimationGroup group;
    std::vector<double> from;  // resolved start values, one per animation
  };
  const Entry* find(const std::string& key) const;
  void add(Entry entry);

  double rotation_ = 0;
  std::vector<Entry> entries_;
};

// The arc a shape layer draws, in the layer's own coordinates.
struct ArcPath {
  Point center;
  double radius = 0;
  double startAngle = 0;
  double endAngle = 0;
  bool clockwise = true;  // as seen on the screen
  friend bool operator==(const ArcPath&, const ArcPath&) = default;
};

class ShapeLayer : public AnimatedLayer {
 public:
  static std::shared_ptr<ShapeLayer> shapeLayer() { return std::make_shared<ShapeLayer>(); }

  const std::optional<ArcPath>& path() const { return path_; }
  void setPath(std::optional<ArcPath> p) { change(path_, std::move(p)); }
  Color fillColor() const { return fillColor_; }
  void setFillColor(Color c) { change(fillColor_, c); }
  Color strokeColor() const { return strokeColor_; }
  void setStrokeColor(Color c) { change(strokeColor_, c); }
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double w) { change(lineWidth_, w); }
  LineCap lineCap() const { return lineCap_; }
  void setLineCap(LineCap c) { change(lineCap_, c); }
  LineJoin lineJoin() const { return lineJoin_; }
  void setLineJoin(LineJoin j) { change(lineJoin_, j); }
  // Fractions 0...1 of the path that are stroked.
  double strokeStart() const { return strokeStart_; }
  void setStrokeStart(double s) { change(strokeStart_, s); }
  double strokeEnd() const { return strokeEnd_; }
  void setStrokeEnd(double e) { change(strokeEnd_, e); }
  // Where the shape may paint, in the layer's own coordinates (its bounds' origin included) at time
  // `time`: the arc's circle grown by half the widest line it is stroked with and its caps; null
  // without a path.
  Rect shapeExtent(double time) const;

  std::optional<double> numberModelValue(const std::string& keyPath) const override;
  // Fills the whole arc, then strokes the part between the presented stroke start and end.
  void drawInContext() override;

 private:
  // Marks the area shown before the value changes: a path or a line that shrinks leaves its old pixels.
  template <typename T, typename U>
  void change(T& field, U&& value) {
    if (field == value) return;
    setNeedsDisplay();
    field = std::forward<U>(value);
  }

  std::optional<ArcPath> path_;
  Color fillColor_ = Color::black();
  Color strokeColor_ = Color::clear();
  double lineWidth_ = 1;
  LineCap lineCap_ = LineCap::Butt;
  LineJoin lineJoin_ = LineJoin::Miter;
  double strokeStart_ = 0;
  double strokeEnd_ = 1;
};

}  // namespace platform
