// The person: drives screens as someone holding the phone would, for tests and the application's
// headless tour. It finds views by accessibility identifier, label or title among what is visible in the
// window (front-most first), taps them with real touches through the window (so gesture recognisers,
// controls and tables react as they do to a finger), types into the focused input, picks table rows and
// picker rows, drags, pinches, long-presses, reads a table's rows as text, and waits for a condition for
// a bounded time while the main run loop runs. With a manual clock it moves the clock while it waits, so
// animations and long presses complete without real time passing. Like someone looking at the screen,
// it puts a finger down only once a screen moving in or out has arrived (the window takes no new touch
// before; see TouchHold).
// A person touches the window directly and sees the renderer's picture, unless a device is installed
// (the desktop window shell has one): then fingers and keys travel as desktop input through it, waits
// turn it, and screenshots are the pixels it shows.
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
#include "platform/uikit/table_view.h"
#include "platform/uikit/window.h"

namespace platform {

class Image;

// Where a person's fingers and eyes meet the screen. Each call answers false (or null) for what the
// device does not carry; the person then goes to the window directly.
class PersonDevice {
 public:
  enum class Key { Return, Backspace };
  virtual ~PersonDevice() = default;
  // Delivers one touch event and lets it be handled.
  virtual bool deliver(const Event& event) = 0;
  virtual bool typeText(const std::string& utf8) = 0;
  virtual bool pressKey(Key key) = 0;
  // Runs the main run loop with the device's own input until `condition` holds or `timeoutSeconds` passed.
  virtual bool runUntil(const std::function<bool()>& condition, double timeoutSeconds) = 0;
  // The picture shown now.
  virtual std::shared_ptr<Image> capture() = 0;
};

class Person {
 public:
  // `clock` (may be null): a manual clock the person advances while waiting; null waits in real time.
  explicit Person(std::shared_ptr<Window> window, std::shared_ptr<ManualClock> clock = nullptr);

  Window& window() const { return *window_; }
  // Null goes back to touching the window directly.
  void setDevice(std::shared_ptr<PersonDevice> device) { device_ = std::move(device); }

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

  // Touching. Each returns false when the target is not there or not reachable by a finger.
  bool tap(View& view);
  bool tapAt(Point windowPoint, int tapCount = 1);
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
  // Two fingers around the view's centre, spreading (scale > 1) or closing.
  bool pinch(View& view, double scale, int steps = 10);

  // Typing into the first responder (code point by code point, as the keyboard does).
  bool type(const std::string& text);
  bool typeInto(View& input, const std::string& text);
  bool deleteBackward(int count = 1);
  bool pressReturn();

  // Tables and pickers.
  bool selectRow(TableView& table, IndexPath indexPath);
  // The first row whose text contains `text` (scrolling through the table); false when none does.
  bool selectRowContaining(TableView& table, const std::string& text);
  bool deleteRow(TableView& table, IndexPath indexPath);
  bool selectPickerRow(PickerView& picker, std::int64_t row, std::size_t component = 0);
  // Each visible row's texts joined with " | ", top to bottom.
  std::vector<std::string> visibleRows(TableView& table) const;
  // Every row's texts, scrolling the table through (its offset is restored afterwards).
  std::vector<std::string> allRows(TableView& table);

  // Waiting: runs the main run loop (and moves a manual clock) until `condition` holds or `timeout`
  // seconds (of clock time with a manual clock, else real time) passed; whether it held. With a manual
  // clock each 0.05-second step also gives other threads a few real milliseconds to deliver their work.
  bool runUntil(const std::function<bool()>& condition, double timeoutSeconds = 5);
  // Lets pending work and animations finish: runs the loop (moving a manual clock by `seconds`).
  void settle(double seconds = 0.5);

 private:
  bool visit(const std::function<bool(View&)>& visitor) const;
  void send(std::vector<Touch> touches);
  void pump();
  // The main run loop (the device's, when one is installed) until `condition` or `timeoutSeconds`.
  bool loop(const std::function<bool()>& condition, double timeoutSeconds);
  double now() const;

  std::shared_ptr<Window> window_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<PersonDevice> device_;
  std::size_t nextFinger_ = 1;
};

// Text of a table row as the person reads it: the cell's texts joined with " | ".
std::string rowText(const TableViewCell& cell);

}  // namespace platform
