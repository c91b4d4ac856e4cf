/*
 * Starts an X server and child programs, then watches and drives their windows from outside.
 * VirtualDisplay learns its display number from the server through a pipe and opens the Xlib
 * connection on first use; the free functions take that connection. Window points are translated
 * to root coordinates before XTest injects pointer events, and each public input function flushes
 * its requests. A flush does not wait for the application to react, so callers poll for the
 * result, for instance with `eventually`.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/spawn.h"
#include "tests/support/x_session.h"


namespace xsession {

bool eventually(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so the condition is tested even with zero seconds, and a
  // change during the final sleep still counts.
  return condition();
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& overrides,
                           const std::vector<std::string>& removed) {
  // Without arguments child_ stays empty; the other methods check for that and report no process.
  if (args.empty()) return;
  testspawn::SpawnOptions options;
  options.set = overrides;
  options.unset = removed;
  // Its standard error is read by the test (errorOutput), judged by the kit and not passed on.
  options.keepErrors = true;
  child_.emplace(args[0], args, options);
}

ChildProcess::~ChildProcess() { stop(); }

pid_t ChildProcess::pid() const { return child_ && child_->running() ? child_->pid() : 0; }

std::optional<int> ChildProcess::wait(double seconds) {
  if (!child_ || !child_->started()) return std::nullopt;
  const auto ended = child_->wait(seconds);
  if (!ended) return std::nullopt;
  // Follows the shell's convention for a child ended by a signal: SIGTERM, 15, gives 143.
  return WIFEXITED(ended->status) ? WEXITSTATUS(ended->status) : 128 + WTERMSIG(ended->status);
}

void ChildProcess::signal(int signal) {
  if (child_ && child_->running()) child_->signal(signal);
}

void ChildProcess::stop() {
  if (child_ && child_->running()) child_->stop();
}

std::string ChildProcess::errorOutput() const {
  if (!child_) return {};
  // A wait of zero seconds only asks whether the child has ended. If so, the text comes from its
  // final result, otherwise from what has been collected up to now.
  if (const auto ended = const_cast<testspawn::Child&>(*child_).wait(0)) return ended->errors;
  return child_->errorsSoFar();
}

VirtualDisplay::VirtualDisplay(const std::string& screen) {
  int fds[2];
  // Plain pipe leaves both ends without close-on-exec, since the server must write to the
  // descriptor number named in its arguments.
  if (pipe(fds) != 0) return;
  const std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                         "-nolisten", "tcp"};
  // The server's chatter stays out of the caller's output; a server left behind by a test that died
  // would otherwise hold that output open.
  testspawn::SpawnOptions options;
  options.stdoutPath = "/dev/null";
  options.keepErrors = true;
  options.searchPath = true;
  server_.emplace("Xvfb", args, options);
  // Our copy of the write end has to go, or read would never see end of file if the server exits
  // without writing a number.
  close(fds[1]);
  std::string number;
  // The loop below takes one byte at a time up to the newline, so "99\n" gives ":99". The 15
  // second limit applies to each byte, not to the whole number.
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (server_->running() && poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  // The connection closes while the server still runs; Xlib's default reaction to a lost server is
  // to exit this process.
  if (display_) XCloseDisplay(display_);
  if (server_) server_->stop();
}

pid_t VirtualDisplay::pid() const { return server_ && server_->running() ? server_->pid() : 0; }

Display* VirtualDisplay::connection() {
  if (!display_ && !name_.empty()) {
    display_ = XOpenDisplay(name_.c_str());
    // This handler is process-wide, not per connection. Xlib's default one would end the test on
    // the first error, such as a request for a window that has just closed.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  return display_;
}

WindowId rootWindow(Display* display) { return DefaultRootWindow(display); }

// Depth first: the window itself is compared before its children, the title must match exactly,
// and the first match ends the search. A window that vanishes during the walk counts as having no
// match.
WindowId findWindow(Display* display, WindowId from, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, from, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return from;
  }
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, from, &root, &parent, &children, &count)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = findWindow(display, children[i], title);
  if (children) XFree(children);
  return found;
}

WindowPicture::WindowPicture(Display* display, WindowId window) {
  XWindowAttributes attributes;
  // Failure leaves the picture empty, with no image and a size of 0 x 0.
  if (!XGetWindowAttributes(display, window, &attributes)) return;
  width_ = attributes.width;
  height_ = attributes.height;
  image_ = XGetImage(display, window, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), AllPlanes,
                     ZPixmap);
  // A window being mapped, resized or closed may give no image: a picture of nothing, which holds no
  // pixel a test looks for, so the caller looks again.
  if (!image_) width_ = height_ = 0;
}

WindowPicture::~WindowPicture() {
  if (image_) XDestroyImage(image_);
}

Pixel WindowPicture::at(int x, int y) const {
  // Outside the picture: a colour no pixel has, so no comparison matches it.
  if (!image_ || x < 0 || y < 0 || x >= width_ || y >= height_) return {-256, -256, -256};
  // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7, as on a 24-bit screen:
  // 0x3366CC gives 51, 102, 204.
  const unsigned long value = XGetPixel(image_, x, y);
  return {static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff), static_cast<int>(value & 0xff)};
}

void WindowPicture::save(const std::string& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width_ << " " << height_ << "\n255\n";
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const Pixel p = at(x, y);
      out.put(static_cast<char>(p.r)).put(static_cast<char>(p.g)).put(static_cast<char>(p.b));
    }
  }
}

// x1 and y1 are exclusive, and the rectangle is clipped to the picture. The tolerance is inclusive
// and applies to each channel separately: with 24, a red of 200 accepts 176 to 224.
bool WindowPicture::contains(int x0, int y0, int x1, int y1, Pixel colour, int tolerance) const {
  for (int y = std::max(0, y0); y < y1 && y < height_; ++y) {
    for (int x = std::max(0, x0); x < x1 && x < width_; ++x) {
      const Pixel p = at(x, y);
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance) {
        return true;
      }
    }
  }
  return false;
}

Placement placement(Display* display, WindowId window) {
  Placement p;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return p;
  ::Window child = 0;
  // The attributes give a position relative to the parent, which may be a window manager's frame,
  // so the window's own origin is translated to the root instead.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &p.x, &p.y, &child);
  p.width = attributes.width;
  p.height = attributes.height;
  return p;
}

void click(Display* display, WindowId window, int x, int y) {
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
  // The pointer moves first because a button event carries no position and goes to whatever lies
  // under the pointer. Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

namespace {
// Only queues the motion; the caller flushes, so that a move and the buttons after it can go out
// together.
void pointAt(Display* display, WindowId window, int x, int y) {
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
}
}  // namespace

void rightClick(Display* display, WindowId window, int x, int y) {
  pointAt(display, window, x, y);
  XTestFakeButtonEvent(display, 3, True, CurrentTime);
  XTestFakeButtonEvent(display, 3, False, CurrentTime);
  XFlush(display);
}

void moveTo(Display* display, WindowId window, int x, int y) {
  pointAt(display, window, x, y);
  XFlush(display);
}

void drag(Display* display, WindowId window, int x0, int y0, int x1, int y1, int steps) {
  // At least one move is needed, or the button would be released where it was pressed.
  steps = std::max(1, steps);
  pointAt(display, window, x0, y0);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  for (int i = 1; i <= steps; ++i) {
    // Multiplying before dividing makes the last move land exactly on the end point: from 10 to
    // 110 in 12 steps, the first goes to 18 and the twelfth to 110.
    pointAt(display, window, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
    XFlush(display);
  }
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

void wheel(Display* display, WindowId window, int x, int y, int notches) {
  pointAt(display, window, x, y);
  // Zero notches also picks button 5, but the loop then sends nothing and only the pointer moves.
  const unsigned button = notches > 0 ? 4 : 5;
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  XFlush(display);
}

void holdControl(Display* display, bool down) {
  // The server keeps the key down until a call with false, so it affects every key and click in
  // between.
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_L), down ? True : False, CurrentTime);
  XFlush(display);
}

void pressKey(Display* display, unsigned long keysym, bool control) {
  // A keycode names a key, not a character, and Shift is not pressed here: the keysym for "A"
  // presses the same key as "a".
  const KeyCode key = XKeysymToKeycode(display, keysym);
  const KeyCode controlKey = XKeysymToKeycode(display, XK_Control_L);
  if (control) XTestFakeKeyEvent(display, controlKey, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display, controlKey, False, CurrentTime);
  XFlush(display);
}

double processCpuSeconds(pid_t pid) {
  // The kernel's own sum of the process's time on a processor, in nanoseconds, its ended threads'
  // included: /proc's clock ticks are a hundredth of a second, as much as a process at rest uses in ten.
  clockid_t clock;
  timespec used{};
  // The first call returns an error number and the second -1, so both are compared with zero.
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return -1;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

}  // namespace xsession
