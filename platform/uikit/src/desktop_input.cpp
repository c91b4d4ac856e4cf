#include "platform/uikit/desktop_input.h"

#include <algorithm>

#include "platform/dispatch/clock.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/bar_items.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/focus.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/search_controller.h"
#include "platform/uikit/table_view.h"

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

// The Done button of the top screen's navigation bar, pressed; false when there is none to press.
bool pressDone(ViewController* top) {
  auto* nav = visibleNavigation(top);
  auto screen = nav ? nav->topViewController() : nullptr;
  if (!screen) return false;
  for (const auto& items : {screen->navigationItem().rightBarButtonItems, screen->navigationItem().leftBarButtonItems}) {
    for (const auto& item : items) {
      if (item && item->systemItem() == BarButtonSystemItem::Done && item->isEnabled()) {
        auto keep = screen;
        item->sendAction();
        return true;
      }
    }
  }
  return false;
}

template <typename T>
T* enclosing(View* view) {
  for (View* v = view; v; v = v->superview()) {
    if (auto* t = dynamic_cast<T*>(v)) return t;
  }
  return nullptr;
}

bool shown(const View& view) {
  for (const View* v = &view; v; v = v->superview()) {
    if (v->isHidden() || v->alpha() < 0.01) return false;
  }
  return true;
}

// Views whose keys come to them as the first responder's (typing, the picker's turning).
bool takesKeysAsResponder(View& view) {
  return dynamic_cast<TextField*>(&view) || dynamic_cast<TextView*>(&view) || dynamic_cast<PickerView*>(&view);
}

bool inChain(const std::vector<FocusStop>& chain, const View* view) {
  return view && std::any_of(chain.begin(), chain.end(), [view](const FocusStop& s) { return s.view == view; });
}

// Whether a stop at `a` comes before one at `b` in reading order (on an earlier line, or on the same
// line further left), as the chain orders them.
bool readsBefore(const Rect& a, const Rect& b) {
  if (a.minY() < b.minY()) return b.minY() >= a.midY() || a.minX() < b.minX();
  return a.minY() < b.midY() && a.minX() < b.minX();
}

// A shown search bar holding text, front-most first; null when none does.
SearchBar* searchWithText(View& view) {
  if (view.isHidden() || view.alpha() < 0.01) return nullptr;
  if (auto* bar = dynamic_cast<SearchBar*>(&view)) return bar->text().empty() ? nullptr : bar;
  const auto subviews = view.subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
    if (auto* bar = searchWithText(**it)) return bar;
  }
  return nullptr;
}

// Every shown table of the tree, front-most first.
void tables(View& view, std::vector<TableView*>& out) {
  if (view.isHidden() || view.alpha() < 0.01) return;
  const auto subviews = view.subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) tables(**it, out);
  if (auto* table = dynamic_cast<TableView*>(&view)) out.push_back(table);
}

// The alert (or action sheet) in front, when one is up: it has the keys.
AlertController* frontAlert(Window& window) {
  auto top = window.topViewController();
  auto* alert = dynamic_cast<AlertController*>(top.get());
  return alert && alert->isViewLoaded() ? alert : nullptr;
}

// The panel standing over the screen (the backdrop behind it shown and enabled), front-most first; null
// when none does.
PanelBackdrop* frontBackdrop(View& view) {
  if (view.isHidden() || view.alpha() < 0.01) return nullptr;
  const auto subviews = view.subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
    if (auto* found = frontBackdrop(**it)) return found;
  }
  auto* backdrop = dynamic_cast<PanelBackdrop*>(&view);
  return backdrop && backdrop->isEnabled() ? backdrop : nullptr;
}

// Whether `view` stands in front of the backdrop: inside a view its superview holds after it (the panel).
bool inFrontOf(const View& view, const PanelBackdrop& backdrop) {
  const View* parent = backdrop.superview();
  if (!parent) return false;
  const auto& siblings = parent->subviews();
  auto it = std::find_if(siblings.begin(), siblings.end(), [&](const auto& v) { return v.get() == &backdrop; });
  for (++it; it < siblings.end(); ++it) {
    if (view.isDescendantOfView(it->get())) return true;
  }
  return false;
}

