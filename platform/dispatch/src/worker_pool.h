#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include <sys/types.h>

namespace platform::detail {

// The threads that run every serial, concurrent and global queue. The pool is elastic: a job that finds
// no idle thread gets a new one (blocks may block, e.g. in `sync` or a semaphore wait, so a fixed-size
// pool could starve the work they wait for), and a thread idle for a while exits.
//
// At the end of the process the pool is marked closed (the queues read the mark to decide which blocks
// still start, pool_queue.h) and `running` tells when the jobs started have ended.
class WorkerPool {
 public:
  // A thread idle this long exits: an idle thread sleeps until a job comes or this time passed.
  static constexpr double kIdleExitSeconds = 10;

  static WorkerPool& shared();

  void submit(std::function<void()> job);

  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Jobs started and not yet ended (their captures released).
  std::size_t running();
  // The threads running those jobs.
  std::vector<pid_t> runningThreads();

 private:
  WorkerPool() = default;
  void work();

  std::mutex mutex_;
  std::condition_variable jobAdded_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::multiset<pid_t> runningThreads_;  // under mutex_
  std::atomic<bool> closed_{false};  // set under mutex_, read anywhere
};

}  // namespace platform::detail
