/*
 * Turns the touches handed to a recognizer into state changes and runs its actions when one is
 * reported. The base class keeps copies of the touches now down; a subclass passes an event to the
 * base first, then measures those touches and asks setState for the next state. The delegate and
 * the touched view can refuse a start in setState, and the actions run from there. reset puts a
 * recognizer back to Possible, so it has to run between two gestures.
 */
#include "platform/uikit/gesture.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/queue.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/view.h"

namespace platform {

namespace {
// Distances in window coordinates, compared with a strict greater-than: a move of exactly 10
// neither fails a tap nor starts a pan.
constexpr double kTapSlop = 10;
constexpr double kPanThreshold = 10;
double dist(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
}  // namespace

// The action is kept under a null target, so removeTarget(nullptr) takes it out. Empty actions are
// dropped here and in addTarget, which lets setState call its entries unchecked.
GestureRecognizer::GestureRecognizer(Action action) {
  if (action) actions_.push_back({nullptr, std::move(action)});
}

GestureRecognizer::~GestureRecognizer() = default;

void GestureRecognizer::addTarget(const void* target, Action action) {
  if (action) actions_.push_back({target, std::move(action)});
}

// Takes out every action added for this target, however often it was added.
void GestureRecognizer::removeTarget(const void* target) {
  actions_.erase(std::remove_if(actions_.begin(), actions_.end(), [&](const auto& r) { return r.target == target; }),
                 actions_.end());
}

// A gesture under way is reported as Cancelled, so its actions can undo or finish what they began.
void GestureRecognizer::setEnabled(bool enabled) {
  enabled_ = enabled;
  if (!enabled && hasRecognized()) setState(GestureState::Cancelled);
}

// The mean of the touches held: (10,20) and (30,40) give (20,30). A null view leaves the result in
// window coordinates.
Point GestureRecognizer::locationInView(const View* v) const {
  // Once the last finger is up there is nothing to average, so actions that run on Ended get the
  // last place recorded.
  Point p = lastLocation_;
  if (!touches_.empty()) {
    p = {};
    for (const auto& t : touches_) {
      p.x += t.locationInWindow.x / touches_.size();
      p.y += t.locationInWindow.y / touches_.size();
    }
  }
  return v ? v->convertPointFrom(p, nullptr) : p;
}

// Touches are matched by finger, so a begin and a move share one path: a known finger is
// overwritten, a new one appended.
void GestureRecognizer::updateTouches(const std::vector<const Touch*>& touches, bool removing) {
  for (const Touch* t : touches) {
    auto it = std::find_if(touches_.begin(), touches_.end(), [&](const Touch& x) { return x.finger == t->finger; });
    if (removing) {
      if (it != touches_.end()) {
        lastLocation_ = t->locationInWindow;
        touches_.erase(it);
      }
    } else if (it != touches_.end()) {
      *it = *t;
    } else {
      touches_.push_back(*t);
    }
  }
  // While other fingers stay down, their mean replaces the place of the one just lifted.
  if (!touches_.empty()) lastLocation_ = locationInView(nullptr);
}

void GestureRecognizer::setState(GestureState state) {
  requireMainThread("GestureRecognizer::setState");
  if ((state == GestureState::Began || state == GestureState::Ended) && state_ == GestureState::Possible) {
    // Asked only on the way out of Possible, not for later changes. A delegate that is gone counts
    // as consent; a refusal ends in Failed and runs no action.
    if (auto d = delegate_.lock(); d && !d->gestureRecognizerShouldBegin(*this)) {
      state_ = GestureState::Failed;
      return;
    }
    // The view the touches began on may refuse (a control keeps a pan of its container from starting).
    std::shared_ptr<View> touched = touches_.empty() ? nullptr : touches_.front().view.lock();
    // The first touch held decides which view is asked. When a tap ends its touches are already
    // removed, so the delegate alone has a say.
    if (touched && !touched->gestureRecognizerShouldBegin(*this)) {
      state_ = GestureState::Failed;
      return;
    }
  }
  // Stored before the actions run, since they read the state from the recognizer.
  state_ = state;
  if (state == GestureState::Began || state == GestureState::Changed || state == GestureState::Ended ||
      state == GestureState::Cancelled) {
    // An action may change the target list or release the recognizer's last reference; the copy
    // and the extra reference keep this loop valid. An action removed by an earlier one still runs
    // this time.
    auto keep = shared_from_this();
    const auto snapshot = actions_;
    for (const auto& r : snapshot) r.action(*this);
  }
}

void GestureRecognizer::touchesBegan(const std::vector<const Touch*>& t, const Event&) { updateTouches(t, false); }
void GestureRecognizer::touchesMoved(const std::vector<const Touch*>& t, const Event&) { updateTouches(t, false); }
void GestureRecognizer::touchesEnded(const std::vector<const Touch*>& t, const Event&) { updateTouches(t, true); }
void GestureRecognizer::touchesCancelled(const std::vector<const Touch*>& t, const Event&) {
  updateTouches(t, true);
  // One cancelled touch cancels the whole gesture, even with other fingers down. Before
  // recognition it fails quietly, without running actions.
  if (hasRecognized()) setState(GestureState::Cancelled);
  else if (state_ == GestureState::Possible) state_ = GestureState::Failed;
}

void GestureRecognizer::reset() {
  state_ = GestureState::Possible;
  touches_.clear();
}

// ---- Tap

void TapGestureRecognizer::touchesBegan(const std::vector<const Touch*>& t, const Event& e) {
  // The base goes first, so the count below includes the fingers that just landed: with one
  // required, a second makes 2 > 1 and fails the tap.
  GestureRecognizer::touchesBegan(t, e);
  if (state() != GestureState::Possible) return;
  if (touches_.size() > static_cast<std::size_t>(numberOfTouchesRequired)) {
    setState(GestureState::Failed);
    return;
  }
  // Taken again as each finger lands, because the mean jumps with it. After a first counted tap it
  // stays, so the second tap of a double tap is measured from the first.
  if (taps_ == 0) start_ = locationInView(nullptr);
}

void TapGestureRecognizer::touchesMoved(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesMoved(t, e);
  if (state() == GestureState::Possible && dist(locationInView(nullptr), start_) > kTapSlop) setState(GestureState::Failed);
}

void TapGestureRecognizer::touchesEnded(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesEnded(t, e);
  if (state() != GestureState::Possible || !touches_.empty()) return;
  // The count comes with the touch. With two taps required, the first lift gives 1 and leaves the
  // state Possible; the second gives 2 and ends the gesture.
  const int tapCount = t.empty() ? 1 : t.front()->tapCount;
  taps_ = tapCount;
  if (taps_ >= numberOfTapsRequired) setState(GestureState::Ended);
}

void TapGestureRecognizer::reset() {
  GestureRecognizer::reset();
  taps_ = 0;
}

// Takes the same way through setState as a touch, so a delegate can refuse and the result is then
// false. The outcome is read before reset wipes it.
bool TapGestureRecognizer::tapByKey() {
  if (!isEnabled() || state() != GestureState::Possible) return false;
  auto keep = shared_from_this();
  setState(GestureState::Ended);
  const bool ran = state() == GestureState::Ended;
  reset();
  return ran;
}

// ---- Long press

LongPressGestureRecognizer::~LongPressGestureRecognizer() { cancelTimer(); }

// A deadline of 0 means none is pending, so a repeated call does nothing.
void LongPressGestureRecognizer::cancelTimer() {
  if (deadline_ && clock_) clock_->cancel(deadline_);
  deadline_ = 0;
}

void LongPressGestureRecognizer::touchesBegan(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesBegan(t, e);
  // A further finger neither restarts the timer nor moves the starting point.
  if (state() != GestureState::Possible || deadline_) return;
  start_ = locationInView(nullptr);
  clock_ = Clock::current();
  std::weak_ptr<GestureRecognizer> weak = weak_from_this();
  deadline_ = clock_->schedule(clock_->monotonic() + minimumPressDuration, [weak] {
    // The clock's callback only hops to the main queue, as setState requires the main thread. The
    // press may have been lifted, moved or reset meanwhile; deadline_ is then 0 and the block
    // gives up.
    DispatchQueue::main()->async([weak] {
      auto self = std::static_pointer_cast<LongPressGestureRecognizer>(weak.lock());
      if (!self || !self->deadline_) return;
      self->deadline_ = 0;
      if (self->state() == GestureState::Possible && !self->touches_.empty()) self->setState(GestureState::Began);
    });
  });
}

void LongPressGestureRecognizer::touchesMoved(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesMoved(t, e);
  if (state() == GestureState::Possible) {
    // The limit holds only until the press is recognized; after that, moves of any length are
    // reported as Changed.
    if (dist(locationInView(nullptr), start_) > allowableMovement) {
      cancelTimer();
      setState(GestureState::Failed);
    }
  } else if (hasRecognized()) {
    setState(GestureState::Changed);
  }
}

void LongPressGestureRecognizer::touchesEnded(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesEnded(t, e);
  if (!touches_.empty()) return;
  // Stopped before the state is decided, so a press lifted early fails and cannot begin
  // afterwards.
  cancelTimer();
  if (hasRecognized()) setState(GestureState::Ended);
  else if (state() == GestureState::Possible) setState(GestureState::Failed);
}

void LongPressGestureRecognizer::touchesCancelled(const std::vector<const Touch*>& t, const Event& e) {
  cancelTimer();
  GestureRecognizer::touchesCancelled(t, e);
}

void LongPressGestureRecognizer::reset() {
  cancelTimer();
  GestureRecognizer::reset();
}

// ---- Pinch

double PinchGestureRecognizer::spread() const {
  // Only the first two touches count; a third finger does not change the scale.
  if (touches_.size() < 2) return 0;
  return dist(touches_[0].locationInWindow, touches_[1].locationInWindow);
}

void PinchGestureRecognizer::touchesBegan(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesBegan(t, e);
  // The spread when the second finger lands stands for scale 1. If one finger lifts before
  // recognition and another lands, the base is measured anew.
  if (touches_.size() == 2 && state() == GestureState::Possible) {
    base_ = spread();
    distance_ = base_;
    lastTime_ = e.timestamp;
  }
}

void PinchGestureRecognizer::touchesMoved(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesMoved(t, e);
  // A base of 0, from two touches on the same spot, would make the division below meaningless.
  if (touches_.size() < 2 || base_ <= 0) return;
  const double d = spread();
  // Fingers 100 apart that move to 150 give scale 1.5; reached from scale 1 in 0.1 seconds, that
  // is a velocity of 5 per second.
  const double newScale = d / base_;
  const double dt = e.timestamp - lastTime_;
  velocity_ = dt > 0 ? (newScale - scale_) / dt : 0;
  lastTime_ = e.timestamp;
  distance_ = d;
  if (state() == GestureState::Possible) {
    if (std::fabs(d - base_) < 1) return;
    scale_ = newScale;
    setState(GestureState::Began);
  } else if (hasRecognized()) {
    scale_ = newScale;
    setState(GestureState::Changed);
  }
}

void PinchGestureRecognizer::touchesEnded(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesEnded(t, e);
  // With one finger left a recognized pinch ends, but an unrecognized one waits for another
  // finger.
  if (touches_.size() >= 2) return;
  if (hasRecognized()) setState(GestureState::Ended);
  else if (touches_.empty() && state() == GestureState::Possible) setState(GestureState::Failed);
}

void PinchGestureRecognizer::reset() {
  GestureRecognizer::reset();
  scale_ = 1;
  base_ = 0;
  distance_ = 0;
  velocity_ = 0;
}

// ---- Pan

Point PanGestureRecognizer::translationInView(const View* v) const {
  const Point now = locationInView(nullptr);
  if (!v) return {now.x - start_.x, now.y - start_.y};
  // Both points are converted before subtracting, so the view's offset cancels out while its scale
  // and rotation still count.
  const Point a = v->convertPointFrom(start_, nullptr), b = v->convertPointFrom(now, nullptr);
  return {b.x - a.x, b.y - a.y};
}

void PanGestureRecognizer::setTranslation(Point translation, const View*) {
  const Point now = locationInView(nullptr);
  // Moves the starting point so that the translation reads as given from here on. Setting zero
  // after each change makes the next reading a step instead of a total.
  start_ = {now.x - translation.x, now.y - translation.y};
}

Point PanGestureRecognizer::velocityInView(const View*) const { return velocity_; }

void PanGestureRecognizer::touchesBegan(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesBegan(t, e);
  if (state() == GestureState::Possible) {
    // A finger added before recognition shifts the mean; starting over here keeps that jump from
    // counting as movement.
    start_ = locationInView(nullptr);
    last_ = start_;
    lastTime_ = e.timestamp;
  }
}

void PanGestureRecognizer::touchesMoved(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesMoved(t, e);
  const Point now = locationInView(nullptr);
  const double dt = e.timestamp - lastTime_;
  // Two events with the same timestamp keep the previous velocity instead of dividing by zero.
  if (dt > 0) velocity_ = {(now.x - last_.x) / dt, (now.y - last_.y) / dt};
  last_ = now;
  lastTime_ = e.timestamp;
  if (state() == GestureState::Possible) {
    // The start stays where it was, so the first translation reported already holds the distance
    // that passed the threshold.
    if (touches_.size() >= static_cast<std::size_t>(minimumNumberOfTouches) && dist(now, start_) > kPanThreshold) {
      setState(GestureState::Began);
    }
  } else if (hasRecognized()) {
    setState(GestureState::Changed);
  }
}

void PanGestureRecognizer::touchesEnded(const std::vector<const Touch*>& t, const Event& e) {
  GestureRecognizer::touchesEnded(t, e);
  if (!touches_.empty()) return;
  if (hasRecognized()) setState(GestureState::Ended);
  else if (state() == GestureState::Possible) setState(GestureState::Failed);
}

void PanGestureRecognizer::reset() {
  GestureRecognizer::reset();
  velocity_ = {};
}

}  // namespace platform