// What the keys go to: the first responder, when it lies in the front-most screen (an alert, a sheet, a
// presented screen) and no view stands over it there (a panel's backdrop): a field behind types nothing,
// takes no paste and hears no Return or Escape.
Responder* keysHolder(Window& window) {
  Responder* responder = Responder::current();
  if (!responder) return nullptr;
  auto* view = dynamic_cast<View*>(responder);
  if (!view) return responder;
  auto top = window.topViewController();
  const bool inTop = top && top->isViewLoaded() && view->isDescendantOfView(top->view().get());
  for (auto behind = window.rootViewController(); !inTop && behind && behind != top;
       behind = behind->presentedViewController()) {
    if (behind->isViewLoaded() && view->isDescendantOfView(behind->view().get())) return nullptr;
  }
  if (top && top->isViewLoaded()) {
    if (PanelBackdrop* backdrop = frontBackdrop(*top->view()); backdrop && !inFrontOf(*view, *backdrop)) return nullptr;
  }
  const Rect shown = view->convertRectTo(view->bounds(), nullptr).intersection(window.bounds());
  if (shown.isEmpty()) return responder;
  View* hit = window.hitTest(shown.center());
  return !hit || hit == view || hit->isDescendantOfView(view) ? responder : nullptr;
}

}  // namespace

DesktopInput::DesktopInput(std::shared_ptr<Window> window) : window_(std::move(window)) {}

void DesktopInput::send(TouchPhase phase, std::initializer_list<Finger> fingers, int tapCount) {
  Event event;
  event.timestamp = Clock::current()->monotonic();
  for (const auto& finger : fingers) {
    Touch t;
    t.locationInWindow = finger.at;
    t.previousLocationInWindow = finger.previous;
    t.phase = phase;
    t.tapCount = std::max(1, tapCount);
    t.timestamp = event.timestamp;
    t.finger = finger.id;
    event.allTouches.push_back(t);
  }
  window_->sendEvent(event);
}

View* DesktopInput::hovered() const { return window_->hitTest(pointer_); }

void DesktopInput::pointerDown(Point p, Button button, int clicks) {
  requireMainThread("DesktopInput::pointerDown");
  auto keep = window_;
  if (wheelActive_) endWheel();
  pointer_ = p;
  // The mouse takes over from the keys: the ring goes, and Tab starts again from the first stop.
  FocusRing::hide();
  lastStop_.reset();
  // A click beside a popover or a menu closes it as Escape does, and goes no further.
  if (!pointerDown_ && closeOnClickOutside(p)) return;
  if (button == Button::Right) {
    // The menu of the row under the pointer.
    if (pointerDown_) return;
    View* hit = window_->hitTest(p);
    if (auto* table = enclosing<TableView>(hit)) (void)table->showRowMenu(table->convertPointFrom(p, nullptr));
    return;
  }
  if (button != Button::Left || pointerDown_) return;
  pointerDown_ = true;
  clicks_ = clicks;
  send(TouchPhase::Began, {{kMouseFinger, p, p}}, clicks_);
}

void DesktopInput::pointerMoved(Point p) {
  const Point previous = pointer_;
  pointer_ = p;
  if (!pointerDown_) return;  // hovering is nothing on a touch screen, but the Delete key finds its row
  send(TouchPhase::Moved, {{kMouseFinger, p, previous}}, clicks_);
}

void DesktopInput::pointerUp(Point p, Button button) {
  if (button != Button::Left || !pointerDown_) return;
  const Point previous = pointer_;
  pointer_ = p;
  pointerDown_ = false;
  send(TouchPhase::Ended, {{kMouseFinger, p, previous}}, clicks_);
}

