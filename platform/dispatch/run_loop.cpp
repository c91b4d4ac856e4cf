#include "platform/dispatch/run_loop.h"

#include <chrono>
#include <stdexcept>

#include "platform/dispatch/src/main_queue.h"
#include "platform/dispatch/src/wait_time.h"

namespace platform {
namespace {
// How long an idle runUntil waits before it looks at its predicate again: the predicate may be made
// true by another thread without any block reaching the main queue.
constexpr std::chrono::milliseconds kPredicatePoll{2};
constexpr char kNotOnMainThread[] = "RunLoop::main() runs on the main thread only";

void requireMainThread() {
  if (!isMainThread()) throw std::logic_error(kNotOnMainThread);
}
}  // namespace

RunLoop& RunLoop::main() {
  static RunLoop loop;
  return loop;
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  requireMainThread();
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + detail::waitDuration(timeoutSeconds);
  const auto& queue = detail::MainQueue::shared();
  while (!predicate()) {
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    queue->runNext(std::min(deadline, now + kPredicatePoll), false);
  }
  return true;
}

void RunLoop::run() {
  requireMainThread();
  const auto& queue = detail::MainQueue::shared();
  while (queue->runNext(std::nullopt, true)) {
  }
}

void RunLoop::stop() { detail::MainQueue::shared()->requestStop(); }

}  // namespace platform
