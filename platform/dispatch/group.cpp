#include "platform/dispatch/group.h"

#include <stdexcept>

#include "platform/dispatch/src/wait_time.h"

namespace platform {
namespace {
constexpr char kUnbalancedLeave[] = "DispatchGroup::leave without a matching enter";
}  // namespace

std::shared_ptr<DispatchGroup> DispatchGroup::create() { return std::make_shared<DispatchGroup>(); }

void DispatchGroup::enter() { count_.fetch_add(1, std::memory_order_relaxed); }

void DispatchGroup::leave() {
  // Leaves that keep the group busy need no lock.
  std::int64_t current = count_.load(std::memory_order_relaxed);
  while (current > 1) {
    if (count_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return;
  }
  std::vector<Notify> notifies;
  {
    // The last leave happens wholly under the lock: a waiter can only see the group empty once this
    // is done with it, so it may destroy the group as soon as its wait returns.
    std::lock_guard lock(mutex_);
    const std::int64_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) {
      count_.fetch_add(1, std::memory_order_relaxed);
      throw std::logic_error(kUnbalancedLeave);
    }
    if (before == 1) {
      notifies.swap(notifies_);
      empty_.notify_all();
    }
  }
  for (Notify& notify : notifies) notify.queue->async(std::move(notify.block));
}

void DispatchGroup::async(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> block) {
  enter();
  queue->async([group = shared_from_this(), block = std::move(block)] {
    block();
    group->leave();
  });
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    if (count_.load(std::memory_order_acquire) > 0) {
      notifies_.push_back(Notify{queue, std::move(block)});
      return;
    }
  }
  queue->async(std::move(block));
}

bool DispatchGroup::wait(double timeoutSeconds) {
  std::unique_lock lock(mutex_);
  return empty_.wait_for(lock, detail::waitDuration(timeoutSeconds),
                         [this] { return count_.load(std::memory_order_acquire) == 0; });
}

void DispatchGroup::wait() {
  std::unique_lock lock(mutex_);
  empty_.wait(lock, [this] { return count_.load(std::memory_order_acquire) == 0; });
}

DispatchSemaphore::DispatchSemaphore(long value) : value_(value) {}

bool DispatchSemaphore::signal() {
  std::lock_guard lock(mutex_);
  ++value_;
  const bool wakes = waiters_ > 0;
  // Notified under the lock: the woken waiter may return and destroy the semaphore (often a local of
  // the waiting function) as soon as the lock is free.
  if (wakes) available_.notify_one();
  return wakes;
}

void DispatchSemaphore::wait() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  available_.wait(lock, [this] { return value_ > 0; });
  --waiters_;
  --value_;
}

bool DispatchSemaphore::wait(double timeoutSeconds) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  const bool signalled = available_.wait_for(lock, detail::waitDuration(timeoutSeconds), [this] { return value_ > 0; });
  --waiters_;
  if (signalled) --value_;
  return signalled;
}

void DispatchOnce::call(const std::function<void()>& block) {
  if (done_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (done_.load(std::memory_order_relaxed)) return;
  block();
  done_.store(true, std::memory_order_release);
}

void DispatchOnce::reset() {
  std::lock_guard lock(mutex_);
  done_.store(false, std::memory_order_release);
}

}  // namespace platform
