/*
 * Keeps a layer's own values, its place in the tree and its animations, and computes what it shows
 * at a given time. Changes call noteChange before they touch the fields, because it records on the
 * window's root layer the area covered until then; takeDamage hands these marks over and opens a
 * new round. Animations leave the model values alone: presentation copies the model and writes the
 * animated values over it. Their ends are timed by a clock, whose callback goes through the main
 * queue to stopAnimation.
 */
#include "platform/uikit/layer.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {

double lerp(double a, double b, double t) { return a + (b - a) * t; }

// Visitor for two values of the variant. Pairs of a type with an overload here are blended part by
// part.
struct Interpolator {
  double t;
  AnimatableValue operator()(double a, double b) const { return lerp(a, b, t); }
  AnimatableValue operator()(Point a, Point b) const { return Point{lerp(a.x, b.x, t), lerp(a.y, b.y, t)}; }
  AnimatableValue operator()(Size a, Size b) const {
    return Size{lerp(a.width, b.width, t), lerp(a.height, b.height, t)};
  }
  AnimatableValue operator()(const Rect& a, const Rect& b) const {
    return Rect(lerp(a.origin.x, b.origin.x, t), lerp(a.origin.y, b.origin.y, t),
                lerp(a.size.width, b.size.width, t), lerp(a.size.height, b.size.height, t));
  }
  AnimatableValue operator()(Color a, Color b) const {
    return Color{lerp(a.red, b.red, t), lerp(a.green, b.green, t), lerp(a.blue, b.blue, t), lerp(a.alpha, b.alpha, t)};
  }
  AnimatableValue operator()(const AffineTransform& a, const AffineTransform& b) const {
    return AffineTransform{lerp(a.a, b.a, t), lerp(a.b, b.b, t), lerp(a.c, b.c, t),
                           lerp(a.d, b.d, t), lerp(a.tx, b.tx, t), lerp(a.ty, b.ty, t)};
  }
  // std::visit must compile for every pair of types, so this takes the pairs without an overload
  // and gives the end value.
  template <typename A, typename B>
  AnimatableValue operator()(const A&, const B& b) const { return b; }
};

// Cubic Bézier from (0,0) to (1,1) with control points (x1,y1), (x2,y2): y for a given x.
double bezier(double x1, double y1, double x2, double y2, double x) {
  auto coord = [](double p1, double p2, double s) {
    return 3 * (1 - s) * (1 - s) * s * p1 + 3 * (1 - s) * s * s * p2 + s * s * s;
  };
  // Halves the range of s until its x matches; that works because x grows with s for control
  // points between 0 and 1. Sixty halvings go below the precision of a double. For ease-in-out, x
  // = 0.5 gives s = 0.5 and y = 0.375 + 0.125 = 0.5.
  double lo = 0, hi = 1, s = x;
  for (int i = 0; i < 60; ++i) {
    s = (lo + hi) / 2;
    if (coord(x1, x2, s) < x) lo = s;
    else hi = s;
  }
  return coord(y1, y2, s);
}

double now() { return Clock::current()->monotonic(); }

// Marks kept on one window's root layer before they stand for the whole picture: a window nobody
// paints (a test's, a window behind) must not gather them without end.
constexpr std::size_t kMostDamageMarks = 1024;

// Counts the windows' takes of their marks: a layer marks its area once per round.
std::uint64_t& damageRound() {
  static std::uint64_t round = 1;  // main thread only, as layers are
  return round;
}

// The delegate tells a window's root from the top of a tree that is not on a window.
bool isWindowRoot(const Layer& root) {
  return root.delegate() && dynamic_cast<const Window*>(root.delegate()) != nullptr;
}

// A value of another type leaves the target as it was and returns false, which writePath passes
// on.
template <typename T>
bool assign(T& target, const AnimatableValue& v) {
  if (const T* p = std::get_if<T>(&v)) {
    target = *p;
    return true;
  }
  return false;
}

