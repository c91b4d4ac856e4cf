#include "platform/dispatch/src/worker_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace platform::detail {
namespace {
// Beyond this many threads new jobs wait for a free one.
constexpr std::size_t kMaxThreads = 512;
constexpr std::chrono::duration<double> kIdleExit{WorkerPool::kIdleExitSeconds};
constexpr char kThreadName[] = "pl.worker";
}  // namespace

WorkerPool& WorkerPool::shared() {
  // Never destroyed: worker threads may still be parked on it while the process exits.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= idle_) {
    lock.unlock();
    jobAdded_.notify_one();
    return;
  }
  if (threads_ < kMaxThreads) {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }
}

void WorkerPool::work() {
  pthread_setname_np(pthread_self(), kThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      const auto self = runningThreads_.insert(gettid());
      lock.unlock();
      job();
      job = nullptr;  // release what the job captured before parking
      lock.lock();
      --running_;
      runningThreads_.erase(self);
      continue;
    }
    ++idle_;
    const bool hasJob = jobAdded_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty(); });
    --idle_;
    if (!hasJob) {
      --threads_;
      return;
    }
  }
}

void WorkerPool::close() {
  std::lock_guard lock(mutex_);
  closed_.store(true, std::memory_order_release);
}

std::size_t WorkerPool::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

std::vector<pid_t> WorkerPool::runningThreads() {
  std::lock_guard lock(mutex_);
  return {runningThreads_.begin(), runningThreads_.end()};
}

}  // namespace platform::detail
