// A real X server and the built executable in it, for tests and benchmarks that look at the running
// application from outside: an Xvfb server started for one user (display number through -displayfd),
// child processes with their own environment (standard error kept in a file), the top-level window found
// by its name, its pixels read back with Xlib, clicks and keys through the X test extension, and the
// processor time a child used (from /proc).
// Every process started here is stopped by its own process id when its owner goes. Not thread-safe: one
// thread drives one session.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/spawn.h"

// Xlib's types, declared here so that users that do not talk to X themselves (and whose own names clash
// with Xlib's macros) need not include it.
struct _XDisplay;
struct _XImage;

namespace xsession {

using Display = ::_XDisplay;
using WindowId = unsigned long;  // Xlib's Window (an XID)

inline constexpr double kWaitSeconds = 60;

// Waits (bounded) for a condition, looking again every few milliseconds: the other side is another
// process, with no run loop of ours to pump.
bool eventually(const std::function<bool()>& condition, double seconds = kWaitSeconds);

// A child process with its own environment; stopped by its id (SIGTERM, then SIGKILL) when it goes. It is
// started and judged by the kit (tests/support/spawn.h): a sanitizer's report or a signal other than
// the stop's fails the test.
class ChildProcess {
 public:
  // `args[0]` is the program's path; `overrides` replace or add environment variables, `removed` drop them.
  ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& overrides,
               const std::vector<std::string>& removed = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return child_ && child_->started(); }
  // Its process id while it runs, else 0.
  pid_t pid() const;
  // The exit status once the child ended by itself within the wait; nothing otherwise.
  std::optional<int> wait(double seconds);
  // Sends `signal` through the kit, so that an end by it is no fault (SIGTERM: a quit).
  void signal(int signal);
  void stop();
  // What the child wrote to standard error so far.
  std::string errorOutput() const;

 private:
  std::optional<testspawn::Child> child_;
};

// An X server for one user, started with -displayfd; its output goes nowhere.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "1280x1024x24");
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }
  pid_t pid() const;
  // A connection of this process to the server (made on first use), whose errors are ignored: a window
  // dropped while the tree is walked is gone by the time its name is asked for.
  Display* connection();

 private:
  std::optional<testspawn::Child> server_;
  std::string name_;
  Display* display_ = nullptr;
};

// The screen's root window, where every search for a window starts.
WindowId rootWindow(Display* display);
// The top-level window whose name is `title`, searched through the whole tree; 0 when there is none.
WindowId findWindow(Display* display, WindowId from, const std::string& title);

struct Pixel {
  int r, g, b;
};

// The window's pixels as shown now; empty (not valid, 0 x 0) when the window gave no image.
class WindowPicture {
 public:
  WindowPicture(Display* display, WindowId window);
  ~WindowPicture();
  WindowPicture(const WindowPicture&) = delete;
  WindowPicture& operator=(const WindowPicture&) = delete;

  bool valid() const { return image_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Outside the picture, or when it is empty, a colour no pixel has (-256 each).
  Pixel at(int x, int y) const;
  // The picture as a PPM file (kept beside a failing test's output for a look).
  void save(const std::string& path) const;
  // Whether any pixel of the rectangle is close to `colour`.
  bool contains(int x0, int y0, int x1, int y1, Pixel colour, int tolerance = 24) const;

 private:
  ::_XImage* image_ = nullptr;
  int width_ = 0, height_ = 0;
};

// Where the window lies on the screen (its top-left corner in root coordinates) and how large it is.
struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
};
Placement placement(Display* display, WindowId window);

// A click of the first button at the window's point.
void click(Display* display, WindowId window, int x, int y);
// A click of the third (right) button at the window's point.
void rightClick(Display* display, WindowId window, int x, int y);
// The pointer moved to the window's point, nothing pressed.
void moveTo(Display* display, WindowId window, int x, int y);
// The first button pressed at one point, moved in `steps` moves to the other, and released there.
void drag(Display* display, WindowId window, int x0, int y0, int x1, int y1, int steps = 12);
// The wheel turned by `notches` over the window's point (positive: away from the person, the fourth
// button), one event a notch.
void wheel(Display* display, WindowId window, int x, int y, int notches);
// The left Control key pressed down (held until released) or released.
void holdControl(Display* display, bool down);
// A key pressed and released (with Control held when asked).
void pressKey(Display* display, unsigned long keysym, bool control = false);

// Processor time (user and system) the process has used so far, in seconds to the nanosecond; -1 when it
// cannot be read (the process is gone).
double processCpuSeconds(pid_t pid);

}  // namespace xsession