std::optional<AnimatableValue> readPath(const LayerPresentation& s, const std::string& path) {
  if (path == "position") return s.position;
  if (path == "position.x") return s.position.x;
  if (path == "position.y") return s.position.y;
  if (path == "bounds") return s.bounds;
  if (path == "bounds.origin") return s.bounds.origin;
  if (path == "bounds.origin.x") return s.bounds.origin.x;
  if (path == "bounds.origin.y") return s.bounds.origin.y;
  if (path == "bounds.size") return s.bounds.size;
  if (path == "bounds.size.width") return s.bounds.size.width;
  if (path == "bounds.size.height") return s.bounds.size.height;
  if (path == "anchorPoint") return s.anchorPoint;
  if (path == "opacity") return s.opacity;
  if (path == "backgroundColor") return s.backgroundColor;
  if (path == "cornerRadius") return s.cornerRadius;
  if (path == "borderWidth") return s.borderWidth;
  if (path == "borderColor") return s.borderColor;
  if (path == "transform") return s.transform;
  // Scale and rotation are worked out from the matrix: a = 0, b = 2 reads as scale 2 and a quarter
  // turn.
  if (path == "transform.scale" || path == "transform.scale.x") return std::hypot(s.transform.a, s.transform.b);
  if (path == "transform.scale.y") return std::hypot(s.transform.c, s.transform.d);
  if (path == "transform.rotation" || path == "transform.rotation.z") return std::atan2(s.transform.b, s.transform.a);
  if (path == "transform.translation.x") return s.transform.tx;
  if (path == "transform.translation.y") return s.transform.ty;
  return std::nullopt;
}

// A path to one part, such as position.x, leaves the other parts alone. The result is false for an
// unknown path or a value of the wrong type.
bool writePath(LayerPresentation& s, const std::string& path, const AnimatableValue& v) {
  if (path == "position") return assign(s.position, v);
  if (path == "position.x") return assign(s.position.x, v);
  if (path == "position.y") return assign(s.position.y, v);
  if (path == "bounds") return assign(s.bounds, v);
  if (path == "bounds.origin") return assign(s.bounds.origin, v);
  if (path == "bounds.origin.x") return assign(s.bounds.origin.x, v);
  if (path == "bounds.origin.y") return assign(s.bounds.origin.y, v);
  if (path == "bounds.size") return assign(s.bounds.size, v);
  if (path == "bounds.size.width") return assign(s.bounds.size.width, v);
  if (path == "bounds.size.height") return assign(s.bounds.size.height, v);
  if (path == "anchorPoint") return assign(s.anchorPoint, v);
  if (path == "opacity") return assign(s.opacity, v);
  if (path == "backgroundColor") return assign(s.backgroundColor, v);
  if (path == "cornerRadius") return assign(s.cornerRadius, v);
  if (path == "borderWidth") return assign(s.borderWidth, v);
  if (path == "borderColor") return assign(s.borderColor, v);
  if (path == "transform") return assign(s.transform, v);
  // The paths below are single numbers inside the transform, so no other type fits them.
  const double* d = std::get_if<double>(&v);
  if (!d) return false;
  if (path == "transform.scale") {
    // The matrix is rebuilt from its rotation and the new scale, so both rotation and translation
    // must be read before it is overwritten. A quarter turn at scale 2 with tx 30, set to scale 3,
    // keeps the turn and the 30.
    const double rotation = std::atan2(s.transform.b, s.transform.a);
    const double tx = s.transform.tx, ty = s.transform.ty;
    s.transform = AffineTransform::rotation(rotation).concat(AffineTransform::scale(*d, *d));
    s.transform.tx = tx;
    s.transform.ty = ty;
    return true;
  }
  if (path == "transform.rotation" || path == "transform.rotation.z") {
    const double sx = std::hypot(s.transform.a, s.transform.b);
    const double sy = std::hypot(s.transform.c, s.transform.d);
    const double tx = s.transform.tx, ty = s.transform.ty;
    s.transform = AffineTransform::scale(sx, sy).concat(AffineTransform::rotation(*d));
    s.transform.tx = tx;
    s.transform.ty = ty;
    return true;
  }
  if (path == "transform.translation.x") { s.transform.tx = *d; return true; }
  if (path == "transform.translation.y") { s.transform.ty = *d; return true; }
  return false;
}

}  // namespace

