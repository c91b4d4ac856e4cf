// The fixture of the tests of the built executable in a real window under Xvfb: a home of its own, the
// stand-in catalogue server, the application started in a window pointed at it, and what a person does
// first (closing the login dialog).
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/main/home_store.h"
#include "tests/app/main/phone_window.h"
#include "tests/support/x_session.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/pictures.h"
#include "tools/catalogue-server/wav.h"

namespace windowtest {

using namespace xsession;
using namespace homestore;
using namespace phonewindow;

inline constexpr char kUnusedLoopback[] = "http://127.0.0.1:9";

// An alert on the phone window: the whole window dimmed (the top bar's near white turns grey) and its
// light panel in the middle.
inline bool alertShown(Display* x, WindowId window) {
  WindowPicture picture(x, window);
  if (!picture.valid()) return false;
  const Pixel top = picture.at(360, 20);
  return top.r < 190 && top.g < 190 && top.b < 190 && picture.contains(150, 380, 225, 430, Pixel{242, 242, 247}, 10);
}

// The player's bookmarks screen in place: Add in its bar, and none of the player left. While the screen
// slides up over the player, the player's own blue "Speed" lies under Add (its first letters left of
// where Add starts) and its "Sleep" is covered first, so Add alone would hold before the screen is there;
// and the player's blue waveform fills the band where the bookmarks screen is blank, so a player whose
// bar or toolbar is being laid out again is not taken for the bookmarks either.
inline bool bookmarksInPlace(const WindowPicture& picture) {
  const Pixel blue{0, 122, 255};
  constexpr int kSpeedStartX0 = 312, kSpeedStartX1 = 326;
  constexpr int kWaveformY0 = 540, kWaveformY1 = 600;
  return picture.contains(kAddX - 12, kBarY - 6, kAddX + 12, kBarY + 6, blue, 40) &&
         !picture.contains(kSpeedStartX0, kBarY - 6, kSpeedStartX1, kBarY + 6, blue, 40) &&
         !picture.contains(kSleepX - 15, kSleepY - 6, kSleepX + 15, kSleepY + 6, blue, 40) &&
         !picture.contains(0, kWaveformY0, 374, kWaveformY1, blue, 40);
}

// The pixels of a rectangle of the window, row by row.
inline std::vector<int> strip(const WindowPicture& picture, int x0, int y0, int x1, int y1) {
  std::vector<int> pixels;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const Pixel p = picture.at(x, y);
      pixels.push_back((p.r << 16) | (p.g << 8) | p.b);
    }
  }
  return pixels;
}

// The window's focus ring, darker than the tint of buttons and links.
inline constexpr Pixel kRing{0, 90, 200};

// The picture once it stopped changing (ten looks alike in a row), or the last one looked at.
inline std::vector<int> steadyPicture(Display* x, WindowId window) {
  std::vector<int> last;
  int run = 0;
  eventually([&] {
    auto now = strip(WindowPicture(x, window), 0, 0, 374, 811);
    run = now == last ? run + 1 : 0;
    last = std::move(now);
    return run >= 10;
  }, 10);
  return last;
}

// Tab pressed until the ring is where `ringed` looks (at most `presses` times); whether it came. After
// each press the picture is let change (the ring moves with every Tab) and then settle before the ring is
// looked for: a press that went while the last was still on its way would carry the ring past its place.
inline bool tabUntil(Display* x, WindowId window, const std::function<bool(const WindowPicture&)>& ringed,
                     int presses = 40) {
  for (int i = 0; i < presses; ++i) {
    const std::vector<int> before = strip(WindowPicture(x, window), 0, 0, 374, 811);
    pressKey(x, XK_Tab);
    (void)eventually([&] { return strip(WindowPicture(x, window), 0, 0, 374, 811) != before; }, 5);
    (void)steadyPicture(x, window);
    if (ringed(WindowPicture(x, window))) return true;
  }
  return false;
}

// Clicked again every half second until `shown` holds (the first click may come before the window took
// the pointer's focus, or before the screen under it was ready).
// `pollsBetweenClicks`: how long a click is given to show (a poll is at least 20 ms); a click whose screen
// a slow machine is still bringing in must not be followed by another where that screen has its own
// controls.
inline bool clickUntilShown(Display* x, WindowId window, int px, int py, const std::function<bool()>& shown,
                            int pollsBetweenClicks = 25) {
  int polls = 0;
  return eventually([&] {
    if (polls++ % pollsBetweenClicks == 0) click(x, window, px, py);
    return shown();
  }, 30);
}

