#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/system/application.h"
#include "platform/window/url_opener.h"

namespace platform {
namespace {

TEST(DesktopURLOpener, OnlyWebAndMailAddressesStartTheOpenerWithAnArgumentVector) {
  std::vector<std::vector<std::string>> started;
  auto opener = std::make_shared<DesktopURLOpener>([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return true;
  });
  auto app = Application::shared();
  app->reset();
  app->setOpenableSchemes({"http", "https", "mailto", "file", "javascript", "pelloran"});
  app->setURLOpener(opener);
  struct Case {
    std::string url;
    bool starts;
  };
  const Case cases[] = {
      {"file:///etc/passwd", false},
      {"javascript:x", false},
      {"pelloran://book/1", false},
      {"https://example.invalid/a b", false},   // whitespace: refused, never split into arguments
      {"https://example.invalid/x\n--help", false},
      {"https://example.invalid/book?id=1&x=$(rm)", true},  // no shell: the text is one argument
      {"HTTP://example.invalid/", true},
      {"mailto:support@example.invalid", true},
  };
  for (const Case& c : cases) {
    started.clear();
    bool answered = false, opened = false;
    app->openURL(c.url, {}, [&](bool ok) {
      answered = true;
      opened = ok;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return answered; }, 60)) << c.url;
    EXPECT_EQ(c.starts, opened) << c.url;
    if (c.starts) {
      ASSERT_EQ(1u, started.size()) << c.url;
      EXPECT_EQ((std::vector<std::string>{"xdg-open", c.url}), started[0]);
    } else {
      EXPECT_TRUE(started.empty()) << c.url;
    }
  }
  // Every address is still recorded, as the recorder back-end does.
  EXPECT_EQ(std::size(cases), app->openedURLs().size());
  // Without an installed opener nothing is started: the recorder only.
  app->setURLOpener(nullptr);
  started.clear();
  app->openURL("https://example.invalid/");
  EXPECT_TRUE(started.empty());
  app->reset();
}

TEST(DesktopURLOpener, TheDefaultStarterRunsAProgramWithoutAShell) {
  // A program that exists starts; one that does not is reported as not started.
  EXPECT_TRUE(DesktopURLOpener::spawnDetached({"true", "; exit 1"}));
  EXPECT_FALSE(DesktopURLOpener::spawnDetached({"/nonexistent/opener", "https://example.invalid/"}));
  EXPECT_FALSE(DesktopURLOpener::spawnDetached({}));
}

}  // namespace
}  // namespace platform