AnimatableValue interpolate(const AnimatableValue& from, const AnimatableValue& to, double progress) {
  // Values of different types cannot be blended: the start holds until progress reaches 1, then
  // the end takes over.
  if (from.index() != to.index()) return progress >= 1 ? to : from;
  return std::visit(Interpolator{progress}, from, to);
}

double applyTiming(TimingFunction function, double x) {
  // The curve is solved only between 0 and 1; times outside stick to the nearer end.
  x = std::clamp(x, 0.0, 1.0);
  switch (function) {
    case TimingFunction::Linear: return x;
    case TimingFunction::EaseIn: return bezier(0.42, 0, 1, 1, x);
    case TimingFunction::EaseOut: return bezier(0, 0, 0.58, 1, x);
    case TimingFunction::EaseInOut: return bezier(0.42, 0, 0.58, 1, x);
    case TimingFunction::Default: return bezier(0.25, 0.1, 0.25, 1, x);
  }
  return x;
}

// Held by shared pointer, so a method can take an entry out of the list and still use its
// callback.
struct Layer::Running {
  // Tells a late callback for an old animation from a newer one under the same key.
  std::uint64_t id = 0;
  std::string key;
  BasicAnimation animation;
  // Settled when the animation is added; later changes to the model do not move the start.
  AnimatableValue from;
  double begin = 0;
  // The clock that gave the deadline, kept because the cancel has to go to that same one.
  std::shared_ptr<Clock> clock;
  // 0 when nothing is pending, either because it has fired or was not set yet.
  Clock::Deadline deadline = 0;
  bool ended = false;  // time is over but the animation stays (removedOnCompletion = false)
};

Layer::Layer() = default;

Layer::~Layer() {
  for (auto& r : animations_) {
    if (r->deadline) r->clock->cancel(r->deadline);
    // A layer that goes away mid-animation still tells the animation's owner, as unfinished.
    if (!r->ended && r->animation.didStop) {
      // The callback is copied and posted, so it runs without needing this layer, which is gone by
      // then.
      auto stop = r->animation.didStop;
      DispatchQueue::main()->async([stop] { stop(false); });
    }
  }
  // Others may still own a sublayer, and its plain pointer to this layer would dangle.
  for (auto& sub : sublayers_) sub->superlayer_ = nullptr;
}

// Derived from position, anchor, size and transform, not stored. Size 100 by 40, anchor (0.5, 0.5)
// and position (60, 30) without a transform give a local origin of (-50, -20) and a frame at (10,
// 10).
Rect Layer::frame() const {
  const Rect local(-bounds_.size.width * anchorPoint_.x, -bounds_.size.height * anchorPoint_.y, bounds_.size.width,
                   bounds_.size.height);
  return transform_.apply(local).offsetBy(position_.x, position_.y);
}

void Layer::setFrame(const Rect& frame) {
  // The reverse of frame() without the transform: (10, 10, 100, 40) with a centred anchor puts the
  // position at (60, 30). Standardizing first keeps a negative size out of the bounds.
  const Rect f = frame.standardized();
  const Point position{f.origin.x + f.size.width * anchorPoint_.x, f.origin.y + f.size.height * anchorPoint_.y};
  if (bounds_.size == f.size && position_ == position) return;
  noteChange();
  bounds_.size = f.size;
  position_ = position;
}

// Climbs through superlayers and also steps from a mask to the layer it masks, so a layer inside a
// mask finds its window too.
const Layer* Layer::rootLayer() const {
  const Layer* at = this;
  while (true) {
    if (at->superlayer_) at = at->superlayer_;
    else if (at->maskOwner_) at = at->maskOwner_;
    else return at;
  }
}

