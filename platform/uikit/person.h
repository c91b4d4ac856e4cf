// The person: drives screens as someone at the desktop window would, for tests and the application's
// headless tour. It finds views by accessibility identifier, label or title among what is visible in the
// window (front-most first), and does everything else with the desktop's own events fed to the window's
// input translation (DesktopInput, the one the window shell uses): clicks and double clicks, drags and
// long presses with the left button, right clicks, the wheel (Ctrl + wheel pinches), typed text and
// keys. So a table row is deleted by dragging it left and clicking its Delete button, a picker row is
// chosen with the wheel, a row out of sight is brought in with the wheel, and a step the window cannot
// do does not exist. It reads a table's rows as text and waits for a condition for a bounded time
// while the main run loop runs. With a manual clock it moves the clock while it waits, so animations
// and long presses complete without real time passing. Like someone looking at the screen, it presses
// the button only once a screen moving in or out has arrived (the window takes no new touch before;
// see TouchHold).
// Without a device the events go straight to a translation of the person's own over the window, and it
// sees the renderer's picture; with one installed (the desktop window shell has one) they travel as
// desktop events through it, waits turn it, and screenshots are the pixels it shows.
// Holds the window it drives; main thread only (it pumps the main run loop).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/desktop_input.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/window.h"

namespace platform {

class Image;

// Where a person's hands and eyes meet the screen: the desktop's events, each handled before the call
// returns.
class PersonDevice {
 public:
  using Button = DesktopInput::Button;
  using Key = DesktopInput::Key;
  using Modifiers = DesktopInput::Modifiers;
  virtual ~PersonDevice() = default;
  virtual void pointerDown(Point p, Button button, int clicks) = 0;
  virtual void pointerMoved(Point p, bool leftHeld) = 0;
  virtual void pointerUp(Point p, Button button) = 0;
  // One event of `notches` (positive: away from the person); `pinch` with Ctrl held.
  virtual void wheel(Point p, int notches, bool pinch) = 0;
  // Lets a wheel gesture under way end, as the wheel held still does.
  virtual void settleWheel() = 0;
  virtual void key(Key key, Modifiers modifiers) = 0;
  virtual void text(const std::string& utf8) = 0;
  // Runs the main run loop with the device's own input until `condition` holds or `timeoutSeconds` passed.
  virtual bool runUntil(const std::function<bool()>& condition, double timeoutSeconds) = 0;
  // The picture shown now (null: the renderer's).
  virtual std::shared_ptr<Image> capture() = 0;
};

class Person {
 public:
  // `clock` (may be null): a manual clock the person advances while waiting; null waits in real time.
  explicit Person(std::shared_ptr<Window> window, std::shared_ptr<ManualClock> clock = nullptr);

  ~Person();
  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;

  Window& window() const { return *window_; }
  // Null goes back to the person's own translation over the window.
  void setDevice(std::shared_ptr<PersonDevice> device);

  // Finding (visible views only; front-most first). Null when none matches.
  std::shared_ptr<View> findByIdentifier(const std::string& identifier) const;
  std::shared_ptr<View> findByLabel(const std::string& label) const;
  // Buttons by their current title, labels by their text.
  std::shared_ptr<View> findByTitle(const std::string& title) const;
  template <typename T>
  std::shared_ptr<T> findByIdentifierAs(const std::string& identifier) const {
    return std::dynamic_pointer_cast<T>(findByIdentifier(identifier));
  }
  // Every visible view of a type, front-most first.
  template <typename T>
  std::vector<std::shared_ptr<T>> findAll() const {
    std::vector<std::shared_ptr<T>> out;
    visit([&](View& v) {
      if (auto* t = dynamic_cast<T*>(&v)) out.push_back(std::static_pointer_cast<T>(t->shared_from_this()));
      return false;
    });
    return out;
  }
  bool isVisible(const View& view) const;
  // What the person sees, as a PNG file (the renderer's picture at the screen's scale; 0: its scale).
  [[nodiscard]] bool saveScreenshot(const std::string& path, double scale = 0) const;

