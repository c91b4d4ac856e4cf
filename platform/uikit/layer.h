// Layers: the drawable geometry under every view (position, bounds, anchor point, opacity, colours,
// corner radius, border, masks to bounds, sublayers, a mask layer, contents) and the animations attached
// to it by key. A layer keeps its model values; an animation changes only what `presentationValue`
// answers for its key path while it runs on the current Clock. When an animation's time is over, it is
// removed (unless told to stay) and its stop callback runs on the main queue with finished = true; one
// removed or replaced under the same key before that stops with finished = false.
// Owned through std::shared_ptr (a view owns its layer); main thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"

namespace platform {

// One animatable value: a number, a point, a size, a rectangle, a colour or a transform.
using AnimatableValue = std::variant<double, Point, Size, Rect, Color, AffineTransform>;

// Interpolates component-wise; values of different kinds give `to` once progress reaches 1, `from` before.
AnimatableValue interpolate(const AnimatableValue& from, const AnimatableValue& to, double progress);

// Timing curves as cubic Bézier pacing of progress in 0...1.
enum class TimingFunction { Default, Linear, EaseIn, EaseOut, EaseInOut };
double applyTiming(TimingFunction function, double linearProgress);

// A basic animation of one key path ("position.x", "opacity", "bounds.size.width", ...).
struct BasicAnimation {
  std::string keyPath;
  std::optional<AnimatableValue> fromValue;  // absent: the presentation value when added
  std::optional<AnimatableValue> toValue;    // absent: the model value
  double duration = 0.25;
  // Monotonic clock time at which it starts; 0 means "when added". A positive value below the current
  // time is kept as given (the animation is then part-way through).
  double beginTime = 0;
  TimingFunction timingFunction = TimingFunction::Default;
  bool removedOnCompletion = true;  // when false the end value stays in the presentation
  bool fillBackwards = false;       // before a delayed start, show the start value (view animations do)
  // Called once on the main queue when the animation stops: finished = false when removed or replaced.
  std::function<void(bool finished)> didStop;
};

class Layer;

// Counts changes that can alter a picture of any layer tree: every setter of a layer, its sublayers,
// animations and content marks, and the views' layout and display marks. A window shown on the desktop
// redraws when the count moved since its last picture instead of polling. Any thread may read it.
// Most changes also say where they happen: a layer marks its own area in its window (Layer::noteChange),
// so a window paints again only there. Those that cannot say where (`note`) are counted apart
// (`unplacedCount`): after one of them the whole picture is painted again. A layout mark (`noteLayout`)
// changes no pixel by itself; the layout it leads to moves layers, which mark their areas.
class TreeChanges {
 public:
  static std::uint64_t count() { return counter().load(std::memory_order_relaxed); }
  static std::uint64_t unplacedCount() { return unplaced().load(std::memory_order_relaxed); }
  // A change that cannot say where it shows.
  static void note() {
    unplaced().fetch_add(1, std::memory_order_relaxed);
    counter().fetch_add(1, std::memory_order_relaxed);
  }
  // A change whose place is marked by a layer, or a layout mark.
  static void noteLayout() { counter().fetch_add(1, std::memory_order_relaxed); }

 private:
  static std::atomic<std::uint64_t>& counter() {
    static std::atomic<std::uint64_t> changes{0};
    return changes;
  }
  static std::atomic<std::uint64_t>& unplaced() {
    static std::atomic<std::uint64_t> changes{0};
    return changes;
  }
};

// Where a layer showed before it changed: its area (and its sublayers') in its window's points, null
// when it showed nowhere. Where it shows after the change is looked up when the window paints.
struct DamageMark {
  std::weak_ptr<const Layer> layer;
  Rect before = Rect::null();
};

// Draws a layer's own content into the current graphics context (views are their layers' delegates).
class LayerDelegate {
 public:
  virtual ~LayerDelegate() = default;
  virtual void drawLayer(Layer& layer) = 0;
};

// Presentation values of everything a renderer paints, at one clock time.
struct LayerPresentation {
  Point position;
  Rect bounds;
  Point anchorPoint;
  double opacity = 1;
  Color backgroundColor;
  double cornerRadius = 0;
  double borderWidth = 0;
  Color borderColor;
  AffineTransform transform;
  friend bool operator==(const LayerPresentation&, const LayerPresentation&) = default;
};

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  Layer();
  virtual ~Layer();

  static std::shared_ptr<Layer> layer() { return std::make_shared<Layer>(); }

  // Geometry: `frame` is derived from position, bounds size, anchor point and transform.
  Point position() const { return position_; }
  void setPosition(Point p) { assign(position_, p); }
  Rect bounds() const { return bounds_; }
  void setBounds(const Rect& b) { assign(bounds_, b); }
  Point anchorPoint() const { return anchorPoint_; }
  void setAnchorPoint(Point p) { assign(anchorPoint_, p); }
  AffineTransform affineTransform() const { return transform_; }
  void setAffineTransform(const AffineTransform& t) { assign(transform_, t); }
  Rect frame() const;
  void setFrame(const Rect& frame);

