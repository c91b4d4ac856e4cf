// Gesture recognisers: tap, long press (its duration measured on the current Clock), pinch and pan.
// The window shows each recogniser the touches of the view it is attached to (and of that view's
// subviews) before the view itself; a recogniser that recognises runs its actions and, when it cancels
// touches in its view, the view's touches are cancelled. `gestureRecognizerShouldBegin` on the delegate
// can stop a recogniser from beginning (it then fails).
// Owned by the view they are attached to (std::shared_ptr); the delegate is held weakly. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/graphics/geometry.h"
#include "platform/uikit/responder.h"

namespace platform {

class View;
class GestureRecognizer;

enum class GestureState { Possible, Began, Changed, Ended, Cancelled, Failed };

class GestureRecognizerDelegate {
 public:
  virtual ~GestureRecognizerDelegate() = default;
  virtual bool gestureRecognizerShouldBegin(GestureRecognizer&) { return true; }
  virtual bool shouldReceiveTouch(GestureRecognizer&, const Touch&) { return true; }
  virtual bool shouldRecognizeSimultaneously(GestureRecognizer&, GestureRecognizer&) { return false; }
};

class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
 public:
  using Action = std::function<void(GestureRecognizer&)>;

  explicit GestureRecognizer(Action action = {});
  virtual ~GestureRecognizer();

  void addTarget(const void* target, Action action);
  void removeTarget(const void* target);

  View* view() const { return view_; }
  GestureState state() const { return state_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool cancelsTouchesInView = true;
  void setDelegate(std::weak_ptr<GestureRecognizerDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<GestureRecognizerDelegate> delegate() const { return delegate_.lock(); }

  // The centroid of the touches now down (or last down), in `view`'s coordinates (window's when null).
  Point locationInView(const View* view) const;
  std::size_t numberOfTouches() const { return touches_.size(); }

  // Touch feed from the window.
  virtual void touchesBegan(const std::vector<const Touch*>& touches, const Event& event);
  virtual void touchesMoved(const std::vector<const Touch*>& touches, const Event& event);
  virtual void touchesEnded(const std::vector<const Touch*>& touches, const Event& event);
  virtual void touchesCancelled(const std::vector<const Touch*>& touches, const Event& event);
  // Back to Possible once a sequence is over (the window calls it when every finger left).
  virtual void reset();

  // Whether the state is one in which the window treats the gesture as recognised.
  bool hasRecognized() const {
    return state_ == GestureState::Began || state_ == GestureState::Changed || state_ == GestureState::Ended;
  }

  // Another recogniser won: one still possible fails.
  void failIfPossible() {
    if (state_ == GestureState::Possible) state_ = GestureState::Failed;
  }

  // For View::addGestureRecognizer.
  void attach(View* view) { view_ = view; }

 protected:
  // Moves to `state`; Began (or Ended straight from Possible) asks the delegate first and fails when it
  // declines. Began, Changed, Ended and Cancelled run the actions.
  void setState(GestureState state);
  void updateTouches(const std::vector<const Touch*>& touches, bool removing);
  std::vector<Touch> touches_;
  Point lastLocation_;

 private:
  struct Registration {
    const void* target;
    Action action;
  };
  View* view_ = nullptr;
  GestureState state_ = GestureState::Possible;
  bool enabled_ = true;
  std::weak_ptr<GestureRecognizerDelegate> delegate_;
  std::vector<Registration> actions_;
};

class TapGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  int numberOfTapsRequired = 1;
  int numberOfTouchesRequired = 1;
  void touchesBegan(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesMoved(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesEnded(const std::vector<const Touch*>& touches, const Event& event) override;
  void reset() override;
  // The tap a key gives (Return or Space on the view's ring): recognised as a tap of no touch, its
  // delegate asked first; whether it ran.
  bool tapByKey();

 private:
  Point start_;
  int taps_ = 0;
};

class LongPressGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  ~LongPressGestureRecognizer() override;
  double minimumPressDuration = 0.5;
  double allowableMovement = 10;
  void touchesBegan(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesMoved(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesEnded(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesCancelled(const std::vector<const Touch*>& touches, const Event& event) override;
  void reset() override;

 private:
  void cancelTimer();
  Point start_;
  std::shared_ptr<Clock> clock_;
  Clock::Deadline deadline_ = 0;
};

class PinchGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  double scale() const { return scale_; }
  void setScale(double s) { scale_ = s; base_ = distance_ > 0 ? distance_ / s : 0; }
  double velocity() const { return velocity_; }
  void touchesBegan(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesMoved(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesEnded(const std::vector<const Touch*>& touches, const Event& event) override;
  void reset() override;

 private:
  double spread() const;
  double scale_ = 1;
  double base_ = 0;
  double distance_ = 0;
  double velocity_ = 0;
  double lastTime_ = 0;
};

class PanGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  int minimumNumberOfTouches = 1;
  Point translationInView(const View* view) const;
  void setTranslation(Point translation, const View* view);
  Point velocityInView(const View* view) const;
  void touchesBegan(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesMoved(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesEnded(const std::vector<const Touch*>& touches, const Event& event) override;
  void reset() override;

 private:
  Point start_;  // window coordinates
  Point velocity_;
  double lastTime_ = 0;
  Point last_;
};

}  // namespace platform