// Climbs superlayers only, and gives null unless the top of that branch is a mask.
Layer* Layer::maskedLayer() const {
  const Layer* top = this;
  while (top->superlayer_) top = top->superlayer_;
  return top->maskOwner_;
}

// Has to run before the change, while the layer's area is still the old one. evenHidden lets a
// hidden layer leave a mark as well.
void Layer::noteChange(bool evenHidden) {
  TreeChanges::noteLayout();
  // What a mask (or a layer under one) changes shows where the layer it masks shows.
  if (Layer* owner = maskedLayer()) return owner->noteChange();
  if ((hidden_ && !evenHidden) || markedRound_ == damageRound() || !isMainThread()) return;
  const Layer* root = rootLayer();
  if (!isWindowRoot(*root)) return;  // not on a window: nothing of it shows yet
  // Noted only once a window is found; a layer marked while off a window could otherwise miss its
  // mark when it joins one in the same round.
  markedRound_ = damageRound();
  const_cast<Layer*>(root)->addDamage({weak_from_this(), Renderer::windowArea(*this)});
}

// After 1024 marks the next one drops the list and sets the flag, which then stands for the whole
// picture until takeDamage clears it.
void Layer::addDamage(DamageMark mark) {
  if (damageOverflowed_) return;
  if (damage_.size() >= kMostDamageMarks) {
    damage_.clear();
    damageOverflowed_ = true;
    return;
  }
  damage_.push_back(std::move(mark));
}

// When overflowed comes back true the list may be empty although everything needs painting. The
// round is shared by all windows, so a take by one lets layers of another mark again: more marks,
// but none lost.
std::vector<DamageMark> Layer::takeDamage(bool* overflowed) {
  requireMainThread("Layer::takeDamage");
  if (overflowed) *overflowed = damageOverflowed_;
  damageOverflowed_ = false;
  // Marks made from here on start a new round: every changed layer marks its area again.
  ++damageRound();
  return std::exchange(damage_, {});
}

void Layer::setMask(std::shared_ptr<Layer> m) {
  if (mask_ == m) return;
  noteChange();
  // The old mask may have been given to another layer since; only a link that still points here is
  // cleared.
  if (mask_ && mask_->maskOwner_ == this) mask_->maskOwner_ = nullptr;
  mask_ = std::move(m);
  if (mask_) mask_->maskOwner_ = this;
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) { insertSublayer(std::move(layer), sublayers_.size()); }

void Layer::insertSublayer(std::shared_ptr<Layer> layer, std::size_t index) {
  requireMainThread("Layer::insertSublayer");
  if (!layer || layer.get() == this) return;
  // Taken out of its old parent first, then the index is limited. Moving the first of three
  // sublayers to index 3 of the same parent leaves two, so it lands at 2, the end.
  if (layer->superlayer_) layer->removeFromSuperlayer();
  index = std::min(index, sublayers_.size());
  layer->superlayer_ = this;
  // The shared pointer is moved into the list on the next line, but the layer is needed after
  // that.
  Layer* added = layer.get();
  sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), std::move(layer));
  TreeChanges::noteLayout();
  if (added->hidden_) return;
  // Under a mask it changes the picture of the layer masked, where that one shows.
  if (Layer* owner = maskedLayer()) return owner->noteChange();
  // Where it shows now is looked up when the window paints; before, it showed nowhere there.
  const Layer* root = rootLayer();
  // The null area says there is no earlier place to repaint.
  if (isWindowRoot(*root)) const_cast<Layer*>(root)->addDamage({added->weak_from_this(), Rect::null()});
}

void Layer::removeFromSuperlayer() {
  requireMainThread("Layer::removeFromSuperlayer");
  Layer* parent = superlayer_;
  if (!parent) return;
  // Marked while still attached: afterwards the way up to the window's root is cut.
  noteChange();
  // Cleared before the erase, which may release the last reference to this layer; no member may be
  // used after it.
  superlayer_ = nullptr;
  auto& list = parent->sublayers_;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& l) { return l.get() == this; }), list.end());
}

