#include "platform/window/input.h"

#include "platform/dispatch/clock.h"
#include "platform/media/remote_command_center.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"

namespace platform {
namespace {

constexpr std::size_t kMouseFinger = 0;
constexpr std::size_t kWheelFinger = 1;
constexpr std::size_t kPinchFingerA = 2;
constexpr std::size_t kPinchFingerB = 3;
constexpr double kPinchStartSpread = 40;

NavigationController* visibleNavigation(ViewController* top) {
  if (!top) return nullptr;
  if (auto* nav = dynamic_cast<NavigationController*>(top)) return nav;
  if (auto* tabs = dynamic_cast<TabBarController*>(top)) {
    if (auto selected = tabs->selectedViewController()) return visibleNavigation(selected.get());
    return nullptr;
  }
  return top->navigationController();
}

// Escape offered to the shown views, front-most first; whether one of them closed.
bool offerEscape(View& view) {
  if (view.isHidden() || view.alpha() < 0.01) return false;
  // A copy: a view that closes leaves its superview's list while it is walked.
  const auto subviews = view.subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
    if (offerEscape(**it)) return true;
  }
  return view.closeForEscape();
}

}  // namespace

InputRouter::InputRouter(std::shared_ptr<Window> window) : window_(std::move(window)) {}

void InputRouter::send(TouchPhase phase, std::initializer_list<std::pair<std::size_t, Point>> fingers) {
  Event event;
  event.timestamp = Clock::current()->monotonic();
  for (const auto& [finger, at] : fingers) {
    Touch t;
    t.locationInWindow = at;
    t.previousLocationInWindow = at;
    t.phase = phase;
    t.timestamp = event.timestamp;
    t.finger = finger;
    event.allTouches.push_back(t);
  }
  window_->sendEvent(event);
}

void InputRouter::pointerDown(Point p) {
  requireMainThread("InputRouter::pointerDown");
  if (wheelActive_) endWheel();
  pointerDown_ = true;
  pointer_ = p;
  send(TouchPhase::Began, {{kMouseFinger, p}});
}

void InputRouter::pointerMoved(Point p) {
  if (!pointerDown_) return;  // hovering is nothing on a touch screen
  pointer_ = p;
  send(TouchPhase::Moved, {{kMouseFinger, p}});
}

void InputRouter::pointerUp(Point p) {
  if (!pointerDown_) return;
  pointerDown_ = false;
  send(TouchPhase::Ended, {{kMouseFinger, p}});
}

void InputRouter::wheel(Point p, double dy, bool pinch, double now) {
  requireMainThread("InputRouter::wheel");
  if (pointerDown_ || dy == 0) return;
  if (wheelActive_ && pinch != pinching_) endWheel();
  lastWheel_ = now;
  if (!wheelActive_) {
    wheelActive_ = true;
    pinching_ = pinch;
    wheelStart_ = wheelAt_ = p;
    if (pinch) {
      spread_ = kPinchStartSpread;
      send(TouchPhase::Began, {{kPinchFingerA, {p.x - spread_ / 2, p.y}}, {kPinchFingerB, {p.x + spread_ / 2, p.y}}});
    } else {
      send(TouchPhase::Began, {{kWheelFinger, p}});
    }
  }
  if (pinch) {
    spread_ *= dy > 0 ? kPinchStep : 1 / kPinchStep;
    send(TouchPhase::Moved, {{kPinchFingerA, {wheelStart_.x - spread_ / 2, wheelStart_.y}},
                             {kPinchFingerB, {wheelStart_.x + spread_ / 2, wheelStart_.y}}});
  } else {
    wheelAt_.y += dy * kWheelStep;
    send(TouchPhase::Moved, {{kWheelFinger, wheelAt_}});
  }
}

void InputRouter::settle(double now) {
  if (wheelActive_ && now - lastWheel_ >= kWheelSettleSeconds) endWheel();
}

void InputRouter::endWheel() {
  if (!wheelActive_) return;
  wheelActive_ = false;
  if (pinching_) {
    send(TouchPhase::Ended, {{kPinchFingerA, {wheelStart_.x - spread_ / 2, wheelStart_.y}},
                             {kPinchFingerB, {wheelStart_.x + spread_ / 2, wheelStart_.y}}});
  } else {
    send(TouchPhase::Ended, {{kWheelFinger, wheelAt_}});
  }
}

void InputRouter::text(const std::string& utf8) {
  requireMainThread("InputRouter::text");
  Responder* responder = Responder::current();
  if (auto* field = dynamic_cast<TextField*>(responder)) {
    (void)field->insertText(utf8);
  } else if (auto* view = dynamic_cast<TextView*>(responder)) {
    (void)view->insertText(utf8);
  }
}

void InputRouter::key(Key key) {
  requireMainThread("InputRouter::key");
  Responder* responder = Responder::current();
  switch (key) {
    case Key::Return:
      if (auto* field = dynamic_cast<TextField*>(responder)) field->returnKey();
      else if (auto* view = dynamic_cast<TextView*>(responder)) (void)view->insertText("\n");
      break;
    case Key::Backspace:
      if (auto* field = dynamic_cast<TextField*>(responder)) (void)field->deleteBackward();
      else if (auto* view = dynamic_cast<TextView*>(responder)) (void)view->deleteBackward();
      break;
    case Key::Escape: {
      auto top = window_->topViewController();
      // Only the top-most thing closes: a panel standing over the screen first, else the screen.
      if (top && top->isViewLoaded() && offerEscape(*top->view())) break;
      if (auto* nav = visibleNavigation(top.get()); nav && nav->viewControllers().size() > 1) {
        nav->popViewControllerAnimated(true);
      } else if (top && top->presentingViewController()) {
        top->dismissViewControllerAnimated(true);
      }
      break;
    }
    case Key::Space:
    case Key::PlayPause: {
      auto& center = RemoteCommandCenter::sharedCommandCenter();
      if (!center.togglePlayPauseCommand().send({})) (void)center.playCommand().send({});
      break;
    }
    case Key::NextTrack: (void)RemoteCommandCenter::sharedCommandCenter().nextTrackCommand().send({}); break;
    case Key::PreviousTrack: (void)RemoteCommandCenter::sharedCommandCenter().previousTrackCommand().send({}); break;
    case Key::Rotate: {
      Device& device = Device::current();
      device.setOrientation(isLandscape(device.orientation()) ? DeviceOrientation::Portrait
                                                              : DeviceOrientation::LandscapeLeft);
      break;
    }
  }
}

}  // namespace platform
