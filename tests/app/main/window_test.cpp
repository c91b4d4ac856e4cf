// The built executable as a person meets it: under an X server that the test starts (Xvfb, display
// number through -displayfd) the application opens its window against the stand-in catalogue server
// on loopback, real mouse clicks (the X test extension) close the login dialog the launch offers and
// switch its tabs, and the window's pixels show the screen the click opened. Without a display the
// executable says so, and with --screenshots it writes the tour's PNG files and exits 0. Every process
// the test starts is stopped by its id.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/x_session.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/wav.h"

namespace {

using namespace xsession;

constexpr char kUnusedLoopback[] = "http://127.0.0.1:9";

class PelloranWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("pelloran-window-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    catalogue::Catalogue books = catalogue::sampleCatalogue();
    server_ = std::make_unique<catalogue::CatalogueServer>(std::make_shared<catalogue::CatalogueState>(books));
    for (const auto& book : books.books) {
      for (const auto& chapter : book.chapters) {
        if (chapter.link.starts_with("/files/")) {
          server_->setFile(chapter.link.substr(7), catalogue::makeVaryingToneWav(4, 8000, 0.1));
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

  // The application started in a window on `display` (with `arguments` after the program) and its window,
  // once it is there; the window is 0 when it never came.
  std::unique_ptr<ChildProcess> startInWindow(VirtualDisplay& display, const std::vector<std::string>& arguments,
                                              WindowId* window) {
    auto env = environment();
    env["DISPLAY"] = display.name();
    env["SDL_VIDEODRIVER"] = "x11";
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

  std::filesystem::path home_;
  std::unique_ptr<catalogue::CatalogueServer> server_;
};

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
  app->stop();
}

// Sitting on the catalogue with nothing moving, the application sleeps: it uses almost no processor
// time (it used to keep a core busy laying out and drawing again and again).
TEST_F(PelloranWindowTest, AnIdleWindowLeavesTheProcessorAlone) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = startInWindow(display, {}, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  ASSERT_TRUE(closeLoginDialog(display.connection(), window)) << app->errorOutput();
  // The first page of titles arrives and the screen comes to rest.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const double before = processCpuSeconds(app->pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double used = processCpuSeconds(app->pid()) - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(before, 0);
  // Well under a tenth of a core even in this checked (sanitizer) build; a busy loop takes a whole one.
  EXPECT_LT(used / wall, 0.08) << used << " s of processor time in " << wall << " s\n" << app->errorOutput();
  app->stop();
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

}  // namespace
