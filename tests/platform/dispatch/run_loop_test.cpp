#include "platform/dispatch/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// A loop that sleeps elsewhere (a window system's event wait) hears of every block queued on the main
// queue, from any thread, and runs what is queued without waiting for more.
TEST(RunLoop, QueuedWorkWakesTheHandlerAndRunsWithoutWaiting) {
  std::atomic<int> wakes{0};
  RunLoop::main().setWakeUpHandler([&] { ++wakes; });
  int ran = 0;
  std::thread poster([&] {
    DispatchQueue::main()->async([&] { ++ran; });
    DispatchQueue::main()->async([&] { ++ran; });
  });
  poster.join();
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_TRUE(RunLoop::main().hasQueuedWork());
  // A timer aimed at the main queue wakes it too, when it is due.
  DispatchQueue::main()->after(0.05, [&] { ++ran; });
  EXPECT_EQ(RunLoop::main().runQueued(1), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(RunLoop::main().hasQueuedWork());
  EXPECT_EQ(RunLoop::main().runQueued(1), 0u);  // nothing queued: returns at once
  // The clock's thread calls the handler just after queueing, so the block may have run by then.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return ran == 3 && wakes.load() == 3; }, kTimeout)) << wakes.load();
  RunLoop::main().setWakeUpHandler({});
  DispatchQueue::main()->async([&] { ++ran; });
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_EQ(RunLoop::main().runQueued(1), 1u);
}

// A long wait for a predicate that nothing queued makes true sleeps instead of spinning: its
// predicate is looked at ever less often, yet a change by another thread is still seen.
TEST(RunLoop, AnIdleRunUntilLooksAtItsPredicateLessAndLessOften) {
  int looks = 0;
  EXPECT_FALSE(RunLoop::main().runUntil([&] { ++looks; return false; }, 0.5));
  // Every 2 ms throughout would be about 250 looks; doubling up to 16 ms makes about 35.
  EXPECT_LT(looks, 60);
  EXPECT_GT(looks, 5);
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag = true;
  });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return flag.load(); }, kTimeout));
  setter.join();
}

}  // namespace
}  // namespace platform
