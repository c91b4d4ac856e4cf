#include "platform/dispatch/src/current_queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_labels.h"

namespace platform::detail {
namespace {
thread_local CurrentQueueScope* innermost = nullptr;
}

// The crash reporter reads the innermost queue's label per thread from DispatchThreadLabels.
CurrentQueueScope::CurrentQueueScope(const DispatchQueue* queue) : queue_(queue), outer_(innermost) {
  innermost = this;
  DispatchThreadLabels::publish(queue != nullptr ? queue->label().c_str() : nullptr);
}

CurrentQueueScope::~CurrentQueueScope() {
  innermost = outer_;
  DispatchThreadLabels::publish(outer_ != nullptr && outer_->queue_ != nullptr ? outer_->queue_->label().c_str() : nullptr);
}

const DispatchQueue* innermostQueue() { return innermost ? innermost->queue_ : nullptr; }

bool isRunningOn(const DispatchQueue* queue) {
  for (const CurrentQueueScope* scope = innermost; scope; scope = scope->outer_) {
    if (scope->queue_ == queue) return true;
  }
  return false;
}

}  // namespace platform::detail

namespace platform {

// The main thread is the process's first thread, whose thread id equals the process id.
bool isMainThread() {
  thread_local const bool isMain = ::syscall(SYS_gettid) == ::getpid();
  return isMain;
}

}  // namespace platform
