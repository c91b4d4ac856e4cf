// The orderly end of the process after a quit, in a child process of this program that really ends:
// a block running when the queues close finishes, with what it hands on and an answer delivered to it
// through a queue, and what it saves is there; what the main thread asked for and had not started, and
// delayed work, never run; the termination flushes run after
// the running work; threads still reading a static object when the process goes (a pool block past the
// bound, a plain thread of its own) meet no teardown, so the sanitizers report nothing; and the exit
// status is the one asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/termination.h"
#include "platform/system/application.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "tests/platform/system/temporary_container.h"
#include "tests/support/spawn.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModeVariable = "PL_TEST_TERMINATION_MODE";
constexpr const char* kRootVariable = "PELLORAN_HOME";
constexpr int kExitStatus = 7;
constexpr int kLookups = 20000;

// A static table whose nodes exit's teardown frees, as the measurement database's table map was.
const std::map<std::string, int>& table() {
  static const std::map<std::string, int> names{{"events", 1}, {"raw_events", 2}, {"queue", 3}, {"metadata", 4}};
  return names;
}

// Reads the table without end: a worker that never finishes by itself.
[[noreturn]] void readForever() {
  volatile long sum = 0;
  for (;;) {
    for (const auto& [name, value] : table()) sum = sum + value + static_cast<long>(name.size());
    std::this_thread::yield();
  }
}

void mark(const std::string& name) {
  const Data one{'1'};
  (void)files::writeAtomically(Container::root() + "/" + name, one);
}

int runMode(const std::string& mode) {
  (void)table();
  std::thread(readForever).detach();
  auto serial = DispatchQueue::serial("termination.test");
  std::binary_semaphore started(0);
  if (mode == "quit-while-saving") {
    serial->async([&] {
      started.release();
      // Runs on past the close.
      while (!queuesClosed()) std::this_thread::yield();
      // What it hands on is its own and runs; a timer and what the main thread asks for now are new.
      DispatchQueue::global()->async([] { mark("handed-on"); });
      DispatchQueue::main()->after(0, [] { mark("delayed"); });
      DispatchQueue::main()->async([] { DispatchQueue::global()->async([] { mark("asked-by-main"); }); });
      // An answer it waits for, delivered through a queue by a thread of its own (as a URL session
      // delivers a synchronous request's answer).
      std::promise<int> answer;
      auto delivery = DispatchQueue::serial("termination.delivery");
      std::thread([&] { delivery->async([&] { answer.set_value(kLookups); }); }).detach();
      const int lookups = answer.get_future().get();
      volatile long sum = 0;
      for (int i = 0; i < lookups; ++i) sum = sum + table().at("queue");
      mark("saved");
    });
    serial->async([] { mark("queued-behind"); });
    addTerminationFlush([] {
      if (files::exists(Container::root() + "/saved")) mark("flushed-after-save");
    });
  } else if (mode == "quit-while-stuck") {
    // Blocks that would never end, under load (more busy threads than the machine has cores): the wait
    // is bounded, the flush still runs.
    serial->async([&] {
      started.release();
      readForever();
    });
    auto busy = DispatchQueue::concurrent("termination.busy");
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) busy->async([] { readForever(); });
    // When the wait for the stuck work ended (the flushes run right after it), on the parent's clock.
    addTerminationFlush([] {
      const auto flushed = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
      (void)files::writeAtomically(Container::root() + "/flushed", Data(flushed.begin(), flushed.end()));
    });
  } else {
    return 2;
  }
  started.acquire();
  // When the quit began, on the clock the parent reads too.
  const auto begun = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string text = std::to_string(begun);
  (void)files::writeAtomically(Container::root() + "/quit-begun", Data(text.begin(), text.end()));
  exitAfterTermination(kExitStatus);
}

class ModeStart : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    if (const char* mode = std::getenv(kModeVariable)) std::_Exit(runMode(mode));
  }
};
[[maybe_unused]] const bool kModeStartAppended = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ModeStart);
  return true;
}();

testspawn::Ending runChild(const std::string& mode, const std::string& root) {
  testspawn::SpawnOptions options;
  options.set = {{kModeVariable, mode}, {kRootVariable, root}};
  options.keepErrors = true;
  return testspawn::run(testspawn::selfExecutable(), {"termination-child"}, options);
}

TEST(TerminationTest, AQuitLetsRunningWorkSaveAndStartsNothingNew) {
  testing::TemporaryContainer container;
  const auto ended = runChild("quit-while-saving", container.root());
  EXPECT_TRUE(ended.exited(kExitStatus)) << ended.status << "\n" << ended.errors;
  EXPECT_TRUE(ended.fault.empty()) << ended.fault;
  const fs::path root = container.root();
  EXPECT_TRUE(fs::exists(root / "saved")) << "the block running at the quit finished";
  EXPECT_TRUE(fs::exists(root / "handed-on")) << "and what it handed on";
  EXPECT_TRUE(fs::exists(root / "flushed-after-save")) << "the flushes run after the running work";
  EXPECT_FALSE(fs::exists(root / "queued-behind")) << "a block the main thread queued that had not started";
  EXPECT_FALSE(fs::exists(root / "asked-by-main"));
  EXPECT_FALSE(fs::exists(root / "delayed"));
  EXPECT_EQ(ended.errors.find("still running"), std::string::npos) << ended.errors;
}

// Work that never ends, under load: the quit waits for it until the bound the README gives (the
// network's grace is part of it, not added to it), then cuts it and ends, and the log names the queues
// whose work was cut. The wait is read in the child, where it ended; what the process's own end takes
// after it (the leak check, the kernel's teardown of busy threads) is no part of the bound.
TEST(TerminationTest, WorkThatDoesNotEndIsCutAfterTheBoundAndNamed) {
  testing::TemporaryContainer container;
  const auto ended = runChild("quit-while-stuck", container.root());
  EXPECT_TRUE(ended.exited(kExitStatus)) << ended.status << "\n" << ended.errors;
  EXPECT_TRUE(ended.fault.empty()) << ended.fault;
  EXPECT_NE(ended.errors.find("Work still running"), std::string::npos) << ended.errors;
  EXPECT_NE(ended.errors.find("\"termination.test\""), std::string::npos) << ended.errors;
  EXPECT_NE(ended.errors.find("\"termination.busy\" ("), std::string::npos) << ended.errors;
  auto stamp = [&](const char* name) -> std::optional<long long> {
    const auto text = files::read((fs::path(container.root()) / name).string());
    if (!text) return std::nullopt;
    return std::stoll(std::string(text->begin(), text->end()));
  };
  const auto begun = stamp("quit-begun");
  const auto flushed = stamp("flushed");
  ASSERT_TRUE(begun && flushed) << "the quit began and the flush ran";
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::duration(*flushed - *begun)).count();
  EXPECT_GT(waited, kTerminationWaitSeconds - 0.25) << "the stuck work was waited for";
  // The grace added to the bound would make it 6 s; a wait's own lateness on a loaded machine is far less.
  EXPECT_LT(waited, kTerminationWaitSeconds + kTerminationNetworkGraceSeconds) << "the grace is part of the bound";
}

}  // namespace
}  // namespace platform
