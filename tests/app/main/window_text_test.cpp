// Text in the built executable's real window, tried as a person does with the mouse and keys through the
// X test extension, and pastes from the desktop's clipboard (a window of the test owns it): a field
// typed past its width scrolls to keep its caret in sight; an emoji in a list's name draws in its
// colours, in the field and in the list's row; a pasted name loses its line breaks and control
// characters and is cut at the bound its field states; a second start on the same home hands its link to
// the running application (which opens it) and ends, or says the home is in use; ten quits of the
// tablet's window end within their bound. Pictures are kept as files for a look when a check fails;
// every process the test starts is stopped by its id.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/app/main/window_fixture.h"

namespace {

using namespace windowtest;

const Pixel kSystemBlue{0, 122, 255};

constexpr int kTabLabelY = 812 - 83 + 24;
int tabX(int index) { return static_cast<int>(375.0 / 5 * (index + 0.5)); }
constexpr int kCollectionsTab = 2, kSearchTab = 3;
constexpr int kAddListX = 344, kAddListY = 69;
// The search tab's field (the Cancel button right of it while it is edited).
constexpr int kSearchFieldX = 187, kSearchFieldY = 171, kSearchFieldX0 = 20, kSearchFieldX1 = 290;

// The desktop's clipboard holding `text`: a window of the test's own owns the selection and answers
// every request for it from a thread of its own (with its own connection), until it goes.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, std::string text) : text_(std::move(text)) {
    x_ = XOpenDisplay(display.c_str());
    if (!x_) return;
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(x_, "CLIPBOARD", False);
    utf8_ = XInternAtom(x_, "UTF8_STRING", False);
    targets_ = XInternAtom(x_, "TARGETS", False);
    XSetSelectionOwner(x_, clipboard_, window_, CurrentTime);
    owned_ = XGetSelectionOwner(x_, clipboard_) == window_;
    XFlush(x_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (x_) {
      XDestroyWindow(x_, window_);
      XCloseDisplay(x_);
    }
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;
  bool owned() const { return owned_; }

 private:
  void serve() {
    const int fd = ConnectionNumber(x_);
    while (!stop_) {
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
      }
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 20);
    }
  }
  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == targets_) {
      const Atom offered[] = {targets_, utf8_, XA_STRING};
      XChangeProperty(x_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 3);
      reply.property = property;
    } else if (request.target == utf8_ || request.target == XA_STRING) {
      XChangeProperty(x_, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      reply.property = property;
    }
    XSendEvent(x_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(x_);
  }

  std::string text_;
  ::Display* x_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0;
  bool owned_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The names of the home's lists, as the store holds them.
std::vector<std::string> storedListNames(const std::filesystem::path& home) {
  std::vector<std::string> names;
  readStore(home, "SELECT \"name\" FROM \"BookList\" WHERE \"name\" IS NOT NULL", [&](sqlite3_stmt* row) {
    const auto* text = sqlite3_column_text(row, 0);
    names.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  });
  return names;
}

// Pixels of the rectangle that are clearly coloured and not the system blue of the buttons and tabs: the
// reds, oranges and greens of a colour emoji.
int colouredPixels(const WindowPicture& picture, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const Pixel p = picture.at(x, y);
      const bool reddish = p.r > 170 && p.g < 150 && p.b < 120;
      const bool greenish = p.g > 140 && p.r < 150 && p.b < 140;
      n += (reddish || greenish) ? 1 : 0;
    }
  }
  return n;
}

// The dark pixels (text) of a rectangle, as positions.
std::vector<std::pair<int, int>> darkPixels(const WindowPicture& picture, int x0, int y0, int x1, int y1) {
  std::vector<std::pair<int, int>> dark;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const Pixel p = picture.at(x, y);
      if (p.r < 110 && p.g < 110 && p.b < 110) dark.emplace_back(x, y);
    }
  }
  return dark;
}

// The x of the text field's caret (a thin upright run of the system blue on the field's line); -1 when
// none shows.
int caretX(const WindowPicture& picture, int x0, int x1, int y) {
  for (int x = x0; x <= x1; ++x) {
    int run = 0;
    for (int dy = -8; dy <= 8; ++dy) {
      const Pixel p = picture.at(x, y + dy);
      run += (std::abs(p.r - 0) < 60 && std::abs(p.g - 122) < 60 && p.b > 190) ? 1 : 0;
    }
    if (run >= 12) return x;
  }
  return -1;
}

