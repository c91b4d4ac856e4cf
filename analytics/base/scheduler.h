// The measurement worker queue: one serial queue on which the measurement engine runs its stateful
// work. Submissions are guarded against empty blocks and against exceptions thrown by the block (both
// reported to the monitor, codes 30000-30005); the queue goes on with its next block. Created once
// by the engine and kept for the run. Any thread may submit.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"

namespace analytics {

inline constexpr const char* kMSRWorkerQueueLabel = "com.zuderu.rezo.worker";

class MSRScheduler {
 public:
  explicit MSRScheduler(const std::string& workerQueueLabel);

  const std::shared_ptr<platform::DispatchQueue>& workerQueue() const { return workerQueue_; }

  void scheduleOnWorkerQueueBlockID(const std::string& blockID, std::function<void()> block);
  // Waits until the block has run. Called from a block of the worker queue itself it runs the block
  // inline instead of waiting on itself.
  void dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, const std::function<void()>& block);

  // False (and a monitor line, 30001) on the main thread; true elsewhere.
  static bool checkOnBackgroundThreadWithMethodName(const std::string& methodName);

 private:
  std::shared_ptr<platform::DispatchQueue> workerQueue_;
};

}  // namespace analytics
