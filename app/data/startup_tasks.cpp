/*
 * Runs the launch steps once on a background queue and the book sync repeatedly on the main queue.
 * A count under the mutex tells the destructor how many launch runs still use this object.
 */
#include "app/data/startup_tasks.h"

#include <utility>

#include "app/data/pl_user.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/timer.h"
#include "platform/foundation/format.h"
#include "services/crash/vadizeridar.h"

StartupTasks::StartupTasks(Steps steps) : steps_(std::move(steps)) {}

StartupTasks::~StartupTasks() {
  if (timer_) timer_->cancel();
  auto idle = [this] {
    std::lock_guard lock(mutex_);
    return running_ == 0;
  };
  // The main thread keeps its run loop turning while it waits, instead of blocking on the
  // condition.
  if (platform::isMainThread()) {
    while (!platform::RunLoop::main().runUntil(idle, 1)) {
    }
  } else {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return running_ == 0; });
  }
}

void StartupTasks::runLaunchTasks() {
  {
    std::lock_guard lock(mutex_);
    // Counted before queueing, so that destruction also waits for a run not yet started.
    ++running_;
  }
  platform::DispatchQueue::global()->async([this] {
    steps_.getLaunchData();
    auto user = steps_.getUser();
    DZVadizeridar::vadizeridar()->setUserID(platform::format("%lld", user ? user->uid() : 0));
    // Held through the notification, so the destructor cannot see zero and destroy the condition
    // too early.
    std::lock_guard lock(mutex_);
    --running_;
    finished_.notify_all();
  });
}

void StartupTasks::startSyncTimer() {
  timer_ = platform::DispatchTimer::create(platform::DispatchQueue::main());
  timer_->setHandler([this] { steps_.syncBooks(); });
  timer_->start(kSyncIntervalSeconds, kSyncIntervalSeconds);
}
