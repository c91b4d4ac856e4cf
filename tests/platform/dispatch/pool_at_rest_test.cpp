// At rest a dispatch pool thread with nothing to do sleeps until its idle exit, on no shorter bound.
// Nothing is timed: the bounds the threads sleep on are read from the kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/src/worker_pool.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/thread_waits.h"

namespace platform {
namespace {

using threadwaits::ThreadWait;

constexpr char kPoolThread[] = "pl.worker";

double monotonicNow() { return threadwaits::detail::clockSeconds(CLOCK_MONOTONIC); }

bool waitFor(const std::function<bool()>& condition) { return testsupport::runMainLoopUntil(condition); }

// Every pool thread runs a block, then has nothing to do: each sleeps until its idle exit, a whole idle
// time after its block, not on any shorter bound.
TEST(PoolAtRestTest, APoolThreadWithNothingToDoSleepsUntilItsIdleExit) {
  const double start = monotonicNow();
  // One block for each pool thread there is and two more, each holding its thread until all started:
  // every thread, old and new, runs one after `start`.
  const std::size_t blocks = threadwaits::threadWaits(kPoolThread).size() + 2;
  std::latch allStarted(static_cast<std::ptrdiff_t>(blocks));
  std::atomic<std::size_t> finished{0};
  for (std::size_t i = 0; i < blocks; ++i) {
    DispatchQueue::global()->async([&] {
      allStarted.arrive_and_wait();
      ++finished;
    });
  }
  ASSERT_TRUE(waitFor([&] { return finished == blocks && detail::WorkerPool::shared().running() == 0; }));

  const double idleExit = detail::WorkerPool::kIdleExitSeconds;
  bool held = false;
  const auto seen = threadwaits::untilAsleep(kPoolThread, [&](const ThreadWait& w) {
    // The bound as a moment: no sooner than an idle exit after the start.
    return w.boundSeconds && monotonicNow() + *w.boundSeconds >= start + idleExit - 0.01;
  }, &held);
  EXPECT_TRUE(held) << "a pool thread sleeps on a bound shorter than its idle exit:\n" << threadwaits::describe(seen);
  EXPECT_GE(seen.size(), blocks) << threadwaits::describe(seen);
}

}  // namespace
}  // namespace platform