void Layer::display() {
  // True when the layer was drawn before and no new display was asked for, so the drawing code can
  // tell a repeat from a first or requested drawing. It holds only during drawInContext.
  repainting_ = displayed_ && !needsDisplay_;
  displayed_ = true;
  // Lowered before drawing, so a request made while drawing stays for the next time.
  needsDisplay_ = false;
  drawInContext();
  repainting_ = false;
}

void Layer::drawInContext() {
  if (delegate_) delegate_->drawLayer(*this);
}

void Layer::addAnimation(BasicAnimation animation, const std::string& key) {
  requireMainThread("Layer::addAnimation");
  noteChange();
  static std::uint64_t nextId = 1;
  const double t = now();
  auto running = std::make_shared<Running>();
  running->id = nextId++;
  // Without a key the animation gets one of its own, such as animation-7, and so does not replace
  // another unnamed one.
  running->key = key.empty() ? "animation-" + std::to_string(running->id) : key;
  running->begin = animation.beginTime > 0 ? animation.beginTime : t;
  if (animation.fromValue) {
    running->from = *animation.fromValue;
  } else {
    // Starts from the value shown at this moment, other animations included, so a replacement goes
    // on without a jump. It must be read before the old animation is removed below.
    auto current = presentationValue(animation.keyPath, t);
    // A path that cannot be read starts at the target, or at 0 if there is none.
    running->from = current ? *current : (animation.toValue ? *animation.toValue : AnimatableValue{0.0});
  }
  running->animation = std::move(animation);
  // The one it replaces stops first, as unfinished.
  for (const auto& r : animations_) {
    if (r->key == running->key) {
      // The removal changes the list being walked, so the loop has to stop here; keys are unique,
      // so there is no second match.
      removeAnimationForKey(running->key);
      break;
    }
  }
  running->clock = Clock::current();
  std::weak_ptr<Layer> weak = weak_from_this();
  const std::uint64_t id = running->id;
  // Begin 100 with duration 0.3 fires at 100.3; a negative duration counts as 0. The weak pointer
  // keeps a pending deadline from holding the layer alive.
  running->deadline = running->clock->schedule(running->begin + std::max(0.0, running->animation.duration), [weak, id] {
    DispatchQueue::main()->async([weak, id] {
      if (auto self = weak.lock()) self->stopAnimation(id, true);
    });
  });
  animations_.push_back(std::move(running));
}

void Layer::stopAnimation(std::uint64_t id, bool finished) {
  auto it = std::find_if(animations_.begin(), animations_.end(), [id](const auto& r) { return r->id == id; });
  // A callback already queued when its animation was removed finds no entry and does nothing.
  if (it == animations_.end() || (*it)->ended) return;
  // Keeps the entry alive past the erase, as its didStop is still to be called.
  auto running = *it;
  running->deadline = 0;
  noteChange();
  if (running->animation.removedOnCompletion) animations_.erase(it);
  else running->ended = true;
  // Called last, with the list already settled, because it may add or remove animations itself.
  if (running->animation.didStop) running->animation.didStop(finished);
}

bool Layer::hasRunningAnimations(double) const { return !animations_.empty(); }

// The pointer leads into the list's entry and holds only until that animation is removed.
const BasicAnimation* Layer::animationForKey(const std::string& key) const {
  for (const auto& r : animations_) {
    if (r->key == key) return &r->animation;
  }
  return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
  std::vector<std::string> keys;
  for (const auto& r : animations_) keys.push_back(r->key);
  return keys;
}

void Layer::removeAnimationForKey(const std::string& key) {
  requireMainThread("Layer::removeAnimationForKey");
  auto it = std::find_if(animations_.begin(), animations_.end(), [&](const auto& r) { return r->key == key; });
  if (it == animations_.end()) return;
  auto running = *it;
  noteChange();
  animations_.erase(it);
  // An animation that ended but stayed has already told its owner; it is not told again.
  if (running->ended) return;
  if (running->deadline) running->clock->cancel(running->deadline);
  if (running->animation.didStop) {
    // Posted instead of called, so the owner's code does not run in the middle of the caller's
    // change, such as addAnimation replacing a key.
    auto stop = running->animation.didStop;
    DispatchQueue::main()->async([stop] { stop(false); });
  }
}

