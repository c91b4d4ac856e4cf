#include "platform/dispatch/run_now.h"

#include "platform/dispatch/src/pool_queue.h"

namespace platform {

bool runNowIfIdle(const std::shared_ptr<DispatchQueue>& queue, DispatchQueue::Block block) {
  // The main queue's blocks run where its run loop is driven; they are always queued.
  if (auto* pool = dynamic_cast<detail::PoolQueue*>(queue.get()); pool && pool->runIfStartable(block)) return true;
  queue->async(std::move(block));
  return false;
}

}  // namespace platform
