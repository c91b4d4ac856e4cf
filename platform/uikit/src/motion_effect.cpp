#include "platform/uikit/motion_effect.h"

#include <memory>

namespace platform {

namespace {
constexpr const char* kMotionEffectsKey = "platform.motionEffects";
}  // namespace

std::vector<MotionEffectGroup> motionEffects(const View& view) {
  auto stored = view.associatedValueAs<std::vector<MotionEffectGroup>>(kMotionEffectsKey);
  return stored ? *stored : std::vector<MotionEffectGroup>{};
}

void addMotionEffect(View& view, MotionEffectGroup group) {
  auto effects = std::make_shared<std::vector<MotionEffectGroup>>(motionEffects(view));
  effects->push_back(std::move(group));
  view.setAssociatedValue(kMotionEffectsKey, effects);
}

void removeMotionEffects(View& view) { view.setAssociatedValue(kMotionEffectsKey, nullptr); }

}  // namespace platform
