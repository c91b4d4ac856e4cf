// Motion effects: a view's tilt response, recorded on the view. There is no motion sensor here, so the
// effects never move anything; they are kept for the program's checks to read back. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/uikit/view.h"

namespace platform {

enum class MotionEffectType { TiltAlongHorizontalAxis = 0, TiltAlongVerticalAxis = 1 };

// Moves `keyPath` between the two relative values as the device tilts along the axis.
struct InterpolatingMotionEffect {
  std::string keyPath;
  MotionEffectType type = MotionEffectType::TiltAlongHorizontalAxis;
  double minimumRelativeValue = 0;
  double maximumRelativeValue = 0;
  friend bool operator==(const InterpolatingMotionEffect&, const InterpolatingMotionEffect&) = default;
};

struct MotionEffectGroup {
  std::vector<InterpolatingMotionEffect> motionEffects;
  friend bool operator==(const MotionEffectGroup&, const MotionEffectGroup&) = default;
};

std::vector<MotionEffectGroup> motionEffects(const View& view);
void addMotionEffect(View& view, MotionEffectGroup group);
void removeMotionEffects(View& view);

}  // namespace platform
