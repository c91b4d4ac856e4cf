#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/application.h"
#include "platform/window/url_opener.h"
#include "tests/support/run_loop_wait.h"

namespace platform {
namespace {

TEST(DesktopURLOpener, OnlyWebAndMailAddressesStartTheOpenerWithAnArgumentVector) {
  std::vector<std::vector<std::string>> started;
  auto opener = std::make_shared<DesktopURLOpener>([&](const std::vector<std::string>& argv, DesktopURLOpener::Verdict) {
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

// What a started opener says, read from its end: status 0 opened the address; another status, an end by
// a signal, or a program that cannot be executed did not. The verdict comes on the main queue while the
// run loop turns; starting never waits for the program.
TEST(DesktopURLOpener, TheDefaultStarterReadsTheOpenersEndOnTheMainQueue) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool started;
    bool opened;
  };
  const Case cases[] = {
      {"no shell reads the address", {"true", "; exit 1"}, true, true},
      {"exit 3, no way to open it", {"sh", "-c", "exit 3"}, true, false},
      {"exit 1", {"false"}, true, false},
      {"ended by a signal", {"sh", "-c", "kill -TERM $$"}, true, false},
      {"cannot be executed", {"/nonexistent/opener", "https://example.invalid/"}, false, false},
      {"no program", {}, false, false},
  };
  const auto mainThread = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int verdicts = 0;
    bool opened = false;
    bool onMain = false;
    const bool started = DesktopURLOpener::spawnDetached(c.argv, [&](bool o) {
      ++verdicts;
      opened = o;
      onMain = std::this_thread::get_id() == mainThread;
    });
    ASSERT_EQ(started, c.started);
    if (!started) {
      RunLoop::main().runUntil([] { return false; }, 0.05);
      EXPECT_EQ(verdicts, 0) << "nothing started, nothing to tell";
      continue;
    }
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return verdicts > 0; }));
    EXPECT_EQ(opened, c.opened);
    EXPECT_TRUE(onMain);
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(verdicts, 1);
  }
}

// A fresh temporary folder, removed afterwards.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelloran-opener-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the process is gone for good: reaped, not left as a zombie.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// An opener still running when the waiting time has passed (a browser started directly) has opened the
// address; its failing end afterwards changes nothing, and the child is still reaped.
TEST(DesktopURLOpener, AnOpenerStillRunningAfterTheWaitingTimeHasOpened) {
  auto clock = std::make_shared<ManualClock>();
  Clock::setCurrent(clock);
  TemporaryFolder folder;
  const auto pidFile = folder.path() / "pid";
  const auto fifo = folder.path() / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int verdicts = 0;
  bool opened = false;
  ASSERT_TRUE(DesktopURLOpener::spawnDetached(
      {"sh", "-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; read line < \"$2\"; exit 3", "opener", pidFile.string(),
       fifo.string()},
      [&](bool o) {
        ++verdicts;
        opened = o;
      }));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return std::filesystem::exists(pidFile); }));
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);

  clock->advance(DesktopURLOpener::kLaunchVerdictSeconds - 1);
  RunLoop::main().runUntil([] { return false; }, 0.05);
  EXPECT_EQ(verdicts, 0) << "still within the waiting time";
  clock->advance(1);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return verdicts > 0; }));
  EXPECT_TRUE(opened);

  // Now it ends with a failure: only reaped.
  const int go = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(go, 0);
  ASSERT_EQ(::write(go, "\n", 1), 1);
  ::close(go);
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return reaped(pid); }));
  RunLoop::main().runUntil([] { return false; }, 0.05);
  EXPECT_EQ(verdicts, 1);
  EXPECT_TRUE(opened);
  Clock::setCurrent(nullptr);
}

}  // namespace
}  // namespace platform