void Layer::removeAllAnimations() {
  requireMainThread("Layer::removeAllAnimations");
  while (!animations_.empty()) removeAnimationForKey(animations_.front()->key);
}

// The values that can be animated, as one snapshot for readPath and writePath. A new one has to be
// added here, in both of those and in setModelValue.
static LayerPresentation modelState(const Layer& l) {
  LayerPresentation s;
  s.position = l.position();
  s.bounds = l.bounds();
  s.anchorPoint = l.anchorPoint();
  s.opacity = l.opacity();
  s.backgroundColor = l.backgroundColor();
  s.cornerRadius = l.cornerRadius();
  s.borderWidth = l.borderWidth();
  s.borderColor = l.borderColor();
  s.transform = l.affineTransform();
  return s;
}

std::optional<AnimatableValue> Layer::modelValue(const std::string& keyPath) const {
  return readPath(modelState(*this), keyPath);
}

bool Layer::setModelValue(const std::string& keyPath, const AnimatableValue& value) {
  LayerPresentation s = modelState(*this);
  // Tried on the copy first, so a refused path or type leaves the layer untouched.
  if (!writePath(s, keyPath, value)) return false;
  // Layout sets the same frames again and again: only a new value changes the picture.
  if (!(s == modelState(*this))) noteChange();
  // Written after the mark, which needs the old values. The whole snapshot goes back, as the path
  // may have changed any part of it.
  position_ = s.position;
  bounds_ = s.bounds;
  anchorPoint_ = s.anchorPoint;
  opacity_ = s.opacity;
  backgroundColor_ = s.backgroundColor;
  cornerRadius_ = s.cornerRadius;
  borderWidth_ = s.borderWidth;
  borderColor_ = s.borderColor;
  transform_ = s.transform;
  return true;
}

LayerPresentation Layer::presentation(std::optional<double> time) const {
  const double t = time ? *time : now();
  LayerPresentation s = modelState(*this);
  // A missing toValue means the model's value, so it is read from this copy and not from what
  // earlier animations wrote into s.
  const LayerPresentation model = s;
  // Applied in the order added, so on the same path the later animation wins.
  for (const auto& r : animations_) {
    const BasicAnimation& a = r->animation;
    AnimatableValue to;
    if (a.toValue) {
      to = *a.toValue;
    } else if (auto m = readPath(model, a.keyPath)) {
      to = *m;
    } else {
      continue;
    }
    AnimatableValue value;
    // A duration of 0 or less jumps to the target at its begin time, which also keeps the division
    // below from seeing 0.
    if (r->ended || (a.duration <= 0 && t >= r->begin)) {
      value = to;
    } else if (t < r->begin) {
      // Before its begin an animation shows nothing, unless it fills backwards with its start
      // value.
      if (!a.fillBackwards) continue;
      value = r->from;
    } else {
      // Begin 100, duration 0.4 and time 100.1 give 0.25; with linear timing, a value going from 0
      // to 8 then shows 2.
      const double linear = (t - r->begin) / a.duration;
      if (linear >= 1) {
        if (a.removedOnCompletion) continue;  // over; removal is on its way through the main queue
        // An animation that stays keeps its target from here on, even before stopAnimation has
        // marked it as ended.
        value = to;
      } else {
        value = interpolate(r->from, to, applyTiming(a.timingFunction, linear));
      }
    }
    writePath(s, a.keyPath, value);
  }
  return s;
}

std::optional<AnimatableValue> Layer::presentationValue(const std::string& keyPath, std::optional<double> time) const {
  return readPath(presentation(time), keyPath);
}

}  // namespace platform
