// The built executable as a person meets it: under an X server that the test starts (Xvfb, display
// number through -displayfd) the application opens its window against the stand-in catalogue server
// on loopback, real mouse clicks (the X test extension) close the login dialog the launch offers and
// switch its tabs, and the window's pixels show the screen the click opened; a search typed while the
// server is away is asked again by the search key once it is back. Without a display, or with one
// named that is not there, the executable says so, and with --screenshots it writes the tour's PNG
// files and exits 0. A book that plays keeps its place in the store file through a quit, a closed window and a kill, and the next launch
// resumes there. A book with a chapter link that cannot be asked for is told once and not taken up again;
// a failed second page of search results is said under the rows and asked again by the wheel. With the
// desktop's own mouse and keys, bookmarks are deleted (a drag left, a right click's menu, the Delete
// key), the waveform dragged seeks and Escape ends a search. On a tablet the share sheet and the speed
// popover open at their buttons, the speed popover opaque. Every process the test starts is stopped
// by its id.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/app/main/home_store.h"
#include "tests/app/main/phone_window.h"
#include "tests/app/main/window_fixture.h"
#include "tests/support/x_session.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/pictures.h"
#include "tools/catalogue-server/wav.h"

namespace {

using namespace xsession;
using namespace homestore;
using namespace phonewindow;
using windowtest::clickUntilSheetShown;
using windowtest::clickUntilShown;
using windowtest::PelloranWindowTest;

TEST_F(PelloranWindowTest, ClicksInTheRealWindowSwitchTabs) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  Display* x = display.connection();
  // A phone window at one pixel per point on this 1280 × 1024 screen.
  ASSERT_TRUE(eventually([&] {
    WindowPicture picture(x, window);
    return picture.valid() && picture.width() == 375 && picture.height() == 812;
  })) << app->errorOutput();
  EXPECT_TRUE(closeLoginDialog(x, window)) << "the login dialog offered at launch, closed\n" << app->errorOutput();
  if (HasFailure()) WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-window.ppm").string());

  // The tab bar's buttons share its row equally; their labels sit 24 points below its top.
  constexpr int kTabLabelY = 812 - 83 + 24;
  const auto tabX = [](int index) { return static_cast<int>(375.0 / 5 * (index + 0.5)); };
  const Pixel switchGreen{52, 199, 89};
  EXPECT_FALSE(WindowPicture(x, window).contains(280, 100, 375, 160, switchGreen)) << "the catalogue tab first";

  // A click is given again every half second until it lands: the window may not have taken the pointer's
  // focus for the first one.
  int polls = 0;
  const auto clickUntil = [&](int tab, const std::function<bool()>& shown) {
    return eventually([&] {
      if (polls++ % 25 == 0) click(x, window, tabX(tab), kTabLabelY);
      return shown();
    }, 30);
  };
  EXPECT_TRUE(clickUntil(4, [&] { return WindowPicture(x, window).contains(280, 100, 375, 160, switchGreen); }))
      << "the settings screen's family-friendly switch, on\n" << app->errorOutput();
  if (HasFailure()) WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-window.ppm").string());

  EXPECT_TRUE(clickUntil(3, [&] { return !WindowPicture(x, window).contains(280, 100, 375, 160, switchGreen); }))
      << "the search screen replaced it\n" << app->errorOutput();

  // A search for a title the catalogue holds while the server is away, then again once it is back: the
  // search key asks again for the same text (the list said the server could not be reached).
  const auto searchesFor = [&](const std::string& text, int status) {
    std::size_t n = 0;
    for (const auto& request : server_->requests("search")) {
      const auto* query = request.item("query");
      n += query && query->value == text && (status == 0 || request.status == status) ? 1 : 0;
    }
    return n;
  };
  constexpr int kSearchFieldX = 187, kSearchFieldY = 171;
  server_->setBehaviour("search", catalogue::Behaviour{.failure = catalogue::Failure::drop});
  click(x, window, kSearchFieldX, kSearchFieldY);
  for (unsigned long letter : {XK_p, XK_r, XK_i, XK_d, XK_e}) pressKey(x, letter);
  pressKey(x, XK_Return);
  EXPECT_TRUE(eventually([&] { return searchesFor("pride", 0) > 0; })) << app->errorOutput();
  // The found book's row: its rating stars, in the system blue, right of the cover.
  const auto bookRowShown = [&] { return WindowPicture(x, window).contains(82, 308, 160, 326, Pixel{0, 122, 255}); };
  EXPECT_FALSE(bookRowShown()) << "no row while the server is away";
  server_->clearBehaviours();
  const std::size_t asked = searchesFor("pride", 0);
  click(x, window, kSearchFieldX, kSearchFieldY);
  pressKey(x, XK_Return);
  EXPECT_TRUE(eventually([&] { return searchesFor("pride", 200) > 0 && searchesFor("pride", 0) > asked; }))
      << "the same search asked again once the server is back\n" << app->errorOutput();
  EXPECT_TRUE(eventually(bookRowShown)) << "the book found\n" << app->errorOutput();
  if (HasFailure()) WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-window.ppm").string());
  app->stop();
}

// What the window did over a stretch of time: the processor time the application used (as a share of
// one core) and the pictures it put on the screen, counted from the X server's damage reports.
struct Watched {
  std::string threads;  // the threads that used processor time, busiest first
  double cpuShare = 0;
  int frames = 0;
  double seconds = 0;
  double framesPerSecond() const { return seconds > 0 ? frames / seconds : 0; }
};

// Counts the pictures the application puts into its window: every one damages the window, which the X
// server reports (the report is taken back at once, so the next picture is reported again).
class FrameCounter {
 public:
  FrameCounter(Display* x, WindowId window) : x_(x) {
    int error = 0;
    if (!XDamageQueryExtension(x_, &eventBase_, &error)) return;
    damage_ = XDamageCreate(x_, window, XDamageReportNonEmpty);
    XSync(x_, False);
  }
  ~FrameCounter() {
    if (damage_) XDamageDestroy(x_, damage_);
    XSync(x_, False);
  }
  bool valid() const { return damage_ != 0; }
  // The pictures reported since the last call.
  int take() {
    int frames = 0;
    XSync(x_, False);
    while (XPending(x_) > 0) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == eventBase_ + XDamageNotify) {
        ++frames;
        XDamageSubtract(x_, damage_, None, None);
        XSync(x_, False);
      }
    }
    return frames;
  }

 private:
  Display* x_;
  int eventBase_ = 0;
  Damage damage_ = 0;
};

// Processor ticks used so far by each thread of a process, by thread name and id.
std::map<std::string, long> threadTicks(pid_t pid) {
  std::map<std::string, long> ticks;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) user = std::stol(field);
      if (i == 15) system = std::stol(field);
    }
    ticks[line.substr(open + 1, close - open - 1) + " " + task.path().filename().string()] = user + system;
  }
  return ticks;
}

// The threads that used processor time between two readings, busiest first.
std::string busiestThreads(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  std::vector<std::pair<long, std::string>> used;
  for (const auto& [name, ticks] : after) {
    const auto it = before.find(name);
    const long delta = ticks - (it == before.end() ? 0 : it->second);
    if (delta > 0) used.emplace_back(delta, name);
  }
  std::sort(used.rbegin(), used.rend());
  std::string out = "threads (ticks):";
  for (const auto& [delta, name] : used) out += " " + name + "=" + std::to_string(delta);
  return out;
}

// The application watched for `seconds`, looking at the damage reports every few milliseconds.
Watched watch(pid_t app, FrameCounter& frames, double seconds) {
  frames.take();
  Watched w;
  const double before = processCpuSeconds(app);
  const auto threadsBefore = threadTicks(app);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    w.frames += frames.take();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w.frames += frames.take();
  w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  w.cpuShare = before < 0 ? -1 : (processCpuSeconds(app) - before) / w.seconds;
  w.threads = busiestThreads(threadsBefore, threadTicks(app));
  return w;
}

// Waits (bounded) until the window has drawn nothing for a second: the screen came to rest.
bool cameToRest(FrameCounter& frames) {
  auto quietSince = std::chrono::steady_clock::now();
  return eventually([&] {
    if (frames.take() > 0) quietSince = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(1);
  }, 30);
}

// Each screen at rest leaves the processor alone and draws nothing: the catalogue, a book's details, the
// player paused, search and settings (a paused player used to redraw its waveform about 30 times a
// second for ever). The player playing draws only as often as its waveform moves by a pixel (30 points a
// second at one pixel a point), not at the display's rate, painting only what moved.
TEST_F(PelloranWindowTest, ScreensAtRestLeaveTheProcessorAloneAndPlayingDrawsWhatMoves) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  Display* x = display.connection();
  ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
  FrameCounter frames(x, window);
  ASSERT_TRUE(frames.valid()) << "the X server has no damage reports";
  ASSERT_GE(processCpuSeconds(app->pid()), 0);
  const auto save = [&](const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-" + name + ".ppm")).string());
  };
  // A click that showed nothing leaves a picture of what was there instead.
  const auto clickUntil = [&](int px, int py, const std::function<bool()>& shown) {
    const bool done = clickUntilShown(x, window, px, py, shown);
    if (!done) save("click-" + std::to_string(px) + "-" + std::to_string(py));
    return done;
  };
  const auto atRest = [&](const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(cameToRest(frames)) << "the screen kept drawing\n" << app->errorOutput();
    // Under 2 % of a core even in this checked (sanitizer) build; a redraw loop takes a third of one.
    // Background work (a sync, an upload, the store's check) may fall into one window on a loaded
    // machine, so up to three are watched: a screen that keeps working fails every one of them.
    Watched w;
    for (int attempt = 0; attempt < 3; ++attempt) {
      w = watch(app->pid(), frames, 5);
      if (w.cpuShare >= 0 && w.cpuShare < 0.02 && w.frames <= 1) break;
    }
    EXPECT_LT(w.cpuShare, 0.02) << w.cpuShare * w.seconds << " s of processor time in " << w.seconds << " s; "
                                << w.threads;
    EXPECT_LE(w.frames, 1) << "pictures drawn at rest";
    if (HasFailure()) save(name);
  };

  atRest("catalogue");

  // A book's details: a double click on the catalogue's first row. The second click comes while the
  // details slide in, over the spot where their LISTEN button lands, and reaches nothing.
  const Pixel listenBlue{0, 122, 255};
  const auto detailsShown = [&] {
    return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, listenBlue);
  };
  click(x, window, kFirstRowX, kFirstRowY);
  click(x, window, kFirstRowX, kFirstRowY);
  // The window may not have taken the pointer's focus for those: then single clicks open the details.
  if (!eventually(detailsShown, 10)) {
    ASSERT_TRUE(clickUntil(kFirstRowX, kFirstRowY, detailsShown)) << "the details with their LISTEN button\n" << app->errorOutput();
  }
  atRest("details");
  const auto miniPlayerShown = [&] {
    return WindowPicture(x, window).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4,
                                             kMiniPlayerY + 6, Pixel{0, 0, 0}, 8);
  };
  EXPECT_FALSE(miniPlayerShown()) << "the double click started playback";

  // LISTEN plays; the mini player (its pause button at the right) opens the player, which plays on.
  ASSERT_TRUE(clickUntil(kListenX, kListenY, miniPlayerShown)) << "the mini player\n" << app->errorOutput();
  ASSERT_TRUE(clickUntil(kMiniPlayerX, kMiniPlayerY, [&] {
    return !miniPlayerShown() &&
           WindowPicture(x, window).contains(kPauseX - 8, kPauseY - 6, kPauseX + 8, kPauseY + 6, Pixel{0, 0, 0}, 8);
  })) << "the player with its pause button\n" << app->errorOutput();
  {
    SCOPED_TRACE("player playing");
    // The frames in between positions paint only the waveform's strip again, with its bars copied, and
    // a frame with nothing moved by a pixel is looked at again a frame later, not at once; tinted
    // button images are not tinted again for each picture. In this checked (sanitizer) build that is a
    // tenth of a core on a quiet machine and up to a fifth on a loaded one (it was two fifths and more;
    // an optimised build takes a twentieth); the bound leaves room for a loaded machine. Background
    // work (a sync, the store's check) may fall into one window, so up to three are watched.
    constexpr double kPlayingShare = 0.25;
    Watched w;
    for (int attempt = 0; attempt < 3; ++attempt) {
      w = watch(app->pid(), frames, 4);
      if (w.cpuShare >= 0 && w.cpuShare < kPlayingShare) break;
    }
    EXPECT_LT(w.cpuShare, kPlayingShare) << w.cpuShare * w.seconds << " s of processor time in " << w.seconds
                                         << " s; " << w.threads;
    EXPECT_GE(w.framesPerSecond(), 8) << "the waveform slides while the chapter plays";
    // 30 pixels a second of slide, a redraw for each position and the position text: well under the
    // display's 60.
    EXPECT_LE(w.framesPerSecond(), 40);
    if (HasFailure()) save("player-playing");
  }
  // Space pauses.
  pressKey(x, XK_space);
  atRest("player paused");

  // Ctrl+R turns the player with the window: the whole turned window is the player's (its far side the
  // player's white, not black), and it turns back.
  struct Turn {
    const char* what;
    int width, height;
  };
  for (const Turn& turn : {Turn{"landscape", 812, 375}, Turn{"portrait", 375, 812}}) {
    SCOPED_TRACE(turn.what);
    int presses = 0;
    EXPECT_TRUE(eventually([&] {
      if (presses++ % 50 == 0) pressKey(x, XK_r, true);
      WindowPicture picture(x, window);
      return picture.valid() && picture.width() == turn.width && picture.height() == turn.height &&
             !picture.contains(turn.width - 30, turn.height / 3, turn.width - 5, turn.height * 2 / 3, Pixel{0, 0, 0}, 8);
    }, 30)) << app->errorOutput();
    if (HasFailure()) save(std::string("player-") + turn.what);
  }

  // Escape closes the player; then the search and settings tabs.
  pressKey(x, XK_Escape);
  constexpr int kTabLabelY = 812 - 83 + 24;
  const auto tabX = [](int index) { return static_cast<int>(375.0 / 5 * (index + 0.5)); };
  const Pixel switchGreen{52, 199, 89};
  ASSERT_TRUE(clickUntil(tabX(4), kTabLabelY, [&] { return WindowPicture(x, window).contains(280, 100, 375, 160, switchGreen); }))
      << "the settings screen's family-friendly switch\n" << app->errorOutput();
  atRest("settings");
  ASSERT_TRUE(clickUntil(tabX(3), kTabLabelY, [&] { return !WindowPicture(x, window).contains(280, 100, 375, 160, switchGreen); }))
      << "the search screen\n" << app->errorOutput();
  atRest("search");
  app->stop();

  // Every cover was read once, at each size it was shown at, though the catalogue, the details, the mini
  // player and the player showed some of them at the same moment.
  std::map<std::string, int> covers;
  for (const auto& request : server_->requests()) {
    if (request.path.find("/covers/") != std::string::npos) ++covers[request.path];
  }
  EXPECT_FALSE(covers.empty());
  for (const auto& [path, count] : covers) EXPECT_EQ(count, 1) << path;
}