void DesktopInput::wheel(Point p, double dy, bool pinch, double now) {
  requireMainThread("DesktopInput::wheel");
  if (pointerDown_ || dy == 0) return;
  auto keep = window_;
  pointer_ = p;
  if (!pinch && !wheelActive_) {
    // A picker under the pointer turns a row a notch (away from the person: the row above).
    if (auto* picker = enclosing<PickerView>(window_->hitTest(p))) {
      if (auto component = picker->componentAtPoint(picker->convertPointFrom(p, nullptr))) {
        picker->turn(dy > 0 ? -1 : 1, *component);
      }
      return;
    }
  }
  if (wheelActive_ && pinch != pinching_) endWheel();
  lastWheel_ = now;
  if (!wheelActive_) {
    wheelActive_ = true;
    pinching_ = pinch;
    wheelStart_ = wheelAt_ = p;
    if (pinch) {
      spread_ = kPinchStartSpread;
      const Point a{p.x - spread_ / 2, p.y}, b{p.x + spread_ / 2, p.y};
      send(TouchPhase::Began, {{kPinchFingerA, a, a}, {kPinchFingerB, b, b}});
    } else {
      send(TouchPhase::Began, {{kWheelFinger, p, p}});
    }
  }
  if (pinch) {
    const Point a0{wheelStart_.x - spread_ / 2, wheelStart_.y}, b0{wheelStart_.x + spread_ / 2, wheelStart_.y};
    spread_ *= dy > 0 ? kPinchStep : 1 / kPinchStep;
    send(TouchPhase::Moved, {{kPinchFingerA, {wheelStart_.x - spread_ / 2, wheelStart_.y}, a0},
                             {kPinchFingerB, {wheelStart_.x + spread_ / 2, wheelStart_.y}, b0}});
  } else {
    const Point previous = wheelAt_;
    wheelAt_.y += dy * kWheelStep;
    send(TouchPhase::Moved, {{kWheelFinger, wheelAt_, previous}});
  }
}

void DesktopInput::settle(double now) {
  if (wheelActive_ && now - lastWheel_ >= kWheelSettleSeconds) endWheel();
}

void DesktopInput::endWheel() {
  if (!wheelActive_) return;
  wheelActive_ = false;
  if (pinching_) {
    const Point a{wheelStart_.x - spread_ / 2, wheelStart_.y}, b{wheelStart_.x + spread_ / 2, wheelStart_.y};
    send(TouchPhase::Ended, {{kPinchFingerA, a, a}, {kPinchFingerB, b, b}});
  } else {
    send(TouchPhase::Ended, {{kWheelFinger, wheelAt_, wheelAt_}});
  }
}

void DesktopInput::text(const std::string& utf8) {
  requireMainThread("DesktopInput::text");
  auto keep = window_;
  Responder* responder = keysHolder(*window_);
  if (auto* editing = dynamic_cast<TextEditing*>(responder)) {
    (void)editing->insertText(utf8);
  } else if (utf8 == " ") {
    // Space without a text input to type into: the ringed control's press, else the play/pause key.
    key(Key::Space);
  }
}

