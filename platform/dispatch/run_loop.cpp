#include "platform/dispatch/run_loop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/dispatch/src/main_queue.h"
#include "platform/dispatch/src/wait_time.h"

namespace platform {
namespace {
// How long an idle runUntil waits before it looks at its predicate again: the predicate may be made
// true by another thread without any block reaching the main queue. The wait doubles while nothing
// arrives, up to the longest one, and starts short again after every block.
constexpr std::chrono::microseconds kFirstPredicatePoll{2000};
constexpr std::chrono::microseconds kLongestPredicatePoll{
    static_cast<long>(RunLoop::kLongestPredicatePollSeconds * 1e6)};
constexpr char kNotOnMainThread[] = "RunLoop::main() runs on the main thread only";

void requireMainThread() {
  if (!isMainThread()) throw std::logic_error(kNotOnMainThread);
}

std::atomic<bool> blockingCheck{false};
}  // namespace

void setMainThreadBlockingCheck(bool on) { blockingCheck = on; }

bool mainThreadBlockingCheck() { return blockingCheck; }

void assertMayBlock([[maybe_unused]] const char* operation) {
#if !defined(NDEBUG)
  if (!blockingCheck || !isMainThread()) return;
  std::fprintf(stderr, "*** Assertion failure in %s: a call that may wait on the network runs on the main thread\n",
               operation);
  std::fflush(stderr);
  std::abort();
#endif
}

RunLoop& RunLoop::main() {
  static RunLoop loop;
  return loop;
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  requireMainThread();
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + detail::waitDuration(timeoutSeconds);
  const auto& queue = detail::MainQueue::shared();
  auto poll = kFirstPredicatePoll;
  while (!predicate()) {
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    const auto outcome = queue->runNext(std::min<steady_clock::time_point>(deadline, now + poll), false);
    poll = outcome == detail::MainQueue::Outcome::Ran ? kFirstPredicatePoll : std::min(poll * 2, kLongestPredicatePoll);
  }
  return true;
}

std::size_t RunLoop::runQueued(double budgetSeconds) {
  requireMainThread();
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + detail::waitDuration(budgetSeconds);
  const auto& queue = detail::MainQueue::shared();
  std::size_t ran = 0;
  // A deadline that is already now makes runNext take what is queued without waiting.
  while (queue->hasBlocks() && queue->runNext(steady_clock::now(), false) == detail::MainQueue::Outcome::Ran) {
    ++ran;
    if (steady_clock::now() >= deadline) break;
  }
  return ran;
}

bool RunLoop::hasQueuedWork() const { return detail::MainQueue::shared()->hasBlocks(); }

void RunLoop::setWakeUpHandler(std::function<void()> handler) {
  detail::MainQueue::shared()->setWakeUpHandler(std::move(handler));
}

void RunLoop::run() {
  requireMainThread();
  const auto& queue = detail::MainQueue::shared();
  while (queue->runNext(std::nullopt, true) != detail::MainQueue::Outcome::Stopped) {
  }
}

void RunLoop::stop() { detail::MainQueue::shared()->requestStop(); }

}  // namespace platform