class WindowTextTest : public PelloranWindowTest {
 protected:
  void keep(Display* x, WindowId window, const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-text-" + name + ".ppm")).string());
  }
  // The list editor opened from My Collections' "+": false when a step did not come.
  bool openTheListEditor(Display* x, WindowId window) {
    if (!clickUntilShown(x, window, tabX(kCollectionsTab), kTabLabelY, [&] {
          return WindowPicture(x, window).contains(kAddListX - 8, kAddListY - 8, kAddListX + 8, kAddListY + 8, kSystemBlue);
        })) {
      return false;
    }
    // The form: Done in its bar, "Public" beside its switch.
    return clickUntilShown(x, window, kAddListX, kAddListY, [&] { return formShown(WindowPicture(x, window)); });
  }
  static bool formShown(const WindowPicture& p) {
    return p.contains(kFormDoneX - 12, kFormBarY - 5, kFormDoneX + 12, kFormBarY + 5, kSystemBlue, 40) &&
           p.contains(40 - 24, kPublicSwitchY - 6, 40 + 24, kPublicSwitchY + 6, Pixel{0, 0, 0}, 90);
  }
  // The form's field clicked until its caret shows, then Ctrl+V.
  bool pasteIntoTheFormField(Display* x, WindowId window) {
    if (!clickUntilShown(x, window, kFormFieldX, kFormFieldY, [&] {
          return caretX(WindowPicture(x, window), 20, 356, kFormFieldY) >= 0;
        })) {
      return false;
    }
    pressKey(x, XK_v, true);
    return true;
  }
};

// A name typed past the search field's width: the end of what is typed shows with the caret after it
// near the field's right end; Home shows the start (another picture of the line) with the caret at the
// left; End the end again, as it was.
TEST_F(WindowTextTest, AFieldTypedPastItsWidthScrollsToKeepItsCaretInSight) {
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto failed = [&](const std::string& name) {
    keep(x, window, "scroll-" + name);
    return open->app->errorOutput();
  };
  ASSERT_TRUE(clickUntilShown(x, window, tabX(kSearchTab), kTabLabelY, [&] {
    return WindowPicture(x, window).contains(tabX(kSearchTab) - 15, kTabLabelY - 25, tabX(kSearchTab) + 15, kTabLabelY + 5,
                                             kSystemBlue, 30);
  })) << failed("tab");
  ASSERT_TRUE(clickUntilShown(x, window, kSearchFieldX, kSearchFieldY, [&] {
    return caretX(WindowPicture(x, window), kSearchFieldX0, kSearchFieldX1, kSearchFieldY) >= 0;
  })) << failed("field");
  // "ii" + 24 × "w" + "ii": far wider than the field.
  std::vector<unsigned long> keys = {XK_i, XK_i};
  for (int i = 0; i < 24; ++i) keys.push_back(XK_w);
  keys.insert(keys.end(), {XK_i, XK_i});
  for (unsigned long key : keys) pressKey(x, key);
  const auto text = [&](const WindowPicture& p) {
    return darkPixels(p, kSearchFieldX0, kSearchFieldY - 10, kSearchFieldX1, kSearchFieldY + 10);
  };
  // Typed (the line settled for ten looks): the caret near the right end, the text up to it.
  std::vector<std::pair<int, int>> atEnd;
  int caret = -1;
  int same = 0;
  ASSERT_TRUE(eventually([&] {
    const WindowPicture p(x, window);
    const auto now = text(p);
    same = now == atEnd && !now.empty() ? same + 1 : 0;
    atEnd = now;
    caret = caretX(p, kSearchFieldX0, kSearchFieldX1, kSearchFieldY);
    return same >= 10;
  })) << failed("typed");
  keep(x, window, "scroll-typed");
  EXPECT_GT(caret, kSearchFieldX1 - 70) << "the caret at the end of the text, at the field's right";
  int rightmost = 0;
  for (const auto& [px, py] : atEnd) rightmost = std::max(rightmost, px);
  EXPECT_LT(caret - rightmost, 12) << "the last letters typed show just before the caret";

  pressKey(x, XK_Home);
  std::vector<std::pair<int, int>> atStart;
  EXPECT_TRUE(eventually([&] {
    const WindowPicture p(x, window);
    const int c = caretX(p, kSearchFieldX0, kSearchFieldX1, kSearchFieldY);
    atStart = text(p);
    return c >= 0 && c < kSearchFieldX0 + 50;
  })) << "Home: the caret at the left\n" << failed("home");
  EXPECT_NE(atStart, atEnd) << "the start of the text shows, not its end";
  keep(x, window, "scroll-home");

  pressKey(x, XK_End);
  EXPECT_TRUE(eventually([&] { return text(WindowPicture(x, window)) == atEnd; }, 10)) << "End: the end again\n"
                                                                                      << failed("end");
  open->app->signal(SIGTERM);
  EXPECT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
}

