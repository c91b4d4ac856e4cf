// The home in the real window: a link handed over by a later start that names nothing is said as the
// first start's would be, and a store file deleted while the window runs is said at the next change it
// cannot keep, once, as a launch over such a home says it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/app/main/window_fixture.h"

namespace {

using namespace windowtest;

class WindowHomeTest : public PelloranWindowTest {
 protected:
  // A later start on the running window's home with `link`: it hands the link over and ends with 0.
  void handOver(const OpenWindow& open, const std::string& link) {
    const auto env = windowEnvironment(open.display);
    ChildProcess later({PELLORAN_PROGRAM, "--link", link}, env, {"WAYLAND_DISPLAY"});
    ASSERT_TRUE(later.started());
    EXPECT_EQ(later.wait(kWaitSeconds), 0) << later.errorOutput();
    EXPECT_NE(later.errorOutput().find("the link was handed to it"), std::string::npos) << later.errorOutput();
  }
};

TEST_F(WindowHomeTest, AHandedOverLinkToNothingAndAStoreDeletedMidRunAreSaid) {
  const auto open = openPastTheLoginDialog();
  ASSERT_TRUE(open->window);
  Display* x = open->display.connection();
  const WindowId window = open->window;
  const auto keepPicture = [&](const std::string& name) {
    WindowPicture(x, window).save((home_.parent_path() / ("pelloran-home-" + name + ".ppm")).string());
    return open->app->errorOutput();
  };

  // A link that names nothing, handed over: "Link not understood", as at a first start.
  handOver(*open, "/nothing/here");
  EXPECT_TRUE(eventually([&] { return alertShown(x, window); })) << keepPicture("link");
  pressKey(x, XK_Return);
  ASSERT_TRUE(eventually([&] { return !alertShown(x, window); })) << keepPicture("link-closed");

  // The store file goes while the window runs; the next change it should keep (the book a link opens,
  // imported) is said once: "Your data cannot be kept".
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(home_ / "Documents" / (std::string("Pelloran.sqlite") + suffix));
  }
  handOver(*open, "/book/1002");
  EXPECT_TRUE(eventually([&] { return alertShown(x, window); })) << keepPicture("store-gone");
  pressKey(x, XK_Return);
  EXPECT_TRUE(eventually([&] { return !alertShown(x, window); })) << keepPicture("store-gone-closed");
  open->app->signal(SIGTERM);
  EXPECT_EQ(open->app->wait(kWaitSeconds), 0) << open->app->errorOutput();
}

}  // namespace
