/*
 * Runs the launch steps as one block on a global queue, counted by a gate that destruction waits
 * on, and drives the repeating sync from a separate main-queue timer.
 */
#include "app/data/features/startup_tasks.h"

#include <utility>

#include "app/data/records/pl_user.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/foundation/format.h"
#include "services/crash/vadizeridar.h"

namespace app {

StartupTasks::StartupTasks(Steps& steps) : steps_(steps) {}

StartupTasks::~StartupTasks() {
  if (timer_) timer_->cancel();
  running_.closeAndWait();
}

void StartupTasks::runLaunchTasks() {
  // Entered before the block is queued, so the destructor also waits for a block that has not
  // started yet and still holds `this`.
  if (!running_.enter()) return;
  platform::DispatchQueue::global()->async([this] {
    steps_.getLaunchData();
    auto user = steps_.getUser();
    // Without a user the reporter gets "0".
    services::DZVadizeridar::vadizeridar()->setUserID(platform::format("%lld", user ? user->uid() : 0));
    running_.leave();
  });
}

void StartupTasks::startSyncTimer() {
  timer_ = platform::DispatchTimer::create(platform::DispatchQueue::main());
  timer_->setHandler([this] { steps_.syncBooks(); });
  timer_->start(kSyncIntervalSeconds, kSyncIntervalSeconds);
}

}  // namespace app