// A second book opened by a link over the first, whose long title leaves the second page's back button
// "Back": the window at rest leaves the processor alone (its bar was laid out again on every turn of the
// run loop, a core kept busy), and a SIGTERM ends it at once, as at any other screen.
TEST_F(PelloranWindowTest, ABookPageWhoseBackButtonSaysBackRestsAndQuitsAtOnce) {
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto env = windowEnvironment(open->display);
  for (const char* id : {"1003", "1001"}) {
    SCOPED_TRACE(id);
    server_->clearRequests();
    ChildProcess link({PELLORAN_PROGRAM, "--link", std::string("/book/") + id}, env, {"WAYLAND_DISPLAY"});
    ASSERT_TRUE(link.started());
    ASSERT_EQ(link.wait(kWaitSeconds), 0) << link.errorOutput();
    ASSERT_TRUE(eventually([&] {
      for (const auto& request : server_->requests("getbookdetails")) {
        const auto* item = request.item("book");
        if (item && item->value == id) return true;
      }
      return false;
    })) << open->app->errorOutput();
    ASSERT_TRUE(eventually([&] {
      return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, Pixel{0, 122, 255});
    })) << open->app->errorOutput();
  }
  FrameCounter frames(x, window);
  ASSERT_TRUE(frames.valid()) << "the X server has no damage reports";
  EXPECT_TRUE(cameToRest(frames)) << "the page kept drawing";
  // As for the other screens at rest: under 2 % of a core, background work given up to three windows.
  Watched w;
  for (int attempt = 0; attempt < 3; ++attempt) {
    w = watch(open->app->pid(), frames, 5);
    if (w.cpuShare >= 0 && w.cpuShare < 0.02) break;
  }
  EXPECT_LT(w.cpuShare, 0.02) << w.cpuShare * w.seconds << " s of processor time in " << w.seconds << " s; " << w.threads;
  if (HasFailure()) WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-back-at-rest.ppm").string());
  // Quits of a window at rest take a fraction of a second; the busy bar made it 6-9 s, its work cut.
  const auto start = std::chrono::steady_clock::now();
  open->app->signal(SIGTERM);
  ASSERT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 3) << open->app->errorOutput();
  EXPECT_EQ(open->app->errorOutput().find("Work still running"), std::string::npos) << open->app->errorOutput();
}

// A tablet's window opens whole on a 1280 × 1024 screen (in portrait, scaled down to fit) and turns to
// landscape and back with Ctrl+R, staying whole on the screen.
TEST_F(PelloranWindowTest, TheTabletWindowFitsTheScreenAndTurns) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = startInWindow(display, {"--device", "tablet"}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  Display* x = display.connection();
  const auto whole = [](const Placement& p) {
    return p.width > 0 && p.height > 0 && p.x >= 0 && p.y >= 0 && p.x + p.width <= 1280 && p.y + p.height <= 1024;
  };
  const auto describe = [](const Placement& p) {
    return std::to_string(p.width) + " x " + std::to_string(p.height) + " at +" + std::to_string(p.x) + "+" +
           std::to_string(p.y);
  };
  // Portrait: taller than wide, 3 : 4.
  Placement shown;
  EXPECT_TRUE(eventually([&] {
    shown = placement(x, window);
    return whole(shown) && shown.height > shown.width && std::abs(shown.width * 4 - shown.height * 3) <= 8;
  }, 20)) << describe(shown) << "\n" << app->errorOutput();
  // Drawn down to its bottom edge, where the tab bar is (behind the launch dialog's veil): the whole
  // window can be read back from the screen, and its last rows are not black.
  EXPECT_TRUE(eventually([&] {
    WindowPicture picture(x, window);
    return picture.valid() &&
           picture.contains(0, picture.height() - picture.height() / 16, picture.width(), picture.height(),
                            Pixel{128, 128, 128}, 100);
  }, 20)) << "the window's bottom rows\n" << app->errorOutput();

  // Turned: wider than tall, still whole on the screen; and back.
  int presses = 0;
  EXPECT_TRUE(eventually([&] {
    if (presses++ % 50 == 0) pressKey(x, XK_r, true);
    shown = placement(x, window);
    return whole(shown) && shown.width > shown.height;
  }, 30)) << describe(shown) << "\n" << app->errorOutput();
  presses = 0;
  EXPECT_TRUE(eventually([&] {
    if (presses++ % 50 == 0) pressKey(x, XK_r, true);
    shown = placement(x, window);
    return whole(shown) && shown.height > shown.width;
  }, 30)) << describe(shown) << "\n" << app->errorOutput();
  if (HasFailure()) WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-tablet.ppm").string());
  app->stop();
}

TEST_F(PelloranWindowTest, WithoutADisplayItSaysSoAndTheTourWritesItsPictures) {
  const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY"};
  {
    ChildProcess app({PELLORAN_PROGRAM}, environment(), noDisplay);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait(kWaitSeconds), 2);
    EXPECT_NE(app.errorOutput().find("No display"), std::string::npos) << app.errorOutput();
  }
  // A display named but not there (no X server at that number): said with its reason, status 2, at once.
  {
    int number = 59;
    const auto held = [](int n) {
      return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
             std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock");
    };
    while (held(number) && number < 200) ++number;
    auto env = environment();
    env["DISPLAY"] = ":" + std::to_string(number);
    ChildProcess app({PELLORAN_PROGRAM}, env, {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait(30), 2) << app.errorOutput();
    EXPECT_NE(app.errorOutput().find("No display"), std::string::npos) << app.errorOutput();
    EXPECT_NE(app.errorOutput().find("Reason: cannot open the display DISPLAY=:" + std::to_string(number)), std::string::npos)
        << app.errorOutput();
  }
  const auto shots = home_ / "shots";
  ChildProcess tour({PELLORAN_PROGRAM, "--screenshots", shots.string()}, environment(), noDisplay);
  ASSERT_TRUE(tour.started());
  EXPECT_EQ(tour.wait(kWaitSeconds * 3), 0) << tour.errorOutput();
  EXPECT_EQ(tour.errorOutput().find("login dialog"), std::string::npos)
      << "the tour closes the login dialog as a person does\n" << tour.errorOutput();
  // Every list stop shows its rows' texts (the tour names a list that shows none).
  EXPECT_EQ(tour.errorOutput().find("shows no rows"), std::string::npos) << tour.errorOutput();
  EXPECT_EQ(tour.errorOutput().find("all filtered out"), std::string::npos)
      << "a query that finds no row is no condition to log\n" << tour.errorOutput();
  // Every step of the tour took effect (a step that does not fails the tour with its reason).
  EXPECT_EQ(tour.errorOutput().find("tour step failed"), std::string::npos) << tour.errorOutput();
  for (const char* name : {"1-catalogue.png", "1b-authors.png", "1c-readers.png", "2-details.png", "3-player.png",
                           "4-favourites.png", "5-collections.png", "5b-public-collections.png", "5c-genres.png",
                           "6-settings.png", "6b-settings-sign-in.png", "7-search.png"}) {
    const auto file = shots / name;
    ASSERT_TRUE(std::filesystem::exists(file)) << name << "\n" << tour.errorOutput();
    std::ifstream in(file, std::ios::binary);
    char signature[8] = {};
    in.read(signature, 8);
    EXPECT_EQ(std::string(signature + 1, 3), "PNG") << name;
  }
  // The settings scrolled to their sign-in card: another picture than the settings' top.
  const auto bytes = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_NE(bytes(shots / "6-settings.png"), bytes(shots / "6b-settings-sign-in.png"));
}

// A web link given at start, as a path or a whole address, opens its screen: the tour's first stop is
// that screen, and the catalogue server was asked for the book or the author.
TEST_F(PelloranWindowTest, ALinkGivenAtStartOpensItsScreen) {
  const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY"};
  struct Case {
    const char* link;
    const char* endpoint;
    const char* item;
    const char* value;
  };
  for (const Case& c : {Case{"/book/1002", "getbookdetails", "book", "1002"},
                        Case{"https://pelloran.example/author/Jane+Austen", "loadauthor", "author", "Jane Austen"}}) {
    server_->clearRequests();
    const auto shots = home_ / "link-shots";
    std::filesystem::remove_all(shots);
    ChildProcess tour({PELLORAN_PROGRAM, "--screenshots", shots.string(), "--link", c.link}, environment(), noDisplay);
    ASSERT_TRUE(tour.started());
    EXPECT_EQ(tour.wait(kWaitSeconds * 3), 0) << c.link << "\n" << tour.errorOutput();
    EXPECT_EQ(tour.errorOutput().find("opened no screen"), std::string::npos) << c.link << "\n" << tour.errorOutput();
    EXPECT_TRUE(std::filesystem::exists(shots / "0-link.png")) << c.link;
    bool asked = false;
    for (const auto& request : server_->requests(c.endpoint)) {
      const auto* item = request.item(c.item);
      asked = asked || (item && item->value == c.value);
    }
    EXPECT_TRUE(asked) << c.link << " asks for " << c.endpoint << " " << c.value;
  }
}


// A home that cannot be written (a plain file named as PELLORAN_HOME, then a read-only folder): the
// first screen says so in an alert of its own, with no login dialog under it, and Return (its OK) closes
// it, leaving the tabs. The window's picture is kept beside the test's output.
TEST_F(PelloranWindowTest, AHomeThatCannotBeWrittenIsSaidAtTheFirstScreen) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  const std::filesystem::path realHome = home_;
  const std::filesystem::path plainFile = realHome / "plain-file";
  std::ofstream(plainFile) << "not a folder";
  const std::filesystem::path readOnly = realHome / "read-only";
  std::filesystem::create_directories(readOnly);
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::vector<std::filesystem::path> homes{plainFile};
  // The superuser writes into a read-only folder all the same.
  if (::geteuid() != 0) homes.push_back(readOnly);
  for (const auto& home : homes) {
    SCOPED_TRACE(home.string());
    home_ = home;
    WindowId window = 0;
    auto app = startInWindow(display, {}, &window);
    home_ = realHome;
    ASSERT_TRUE(window) << app->errorOutput();
    Display* x = display.connection();
    EXPECT_TRUE(eventually([&] { return windowtest::alertShown(x, window); })) << app->errorOutput();
    WindowPicture(x, window).save((realHome.parent_path() / ("pelloran-home-unwritable-" + home.filename().string() + ".ppm")).string());
    pressKey(x, XK_Return);
    EXPECT_TRUE(eventually([&] { return !windowtest::alertShown(x, window); })) << "OK closed it, no dialog under it";
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
  }
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
}

// ---- the end of the process ----

// Whether the window is shown on the screen (mapped and viewable).
bool viewable(Display* x, WindowId window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// How many calls of the endpoint the server answered with `status`.
std::size_t answered(const catalogue::CatalogueServer& server, const std::string& endpoint, int status) {
  const auto calls = server.requests(endpoint);
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const catalogue::LoggedRequest& r) { return r.status == status; }));
}

// A quit (SIGTERM, which the window turns into a quit) that comes while a catalogue call's block runs:
// the call's answer is held by the server until the window has gone, so the answer is read, imported and
// saved after the queues closed, by work that was running when the quit came. The first quit lands in
// the registration of a fresh installation (the user and its session token saved), the second in the
// launch import (which saves the user again): each time the process ends by itself with status 0,
// without a sanitizer's report, and the next launch finds what was saved (it never registers again).
TEST_F(PelloranWindowTest, AQuitDuringTheRegistrationOrTheLaunchImportEndsInOrderAndKeepsWhatWasSaved) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  for (const std::string endpoint : {"newuser", "startup"}) {
    SCOPED_TRACE(endpoint);
    server_->clearBehaviours();
    server_->setBehaviour(endpoint, catalogue::Behaviour{.held = true});
    const std::size_t callsBefore = server_->requests(endpoint).size();
    WindowId window = 0;
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(eventually([&] { return server_->requests(endpoint).size() > callsBefore; })) << app->errorOutput();
    ASSERT_TRUE(eventually([&] { return viewable(x, window); })) << app->errorOutput();
    app->signal(SIGTERM);
    EXPECT_TRUE(eventually([&] { return !viewable(x, window); })) << "the window goes at the quit\n" << app->errorOutput();
    server_->release(endpoint);
    const auto status = app->wait(kWaitSeconds);
    EXPECT_EQ(status, 0) << app->errorOutput();
    EXPECT_EQ(app->errorOutput().find("Work still running"), std::string::npos) << "the work ended within the wait";
    EXPECT_EQ(server_->requests(endpoint).back().status, 200);
  }
  server_->clearBehaviours();

  // The next launch speaks as the user saved during the first quit and gets the catalogue.
  const std::size_t recsBefore = answered(*server_, "getrecs", 200);
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return answered(*server_, "getrecs", 200) > recsBefore; })) << app->errorOutput();
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
  EXPECT_EQ(server_->requests("newuser").size(), 1u) << "registered once, kept through both quits";
  EXPECT_EQ(answered(*server_, "startup", 401), 0u);
}

