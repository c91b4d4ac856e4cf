/*
 * Stores groups of motion effects on a view under one associated key and turns the shared,
 * process-wide device tilt into the offset those effects ask for.
 */
#include "platform/uikit/motion_effect.h"

#include <algorithm>
#include <memory>

namespace platform {

namespace {
constexpr const char* kMotionEffectsKey = "platform.motionEffects";
constexpr const char* kCenterX = "center.x";
constexpr const char* kCenterY = "center.y";

DeviceTilt& currentTilt() {
  static DeviceTilt tilt;
  return tilt;
}
}  // namespace

std::vector<MotionEffectGroup> motionEffects(const View& view) {
  auto stored = view.associatedValueAs<std::vector<MotionEffectGroup>>(kMotionEffectsKey);
  return stored ? *stored : std::vector<MotionEffectGroup>{};
}

// Builds a new vector from the current groups and swaps it in, so lists handed out earlier by
// motionEffects() do not change.
void addMotionEffect(View& view, MotionEffectGroup group) {
  auto effects = std::make_shared<std::vector<MotionEffectGroup>>(motionEffects(view));
  effects->push_back(std::move(group));
  view.setAssociatedValue(kMotionEffectsKey, effects);
}

void removeMotionEffects(View& view) { view.setAssociatedValue(kMotionEffectsKey, nullptr); }

DeviceTilt deviceTilt() { return currentTilt(); }

void setDeviceTilt(DeviceTilt tilt) {
  // The clamp keeps each effect's value between its minimum and maximum.
  currentTilt() = {std::clamp(tilt.horizontal, -1.0, 1.0), std::clamp(tilt.vertical, -1.0, 1.0)};
  TreeChanges::note();
}

Point motionEffectOffset(const View& view) {
  auto stored = view.associatedValueAs<std::vector<MotionEffectGroup>>(kMotionEffectsKey);
  Point offset;
  if (!stored) return offset;
  const DeviceTilt tilt = currentTilt();
  for (const MotionEffectGroup& group : *stored) {
    for (const InterpolatingMotionEffect& effect : group.motionEffects) {
      const double along = effect.type == MotionEffectType::TiltAlongHorizontalAxis ? tilt.horizontal : tilt.vertical;
      // Tilt -1 to 1 maps linearly onto minimum to maximum: with -10 and 10, a tilt of 0.5 gives
      // -10 + 0.75 * 20 = 5.
      const double value = effect.minimumRelativeValue +
                           (along + 1) / 2 * (effect.maximumRelativeValue - effect.minimumRelativeValue);
      // Effects on the same axis add up; other key paths add nothing.
      if (effect.keyPath == kCenterX) offset.x += value;
      else if (effect.keyPath == kCenterY) offset.y += value;
    }
  }
  return offset;
}

}  // namespace platform
