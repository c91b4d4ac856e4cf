/*
 * Plays a user of one window: it finds views by what they show, turns taps, drags, wheel turns and
 * typing into device events, and reads table rows back as text. A typical gesture checks that its
 * target is visible, waits out a running screen transition, sends events through device(), then
 * pumps the main queue and lays the window out, so the caller sees the outcome. The device is one
 * set from outside or a private one made over the window. With a manual clock, waits advance that
 * clock in small steps; without one, they take real time.
 */
#include "platform/uikit/person.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/search_controller.h"

namespace platform {

namespace {
constexpr double kStep = 0.05;        // clock step while waiting on a manual clock
constexpr double kTouchInterval = 0.016;
constexpr double kTransitionWait = 2;  // longest a person waits for a screen to arrive before touching
constexpr double kRealSlice = 0.005;  // real seconds given to other threads per clock step while waiting
constexpr double kWheelNotchSeconds = 0.01;  // between notches of one turn of the wheel
constexpr int kMostNotches = 400;     // a wheel turned this far found nothing more to bring in
constexpr const char* kRowSeparator = " | ";

// The person's own hands: the events go to a translation over the window, as the shell's go to its.
class WindowDevice final : public PersonDevice {
 public:
  explicit WindowDevice(std::shared_ptr<Window> window) : input_(std::move(window)) {}
  void pointerDown(Point p, Button button, int clicks) override {
    // The pointer is moved to the point first, so the press arrives where the translation already
    // has the pointer, even when no hover came before.
    input_.pointerMoved(p);
    input_.pointerDown(p, button, clicks);
  }
  void pointerMoved(Point p, bool) override { input_.pointerMoved(p); }
  void pointerUp(Point p, Button button) override { input_.pointerUp(p, button); }
  void wheel(Point p, int notches, bool pinch) override {
    input_.pointerMoved(p);
    // Wheel events carry a time of the device's own, independent of the clock: three notches on a
    // new device are stamped 0.01, 0.02 and 0.03.
    wheelTime_ += kWheelNotchSeconds;
    input_.wheel(p, notches, pinch, wheelTime_);
  }
  void settleWheel() override {
    // Moves the wheel's time on by the settle interval before settling, so the turn can end
    // without any real waiting.
    wheelTime_ += DesktopInput::kWheelSettleSeconds;
    input_.settle(wheelTime_);
  }
  void key(Key key, Modifiers modifiers) override { input_.key(key, modifiers); }
  void text(const std::string& utf8) override { input_.text(utf8); }
  bool runUntil(const std::function<bool()>& condition, double timeoutSeconds) override {
    return RunLoop::main().runUntil(condition, timeoutSeconds);
  }
  // Null makes saveScreenshot fall back to rendering the window itself.
  std::shared_ptr<Image> capture() override { return nullptr; }

