// Desktop input turned into what a person does on the phone: the left button is one finger (down, move,
// up: hit testing, controls, gesture recognisers; held still it is a long press through the kit's own
// timing), the wheel drags the scroll view under the pointer (dragging begins with the first notch and
// ends once the wheel has been still for kWheelSettleSeconds), Ctrl + wheel pinches the view under the
// pointer, typed text and Return go to the first responder, Escape closes only the top-most thing (a
// shown view of the top screen that closes itself for it, front-most first; else it pops the visible
// navigation stack, else dismisses the presented screen), the media keys and space reach the remote
// command centre, and the rotate key turns the device between portrait and landscape.
// Nothing else from the desktop reaches the view tree. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/geometry.h"
#include "platform/uikit/window.h"

namespace platform {

class InputRouter {
 public:
  static constexpr double kWheelStep = 40;        // points a notch drags
  static constexpr double kPinchStep = 1.1;       // spread factor a notch pinches
  static constexpr double kWheelSettleSeconds = 0.15;

  enum class Key { Return, Backspace, Escape, Space, PlayPause, NextTrack, PreviousTrack, Rotate };

  explicit InputRouter(std::shared_ptr<Window> window);

  // Points in window coordinates.
  void pointerDown(Point p);
  void pointerMoved(Point p);
  void pointerUp(Point p);
  // Notches: positive `dy` is the wheel turned away from the person (content moves down).
  void wheel(Point p, double dy, bool pinch, double now);
  // Ends a wheel drag or pinch that has been still long enough; `now` in seconds, the same clock as wheel's.
  void settle(double now);
  bool gestureInProgress() const { return wheelActive_ || pointerDown_; }
  void text(const std::string& utf8);
  void key(Key key);

 private:
  void send(TouchPhase phase, std::initializer_list<std::pair<std::size_t, Point>> fingers);
  void endWheel();

  std::shared_ptr<Window> window_;
  bool pointerDown_ = false;
  Point pointer_;
  bool wheelActive_ = false;
  bool pinching_ = false;
  Point wheelStart_;
  Point wheelAt_;
  double spread_ = 0;
  double lastWheel_ = 0;
};

}  // namespace platform
