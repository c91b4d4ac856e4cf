/*
 * Asks the global queue of each priority in turn and stops at the first busy one.
 */
#include "platform/dispatch/global_queues.h"

#include "platform/dispatch/queue.h"
#include "platform/dispatch/src/pool_queue.h"

namespace platform {

bool globalQueuesBusy() {
  for (auto priority : {QueuePriority::High, QueuePriority::Default, QueuePriority::Utility, QueuePriority::Low,
                        QueuePriority::Background}) {
    // A queue of another type gives null here and counts as idle.
    auto* queue = dynamic_cast<detail::PoolQueue*>(DispatchQueue::global(priority).get());
    if (queue && queue->busy()) return true;
  }
  return false;
}

}  // namespace platform
