// Motion effects: a view's tilt response, recorded on the view. There is no motion sensor here: the tilt
// is a value the program (or a test) sets, level by default. The renderer moves a view's picture by the
// offset its effects give at that tilt, so a level device shows every view where its frame puts it (for
// effects symmetric about zero). Main thread only.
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

// The device's tilt along each axis, from -1 to 1 (0: level). Values outside are clamped.
struct DeviceTilt {
  double horizontal = 0;
  double vertical = 0;
  friend bool operator==(const DeviceTilt&, const DeviceTilt&) = default;
};
DeviceTilt deviceTilt();
void setDeviceTilt(DeviceTilt tilt);

// How far the view's effects move its centre at the current tilt: each "center.x" or "center.y" effect
// goes from its minimum relative value at tilt -1 to its maximum at tilt 1 along its axis; effects on
// other key paths move nothing.
Point motionEffectOffset(const View& view);

}  // namespace platform
