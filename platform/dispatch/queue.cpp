/*
 * Creates the serial, concurrent and global queues on the pool implementation and hands out the
 * shared main queue. Submissions go through the virtual `submit`, with a flag that tells barrier
 * blocks from plain ones. Delayed blocks wait on the current clock first and then enter their
 * queue through `async`.
 */
#include "platform/dispatch/queue.h"

#include <algorithm>
#include <array>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/termination.h"
#include "platform/dispatch/src/current_queue.h"
#include "platform/dispatch/src/main_queue.h"
#include "platform/dispatch/src/pool_queue.h"

namespace platform {
namespace {
// The order must match `QueuePriority`, whose value is the index: `Utility` is 2 and picks
// "platform.global.utility". A new priority needs a label at the same position.
constexpr std::array<const char*, 5> kGlobalQueueLabels = {
    "platform.global.high", "platform.global.default", "platform.global.utility", "platform.global.low",
    "platform.global.background"};
}  // namespace

DispatchQueue::DispatchQueue(std::string label, Kind kind) : label_(std::move(label)), kind_(kind) {}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
  return std::make_shared<detail::PoolQueue>(std::move(label), Kind::Serial);
}

std::shared_ptr<DispatchQueue> DispatchQueue::concurrent(std::string label) {
  return std::make_shared<detail::PoolQueue>(std::move(label), Kind::Concurrent);
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() { return detail::MainQueue::shared(); }

std::shared_ptr<DispatchQueue> DispatchQueue::global(QueuePriority priority) {
  // Never destroyed, like the main queue.
  static auto* queues = [] {
    auto* made = new std::array<std::shared_ptr<DispatchQueue>, kGlobalQueueLabels.size()>;
    std::transform(kGlobalQueueLabels.begin(), kGlobalQueueLabels.end(), made->begin(), [](const char* label) {
      return std::make_shared<detail::PoolQueue>(label, Kind::Concurrent, false);
    });
    return made;
  }();
  return (*queues)[static_cast<std::size_t>(priority)];
}

std::string DispatchQueue::currentLabel() {
  // During nested `sync` calls this gives the inner queue's label, while `isCurrent` holds for the
  // outer queues as well.
  if (const DispatchQueue* queue = detail::innermostQueue()) return queue->label();
  return isMainThread() ? main()->label() : std::string();
}

bool DispatchQueue::isCurrent() const {
  return kind_ == Kind::Main ? isMainThread() : detail::isRunningOn(this);
}

void DispatchQueue::async(Block block) { submit(std::move(block), false); }

void DispatchQueue::barrierAsync(Block block) { submit(std::move(block), true); }

void DispatchQueue::after(double seconds, Block block) {
  const std::shared_ptr<Clock> clock = Clock::current();
  // A negative delay counts as zero: -3 seconds at clock time 10 is due at 10. The callback holds
  // the queue, keeping it alive until the block is handed over.
  clock->schedule(clock->monotonic() + std::max(0.0, seconds),
                  [queue = shared_from_this(), block = std::move(block)]() mutable {
                    // Delayed work is new work: after the queues closed it never runs.
                    if (queuesClosed()) {
                      detail::holdAfterClose(std::move(block));
                      return;
                    }
                    // The block still takes its turn behind earlier work, so the delay is a
                    // minimum.
                    queue->async(std::move(block));
                  });
}

}  // namespace platform
