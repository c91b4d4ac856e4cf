// Desktop input turned into what a person does on the phone, for the window shell and for the test
// person alike (both feed it the events a desktop sends; nothing else reaches the view tree).
//  - The left button is one finger: down, move (each move carries the previous position), up; held still
//    it is a long press through the kit's own timing. The desktop's click count is the touch's tap count.
//  - The right button opens the menu of what is under the pointer (a table row's actions).
//  - The wheel drags the scroll view under the pointer (dragging begins with the first notch and ends once
//    the wheel has been still for kWheelSettleSeconds); over a picker each notch turns it a row;
//    Ctrl + wheel pinches the view under the pointer.
//  - Keys: typed text and the editing keys (arrows, Home/End, shift to select, select-all, copy, cut,
//    paste, Backspace/Delete) go to the focused text input, one set of rules for both kinds (TextEditing);
//    a text box's Up and Down go a line, its Home and End to the ends of the insertion point's line,
//    Shift selecting with each. The keys go to the front-most thing and stop there: a text
//    input behind a presented screen, an alert or a panel standing over the screen (a shown PanelBackdrop
//    with the panel in front of it) types nothing and hears no Return, Escape or paste. Tab and Shift+Tab
//    move the keys along the focus chain of the front-most screen (focus.h: every control, link, field,
//    table, picker, in reading order; an alert's, sheet's, popover's or panel's alone while it is up), a
//    ring showing the stop; a text input or picker reached so becomes first responder, any other stop
//    takes the keys from it (what that changes on the screen, a search's Cancel leaving, is passed by).
//    Return or Space acts on the ringed stop (a tap on a button or a link, a switch turned, a table's key
//    row selected) and the arrows move within it (a table's rows, a segment set, a slider, a rating); a
//    click takes the ring away.
//    Return otherwise presses a field's Done (a field nobody listens to presses its form's Done), else an
//    alert's default button (its preferred action, else its one default-style action that does not back
//    out). Escape ends a search, typed in or shown with its text (clearing it and showing the whole list
//    again), runs the action that backs out of an alert (AlertController::cancellingAction, by its role
//    whatever its style; the only action of an alert without one), hides a row's Delete button, or
//    closes only the top-most thing (a shown view of the top screen that closes itself for it,
//    front-most first; else it pops the visible navigation stack, else dismisses the presented screen).
//    A click beside a popover (a tablet's) or an action sheet's panel closes it as Escape does and goes
//    no further. The arrow keys turn a focused picker. Delete without a text input removes the row whose
//    Delete button shows, else the ringed row of a list with the ring, else the selected row, else the
//    row under the pointer. The menu key opens the menu of the ringed row (the right button's). The
//    rotate key turns the device. Keys nobody here takes (space while no stop has the ring, the media
//    keys, the left and right arrows) go to the command-key handler (the window's: the remote commands).
// Main thread only; holds the window it feeds.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/graphics/geometry.h"
#include "platform/uikit/focus.h"
#include "platform/uikit/window.h"

namespace platform {

class TableView;

// Keys held with another.
struct DesktopModifiers {
  bool shift = false;
};

class DesktopInput {
 public:
  static constexpr double kWheelStep = 40;        // points a notch drags
  static constexpr double kPinchStep = 1.1;       // spread factor a notch pinches
  static constexpr double kWheelSettleSeconds = 0.15;

  enum class Button { Left, Right, Middle };
  enum class Key {
    Return, Backspace, Delete, Escape, Tab, Space, Left, Right, Up, Down, Home, End,
    SelectAll, Copy, Cut, Paste,
    PlayPause, NextTrack, PreviousTrack, Rotate,
    // The desktop's menu key (also Shift+F10): the menu of the ringed row, as the right button's.
    Menu
  };
  using Modifiers = DesktopModifiers;
  // A key nobody in the view tree took; answers whether it was used.
  using CommandKeyHandler = std::function<bool(Key key)>;

  explicit DesktopInput(std::shared_ptr<Window> window);
  virtual ~DesktopInput() = default;
  DesktopInput(const DesktopInput&) = delete;
  DesktopInput& operator=(const DesktopInput&) = delete;

  void setCommandKeyHandler(CommandKeyHandler handler) { commandKeys_ = std::move(handler); }

  // Points in window coordinates; `clicks` is the desktop's count of quick clicks at one place.
  void pointerDown(Point p, Button button = Button::Left, int clicks = 1);
  // With the left button held a finger's move; without, where the pointer hovers.
  void pointerMoved(Point p);
  void pointerUp(Point p, Button button = Button::Left);
  // Notches: positive `dy` is the wheel turned away from the person (content moves down).
  void wheel(Point p, double dy, bool pinch, double now);
  // Ends a wheel drag or pinch that has been still long enough; `now` in seconds, the same clock as wheel's.
  void settle(double now);
  bool gestureInProgress() const { return wheelActive_ || pointerDown_; }
  void text(const std::string& utf8);
  void key(Key key, Modifiers modifiers = {});
  // The stop of the front-most screen that has the keys: the text input or picker that is first
  // responder, else the view the ring goes around; null when none does.
  View* keyFocus() const;

 private:
  struct Finger {
    std::size_t id;
    Point at;
    Point previous;
  };
  void send(TouchPhase phase, std::initializer_list<Finger> fingers, int tapCount = 1);
  void endWheel();
  bool editingKey(Key key, Modifiers modifiers);
  void escape();
  bool returnKey();
  bool deleteKey();
  bool menuKey();
  // The table with the ring on one of its rows, when the keys are there; else null.
  TableView* ringedTable() const;
  // The focus chain of the front-most screen (see focus.h).
  std::vector<FocusStop> chain() const;
  // Tab: the next stop of the chain (the first when none has the keys) takes them and the ring.
  bool moveFocus(bool backwards);
  // The stop of `stops` after (before) `current`; from where the ring was when `current` is not in it.
  std::optional<std::size_t> nextStop(const std::vector<FocusStop>& stops, const View* current, bool backwards) const;
  // Return, Space or an arrow for the stop with the ring; whether it used the key.
  bool focusedStopKey(Key key);
  // A click at `p` outside the popover or action sheet in front; whether it closed it.
  bool closeOnClickOutside(Point p);
  // Closes the presented screen in front as Escape does.
  void closeFront(const std::shared_ptr<ViewController>& top);
  // The view under the pointer, or null.
  View* hovered() const;

  std::shared_ptr<Window> window_;
  CommandKeyHandler commandKeys_;
  bool pointerDown_ = false;
  Point pointer_;
  int clicks_ = 1;
  bool wheelActive_ = false;
  bool pinching_ = false;
  Point wheelStart_;
  Point wheelAt_;
  double spread_ = 0;
  double lastWheel_ = 0;
  std::optional<Rect> lastStop_;  // where the ring was put last, in window coordinates
};

}  // namespace platform
