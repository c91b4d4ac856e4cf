/*
 * Any thread appends blocks to one FIFO, and each runNext call takes at most one off and runs it
 * after dropping the lock, so a block may itself submit work or request a stop. The FIFO and the
 * stop flag share a mutex and condition variable, while the wake-up handler has a mutex of its
 * own.
 */
#include "platform/dispatch/src/main_queue.h"

#include <exception>
#include <semaphore>

#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/src/current_queue.h"

namespace platform::detail {
namespace {
constexpr char kMainQueueLabel[] = "platform.main";
}

const std::shared_ptr<MainQueue>& MainQueue::shared() {
  // Never destroyed: other threads may still post to it while the process exits.
  static auto* queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return *queue;
}

MainQueue::MainQueue() : DispatchQueue(kMainQueueLabel, Kind::Main) {}

void MainQueue::submit(Block block, bool) {
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
  }
  changed_.notify_one();
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(wakeMutex_);
    // The shared copy keeps the handler alive during the call below, even if it is replaced
    // meanwhile, possibly by itself.
    wake = wake_;
  }
  if (wake) (*wake)();
}

void MainQueue::setWakeUpHandler(std::function<void()> handler) {
  std::lock_guard lock(wakeMutex_);
  wake_ = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
}

bool MainQueue::hasBlocks() {
  std::lock_guard lock(mutex_);
  return !blocks_.empty();
}

void MainQueue::runSync(const std::function<void()>& block, bool) {
  // Queueing here would deadlock, as this thread would wait for a block it must run itself. The
  // block therefore overtakes those already queued.
  if (isMainThread()) {
    CurrentQueueScope scope(this);
    block();
    return;
  }
  std::binary_semaphore done(0);
  std::exception_ptr failure;
  submit(
      [&] {
        try {
          block();
        } catch (...) {
          failure = std::current_exception();
        }
        done.release();
      },
      false);
  done.acquire();
  if (failure) std::rethrow_exception(failure);
}

MainQueue::Outcome MainQueue::runNext(std::optional<std::chrono::steady_clock::time_point> until, bool stoppable) {
  Block block;
  {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !blocks_.empty() || (stoppable && stopRequested_); };
    if (until) {
      changed_.wait_until(lock, *until, ready);
    } else {
      changed_.wait(lock, ready);
    }
    // A stop wins over queued blocks, which stay for a later call. Clearing the flag makes one
    // request end one stoppable wait.
    if (stoppable && stopRequested_) {
      stopRequested_ = false;
      return Outcome::Stopped;
    }
    if (blocks_.empty()) return Outcome::TimedOut;
    block = std::move(blocks_.front());
    blocks_.pop_front();
  }
  CurrentQueueScope scope(this);
  block();
  return Outcome::Ran;
}

void MainQueue::requestStop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  changed_.notify_all();
}

}  // namespace platform::detail
