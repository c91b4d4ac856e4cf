#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::detail {

// The threads that run every serial, concurrent and global queue. The pool is elastic: a job that finds
// no idle thread gets a new one (blocks may block, e.g. in `sync` or a semaphore wait, so a fixed-size
// pool could starve the work they wait for), and a thread idle for a while exits.
class WorkerPool {
 public:
  static WorkerPool& shared();

  void submit(std::function<void()> job);

 private:
  WorkerPool() = default;
  void work();

  std::mutex mutex_;
  std::condition_variable jobAdded_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace platform::detail
