#include "platform/dispatch/termination.h"

#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/src/worker_pool.h"
#include "platform/foundation/thread_annotations.h"

namespace platform {

void closeQueues() { detail::WorkerPool::shared().close(); }

bool queuesClosed() { return detail::WorkerPool::shared().closed(); }

bool waitForRunningWork(double seconds) {
  return RunLoop::main().runUntil(
      [] { return detail::WorkerPool::shared().running() == 0 && !RunLoop::main().hasQueuedWork(); }, seconds);
}

namespace detail {

void holdAfterClose(std::function<void()> block) {
  // Never destroyed: what it holds must outlast every thread.
  struct Held {
    Mutex mutex;
    std::vector<std::function<void()>> blocks PL_GUARDED_BY(mutex);
  };
  static auto* held = new Held;
  MutexLock lock(held->mutex);
  held->blocks.push_back(std::move(block));
}

}  // namespace detail

}  // namespace platform