// A list named by a paste holding an emoji: the emoji draws in its colours in the field and in the
// list's row on My Collections (no boxed code, which is black and grey).
TEST_F(WindowTextTest, AnEmojiInAListsNameDrawsInItsColours) {
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto failed = [&](const std::string& name) {
    keep(x, window, "emoji-" + name);
    return open->app->errorOutput();
  };
  ASSERT_TRUE(openTheListEditor(x, window)) << failed("editor");
  const std::string name = "\xF0\x9F\x93\x9A Reads";  // U+1F4DA, books
  ClipboardOwner clipboard(open->display.name(), name);
  ASSERT_TRUE(clipboard.owned());
  EXPECT_EQ(colouredPixels(WindowPicture(x, window), 20, kFormFieldY - 14, 356, kFormFieldY + 14), 0);
  ASSERT_TRUE(pasteIntoTheFormField(x, window)) << failed("field");
  EXPECT_TRUE(eventually([&] {
    return colouredPixels(WindowPicture(x, window), 20, kFormFieldY - 14, 80, kFormFieldY + 14) > 20;
  })) << "the emoji in colour in the field\n" << failed("field-pasted");
  keep(x, window, "emoji-field");
  ASSERT_TRUE(clickUntilShown(x, window, kFormDoneX, kFormBarY, [&] { return !formShown(WindowPicture(x, window)); }))
      << failed("done");
  ASSERT_TRUE(eventually([&] { return storedListNames(home_) == std::vector<std::string>{name}; })) << failed("stored");
  // The list's row under the segments, the sheet gone (the bar's + bright again): its name's emoji in
  // colour at the row's start.
  EXPECT_TRUE(eventually([&] {
    const WindowPicture p(x, window);
    return p.contains(kAddListX - 8, kAddListY - 8, kAddListX + 8, kAddListY + 8, kSystemBlue) &&
           colouredPixels(p, 0, 200, 80, 400) > 20;
  }))
      << "the emoji in colour in the list's row\n" << failed("row");
  keep(x, window, "emoji-row");
  open->app->signal(SIGTERM);
  EXPECT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
}

// A pasted list name of two lines with a bell, an escape sequence and 300 letters more: the field keeps
// one line (the break a space, the control characters gone) of at most 100 characters, and says so
// under it in grey; the list is stored and sent with that name.
TEST_F(WindowTextTest, APastedNameLosesItsControlCharactersAndIsCutAtItsStatedBound) {
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto failed = [&](const std::string& name) {
    keep(x, window, "bound-" + name);
    return open->app->errorOutput();
  };
  ASSERT_TRUE(openTheListEditor(x, window)) << failed("editor");
  // The bound under the field, in grey (the red of a refusal is not there).
  const auto boundShown = [&](const WindowPicture& p) {
    return p.contains(20, kFormFieldY + 24, 200, kFormFieldY + 40, Pixel{140, 140, 145}, 40);
  };
  EXPECT_TRUE(eventually([&] { return boundShown(WindowPicture(x, window)); }, 10)) << failed("bound");
  const std::string pasted = "Night\r\nReads\a\x1b[31m" + std::string(300, 'z');
  ClipboardOwner clipboard(open->display.name(), pasted);
  ASSERT_TRUE(clipboard.owned());
  ASSERT_TRUE(pasteIntoTheFormField(x, window)) << failed("field");
  // The paste shows once the field's line is long (its end scrolled in, past the caret).
  EXPECT_TRUE(eventually([&] {
    return darkPixels(WindowPicture(x, window), 20, kFormFieldY - 10, 356, kFormFieldY + 10).size() > 300;
  })) << failed("pasted");
  ASSERT_TRUE(clickUntilShown(x, window, kFormDoneX, kFormBarY, [&] { return !formShown(WindowPicture(x, window)); }))
      << failed("done");
  const std::string expected = "Night Reads[31m" + std::string(100 - 15, 'z');
  EXPECT_TRUE(eventually([&] { return storedListNames(home_) == std::vector<std::string>{expected}; }))
      << (storedListNames(home_).empty() ? std::string("none") : storedListNames(home_)[0]) << "\n" << failed("stored");
  open->app->signal(SIGTERM);
  EXPECT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
}

