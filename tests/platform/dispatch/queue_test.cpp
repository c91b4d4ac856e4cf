/*
 * Checks the order, exclusion, sync, label and lifetime rules of serial, concurrent, global and
 * main queues. Tests submit blocks that record into captured locals, then drain the queue with an
 * empty sync or barrier, or pump the main run loop, before they read what was recorded. The main
 * queue's blocks run on the test thread itself, so a test must not join or wait for a thread that
 * is stuck in a sync onto the main queue without pumping first. Many recorders are plain variables
 * because the queue's own ordering is what protects them.
 */
#include "platform/dispatch/queue.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_labels.h"

namespace platform {
namespace {

constexpr double kTimeout = 10.0;

TEST(DispatchQueue, SerialQueueKeepsFifoOrderUnderLoadFromManyThreads) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  auto queue = DispatchQueue::serial("test.fifo");
  std::vector<std::vector<int>> seen(kProducers);  // touched only by the queue's blocks
  // No lock guards these vectors. A serial queue that ran two blocks at once could lose entries or
  // damage them, besides setting the flag.
  std::vector<int> overall;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([&, producer] {
      for (int i = 0; i < kPerProducer; ++i) {
        queue->async([&, producer, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen[producer].push_back(i);
          // Gives every block its own number: producer 3 with i = 5 records 6005.
          overall.push_back(producer * kPerProducer + i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& producer : producers) producer.join();
  // All producers are joined, so nothing can be submitted after this sync, and when it returns all
  // 16,000 blocks have run.
  queue->sync([] {});

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(overall.size(), static_cast<size_t>(kProducers * kPerProducer));
  // Order is promised per producer only; how the eight streams interleave is left open, so each
  // one is checked by itself.
  for (const auto& sequence : seen) {
    ASSERT_EQ(sequence.size(), static_cast<size_t>(kPerProducer));
    // ASSERT ends the test at the first wrong entry, where EXPECT could report thousands.
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(sequence[i], i);
  }
}

TEST(DispatchQueue, SyncRunsAfterEverythingSubmittedBeforeAndReturnsItsValue) {
  auto queue = DispatchQueue::serial("test.sync");
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) queue->async([&order, i] { order.push_back(i); });
  // The block reads the vector without a lock: it stands behind the 100 appends, so it sees all of
  // them, and its return value comes back through sync.
  const size_t countSeen = queue->sync([&] { return order.size(); });
  EXPECT_EQ(countSeen, 100u);
}

TEST(DispatchQueue, SyncRethrowsTheBlocksExceptionAndTheQueueKeepsWorking) {
  for (auto queue : {DispatchQueue::serial("test.throw"), DispatchQueue::concurrent("test.throw.c")}) {
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // A second sync shows that the exception left the queue neither blocked nor stopped.
    EXPECT_EQ(queue->sync([] { return 7; }), 7);
  }
  std::atomic<bool> thrown{false};
  std::thread other([&] {
    try {
      // The block throws on the main thread, and the exception has to surface in the thread that
      // called sync.
      DispatchQueue::main()->sync([] { throw std::runtime_error("main"); });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  });
  // Pumping comes before the join: the other thread is blocked until this loop runs its block, so
  // joining first would hang.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return thrown.load(); }, kTimeout));
  other.join();
}

// The sync rule: a sync onto a queue the thread already runs on, at any depth, runs inline.
TEST(DispatchQueue, SyncOntoAQueueTheThreadAlreadyRunsOnRunsInline) {
  auto a = DispatchQueue::serial("test.a");
  auto b = DispatchQueue::serial("test.b");
  auto c = DispatchQueue::concurrent("test.c");
  std::vector<std::string> trace;
  a->sync([&] {
    a->sync([&] { trace.push_back("a in a: " + DispatchQueue::currentLabel()); });
    b->sync([&] {
      trace.push_back("b in a: " + DispatchQueue::currentLabel());
      // Here a is not the innermost queue but the one around it, so comparing with the current
      // queue alone would miss it and the sync would wait for itself. The inline run keeps the
      // current label, which is why the trace shows test.b.
      a->sync([&] { trace.push_back("a in b in a: " + DispatchQueue::currentLabel()); });
    });
  });
  // Queued normally, the inner barrier would wait for the outer one to end, and the outer one is
  // waiting for it.
  c->barrierSync([&] { c->barrierSync([&] { trace.push_back("c barrier in c barrier"); }); });
  // No block is running here; being on the main thread is enough for the main queue to count as
  // current.
  DispatchQueue::main()->sync([&] { trace.push_back("main from main: " + DispatchQueue::currentLabel()); });
  EXPECT_EQ(trace, (std::vector<std::string>{"a in a: test.a", "b in a: test.b", "a in b in a: test.b",
                                             "c barrier in c barrier",
                                             "main from main: " + DispatchQueue::main()->label()}));
}

TEST(DispatchQueue, CurrentLabelAndIsCurrentFollowTheRunningBlock) {
  auto queue = DispatchQueue::serial("test.label");
  auto global = DispatchQueue::global(QueuePriority::Utility);
  EXPECT_EQ(DispatchQueue::currentLabel(), DispatchQueue::main()->label());
  EXPECT_TRUE(DispatchQueue::main()->isCurrent());
  EXPECT_FALSE(queue->isCurrent());

  std::string asyncLabel;
  bool asyncIsCurrent = false;
  // Starts as true so that the check below fails if the block never wrote it.
  bool mainIsCurrentThere = true;
  queue->async([&] {
    asyncLabel = DispatchQueue::currentLabel();
    asyncIsCurrent = queue->isCurrent();
    mainIsCurrentThere = DispatchQueue::main()->isCurrent() || isMainThread();
  });
  // Makes sure the block has finished before its three results are read.
  queue->sync([] {});
  EXPECT_EQ(asyncLabel, "test.label");
  EXPECT_TRUE(asyncIsCurrent);
  EXPECT_FALSE(mainIsCurrentThere);

  std::string globalLabel = global->sync([] { return DispatchQueue::currentLabel(); });
  EXPECT_EQ(globalLabel, global->label());
  EXPECT_NE(global->label(), DispatchQueue::global(QueuePriority::Default)->label());

  std::string plainThreadLabel = "unset";
  // A bare thread belongs to no queue and is not the main thread, so its label is empty.
  std::thread([&] { plainThreadLabel = DispatchQueue::currentLabel(); }).join();
  EXPECT_EQ(plainThreadLabel, "");
}

// The lock-free table the crash reporter reads: a shorter label written over a longer one reads back
// whole and alone, nested scopes restore the outer label, and a thread outside any block has none.
TEST(DispatchQueue, ThreadLabelTableFollowsNestedBlocks) {
  auto outer = DispatchQueue::serial("test.labels.a-rather-long-outer-queue-label");
  auto inner = DispatchQueue::serial("test.in");
  const auto labelHere = [] {
    char buffer[DispatchThreadLabels::kLabelBytes];
    // Entries are found by kernel thread id, so each call asks about the thread it runs on. The
    // buffer is read even when nothing is found, so lookup must leave a terminated string in that
    // case too.
    const bool found = DispatchThreadLabels::lookup(static_cast<pid_t>(::syscall(SYS_gettid)), buffer, sizeof buffer);
    return std::make_pair(found, std::string(buffer));
  };
  std::vector<std::pair<bool, std::string>> seen;
  outer->sync([&] {
    seen.push_back(labelHere());
    inner->sync([&] { seen.push_back(labelHere()); });
    seen.push_back(labelHere());
  });
  inner->sync([&] { seen.push_back(labelHere()); });
  // The main thread takes a slot on its first block; afterwards it runs none.
  seen.push_back(labelHere());
  EXPECT_EQ(seen, (std::vector<std::pair<bool, std::string>>{{true, outer->label()},
                                                             {true, "test.in"},
                                                             {true, outer->label()},
                                                             {true, "test.in"},
                                                             {false, ""}}));
  // Room for four characters and the terminator, so "test.in" must come back cut to "test" and
  // still terminated.
  char small[5];
  inner->sync([&] { DispatchThreadLabels::lookup(static_cast<pid_t>(::syscall(SYS_gettid)), small, sizeof small); });
  EXPECT_STREQ(small, "test");
}

TEST(DispatchQueue, GlobalTaskSyncsToTheMainQueueWhileTheTestPumps) {
  std::atomic<bool> done{false};
  bool ranOnMain = false;
  std::string labelOnMain;
  DispatchQueue::global()->async([&] {
    // Blocks a pool thread until the test thread pumps the main loop below.
    const int answer = DispatchQueue::main()->sync([&] {
      ranOnMain = isMainThread();
      labelOnMain = DispatchQueue::currentLabel();
      return 42;
    });
    // Written after the sync has returned. The atomic store publishes the two plain variables set
    // on the way, and ends the wait only if the value came back as 42.
    done = answer == 42;
  });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done.load(); }, kTimeout));
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(labelOnMain, DispatchQueue::main()->label());
}

TEST(DispatchQueue, ConcurrentQueueRunsBlocksSideBySide) {
  // Each block waits for the other: this only finishes when both run at the same time.
  auto queue = DispatchQueue::concurrent("test.concurrent");
  // Each block signals the other before it waits. Run one after the other, the first would wait
  // for a signal that only the second can give, and the bounded group wait would return false.
  DispatchSemaphore first, second;
  auto group = DispatchGroup::create();
  group->async(queue, [&] {
    first.signal();
    second.wait();
  });
  group->async(queue, [&] {
    second.signal();
    first.wait();
  });
  EXPECT_TRUE(group->wait(kTimeout));
}

TEST(DispatchQueue, BarrierRunsAloneAfterEarlierBlocksAndBeforeLaterOnes) {
  auto queue = DispatchQueue::concurrent("test.barrier");
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<int> inside{0};
  std::atomic<bool> barrierSawOthers{false};
  const auto record = [&](const std::string& event) {
    // Blocks between barriers may run at the same time, so the shared vector needs the lock.
    std::lock_guard lock(mutex);
    events.push_back(event);
  };
  for (int i = 0; i < 8; ++i) {
    queue->async([&] {
      // Raised for the whole of the recording, so a barrier that starts too early has a chance to
      // find a value other than 0.
      ++inside;
      record("before");
      --inside;
    });
  }
  queue->barrierAsync([&] {
    if (inside != 0) barrierSawOthers = true;
    record("barrier");
  });
  for (int i = 0; i < 8; ++i) queue->async([&] { record("after"); });
  // A last barrier waits for everything before it, so the events can then be read without the
  // lock.
  queue->barrierSync([] {});

  EXPECT_FALSE(barrierSawOthers);
  // 8 before, 1 barrier and 8 after. Blocks within a group may finish in any order, so each group
  // is counted, while the barrier must sit exactly at index 8.
  ASSERT_EQ(events.size(), 17u);
  EXPECT_EQ(std::count(events.begin(), events.begin() + 8, "before"), 8);
  EXPECT_EQ(events[8], "barrier");
  EXPECT_EQ(std::count(events.begin() + 9, events.end(), "after"), 8);
}

TEST(DispatchQueue, MainQueueRunsItsBlocksInOrderOnTheMainThread) {
  std::vector<int> order;
  bool allOnMain = true;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) {
      DispatchQueue::main()->async([&, i] {
        allOnMain = allOnMain && isMainThread();
        order.push_back(i);
      });
    }
  });
  // async does not wait for its block, so the poster can end before the main loop has run
  // anything.
  poster.join();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return order.size() == 50; }, kTimeout));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnMain);
}

TEST(DispatchQueue, DroppedSerialQueueStillRunsItsPendingBlocks) {
  std::atomic<int> ran{0};
  {
    auto queue = DispatchQueue::serial("test.dropped");
    // The handle goes away at the end of this scope, very likely with blocks still pending; the
    // queue has to keep itself going until they have run.
    for (int i = 0; i < 100; ++i) queue->async([&] { ++ran; });
  }
  // With the handle gone there is nothing left to sync on, so the test polls the counter, which is
  // declared outside the scope for that reason.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return ran == 100; }, kTimeout));
}

}  // namespace
}  // namespace platform