// Launches stopped by SIGTERM at a random moment, 0.3 to 4 s after the start, again and again with one
// home: each ends by itself (status 0), or, stopped before the window system took the signal, by the
// signal itself, never by another one and never with a sanitizer's report; none needs SIGKILL. What
// the first launch saved stays: no later launch registers again, and the last one gets the catalogue.
// PELLORAN_STOP_RUNS sets the number of stopped launches (3 by default; more when measured by hand).
TEST_F(PelloranWindowTest, LaunchesStoppedAtRandomMomentsEndInOrder) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  int runs = 3;
  if (const char* asked = std::getenv("PELLORAN_STOP_RUNS")) runs = std::max(1, std::atoi(asked));
  std::random_device device;
  const unsigned seed = device();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(300, 4000);
  SCOPED_TRACE("seed " + std::to_string(seed));

  const auto launchUntilCatalogue = [&] {
    const std::size_t before = answered(*server_, "getrecs", 200);
    WindowId window = 0;
    auto app = startInWindow(display, {}, &window);
    EXPECT_TRUE(window) << app->errorOutput();
    EXPECT_TRUE(eventually([&] { return answered(*server_, "getrecs", 200) > before; })) << app->errorOutput();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
  };
  launchUntilCatalogue();
  ASSERT_EQ(server_->requests("newuser").size(), 1u);

  int endedByThemselves = 0;
  int waitsCut = 0;
  for (int run = 0; run < runs; ++run) {
    const int stopAfter = moment(random);
    SCOPED_TRACE("run " + std::to_string(run) + ", stopped after " + std::to_string(stopAfter) + " ms");
    const auto env = windowEnvironment(display);
    ChildProcess app({PELLORAN_PROGRAM}, env, {"WAYLAND_DISPLAY"});
    ASSERT_TRUE(app.started());
    // Not a wait for anything: the moment of the stop is the point.
    std::this_thread::sleep_for(std::chrono::milliseconds(stopAfter));
    app.signal(SIGTERM);
    const auto status = app.wait(kWaitSeconds);
    ASSERT_TRUE(status) << "still running after the quit\n" << app.errorOutput();
    EXPECT_TRUE(*status == 0 || *status == 128 + SIGTERM) << *status << "\n" << app.errorOutput();
    if (*status == 0) ++endedByThemselves;
    if (app.errorOutput().find("Work still running") != std::string::npos) {
      ++waitsCut;
      // The cut work is named by its queues, so what held the quit up can be found.
      const std::string said = app.errorOutput();
      const std::string cut = "the process ends without it: ";
      const auto at = said.find(cut);
      EXPECT_TRUE(at != std::string::npos && at + cut.size() < said.size() && said[at + cut.size()] != '\n') << said;
    }
  }
  std::printf("%d of %d stopped launches ended by themselves, %d after the wait for running work was cut (seed %u)\n",
              endedByThemselves, runs, waitsCut, seed);

  launchUntilCatalogue();
  EXPECT_EQ(server_->requests("newuser").size(), 1u) << "what the first launch saved stays";
}


// Started again with the same home against a catalogue server that has forgotten the account meanwhile
// (as the stand-ins do when they restart): the stored session is refused (401), the application
// registers anew once and the catalogue comes, with no "Unable to contact server".
TEST_F(PelloranWindowTest, ASecondLaunchAfterTheServerForgotTheAccountShowsTheCatalogue) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch + 1));
    if (launch == 1) server_->state().forgetUsers();
    const std::size_t before = answered(*server_, "getrecs", 200);
    WindowId window = 0;
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    EXPECT_TRUE(eventually([&] { return answered(*server_, "getrecs", 200) > before; })) << app->errorOutput();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
  }
  EXPECT_GE(answered(*server_, "getrecs", 401) + answered(*server_, "startup", 401), 1u) << "the second launch's session was refused";
  EXPECT_EQ(server_->requests("newuser").size(), 2u) << "registered once more, not again and again";
}


// ---- the listener's place at the end of the process ----

// How often the player writes the place of a book that plays, in seconds of listening (the player's
// kPlaceKeepingIntervalSeconds).
constexpr double kPlaceKeptEvery = 4;


// What the window system sends when a person closes the window with its title bar's button.
void closeWindow(Display* x, WindowId window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
}

// A quit while a book plays keeps the listener's place, and a process killed while it plays loses at
// most a few seconds of it. One home, a launch for each way to end and one more: each launch opens the
// catalogue's first book and presses its LISTEN button (after the first launch, the "Resume" in its
// place), waits until the store file holds a new place (the player writes it every few seconds while it
// plays), which must lie just past the place the last launch left (the book resumed there, not from
// its start), plays on and ends as its row says. SIGTERM, the window closed and Ctrl+Q are quits, given 2 s
// after a write, before the next is due: the quit itself writes where the sound stopped and the time
// listened. SIGKILL is no quit: the file keeps the last write, at most an interval and a position
// report behind the sound.
TEST_F(PelloranWindowTest, TheListenersPlaceOutlastsAQuitAWindowClosedAndAKill) {
  for (const auto& book : catalogue::sampleCatalogue().books) {
    // A first chapter long enough for all the launches.
    if (!book.chapters.empty() && book.chapters[0].link.starts_with("/files/")) {
      server_->setFile(book.chapters[0].link.substr(7), catalogue::makeVaryingToneWav(90, 8000, 0.1));
    }
  }
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();

  enum class End { Term, WindowClosed, ControlQ, Kill, NotEnded };
  struct Row {
    const char* what;
    End end;
    double playOn;  // seconds of play after a write, before the end
  };
  const Row rows[] = {{"SIGTERM", End::Term, 2},
                      {"window closed", End::WindowClosed, 2},
                      {"Ctrl+Q", End::ControlQ, 2},
                      {"SIGKILL", End::Kill, 2 * kPlaceKeptEvery + 1},
                      {"the last launch, which resumes", End::NotEnded, 0}};
  std::optional<std::int64_t> book;
  StoredPlace left;  // what the last launch left in the file
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WindowId window = 0;
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    const auto save = [&](const std::string& name) {
      WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-place-" + name + ".ppm")).string());
    };
    // The launch offers the login dialog once a day.
    if (first) {
      ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
    }
    first = false;
    const Pixel listenBlue{0, 122, 255};
    ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY, [&] {
      return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, listenBlue);
    })) << "the details with their LISTEN button\n" << app->errorOutput();
    if (HasFailure()) save("details");
    const auto playing = [&] {
      return WindowPicture(x, window).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4,
                                               kMiniPlayerY + 6, Pixel{0, 0, 0}, 8);
    };
    ASSERT_TRUE(clickUntilShown(x, window, kListenX, kListenY, playing)) << "the mini player, playing\n" << app->errorOutput();
    if (!book) book = lastOpenedBook(home_);
    ASSERT_TRUE(book);

    // The first write of this launch: just past the place the last one left.
    StoredPlace written;
    ASSERT_TRUE(eventually([&] {
      written = storedPlace(home_, *book);
      return written.position && written.position != left.position;
    }, 30)) << placeText(written) << "\n" << app->errorOutput();
    const auto writtenAt = std::chrono::steady_clock::now();
    EXPECT_EQ(written.chapter, 0);
    const double from = left.position.value_or(0);
    EXPECT_GT(*written.position, from) << "resumed at " << placeText(left);
    EXPECT_LE(*written.position, from + 2 * kPlaceKeptEvery + 2) << "resumed at " << placeText(left);
    EXPECT_GT(written.listenTime.value_or(0), left.listenTime.value_or(0));
    if (row.end == End::NotEnded) {
      app->signal(SIGTERM);
      EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
      break;
    }

    // Not a wait for anything: the length of play is the point.
    std::this_thread::sleep_for(std::chrono::duration<double>(row.playOn));
    const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - writtenAt).count();
    switch (row.end) {
      case End::Term: app->signal(SIGTERM); break;
      case End::WindowClosed: closeWindow(x, window); break;
      case End::ControlQ: pressKey(x, XK_q, true); break;
      case End::Kill: app->signal(SIGKILL); break;
      case End::NotEnded: break;
    }
    const auto status = app->wait(kWaitSeconds);
    ASSERT_TRUE(status) << "still running\n" << app->errorOutput();
    const StoredPlace ended = storedPlace(home_, *book);
    SCOPED_TRACE("written " + placeText(written) + ", " + std::to_string(played) + " s later ended with " +
                 placeText(ended));
    ASSERT_TRUE(ended.position && ended.listenTime);
    EXPECT_EQ(ended.chapter, 0);
    if (row.end == End::Kill) {
      EXPECT_EQ(*status, 128 + SIGKILL);
      // Written again while it played on, and never further behind than an interval and a report.
      EXPECT_GT(*ended.position, *written.position);
      EXPECT_GE(*ended.position, *written.position + played - kPlaceKeptEvery - 1.5);
      EXPECT_GT(*ended.listenTime, *written.listenTime);
    } else {
      EXPECT_EQ(*status, 0) << app->errorOutput();
      // Where the sound stopped, after the play since the last write: that write's place and time are
      // not what stays.
      EXPECT_GE(*ended.position, *written.position + row.playOn - 1);
      EXPECT_LE(*ended.position, *written.position + played + 2 * kPlaceKeptEvery);
      EXPECT_GE(*ended.listenTime, *written.listenTime + row.playOn - 1);
    }
    std::printf("%s: written %s; %.2f s later ended with %s\n", row.what, placeText(written).c_str(), played,
                placeText(ended).c_str());
    left = ended;
  }
}

// Processor time taken away from the application while it quits: `count` threads of this process spinning
// (the busy machine of a loaded CI runner or of other programs), each ending by itself after at most a
// minute, and all at once when this goes.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, until] {
        volatile unsigned long spins = 0;
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) spins = spins + 1;
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A quit while the player screen shows a chapter that is still arriving (at 32 kB/s, a WAV that takes
// more than a minute to come whole): the waveform reads the whole chapter in the background and waits
// for its bytes, and the quit ends that wait as it ends calls on the network. The process ends by itself
// within 1.5 s of the quit, without cutting its wait for running work, and the listener's place is kept:
// on a quiet machine, and with eight busy loops beside it (as many as the machine has cores, when fewer:
// each core busy, as eight are on an eight-core machine).
TEST_F(PelloranWindowTest, AQuitWithThePlayerOnAChapterStillArrivingEndsWithinASecondAndAHalf) {
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  for (auto& book : books.books) {
    for (auto& chapter : book.chapters) {
      if (chapter.link.starts_with("/files/")) chapter.link.replace(0, 7, "/slow/");
    }
  }
  catalogue::ServerOptions slow;
  slow.slowChunkBytes = 4096;
  slow.slowChunkPause = std::chrono::milliseconds(125);  // 32 kB/s
  serveCatalogue(books, slow);
  for (const auto& book : books.books) {
    for (const auto& chapter : book.chapters) {
      if (chapter.link.starts_with("/slow/")) {
        server_->setFile(chapter.link.substr(6), catalogue::makeVaryingToneWav(150, 8000, 0.1));
      }
    }
  }
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  struct Row {
    const char* what;
    int busyLoops;
  };
  bool first = true;
  const int busyLoops = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  for (const Row& row : {Row{"a quiet machine", 0}, Row{"eight busy loops", busyLoops}}) {
    SCOPED_TRACE(row.what);
    WindowId window = 0;
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    const auto save = [&](const std::string& name) {
      WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-quit-" + name + ".ppm")).string());
    };
    // The launch offers the login dialog once a day.
    if (first) {
      ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
    }
    first = false;
    const Pixel listenBlue{0, 122, 255};
    ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY, [&] {
      return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, listenBlue);
    })) << "the details with their LISTEN button\n" << app->errorOutput();
    const auto miniPlayerPlaying = [&] {
      return WindowPicture(x, window).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4,
                                               kMiniPlayerY + 6, Pixel{0, 0, 0}, 8);
    };
    ASSERT_TRUE(clickUntilShown(x, window, kListenX, kListenY, miniPlayerPlaying))
        << "the mini player, playing\n" << app->errorOutput();
    if (HasFailure()) save("mini-player");
    ASSERT_TRUE(clickUntilShown(x, window, kMiniPlayerX, kMiniPlayerY, [&] {
      return !miniPlayerPlaying() &&
             WindowPicture(x, window).contains(kPauseX - 8, kPauseY - 6, kPauseX + 8, kPauseY + 6, Pixel{0, 0, 0}, 8);
    })) << "the player with its pause button\n" << app->errorOutput();
    const auto book = lastOpenedBook(home_);
    ASSERT_TRUE(book);
    // Played long enough for a newly written place; the chapter is far from whole.
    const StoredPlace before = storedPlace(home_, *book);
    StoredPlace written;
    ASSERT_TRUE(eventually([&] {
      written = storedPlace(home_, *book);
      return written.position && written.position != before.position;
    }, 30)) << placeText(written) << "\n" << app->errorOutput();
    std::size_t slowCalls = 0;
    for (const auto& request : server_->requests()) {
      if (request.path.starts_with("/slow/")) ++slowCalls;
    }
    ASSERT_GE(slowCalls, 1u) << "the chapter streams from the slow route";

    double took = 0;
    std::optional<int> status;
    {
      BusyLoops busy(row.busyLoops);
      const auto quit = std::chrono::steady_clock::now();
      app->signal(SIGTERM);
      status = app->wait(kWaitSeconds);
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
    }
    ASSERT_TRUE(status) << "still running\n" << app->errorOutput();
    EXPECT_EQ(*status, 0) << app->errorOutput();
    EXPECT_EQ(app->errorOutput().find("Work still running"), std::string::npos) << app->errorOutput();
    EXPECT_LT(took, 1.5) << "the quit waited for the chapter's bytes";
    std::printf("the quit with the player on a chapter still arriving, %s: %.2f s\n", row.what, took);
    const StoredPlace ended = storedPlace(home_, *book);
    ASSERT_TRUE(ended.position) << placeText(ended);
    EXPECT_GE(*ended.position, *written.position) << "written " << placeText(written) << ", ended " << placeText(ended);
    EXPECT_EQ(ended.chapter, written.chapter);
  }
}