bool DesktopInput::editingKey(Key key, Modifiers modifiers) {
  Responder* responder = keysHolder(*window_);
  auto* editing = dynamic_cast<TextEditing*>(responder);
  if (editing) {
    auto keep = dynamic_cast<View&>(*responder).shared_from_this();
    auto* box = dynamic_cast<TextView*>(responder);
    // What a text box does with its lines: Return breaks one, the arrows up and down go a line, Home and
    // End to the ends of the insertion point's line. A field has one line: Up and Down go to its ends.
    if (box) {
      switch (key) {
        case Key::Return: (void)box->insertText("\n"); return true;
        case Key::Up: box->moveLine(-1, modifiers.shift); return true;
        case Key::Down: box->moveLine(1, modifiers.shift); return true;
        case Key::Home: box->moveToLineStart(modifiers.shift); return true;
        case Key::End: box->moveToLineEnd(modifiers.shift); return true;
        default: break;
      }
    }
    switch (key) {
      case Key::Backspace: (void)editing->deleteBackward(); return true;
      case Key::Delete: (void)editing->deleteForward(); return true;
      case Key::Left: editing->moveCursor(-1, modifiers.shift); return true;
      case Key::Right: editing->moveCursor(1, modifiers.shift); return true;
      case Key::Up:
      case Key::Home: editing->moveToBeginning(modifiers.shift); return true;
      case Key::Down:
      case Key::End: editing->moveToEnd(modifiers.shift); return true;
      case Key::SelectAll: editing->selectAll(); return true;
      case Key::Copy: editing->copy(); return true;
      case Key::Cut: editing->cut(); return true;
      case Key::Paste: editing->paste(); return true;
      case Key::Tab: (void)moveFocus(modifiers.shift); return true;
      default: return false;
    }
  }
  if (auto* picker = dynamic_cast<PickerView*>(responder); picker && picker->window() == window_.get() && shown(*picker)) {
    auto keep = picker->shared_from_this();
    switch (key) {
      case Key::Up: picker->turn(-1, picker->focusedComponent()); return true;
      case Key::Down: picker->turn(1, picker->focusedComponent()); return true;
      case Key::Left: picker->focusComponent(-1); return true;
      case Key::Right: picker->focusComponent(1); return true;
      default: return false;
    }
  }
  return false;
}

std::vector<FocusStop> DesktopInput::chain() const {
  // The front-most screen only: a sheet, popover or alert has the keys while it is up.
  auto top = window_->topViewController();
  if (!top || !top->isViewLoaded()) return {};
  auto stops = focusChain(*top->view());
  // A panel standing over the screen (a picker sheet, a floating panel) has the keys alone, as an alert.
  if (PanelBackdrop* backdrop = frontBackdrop(*top->view())) {
    std::erase_if(stops, [backdrop](const FocusStop& s) { return !inFrontOf(*s.view, *backdrop); });
  }
  return stops;
}

View* DesktopInput::keyFocus() const {
  const auto stops = chain();
  auto* responder = dynamic_cast<View*>(keysHolder(*window_));
  if (inChain(stops, responder)) return responder;
  View* ringed = FocusRing::owner();
  return inChain(stops, ringed) ? ringed : nullptr;
}

std::optional<std::size_t> DesktopInput::nextStop(const std::vector<FocusStop>& stops, const View* current,
                                                  bool backwards) const {
  if (stops.empty()) return std::nullopt;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    if (stops[i].view == current) return backwards ? (i + stops.size() - 1) % stops.size() : (i + 1) % stops.size();
  }
  // The stop the keys were on left the chain while its screen stayed (a search's Cancel that shows only
  // while the field is typed in, a button turned off): the ring goes on from where it was.
  View* ringed = FocusRing::owner();
  const bool sameScreen = ringed && ringed->window() == window_.get() && ringed->superview() && shown(*ringed->superview());
  if (lastStop_ && sameScreen) {
    for (std::size_t i = 0; i < stops.size(); ++i) {
      const std::size_t at = backwards ? stops.size() - 1 - i : i;
      if (backwards ? readsBefore(stops[at].frame, *lastStop_) : readsBefore(*lastStop_, stops[at].frame)) return at;
    }
  }
  return backwards ? stops.size() - 1 : 0;
}

bool DesktopInput::moveFocus(bool backwards) {
  auto stops = chain();
  const View* current = keyFocus();
  auto next = nextStop(stops, current, backwards);
  if (!next) return false;
  if (!takesKeysAsResponder(*stops[*next].view)) {
    if (auto* holder = dynamic_cast<View*>(Responder::current()); holder && holder->window() == window_.get()) {
      // What typed or turned gives the keys up, so Space and Return reach the stop with the ring. That
      // may change the screen (a search's Cancel goes with the typing): the next stop is found again,
      // from the one the keys leave.
      auto keep = holder->shared_from_this();
      (void)holder->resignFirstResponder();
      window_->layoutIfNeeded();
      stops = chain();
      next = nextStop(stops, current, backwards);
      if (!next) return false;
    }
  }
  View& stop = *stops[*next].view;
  auto keep = stop.shared_from_this();
  if (takesKeysAsResponder(stop) && !stop.isFirstResponder() && !stop.becomeFirstResponder()) return false;
  View* around = stop.keyFocusRingView();
  FocusRing::show(stop, around ? *around : stop);
  lastStop_ = stops[*next].frame;
  return true;
}