 private:
  DesktopInput input_;
  // Runs on for the device's lifetime and is not reset between turns, so a later notch has a later
  // time than an earlier one.
  double wheelTime_ = 0;
};

// Decodes UTF-8 into code points as strings (the keyboard sends one at a time).
std::vector<std::string> codePoints(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 0x6, so two bytes; 0xE2 shifted
    // by 4 is 0xE, so three.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    // A sequence cut short by the end of the string becomes a shorter piece. At least one byte is
    // left here, so n stays above zero and the loop ends.
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}
}  // namespace

std::string rowText(const TableViewCell& cell) {
  std::string out;
  // Texts "A" and "B" become "A | B". The separator depends on whether anything has been gathered
  // so far, so an empty first text leaves no leading separator.
  for (const auto& t : cell.displayedTexts()) out += (out.empty() ? "" : kRowSeparator) + t;
  return out;
}

Person::Person(std::shared_ptr<Window> window, std::shared_ptr<ManualClock> clock)
    : window_(std::move(window)), clock_(std::move(clock)) {}

Person::~Person() = default;

void Person::setDevice(std::shared_ptr<PersonDevice> device) { device_ = std::move(device); }

// A device set from outside takes precedence. The private one is made at the first need and then
// kept, so its wheel time carries over from one gesture to the next.
PersonDevice& Person::device() {
  if (device_) return *device_;
  if (!own_) own_ = std::make_shared<WindowDevice>(window_);
  return *own_;
}

double Person::now() const { return Clock::current()->monotonic(); }

bool Person::loop(const std::function<bool()>& condition, double timeoutSeconds) {
  // A device from outside runs the waiting itself, so whatever loop it needs turns while the
  // condition is pending.
  if (device_) return device_->runUntil(condition, timeoutSeconds);
  return RunLoop::main().runUntil(condition, timeoutSeconds);
}

// Queues a marker block on the main queue and runs the loop until that block has run, by which
// time blocks queued before it have had their turn. The wait gives up after five seconds, and
// layout follows either way.
void Person::pump() {
  // Shared with the block, which may still run after the wait has timed out and this frame is
  // gone.
  auto done = std::make_shared<bool>(false);
  DispatchQueue::main()->async([done] { *done = true; });
  loop([&] { return *done; }, 5);
  window_->layoutIfNeeded();
}

// Waits for the condition in one of two ways. Without a manual clock, the loop lays out and tests
// on real time. With one, each round pumps, tests, gives other threads a short real slice, tests
// again and advances the clock by kStep, so a timeout of 2 takes about 40 rounds.
bool Person::runUntil(const std::function<bool()>& condition, double timeoutSeconds) {
  requireMainThread("Person::runUntil");
  if (!clock_) {
    const bool held = loop([&] {
      window_->layoutIfNeeded();
      return condition();
    }, timeoutSeconds);
    window_->layoutIfNeeded();
    return held;
  }
  const auto realStart = std::chrono::steady_clock::now();
  for (double waited = 0;; waited += kStep) {
    pump();
    if (condition()) return true;
    if (waited >= timeoutSeconds) {
      // The clock's time is spent; work of other threads (a network answer, a decode) still gets as many
      // real seconds, since a loaded machine delivers it late. The clock stands meanwhile.
      const double left =
          timeoutSeconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
      if (left <= 0) return false;
      const bool held = loop([&] {
        window_->layoutIfNeeded();
        return condition();
      }, left);
      window_->layoutIfNeeded();
      return held;
    }
    // A short real slice lets work of other threads (network answers) arrive before the clock moves on.
    loop([&] {
      window_->layoutIfNeeded();
      return condition();
    }, kRealSlice);
    if (condition()) return true;
    clock_->advance(kStep);
  }
}

// Lets the given time pass with no condition to end it early. On a manual clock the time is
// rounded up to whole steps: 0.12 takes three steps and advances the clock by 0.15.
void Person::settle(double seconds) {
  if (clock_) {
    for (double t = 0; t < seconds; t += kStep) {
      pump();
      clock_->advance(kStep);
    }
    pump();
    // The first pump stops at its marker; blocks queued by the work it ran stand behind that
    // marker and get their turn here.
    pump();
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition ends this wait; the extra second keeps the loop's own timeout from ending it
  // sooner.
  loop([&] { return std::chrono::steady_clock::now() >= until; }, seconds + 1);
  window_->layoutIfNeeded();
}

// Needs the view in this window, with itself and its ancestors shown and not nearly transparent,
// and its rectangle touching the window. Covering views and clipping ancestors are not considered
// here; tap adds a hit test for that.
bool Person::isVisible(const View& view) const {
  if (view.window() != window_.get()) return false;
  for (const View* v = &view; v; v = v->superview()) {
    if (v->isHidden() || v->alpha() < 0.01) return false;
  }
  const Rect inWindow = view.convertRectTo(view.bounds(), nullptr);
  // A view with empty bounds counts as visible, as it has no area that could meet the window.
  return inWindow.intersects(window_->bounds()) || view.bounds().isEmpty();
}

// Walks the tree front to back: later subviews come before earlier ones, and a view's subviews
// before the view itself. A hidden or nearly transparent view is skipped with its whole subtree.
// The walk stops as soon as the visitor returns true, so the finders get the frontmost, deepest
// match.
bool Person::visit(const std::function<bool(View&)>& visitor) const {
  std::function<bool(View&)> walk = [&](View& v) -> bool {
    if (v.isHidden() || v.alpha() < 0.01) return false;
    const auto subs = v.subviews();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
      if (walk(**it)) return true;
    }
    return visitor(v);
  };
  window_->layoutIfNeeded();
  return walk(*window_);
}

std::shared_ptr<View> Person::findByIdentifier(const std::string& identifier) const {
  std::shared_ptr<View> found;
  visit([&](View& v) {
    if (v.accessibilityIdentifier() == identifier && isVisible(v)) found = v.shared_from_this();
    return static_cast<bool>(found);
  });
  return found;
}

std::shared_ptr<View> Person::findByLabel(const std::string& label) const {
  std::shared_ptr<View> found;
  visit([&](View& v) {
    if (v.accessibilityLabel() == label && isVisible(v)) found = v.shared_from_this();
    return static_cast<bool>(found);
  });
  return found;
}

std::shared_ptr<View> Person::findByTitle(const std::string& title) const {
  std::shared_ptr<View> found;
  visit([&](View& v) {
    bool match = false;
    if (auto* b = dynamic_cast<Button*>(&v)) match = b->currentTitle() == title;
    else if (auto* l = dynamic_cast<Label*>(&v)) match = l->text() == title && !dynamic_cast<Button*>(l->superview());
    if (match && isVisible(v)) found = v.shared_from_this();
    return static_cast<bool>(found);
  });
  return found;
}

// Waits at most kTransitionWait and reports nothing: the caller goes on with its gesture even if
// the window is still holding touches.
void Person::awaitArrival() {
  // A person presses once a screen has arrived, not while it slides in or out.
  if (window_->isHoldingTouches()) runUntil([&] { return !window_->isHoldingTouches(); }, kTransitionWait);
}

// True means the clicks were sent to a point that hits something, not that anything responded to
// them.
bool Person::tapAt(Point p, int tapCount) {
  requireMainThread("Person::tapAt");
  auto keepWindow = window_;
  if (!window_->hitTest(p)) return false;
  awaitArrival();
  // The click number rises within one call, so tapCount 2 sends presses numbered 1 and 2, a double
  // click. A count of zero or less still clicks once.
  for (int click = 1; click <= std::max(1, tapCount); ++click) {
    device().pointerDown(p, PersonDevice::Button::Left, click);
    device().pointerUp(p, PersonDevice::Button::Left);
  }
  pump();
  return true;
}

bool Person::rightClickAt(Point p) {
  requireMainThread("Person::rightClickAt");
  auto keepWindow = window_;
  if (!window_->hitTest(p)) return false;
  awaitArrival();
  device().pointerDown(p, PersonDevice::Button::Right, 1);
  device().pointerUp(p, PersonDevice::Button::Right);
  pump();
  return true;
}

bool Person::rightClick(View& view) {
  if (!isVisible(view)) return false;
  auto keep = view.shared_from_this();
  const Rect r = view.convertRectTo(view.bounds(), nullptr).intersection(window_->bounds());
  if (r.isNull()) return false;
  return rightClickAt(r.center());
}

void Person::hover(Point p) {
  device().pointerMoved(p, false);
  pump();
}

bool Person::wheelAt(Point p, int notches) {
  requireMainThread("Person::wheelAt");
  auto keepWindow = window_;
  // Zero is refused along with a point that hits nothing, so a settle is not sent for a turn
  // without notches.
  if (!window_->hitTest(p) || notches == 0) return false;
  awaitArrival();
  const int step = notches > 0 ? 1 : -1;
  // Sends single notches in the direction of the sign: -3 becomes three notches of -1, followed by
  // one settle for the whole turn.
  for (int i = 0; i != notches; i += step) device().wheel(p, step, false);
  device().settleWheel();
  pump();
  return true;
}

bool Person::tap(View& view) {
  window_->layoutIfNeeded();
  if (!isVisible(view)) return false;
  auto keep = view.shared_from_this();
  // The centre of the part of the view that is on the screen.
  Rect r = view.convertRectTo(view.bounds(), nullptr).intersection(window_->bounds());
  if (r.isNull()) return false;
  // The centre of the clipped rectangle: a view from x 300 to 500 in a window 400 wide is pressed
  // at 350, not at its own centre on the window's edge.
  const Point p = r.center();
  View* hit = window_->hitTest(p);
  // The hit may be inside the view or an ancestor of it, as when the view takes no touches itself.
  // A hit on an unrelated view means something covers this one, and the tap is refused.
  if (!hit || (!hit->isDescendantOfView(&view) && !view.isDescendantOfView(hit))) return false;
  return tapAt(p);
}

bool Person::tapIdentifier(const std::string& identifier) {
  auto v = findByIdentifier(identifier);
  return v && tap(*v);
}

bool Person::tapLabel(const std::string& label) {
  auto v = findByLabel(label);
  return v && tap(*v);
}

bool Person::tapTitle(const std::string& title) {
  auto v = findByTitle(title);
  return v && tap(*v);
}

// Null when the top controller is of another kind, so alert actions can be tapped only while the
// alert is on top.
std::shared_ptr<AlertController> Person::topAlert() const {
  auto top = window_->topViewController();
  return std::dynamic_pointer_cast<AlertController>(top);
}

bool Person::tapAlertAction(const std::string& title) {
  auto alert = topAlert();
  if (!alert) return false;
  // Its buttons come with its view, once it is on the screen.
  runUntil([&] { return alert->isViewLoaded() && !window_->isHoldingTouches(); }, kTransitionWait);
  for (const auto& a : alert->actions()) {
    if (a->title() != title) continue;
    auto button = alert->buttonForAction(a.get());
    // The first action with this title settles the result; a later one with the same title is not
    // tried.
    return button && isVisible(*button) && tap(*button);
  }
  return false;
}

bool Person::longPress(View& view, double seconds) {
  if (!isVisible(view)) return false;
  auto keep = view.shared_from_this();
  const Point p = view.convertPointTo(Point{view.bounds().midX(), view.bounds().midY()}, nullptr);
  awaitArrival();
  device().pointerDown(p, PersonDevice::Button::Left, 1);
  // The hold is measured by now(), the current clock. With a manual clock runUntil advances
  // clock_, so the hold passes as intended when clock_ is also the current one.
  const double until = now() + seconds;
  runUntil([&] { return now() >= until; }, seconds + 1);
  device().pointerUp(p, PersonDevice::Button::Left);
  pump();
  return true;
}

// Takes points in the view's own coordinates and hands them on in the window's.
bool Person::drag(View& view, Point from, Point to, int steps) {
  if (!isVisible(view)) return false;
  auto keep = view.shared_from_this();
  steps = std::max(1, steps);
  return dragInWindow(view.convertPointTo(from, nullptr), view.convertPointTo(to, nullptr), steps);
}

bool Person::dragInWindow(Point a, Point b, int steps) {
  steps = std::max(1, steps);
  auto keepWindow = window_;
  awaitArrival();
  device().pointerDown(a, PersonDevice::Button::Left, 1);
  Point at = a;
  for (int i = 1; i <= steps; ++i) {
    // Time passes between the moves on a manual clock, so the drag has a finite speed. The main
    // loop is not run until the pointer is up.
    if (clock_) clock_->advance(kTouchInterval);
    // Computed from the start instead of added up: from 0 to 100 in four steps gives 25, 50, 75
    // and 100, so the release falls on the end point.
    at = {a.x + (b.x - a.x) * i / steps, a.y + (b.y - a.y) * i / steps};
    device().pointerMoved(at, true);
  }
  device().pointerUp(at, PersonDevice::Button::Left);
  pump();
  return true;
}

// A positive dy drags upwards and brings later content in. The result tells whether the offset
// changed at some time, not whether it changed by dy.
bool Person::scroll(ScrollView& view, double dy) {
  if (!isVisible(view)) return false;
  auto keep = view.shared_from_this();
  const Rect b = view.bounds();
  const double x = b.midX();
  // Where the pointer reaches the scroll view itself: another view over it (a bar, a mini player) would
  // take the drag instead.
  const auto reaches = [&](double y) {
    View* hit = window_->hitTest(view.convertPointTo(Point{x, y}, nullptr));
    return hit && (hit == &view || hit->isDescendantOfView(&view));
  };
  // Start away from the edge the pointer travels towards, on the nearest point it reaches from there.
  constexpr int kTries = 16;
  std::optional<double> startY;
  for (int i = 0; i <= kTries && !startY; ++i) {
    // Shares run from 0.9 down to 0.1 in steps of 0.05. With a height of 400 and dy of 100 the
    // tries start 360 below the top edge, then 340; for a negative dy they start at 40 and go
    // down.
    const double share = 0.9 - 0.8 * i / kTries;
    const double y = b.minY() + b.height() * (dy > 0 ? share : 1 - share);
    if (reaches(y)) startY = y;
  }
  if (!startY) return false;
  // Moved at some time of the drag: a drag past the end springs back to where it began.
  const Point before = view.contentOffset();
  bool moved = false;
  const auto token = view.addOffsetObserver([&](ScrollView& s) { moved = moved || s.contentOffset() != before; });
  drag(view, {x, *startY}, {x, *startY - dy}, std::max(2, static_cast<int>(std::fabs(dy) / 20)));
  // The observer refers to local variables, so it has to go before this method returns.
  view.removeObserver(token);
  return moved || view.contentOffset() != before;
}

bool Person::pinch(View& view, double scale, int) {
  // A scale of zero or less has no logarithm and is refused.
  if (!isVisible(view) || scale <= 0) return false;
  auto keep = view.shared_from_this();
  const Point c = view.convertPointTo(Point{view.bounds().midX(), view.bounds().midY()}, nullptr);
  // The steps multiply, so their number is a ratio of logarithms: a scale of kPinchStep squared
  // gives 2 notches and its inverse gives -2. A scale of 1 gives none, and just the settle is
  // sent.
  const auto notches = static_cast<int>(std::lround(std::log(scale) / std::log(DesktopInput::kPinchStep)));
  awaitArrival();
  const int step = notches > 0 ? 1 : -1;
  for (int i = 0; i != notches; i += step) {
    if (clock_) clock_->advance(kTouchInterval);
    device().wheel(c, step, true);
  }
  device().settleWheel();
  pump();
  return true;
}

bool Person::textInputFocused() const {
  Responder* first = Responder::current();
  return dynamic_cast<TextField*>(first) || dynamic_cast<TextView*>(first);
}

// Needs a text field or text view as the current responder; it doesn't focus one. typeInto does
// that first and then ends here.
bool Person::type(const std::string& text) {
  if (!textInputFocused()) return false;
  // Code point by code point, as the keyboard sends them.
  for (const auto& ch : codePoints(text)) device().text(ch);
  pump();
  return true;
}

bool Person::typeInto(View& input, const std::string& text) {
  auto keep = input.shared_from_this();
  View* target = &input;
  // A search bar is not the view that takes the text, so its inner field is tapped and checked for
  // focus instead.
  if (auto* bar = dynamic_cast<SearchBar*>(&input)) target = bar->searchTextField();
  // An input that already has the focus is not clicked, so typing continues at its present
  // insertion point.
  if (!target->isFirstResponder()) {
    if (!tap(*target) || !target->isFirstResponder()) return false;
    // The click put the insertion point where it landed; typing goes on after what the field holds.
    if (dynamic_cast<TextField*>(target)) device().key(PersonDevice::Key::End, {});
  }
  return type(text);
}

bool Person::deleteBackward(int count) {
  if (!textInputFocused()) return false;
  for (int i = 0; i < count; ++i) device().key(PersonDevice::Key::Backspace, {});
  pump();
  return true;
}

bool Person::pressReturn() {
  if (!textInputFocused()) return false;
  device().key(PersonDevice::Key::Return, {});
  pump();
  return true;
}

// Unlike the typing methods, needs no focused text input, so it also serves keys meant for other
// views.
void Person::pressKey(DesktopInput::Key key, DesktopInput::Modifiers modifiers) {
  requireMainThread("Person::pressKey");
  auto keepWindow = window_;
  device().key(key, modifiers);
  pump();
}

// Finds a window point where a click lands on the row itself, or nothing if the row has no cell,
// is out of sight, has its middle under a bar, or is covered along that middle line. revealRow
// uses the answer as its test for being done.
std::optional<Point> Person::rowPoint(TableView& table, IndexPath ip) {
  window_->layoutIfNeeded();
  auto cell = table.cellForRowAtIndexPath(ip);
  if (!cell) return std::nullopt;
  const Rect r = table.rectForRowAtIndexPath(ip);
  const EdgeInsets inset = table.adjustedContentInset();
  Rect visible = r.intersection(table.bounds());
  if (visible.isNull() || visible.isEmpty()) return std::nullopt;
  // Not under a bar that the content slides beneath.
  const Rect open(table.bounds().minX(), table.bounds().minY() + inset.top, table.bounds().width(),
                  table.bounds().height() - inset.top - inset.bottom);
  // The row's middle decides. With bounds from 200 to 800 and insets of 64 and 49, it must lie
  // between 264 and 751.
  if (r.midY() < open.minY() || r.midY() > open.maxY()) return std::nullopt;
  // Across the row from its left, the first point that reaches the row itself (not a control in it).
  for (double x = visible.minX() + 2; x < visible.maxX() - 1; x += 12) {
    // The tries run along the row's middle line at 2, 14, 26 and so on from its visible left edge.
    const Point p = table.convertPointTo(Point{x, r.midY()}, nullptr);
    View* hit = window_->hitTest(p);
    if (hit && hit->isDescendantOfView(cell.get()) && !dynamic_cast<Control*>(hit)) return p;
  }
  return std::nullopt;
}

// Turns the wheel over the table until rowPoint finds the row clickable. An index path outside the
// table's sections or rows fails before anything is scrolled.
bool Person::revealRow(TableView& table, IndexPath ip) {
  auto keep = table.shared_from_this();
  window_->layoutIfNeeded();
  if (!isVisible(table) || ip.section < 0 || ip.section >= table.numberOfSections() || ip.row < 0 ||
      ip.row >= table.numberOfRowsInSection(ip.section)) {
    return false;
  }
  // Where the wheel reaches the table.
  std::optional<Point> over;
  const Rect b = table.bounds();
  for (int i = 0; i <= 16 && !over; ++i) {
    // Tries the middle first, then alternates further out below and above it: shares of 0.5, 0.55,
    // 0.45, 0.6, up to 0.9 and 0.1 of the height.
    const Point p = table.convertPointTo(Point{b.midX(), b.minY() + b.height() * (0.5 + (i % 2 ? 1 : -1) * 0.05 * ((i + 1) / 2))}, nullptr);
    View* hit = window_->hitTest(p);
    if (hit && (hit == &table || hit->isDescendantOfView(&table))) over = p;
  }
  // Settling and pumping after the notches can move the content again, so the row is looked for
  // afresh, in up to three rounds.
  for (int round = 0; round < 3; ++round) {
    if (rowPoint(table, ip)) return true;
    if (!over) return false;
    awaitArrival();
    // A starting value far from a usual offset, so the first notch is not mistaken for the end of
    // the content.
    Point last{-1, -1e9};
    for (int notch = 0; notch < kMostNotches && !rowPoint(table, ip); ++notch) {
      // Both rectangles are in the table's content coordinates and are read again for each notch,
      // since scrolling moves the bounds.
      const Rect r = table.rectForRowAtIndexPath(ip);
      const Rect shown = table.bounds();
      // Away from the person brings earlier rows in.
      const int direction = r.midY() < shown.midY() ? 1 : -1;
      device().wheel(*over, direction, false);
      // Cells come in with layout, and the rowPoint test of the next notch needs them.
      window_->layoutIfNeeded();
      if (table.contentOffset() == last) break;  // the end of the content
      last = table.contentOffset();
    }
    device().settleWheel();
    pump();
  }
  return rowPoint(table, ip).has_value();
}

bool Person::selectRow(TableView& table, IndexPath ip) {
  auto keep = table.shared_from_this();
  if (!revealRow(table, ip)) return false;
  // The point is asked for again after the reveal and avoids controls, so the click selects the
  // row and doesn't press a button in it.
  const auto p = rowPoint(table, ip);
  return p && tapAt(*p);
}

// Reads the rows in order, scrolling to each, and selects the first whose joined text contains the
// given text. With no match the table stays where the search left it.
bool Person::selectRowContaining(TableView& table, const std::string& text) {
  auto keep = table.shared_from_this();
  table.layoutIfNeeded();
  for (std::int64_t s = 0; s < table.numberOfSections(); ++s) {
    for (std::int64_t r = 0; r < table.numberOfRowsInSection(s); ++r) {
      if (!revealRow(table, {s, r})) continue;
      auto cell = table.cellForRowAtIndexPath({s, r});
      if (cell && rowText(*cell).find(text) != std::string::npos) return selectRow(table, {s, r});
    }
  }
  return false;
}

// Works in two ways: through the row's delete control in editing mode, otherwise by a swipe. Both
// end with a tap on the Delete button, and a button that is missing or hidden means the row did
// not open.
bool Person::deleteRow(TableView& table, IndexPath ip) {
  auto keep = table.shared_from_this();
  if (!revealRow(table, ip)) return false;
  if (table.isEditing()) {
    // In editing mode: the row's delete control, then its Delete button.
    auto cell = table.cellForRowAtIndexPath(ip);
    if (!cell || !cell->deleteControl() || !isVisible(*cell->deleteControl()) || !tap(*cell->deleteControl())) return false;
    // The cell is asked for again, as the tap may have led the table to show the row with another
    // one.
    cell = table.cellForRowAtIndexPath(ip);
    if (!cell || !cell->deleteButton() || cell->deleteButton()->isHidden()) return false;
    return tap(*cell->deleteButton());
  }
  const auto p = rowPoint(table, ip);
  if (!p) return false;
  // Dragged left from near its right end, then its Delete button.
  const Rect r = table.convertRectTo(table.rectForRowAtIndexPath(ip), nullptr);
  // With the row's right edge at 320 and a clickable point at x 2, the drag starts at 290. A
  // clickable point further right than that is used as it is.
  const Point from{std::max(p->x, r.maxX() - 30), p->y};
  const Point to{from.x - 1.5 * TableViewCell::kDeleteButtonWidth, p->y};
  if (!dragInWindow(from, to, 8)) return false;
  auto cell = table.cellForRowAtIndexPath(ip);
  if (!cell || !cell->deleteButton() || cell->deleteButton()->isHidden()) return false;
  return tap(*cell->deleteButton());
}

// Drags the row's reorder handle. The source row is revealed but the target isn't, since scrolling
// to the target could take the handle out of sight.
bool Person::moveRow(TableView& table, IndexPath from, IndexPath to) {
  auto keep = table.shared_from_this();
  if (!revealRow(table, from)) return false;
  auto cell = table.cellForRowAtIndexPath(from);
  View* handle = cell ? cell->reorderHandle() : nullptr;
  if (!handle || !isVisible(*handle)) return false;
  const Point start = handle->convertPointTo(handle->bounds().center(), nullptr);
  const Rect source = table.rectForRowAtIndexPath(from), target = table.rectForRowAtIndexPath(to);
  if (target.isNull()) return false;
  // The handle moves by the distance between the rows' middles: from 22 to 110 it goes 88 down, in
  // 8 moves.
  const Point end{start.x, start.y + target.midY() - source.midY()};
  return dragInWindow(start, end, std::max(4, static_cast<int>(std::fabs(end.y - start.y) / 10)));
}

bool Person::selectPickerRow(PickerView& picker, std::int64_t row, std::size_t component) {
  if (!isVisible(picker) || component >= picker.numberOfComponents()) return false;
  auto keep = picker.shared_from_this();
  const Rect column = picker.rectForComponent(component);
  const Point p = picker.convertPointTo(Point{column.midX(), column.midY()}, nullptr);
  View* hit = window_->hitTest(p);
  if (!hit || !(hit == &picker || hit->isDescendantOfView(&picker))) return false;
  const std::int64_t rows = static_cast<std::int64_t>(picker.numberOfRowsInComponent(component));
  // A row out of range goes to the nearest end: with 10 rows, 15 becomes 9 and -1 becomes 0.
  const std::int64_t target = std::clamp<std::int64_t>(row, 0, std::max<std::int64_t>(0, rows - 1));
  // A positive notch goes to earlier rows: from row 5 to row 2 is 3 notches, from 5 to 7 is -2.
  const std::int64_t notches = picker.selectedRowInComponent(component) - target;
  if (notches == 0) {
    // Already there: a click on the middle row chooses it again.
    return tapAt(p);
  }
  awaitArrival();
  const int step = notches > 0 ? 1 : -1;
  for (std::int64_t i = 0; i != notches; i += step) device().wheel(p, step, false);
  device().settleWheel();
  pump();
  return true;
}

std::vector<std::string> Person::visibleRows(TableView& table) const {
  table.layoutIfNeeded();
  std::vector<std::string> out;
  for (const auto& ip : table.indexPathsForVisibleRows()) {
    if (auto cell = table.cellForRowAtIndexPath(ip)) out.push_back(rowText(*cell));
  }
  return out;
}

// Reads the whole table by scrolling to one row after another, then reveals the row that was first
// on show. That brings the row back into sight, not necessarily to the exact offset.
std::vector<std::string> Person::allRows(TableView& table) {
  auto keep = table.shared_from_this();
  window_->layoutIfNeeded();
  const std::vector<IndexPath> first = table.indexPathsForVisibleRows();
  std::vector<std::string> out;
  for (std::int64_t s = 0; s < table.numberOfSections(); ++s) {
    for (std::int64_t r = 0; r < table.numberOfRowsInSection(s); ++r) {
      (void)revealRow(table, {s, r});
      auto cell = table.cellForRowAtIndexPath({s, r});
      // A row without a cell still adds an empty string, so positions in the result match the
      // order of the rows.
      out.push_back(cell ? rowText(*cell) : std::string());
    }
  }
  // Back to where the reading began.
  if (!first.empty()) (void)revealRow(table, first.front());
  return out;
}

}  // namespace platform