// Another book chosen while one plays, its first chapter on a slow network (the chapter server holds
// the file until the test lets it go) or on a server that answers 500: space pressed while it loads
// plays none of the first book's sound, and nothing of the first book (its place, its listening time)
// lands in the second one's row, on the quit or in the history; a file that fails is told where the
// listener is (the book's page with the mini player: the alert dims the window). The next launch finds
// the second book where it was and plays it from its start. One home for each row.
TEST_F(PelloranWindowTest, PlayPressedWhileAnotherBookLoadsGivesItNoneOfTheFirstBook) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  struct Row {
    const char* what;
    int status;  // of the second book's chapter file
  };
  for (const Row& row : {Row{"a slow chapter file", 200}, Row{"a failing chapter file", 500}}) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(home_);
    std::filesystem::remove_all(home_.string() + ".keys");
    std::filesystem::create_directories(home_);
    // Every book's first chapter comes from the chapter server, at once until the first book plays.
    auto chapters = testsupport::LoopbackServer::startHTTP();
    const auto chapterPath = [](std::int64_t book) { return "/chapters/" + std::to_string(book) + ".wav"; };
    catalogue::Catalogue books = catalogue::sampleCatalogue();
    const std::string tone = catalogue::makeVaryingToneWav(90, 8000, 0.1);
    for (auto& book : books.books) {
      if (book.chapters.empty()) continue;
      book.chapters[0].link = chapters->url(chapterPath(book.id));
      chapters->route(chapterPath(book.id), {.body = tone, .contentType = "audio/wav"});
    }
    serveCatalogue(books);

    WindowId window = 0;
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    const auto save = [&](const std::string& name) {
      WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-switch-" + name + ".ppm")).string());
    };
    // The window shown whole (its pixels can be read) before anything is looked for in it.
    const auto shownWhole = [&] {
      return eventually([&] {
        WindowPicture picture(x, window);
        return picture.valid() && picture.width() == 375 && picture.height() == 812;
      });
    };
    ASSERT_TRUE(shownWhole()) << app->errorOutput();
    ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
    // A book's page: its "Back" (system blue) at the top left; the catalogue has none there.
    const Pixel blue{0, 122, 255};
    const auto bookPage = [&] { return WindowPicture(x, window).contains(10, 62, 40, 76, blue); };
    const auto listenShown = [&] {
      return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, blue);
    };
    // The mini player, with its play or pause button at the right.
    const auto miniPlayerShown = [&] {
      return WindowPicture(x, window).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4,
                                               kMiniPlayerY + 6, Pixel{0, 0, 0}, 8);
    };
    // The mini player's button while the player plays: pause, two bars with a gap between them (play is a
    // triangle, black across its middle).
    const Pixel black{0, 0, 0};
    const auto pauseShown = [&] {
      WindowPicture picture(x, window);
      return picture.valid() &&
             picture.contains(kMiniPlayerPauseX - 6, kMiniPlayerY - 6, kMiniPlayerPauseX - 3, kMiniPlayerY + 6, black, 8) &&
             !picture.contains(kMiniPlayerPauseX, kMiniPlayerY - 4, kMiniPlayerPauseX + 2, kMiniPlayerY + 4, black, 8);
    };
    // An alert: the whole window dimmed (the top bar's near white turns grey) and its light panel in the
    // middle.
    const auto alertShown = [&] {
      WindowPicture picture(x, window);
      if (!picture.valid()) return false;
      const Pixel top = picture.at(360, 20);
      return top.r < 190 && top.g < 190 && top.b < 190 && picture.contains(150, 380, 225, 430, Pixel{242, 242, 247}, 10);
    };

    // The first book plays until its place is in the file.
    ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY, [&] { return bookPage() && listenShown(); }))
        << "the first book's page\n" << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(x, window, kListenX, kListenY, miniPlayerShown)) << "the first book, playing\n" << app->errorOutput();
    ASSERT_TRUE(eventually(pauseShown)) << "the mini player's pause button";
    const auto first = lastOpenedBook(home_);
    ASSERT_TRUE(first);
    StoredPlace firstPlace;
    ASSERT_TRUE(eventually([&] {
      firstPlace = storedPlace(home_, *first);
      return firstPlace.position.value_or(0) > 0;
    }, 30)) << app->errorOutput();

    // From now on every other book's first chapter is slow (held) or fails.
    for (const auto& book : books.books) {
      if (book.id != *first && !book.chapters.empty()) {
        chapters->route(chapterPath(book.id), {.status = row.status,
                                               .body = row.status == 200 ? tone : "Internal server error",
                                               .contentType = row.status == 200 ? "audio/wav" : "text/plain",
                                               .held = true});
      }
    }
    // Back to the catalogue, the second book's page, its LISTEN: its chapter is asked for.
    pressKey(x, XK_Escape);
    ASSERT_TRUE(eventually([&] { return !bookPage(); })) << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY + 100, [&] { return bookPage() && listenShown(); }))
        << "the second book's page\n" << app->errorOutput();
    const std::size_t asked = chapters->requestCount();
    ASSERT_TRUE(clickUntilShown(x, window, kListenX, kListenY, [&] { return chapters->requestCount() > asked; }))
        << "the second book's chapter asked for\n" << app->errorOutput();
    // Chosen: the store stamps it as the book opened last.
    std::optional<std::int64_t> second;
    ASSERT_TRUE(eventually([&] {
      second = lastOpenedBook(home_);
      return second && *second != *first;
    }, 30)) << app->errorOutput();
    const StoredPlace secondBefore = storedPlace(home_, *second);
    const StoredPlace firstLeft = storedPlace(home_, *first);

    // Chosen to be heard: while it loads the mini player offers the pause that would hold it.
    EXPECT_TRUE(eventually(pauseShown)) << "the mini player's pause while the chosen chapter loads";
    // Space while it loads holds it; then a few seconds as a listener waits, longer than a place-keeping
    // interval.
    pressKey(x, XK_space);
    std::this_thread::sleep_for(std::chrono::duration<double>(kPlaceKeptEvery + 1));
    EXPECT_TRUE(miniPlayerShown()) << "the mini player stays";
    EXPECT_FALSE(pauseShown()) << "space held the chosen chapter, and the first book's sound did not resume";
    if (HasFailure()) save("space-while-loading");
    if (row.status != 200) {
      chapters->release(chapterPath(*second));
      EXPECT_TRUE(eventually(alertShown, 30)) << "the failure told over the book's page\n" << app->errorOutput();
      if (HasFailure()) save("failure-told");
    }
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();

    const StoredPlace secondAfter = storedPlace(home_, *second);
    SCOPED_TRACE("first book left at " + placeText(firstLeft) + "; second book before " + placeText(secondBefore) +
                 ", after " + placeText(secondAfter));
    EXPECT_EQ(secondAfter.chapter.value_or(0), secondBefore.chapter.value_or(0));
    EXPECT_EQ(secondAfter.position.value_or(0), secondBefore.position.value_or(0));
    EXPECT_EQ(secondAfter.listenTime.value_or(0), secondBefore.listenTime.value_or(0));
    const StoredPlace firstAfter = storedPlace(home_, *first);
    EXPECT_EQ(firstAfter.position, firstLeft.position) << "the first book's place stays where it was left";
    EXPECT_EQ(firstAfter.listenTime, firstLeft.listenTime);

    // The next launch: the second book plays from its start, where its row still says it is.
    chapters->route(chapterPath(*second), {.body = tone, .contentType = "audio/wav"});
    app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(shownWhole()) << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY + 100, [&] { return bookPage() && listenShown(); }))
        << "the second book's page\n" << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(x, window, kListenX, kListenY, miniPlayerShown)) << "the second book, playing\n" << app->errorOutput();
    StoredPlace heard;
    ASSERT_TRUE(eventually([&] {
      heard = storedPlace(home_, *second);
      return heard.position.value_or(0) > 0;
    }, 30)) << app->errorOutput();
    EXPECT_EQ(heard.chapter, 0);
    EXPECT_LE(*heard.position, 2 * kPlaceKeptEvery + 2) << "from its start, not from the first book's place";
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
    // The launch's sync posts what the row held: nothing of the first book's place for the second one.
    for (const auto& entry : server_->state().history(catalogue::CatalogueState::kDefaultFirstUserId)) {
      if (entry.bookId == *second) {
        EXPECT_LE(entry.positionMillis, (2 * kPlaceKeptEvery + 2) * 1000);
      }
    }
    std::printf("%s: first book left at %s; second book heard first at %s\n", row.what, placeText(firstLeft).c_str(),
                placeText(heard).c_str());
  }
}

// A book download one of whose chapters the server refuses (503): the others arrive, the failure is told
// over the book's page once nothing of the book runs any more, and the store says partly downloaded.
// The next launch takes the book up again by itself, once the server answers, and fetches only the
// missing chapter.
TEST_F(PelloranWindowTest, ABookWhoseChapterFailsToDownloadIsToldAndTakenUpAgainAtTheNextLaunch) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  auto chapters = testsupport::LoopbackServer::startHTTP();
  const auto chapterPath = [](std::int64_t book, std::size_t i) {
    return "/chapters/" + std::to_string(book) + "/" + std::to_string(i) + ".wav";
  };
  const std::string tone = catalogue::makeVaryingToneWav(4, 8000, 0.1);
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  for (auto& book : books.books) {
    for (std::size_t i = 0; i < book.chapters.size(); ++i) {
      book.chapters[i].link = chapters->url(chapterPath(book.id, i));
      if (i == 1) {
        chapters->route(chapterPath(book.id, i), {.status = 503, .body = "Service unavailable"});
      } else {
        chapters->route(chapterPath(book.id, i), {.body = tone, .contentType = "audio/wav"});
      }
    }
  }
  serveCatalogue(books);
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  // On a failure: the window's picture, and what the application wrote.
  const auto failed = [&](const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-download-" + name + ".ppm")).string());
    return app->errorOutput();
  };
  ASSERT_TRUE(eventually([&] {
    WindowPicture picture(x, window);
    return picture.valid() && picture.width() == 375 && picture.height() == 812;
  })) << app->errorOutput();
  ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
  const Pixel blue{0, 122, 255};
  const auto bookPage = [&] { return WindowPicture(x, window).contains(10, 62, 40, 76, blue); };
  const auto listenShown = [&] {
    return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, blue);
  };
  const auto alertShown = [&] { return windowtest::alertShown(x, window); };
  // The failure alert's "OK".
  constexpr int kOkX = 187, kOkY = 470;
  ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY, [&] { return bookPage() && listenShown(); }))
      << "the first book's page\n" << app->errorOutput();
  ASSERT_TRUE(clickUntilShown(x, window, kDownloadX, kDownloadY, alertShown)) << "Download Book?\n" << failed("confirm");
  ASSERT_TRUE(clickUntilShown(x, window, kConfirmX, kConfirmY, [&] { return chapters->requestCount() > 0; }))
      << app->errorOutput();
  // The book is the one whose chapters were asked for.
  const std::string first = chapters->requests().front().target;
  const std::int64_t bookID = std::stoll(first.substr(std::string("/chapters/").size()));
  std::size_t chapterCount = 0;
  for (const auto& book : books.books) {
    if (book.id == bookID) chapterCount = book.chapters.size();
  }
  ASSERT_GE(chapterCount, 2u);
  // The refused chapter may be asked for again in this run (the server's refusal is a passing one).
  ASSERT_TRUE(eventually([&] { return chapters->requestCount() >= chapterCount && alertShown(); }, 30))
      << "the failure told\n" << failed("told");
  const auto downloadStatus = [&] {
    std::optional<std::int64_t> status;
    readStore(home_, "SELECT \"downloadStatus\" FROM \"Book\" WHERE \"bookID\" = " + std::to_string(bookID),
              [&](sqlite3_stmt* row) {
                if (sqlite3_column_type(row, 0) != SQLITE_NULL) status = sqlite3_column_int64(row, 0);
              });
    return status;
  };
  EXPECT_TRUE(eventually([&] { return downloadStatus() == 1; })) << "partly downloaded";
  ASSERT_TRUE(clickUntilShown(x, window, kOkX, kOkY, [&] { return !alertShown(); })) << failed("dismissed");
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();

  // The server answers again; the next launch fetches the missing chapter, without a book page opened.
  chapters->route(chapterPath(bookID, 1), {.body = tone, .contentType = "audio/wav"});
  chapters->clearRequests();
  app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  ASSERT_TRUE(eventually([&] { return downloadStatus() == 2; }, 30)) << app->errorOutput();
  const auto again = chapters->requests();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.front().target, chapterPath(bookID, 1));
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}

// ---- what the listener is told while another screen is up ----

// An alert in the middle of the window: its light panel with the blue title of its one button ("OK")
// centred in it, under its message. The height of the button's row when one is shown (a dialog's own
// buttons, white or black, are not an alert's panel).
std::optional<int> alertButtonY(Display* x, WindowId window) {
  WindowPicture picture(x, window);
  if (!picture.valid()) return std::nullopt;
  const Pixel panel{242, 242, 247};
  for (int y = 380; y < 520; ++y) {
    const Pixel beside = picture.at(110, y);
    if (std::abs(beside.r - panel.r) > 6 || std::abs(beside.g - panel.g) > 6 || std::abs(beside.b - panel.b) > 6) continue;
    if (picture.contains(180, y - 2, 195, y + 2, Pixel{0, 122, 255}, 40)) return y;
  }
  return std::nullopt;
}

bool alertShown(Display* x, WindowId window) { return alertButtonY(x, window).has_value(); }