bool DesktopInput::focusedStopKey(Key key) {
  if (key != Key::Return && key != Key::Space && key != Key::Left && key != Key::Right && key != Key::Up &&
      key != Key::Down) {
    return false;
  }
  View* ringed = FocusRing::owner();
  if (!ringed || ringed != keyFocus() || takesKeysAsResponder(*ringed)) return false;
  auto keep = ringed->shared_from_this();
  switch (key) {
    case Key::Return:
    case Key::Space: return ringed->keyActivate();
    case Key::Left: return ringed->keyMove(-1, 0);
    case Key::Right: return ringed->keyMove(1, 0);
    case Key::Up: return ringed->keyMove(0, -1);
    case Key::Down: return ringed->keyMove(0, 1);
    default: return false;
  }
}

bool DesktopInput::closeOnClickOutside(Point p) {
  auto top = window_->topViewController();
  // Not while it is still arriving: no click reaches the screens then.
  if (window_->isHoldingTouches()) return false;
  if (!top || !top->isViewLoaded() || !top->presentingViewController() || top->isBeingDismissed()) return false;
  View* panel = nullptr;
  auto* alert = dynamic_cast<AlertController*>(top.get());
  if (top->popoverPresentationController() && DeviceInfo::current().idiom == UserInterfaceIdiom::Pad) {
    panel = top->view().get();
  } else if (alert && alert->preferredStyle() == AlertControllerStyle::ActionSheet) {
    panel = alert->panelView();
  }
  if (!panel || panel->convertRectTo(panel->bounds(), nullptr).contains(p)) return false;
  auto keep = top;
  closeFront(top);
  return true;
}

bool DesktopInput::returnKey() {
  auto top = window_->topViewController();
  auto* alert = dynamic_cast<AlertController*>(top.get());
  if (auto* field = dynamic_cast<TextField*>(keysHolder(*window_))) {
    auto keep = field->shared_from_this();
    // A field of an alert: its Return is the alert's default button.
    if (!(alert && alert->isViewLoaded() && field->isDescendantOfView(alert->view().get()))) {
      // A field nobody listens to for its Return is part of a form: Return is the form's Done.
      const bool heard = field->delegate() || field->actionCount(EditingDidEndOnExit | PrimaryActionTriggered) > 0;
      field->returnKey();
      if (!heard) (void)pressDone(top.get());
      return true;
    }
  }
  if (!alert) return false;
  auto keep = top;
  std::shared_ptr<AlertAction> chosen = alert->preferredAction;
  if (!chosen) {
    // The one action that neither backs out (by its role, whatever its style) nor destroys; none when
    // there are several.
    const auto cancelling = alert->cancellingAction();
    for (const auto& a : alert->actions()) {
      if (a->style() != AlertActionStyle::Default || a == cancelling) continue;
      if (chosen) return false;
      chosen = a;
    }
  }
  if (!chosen || !chosen->isEnabled()) return false;
  alert->tapAction(chosen);
  return true;
}

void DesktopInput::closeFront(const std::shared_ptr<ViewController>& top) {
  // An alert or action sheet: the action that backs out of it runs (by its role, whatever its style);
  // one with a single action (an "OK") runs that, as its only way out; one with several and none that
  // backs out stays for a choice.
  if (auto* alert = dynamic_cast<AlertController*>(top.get())) {
    if (auto cancelling = alert->cancellingAction()) return alert->tapAction(cancelling);
    if (alert->actions().size() == 1) alert->tapAction(alert->actions().front());
    return;
  }
  // Another presented screen (a popover): a panel of its own that closes for Escape, else it goes.
  if (offerEscape(*top->view())) return;
  top->dismissViewControllerAnimated(true);
}

