// The responder chain: touches and editing travel from the view that was hit up through its superviews,
// the controller that owns a view, that controller's parent or presenter, to the window. One responder
// is the first responder (the text field or view that holds the keyboard) at a time.
// Responders are owned by whoever holds them (views by their superviews, controllers by their parents);
// `nextResponder` answers raw pointers valid for the call. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "platform/graphics/geometry.h"

namespace platform {

class View;

enum class TouchPhase { Began, Moved, Stationary, Ended, Cancelled };

// One finger on the screen. Locations are in window coordinates; `locationInView` converts.
struct Touch {
  Point locationInWindow;
  Point previousLocationInWindow;
  TouchPhase phase = TouchPhase::Began;
  int tapCount = 1;
  double timestamp = 0;             // monotonic clock seconds
  std::weak_ptr<View> view;         // the view hit when the touch began
  std::size_t finger = 0;           // identifies the finger across phases

  Point locationInView(const View* view) const;
  Point previousLocationInView(const View* view) const;
};

struct Event {
  std::vector<Touch> allTouches;
  double timestamp = 0;
};

class Responder {
 public:
  virtual ~Responder();

  virtual Responder* nextResponder() const { return nullptr; }

  virtual bool canBecomeFirstResponder() const { return false; }
  virtual bool canResignFirstResponder() const { return true; }
  // Takes the first-responder role from the current holder (which must agree to resign).
  virtual bool becomeFirstResponder();
  virtual bool resignFirstResponder();
  bool isFirstResponder() const { return current() == this; }
  static Responder* current();

  // Default: hand the touches to the next responder.
  virtual void touchesBegan(const std::vector<const Touch*>& touches, const Event& event);
  virtual void touchesMoved(const std::vector<const Touch*>& touches, const Event& event);
  virtual void touchesEnded(const std::vector<const Touch*>& touches, const Event& event);
  virtual void touchesCancelled(const std::vector<const Touch*>& touches, const Event& event);

 protected:
  // For subclasses whose keyboard comes and goes with the role (text fields, search bars).
  virtual void didBecomeFirstResponder() {}
  virtual void didResignFirstResponder() {}
};

}  // namespace platform
