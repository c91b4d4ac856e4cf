/*
 * Both waits pass a predicate to the main run loop and return its verdict.
 */
#include "tests/support/run_loop_wait.h"

#include "platform/dispatch/global_queues.h"
#include "platform/dispatch/run_loop.h"

namespace testsupport {

bool runMainLoopUntil(const std::function<bool()>& condition, double timeoutSeconds) {
  return platform::RunLoop::main().runUntil(condition, timeoutSeconds);
}

bool runMainLoopUntilGlobalQueuesIdle(double timeoutSeconds) {
  auto& loop = platform::RunLoop::main();
  // Both are tested in one evaluation because a finishing global block may queue main-loop work,
  // and that work may start another block.
  return loop.runUntil([&loop] { return !platform::globalQueuesBusy() && !loop.hasQueuedWork(); }, timeoutSeconds);
}

}  // namespace testsupport
