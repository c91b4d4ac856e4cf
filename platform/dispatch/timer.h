#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace platform {

// A timer source: once started it runs its handler on its queue after `delaySeconds`, then every
// `intervalSeconds` (0: once). Time comes from the clock current at `start`. Fires missed while the
// handler is still waiting to run, or skipped over by a clock jump, are coalesced into one (the next
// fire stays on the interval grid). After `cancel` returns, the handler is not started again.
// The timer lives as long as its owner holds it: dropping the last reference cancels it.
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
 public:
  static std::shared_ptr<DispatchTimer> create(std::shared_ptr<DispatchQueue> queue);
  ~DispatchTimer();

  void setHandler(std::function<void()> handler);
  // Arms (or re-arms) the timer; a cancelled timer can be started again.
  void start(double delaySeconds, double intervalSeconds = 0);
  void cancel();

  bool isRunning() const;
  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

 private:
  explicit DispatchTimer(std::shared_ptr<DispatchQueue> queue);
  void fired(std::uint64_t generation);
  void scheduleNextLocked(double monotonicTime);

  const std::shared_ptr<DispatchQueue> queue_;
  mutable std::mutex mutex_;
  std::function<void()> handler_;
  std::shared_ptr<Clock> clock_;
  Clock::Deadline deadline_ = 0;
  std::uint64_t generation_ = 0;  // bumped by start and cancel, so stale fires are ignored
  double firstFire_ = 0;
  double interval_ = 0;
  bool running_ = false;
  bool handlerPending_ = false;
};

}  // namespace platform
