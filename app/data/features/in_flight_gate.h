// Work running on other threads that needs its owner alive. The owner, when it goes, refuses new work
// and waits for the running work to end; on the main thread it keeps the main run loop turning while it
// waits, because that work may hand its results over on the main queue.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/dispatch/run_loop.h"

namespace app {

class InFlightGate {
 public:
  // False once the owner is going: the work must not start.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    ++active_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --active_;
    idle_.notify_all();
  }
  // Leaves the gate when it goes: work that entered ends, even by an exception.
  struct Leave {
    explicit Leave(InFlightGate& entered) : gate(entered) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() { gate.leave(); }
    InFlightGate& gate;
  };

  void closeAndWait() {
    auto idle = [this] {
      std::lock_guard lock(mutex_);
      open_ = false;
      return active_ == 0;
    };
    if (platform::isMainThread()) {
      while (!platform::RunLoop::main().runUntil(idle, 1)) {
      }
    } else {
      idle();
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return active_ == 0; });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  bool open_ = true;
  int active_ = 0;
};

}  // namespace app
