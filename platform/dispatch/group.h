#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform {

// Tracks a set of pending tasks. Blocking waits measure real time (a manual clock cannot advance while
// the thread that advances it is blocked).
class DispatchGroup : public std::enable_shared_from_this<DispatchGroup> {
 public:
  static std::shared_ptr<DispatchGroup> create();

  void enter();
  // Throws std::logic_error when there is no matching `enter`.
  void leave();
  // Runs `block` on `queue` (entering the group until it has run).
  void async(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> block);
  // Submits `block` to `queue` once the group is empty (at once when it is empty now).
  void notify(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> block);
  // Waits until the group is empty; false when `timeoutSeconds` passed first.
  bool wait(double timeoutSeconds);
  void wait();

 private:
  struct Notify {
    std::shared_ptr<DispatchQueue> queue;
    std::function<void()> block;
  };
  // Entering and leaving only touch the count; the mutex is taken when the group empties and by waiters
  // and notify.
  std::atomic<std::int64_t> count_{0};
  std::mutex mutex_;  // guards notifies_; waiters sleep on it
  std::condition_variable empty_;
  std::vector<Notify> notifies_;
};

// A counting semaphore.
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long value = 0);

  // Returns true when a waiter was woken.
  bool signal();
  void wait();
  // False when `timeoutSeconds` (real time) passed before a signal.
  bool wait(double timeoutSeconds);

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  long value_;
  long waiters_ = 0;
};

// Once-only initialisation: the first `call` runs its block; concurrent callers wait until it has
// finished; later calls do nothing. `reset` makes the next `call` run again (for guards that the
// system can re-arm). Prefer a function-local static where nothing needs resetting.
class DispatchOnce {
 public:
  void call(const std::function<void()>& block);
  void reset();

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
};

}  // namespace platform
