/*
 * Checks groups, counting semaphores and once guards under real threads. Tests force the
 * interesting state by holding tasks or a group open, look at it, then release it and wait with a
 * bound, so that a lost wake-up mostly shows as a failed expectation. A notify block lands on a
 * queue, so the test must pump the main loop or sync that queue to see it. Counters shared between
 * threads are atomic.
 */
#include "platform/dispatch/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/run_loop.h"

namespace platform {
namespace {

constexpr double kTimeout = 10.0;

TEST(DispatchGroup, WaitTimesOutWhileWorkIsPendingAndSucceedsOnceItLeaves) {
  auto group = DispatchGroup::create();
  // A zero timeout makes wait a poll: true if the group is empty, false at once if it is not.
  EXPECT_TRUE(group->wait(0));  // empty

  group->enter();
  EXPECT_FALSE(group->wait(0.01));
  std::thread leaver([&] { group->leave(); });
  EXPECT_TRUE(group->wait(kTimeout));
  leaver.join();
}

TEST(DispatchGroup, NotifyRunsOnItsQueueOnceEveryTaskFinished) {
  auto group = DispatchGroup::create();
  auto queue = DispatchQueue::concurrent("test.group");
  std::atomic<int> finished{0};
  int finishedAtNotify = -1;
  bool notifyOnMain = false;
  DispatchSemaphore release;
  for (int i = 0; i < 10; ++i) {
    group->async(queue, [&] {
      // Parks every task until the test signals, so the notify below is registered while all ten
      // are still outstanding.
      release.wait();
      ++finished;
    });
  }
  group->notify(DispatchQueue::main(), [&] {
    finishedAtNotify = finished;
    notifyOnMain = isMainThread();
  });
  // The value stays -1 until the notify runs. The loop is pumped here because a notify submitted
  // too early would otherwise sit unseen on the main queue.
  EXPECT_FALSE(RunLoop::main().runUntil([&] { return finishedAtNotify >= 0; }, 0.02));
  for (int i = 0; i < 10; ++i) release.signal();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return finishedAtNotify >= 0; }, kTimeout));
  // Ten, and not some smaller number, shows that the notify waited for the last task and not just
  // for a first leave.
  EXPECT_EQ(finishedAtNotify, 10);
  EXPECT_TRUE(notifyOnMain);

  // Notifying an empty group submits at once.
  bool emptyNotified = false;
  group->notify(DispatchQueue::main(), [&] { emptyNotified = true; });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return emptyNotified; }, kTimeout));
}

TEST(DispatchGroup, LeaveWithoutEnterThrows) {
  auto group = DispatchGroup::create();
  EXPECT_THROW(group->leave(), std::logic_error);
  group->enter();
  group->leave();
  // A matched pair brings the count back to zero, so one more leave is refused just as on a new
  // group.
  EXPECT_THROW(group->leave(), std::logic_error);
}

TEST(DispatchGroup, EnterAndLeaveFromManyThreadsEmptyItOnceAndWakeWaiters) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  auto group = DispatchGroup::create();
  auto queue = DispatchQueue::serial("group.notify");
  // Without this hold the count could reach zero between rounds, or be zero when notify is called,
  // and the block would run before the threads are done.
  group->enter();  // held until every thread has finished
  std::atomic<int> notified{0};
  group->notify(queue, [&] { ++notified; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        group->enter();
        group->leave();
      }
    });
  }
  std::thread waiter([&] { EXPECT_TRUE(group->wait(kTimeout)); });
  for (auto& thread : threads) thread.join();
  // The 6 × 2000 pairs cancel out and only the first enter is left, so the group is still not
  // empty.
  EXPECT_FALSE(group->wait(0));
  group->leave();
  waiter.join();
  // The last leave has submitted the notify to this serial queue, so the sync returns after it has
  // run.
  queue->sync([] {});
  EXPECT_EQ(notified.load(), 1);
  EXPECT_THROW(group->leave(), std::logic_error);
  EXPECT_TRUE(group->wait(0));  // a refused leave leaves the count as it was
}

TEST(DispatchSemaphore, CountsSignalsAndTimesOut) {
  DispatchSemaphore semaphore(2);
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_TRUE(semaphore.wait(0));
  // The two waits above used up the initial count of 2. This timed-out wait must take nothing, so
  // that the next signal brings the count to 1 and one more poll succeeds.
  EXPECT_FALSE(semaphore.wait(0.01));
  EXPECT_FALSE(semaphore.signal());  // nobody waits
  EXPECT_TRUE(semaphore.wait(0));

  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    semaphore.wait();
    woken = true;
  });
  // May come before or after the waiter blocks; a signal is counted, so neither order loses it.
  semaphore.signal();
  waiter.join();
  EXPECT_TRUE(woken);
}

// The usual hand-off: a waiter owns the semaphore (or group) and destroys it as soon as it returns, while
// the signalling thread may still be inside `signal`/`leave`. The sanitizers see any touch after free.
TEST(DispatchSemaphore, AWaiterMayDestroyItTheMomentItReturns) {
  for (int i = 0; i < 300; ++i) {
    auto semaphore = std::make_unique<DispatchSemaphore>();
    auto group = std::make_unique<DispatchGroup>();
    group->enter();
    std::thread signaller([s = semaphore.get(), g = group.get()] {
      g->leave();
      s->signal();
    });
    group->wait();
    // Destroyed before the join on purpose: joining first would end the signaller and remove the
    // overlap this test is after. Many rounds are run because the overlap is short.
    group.reset();
    semaphore->wait();
    semaphore.reset();
    signaller.join();
  }
}

TEST(DispatchOnce, RunsOnceAcrossThreadsAndAgainAfterReset) {
  DispatchOnce once;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      once.call([&] { ++runs; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs, 1);

  once.call([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  once.reset();
  once.call([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(DispatchOnce, AThrowingBlockLeavesTheGuardUnspent) {
  DispatchOnce once;
  // The exception reaches the caller, and the guard is spent only when a block returns normally,
  // so the next call runs its block.
  EXPECT_THROW(once.call([] { throw std::runtime_error("not yet"); }), std::runtime_error);
  bool ran = false;
  once.call([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace platform
