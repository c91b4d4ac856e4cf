#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/dispatch/queue.h"

namespace platform::detail {

// The main queue: a FIFO that the main run loop drains on the main thread.
class MainQueue final : public DispatchQueue {
 public:
  static const std::shared_ptr<MainQueue>& shared();

  MainQueue();

  // Waits until a block is queued or `until` passed (or, for `run`, a stop was requested); runs at most
  // one block. Returns false when it took a stop request instead.
  bool runNext(std::optional<std::chrono::steady_clock::time_point> until, bool stoppable);
  void requestStop();

 protected:
  void submit(Block block, bool barrier) override;
  void runSync(const std::function<void()>& block, bool barrier) override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> blocks_;
  bool stopRequested_ = false;
};

}  // namespace platform::detail
