/*
 * Works out what a layer's number animations show at a given moment and draws an arc with the
 * result. Adding an animation stores an entry with its start time and resolved start values;
 * nothing ticks afterwards, since presentedNumber recomputes the value from the clock whenever it
 * is asked. It begins with the model value and lets entries override it in the order they were
 * added, so the last one that shows something wins. ShapeLayer adds its stroke numbers to the
 * known key paths and reads them back through presentedNumber while drawing.
 */
#include "platform/uikit/shape_layer.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/clock.h"
#include "platform/uikit/main_thread.h"

namespace platform {

namespace {

// Value of one run-able animation at `elapsed` seconds after its start; nullopt when it shows nothing.
std::optional<double> evaluate(double from, double to, double duration, TimingFunction timing, double repeatCount,
                               bool autoreverses, bool holdsEnd, double elapsed) {
  if (elapsed < 0) return std::nullopt;
  const double runs = repeatCount > 0 ? repeatCount : 1;
  const double cycle = duration * (autoreverses ? 2 : 1);
  // Returning here keeps the fmod by cycle and the division by duration below away from zero.
  if (duration <= 0) return holdsEnd ? std::optional<double>(to) : std::nullopt;
  const double total = std::isinf(runs) ? runs : cycle * runs;
  double local;
  if (elapsed >= total) {
    if (!holdsEnd) return std::nullopt;
    // Whole counts end at the far value, or back at the start when reversing. With duration 2,
    // reversing, and a count of 0.75, total is 3 and cycle 4, so rest is 3 and local becomes 4 - 3
    // = 1: half-way back.
    local = autoreverses ? 0 : duration;
    // A fractional count stops part-way through a run.
    const double rest = std::fmod(total, cycle);
    if (rest > 0) local = autoreverses && rest > duration ? cycle - rest : std::min(rest, duration);
  } else {
    local = std::fmod(elapsed, cycle);
    // Past duration only when reversing, where the second half runs backwards: at 3 s of a 2 s
    // run, local is 4 - 3 = 1.
    if (local > duration) local = cycle - local;
  }
  const double progress = applyTiming(timing, std::clamp(local / duration, 0.0, 1.0));
  return from + (to - from) * progress;
}

}  // namespace

const AnimatedLayer::Entry* AnimatedLayer::find(const std::string& key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

void AnimatedLayer::add(Entry entry) {
  requireMainThread("AnimatedLayer::add");
  // A new animation changes what shows from now on, where the layer shows.
  noteChange();
  // Keeps keys unique; the replacement goes to the end, so it also outranks older entries on the
  // same key path.
  removeRepeatingAnimationForKey(entry.key);
  entries_.push_back(std::move(entry));
}

void AnimatedLayer::addNumberAnimation(NumberAnimation animation, const std::string& key) {
  const double t = Clock::current()->monotonic();
  Entry e;
  e.key = key;
  e.begin = t;
  if (animation.duration <= 0) animation.duration = 0.25;
  // Without a fromValue the animation starts from what shows now. This must run before add drops
  // an entry with the same key, so that a replaced animation carries on without a jump. A key path
  // with no model value starts at 0.
  e.from.push_back(animation.fromValue ? *animation.fromValue : presentedNumber(animation.keyPath, t).value_or(0));
  e.animation = std::move(animation);
  add(std::move(e));
}

void AnimatedLayer::addAnimationGroup(AnimationGroup group, const std::string& key) {
  const double t = Clock::current()->monotonic();
  Entry e;
  e.key = key;
  e.begin = t;
  e.isGroup = true;
  for (auto& a : group.animations) {
    if (a.duration <= 0) a.duration = group.duration;
    // from stays index-aligned with group.animations; presentedNumber relies on that.
    e.from.push_back(a.fromValue ? *a.fromValue : presentedNumber(a.keyPath, t).value_or(0));
  }
  e.group = std::move(group);
  add(std::move(e));
}

// The pointer looks into entries_, so adding or removing an animation can invalidate it. A key
// that names a group gives null.
const NumberAnimation* AnimatedLayer::numberAnimationForKey(const std::string& key) const {
  const Entry* e = find(key);
  return e && !e->isGroup ? &e->animation : nullptr;
}

const AnimationGroup* AnimatedLayer::animationGroupForKey(const std::string& key) const {
  const Entry* e = find(key);
  return e && e->isGroup ? &e->group : nullptr;
}

std::vector<std::string> AnimatedLayer::repeatingAnimationKeys() const {
  std::vector<std::string> keys;
  for (const auto& e : entries_) keys.push_back(e.key);
  return keys;
}

void AnimatedLayer::removeRepeatingAnimationForKey(const std::string& key) {
  if (!find(key)) return;
  noteChange();
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

std::vector<std::string> AnimatedLayer::animatedKeyPaths() const {
  std::vector<std::string> paths;
  const auto add = [&](const std::string& path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  };
  for (const auto& e : entries_) {
    if (!e.isGroup) add(e.animation.keyPath);
    for (const auto& a : e.isGroup ? e.group.animations : std::vector<NumberAnimation>{}) add(a.keyPath);
  }
  return paths;
}

bool AnimatedLayer::hasRunningAnimations(double time) const {
  if (Layer::hasRunningAnimations(time)) return true;
  for (const auto& e : entries_) {
    const double duration = e.isGroup ? e.group.duration : e.animation.duration;
    const double repeat = e.isGroup ? e.group.repeatCount : e.animation.repeatCount;
    const double cycle = duration * (!e.isGroup && e.animation.autoreverses ? 2 : 1);
    // A count of zero or less means one run, as in evaluate. Duration 2, reversing, with a count
    // of 3 runs until 12 s inclusive.
    const double runs = repeat > 0 ? repeat : 1;
    // Until its end it moves; at its end it steps to the value it keeps (or back to the model).
    if (std::isinf(runs) || time - e.begin <= cycle * runs) return true;
  }
  return false;
}

std::optional<double> AnimatedLayer::numberModelValue(const std::string& keyPath) const {
  if (keyPath == "transform.rotation" || keyPath == "transform.rotation.z") return rotation_;
  return std::nullopt;
}

std::optional<double> AnimatedLayer::presentedNumber(const std::string& keyPath, std::optional<double> time) const {
  std::optional<double> value = numberModelValue(keyPath);
  // A key path without a model value has no presented one either, whatever animations target it.
  if (!value) return std::nullopt;
  const double t = time ? *time : Clock::current()->monotonic();
  for (const auto& e : entries_) {
    const double elapsed = t - e.begin;
    if (!e.isGroup) {
      const auto& a = e.animation;
      if (a.keyPath != keyPath) continue;
      if (auto v = evaluate(e.from[0], a.toValue, a.duration, a.timingFunction, a.repeatCount, a.autoreverses,
                            !a.removedOnCompletion || a.fillForwards, elapsed)) {
        value = v;
      }
      continue;
    }
    const auto& g = e.group;
    // The group's own time line, then each member's within one run of it.
    const auto groupLocal = evaluate(0, g.duration, g.duration, TimingFunction::Linear, g.repeatCount, false,
                                     !g.removedOnCompletion || g.fillForwards, elapsed);
    if (!groupLocal) continue;
    // The group's timing bends the clock its members see, scaled back to seconds.
    const double local = applyTiming(g.timingFunction, *groupLocal / g.duration) * g.duration;
    for (std::size_t i = 0; i < g.animations.size(); ++i) {
      const auto& a = g.animations[i];
      if (a.keyPath != keyPath) continue;
      // Holding the end is fixed to true here: a 1 s member in a 4 s group keeps its final value
      // until the group's run is over.
      if (auto v = evaluate(e.from[i], a.toValue, a.duration, a.timingFunction, a.repeatCount, a.autoreverses,
                            true, local)) {
        value = v;
      }
    }
  }
  return value;
}

std::optional<double> ShapeLayer::numberModelValue(const std::string& keyPath) const {
  if (keyPath == "strokeStart") return strokeStart_;
  if (keyPath == "strokeEnd") return strokeEnd_;
  if (keyPath == "lineWidth") return lineWidth_;
  return AnimatedLayer::numberModelValue(keyPath);
}

Rect ShapeLayer::shapeExtent(double time) const {
  if (!path_) return Rect::null();
  // The wider of model and presented width, so the extent covers both. It takes the full circle,
  // whatever the angles: radius 20 and width 4 give a reach of 22, or about 22.83 with square
  // caps.
  const double width = std::max(lineWidth_, presentedNumber("lineWidth", time).value_or(lineWidth_));
  // A square cap reaches half the line's width along the arc and across it.
  const double reach = path_->radius + std::max(0.0, width) / 2 * (lineCap_ == LineCap::Square ? std::sqrt(2.0) : 1.0);
  return Rect(path_->center.x - reach, path_->center.y - reach, 2 * reach, 2 * reach);
}

void ShapeLayer::drawInContext() {
  GraphicsContext* ctx = currentGraphicsContext();
  if (!ctx || !path_) return;
  const ArcPath& p = *path_;
  if (!fillColor_.isClear()) {
    ctx->setFillColor(fillColor_);
    ctx->beginPath();
    ctx->addArc(p.center, p.radius, p.startAngle, p.endAngle, p.clockwise);
    ctx->fillPath();
  }
  const double start = std::clamp(presentedNumber("strokeStart").value_or(strokeStart_), 0.0, 1.0);
  const double end = std::clamp(presentedNumber("strokeEnd").value_or(strokeEnd_), 0.0, 1.0);
  if (strokeColor_.isClear() || end <= start) return;
  // The stroke range is a share of the sweep: angles 0 to 2 pi with a range of 0.25 to 0.75 draw
  // pi/2 to 3 pi/2. The fill above ignores that range.
  const double sweep = p.endAngle - p.startAngle;
  ctx->setStrokeColor(strokeColor_);
  ctx->setLineWidth(presentedNumber("lineWidth").value_or(lineWidth_));
  ctx->setLineCap(lineCap_);
  ctx->setLineJoin(lineJoin_);
  ctx->beginPath();
  ctx->addArc(p.center, p.radius, p.startAngle + sweep * start, p.startAngle + sweep * end, p.clockwise);
  ctx->strokePath();
}

}  // namespace platform