void DesktopInput::escape() {
  auto top = window_->topViewController();
  // A search ends, cleared (not one behind an alert: the alert has the keys).
  if (auto* field = dynamic_cast<TextField*>(keysHolder(*window_))) {
    if (auto* bar = enclosing<SearchBar>(field)) {
      auto keep = bar->shared_from_this();
      bar->cancelButtonClicked();
      return;
    }
  }
  if (dynamic_cast<AlertController*>(top.get())) return closeFront(top);
  // A row's Delete button hides.
  std::vector<TableView*> shownTables;
  tables(*window_, shownTables);
  for (auto* table : shownTables) {
    if (table->hideDeleteButton()) return;
  }
  // A search shown with its text (its field left after Return): it ends, cleared.
  if (top && top->isViewLoaded()) {
    if (auto* bar = searchWithText(*top->view())) {
      auto keep = bar->shared_from_this();
      bar->cancelButtonClicked();
      return;
    }
  }
  // Only the top-most thing closes: a panel standing over the screen first, else the screen.
  if (top && top->isViewLoaded() && offerEscape(*top->view())) return;
  if (auto* nav = visibleNavigation(top.get()); nav && nav->viewControllers().size() > 1) {
    nav->popViewControllerAnimated(true);
  } else if (top && top->presentingViewController()) {
    top->dismissViewControllerAnimated(true);
  }
}

TableView* DesktopInput::ringedTable() const {
  auto* table = dynamic_cast<TableView*>(FocusRing::owner());
  return table && table == keyFocus() ? table : nullptr;
}

bool DesktopInput::deleteKey() {
  std::vector<TableView*> shownTables;
  tables(*window_, shownTables);
  // The row whose Delete button shows, then the ringed row, then the table under the pointer.
  for (auto* table : shownTables) {
    if (table->rowShowingDeleteButton()) return table->deleteRowByKey(std::nullopt);
  }
  if (auto* table = ringedTable()) {
    auto keep = table->shared_from_this();
    return table->deleteRowByKey(std::nullopt);
  }
  if (auto* table = enclosing<TableView>(hovered())) {
    auto keep = table->shared_from_this();
    return table->deleteRowByKey(table->convertPointFrom(pointer_, nullptr));
  }
  return false;
}

bool DesktopInput::menuKey() {
  auto* table = ringedTable();
  if (!table) return false;
  auto keep = table->shared_from_this();
  (void)table->keyFocusRingView();  // settles the key row
  return table->keyRow() && table->showRowMenu(*table->keyRow());
}

void DesktopInput::key(Key key, Modifiers modifiers) {
  requireMainThread("DesktopInput::key");
  auto keep = window_;
  if (editingKey(key, modifiers)) return;
  // The control with the ring: Return and Space act on it, the arrows move within it.
  if (focusedStopKey(key)) return;
  // Space is the play/pause key only when no alert is up, and no stop with the ring (a rating that takes
  // the arrows only) has the keys: a key meant for what the ring is on reaches nothing else.
  if (key == Key::Space && (frontAlert(*window_) || (FocusRing::owner() && FocusRing::owner() == keyFocus()))) return;
  switch (key) {
    case Key::Return:
      if (returnKey()) return;
      break;
    case Key::Escape: escape(); return;
    case Key::Delete:
      if (deleteKey()) return;
      break;
    case Key::Menu: (void)menuKey(); return;
    case Key::Tab: (void)moveFocus(modifiers.shift); return;
    case Key::Rotate: {
      Device& device = Device::current();
      device.setOrientation(isLandscape(device.orientation()) ? DeviceOrientation::Portrait
                                                              : DeviceOrientation::LandscapeLeft);
      return;
    }
    default: break;
  }
  if (commandKeys_) (void)commandKeys_(key);
}

}  // namespace platform