// Clicks the alert's button until the alert has gone, once it stands in place: its button seen at one
// height for longer than an alert takes to slide in.
bool closeAlert(Display* x, WindowId window) {
  std::optional<int> seen;
  auto since = std::chrono::steady_clock::now();
  const bool inPlace = eventually([&] {
    const auto now = alertButtonY(x, window);
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
      return false;
    }
    return seen && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(500);
  });
  if (!inPlace) return false;
  int polls = 0;
  return eventually([&] {
    if (polls++ % 25 == 0) click(x, window, 187, *seen);
    return !alertShown(x, window);
  }, 30);
}

// A home on a small file system of its own (tmpfs), mounted over the test's home folder for as long as
// it lives. Mounting needs the right to (root, or a user namespace of the test's own).
class SmallHome {
 public:
  SmallHome(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallHome() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::uint64_t room() const {
    struct statvfs fs {};
    return ::statvfs(folder_.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
  }
  // Fills the disk until about `left` bytes stay free.
  void fillLeaving(std::uint64_t left) {
    std::ofstream(folder_ / "filler", std::ios::binary) << std::string(room() - left, 'f');
  }
  void removeFiller() { std::filesystem::remove(folder_ / "filler"); }
  // The parts of downloads kept anywhere in the home.
  std::size_t partsLeft() const {
    std::size_t parts = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder_, ec); !ec && it != decltype(it)(); ++it) {
      const auto name = it->path().filename().string();
      if (name.starts_with("URLSessionDownload_")) ++parts;
    }
    return parts;
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

// A home on a small disk that fills while a book downloads, as a new listener meets it: Download Book,
// and every chapter finds no room. The storage is told full once, over the book's page; no part of a
// chapter stays on the disk. Once room is made (a big file removed) the book goes on by itself and is
// downloaded whole, byte for byte.
TEST_F(PelloranWindowTest, AFullStorageIsToldOnceKeepsNoPartAndTheDownloadGoesOnWhenThereIsRoom) {
  SmallHome small(home_, 16 * 1024 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "no right to mount a small file system here";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  auto chapters = testsupport::LoopbackServer::startHTTP();
  const auto chapterPath = [](std::int64_t book, std::size_t i) {
    return "/chapters/" + std::to_string(book) + "/" + std::to_string(i) + ".wav";
  };
  // Each chapter half a megabyte: more than the room left.
  const std::string tone = catalogue::makeVaryingToneWav(30, 8000, 0.1);
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  for (auto& book : books.books) {
    for (std::size_t i = 0; i < book.chapters.size(); ++i) {
      book.chapters[i].link = chapters->url(chapterPath(book.id, i));
      chapters->route(chapterPath(book.id, i), {.body = tone, .contentType = "audio/wav"});
    }
  }
  serveCatalogue(books);
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  ASSERT_TRUE(eventually([&] {
    WindowPicture picture(x, window);
    return picture.valid() && picture.width() == 375 && picture.height() == 812;
  })) << app->errorOutput();
  ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
  const Pixel blue{0, 122, 255};
  const auto bookPage = [&] { return WindowPicture(x, window).contains(10, 62, 40, 76, blue); };
  const auto listenShown = [&] {
    return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, blue);
  };
  const auto alertShown = [&] { return windowtest::alertShown(x, window); };
  ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY, [&] { return bookPage() && listenShown(); }))
      << "the first book's page\n" << app->errorOutput();
  small.fillLeaving(300 * 1024);
  ASSERT_TRUE(clickUntilShown(x, window, kDownloadX, kDownloadY, alertShown)) << "Download Book?\n" << app->errorOutput();
  ASSERT_TRUE(clickUntilShown(x, window, kConfirmX, kConfirmY, [&] { return chapters->requestCount() > 0; }))
      << app->errorOutput();
  const std::string first = chapters->requests().front().target;
  const std::int64_t bookID = std::stoll(first.substr(std::string("/chapters/").size()));
  std::size_t chapterCount = 0;
  for (const auto& book : books.books) {
    if (book.id == bookID) chapterCount = book.chapters.size();
  }
  ASSERT_GE(chapterCount, 1u);
  ASSERT_TRUE(eventually([&] { return alertShown(); }, 30)) << "the full storage told\n" << app->errorOutput();
  EXPECT_EQ(small.partsLeft(), 0u) << "no part held against the full disk";
  ASSERT_TRUE(closeAlert(x, window)) << app->errorOutput();

  const auto downloadStatus = [&] {
    std::optional<std::int64_t> status;
    readStore(home_, "SELECT \"downloadStatus\" FROM \"Book\" WHERE \"bookID\" = " + std::to_string(bookID),
              [&](sqlite3_stmt* row) {
                if (sqlite3_column_type(row, 0) != SQLITE_NULL) status = sqlite3_column_int64(row, 0);
              });
    return status;
  };
  small.removeFiller();
  ASSERT_TRUE(eventually([&] { return downloadStatus() == 2; }, 60)) << app->errorOutput();
  EXPECT_FALSE(alertShown()) << "told once";
  for (std::size_t i = 0; i < chapterCount; ++i) {
    const auto file = home_ / "Documents" / std::to_string(bookID) / (std::to_string(i) + ".wav");
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == tone) << file;
  }
  EXPECT_EQ(small.partsLeft(), 0u);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}

// Nothing dims the window: the top bar's near white shows.
bool undimmed(Display* x, WindowId window) {
  WindowPicture picture(x, window);
  const Pixel top = picture.valid() ? picture.at(360, 20) : Pixel{0, 0, 0};
  return top.r > 230 && top.g > 230 && top.b > 230;
}

// The player seen from the bookmarks screen: every book has two chapters, the second on a chapter server
// that holds its file until the test lets it go, then answers 500. Next, and at once the bookmarks: the
// failure comes while they cover the player and nothing is told over them; after Done it is told, and
// the player does not go on loading: its play button can be pressed again. (The jump from the bookmarks
// to another chapter while one loads is the screens' own test: a bookmark added here is at times dropped
// again by a sync's answer, which this window would blame on the player.)
TEST_F(PelloranWindowTest, ThePlayerShowsWhatHappenedWhileTheBookmarksCoveredIt) {
  auto chapters = testsupport::LoopbackServer::startHTTP();
  constexpr char kSecondChapter[] = "/chapters/second.wav";
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  for (auto& book : books.books) {
    if (book.chapters.size() < 2) continue;
    book.chapters.resize(2);
    book.chapters[1].link = chapters->url(kSecondChapter);
    book.chapters[1].altLink.clear();
  }
  chapters->route(kSecondChapter, {.status = 500, .body = "Internal server error", .held = true});
  serveCatalogue(books);

  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  const auto save = [&](const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-covered-" + name + ".ppm")).string());
  };
  ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
  const Pixel blue{0, 122, 255};
  const Pixel black{0, 0, 0};
  ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY, [&] {
    return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, blue);
  })) << "a book's page\n" << app->errorOutput();
  const auto miniPlayerShown = [&] {
    return WindowPicture(x, window).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4,
                                             kMiniPlayerY + 6, black, 8);
  };
  ASSERT_TRUE(clickUntilShown(x, window, kListenX, kListenY, miniPlayerShown)) << app->errorOutput();
  // The player, playing its first chapter: its pause button in the middle of the transport row.
  const auto buttonBlack = [&](int cx) {
    return WindowPicture(x, window).contains(cx - 8, kPauseY - 6, cx + 8, kPauseY + 6, black, 8);
  };
  ASSERT_TRUE(clickUntilShown(x, window, kMiniPlayerX, kMiniPlayerY, [&] { return buttonBlack(kPauseX); }))
      << "the player\n" << app->errorOutput();
  const auto bookmarksShown = [&] { return windowtest::bookmarksInPlace(WindowPicture(x, window)); };

  // Next, its chapter answered 500 once it is let go; the bookmarks over the player meanwhile.
  ASSERT_TRUE(clickUntilShown(x, window, kNextX, kPauseY, [&] { return chapters->requestCount() > 0; }))
      << app->errorOutput();
  click(x, window, kBookmarkButtonX, kBookmarkButtonY);
  ASSERT_TRUE(eventually([&] { return bookmarksShown(); })) << app->errorOutput();
  chapters->release(kSecondChapter);
  // Not a wait for anything: the failure comes while the bookmarks are up, and nothing shows over them.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(alertShown(x, window)) << "told over the bookmarks";
  ASSERT_TRUE(clickUntilShown(x, window, kDoneX, kBarY, [&] { return !bookmarksShown(); })) << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return alertShown(x, window); })) << "the failure told\n" << app->errorOutput();
  if (HasFailure()) save("failure");
  ASSERT_TRUE(closeAlert(x, window)) << app->errorOutput();
  // The play button black (pressable), not the loading display's greyed one.
  EXPECT_TRUE(eventually([&] { return undimmed(x, window) && buttonBlack(kPauseX); })) << "play can be pressed again";
  if (HasFailure()) save("after-failure");
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}

// A first launch whose first page of titles fails while the sign-in card is up (the answer held until
// the card shows, then a 500): the alert is shown over the card, not dropped; after OK and Close the
// titles are asked for again and fill the list, without a pull.
TEST_F(PelloranWindowTest, AFirstPageThatFailsUnderTheSignInCardIsToldAndTheListFillsWhenItCloses) {
  server_->setBehaviour("getrecs", catalogue::Behaviour{.failure = catalogue::Failure::http500, .held = true, .times = 1});
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  const auto save = [&](const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-first-page-" + name + ".ppm")).string());
  };
  const Pixel closeBlue{0, 122, 255};
  ASSERT_TRUE(eventually([&] {
    return WindowPicture(x, window).contains(kCardCloseX - 30, kCardCloseY - 10, kCardCloseX + 30, kCardCloseY + 10, closeBlue);
  })) << "the sign-in card\n" << app->errorOutput();
  ASSERT_TRUE(eventually([&] { return !server_->requests("getrecs").empty(); })) << app->errorOutput();
  server_->release("getrecs");
  EXPECT_TRUE(eventually([&] { return alertShown(x, window); })) << "the failure told over the card\n" << app->errorOutput();
  if (HasFailure()) save("alert");
  ASSERT_TRUE(closeAlert(x, window)) << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return WindowPicture(x, window).contains(kCardCloseX - 30, kCardCloseY - 10, kCardCloseX + 30,
                                                                        kCardCloseY + 10, closeBlue); }))
      << "the card again, in front";
  EXPECT_EQ(server_->requests("getrecs").size(), 1u) << "closing the alert asks nothing";
  // The list, its first row's title in black.
  const auto firstRowShown = [&] {
    return WindowPicture(x, window).contains(kFirstRowX - 100, kFirstRowY - 20, kFirstRowX + 100, kFirstRowY + 20,
                                             Pixel{0, 0, 0}, 60);
  };
  ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
  EXPECT_TRUE(eventually(firstRowShown)) << "the titles, without a pull\n" << app->errorOutput();
  if (HasFailure()) save("list");
  EXPECT_EQ(answered(*server_, "getrecs", 200), 1u);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}


// ---- what the listener is told when a request could not be made or answered ----

// The mouse wheel turned `notches` notches down (the list's content moves up) over the window's point.
void wheelDown(Display* x, WindowId window, int px, int py, int notches) {
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  XTranslateCoordinates(x, window, DefaultRootWindow(x), px, py, &rootX, &rootY, &child);
  XTestFakeMotionEvent(x, -1, rootX, rootY, CurrentTime);
  for (int i = 0; i < notches; ++i) {
    XTestFakeButtonEvent(x, 5, True, CurrentTime);
    XTestFakeButtonEvent(x, 5, False, CurrentTime);
  }
  XFlush(x);
}

