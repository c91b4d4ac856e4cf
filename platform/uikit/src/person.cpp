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
constexpr const char* kRowSeparator = " | ";

// Decodes UTF-8 into code points as strings (the keyboard sends one at a time).
std::vector<std::string> codePoints(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}
}  // namespace

std::string rowText(const TableViewCell& cell) {
  std::string out;
  for (const auto& t : cell.displayedTexts()) out += (out.empty() ? "" : kRowSeparator) + t;
  return out;
}

Person::Person(std::shared_ptr<Window> window, std::shared_ptr<ManualClock> clock)
    : window_(std::move(window)), clock_(std::move(clock)) {}

double Person::now() const { return Clock::current()->monotonic(); }

bool Person::loop(const std::function<bool()>& condition, double timeoutSeconds) {
  if (device_) return device_->runUntil(condition, timeoutSeconds);
  return RunLoop::main().runUntil(condition, timeoutSeconds);
}

void Person::pump() {
  auto done = std::make_shared<bool>(false);
  DispatchQueue::main()->async([done] { *done = true; });
  loop([&] { return *done; }, 5);
  window_->layoutIfNeeded();
}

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
  for (double waited = 0;; waited += kStep) {
    pump();
    if (condition()) return true;
    if (waited >= timeoutSeconds) return false;
    // A short real slice lets work of other threads (network answers) arrive before the clock moves on.
    loop([&] {
      window_->layoutIfNeeded();
      return condition();
    }, kRealSlice);
    if (condition()) return true;
    clock_->advance(kStep);
  }
}

