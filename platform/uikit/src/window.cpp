/*
 * Ties together the screen's geometry, device orientation, the windows, touch delivery and the
 * on-screen keyboard. A new orientation is stored first, then announced, then passed to the key
 * window, which resizes its root controller and the chain of presented ones. Touches enter through
 * sendEvent, which picks a view and its recognisers when a gesture starts and keeps that route
 * until the last finger is gone. The key window, the window list and the keyboard flag are
 * file-level state, and the calls that change them from outside first require the main thread.
 */
#include "platform/uikit/window.h"

#include <algorithm>
#include <set>

#include "platform/notifications/notification_center.h"
#include "platform/uikit/control.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/view_controller.h"

namespace platform {

namespace {

Window* gKeyWindow = nullptr;
bool gKeyboardVisible = false;
constexpr double kRotationDuration = 0.3;
constexpr double kKeyboardDuration = 0.25;

}  // namespace

bool isLandscape(DeviceOrientation o) {
  return o == DeviceOrientation::LandscapeLeft || o == DeviceOrientation::LandscapeRight;
}

Screen& Screen::main() {
  static Screen screen;
  return screen;
}

Rect Screen::bounds() const {
  const DeviceInfo d = DeviceInfo::current();
  // Sorting the two sides makes the result independent of how the device reports them: 844 by 390
  // and 390 by 844 both give a portrait width of 390.
  const double shortSide = std::min(d.screenWidth, d.screenHeight);
  const double longSide = std::max(d.screenWidth, d.screenHeight);
  if (isLandscape(Device::current().orientation())) return Rect(0, 0, longSide, shortSide);
  return Rect(0, 0, shortSide, longSide);
}

double Screen::scale() const { return DeviceInfo::current().screenScale; }

EdgeInsets Screen::safeAreaInsets() const {
  // Tested before the orientation, so a pad has the same insets either way up.
  if (DeviceInfo::current().idiom == UserInterfaceIdiom::Pad) return {24, 0, 20, 0};
  if (isLandscape(Device::current().orientation())) return {0, 47, 21, 47};
  return {47, 0, 34, 0};
}

Device& Device::current() {
  static Device device;
  return device;
}

UserInterfaceIdiom Device::userInterfaceIdiom() const { return DeviceInfo::current().idiom; }

void Device::setOrientation(DeviceOrientation orientation) {
  requireMainThread("Device::setOrientation");
  if (orientation == orientation_) return;
  orientation_ = orientation;
  // The new orientation is already stored, so an observer that reads the screen's bounds gets the
  // turned ones.
  NotificationCenter::defaultCenter().post(kDeviceOrientationDidChangeNotification);
  if (Window* w = Window::keyWindow()) {
    // Insets go in before the size change, because the layout run by the transition has to see the
    // new values.
    w->setWindowSafeAreaInsets(Screen::main().safeAreaInsets());
    w->transitionToSize(Screen::main().bounds().size, true);
  }
}

// ---- Window

struct Window::TouchRoute {
  // Shared ownership keeps the view alive to the end of the gesture, even if a handler takes it
  // out of the tree.
  std::shared_ptr<View> view;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers;
  // Fingers still down in this gesture; the route ends when the set becomes empty.
  std::set<std::size_t> fingers;
  // Once set it stays set, and the view gets no further touches from this route.
  bool viewCancelled = false;
};

namespace {
std::vector<Window*> gWindows;  // back to front
}  // namespace

Window::Window(const Rect& frame) : View(frame), safeInsets_(Screen::main().safeAreaInsets()) {
  setHidden(true);
  // The list does not own its windows, and its order is that of creation: becoming key does not
  // move a window.
  gWindows.push_back(this);
}

Window::Window() : Window(Screen::main().bounds()) {}

Window::~Window() {
  // Both globals hold raw pointers, so they must forget the window here or they would dangle.
  if (gKeyWindow == this) gKeyWindow = nullptr;
  gWindows.erase(std::remove(gWindows.begin(), gWindows.end(), this), gWindows.end());
}

Window* Window::keyWindow() { return gKeyWindow; }

std::vector<Window*> Window::windows() {
  requireMainThread("Window::windows");
  return gWindows;
}

void Window::setWindowSafeAreaInsets(EdgeInsets insets) {
  safeInsets_ = insets;
  setNeedsLayout();
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  requireMainThread("Window::setRootViewController");
  if (controller == root_) return;
  auto old = root_;
  if (old) {
    if (visible_) old->beginAppearanceTransition(false, false);
    // Asking isViewLoaded first avoids calling view() on a controller that never had its view
    // loaded.
    if (old->isViewLoaded()) old->view()->removeFromSuperview();
    if (visible_) old->endAppearanceTransition();
  }
  root_ = std::move(controller);
  // A null controller just clears the root, after the old one has been taken out.
  if (!root_) return;
  auto v = root_->view();
  v->setFrame(bounds());
  v->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
  // Appearance calls are sent only once the window has been shown; before that, makeKeyAndVisible
  // sends them. Adding and laying out the view between begin and end means it has its place when
  // the appearance ends.
  if (visible_) root_->beginAppearanceTransition(true, false);
  addSubview(v);
  layoutIfNeeded();
  if (visible_) root_->endAppearanceTransition();
}

void Window::becomeKey() {
  Window* previous = gKeyWindow;
  gKeyWindow = this;
  if (previous && previous != this) {
    // Posted after the switch, so observers already find the new key window. Locking the weak
    // pointer gives null, where shared_from_this would throw, if no shared pointer owns the
    // previous window.
    NotificationCenter::defaultCenter().post(kWindowDidResignKeyNotification,
                                             std::static_pointer_cast<void>(previous->weak_from_this().lock()));
  }
}

void Window::makeKeyWindow() {
  requireMainThread("Window::makeKeyWindow");
  becomeKey();
}

void Window::makeKeyAndVisible() {
  requireMainThread("Window::makeKeyAndVisible");
  becomeKey();
  setHidden(false);
  // Later calls still make the window key and unhide it, but do not repeat the root's appearance
  // calls.
  if (visible_) return;
  visible_ = true;
  if (root_) {
    root_->beginAppearanceTransition(true, false);
    layoutIfNeeded();
    root_->endAppearanceTransition();
  }
}

std::shared_ptr<ViewController> Window::topViewController() const {
  // Follows presentations to the end: if the root presents B and B presents C, the result is C.
  // Without a root it is null.
  auto c = root_;
  while (c && c->presentedViewController()) c = c->presentedViewController();
  return c;
}

TouchHold::TouchHold(Window& window) : window_(window.weak_from_this()) {
  requireMainThread("TouchHold");
  ++window.touchHolds_;
}

void TouchHold::release() {
  // One hold lowers the count once at most, however often it is released; the weak reference makes
  // a release after the window is gone harmless.
  if (released_) return;
  released_ = true;
  if (auto w = std::static_pointer_cast<Window>(window_.lock())) --w->touchHolds_;
}

std::shared_ptr<TouchHold> Window::holdTouches() { return std::make_shared<TouchHold>(*this); }

void Window::transitionToSize(Size size, bool animated) {
  requireMainThread("Window::transitionToSize");
  auto self = shared_from_this();
  TransitionCoordinator coordinator(animated ? kRotationDuration : 0, animated);
  // Controllers hear of the new size while the window still has its old frame; what they give the
  // coordinator to animate runs later, inside the change.
  if (root_) root_->transitionToSize(size, coordinator);
  auto change = [&] {
    setFrame(Rect(frame().origin, size));
    // Presented screens follow the new size, each placed as its style places it.
    for (auto presenter = root_; presenter;) {
      auto presented = presenter->presentedViewController();
      // A screen that is being dismissed keeps its frame, but the walk still goes on to whatever
      // it presents.
      if (presented && presented->isViewLoaded() && !presented->isBeingDismissed()) {
        presented->view()->setFrame(presenter->presentationRoot()->presentedFrame(*presented));
      }
      presenter = presented;
    }
    layoutIfNeeded();
    coordinator.runAnimations();
  };
  if (animated) {
    // The coordinator is a local, and the completion may run after this function has returned, so
    // it gets its own copy.
    auto completions = std::make_shared<TransitionCoordinator>(coordinator);
    // While this is held, sendEvent starts no new route. It is released just before the
    // completions run.
    auto hold = holdTouches();
    View::animate(kRotationDuration, change, [completions, hold](bool) {
      hold->release();
      completions->runCompletions();
    });
  } else {
    change();
    coordinator.runCompletions();
  }
}

void Window::sendEvent(const Event& event) {
  requireMainThread("Window::sendEvent");
  // Handlers may drop the last outside reference to the window; this keeps it alive until the
  // event is done.
  auto self = shared_from_this();
  if (event.allTouches.empty()) return;
  // With a route open, a further finger joins it without a hit test: if finger 1 is on a button
  // and finger 2 lands elsewhere, both go to the button.
  std::shared_ptr<TouchRoute> route = routes_.empty() ? nullptr : routes_.back();
  for (const Touch& t : event.allTouches) {
    if (t.phase != TouchPhase::Began) continue;
    if (!route) {
      // A screen on its way in or out takes no new gesture; the rest of this one finds no route.
      if (touchHolds_ > 0) return;
      route = std::make_shared<TouchRoute>();
      View* hit = hitTest(t.locationInWindow, &event);
      if (!hit) return;
      route->view = hit->shared_from_this();
      const bool hitControl = dynamic_cast<Control*>(hit) != nullptr;
      // Climbing from the hit view outwards puts the innermost recognisers first, which decides
      // who wins when several have recognised.
      for (View* v = hit; v; v = v->superview()) {
        for (const auto& g : v->gestureRecognizers()) {
          if (!g->isEnabled()) continue;
          // A control's own tap wins over a tap recogniser of a view around it.
          if (hitControl && v != hit && dynamic_cast<TapGestureRecognizer*>(g.get())) continue;
          if (auto d = g->delegate(); d && !d->shouldReceiveTouch(*g, t)) continue;
          route->recognizers.push_back(g);
        }
      }
      routes_.push_back(route);
    }
    route->fingers.insert(t.finger);
  }
  // Moves and ends of a gesture that never got a route are dropped here.
  if (!route) return;
  // Touches carry the hit view.
  std::vector<Touch> touches = event.allTouches;
  for (auto& t : touches) t.view = route->view;
  Event routed{touches, event.timestamp};
  auto byPhase = [&](std::initializer_list<TouchPhase> phases) {
    // The pointers refer into routed, so they are valid only during this call.
    std::vector<const Touch*> out;
    for (const auto& t : routed.allTouches) {
      if (std::find(phases.begin(), phases.end(), t.phase) != phases.end()) out.push_back(&t);
    }
    return out;
  };
  const auto began = byPhase({TouchPhase::Began});
  const auto moved = byPhase({TouchPhase::Moved, TouchPhase::Stationary});
  const auto ended = byPhase({TouchPhase::Ended});
  const auto cancelled = byPhase({TouchPhase::Cancelled});

  // One that recognised between events (a long press on the clock) has already won.
  auto settleWinner = [&] {
    GestureRecognizer* winner = nullptr;
    // The first in route order wins. The others are made to fail unless the winner's delegate lets
    // them recognise alongside it.
    for (const auto& g : route->recognizers) {
      if (g->hasRecognized()) {
        winner = g.get();
        break;
      }
    }
    if (!winner) return winner;
    for (const auto& g : route->recognizers) {
      if (g.get() == winner) continue;
      auto d = winner->delegate();
      if (d && d->shouldRecognizeSimultaneously(*winner, *g)) continue;
      g->failIfPossible();
    }
    return winner;
  };
  settleWinner();
  for (const auto& g : route->recognizers) {
    // Recognisers that lost in the settling above get nothing more, nor do those no longer
    // attached to a view.
    if (g->state() == GestureState::Failed || g->state() == GestureState::Cancelled || !g->view()) continue;
    if (!began.empty()) g->touchesBegan(began, routed);
    if (!moved.empty()) g->touchesMoved(moved, routed);
    if (!ended.empty()) g->touchesEnded(ended, routed);
    if (!cancelled.empty()) g->touchesCancelled(cancelled, routed);
  }
  // Settled again, since the touches just delivered may have made one recognise.
  GestureRecognizer* winner = settleWinner();
  // A discrete recogniser that ended this time still cancels the view's touches.
  if (!winner) {
    for (const auto& g : route->recognizers) {
      if (g->state() == GestureState::Ended) winner = g.get();
    }
  }
  View* target = route->view.get();
  // The view is told of the cancellation once, with all touches of this event; for later events
  // neither branch runs.
  if (winner && winner->cancelsTouchesInView && !route->viewCancelled) {
    route->viewCancelled = true;
    std::vector<const Touch*> all;
    for (const auto& t : routed.allTouches) all.push_back(&t);
    target->touchesCancelled(all, routed);
  } else if (!route->viewCancelled) {
    if (!began.empty()) target->touchesBegan(began, routed);
    if (!moved.empty()) target->touchesMoved(moved, routed);
    if (!ended.empty()) target->touchesEnded(ended, routed);
    if (!cancelled.empty()) target->touchesCancelled(cancelled, routed);
  }
  for (const auto* t : ended) route->fingers.erase(t->finger);
  for (const auto* t : cancelled) route->fingers.erase(t->finger);
  // With fingers 1 and 2 down, lifting 1 leaves the route in place; lifting 2 resets the
  // recognisers for the next gesture and removes it.
  if (route->fingers.empty()) {
    for (const auto& g : route->recognizers) g->reset();
    routes_.erase(std::remove(routes_.begin(), routes_.end(), route), routes_.end());
  }
  // Touches change what is shown; lay out before the next look.
  layoutIfNeeded();
}

// ---- Keyboard

bool Keyboard::isVisible() { return gKeyboardVisible; }

Rect Keyboard::frame() {
  const Rect screen = Screen::main().bounds();
  const double height = DeviceInfo::current().idiom == UserInterfaceIdiom::Pad ? 398 : (isLandscape(Device::current().orientation()) ? 209 : 336);
  // A hidden keyboard keeps its size but sits just below the screen. On a portrait phone 844 high,
  // the top edge is 844 - 336 = 508 when shown and 844 when hidden.
  return gKeyboardVisible ? Rect(0, screen.height() - height, screen.width(), height)
                          : Rect(0, screen.height(), screen.width(), height);
}

namespace {
Dictionary keyboardInfo(const Rect& r) {
  Dictionary info;
  // The order is x, y, width, height; readers of the array depend on it.
  info.set(kKeyboardFrameEndUserInfoKey, Array{Value(r.minX()), Value(r.minY()), Value(r.width()), Value(r.height())});
  info.set(kKeyboardAnimationDurationUserInfoKey, Value(kKeyboardDuration));
  return info;
}
}  // namespace

void Keyboard::show() {
  requireMainThread("Keyboard::show");
  if (gKeyboardVisible) return;
  // The flag changes before the posts because frame() reads it, so both notifications carry the
  // final frame.
  gKeyboardVisible = true;
  NotificationCenter::defaultCenter().post(kKeyboardWillShowNotification, nullptr, keyboardInfo(frame()));
  NotificationCenter::defaultCenter().post(kKeyboardDidShowNotification, nullptr, keyboardInfo(frame()));
}

void Keyboard::hide() {
  requireMainThread("Keyboard::hide");
  if (!gKeyboardVisible) return;
  // Cleared first for the same reason: the frame sent is the one below the screen.
  gKeyboardVisible = false;
  NotificationCenter::defaultCenter().post(kKeyboardWillHideNotification, nullptr, keyboardInfo(frame()));
  NotificationCenter::defaultCenter().post(kKeyboardDidHideNotification, nullptr, keyboardInfo(frame()));
}

}  // namespace platform
