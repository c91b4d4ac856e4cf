#include "platform/dispatch/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/dispatch/queue.h"

namespace platform {
namespace {

constexpr double kTimeout = 10.0;

TEST(RunLoop, TheTestThreadIsTheMainThread) {
  EXPECT_TRUE(isMainThread());
  bool otherIsMain = true;
  bool otherMayRun = true;
  std::thread([&] {
    otherIsMain = isMainThread();
    try {
      RunLoop::main().runUntil([] { return true; }, 0);
    } catch (const std::logic_error&) {
      otherMayRun = false;
    }
  }).join();
  EXPECT_FALSE(otherIsMain);
  EXPECT_FALSE(otherMayRun);
}

TEST(RunLoop, RunUntilReturnsFalseWhenThePredicateNeverHolds) {
  EXPECT_FALSE(RunLoop::main().runUntil([] { return false; }, 0.01));
  EXPECT_TRUE(RunLoop::main().runUntil([] { return true; }, 0));
}

TEST(RunLoop, RunUntilSeesAPredicateMadeTrueByAnotherThread) {
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return flag.load(); }, kTimeout));
  setter.join();
}

TEST(RunLoop, RunProcessesBlocksUntilStopped) {
  int ran = 0;
  for (int i = 0; i < 3; ++i) DispatchQueue::main()->async([&] { ++ran; });
  DispatchQueue::main()->async([] { RunLoop::main().stop(); });
  RunLoop::main().run();
  EXPECT_EQ(ran, 3);

  std::thread stopper([] { RunLoop::main().stop(); });
  RunLoop::main().run();  // returns once the other thread's stop arrives
  stopper.join();
}

TEST(RunLoop, NestedRunUntilInsideAMainQueueBlock) {
  bool inner = false;
  bool outerDone = false;
  DispatchQueue::main()->async([&] {
    DispatchQueue::main()->async([&] { inner = true; });
    outerDone = RunLoop::main().runUntil([&] { return inner; }, kTimeout);
  });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return outerDone; }, kTimeout));
}

}  // namespace
}  // namespace platform