  double opacity() const { return opacity_; }
  void setOpacity(double o) { assign(opacity_, o); }
  bool isHidden() const { return hidden_; }
  void setHidden(bool h) {
    if (hidden_ == h) return;
    // Marked even while hidden: where it shows once visible is looked up when the window paints.
    noteChange(true);
    hidden_ = h;
  }
  Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(Color c) { assign(backgroundColor_, c); }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r) { assign(cornerRadius_, r); }
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double w) { assign(borderWidth_, w); }
  Color borderColor() const { return borderColor_; }
  void setBorderColor(Color c) { assign(borderColor_, c); }
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool m) { assign(masksToBounds_, m); }
  double contentsScale() const { return contentsScale_; }
  void setContentsScale(double s) { assign(contentsScale_, s); }
  // An image (`platform::Object`) drawn over the background, or null.
  std::shared_ptr<Object> contents() const { return contents_; }
  void setContents(std::shared_ptr<Object> c) { assign(contents_, std::move(c)); }
  std::string name() const { return name_; }
  void setName(std::string n) { name_ = std::move(n); }

  // Sublayers, back to front. Adding a layer that has a superlayer moves it.
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  void addSublayer(std::shared_ptr<Layer> layer);
  void insertSublayer(std::shared_ptr<Layer> layer, std::size_t index);
  void removeFromSuperlayer();
  Layer* superlayer() const { return superlayer_; }
  std::shared_ptr<Layer> mask() const { return mask_; }
  void setMask(std::shared_ptr<Layer> m);

  // Drawing: `setNeedsDisplay` marks; `display` (the renderer's call, with the current graphics context
  // pushed) calls `drawInContext`, whose default asks the delegate.
  // Always a change: the mark stays set on layers whose views draw no content of their own, while what
  // they show (a label's colour) changed.
  void setNeedsDisplay() {
    noteChange();
    needsDisplay_ = true;
  }
  bool needsDisplay() const { return needsDisplay_; }
  void display();
  // True only inside `display` when the layer was drawn before and nobody marked it since: the
  // renderer paints every layer for every picture, and this pass repaints what the last one showed.
  // Drawing code with side effects (starting an animation) keeps them to the passes that were asked for.
  bool isRepaintingUnchanged() const { return repainting_; }
  virtual void drawInContext();
  LayerDelegate* delegate() const { return delegate_; }
  void setDelegate(LayerDelegate* d) { delegate_ = d; }

  // Animations by key. Adding under a key in use replaces (and stops, finished = false) the old one.
  void addAnimation(BasicAnimation animation, const std::string& key);
  const BasicAnimation* animationForKey(const std::string& key) const;
  std::vector<std::string> animationKeys() const;
  void removeAnimationForKey(const std::string& key);
  void removeAllAnimations();
  // Whether an animation of any kind on this layer (not its sublayers) may change what it shows at
  // monotonic clock time `time`: a basic animation still attached, or a repeating one still running.
  virtual bool hasRunningAnimations(double time) const;

  // Before a change of what the layer shows: counts the change (TreeChanges) and, when the layer is in
  // a window's tree, marks the area it shows now (it and its sublayers) on the window's root layer. One
  // mark per layer until the window takes them; a hidden layer marks nothing unless `evenHidden` (its
  // visibility is what changes). Subclasses with state of their own call it before changing it.
  void noteChange(bool evenHidden = false);
  // For a window's root layer: the marks made under it since the last call; `overflowed` is set when
  // there were too many to keep (the whole picture is to be painted). Main thread only.
  [[nodiscard]] std::vector<DamageMark> takeDamage(bool* overflowed);
  bool hasDamage() const { return !damage_.empty() || damageOverflowed_; }
  // The top of the tree this layer is in (itself when it has no superlayer); a mask counts as part of
  // the layer it masks.
  const Layer* rootLayer() const;
  // The layer whose picture this one shapes as (part of) its mask: the owner of the mask this layer is
  // or is under; null for a layer that is in no mask. What changes under a mask shows where that layer shows.
  Layer* maskedLayer() const;

  // Model value of a key path; nullopt for one the layer does not know.
  std::optional<AnimatableValue> modelValue(const std::string& keyPath) const;
  // Model value set through a key path; false for an unknown path or a value of the wrong kind.
  bool setModelValue(const std::string& keyPath, const AnimatableValue& value);
  // Value shown at monotonic clock time `time` (now when absent): the model value with the running
  // animations applied in the order they were added.
  std::optional<AnimatableValue> presentationValue(const std::string& keyPath,
                                                   std::optional<double> time = std::nullopt) const;
  LayerPresentation presentation(std::optional<double> time = std::nullopt) const;

 private:
  struct Running;
  void stopAnimation(std::uint64_t id, bool finished);
  // Layout sets the same values again and again: only a new value counts as a change of the picture.
  template <typename T, typename U>
  void assign(T& field, U&& value) {
    if (field == value) return;
    noteChange();
    field = std::forward<U>(value);
  }
  // Adds a mark to this root layer's list (bounded: past the limit the list stands for everything).
  void addDamage(DamageMark mark);

  Point position_;
  Rect bounds_;
  Point anchorPoint_{0.5, 0.5};
  AffineTransform transform_;
  double opacity_ = 1;
  bool hidden_ = false;
  Color backgroundColor_ = Color::clear();
  double cornerRadius_ = 0;
  double borderWidth_ = 0;
  Color borderColor_ = Color::black();
  bool masksToBounds_ = false;
  double contentsScale_ = 1;
  std::shared_ptr<Object> contents_;
  std::string name_;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  Layer* superlayer_ = nullptr;
  std::shared_ptr<Layer> mask_;
  bool needsDisplay_ = false;
  bool displayed_ = false;
  bool repainting_ = false;
  LayerDelegate* delegate_ = nullptr;
  std::vector<std::shared_ptr<Running>> animations_;
  Layer* maskOwner_ = nullptr;  // the layer this one masks
  std::uint64_t markedRound_ = 0;  // the damage round in which this layer last marked its area
  // On a window's root layer: the areas marked under it, not yet taken.
  std::vector<DamageMark> damage_;
  bool damageOverflowed_ = false;
};

}  // namespace platform