// A book one of whose chapter links cannot be asked for (its last path component is ".."): the other
// chapters are fetched, the failure is told once, when nothing of the book runs any more, and the next
// launch takes nothing up: no chapter is asked for and nothing is told again.
TEST_F(PelloranWindowTest, ABookWithAChapterLinkThatCannotBeAskedForIsToldOnceAndNotTakenUpAgain) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  auto chapters = testsupport::LoopbackServer::startHTTP();
  const auto chapterPath = [](std::int64_t book, std::size_t i) {
    return "/chapters/" + std::to_string(book) + "/" + (i == 1 ? std::string("%2e%2e") : std::to_string(i) + ".wav");
  };
  const std::string tone = catalogue::makeVaryingToneWav(4, 8000, 0.1);
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  for (auto& book : books.books) {
    for (std::size_t i = 0; i < book.chapters.size(); ++i) {
      book.chapters[i].link = chapters->url(chapterPath(book.id, i));
      chapters->route(chapterPath(book.id, i), {.body = tone, .contentType = "audio/wav"});
    }
  }
  serveCatalogue(books);
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  const auto save = [&](const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-refused-" + name + ".ppm")).string());
  };
  ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
  const Pixel blue{0, 122, 255};
  const auto bookPage = [&] {
    WindowPicture picture(x, window);
    return picture.contains(10, 62, 40, 76, blue) &&
           picture.contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, blue);
  };
  constexpr int kDownloadX = 238, kDownloadY = 336;
  constexpr int kConfirmX = 250, kConfirmY = 452;
  // The chapter rows' buttons at their right end (the download arrow, or the delete cross once the
  // chapter is there), the second row's the refused one.
  constexpr int kChapterButtonX = 330;
  const auto chapterButtonY = [](int row) { return std::array<int, 3>{560, 613, 673}[static_cast<std::size_t>(row)]; };
  const auto offered = [&](const WindowPicture& picture, int cx, int cy) {
    return picture.contains(cx - 8, cy - 8, cx + 8, cy + 8, blue, 40);
  };
  ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY, bookPage)) << app->errorOutput();
  // Before anything is asked: the book offers its download, and every chapter but the refused one its own.
  EXPECT_TRUE(eventually([&] {
    WindowPicture picture(x, window);
    return offered(picture, kDownloadX, kDownloadY) && offered(picture, kChapterButtonX, chapterButtonY(0)) &&
           !offered(picture, kChapterButtonX, chapterButtonY(1)) && offered(picture, kChapterButtonX, chapterButtonY(2));
  })) << "the refused chapter offers no download\n" << app->errorOutput();
  save("before");
  ASSERT_TRUE(clickUntilShown(x, window, kDownloadX, kDownloadY, [&] { return alertShown(x, window); }))
      << "Download Book?\n" << app->errorOutput();
  ASSERT_TRUE(clickUntilShown(x, window, kConfirmX, kConfirmY, [&] { return chapters->requestCount() > 0; }))
      << app->errorOutput();
  const std::string first = chapters->requests().front().target;
  const std::int64_t bookID = std::stoll(first.substr(std::string("/chapters/").size()));
  std::size_t chapterCount = 0;
  for (const auto& book : books.books) {
    if (book.id == bookID) chapterCount = book.chapters.size();
  }
  ASSERT_GE(chapterCount, 2u);
  // Every chapter but the refused one is fetched, and then the failure is told.
  EXPECT_TRUE(eventually([&] { return chapters->requestCount() == chapterCount - 1 && alertShown(x, window); }, 30))
      << "the failure told\n" << app->errorOutput();
  if (HasFailure()) save("told");
  ASSERT_TRUE(closeAlert(x, window)) << app->errorOutput();
  // Told once: the book's page in front again, with nothing over it. Nothing more can be fetched: the
  // book's download button is gone, and the refused chapter still offers none (the others show their
  // delete crosses where their arrows were).
  EXPECT_TRUE(eventually([&] { return undimmed(x, window) && bookPage(); }));
  EXPECT_TRUE(eventually([&] {
    WindowPicture picture(x, window);
    return !offered(picture, kDownloadX, kDownloadY) && offered(picture, kChapterButtonX, chapterButtonY(0)) &&
           !offered(picture, kChapterButtonX, chapterButtonY(1)) && offered(picture, kChapterButtonX, chapterButtonY(2));
  })) << "nothing offered that cannot be fetched\n" << app->errorOutput();
  save("after");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // not a wait for anything: nothing more comes
  EXPECT_FALSE(alertShown(x, window)) << "told a second time";
  const auto downloadStatus = [&] {
    std::optional<std::int64_t> status;
    readStore(home_, "SELECT \"downloadStatus\" FROM \"Book\" WHERE \"bookID\" = " + std::to_string(bookID),
              [&](sqlite3_stmt* row) {
                if (sqlite3_column_type(row, 0) != SQLITE_NULL) status = sqlite3_column_int64(row, 0);
              });
    return status;
  };
  EXPECT_TRUE(eventually([&] { return downloadStatus() == 1; })) << "partly downloaded";
  EXPECT_EQ(chapters->requestCount(), chapterCount - 1);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();

  // The next launch: the book is no unfinished download, so nothing is taken up and nothing told.
  chapters->clearRequests();
  app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  ASSERT_TRUE(eventually([&] {
    WindowPicture picture(x, window);
    return picture.valid() && picture.contains(kFirstRowX - 100, kFirstRowY - 20, kFirstRowX + 100, kFirstRowY + 20,
                                               Pixel{0, 0, 0}, 60);
  })) << app->errorOutput();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // not a wait for anything: nothing comes
  EXPECT_FALSE(alertShown(x, window)) << "told again at the next launch";
  if (HasFailure()) save("relaunch");
  EXPECT_EQ(chapters->requestCount(), 0u) << "nothing taken up";
  EXPECT_EQ(downloadStatus(), 1);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}

// The search tab with more matches than one page: the second page fails (500), the rows stay and the
// words under them say the server could not be reached; once it answers again the listener scrolls to the
// end, the same page is asked for and fills the list.
TEST_F(PelloranWindowTest, ASecondPageOfSearchResultsThatFailsIsToldUnderTheRowsAndAskedAgainByScrolling) {
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  constexpr int kTales = 60;
  for (int i = 0; i < kTales; ++i) {
    catalogue::Book book;
    book.id = 7000 + i;
    book.title = "Tale " + std::to_string(i + 1);
    book.author = "Mara Quill";
    book.reader = "Ode Lune";
    book.stars = 4;
    books.books.push_back(book);
  }
  serveCatalogue(books);
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  const auto save = [&](const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-search-" + name + ".ppm")).string());
  };
  ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
  constexpr int kTabLabelY = 812 - 83 + 24;
  constexpr int kSearchTabX = static_cast<int>(375.0 / 5 * 3.5);
  constexpr int kSearchFieldX = 187, kSearchFieldY = 171;
  // The search tab: its icon and label in the system blue of the selected tab.
  ASSERT_TRUE(clickUntilShown(x, window, kSearchTabX, kTabLabelY, [&] {
    return WindowPicture(x, window).contains(kSearchTabX - 15, kTabLabelY - 25, kSearchTabX + 15, kTabLabelY + 5,
                                             Pixel{0, 122, 255}, 30);
  })) << app->errorOutput();
  // The search requests for "quill" at an offset, answered with a status (0: any).
  const auto asked = [&](const std::string& offset, int status) {
    std::size_t n = 0;
    for (const auto& request : server_->requests("search")) {
      const auto* query = request.item("query");
      const auto* at = request.item("offset");
      n += query && query->value == "quill" && at && at->value == offset && (status == 0 || request.status == status) ? 1 : 0;
    }
    return n;
  };
  click(x, window, kSearchFieldX, kSearchFieldY);
  for (unsigned long letter : {XK_q, XK_u, XK_i, XK_l, XK_l}) pressKey(x, letter);
  pressKey(x, XK_Return);
  const bool searched = eventually([&] { return asked("0", 200) > 0; });
  if (!searched) save("typed");
  ASSERT_TRUE(searched) << [&] {
    std::string all;
    for (const auto& r : server_->requests("search")) all += r.rawQuery + " " + std::to_string(r.status) + "\n";
    return all;
  }() << app->errorOutput();
  // The first rows: the stars of the first book's row in the system blue.
  const auto rowStars = [&] { return WindowPicture(x, window).contains(82, 308, 160, 326, Pixel{0, 122, 255}); };
  ASSERT_TRUE(eventually(rowStars)) << app->errorOutput();

  // The next page fails: scrolled to the end, it is asked for and answered 500.
  server_->setBehaviour("search", catalogue::Behaviour{.failure = catalogue::Failure::http500});
  // The wheel stops once the page is asked for (a slow answer is not a lost turn of the wheel).
  int polls = 0;
  ASSERT_TRUE(eventually([&] {
    if (asked("40", 0) == 0 && polls++ % 50 == 0) wheelDown(x, window, 187, 450, 40);
    return asked("40", 500) > 0;
  })) << app->errorOutput();
  // The message under the last row, just above the tab bar: dark text in the footer's band.
  constexpr int kFooterTop = 812 - 83 - 60, kFooterBottom = 812 - 83;
  const auto footerSays = [&] {
    return WindowPicture(x, window).contains(60, kFooterTop, 315, kFooterBottom, Pixel{0, 0, 0}, 40);
  };
  EXPECT_TRUE(eventually(footerSays)) << "the failure said under the rows\n" << app->errorOutput();
  if (HasFailure()) save("failed");
  const bool rowsStay = rowStars() || WindowPicture(x, window).contains(82, 100, 160, 600, Pixel{0, 122, 255});
  if (!rowsStay) save("rows");
  EXPECT_TRUE(rowsStay) << "the rows stay";
  // Notches of the wheel that a loaded machine reads after the failure was shown scroll on at the end,
  // which asks again: every ask meanwhile is of that page and fails.
  EXPECT_TRUE(eventually([&] { return asked("40", 0) == asked("40", 500); })) << asked("40", 0) << " asks";
  EXPECT_FALSE(alertShown(x, window));

  // The server answers again: scrolling to the end asks for the same page, which fills the list.
  server_->clearBehaviours();
  polls = 0;
  ASSERT_TRUE(eventually([&] {
    if (polls++ % 50 == 0) wheelDown(x, window, 187, 450, 10);
    return asked("40", 200) > 0;
  })) << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return !footerSays(); })) << "the message gone with the new rows";
  // Its 20 rows came: scrolled to their end, the paging goes on from the next offset.
  polls = 0;
  EXPECT_TRUE(eventually([&] {
    if (polls++ % 50 == 0) wheelDown(x, window, 187, 450, 20);
    return asked("80", 200) > 0;
  }, 30)) << "the paging goes on from the filled page";
  EXPECT_EQ(asked("40", 200), 1u) << "the failed page filled once";
  if (HasFailure()) save("filled");
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}

}  // namespace

namespace {


std::vector<std::string> serverBookmarks(const catalogue::CatalogueServer& server, std::int64_t uid,
                                         std::int64_t bookID) {
  std::vector<std::string> names;
  for (const auto& entry : const_cast<catalogue::CatalogueServer&>(server).state().history(uid)) {
    if (entry.bookId != bookID || !entry.bookmarks) continue;
    for (const auto& mark : *entry.bookmarks) names.push_back(mark.name);
  }
  return names;
}

// A person at one running application's window, on the way to a book's bookmarks.
class BookmarksAtHand {
 public:
  BookmarksAtHand(Display* x, WindowId& window) : x_(x), window_(window) {}

  // From the catalogue: the first book's page, then its playing (the mini player's pause).
  bool openFirstBookPlaying(ChildProcess& app) {
    EXPECT_TRUE(clickUntilShown(x_, window_, kFirstRowX, kFirstRowY, [&] { return bookPageShown(); }))
        << "a book's page\n" << app.errorOutput();
    EXPECT_TRUE(clickUntilShown(x_, window_, kListenX, kListenY, [&] {
      return WindowPicture(x_, window_).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4,
                                                 kMiniPlayerY + 6, kBlack, 8);
    })) << "the mini player\n" << app.errorOutput();
    return !::testing::Test::HasFailure();
  }
  // A book's page: its LISTEN button.
  bool bookPageShown() {
    return WindowPicture(x_, window_).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, kBlue);
  }
  // The bookmarks at rest: Add at the right of their bar, none of the player's buttons (its blue
  // "Sleep"), and the top of the window unchanged for a third of a second (no sheet on its way).
  bool bookmarksShown() {
    WindowPicture picture(x_, window_);
    if (!picture.contains(kAddX - 12, kBarY - 6, kAddX + 12, kBarY + 6, kBlue, 40) ||
        picture.contains(kSleepX - 15, kSleepY - 6, kSleepX + 15, kSleepY + 6, kBlue, 40)) {
      still_.signature = 0;
      return false;
    }
    std::uint64_t signature = 1;
    for (int py = 40; py < 240; py += 3) {
      for (int px = 0; px < 375; px += 5) {
        const Pixel p = picture.at(px, py);
        signature = signature * 31 + static_cast<std::uint64_t>(p.r * 7 + p.g * 3 + p.b + 4096);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (signature != still_.signature) {
      still_ = {signature, now};
      return false;
    }
    return now - still_.since >= std::chrono::milliseconds(330);
  }
  // From the mini player: the player, then its bookmarks.
  bool openBookmarks(ChildProcess& app) {
    EXPECT_TRUE(clickUntilShown(x_, window_, kMiniPlayerX, kMiniPlayerY, [&] {
      return WindowPicture(x_, window_).contains(kPauseX - 8, kPauseY - 6, kPauseX + 8, kPauseY + 6, kBlack, 8);
    })) << "the player\n" << app.errorOutput();
    EXPECT_TRUE(clickUntilShown(x_, window_, kBookmarkButtonX, kBookmarkButtonY, [&] { return bookmarksShown(); }))
        << "the bookmarks\n" << app.errorOutput();
    return !::testing::Test::HasFailure();
  }
  // Add, pressed once (again only when nothing came of it), until the home's store holds `count` of the
  // book's bookmarks.
  bool addBookmark(const std::filesystem::path& home, std::int64_t book, std::size_t count) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(x_, window_, kAddX, kBarY);
      if (eventually([&] { return storedBookmarks(home, book).size() >= count; }, 10)) {
        return storedBookmarks(home, book).size() == count;
      }
    }
    return false;
  }
  // Rows of 56 points under the bar of the bookmarks at rest: a row shows its name in black.
  bool rowShown(int row) {
    const int top = 92 + 56 * row;
    return bookmarksShown() && WindowPicture(x_, window_).contains(16, top + 8, 300, top + 48, kBlack, 60);
  }

  static constexpr Pixel kBlue{0, 122, 255};
  static constexpr Pixel kBlack{0, 0, 0};

 private:
  struct Still {
    std::uint64_t signature = 0;
    std::chrono::steady_clock::time_point since;
  };
  Display* x_;
  WindowId& window_;
  Still still_;
};

}  // namespace

