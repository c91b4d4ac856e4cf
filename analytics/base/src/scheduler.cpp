/*
 * Runs named blocks on one serial worker queue, either queued or awaited, and turns an empty block
 * or a thrown exception into a monitor log line. Both paths refuse an empty block before touching
 * the queue, then run the block through the same guard, which reports whether it finished. The
 * awaited path uses that answer for a further log line, the queued one drops it. A separate check
 * reports methods called on the main thread.
 */
#include "analytics/base/scheduler.h"

#include <exception>

#include "analytics/base/exception_context.h"
#include "analytics/base/monitor.h"
#include "platform/dispatch/run_loop.h"

namespace analytics {
namespace {

constexpr std::int64_t kCodeAsyncException = 30000;
constexpr std::int64_t kCodeMainThread = 30001;
constexpr std::int64_t kCodeSyncNil = 30002;
constexpr std::int64_t kCodeSyncException = 30003;
constexpr std::int64_t kCodeSyncFailed = 30004;
constexpr std::int64_t kCodeAsyncNil = 30005;
constexpr const char* kAsyncNilText = "Nil block dispatched asynchronously on worker queue. Block ID=%@.";
constexpr const char* kAsyncExceptionText = "Exception on worker queue. Block ID=%@. Exception";
constexpr const char* kSyncNilText = "Nil block dispatched synchronously on worker queue. Block ID=%@.";
constexpr const char* kSyncExceptionText = "Exception on worker queue when processing sync block. Block ID=%@. Exception";
constexpr const char* kSyncFailedText = "Synchronous task failed. Block ID=%@";
constexpr const char* kMainThreadText = "Method %@ should execute on background thread";
constexpr const char* kEmptyMethodName = "<empty method name>";

// Replaces the first placeholder only: "Block ID=%@" with the ID "load" gives "Block ID=load". A
// format without a placeholder comes back unchanged.
std::string withID(const char* format, const std::string& id) {
  std::string text(format);
  auto at = text.find("%@");
  if (at != std::string::npos) text.replace(at, 2, id);
  return text;
}

// Runs the block; an exception is reported with `code`/`text` and stops there. Any exception type is
// caught: one escaping a queue thread would end the process.
bool runGuarded(const std::function<void()>& block, const std::string& id, std::int64_t code, const char* text) {
  try {
    block();
    return true;
  } catch (...) {
    // The exception context is read inside the handler, while the exception is still the current
    // one.
    MSRMonitor::shared().logWithLevel(1, code, withID(text, id), platform::Value(MSRExceptionContext::current()));
  }
  return false;
}

}  // namespace

MSRScheduler::MSRScheduler(const std::string& workerQueueLabel)
    : workerQueue_(platform::DispatchQueue::serial(workerQueueLabel)) {}

void MSRScheduler::scheduleOnWorkerQueueBlockID(const std::string& blockID, std::function<void()> block) {
  if (!block) {
    MSRMonitor::shared().logWithLevel(1, kCodeAsyncNil, withID(kAsyncNilText, blockID));
    return;
  }
  // The closure owns a copy of the ID and the moved block, because it may run after this call has
  // returned.
  workerQueue_->async([blockID, block = std::move(block)] {
    (void)runGuarded(block, blockID, kCodeAsyncException, kAsyncExceptionText);
  });
}

void MSRScheduler::dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, const std::function<void()>& block) {
  if (!block) {
    MSRMonitor::shared().logWithLevel(1, kCodeSyncNil, withID(kSyncNilText, blockID));
    return;
  }
  bool finished = false;
  auto wrapper = [&] { finished = runGuarded(block, blockID, kCodeSyncException, kSyncExceptionText); };
  // Waiting for a serial queue from a block on that same queue would never end, so a nested call
  // runs in place.
  if (workerQueue_->isCurrent()) {
    wrapper();
  } else {
    workerQueue_->sync(wrapper);
  }
  // A throwing block is logged twice: 30003 with the exception from the guard, then 30004 here.
  if (!finished) MSRMonitor::shared().logWithLevel(4, kCodeSyncFailed, withID(kSyncFailedText, blockID));
}

bool MSRScheduler::checkOnBackgroundThreadWithMethodName(const std::string& methodName) {
  if (!platform::isMainThread()) return true;
  MSRMonitor::shared().logWithLevel(1, kCodeMainThread,
                                    withID(kMainThreadText, methodName.empty() ? kEmptyMethodName : methodName));
  return false;
}

}  // namespace analytics