// For a button that opens a sheet or a popover: a click beside one that is up closes it (as Escape), so
// a second click that came while the sheet was arriving unseen would close it again; the button is
// clicked again only when nothing came for a few seconds. Returns once the sheet has shown for ten looks
// in a row: a touch that begins while it is still arriving is dropped.
inline bool clickUntilSheetShown(Display* x, WindowId window, int px, int py, const std::function<bool()>& shown) {
  for (int clicks = 0; clicks < 6; ++clicks) {
    click(x, window, px, py);
    if (eventually(shown, 5)) {
      int run = 0;
      (void)eventually([&] {
        run = shown() ? run + 1 : 0;
        return run >= 10;
      }, 5);
      return true;
    }
  }
  return false;
}

// The top of the settings card's black "Sign in with Apple" button, or -1 when none shows.
inline int appleButtonTop(const WindowPicture& picture) {
  constexpr int kAboveTheTabLabels = 812 - 83 + 24 - 40;
  const auto black = [&](int px, int py) {
    const Pixel p = picture.at(px, py);
    return p.r < 16 && p.g < 16 && p.b < 16;
  };
  for (int y = 100; y < kAboveTheTabLabels; ++y) {
    if (black(60, y) && black(187, y) && black(315, y) && black(60, y + 30)) return y;
  }
  return -1;
}

// Clicks the settings card's Zuderu "Sign in" (44 points high, 8 above the Apple button) until `done`
// holds. The button is found again before each click, where two looks in a row agree: the card may
// still be moving (a scroll ending, the mini player coming up), and a click placed by an earlier look
// would land on the Apple button, whose own form then stands in the way.
inline bool clickCardSignInUntil(Display* x, WindowId window, const std::function<bool()>& done, double seconds = 40) {
  int polls = 0;
  int last = -1;
  return eventually([&] {
    const int top = appleButtonTop(WindowPicture(x, window));
    if (top >= 0 && top == last && polls++ % 400 == 0) click(x, window, 187, top - 8 - 22);
    last = top;
    return done();
  }, seconds);
}

class PelloranWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("pelloran-window-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    serveCatalogue(catalogue::sampleCatalogue());
  }

  // The stand-in catalogue server (in place of the one serving, if any) with these books; `options` set
  // the pace of its "/slow/" route.
  void serveCatalogue(catalogue::Catalogue books, catalogue::ServerOptions options = {}) {
    if (server_) server_->stop();
    // The covers and portraits come from the server itself, as with the run command's stand-in: its
    // address is fixed first (a port the system had free), so the catalogue can name it.
    {
      catalogue::CatalogueServer probe;
      options.port = probe.start();
      probe.stop();
    }
    catalogue::pointPicturesAt(books, "http://" + options.host + ":" + std::to_string(options.port));
    server_ = std::make_unique<catalogue::CatalogueServer>(std::make_shared<catalogue::CatalogueState>(books), options);
    for (const auto& book : books.books) {
      for (const auto& chapter : book.chapters) {
        if (chapter.link.starts_with("/files/")) {
          // Long enough that a chapter plays on while the player is watched.
          server_->setFile(chapter.link.substr(7), catalogue::makeVaryingToneWav(30, 8000, 0.1));
        }
      }
    }
    server_->start();
  }
  void TearDown() override {
    server_->stop();
    std::filesystem::remove_all(home_);
    std::filesystem::remove_all(home_.string() + ".keys");
  }

  // The application pointed at the stand-in server; every other server address is a closed loopback port.
  std::map<std::string, std::string> environment() const {
    return {{"PELLORAN_HOME", home_.string()},
            {"PELLORAN_CATALOGUE_URL", server_->baseUrl() + "/"},
            {"PELLORAN_PICTURE_DOMAIN", server_->baseUrl().substr(7)},
            {"PELLORAN_SERVICES_URL", kUnusedLoopback},
            {"PELLORAN_SIGNIN_URL", kUnusedLoopback},
            // The window system's libraries keep buffers for the life of the process.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  // The same, for a start in a window on `display`.
  std::map<std::string, std::string> windowEnvironment(const VirtualDisplay& display) const {
    auto env = environment();
    env["DISPLAY"] = display.name();
    env["SDL_VIDEODRIVER"] = "x11";
    return env;
  }

  // The application started in a window on `display` (with `arguments` after the program) and its window,
  // once it is there; the window is 0 when it never came.
  std::unique_ptr<ChildProcess> startInWindow(VirtualDisplay& display, const std::vector<std::string>& arguments,
                                              WindowId* window) {
    const auto env = windowEnvironment(display);
    std::vector<std::string> command = {PELLORAN_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto app = std::make_unique<ChildProcess>(command, env, std::vector<std::string>{"WAYLAND_DISPLAY"});
    *window = 0;
    Display* x = display.connection();
    if (!app->started() || !x) return app;
    eventually([&] { return (*window = findWindow(x, DefaultRootWindow(x), "Pelloran")) != 0; });
    return app;
  }

  // A fresh installation, nobody signed in: the launch offers the login dialog, its "Close" button (the
  // system blue) at the top right of the dialog's panel on a phone window. A person closes it, clicking
  // again every half second until it goes (the window may not have taken the pointer's focus for the
  // first click). False when no dialog came or it stayed.
  static bool closeLoginDialog(Display* x, WindowId window) {
    constexpr int kCloseX = 315;
    constexpr int kCloseY = 274;
    const Pixel closeBlue{0, 122, 255};
    const auto dialogShown = [&] {
      return WindowPicture(x, window).contains(kCloseX - 30, kCloseY - 10, kCloseX + 30, kCloseY + 10, closeBlue);
    };
    if (!eventually(dialogShown)) return false;
    int closeClicks = 0;
    return eventually([&] {
      if (closeClicks++ % 25 == 0) click(x, window, kCloseX, kCloseY);
      return !dialogShown();
    }, 30);
  }

  // The application in a window of its own on a display of its own (the display outlives it).
  struct OpenWindow {
    VirtualDisplay display;
    WindowId window = 0;  // 0 when a step of the opening failed
    std::unique_ptr<ChildProcess> app;
  };
  // A fresh installation opened as a person finds it, the login dialog closed; a step that did not come
  // fails the test and leaves the window 0.
  std::unique_ptr<OpenWindow> openPastTheLoginDialog() {
    auto open = std::make_unique<OpenWindow>();
    if (open->display.name().empty()) {
      ADD_FAILURE() << "Xvfb did not start";
      return open;
    }
    open->app = startInWindow(open->display, {}, &open->window);
    if (open->window && !closeLoginDialog(open->display.connection(), open->window)) open->window = 0;
    if (!open->window) ADD_FAILURE() << "no window past the login dialog\n" << open->app->errorOutput();
    return open;
  }

  // A first chapter of every book that plays through a whole launch (a chapter that ends closes the
  // bookmarks).
  void serveLongFirstChapters() {
    for (const auto& book : catalogue::sampleCatalogue().books) {
      if (!book.chapters.empty() && book.chapters[0].link.starts_with("/files/")) {
        server_->setFile(book.chapters[0].link.substr(7), catalogue::makeVaryingToneWav(150, 8000, 0.1));
      }
    }
  }

  // A second home beside `home` (another device of its account), removed with its keys at the end.
  struct OtherHome {
    explicit OtherHome(const std::filesystem::path& home) : first(home), home(home.string() + "-b") {}
    ~OtherHome() {
      std::filesystem::remove_all(home);
      std::filesystem::remove_all(home.string() + ".keys");
    }
    OtherHome(const OtherHome&) = delete;
    OtherHome& operator=(const OtherHome&) = delete;
    // Another device of the first home's account: nothing of its data but its session.
    void takeTheSession() const {
      std::filesystem::copy(first, home, std::filesystem::copy_options::recursive);
      std::filesystem::copy(first.string() + ".keys", home.string() + ".keys", std::filesystem::copy_options::recursive);
      std::filesystem::remove_all(home / "Documents");
    }
    const std::filesystem::path first;
    const std::filesystem::path home;
  };

  std::filesystem::path home_;
  std::unique_ptr<catalogue::CatalogueServer> server_;
};

}  // namespace windowtest
