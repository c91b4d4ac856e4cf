/*
 * Checks how operation queues order, limit, suspend, cancel and finish their operations. Many
 * tests set the limit to one, which turns the queue into a line with a single slot: an operation
 * that blocks in that slot keeps the later ones waiting while the test inspects or changes them.
 * Semaphores mark when the blocker has started and when it may go on. Results are read after
 * waiting for the queue or the operation, except on the main queue, where the test thread has to
 * pump the loop because it runs the operation itself.
 */
#include "platform/dispatch/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/run_loop.h"

namespace platform {
namespace {

constexpr double kTimeout = 10.0;

TEST(OperationQueue, MaxOneRunsOperationsOneAtATimeInOrder) {
  auto queue = OperationQueue::create("test.ops");
  queue->setMaxConcurrentOperationCount(1);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    queue->addOperationWithBlock([&, i] {
      // fetch_add returns the value before the addition, so anything but 0 means another operation
      // was inside at that moment.
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        // Keeps the vector intact even if operations did overlap, so such a failure shows in the
        // flag and not as a damaged list.
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      inside.fetch_sub(1);
    });
  }
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(queue->operationCount(), 0u);
  EXPECT_EQ(queue->name(), "test.ops");
}

TEST(OperationQueue, CancelAllSkipsWaitingOperationsButRunsTheirCompletions) {
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  DispatchSemaphore started, release;
  auto blocker = BlockOperation::create([&] {
    started.signal();
    release.wait();
  });
  std::atomic<int> ran{0};
  std::atomic<int> completions{0};
  queue->addOperation(blocker);
  std::vector<std::shared_ptr<BlockOperation>> waiting;
  for (int i = 0; i < 5; ++i) {
    auto operation = BlockOperation::create([&] { ++ran; });
    operation->setCompletionBlock([&] { ++completions; });
    waiting.push_back(operation);
    queue->addOperation(operation);
  }
  // From here the blocker holds the only slot and the other five are certain to be waiting, so the
  // cancel meets one running operation and five that have not started.
  started.wait();
  // The running operation counts as well: 1 + 5.
  EXPECT_EQ(queue->operationCount(), 6u);
  queue->cancelAllOperations();
  EXPECT_TRUE(blocker->isCancelled());  // running operations are told, and decide themselves
  EXPECT_TRUE(blocker->isExecuting());
  release.signal();
  queue->waitUntilAllOperationsAreFinished();

  EXPECT_EQ(ran, 0);
  // Read right after the wait, so a queue counts as finished only when the completion blocks have
  // run too.
  EXPECT_EQ(completions, 5);
  for (const auto& operation : waiting) {
    EXPECT_TRUE(operation->isCancelled());
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
  }

  // The queue keeps working after a cancel.
  std::atomic<bool> later{false};
  queue->addOperationWithBlock([&] { later = true; });
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(later);
}

TEST(OperationQueue, CompletionRunsBeforeTheNextOperationStarts) {
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  std::atomic<int> secondRan{0};
  auto first = BlockOperation::create([] {});
  // Cancels from inside the completion, at a moment when the second operation is still waiting for
  // the slot.
  first->setCompletionBlock([&] { queue->cancelAllOperations(); });
  queue->setSuspended(true);  // both are queued before the first can finish
  queue->addOperation(first);
  queue->addOperationWithBlock([&] { ++secondRan; });
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  // The first's completion ran while it still held the only slot, so the second never started.
  EXPECT_EQ(secondRan, 0);
}

TEST(OperationQueue, SuspendedQueueStartsNothingUntilResumed) {
  auto queue = OperationQueue::create("test.suspended");
  queue->setMaxConcurrentOperationCount(1);
  queue->setSuspended(true);
  std::vector<int> order;  // written by the operations only, read after the wait
  // Plain push_back is enough because the limit of one keeps the operations from running together.
  for (int i = 0; i < 3; ++i) queue->addOperationWithBlock([&, i] { order.push_back(i); });
  EXPECT_EQ(queue->operationCount(), 3u);
  EXPECT_TRUE(queue->isSuspended());
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// An asynchronous operation holds its slot until it calls finish().
class AsyncOperation : public Operation {
 public:
  // Tells the queue that the return of main() is not the end of the operation.
  bool isAsynchronous() const override { return true; }
  // Gives the test a way to end the operation from outside.
  void complete() { finish(); }

 protected:
  // Returns at once without finishing, so the operation stays in the executing state.
  void main() override { started.signal(); }

 public:
  DispatchSemaphore started;
};

TEST(OperationQueue, AsynchronousOperationHoldsItsSlotUntilItFinishes) {
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  auto async = std::make_shared<AsyncOperation>();
  std::atomic<bool> nextRan{false};
  queue->addOperation(async);
  queue->addOperationWithBlock([&] { nextRan = true; });
  // Without this wait the operation might not have started yet, and isExecuting() could still be
  // false.
  async->started.wait();
  EXPECT_TRUE(async->isExecuting());
  EXPECT_FALSE(nextRan);
  // Both still count: the one whose main() has returned and the one waiting behind it.
  EXPECT_EQ(queue->operationCount(), 2u);
  async->complete();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(async->isFinished());
  EXPECT_TRUE(nextRan);
}

TEST(OperationQueue, DroppedQueueStillFinishesItsOperations) {
  DispatchSemaphore release;
  // Kept outside the scope because, once the queue handle is gone, this operation is what the test
  // can still wait on.
  auto last = BlockOperation::create([] {});
  {
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(1);
    // Holds the slot past the end of the scope, so both operations are unfinished when the handle
    // is dropped. The semaphore is declared outside because this block still uses it then.
    queue->addOperationWithBlock([&] { release.wait(); });
    queue->addOperation(last);
  }
  release.signal();
  last->waitUntilFinished();
  // Dropping the handle lets the operations run to their end; it does not cancel them.
  EXPECT_FALSE(last->isCancelled());
}

TEST(OperationQueue, AddingAnOperationTwiceThrows) {
  auto queue = OperationQueue::create();
  auto operation = BlockOperation::create([] {});
  queue->addOperation(operation);
  // The first add may have left the operation waiting, running or finished by now; the second add
  // must be refused in each case.
  EXPECT_THROW(queue->addOperation(operation), std::invalid_argument);
  operation->waitUntilFinished();
}

TEST(OperationQueue, MainQueueRunsOperationsOnTheMainThread) {
  bool onMain = false;
  bool done = false;
  OperationQueue::main()->addOperationWithBlock([&] {
    onMain = isMainThread();
    done = true;
  });
  // Waiting for the queue here would block the very thread that has to run the operation. For the
  // same reason plain bools are enough.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, kTimeout));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(OperationQueue::main()->maxConcurrentOperationCount(), 1);
}

TEST(OperationQueue, UnderlyingQueueRunsTheOperations) {
  auto queue = OperationQueue::create();
  auto underlying = DispatchQueue::serial("test.underlying");
  // Set before any operation is added, so the block below is sure to be sent to this queue.
  queue->setUnderlyingQueue(underlying);
  std::string label;
  queue->addOperationWithBlock([&] { label = DispatchQueue::currentLabel(); });
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(label, "test.underlying");
}

}  // namespace
}  // namespace platform
