// The built executable as a person meets it: under an X server that the test starts (Xvfb, display
// number through -displayfd) the application opens its window against the stand-in catalogue server
// on loopback, real mouse clicks (the X test extension) close the login dialog the launch offers and
// switch its tabs, and the window's pixels show the screen the click opened. Without a display the
// executable says so, and with --screenshots it writes the tour's PNG files and exits 0. Every process
// the test starts is stopped by its id.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/wav.h"

extern char** environ;

namespace {

constexpr double kWaitSeconds = 60;
constexpr char kUnusedLoopback[] = "http://127.0.0.1:9";

// Waits (bounded) for a condition, looking again every few milliseconds: the other side is another
// process, with no run loop of ours to pump.
bool eventually(const std::function<bool()>& condition, double seconds = kWaitSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A child process with its own environment; stopped by its id (SIGTERM, then SIGKILL) when it goes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& overrides,
        const std::vector<std::string>& removed = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : removed) env.erase(name);
    for (const auto& [name, value] : overrides) env[name] = value;
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Standard error goes to a file, not a pipe: a child that logs more than a pipe holds while the test
    // is not reading would block in its write.
    stderrPath_ = (std::filesystem::temp_directory_path() / "pelloran-child-stderr-XXXXXX").string();
    const int errorFile = mkstemp(stderrPath_.data());
    if (errorFile < 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errorFile, STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(errorFile);
  }
  ~Child() {
    stop();
    if (!stderrPath_.empty()) std::filesystem::remove(stderrPath_);
  }
  bool started() const { return pid_ > 0; }
  // The exit status once the child ended by itself within the wait; nothing otherwise.
  std::optional<int> wait(double seconds) {
    std::optional<int> status;
    eventually([&] {
      int raw = 0;
      if (pid_ <= 0 || waitpid(pid_, &raw, WNOHANG) != pid_) return false;
      pid_ = 0;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return true;
    }, seconds);
    return status;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait(10)) {
      kill(pid_, SIGKILL);
      int raw = 0;
      waitpid(pid_, &raw, 0);
      pid_ = 0;
    }
  }
  // What the child wrote to standard error so far.
  std::string errorOutput() const {
    std::ifstream in(stderrPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  pid_t pid_ = 0;
  std::string stderrPath_;
};

// An X server for one test, started with -displayfd.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server's chatter stays out of the test's output; a server left behind by a test that died
    // would otherwise hold that output open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (pid_ && poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (display_) XCloseDisplay(display_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& name() const { return name_; }
  Display* connection() {
    if (!display_ && !name_.empty()) {
      display_ = XOpenDisplay(name_.c_str());
      // A window the application makes and drops while the tree is walked is gone by the time its name
      // is asked for; the call then fails instead of the default handler ending the test process.
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    return display_;
  }

 private:
  pid_t pid_ = 0;
  std::string name_;
  Display* display_ = nullptr;
};

// The top-level window whose name is `title`, searched through the whole tree.
Window findWindow(Display* display, Window from, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, from, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return from;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, from, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = findWindow(display, children[i], title);
  if (children) XFree(children);
  return found;
}

struct Pixel {
  int r, g, b;
};

class WindowPicture {
 public:
  WindowPicture(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return;
    width_ = attributes.width;
    height_ = attributes.height;
    image_ = XGetImage(display, window, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), AllPlanes,
                       ZPixmap);
  }
  ~WindowPicture() {
    if (image_) XDestroyImage(image_);
  }
  bool valid() const { return image_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  Pixel at(int x, int y) const {
    const unsigned long value = XGetPixel(image_, x, y);
    return {static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff), static_cast<int>(value & 0xff)};
  }
  // The picture as a PPM file (kept beside a failing test's output for a look).
  void save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width_ << " " << height_ << "\n255\n";
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const Pixel p = at(x, y);
        out.put(static_cast<char>(p.r)).put(static_cast<char>(p.g)).put(static_cast<char>(p.b));
      }
    }
  }
  // Whether any pixel of the rectangle is close to `colour`.
  bool contains(int x0, int y0, int x1, int y1, Pixel colour, int tolerance = 24) const {
    for (int y = y0; y < y1 && y < height_; ++y) {
      for (int x = x0; x < x1 && x < width_; ++x) {
        const Pixel p = at(x, y);
        if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
            std::abs(p.b - colour.b) <= tolerance) {
          return true;
        }
      }
    }
    return false;
  }

 private:
  XImage* image_ = nullptr;
  int width_ = 0, height_ = 0;
};

void click(Display* display, Window window, int x, int y) {
  int rootX = 0, rootY = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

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

  std::filesystem::path home_;
  std::unique_ptr<catalogue::CatalogueServer> server_;
};

TEST_F(PelloranWindowTest, ClicksInTheRealWindowSwitchTabs) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  auto env = environment();
  env["DISPLAY"] = display.name();
  env["SDL_VIDEODRIVER"] = "x11";
  Child app({PELLORAN_PROGRAM}, env, {"WAYLAND_DISPLAY"});
  ASSERT_TRUE(app.started());
  Display* x = display.connection();
  ASSERT_TRUE(x);
  Window window = 0;
  ASSERT_TRUE(eventually([&] { return (window = findWindow(x, DefaultRootWindow(x), "Pelloran")) != 0; }))
      << app.errorOutput();
  // A phone window at one pixel per point on this 1280 × 1024 screen.
  ASSERT_TRUE(eventually([&] {
    WindowPicture picture(x, window);
    return picture.valid() && picture.width() == 375 && picture.height() == 812;
  })) << app.errorOutput();

  // A fresh installation, nobody signed in: the launch offers the login dialog, its "Close" button (the
  // system blue) at the top right of the dialog's panel. A person closes it first, clicking again every
  // half second until it goes.
  constexpr int kCloseX = 315;
  constexpr int kCloseY = 274;
  const Pixel closeBlue{0, 122, 255};
  const auto dialogShown = [&] {
    return WindowPicture(x, window).contains(kCloseX - 30, kCloseY - 10, kCloseX + 30, kCloseY + 10, closeBlue);
  };
  ASSERT_TRUE(eventually(dialogShown)) << "the login dialog offered at launch\n" << app.errorOutput();
  int closeClicks = 0;
  EXPECT_TRUE(eventually([&] {
    if (closeClicks++ % 25 == 0) click(x, window, kCloseX, kCloseY);
    return !dialogShown();
  }, 30)) << "the login dialog closed\n" << app.errorOutput();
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
      << "the settings screen's family-friendly switch, on\n" << app.errorOutput();
  if (HasFailure()) WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-window.ppm").string());

  EXPECT_TRUE(clickUntil(3, [&] { return !WindowPicture(x, window).contains(280, 100, 375, 160, switchGreen); }))
      << "the search screen replaced it\n" << app.errorOutput();
  app.stop();
}

TEST_F(PelloranWindowTest, WithoutADisplayItSaysSoAndTheTourWritesItsPictures) {
  const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY"};
  {
    Child app({PELLORAN_PROGRAM}, environment(), noDisplay);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait(kWaitSeconds), 2);
    EXPECT_NE(app.errorOutput().find("No display"), std::string::npos) << app.errorOutput();
  }
  const auto shots = home_ / "shots";
  Child tour({PELLORAN_PROGRAM, "--screenshots", shots.string()}, environment(), noDisplay);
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
    Child tour({PELLORAN_PROGRAM, "--screenshots", shots.string(), "--link", c.link}, environment(), noDisplay);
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