// Bookmarks made while the server's answers are late or refused stay the listener's, on two devices of
// one account (two homes sharing its session). Device A: a bookmark added while the launch's history
// pull is on its way (its answer made before the bookmark; the bookmark's upload waits for it) is still
// in the list reopened after the pull landed, in the store and on the server. Device B: its
// launch pull brings A's bookmark; one added while the server refuses history posts stays through the
// next launch's pull of an older list (another device's) and reaches the server then; A's next launch
// pulls both.
TEST_F(PelloranWindowTest, BookmarksOutlastLateAnswersAndReachTheOtherDeviceOfTheAccount) {
  serveLongFirstChapters();
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  const std::filesystem::path homeA = home_;
  const OtherHome otherHome(home_);
  const std::filesystem::path homeB = otherHome.home;
  std::int64_t book = 0;
  const Pixel black{0, 0, 0};
  WindowId window = 0;
  const auto save = [&](const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-bookmarks-" + name + ".ppm")).string());
  };
  BookmarksAtHand person(x, window);
  const auto openFirstBookPlaying = [&](ChildProcess& app) { person.openFirstBookPlaying(app); };
  const auto openBookmarks = [&](ChildProcess& app) { person.openBookmarks(app); };
  const auto bookmarksShown = [&] { return person.bookmarksShown(); };
  const auto addBookmark = [&](const std::filesystem::path& home, std::size_t count) {
    return person.addBookmark(home, book, count);
  };
  const auto rowShown = [&](int row) { return person.rowShown(row); };
  const auto quit = [&](ChildProcess& app) {
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(kWaitSeconds), 0) << app.errorOutput();
  };

  // A's first launch: the account is registered; the catalogue's first book is opened and played.
  {
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
    openFirstBookPlaying(*app);
    ASSERT_FALSE(HasFailure());
    auto opened = lastOpenedBook(homeA);
    ASSERT_TRUE(opened);
    book = *opened;
    quit(*app);
  }
  ASSERT_EQ(server_->state().users().size(), 1u);
  const std::int64_t uid = server_->state().users()[0].uid;
  // B: another device of the same account, with nothing of A's but its session.
  otherHome.takeTheSession();

  // The server holds a history of the book without bookmarks (an hour listened, so its landing shows).
  server_->state().postHistory(uid, {{book, 3'600'000, 1, 0, std::vector<catalogue::Bookmark>{}}});
  server_->setBehaviour("getUserHistory", {.heldAnswer = true, .times = 1});
  std::string markA;
  {
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(eventually([&] { return !server_->requests("getUserHistory").empty(); })) << app->errorOutput();
    openFirstBookPlaying(*app);
    openBookmarks(*app);
    ASSERT_FALSE(HasFailure());
    if (!addBookmark(homeA, 1)) {
      save("a-add");
      FAIL() << "A's bookmark stored\n" << app->errorOutput();
    }
    markA = storedBookmarks(homeA, book)[0];
    // Its post would replace the server's list of the book, which the pull on its way brings: it waits.
    EXPECT_TRUE(serverBookmarks(*server_, uid, book).empty());
    // The pull's answer, made before the bookmark, lands now; the bookmark goes after it.
    server_->release("getUserHistory");
    ASSERT_TRUE(eventually([&] { return serverBookmarks(*server_, uid, book) == std::vector<std::string>{markA}; }))
        << "the upload taken\n" << app->errorOutput();
    // The list reopened: the bookmark is there.
    click(x, window, kDoneX, kBarY);
    ASSERT_TRUE(eventually([&] {
      return !bookmarksShown() &&
             WindowPicture(x, window).contains(kPauseX - 8, kPauseY - 6, kPauseX + 8, kPauseY + 6, black, 8);
    })) << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(x, window, kBookmarkButtonX, kBookmarkButtonY, bookmarksShown)) << app->errorOutput();
    EXPECT_TRUE(eventually([&] { return rowShown(0); }, 10)) << "the bookmark in the reopened list";
    if (HasFailure()) save("reopened");
    EXPECT_EQ(storedBookmarks(homeA, book), std::vector<std::string>{markA});
    EXPECT_EQ(serverBookmarks(*server_, uid, book), std::vector<std::string>{markA});
    // The device played after the pull was asked, but the server's place (another device's hour) has
    // more listening time: it stands, and the device listens on from it.
    EXPECT_GE(storedPlace(homeA, book).listenTime.value_or(0), 3600) << placeText(storedPlace(homeA, book));
    quit(*app);
  }

  // B's first launch pulls A's bookmark; one added there while the server refuses posts stays pending.
  home_ = homeB;
  server_->setBehaviour("postUserHistory", {.failure = catalogue::Failure::badGateway});
  std::string markB;
  {
    auto app = startInWindow(display, {}, &window);
    home_ = homeA;
    ASSERT_TRUE(window) << app->errorOutput();
    EXPECT_TRUE(eventually([&] { return storedBookmarks(homeB, book) == std::vector<std::string>{markA}; }))
        << "A's bookmark through B's pull\n" << app->errorOutput();
    openFirstBookPlaying(*app);
    openBookmarks(*app);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(eventually([&] { return rowShown(0); }, 10)) << "A's bookmark in B's list";
    if (!addBookmark(homeB, 2)) {
      save("b-add");
      FAIL() << "B's bookmark stored\n" << app->errorOutput();
    }
    markB = storedBookmarks(homeB, book)[1];
    ASSERT_TRUE(eventually([&] { return answered(*server_, "postUserHistory", 502) >= 1; })) << app->errorOutput();
    if (HasFailure()) save("b-added");
    quit(*app);
  }
  EXPECT_EQ(serverBookmarks(*server_, uid, book), std::vector<std::string>{markA});

  // Meanwhile another device of the account sends the older list again; the server is back.
  server_->state().postHistory(uid, {{book, 3'700'000, 1, 0, std::vector<catalogue::Bookmark>{{markA, 1, 0}}}});
  server_->clearBehaviours();
  home_ = homeB;
  {
    auto app = startInWindow(display, {}, &window);
    home_ = homeA;
    ASSERT_TRUE(window) << app->errorOutput();
    EXPECT_TRUE(eventually([&] {
      return serverBookmarks(*server_, uid, book) == std::vector<std::string>{markA, markB};
    })) << "B's bookmark sent after its pull\n" << app->errorOutput();
    EXPECT_EQ(storedBookmarks(homeB, book), (std::vector<std::string>{markA, markB}));
    quit(*app);
  }

  // A's next launch: both, through its pull.
  {
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    EXPECT_TRUE(eventually([&] { return storedBookmarks(homeA, book) == std::vector<std::string>{markA, markB}; }))
        << app->errorOutput();
    quit(*app);
  }
}


namespace {


std::set<std::int64_t> serverFavoriteBooks(catalogue::CatalogueServer& server, std::int64_t uid) {
  std::set<std::int64_t> books;
  for (const auto& book : server.state().starredBooks(uid)) books.insert(book.id);
  return books;
}

}  // namespace

// Two homes of one account (sharing its session). A plays the catalogue's first book while the server
// refuses history posts and quits while it plays: its place waits. B plays the book on for longer and its
// place reaches the server. A's next launch meets B's place, which has more listening time: A shows
// B's place, its own older place is not posted over it, and the listening A never sent is added to B's
// on both, not lost.
TEST_F(PelloranWindowTest, TwoHomesOfOneAccountOneQuittingWhilePlayingTheOtherPlayingOn) {
  serveLongFirstChapters();
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  const std::filesystem::path homeA = home_;
  const OtherHome otherHome(home_);
  const std::filesystem::path homeB = otherHome.home;
  WindowId window = 0;
  BookmarksAtHand person(x, window);
  const auto quit = [&](ChildProcess& app) {
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(kWaitSeconds), 0) << app.errorOutput();
  };
  const auto serverEntry = [&](std::int64_t uid, std::int64_t book) -> std::optional<catalogue::HistoryEntry> {
    for (const auto& entry : server_->state().history(uid)) {
      if (entry.bookId == book) return entry;
    }
    return std::nullopt;
  };

  // A: the account's first launch; the book plays, and the process ends while it plays.
  server_->setBehaviour("postUserHistory", {.failure = catalogue::Failure::badGateway});
  std::int64_t book = 0;
  {
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
    ASSERT_TRUE(person.openFirstBookPlaying(*app));
    const auto opened = lastOpenedBook(homeA);
    ASSERT_TRUE(opened);
    book = *opened;
    ASSERT_TRUE(eventually([&] { return storedPlace(homeA, book).position.value_or(0) > 0; }, 30))
        << app->errorOutput();
    quit(*app);
  }
  const StoredPlace placeA = storedPlace(homeA, book);
  ASSERT_TRUE(placeA.listenTime) << placeText(placeA);
  ASSERT_GT(pendingChangeCount(homeA), 0u) << "A's place waits for the server";
  ASSERT_EQ(server_->state().users().size(), 1u);
  const std::int64_t uid = server_->state().users()[0].uid;
  otherHome.takeTheSession();
  server_->clearBehaviours();

  // B plays on past A's listening, pauses, and its place reaches the server.
  home_ = homeB;
  {
    auto app = startInWindow(display, {}, &window);
    home_ = homeA;
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(person.openFirstBookPlaying(*app));
    ASSERT_TRUE(eventually([&] { return storedPlace(homeB, book).position.value_or(0) > *placeA.listenTime + 3; }, 60))
        << placeText(storedPlace(homeB, book)) << "\n" << app->errorOutput();
    click(x, window, kMiniPlayerPauseX, kMiniPlayerY);
    ASSERT_TRUE(eventually([&] {
      const auto entry = serverEntry(uid, book);
      return entry && entry->timeMillis > *placeA.listenTime * 1000 + 3000 && pendingChangeCount(homeB) == 0;
    }, 45)) << "B's place on the server\n" << app->errorOutput();
    quit(*app);
  }
  const catalogue::HistoryEntry placeB = *serverEntry(uid, book);

  // A again: B's place, with more listening time, is the book's; A's older one does not go over it, and
  // A's unsent listening (all of it: the server never took any) is added to B's.
  const double bothMillis = static_cast<double>(placeB.timeMillis) + *placeA.listenTime * 1000;
  {
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    EXPECT_TRUE(eventually([&] {
      const StoredPlace place = storedPlace(homeA, book);
      return pendingChangeCount(homeA) == 0 && place.listenTime && std::abs(*place.listenTime * 1000 - bothMillis) < 2 &&
             place.position && std::abs(*place.position * 1000 - static_cast<double>(placeB.positionMillis)) < 2;
    }, 45)) << "A shows B's place with both listenings; A holds " << placeText(storedPlace(homeA, book)) << "\n"
            << app->errorOutput();
    ASSERT_TRUE(serverEntry(uid, book));
    EXPECT_NEAR(static_cast<double>(serverEntry(uid, book)->timeMillis), bothMillis, 2) << "both listenings reach the account";
    // Milliseconds go through the record's seconds and back: within one of B's.
    EXPECT_NEAR(static_cast<double>(serverEntry(uid, book)->positionMillis), static_cast<double>(placeB.positionMillis), 1)
        << "B's place stays the account's";
    quit(*app);
  }
}

// Two homes of one account running at once, each on its own screen: a book starred on each and a
// bookmark added on each while the other runs. Each bookmark's post brings what the other device sent
// first, so the server and both devices end with every bookmark; each device's next launch shows the
// other's favourite.
TEST_F(PelloranWindowTest, TwoHomesOfOneAccountRunningAtOnceKeepEachOthersBookmarksAndFavourites) {
  serveLongFirstChapters();
  VirtualDisplay displayA;
  VirtualDisplay displayB;
  ASSERT_FALSE(displayA.name().empty() || displayB.name().empty()) << "Xvfb did not start";
  Display* xA = displayA.connection();
  Display* xB = displayB.connection();
  const std::filesystem::path homeA = home_;
  const OtherHome otherHome(home_);
  const std::filesystem::path homeB = otherHome.home;
  WindowId windowA = 0;
  WindowId windowB = 0;
  BookmarksAtHand onA(xA, windowA);
  BookmarksAtHand onB(xB, windowB);
  const auto quit = [&](ChildProcess& app) {
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(kWaitSeconds), 0) << app.errorOutput();
  };
  // The book page's Save, then the sheet's "Add to Favorites", until the server has the star.
  const auto star = [&](Display* x, WindowId window, ChildProcess& app, std::int64_t uid, std::int64_t book) {
    EXPECT_TRUE(clickUntilSheetShown(x, window, kSaveX, kSaveY, [&] {
      return WindowPicture(x, window).contains(kAddToFavoritesX - 40, kAddToFavoritesY - 6, kAddToFavoritesX + 40,
                                               kAddToFavoritesY + 6, BookmarksAtHand::kBlue, 40);
    })) << "the save sheet\n" << app.errorOutput();
    if (::testing::Test::HasFailure()) {
      WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-two-homes-save.ppm").string());
    }
    click(x, window, kAddToFavoritesX, kAddToFavoritesY);
    EXPECT_TRUE(eventually([&] { return serverFavoriteBooks(*server_, uid).contains(book); }))
        << "the star taken\n" << app.errorOutput();
  };

  // The catalogue's first two rows, as it lists its titles.
  const auto titled = [](const std::string& title) {
    for (const auto& book : catalogue::sampleCatalogue().books) {
      if (book.title == title) return book.id;
    }
    return std::int64_t{0};
  };
  const std::int64_t first = titled("Pride and Prejudice");
  const std::int64_t second = titled("The Time Machine");
  ASSERT_TRUE(first && second);

  // A's first launch registers the account; B is another device of it, with nothing of A's but its
  // session.
  {
    auto app = startInWindow(displayA, {}, &windowA);
    ASSERT_TRUE(windowA) << app->errorOutput();
    ASSERT_TRUE(closeLoginDialog(xA, windowA)) << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(xA, windowA, kFirstRowX, kFirstRowY, [&] { return onA.bookPageShown(); }))
        << app->errorOutput();
    quit(*app);
  }
  ASSERT_EQ(server_->state().users().size(), 1u);
  const std::int64_t uid = server_->state().users()[0].uid;
  otherHome.takeTheSession();

  // Both run from here on.
  auto appA = startInWindow(displayA, {}, &windowA);
  home_ = homeB;
  auto appB = startInWindow(displayB, {}, &windowB);
  home_ = homeA;
  ASSERT_TRUE(windowA && windowB) << appA->errorOutput() << appB->errorOutput();

  // A stars the first book; B, the second.
  ASSERT_TRUE(clickUntilShown(xA, windowA, kFirstRowX, kFirstRowY, [&] { return onA.bookPageShown(); }))
      << appA->errorOutput();
  star(xA, windowA, *appA, uid, first);
  constexpr int kSecondRowY = kFirstRowY + kRowHeight;
  ASSERT_TRUE(clickUntilShown(xB, windowB, kFirstRowX, kSecondRowY, [&] { return onB.bookPageShown(); }))
      << appB->errorOutput();
  star(xB, windowB, *appB, uid, second);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(serverFavoriteBooks(*server_, uid), (std::set<std::int64_t>{first, second}));

  // A bookmark on A, then one on B, then another on A: each device's post keeps what the other sent.
  ASSERT_TRUE(clickUntilShown(xA, windowA, kListenX, kListenY, [&] {
    return WindowPicture(xA, windowA).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4,
                                               kMiniPlayerY + 6, BookmarksAtHand::kBlack, 8);
  })) << appA->errorOutput();
  ASSERT_TRUE(onA.openBookmarks(*appA));
  ASSERT_TRUE(onA.addBookmark(homeA, first, 1)) << appA->errorOutput();
  const std::string markA = storedBookmarks(homeA, first)[0];
  ASSERT_TRUE(eventually([&] { return serverBookmarks(*server_, uid, first) == std::vector<std::string>{markA}; }))
      << appA->errorOutput();

  constexpr int kBackX = 28, kBackY = 68;
  ASSERT_TRUE(clickUntilShown(xB, windowB, kBackX, kBackY, [&] { return !onB.bookPageShown(); }))
      << appB->errorOutput();
  ASSERT_TRUE(onB.openFirstBookPlaying(*appB));
  ASSERT_TRUE(onB.openBookmarks(*appB));
  // B's pull may bring A's bookmark while its own is added: the store then holds both at once.
  static_cast<void>(onB.addBookmark(homeB, first, 1));
  EXPECT_TRUE(eventually([&] {
    return serverBookmarks(*server_, uid, first).size() == 2 && storedBookmarks(homeB, first).size() == 2;
  })) << "B's post keeps A's bookmark\n" << appB->errorOutput();
  EXPECT_TRUE(std::ranges::count(serverBookmarks(*server_, uid, first), markA) >= 1);

  ASSERT_TRUE(onA.addBookmark(homeA, first, 2) || storedBookmarks(homeA, first).size() == 3) << appA->errorOutput();
  EXPECT_TRUE(eventually([&] {
    return serverBookmarks(*server_, uid, first).size() == 3 && storedBookmarks(homeA, first).size() == 3;
  })) << "A's post keeps B's bookmark\n" << appA->errorOutput();
  quit(*appA);
  quit(*appB);

  // The next launch of each shows the other's favourite.
  appA = startInWindow(displayA, {}, &windowA);
  home_ = homeB;
  appB = startInWindow(displayB, {}, &windowB);
  home_ = homeA;
  EXPECT_TRUE(eventually([&] { return storedFavoriteBooks(homeA) == std::set<std::int64_t>{first, second}; }))
      << appA->errorOutput();
  EXPECT_TRUE(eventually([&] { return storedFavoriteBooks(homeB) == std::set<std::int64_t>{first, second}; }))
      << appB->errorOutput();
  // The launch's history pull may land after its favourites.
  EXPECT_TRUE(eventually([&] { return storedBookmarks(homeB, first).size() == 3u; }))
      << storedBookmarks(homeB, first).size() << " bookmarks\n" << appB->errorOutput();
  quit(*appA);
  quit(*appB);
}

