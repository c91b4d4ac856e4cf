#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/queue.h"

namespace platform::detail {

// The main queue: a FIFO that the main run loop drains on the main thread.
class MainQueue final : public DispatchQueue {
 public:
  static const std::shared_ptr<MainQueue>& shared();

  MainQueue();

  enum class Outcome { Ran, TimedOut, Stopped };
  // Waits until a block is queued or `until` passed (or, for `run`, a stop was requested); runs at most
  // one block.
  Outcome runNext(std::optional<std::chrono::steady_clock::time_point> until, bool stoppable);
  void requestStop();
  bool hasBlocks();
  // Called after every submission, on the submitting thread; null removes it.
  void setWakeUpHandler(std::function<void()> handler);

 protected:
  void submit(Block block, bool barrier) override;
  void runSync(const std::function<void()>& block, bool barrier) override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> blocks_;
  bool stopRequested_ = false;
  std::mutex wakeMutex_;
  std::shared_ptr<const std::function<void()>> wake_;  // guarded by wakeMutex_
};

}  // namespace platform::detail