void Person::settle(double seconds) {
  if (clock_) {
    for (double t = 0; t < seconds; t += kStep) {
      pump();
      clock_->advance(kStep);
    }
    pump();
    pump();
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  loop([&] { return std::chrono::steady_clock::now() >= until; }, seconds + 1);
  window_->layoutIfNeeded();
}

bool Person::isVisible(const View& view) const {
  if (view.window() != window_.get()) return false;
  for (const View* v = &view; v; v = v->superview()) {
    if (v->isHidden() || v->alpha() < 0.01) return false;
  }
  const Rect inWindow = view.convertRectTo(view.bounds(), nullptr);
  return inWindow.intersects(window_->bounds()) || view.bounds().isEmpty();
}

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

void Person::send(std::vector<Touch> touches) {
  // A person puts a finger on a screen once it has arrived, not while it slides in or out.
  const bool begins = std::any_of(touches.begin(), touches.end(), [](const Touch& t) { return t.phase == TouchPhase::Began; });
  if (begins && window_->isHoldingTouches()) runUntil([&] { return !window_->isHoldingTouches(); }, kTransitionWait);
  Event e;
  e.timestamp = now();
  for (auto& t : touches) t.timestamp = e.timestamp;
  e.allTouches = std::move(touches);
  if (device_ && device_->deliver(e)) return;
  window_->sendEvent(e);
}

bool Person::tapAt(Point p, int tapCount) {
  requireMainThread("Person::tapAt");
  auto keepWindow = window_;
  if (!window_->hitTest(p)) return false;
  const std::size_t finger = nextFinger_++;
  Touch t;
  t.locationInWindow = p;
  t.previousLocationInWindow = p;
  t.finger = finger;
  t.tapCount = tapCount;
  t.phase = TouchPhase::Began;
  send({t});
  t.phase = TouchPhase::Ended;
  send({t});
  pump();
  return true;
}

bool Person::tap(View& view) {
  if (!isVisible(view)) return false;
  auto keep = view.shared_from_this();
  // The centre of the part of the view that is on the screen.
  Rect r = view.convertRectTo(view.bounds(), nullptr).intersection(window_->bounds());
  if (r.isNull()) return false;
  const Point p = r.center();
  View* hit = window_->hitTest(p);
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

std::shared_ptr<AlertController> Person::topAlert() const {
  auto top = window_->topViewController();
  return std::dynamic_pointer_cast<AlertController>(top);
}

bool Person::tapAlertAction(const std::string& title) {
  auto alert = topAlert();
  if (!alert) return false;
  for (const auto& a : alert->actions()) {
    if (a->title() != title) continue;
    auto button = alert->buttonForAction(a.get());
    if (button && isVisible(*button) && tap(*button)) return true;
    return alert->tapActionWithTitle(title);
  }
  return false;
}

bool Person::longPress(View& view, double seconds) {
  if (!isVisible(view)) return false;
  auto keep = view.shared_from_this();
  const Point p = view.convertPointTo(Point{view.bounds().midX(), view.bounds().midY()}, nullptr);
  Touch t;
  t.locationInWindow = p;
  t.previousLocationInWindow = p;
  t.finger = nextFinger_++;
  t.phase = TouchPhase::Began;
  send({t});
  const double until = now() + seconds;
  runUntil([&] { return now() >= until; }, seconds + 1);
  t.phase = TouchPhase::Ended;
  send({t});
  pump();
  return true;
}

bool Person::drag(View& view, Point from, Point to, int steps) {
  if (!isVisible(view)) return false;
  auto keep = view.shared_from_this();
  steps = std::max(1, steps);
  const Point a = view.convertPointTo(from, nullptr);
  const Point b = view.convertPointTo(to, nullptr);
  Touch t;
  t.finger = nextFinger_++;
  t.locationInWindow = a;
  t.previousLocationInWindow = a;
  t.phase = TouchPhase::Began;
  send({t});
  for (int i = 1; i <= steps; ++i) {
    if (clock_) clock_->advance(kTouchInterval);
    t.previousLocationInWindow = t.locationInWindow;
    t.locationInWindow = {a.x + (b.x - a.x) * i / steps, a.y + (b.y - a.y) * i / steps};
    t.phase = TouchPhase::Moved;
    send({t});
  }
  t.phase = TouchPhase::Ended;
  send({t});
  pump();
  return true;
}

bool Person::scroll(ScrollView& view, double dy) {
  if (!isVisible(view)) return false;
  auto keep = view.shared_from_this();
  const Rect b = view.bounds();
  const double x = b.midX();
  // Where a finger reaches the scroll view itself: another view over it (a bar, a mini player) would
  // take the touch instead.
  const auto reaches = [&](double y) {
    View* hit = window_->hitTest(view.convertPointTo(Point{x, y}, nullptr));
    return hit && (hit == &view || hit->isDescendantOfView(&view));
  };
  // Start away from the edge the finger travels towards, on the nearest point it reaches from there.
  constexpr int kTries = 16;
  std::optional<double> startY;
  for (int i = 0; i <= kTries && !startY; ++i) {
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
  view.removeObserver(token);
  return moved || view.contentOffset() != before;
}

bool Person::pinch(View& view, double scale, int steps) {
  if (!isVisible(view) || scale <= 0) return false;
  auto keep = view.shared_from_this();
  steps = std::max(1, steps);
  const Point c = view.convertPointTo(Point{view.bounds().midX(), view.bounds().midY()}, nullptr);
  const double start = 40;
  Touch t1, t2;
  t1.finger = nextFinger_++;
  t2.finger = nextFinger_++;
  auto place = [&](double spread) {
    t1.previousLocationInWindow = t1.locationInWindow;
    t2.previousLocationInWindow = t2.locationInWindow;
    t1.locationInWindow = {c.x - spread / 2, c.y};
    t2.locationInWindow = {c.x + spread / 2, c.y};
  };
  place(start);
  t1.phase = t2.phase = TouchPhase::Began;
  send({t1, t2});
  for (int i = 1; i <= steps; ++i) {
    if (clock_) clock_->advance(kTouchInterval);
    place(start * (1 + (scale - 1) * i / steps));
    t1.phase = t2.phase = TouchPhase::Moved;
    send({t1, t2});
  }
  t1.phase = t2.phase = TouchPhase::Ended;
  send({t1, t2});
  pump();
  return true;
}

bool Person::type(const std::string& text) {
  Responder* first = Responder::current();
  if (device_ && (dynamic_cast<TextField*>(first) || dynamic_cast<TextView*>(first)) && device_->typeText(text)) {
    pump();
    return true;
  }
  for (const auto& ch : codePoints(text)) {
    first = Responder::current();
    if (auto* field = dynamic_cast<TextField*>(first)) field->insertText(ch);
    else if (auto* view = dynamic_cast<TextView*>(first)) view->insertText(ch);
    else return false;
  }
  pump();
  return first != nullptr;
}

bool Person::typeInto(View& input, const std::string& text) {
  if (auto* bar = dynamic_cast<SearchBar*>(&input)) {
    if (!bar->becomeFirstResponder()) return false;
  } else if (!input.isFirstResponder()) {
    if (!tap(input) || !input.isFirstResponder()) {
      if (!input.becomeFirstResponder()) return false;
    }
  }
  return type(text);
}

bool Person::deleteBackward(int count) {
  for (int i = 0; i < count; ++i) {
    Responder* first = Responder::current();
    const bool input = dynamic_cast<TextField*>(first) || dynamic_cast<TextView*>(first);
    if (input && device_ && device_->pressKey(PersonDevice::Key::Backspace)) continue;
    if (auto* field = dynamic_cast<TextField*>(first)) field->deleteBackward();
    else if (auto* view = dynamic_cast<TextView*>(first)) view->deleteBackward();
    else return false;
  }
  pump();
  return true;
}

bool Person::pressReturn() {
  auto* field = dynamic_cast<TextField*>(Responder::current());
  if ((field || dynamic_cast<TextView*>(Responder::current())) && device_ &&
      device_->pressKey(PersonDevice::Key::Return)) {
    pump();
    return true;
  }
  if (auto* view = dynamic_cast<TextView*>(Responder::current())) {
    view->insertText("\n");
    pump();
    return true;
  }
  if (!field) return false;
  field->returnKey();
  pump();
  return true;
}

bool Person::selectRow(TableView& table, IndexPath ip) {
  auto keep = table.shared_from_this();
  if (ip.section >= table.numberOfSections() || ip.row >= table.numberOfRowsInSection(ip.section)) table.reloadData();
  if (ip.section < 0 || ip.section >= table.numberOfSections() || ip.row < 0 || ip.row >= table.numberOfRowsInSection(ip.section)) {
    return false;
  }
  table.scrollToRowAtIndexPath(ip, TableViewScrollPosition::None, false);
  window_->layoutIfNeeded();
  auto cell = table.cellForRowAtIndexPath(ip);
  if (!cell) return false;
  // Tap the row itself (its content may hold buttons of its own).
  const Rect r = table.rectForRowAtIndexPath(ip);
  const Rect visible = r.intersection(table.bounds());
  if (visible.isNull()) return false;
  const Point p = table.convertPointTo(Point{std::min(visible.maxX() - 1, visible.minX() + 2), visible.midY()}, nullptr);
  View* hit = window_->hitTest(p);
  if (!hit || !hit->isDescendantOfView(cell.get()) || dynamic_cast<Control*>(hit)) {
    table.userSelectRowAtIndexPath(ip);
    pump();
    return true;
  }
  return tapAt(p);
}

bool Person::selectRowContaining(TableView& table, const std::string& text) {
  auto keep = table.shared_from_this();
  table.layoutIfNeeded();
  for (std::int64_t s = 0; s < table.numberOfSections(); ++s) {
    for (std::int64_t r = 0; r < table.numberOfRowsInSection(s); ++r) {
      table.scrollToRowAtIndexPath({s, r}, TableViewScrollPosition::None, false);
      auto cell = table.cellForRowAtIndexPath({s, r});
      if (cell && rowText(*cell).find(text) != std::string::npos) return selectRow(table, {s, r});
    }
  }
  return false;
}

bool Person::deleteRow(TableView& table, IndexPath ip) {
  auto keep = table.shared_from_this();
  const bool done = table.userCommitEditingStyle(TableViewCellEditingStyle::Delete, ip);
  pump();
  return done;
}

bool Person::selectPickerRow(PickerView& picker, std::int64_t row, std::size_t component) {
  if (!isVisible(picker) || component >= picker.numberOfComponents()) return false;
  picker.userSelectRow(row, component);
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

std::vector<std::string> Person::allRows(TableView& table) {
  auto keep = table.shared_from_this();
  table.layoutIfNeeded();
  const Point saved = table.contentOffset();
  std::vector<std::string> out;
  for (std::int64_t s = 0; s < table.numberOfSections(); ++s) {
    for (std::int64_t r = 0; r < table.numberOfRowsInSection(s); ++r) {
      table.scrollToRowAtIndexPath({s, r}, TableViewScrollPosition::None, false);
      auto cell = table.cellForRowAtIndexPath({s, r});
      out.push_back(cell ? rowText(*cell) : std::string());
    }
  }
  table.setContentOffset(saved);
  return out;
}

}  // namespace platform
