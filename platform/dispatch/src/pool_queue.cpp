#include "platform/dispatch/src/pool_queue.h"

#include <exception>
#include <functional>

#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/src/current_queue.h"
#include "platform/dispatch/src/worker_pool.h"

namespace platform::detail {

namespace {

// Runs `block` on the calling thread as a block of `queue`, then `release`; what the block threw is
// rethrown after the release, so a failing block never leaves the queue held.
template <class Release>
void runThenRelease(const DispatchQueue* queue, const std::function<void()>& block, Release release) {
  std::exception_ptr failure;
  {
    CurrentQueueScope scope(queue);
    try {
      block();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  release();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

PoolQueue::PoolQueue(std::string label, Kind kind, bool honoursBarriers)
    : DispatchQueue(std::move(label), kind), honoursBarriers_(honoursBarriers) {}

bool PoolQueue::isExclusive(bool barrier) const {
  return kind() == Kind::Serial || (barrier && honoursBarriers_);
}

void PoolQueue::submit(Block block, bool barrier) {
  std::vector<Item> ready;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Item{std::move(block), isExclusive(barrier), nullptr, isMainThread()});
    ready = startReadyLocked(nullptr);
  }
  runOnPool(std::move(ready));
}

void PoolQueue::runSync(const std::function<void()>& block, bool barrier) {
  if (isRunningOn(this)) {
    block();
    return;
  }
  const bool exclusive = isExclusive(barrier);
  std::binary_semaphore turn(0);
  std::vector<Item> ready;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Item{nullptr, exclusive, &turn});
    ready = startReadyLocked(nullptr);
  }
  runOnPool(std::move(ready));
  turn.acquire();

  runThenRelease(this, block, [this, exclusive] { finishOnCaller(exclusive); });
}

bool PoolQueue::runIfStartable(const Block& block) {
  // A block of this queue further up this thread's stack holds it until it returns.
  if (isRunningOn(this)) return false;
  const bool exclusive = isExclusive(false);
  {
    std::lock_guard lock(mutex_);
    // Anything waiting goes first, and an exclusive holder (or, for an exclusive block, any holder)
    // would make an `async` block wait too.
    if (!waiting_.empty() || exclusiveRunning_ || (exclusive && running_ > 0)) return false;
    if (exclusive) {
      exclusiveRunning_ = true;
    } else {
      ++running_;
    }
  }
  runThenRelease(this, block, [this, exclusive] { finishOnCaller(exclusive); });
  return true;
}

void PoolQueue::finishOnCaller(bool exclusive) {
  std::vector<Item> ready;
  {
    std::lock_guard lock(mutex_);
    finishedLocked(exclusive);
    ready = startReadyLocked(nullptr);
  }
  runOnPool(std::move(ready));
}

bool PoolQueue::busy() {
  std::lock_guard lock(mutex_);
  return !waiting_.empty() || running_ > 0 || exclusiveRunning_;
}

std::vector<PoolQueue::Item> PoolQueue::startReadyLocked(Item* next) {
  std::vector<Item> forPool;
  const bool closed = WorkerPool::shared().closed();
  while (!waiting_.empty() && !exclusiveRunning_) {
    Item& front = waiting_.front();
    if (closed && front.fromMainThread) {
      // The queues are closed: what the main thread asked for (the person's doing, the screens) is new
      // work and never starts. What others hand on belongs to the work still running, which the end of
      // the process waits for: a delivery it waits on, a `sync` turn.
      held_.push_back(std::move(front));
      waiting_.pop_front();
      continue;
    }
    if (front.exclusive) {
      if (running_ > 0) break;
      exclusiveRunning_ = true;
    } else {
      ++running_;
    }
    if (front.turn) {
      front.turn->release();
    } else if (next && !next->block) {
      *next = std::move(front);
    } else {
      forPool.push_back(std::move(front));
    }
    waiting_.pop_front();
  }
  return forPool;
}

void PoolQueue::finishedLocked(bool exclusive) {
  if (exclusive) {
    exclusiveRunning_ = false;
  } else {
    --running_;
  }
}

void PoolQueue::runOnPool(std::vector<Item> items) {
  for (Item& item : items) {
    WorkerPool::shared().submit(
        [self = std::static_pointer_cast<PoolQueue>(shared_from_this()), item = std::move(item)]() mutable {
          self->drain(std::move(item));
        });
  }
}

void PoolQueue::drain(Item item) {
  while (item.block) {
    {
      CurrentQueueScope scope(this);
      item.block();
      // Its captures go while it still counts as running, so `busy` never answers false while a
      // block's captures are still held.
      item.block = nullptr;
    }
    Item next;
    std::vector<Item> ready;
    {
      std::lock_guard lock(mutex_);
      finishedLocked(item.exclusive);
      ready = startReadyLocked(&next);
    }
    runOnPool(std::move(ready));
    item = std::move(next);
  }
}

}  // namespace platform::detail
