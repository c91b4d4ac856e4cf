/*
 * Turns clock deadlines into handler calls on a queue: a deadline that comes due books the next
 * one, then posts a block that calls the handler. Starting and cancelling raise a generation
 * number, by which callbacks and posted blocks of an earlier run know to do nothing. Both hold the
 * timer weakly, so a pending fire does not keep it alive.
 */
#include "platform/dispatch/timer.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/termination.h"

namespace platform {

std::shared_ptr<DispatchTimer> DispatchTimer::create(std::shared_ptr<DispatchQueue> queue) {
  return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(queue)));
}

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

DispatchTimer::~DispatchTimer() {
  if (deadline_) clock_->cancel(deadline_);
}

void DispatchTimer::setHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void DispatchTimer::start(double delaySeconds, double intervalSeconds) {
  std::lock_guard lock(mutex_);
  // Must precede the change of clock_, since the deadline belongs to the clock that issued it.
  if (deadline_) clock_->cancel(deadline_);
  ++generation_;
  // A block left from the previous run returns without clearing this flag, which would then
  // suppress the new run's handler calls.
  handlerPending_ = false;
  clock_ = Clock::current();
  interval_ = std::max(0.0, intervalSeconds);
  firstFire_ = clock_->monotonic() + std::max(0.0, delaySeconds);
  running_ = true;
  scheduleNextLocked(firstFire_);
}

void DispatchTimer::cancel() {
  std::lock_guard lock(mutex_);
  if (deadline_) clock_->cancel(deadline_);
  deadline_ = 0;
  ++generation_;
  handlerPending_ = false;
  running_ = false;
}

bool DispatchTimer::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void DispatchTimer::scheduleNextLocked(double monotonicTime) {
  deadline_ = clock_->schedule(monotonicTime, [weak = weak_from_this(), generation = generation_] {
    if (auto timer = weak.lock()) timer->fired(generation);
  });
}

void DispatchTimer::fired(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    deadline_ = 0;
    if (interval_ > 0) {
      // The next fire stays on the grid first + k * interval, skipping the fires the clock jumped over.
      const double now = clock_->monotonic();
      // With a first fire at 10, an interval of 2 and now at 15.5, this gives 10 + 3 * 2 = 16.
      double next = firstFire_ + (std::floor((now - firstFire_) / interval_) + 1) * interval_;
      if (next <= now) next += interval_;  // rounding must not make the fire due again at once
      scheduleNextLocked(next);
    } else {
      running_ = false;
    }
    // Fires that come while a handler block is still queued merge into that one call.
    if (handlerPending_) return;
    // A timer's fire is new work: after the queues closed it does not run.
    if (queuesClosed()) return;
    handlerPending_ = true;
  }
  queue_->async([weak = weak_from_this(), generation] {
    auto timer = weak.lock();
    if (!timer) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(timer->mutex_);
      if (generation != timer->generation_) return;
      timer->handlerPending_ = false;
      // Copied so that the handler runs unlocked and may restart, cancel or replace itself.
      handler = timer->handler_;
    }
    if (handler) handler();
  });
}

}  // namespace platform