// Bookmarks deleted in the real window with the desktop's own mouse and keys (the X test extension),
// each way taking one from the store: a row dragged left and the red Delete button it shows clicked; a
// right click on a row and the menu's red Delete; the Delete key with the pointer over a row.
TEST_F(PelloranWindowTest, BookmarksAreDeletedByADragARightClickAndTheDeleteKey) {
  serveLongFirstChapters();
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  const auto save = [&](const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-delete-" + name + ".ppm")).string());
  };
  ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
  BookmarksAtHand person(x, window);
  ASSERT_TRUE(person.openFirstBookPlaying(*app));
  const auto opened = lastOpenedBook(home_);
  ASSERT_TRUE(opened);
  const std::int64_t book = *opened;
  ASSERT_TRUE(person.openBookmarks(*app));
  for (std::size_t count = 1; count <= 3; ++count) ASSERT_TRUE(person.addBookmark(home_, book, count)) << app->errorOutput();
  ASSERT_TRUE(eventually([&] { return person.rowShown(2); })) << "three rows";
  const Pixel red{255, 59, 48};
  // The middle of a row of 56 points under the bar, and where red shows in a band of the window.
  const auto rowY = [](int row) { return 92 + 56 * row + 28; };
  const auto redAt = [&](int y0, int y1) -> std::optional<std::pair<int, int>> {
    WindowPicture picture(x, window);
    for (int py = y0; py < y1; py += 2) {
      for (int px = 20; px < 360; px += 4) {
        if (picture.contains(px, py, px + 1, py + 1, red, 30)) return std::pair{px, py};
      }
    }
    return std::nullopt;
  };

  // A drag left shows the Delete button at the row's right end; a click on it deletes the row.
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(eventually([&] {
    drag(x, window, 300, rowY(0), 150, rowY(0));
    return eventually([&] { return (button = redAt(rowY(0) - 20, rowY(0) + 20)).has_value(); }, 2);
  }, 20)) << "the Delete button\n" << app->errorOutput();
  click(x, window, 340, rowY(0));
  EXPECT_TRUE(eventually([&] { return storedBookmarks(home_, book).size() == 2; })) << app->errorOutput();
  if (HasFailure()) save("drag");

  // A right click: a sheet with the row's red Delete.
  ASSERT_TRUE(eventually([&] { return person.bookmarksShown(); }));
  // On a loaded machine two pictures alike may still come from a sheet sliding in, and a click on it
  // then misses: the menu is opened (again, when it went) and its Delete clicked until one row goes.
  ASSERT_TRUE(eventually([&] {
    if (!redAt(rowY(2) + 40, 800)) rightClick(x, window, 150, rowY(0));
    button.reset();
    // Once the sheet is in place: its red stays where it was.
    const bool settled = eventually([&] {
      const auto again = redAt(rowY(2) + 40, 800);
      const bool still = again.has_value() && again == button;
      button = again;
      return still;
    }, 5);
    if (settled) click(x, window, button->first + 4, button->second + 4);
    return eventually([&] { return storedBookmarks(home_, book).size() <= 1; }, 5);
  }, 40)) << "the menu\n" << app->errorOutput();
  EXPECT_EQ(storedBookmarks(home_, book).size(), 1u) << app->errorOutput();
  if (HasFailure()) save("menu");

  // The Delete key with the pointer over the last row.
  ASSERT_TRUE(eventually([&] { return person.bookmarksShown() && !redAt(rowY(2) + 40, 800); }));
  moveTo(x, window, 150, rowY(0));
  ASSERT_TRUE(eventually([&] {
    pressKey(x, XK_Delete);
    return eventually([&] { return storedBookmarks(home_, book).empty(); }, 2);
  }, 20)) << app->errorOutput();
  if (HasFailure()) save("key");
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}

// The waveform dragged in the real window: paused, the waveform (along the bottom of the cover, 30
// points a second) is dragged 300 points to the left and play pressed; the first place the playing
// book stores is 10 s on from where it was paused, not where the pause left it.
TEST_F(PelloranWindowTest, TheWaveformDraggedInTheWindowSeeksTenSecondsForward) {
  serveLongFirstChapters();
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
  BookmarksAtHand person(x, window);
  ASSERT_TRUE(person.openFirstBookPlaying(*app));
  const auto opened = lastOpenedBook(home_);
  ASSERT_TRUE(opened);
  const std::int64_t book = *opened;
  const Pixel black{0, 0, 0};
  const auto pauseShown = [&] {
    return WindowPicture(x, window).contains(kPauseX - 8, kPauseY - 6, kPauseX + 8, kPauseY + 6, black, 8);
  };
  ASSERT_TRUE(clickUntilShown(x, window, kMiniPlayerX, kMiniPlayerY, pauseShown)) << "the player\n" << app->errorOutput();
  // Paused: the place it stored at the pause, once it stays.
  click(x, window, kPauseX, kPauseY);
  std::optional<double> paused;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    const auto now = storedPlace(home_, book).position;
    if (now != paused) {
      paused = now;
      since = std::chrono::steady_clock::now();
      return false;
    }
    return paused && std::chrono::steady_clock::now() - since > std::chrono::seconds(2);
  })) << placeText(storedPlace(home_, book)) << app->errorOutput();

  constexpr int kWaveY = 570;
  drag(x, window, 337, kWaveY, 37, kWaveY, 30);
  click(x, window, kPauseX, kPauseY);
  std::optional<double> next;
  ASSERT_TRUE(eventually([&] {
    next = storedPlace(home_, book).position;
    return next && *next != *paused;
  })) << app->errorOutput();
  EXPECT_GE(*next, *paused + 9.5) << "from " << *paused;
  EXPECT_LE(*next, *paused + 20) << "from " << *paused;
  if (HasFailure()) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-waveform.ppm").string());
  }
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}

// Escape in the real window ends a search: typed and searched, the found row shows; Escape takes the
// row away and empties the field, so Return in the field clicked again asks for nothing more.
TEST_F(PelloranWindowTest, EscapeEndsASearchInTheWindowClearingIt) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
  constexpr int kTabLabelY = 812 - 83 + 24, kSearchTabX = static_cast<int>(375.0 / 5 * 3.5);
  constexpr int kSearchFieldX = 187, kSearchFieldY = 171;
  const auto searches = [&] { return server_->requests("search").size(); };
  // The found book's row: its rating stars, in the system blue, right of the cover.
  const auto bookRowShown = [&] { return WindowPicture(x, window).contains(82, 308, 160, 326, Pixel{0, 122, 255}); };
  // The search tab: its icon and label in the system blue of the selected tab.
  ASSERT_TRUE(clickUntilShown(x, window, kSearchTabX, kTabLabelY, [&] {
    return WindowPicture(x, window).contains(kSearchTabX - 15, kTabLabelY - 25, kSearchTabX + 15, kTabLabelY + 5,
                                             Pixel{0, 122, 255}, 30);
  })) << app->errorOutput();
  EXPECT_FALSE(bookRowShown()) << "no rows before a search";
  click(x, window, kSearchFieldX, kSearchFieldY);
  for (unsigned long letter : {XK_p, XK_r, XK_i, XK_d, XK_e}) pressKey(x, letter);
  pressKey(x, XK_Return);
  ASSERT_TRUE(eventually(bookRowShown)) << "the book found\n" << app->errorOutput();

  // Once the typing's searches are all asked (no new one for a second).
  std::size_t seen = searches();
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    if (searches() != seen) {
      seen = searches();
      since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - since > std::chrono::seconds(1);
  }));
  pressKey(x, XK_Escape);
  EXPECT_TRUE(eventually([&] { return !bookRowShown(); })) << "the rows went\n" << app->errorOutput();
  const std::size_t asked = searches();
  click(x, window, kSearchFieldX, kSearchFieldY);
  pressKey(x, XK_Return);
  // Return in an empty field asks nothing: one more search would have been asked at once.
  EXPECT_FALSE(eventually([&] { return searches() > asked || bookRowShown(); }, 3)) << "the field was emptied";
  if (HasFailure()) WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-search-escape.ppm").string());
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}


// On a tablet's window (scaled to 0.9 of a point a pixel on this screen), with the desktop's own mouse:
// the book page's share sheet opens under its share button at the top right, not at the window's top
// left; the player's speed popover opens under Speed and is opaque (its light panel over the cover, not
// the dimmed cover through it).
TEST_F(PelloranWindowTest, OnATabletThePopoversOpenAtTheirButtonsAndAreOpaque) {
  serveLongFirstChapters();
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = startInWindow(display, {"--device", "tablet"}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  Display* x = display.connection();
  const auto save = [&](const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-tablet-" + name + ".ppm")).string());
  };
  const Pixel blue{0, 122, 255};
  // The login dialog's Close, in the middle of the 691 x 922 window.
  const auto dialogShown = [&] { return WindowPicture(x, window).contains(430, 323, 490, 343, blue); };
  ASSERT_TRUE(eventually(dialogShown)) << app->errorOutput();
  ASSERT_TRUE(clickUntilShown(x, window, 459, 333, [&] { return !dialogShown(); })) << app->errorOutput();
  // The first book's page: its LISTEN button's blue frame.
  const auto pageShown = [&] { return WindowPicture(x, window).contains(140, 224, 196, 238, blue, 40); };
  ASSERT_TRUE(clickUntilShown(x, window, 200, 250, pageShown)) << app->errorOutput();
  // The share sheet's light panel: right under the share button (662, 41), and none at the top left.
  const Pixel panel{242, 242, 247};
  const auto sheetAtButton = [&] {
    WindowPicture picture(x, window);
    return picture.contains(600, 70, 680, 90, panel, 6) && !picture.contains(0, 0, 120, 60, panel, 6);
  };
  EXPECT_FALSE(sheetAtButton());
  EXPECT_TRUE(clickUntilShown(x, window, 662, 41, sheetAtButton)) << "the sheet under its button\n" << app->errorOutput();
  if (HasFailure()) save("share");
  pressKey(x, XK_Escape);
  ASSERT_TRUE(eventually([&] { return !sheetAtButton() && pageShown(); })) << app->errorOutput();

  // LISTEN, then the mini player at the bottom right: the player, Speed at the top right.
  const auto miniPlayerShown = [&] { return WindowPicture(x, window).contains(655, 872, 675, 890, Pixel{0, 0, 0}, 8); };
  ASSERT_TRUE(clickUntilShown(x, window, 168, 231, miniPlayerShown)) << app->errorOutput();
  const auto speedShown = [&] { return WindowPicture(x, window).contains(640, 34, 684, 48, blue, 30); };
  ASSERT_TRUE(clickUntilShown(x, window, 570, 881, speedShown)) << app->errorOutput();
  // Once the popover is open the player is dimmed (its bar's top left grey), and under Speed the
  // popover's own white shows, not the dimmed player through it.
  const auto opaqueUnderSpeed = [&] {
    WindowPicture picture(x, window);
    const Pixel corner = picture.at(4, 4);
    if (corner.r >= 200 || corner.g >= 200) return false;
    // The popover's empty lower part (below its slider, over the cover without it): white throughout.
    for (const auto& [px, py] : {std::pair{415, 165}, std::pair{430, 170}, std::pair{520, 168}, std::pair{600, 165}}) {
      const Pixel p = picture.at(px, py);
      if (p.r < 240 || p.g < 240 || p.b < 240) return false;
    }
    return true;
  };
  EXPECT_TRUE(clickUntilShown(x, window, 661, 41, opaqueUnderSpeed)) << "an opaque popover under Speed\n" << app->errorOutput();
  if (HasFailure()) save("speed");
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(kWaitSeconds), 0) << app->errorOutput();
}