  // Clicking. Each returns false when the target is not there or not reachable by the pointer.
  bool tap(View& view);
  // `tapCount` clicks at one place (2: a double click).
  bool tapAt(Point windowPoint, int tapCount = 1);
  // The right button on the view (its centre) or at a point.
  bool rightClick(View& view);
  bool rightClickAt(Point windowPoint);
  // The pointer resting over a point (nothing pressed).
  void hover(Point windowPoint);
  // The wheel turned by `notches` over a point (positive: away from the person), then held still.
  bool wheelAt(Point windowPoint, int notches);
  bool tapIdentifier(const std::string& identifier);
  bool tapLabel(const std::string& label);
  bool tapTitle(const std::string& title);
  // The action of the top-most alert or action sheet with this title.
  bool tapAlertAction(const std::string& title);
  std::shared_ptr<AlertController> topAlert() const;
  bool longPress(View& view, double seconds);
  // A finger from `from` to `to` (the view's coordinates) in `steps` moves.
  bool drag(View& view, Point from, Point to, int steps = 10);
  // Scrolls a scroll view by dragging its content up by `dy` points (negative: down), the finger put
  // where it reaches the scroll view (not on a view over it). False when no point reaches it or the
  // content did not move.
  bool scroll(ScrollView& view, double dy);
  // Ctrl + wheel over the view's centre, spreading (scale > 1) or closing by the notches nearest `scale`
  // (`steps` is ignored: a notch is the wheel's step).
  bool pinch(View& view, double scale, int steps = 10);

  // Typing into the focused text input (false when none has the focus).
  bool type(const std::string& text);
  // Clicks the input (a search bar's field), goes to the end of its text (End) and types; false when
  // the click did not focus it.
  bool typeInto(View& input, const std::string& text);
  bool deleteBackward(int count = 1);
  bool pressReturn();
  // Any key the window translates (the editing keys, Escape, Delete, the arrows, Ctrl+A/C/X/V).
  void pressKey(DesktopInput::Key key, DesktopInput::Modifiers modifiers = {});

  // Tables and pickers. A row out of sight is brought in with the wheel first.
  bool revealRow(TableView& table, IndexPath indexPath);
  // A click on the row (away from controls in it).
  bool selectRow(TableView& table, IndexPath indexPath);
  // The first row whose text contains `text` (wheeling through the table); false when none does.
  bool selectRowContaining(TableView& table, const std::string& text);
  // The row dragged left and its Delete button clicked; false when no Delete button came.
  bool deleteRow(TableView& table, IndexPath indexPath);
  // In editing mode: the row's reorder handle dragged to where `to` is shown; false when it shows none.
  bool moveRow(TableView& table, IndexPath from, IndexPath to);
  // The picker's component turned by the wheel to `row`.
  bool selectPickerRow(PickerView& picker, std::int64_t row, std::size_t component = 0);
  // Each visible row's texts joined with " | ", top to bottom.
  std::vector<std::string> visibleRows(TableView& table) const;
  // Every row's texts, scrolling the table through with the wheel, then back to the first row shown.
  std::vector<std::string> allRows(TableView& table);

  // Waiting: runs the main run loop (and moves a manual clock) until `condition` holds or `timeout`
  // seconds passed; whether it held. With a manual clock each 0.05-second step also gives other threads
  // a few real milliseconds to deliver their work, and once the clock has moved by `timeout` the wait
  // goes on with the clock standing until `timeout` real seconds have passed too.
  bool runUntil(const std::function<bool()>& condition, double timeoutSeconds = 5);
  // Lets pending work and animations finish: runs the loop (moving a manual clock by `seconds`).
  void settle(double seconds = 0.5);

 private:
  bool visit(const std::function<bool(View&)>& visitor) const;
  PersonDevice& device();
  bool dragInWindow(Point from, Point to, int steps);
  // Waits for a screen on its way in or out to arrive, as someone does before pressing a button.
  void awaitArrival();
  // The point of the row a click reaches (not a control in it), if any.
  std::optional<Point> rowPoint(TableView& table, IndexPath indexPath);
  bool textInputFocused() const;
  void pump();
  // The main run loop (the device's, when one is installed) until `condition` or `timeoutSeconds`.
  bool loop(const std::function<bool()>& condition, double timeoutSeconds);
  double now() const;

  std::shared_ptr<Window> window_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<PersonDevice> device_;
  std::shared_ptr<PersonDevice> own_;  // the person's translation over the window, made on first use
};

// Text of a table row as the person reads it: the cell's texts joined with " | ".
std::string rowText(const TableViewCell& cell);

}  // namespace platform
