// The desktop's focus ring: which views the keys reach and where the ring shows.
// The focus chain of a tree is every view that takes the keys (View::canTakeKeyFocus: enabled controls
// someone listens to, links (labels with a tap), switches, sliders, segment sets, text inputs, pickers,
// tables with rows to choose) that is shown (not hidden, not transparent, taking touches, inside the
// window and every clipping ancestor) and not under another view (a click in the middle of its shown part
// reaches it: a panel's backdrop or a view standing over it takes it out), in reading order: lines top to
// bottom (a view whose top lies above the middle of the line's first view is on its line), each line left
// to right. A control's inside is not searched (its parts are the control); another stop's is (a table's
// cells hold controls of their own).
// The ring is one layer, drawn over the view it goes around (a little outside a control, inside a row or
// a view that clips); it goes with the view, follows its size, and is removed when the focus leaves.
// Main thread only; the ring holds its view weakly.
#pragma once

#include <vector>

#include "platform/graphics/geometry.h"
#include "platform/uikit/view.h"

namespace platform {

struct FocusStop {
  View* view = nullptr;
  Rect frame;  // where its ring goes, in window coordinates
};

// The chain under `root`, in reading order.
std::vector<FocusStop> focusChain(View& root);

class FocusRing {
 public:
  static constexpr double kWidth = 3;
  // How far outside a control the ring goes (a row's and a clipping view's ring lies just inside).
  static constexpr double kOutset = 4;
  static Color color();
  // Rings `around` for `owner`, the stop that has the keys (a table rings its row's cell).
  static void show(View& owner, View& around);
  // Takes the ring away (the stop has the keys no more).
  static void hide();
  // The view's size changed (the view does this): the ring around it follows.
  static void viewDidResize(View& view);
  // The stop the ring is for, and the view it goes around; null when none shows.
  static View* owner();
  static View* around();
};

}  // namespace platform
