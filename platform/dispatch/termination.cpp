/*
 * Closing only sets a mark on the worker pool; the wait then runs the main loop until pool and
 * main queue are both idle. When time runs out first, the names of what remains come from the
 * labels the worker threads published.
 */
#include "platform/dispatch/termination.h"

#include <map>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/src/worker_pool.h"
#include "platform/dispatch/thread_labels.h"
#include "platform/foundation/thread_annotations.h"

namespace platform {
namespace {

constexpr const char* kUnlabelledWork = "a block of no queue";
constexpr const char* kMainQueueWork = "the main queue";

}  // namespace

void closeQueues() { detail::WorkerPool::shared().close(); }

bool queuesClosed() { return detail::WorkerPool::shared().closed(); }

bool waitForRunningWork(double seconds) {
  // A pool block can post to the main queue just before it ends, so zero running jobs alone does
  // not prove the work finished.
  return RunLoop::main().runUntil(
      [] { return detail::WorkerPool::shared().running() == 0 && !RunLoop::main().hasQueuedWork(); }, seconds);
}

std::string runningWorkNames() {
  // Merges equal labels and sorts them: two threads on queue a and one on b give "a" (2 blocks),
  // "b". The thread list is a snapshot, so a thread may have changed blocks before its lookup.
  std::map<std::string, int> counts;
  for (const pid_t thread : detail::WorkerPool::shared().runningThreads()) {
    char label[DispatchThreadLabels::kLabelBytes] = {};
    // A block between two queues' turns has no label for a moment; it is still work of the pool.
    const bool named = DispatchThreadLabels::lookup(thread, label, sizeof label) && label[0] != '\0';
    ++counts[named ? std::string(label) : std::string(kUnlabelledWork)];
  }
  std::string names;
  for (const auto& [label, count] : counts) {
    if (!names.empty()) names += ", ";
    names += "\"" + label + "\"";
    if (count > 1) names += " (" + std::to_string(count) + " blocks)";
  }
  if (RunLoop::main().hasQueuedWork()) names += names.empty() ? kMainQueueWork : std::string(", ") + kMainQueueWork;
  return names;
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
