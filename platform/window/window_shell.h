// The application window on the desktop: one SDL2 window of the screen's size in points as the device
// is held (a phone, 375 × 812, by default; a tablet, 768 × 1024 in portrait and 1024 × 768 turned,
// sets the tablet idiom), drawn at a pixel scale that fits the desktop's usable room, chosen again when
// the device turns (the window stays centred and whole on the desktop). The main thread runs the
// platform's main queue and reads SDL events in turns: each turn runs the queued work, handles the
// events and draws the window from the renderer's image (the very picture PNG files get) into the
// window's own pixels when an event came or the tree changed (TreeChanges). A picture paints again only
// where the tree changed and the animations moved (WindowPicture: the areas the changed layers marked,
// the areas the animations covered and cover now), keeping the rest of the last one, and hands the
// desktop only those rectangles; a change that cannot say where paints it whole. On an X server the
// rectangles travel in the requests and the turn sleeps on the server's connection (X11Desktop): a
// frame waits for no answer. Then the turn sleeps until an event arrives or work is queued (the run
// loop's wake-up handler wakes the sleep: on an X server through the desktop's own wake-up, elsewhere
// by posting a wake-up event to SDL's wait), or, while animations run or a visible indicator spins,
// until the next frame at the display's rate; a frame of animations alone is drawn only once they moved something by a pixel (a
// slow slide asks for fewer pictures than the display's rate). An idle window costs no processor time.
// Input goes through InputRouter (input.h); nothing else from the desktop reaches the view tree. While
// the shell is open, `Application::openURL` hands http(s) and mailto addresses to the desktop opener,
// a text put on the clipboard goes to the desktop's clipboard, and a paste reads the desktop's.
// Main thread only. Without a display `open` fails: none named, or the one the variables name cannot be
// opened (SDL is held to that desktop's driver, never another); `runInWindow` then prints
// kNoDisplayMessage with the reason and answers exit status 2. Closing the window (or SIGTERM) is the application's quit: `runInWindow` ends
// the process in order after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/image.h"
#include "platform/uikit/person.h"
#include "platform/uikit/window.h"
#include "platform/uikit/window_picture.h"
#include "platform/window/input.h"

struct SDL_Window;
struct SDL_Surface;

namespace platform {

class X11Desktop;

inline constexpr const char* kNoDisplayMessage =
    "No display: DISPLAY and WAYLAND_DISPLAY are unset or the video system cannot start; "
    "run scripts/run --screenshots DIR to write the screens as PNG files instead.";
inline constexpr int kNoDisplayExitStatus = 2;
inline constexpr const char* kNoDisplayReasonPrefix = "Reason: ";

struct ShellOptions {
  bool tablet = false;
  // Pixels per point; 0 picks the largest of 3, 2, 1.5, 1 at which the window fits the desktop, else
  // the largest (in twentieths) that fits.
  double pixelScale = 0;
  std::string title = "Pelloran";
};

// Keys the shell maps (for synthetic input); the rotate key is Ctrl+R.
enum class ShellKey { Return, Backspace, Escape, Space, PlayPause, NextTrack, PreviousTrack, Rotate };
// The mouse's buttons.
enum class ShellButton { Left, Right, Middle };

class WindowShell {
 public:
  static constexpr double kPhoneWidth = 375, kPhoneHeight = 812;
  static constexpr double kTabletWidth = 1024, kTabletHeight = 768;
  // Longest wait of an idle turn of `run` (it also wakes at once for an event, queued work or a timer's
  // work): long, so a window at rest costs next to nothing even in a checked build.
  static constexpr double kIdleWaitSeconds = 1.0;
  static constexpr double kFrameSeconds = 1.0 / 60;

  // Whether the environment names a display at all.
  static bool hasDisplayEnvironment();
  // Sets the device facts (screen size, idiom) for the options; call before the window is made.
  static void configureDevice(const ShellOptions& options);

  explicit WindowShell(ShellOptions options = {});
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Starts SDL video and opens the window; false with the reason when there is no display.
  [[nodiscard]] bool open(std::string* error = nullptr);
  // Shows the view tree of `window` (made key and visible) and installs the desktop URL opener.
  void show(std::shared_ptr<Window> window);

  // One turn: runs the queued work, handles the events, draws when due, then sleeps until an event or
  // queued work arrives, a frame is due or `maxWait` seconds passed. False once the window was closed.
  bool turn(double maxWait);
  // Turns until the window is closed (by the person, or by SIGTERM or SIGINT, which SDL turns into a
  // quit), then hides it; answers the exit status (0).
  int run();
  // Turns until `predicate` holds or `timeoutSeconds` passed; answers whether it held.
  bool turnUntil(const std::function<bool()>& predicate, double timeoutSeconds);

  double pixelScale() const { return scale_; }
  // The window's pixels as shown now (drawn first when a draw is due).
  std::shared_ptr<Image> capture();
  InputRouter* input() { return input_.get(); }