// One application per home. A second start on the home of the running window with a book's link hands
// it over and ends at once (status 0, saying so); the running window opens the book. A start on a home
// whose holder takes no links (here the test holds its lock) says the home is in use (status 1), and
// runs no second application.
TEST_F(WindowTextTest, ASecondStartOnTheSameHomeHandsItsLinkToTheRunningOne) {
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto env = windowEnvironment(open->display);
  server_->clearRequests();
  ChildProcess second({PELLORAN_PROGRAM, "--link", "/book/1002"}, env, {"WAYLAND_DISPLAY"});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(kWaitSeconds), 0) << second.errorOutput();
  EXPECT_NE(second.errorOutput().find("already runs on this home; the link was handed to it"), std::string::npos)
      << second.errorOutput();
  // The book's page in the running window: its LISTEN button, and the book asked for.
  EXPECT_TRUE(eventually([&] {
    return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, kSystemBlue);
  })) << open->app->errorOutput();
  // The page may show from what the catalogue's lists held before its own request reaches the server.
  EXPECT_TRUE(eventually([&] {
    for (const auto& request : server_->requests("getbookdetails")) {
      const auto* item = request.item("book");
      if (item && item->value == "1002") return true;
    }
    return false;
  })) << "the book asked for";
  if (HasFailure()) keep(x, window, "second-start");
  open->app->signal(SIGTERM);
  ASSERT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();

  // A holder that takes no links: said, status 1, no window of its own.
  const int lock = ::open((home_ / ".application").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the quit application let the home go";
  ChildProcess third({PELLORAN_PROGRAM, "--link", "/book/1002"}, env, {"WAYLAND_DISPLAY"});
  ASSERT_TRUE(third.started());
  EXPECT_EQ(third.wait(kWaitSeconds), 1) << third.errorOutput();
  EXPECT_NE(third.errorOutput().find("this home is in use by another run of the application: " + home_.string()),
            std::string::npos)
      << third.errorOutput();
  ::close(lock);
}

}  // namespace

namespace {

using namespace windowtest;

// Ten quits (SIGTERM) of the tablet's window at the moments a person may quit: as soon as the window
// shows, with the launch dialog up, and past it with the catalogue loading or loaded. Each ends by
// itself with status 0 within the bound the quit keeps (the local work's wait of 5 s, and the time the
// window takes to go, generous for a loaded machine), and none cuts work that was still running.
TEST_F(PelloranWindowTest, TabletQuitsEndWithinTheirBound) {
  constexpr double kBoundSeconds = 7;
  std::vector<double> took;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("quit " + std::to_string(run));
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    Display* x = display.connection();
    WindowId window = 0;
    auto app = startInWindow(display, {"--device", "tablet"}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    const int moment = run % 3;
    if (moment >= 1) {
      // Drawn: the launch dialog's veil over the tab bar.
      EXPECT_TRUE(eventually([&] {
        WindowPicture picture(x, window);
        return picture.valid() && picture.contains(0, picture.height() - picture.height() / 16, picture.width(),
                                                   picture.height(), Pixel{128, 128, 128}, 100);
      }, 30)) << app->errorOutput();
    }
    if (moment == 2) {
      // The catalogue asked for once the launch is through.
      EXPECT_TRUE(eventually([&] { return !server_->requests().empty(); }, 30));
    }
    const auto start = std::chrono::steady_clock::now();
    app->signal(SIGTERM);
    const auto status = app->wait(kWaitSeconds);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    took.push_back(seconds);
    EXPECT_EQ(status, 0) << app->errorOutput();
    EXPECT_LT(seconds, kBoundSeconds) << app->errorOutput();
    EXPECT_EQ(app->errorOutput().find("Work still running"), std::string::npos) << app->errorOutput();
    server_->clearRequests();
  }
  std::string times;
  for (double t : took) times += std::to_string(t).substr(0, 4) + " ";
  std::printf("tablet quits took (s): %s\n", times.c_str());
}

}  // namespace
