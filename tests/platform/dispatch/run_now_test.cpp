#include "platform/dispatch/run_now.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/run_loop.h"

namespace platform {
namespace {

constexpr double kTimeout = 10.0;

// Events from several threads, in the order they happened.
class Trace {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(RunNowIfIdle, AnIdleQueueRunsTheBlockOnTheCallingThreadAsOneOfItsBlocks) {
  for (auto queue : {DispatchQueue::serial("test.now.serial"), DispatchQueue::concurrent("test.now.concurrent")}) {
    SCOPED_TRACE(queue->label());
    std::thread::id ranOn;
    bool wasCurrent = false;
    std::string label;
    int nestedSync = 0;
    EXPECT_TRUE(runNowIfIdle(queue, [&] {
      ranOn = std::this_thread::get_id();
      wasCurrent = queue->isCurrent();
      label = DispatchQueue::currentLabel();
      // A sync onto the queue it holds runs inline instead of waiting on itself.
      nestedSync = queue->sync([] { return 5; });
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(wasCurrent);
    EXPECT_EQ(label, queue->label());
    EXPECT_EQ(nestedSync, 5);
    EXPECT_FALSE(queue->isCurrent());
    // Released: the queue runs later work as usual.
    EXPECT_EQ(queue->sync([] { return 7; }), 7);
  }
}

// A busy queue gets the block behind what was submitted before it and ahead of what comes after.
TEST(RunNowIfIdle, ABusyQueueQueuesTheBlockInSubmissionOrder) {
  auto queue = DispatchQueue::serial("test.now.busy");
  Trace trace;
  DispatchSemaphore started, release;
  queue->async([&] {
    started.signal();
    release.wait();
    trace.add("running");
  });
  ASSERT_TRUE(started.wait(kTimeout));
  queue->async([&] { trace.add("queued before"); });
  std::thread::id ranOn;
  EXPECT_FALSE(runNowIfIdle(queue, [&] {
    ranOn = std::this_thread::get_id();
    trace.add("now-if-idle");
  }));
  queue->async([&] { trace.add("queued after"); });
  release.signal();
  queue->sync([] {});
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"running", "queued before", "now-if-idle", "queued after"}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

// From inside a block of the queue (queued, synced or itself run inline) the block waits for the
// running one to finish: running it there would put it ahead of the block that asked for it.
TEST(RunNowIfIdle, FromInsideTheQueuesOwnBlockTheBlockRunsAfterIt) {
  auto queue = DispatchQueue::serial("test.now.reentrant");
  Trace trace;
  bool insideSync = true;
  queue->sync([&] {
    insideSync = runNowIfIdle(queue, [&] { trace.add("from sync"); });
    trace.add("sync ends");
  });
  queue->sync([] {});  // the block queued from the sync has run: the queue is idle again
  bool insideInline = true;
  EXPECT_TRUE(runNowIfIdle(queue, [&] {
    insideInline = runNowIfIdle(queue, [&] { trace.add("from inline"); });
    trace.add("inline ends");
  }));
  queue->sync([] {});
  // A block of another queue synced from inside the queue's block still counts as inside it.
  auto other = DispatchQueue::serial("test.now.other");
  bool insideNested = true;
  queue->async([&] {
    other->sync([&] { insideNested = runNowIfIdle(queue, [&] { trace.add("from nested"); }); });
    trace.add("async ends");
  });
  // The first waits for the async block, which queued its block ahead of the second.
  queue->sync([] {});
  queue->sync([] {});
  EXPECT_FALSE(insideSync);
  EXPECT_FALSE(insideInline);
  EXPECT_FALSE(insideNested);
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"sync ends", "from sync", "inline ends", "from inline",
                                                      "async ends", "from nested"}));
}

// While the inline block holds the queue, blocks and sync calls from other threads wait behind it.
TEST(RunNowIfIdle, OtherThreadsWaitBehindTheInlineBlock) {
  auto queue = DispatchQueue::serial("test.now.holds");
  Trace trace;
  std::thread other;
  DispatchSemaphore submitted;
  EXPECT_TRUE(runNowIfIdle(queue, [&] {
    trace.add("inline starts");
    other = std::thread([&] {
      queue->async([&] { trace.add("other's async"); });
      submitted.signal();
      queue->sync([&] { trace.add("other's sync"); });
    });
    ASSERT_TRUE(submitted.wait(kTimeout));
    trace.add("inline ends");
  }));
  other.join();
  EXPECT_EQ(trace.events(),
            (std::vector<std::string>{"inline starts", "inline ends", "other's async", "other's sync"}));
}

// A concurrent queue runs the block beside a running plain block, but not beside a barrier, and not
// ahead of one waiting for the running blocks to end.
TEST(RunNowIfIdle, ConcurrentQueueRunsBesidePlainBlocksOnlyWhenNothingWaits) {
  auto queue = DispatchQueue::concurrent("test.now.concurrent.busy");
  DispatchSemaphore started, release;
  queue->async([&] {
    started.signal();
    release.wait();
  });
  ASSERT_TRUE(started.wait(kTimeout));
  std::atomic<bool> ranBeside{false};
  EXPECT_TRUE(runNowIfIdle(queue, [&] { ranBeside = true; }));
  EXPECT_TRUE(ranBeside);

  std::atomic<bool> barrierRan{false};
  queue->barrierAsync([&] { barrierRan = true; });
  std::atomic<bool> barrierBefore{false};
  EXPECT_FALSE(runNowIfIdle(queue, [&] { barrierBefore = barrierRan.load(); }));
  release.signal();
  queue->barrierSync([] {});
  EXPECT_TRUE(barrierBefore);

  DispatchSemaphore barrierStarted, barrierRelease;
  queue->barrierAsync([&] {
    barrierStarted.signal();
    barrierRelease.wait();
  });
  ASSERT_TRUE(barrierStarted.wait(kTimeout));
  std::atomic<bool> afterBarrier{false};
  EXPECT_FALSE(runNowIfIdle(queue, [&] { afterBarrier = true; }));
  EXPECT_FALSE(afterBarrier);
  barrierRelease.signal();
  queue->barrierSync([] {});
  EXPECT_TRUE(afterBarrier);
}

TEST(RunNowIfIdle, TheInlineBlocksExceptionReachesTheCallerAndTheQueueIsReleased) {
  auto queue = DispatchQueue::serial("test.now.throws");
  EXPECT_THROW(runNowIfIdle(queue, [] { throw std::runtime_error("store failed"); }), std::runtime_error);
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_EQ(queue->sync([] { return 3; }), 3);
  bool ran = false;
  EXPECT_TRUE(runNowIfIdle(queue, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(RunNowIfIdle, MainQueueBlocksAreAlwaysQueued) {
  bool ran = false;
  EXPECT_FALSE(runNowIfIdle(DispatchQueue::main(), [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return ran; }, kTimeout));
}

// Many threads mixing it with plain async: blocks never overlap, none is lost, and each thread's blocks
// run in the order it submitted them (an inline run only happens when nothing of it still waits).
TEST(RunNowIfIdle, MixedWithAsyncFromManyThreadsKeepsSerialOrderPerThread) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 1500;
  auto queue = DispatchQueue::serial("test.now.stress");
  std::vector<std::vector<int>> seen(kThreads);  // touched only by the queue's blocks
  int total = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto block = [&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen[t].push_back(i);
          ++total;
          inside.fetch_sub(1);
        };
        if (i % 3 == 0) {
          queue->async(block);
        } else {
          (void)runNowIfIdle(queue, block);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  queue->sync([] {});
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(total, kThreads * kPerThread);
  for (const auto& sequence : seen) {
    ASSERT_EQ(sequence.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(sequence[i], i);
  }
}

}  // namespace
}  // namespace platform