  // Synthetic input: SDL events pushed into SDL's own queue, handled on a following turn like real ones.
  // Points are in window points.
  // `clicks`: the desktop's count of quick clicks at one place (2 for a double click's second).
  void pushMouseButton(Point p, bool down, ShellButton button = ShellButton::Left, int clicks = 1);
  void pushMouseMotion(Point p, bool buttonHeld);
  // `ctrl`: the wheel turned with Ctrl held, for this event only (the keyboard's own state is left alone).
  void pushWheel(Point p, int notches, bool ctrl = false);
  void pushKey(ShellKey key);
  // Any key the input translates (the editing keys, Ctrl+A/C/X/V for the clipboard's commands).
  void pushKey(DesktopInput::Key key, DesktopInput::Modifiers modifiers = {});
  void pushText(const std::string& utf8);

  // A person's device over this shell (Person::setDevice): the person's mouse, wheel and key events become
  // SDL events, each handled by a turn; waits turn the shell; screenshots are the window's pixels. Use it
  // only while the shell lives.
  std::shared_ptr<PersonDevice> personDevice();

 private:
  // SDL video on a driver of the display the environment names, none other; false with the reason.
  [[nodiscard]] bool startVideo(std::string* reason);
  void handleEvents();
  void draw();
  // Also notes what it learnt of `moving()` on the way (movingSeen_), so a turn need not look again.
  bool drawDue(double now);
  // An animation, a spinning indicator or a wheel gesture is on: frames at the display's rate.
  bool moving() const;
  // The first frame time after `from` (steady seconds) at which the running animations show something
  // a pixel away from the last picture; the end of the look-ahead when none does before.
  double nextAnimationFrame(double from) const;
  static constexpr int kLookAheadFrames = 30;
  // What of the tree asks for frames: animations that show, a spinning indicator in sight. Looked up
  // again only when the tree changed (TreeChanges): a slide's frames change nothing in it.
  struct TreeLook {
    std::uint64_t changes = 0;
    bool looked = false;
    std::vector<std::weak_ptr<const Layer>> animated;  // layers whose running animations show
    bool spinning = false;
  };
  const TreeLook& look() const;
  void followWindowSize();
  // Pixels per point for a window of `points` on this desktop (the option's when set).
  double scaleFor(Size points) const;

  ShellOptions options_;
  double scale_ = 1;
  SDL_Window* sdlWindow_ = nullptr;
  // The window's own pixels (SDL's window surface, which an X server's window does without) as last
  // shown: which surface, and the size of the picture shown in it.
  SDL_Surface* shownSurface_ = nullptr;
  int shownWidth_ = 0, shownHeight_ = 0;
  // Hands the picture's pixels to an X server without a round trip per picture, and sleeps on its
  // connection; null on another desktop, where SDL hands them over and waits.
  std::unique_ptr<X11Desktop> desktop_;
  // The last picture went to the desktop straight from the picture: SDL's surface does not hold it.
  bool desktopShown_ = false;
  std::shared_ptr<Window> window_;
  std::unique_ptr<InputRouter> input_;
  // The last picture, kept so that the next one paints only where something changed or moved.
  std::unique_ptr<WindowPicture> picture_;
  bool dirty_ = true;
  bool exposed_ = true;  // the desktop told of the window since the last picture: it gets the whole one
  bool closed_ = false;
  bool videoStarted_ = false;
  static constexpr double kQuietReadSeconds = 0.1;
  double lastRead_ = -1;  // when SDL last read the desktop's events (steady seconds)
  double lastDraw_ = -1;
  std::uint64_t drawnChanges_ = 0;  // TreeChanges::count() at the last picture
  std::vector<long> drawnAnimations_;  // what the running animations showed in the last picture
  mutable TreeLook look_;
  int movingSeen_ = -1;  // whether something moved when drawDue last looked: 1, 0, or -1 (not looked)
  Point mouse_;
  Size shownPoints_;  // the window's size in points the scale was chosen for
  // Set by the run loop's wake-up handler (any thread) once it posted a wake-up event; cleared by a turn.
  std::shared_ptr<std::atomic<bool>> wakePending_ = std::make_shared<std::atomic<bool>>(false);
};

// The run command's entry: configures the device, opens the shell, builds the window with `makeWindow`
// and runs until closed; then the process ends in order with status 0 (`exitAfterTermination`,
// platform/system/application.h: the application terminates, the queues close, running work ends,
// bounded), so it does not return. Without a display prints kNoDisplayMessage (one line, standard
// error), then the reason the window could not open (kNoDisplayReasonPrefix and the reason, a second
// line), and answers kNoDisplayExitStatus.
int runInWindow(const ShellOptions& options, const std::function<std::shared_ptr<Window>()>& makeWindow);

}  // namespace platform
