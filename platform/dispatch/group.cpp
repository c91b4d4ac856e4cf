#include "platform/dispatch/group.h"

#include <stdexcept>

#include "platform/dispatch/src/wait_time.h"

namespace platform {
namespace {
constexpr char kUnbalancedLeave[] = "DispatchGroup::leave without a matching enter";
}  // namespace

std::shared_ptr<DispatchGroup> DispatchGroup::create() { return std::make_shared<DispatchGroup>(); }

void DispatchGroup::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void DispatchGroup::leave() {
  std::vector<Notify> notifies;
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) throw std::logic_error(kUnbalancedLeave);
    if (--count_ > 0) return;
    notifies.swap(notifies_);
  }
  empty_.notify_all();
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
    if (count_ > 0) {
      notifies_.push_back(Notify{queue, std::move(block)});
      return;
    }
  }
  queue->async(std::move(block));
}

bool DispatchGroup::wait(double timeoutSeconds) {
  std::unique_lock lock(mutex_);
  return empty_.wait_for(lock, detail::waitDuration(timeoutSeconds), [this] { return count_ == 0; });
}

void DispatchGroup::wait() {
  std::unique_lock lock(mutex_);
  empty_.wait(lock, [this] { return count_ == 0; });
}

DispatchSemaphore::DispatchSemaphore(long value) : value_(value) {}

bool DispatchSemaphore::signal() {
  bool wakes;
  {
    std::lock_guard lock(mutex_);
    ++value_;
    wakes = waiters_ > 0;
  }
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
