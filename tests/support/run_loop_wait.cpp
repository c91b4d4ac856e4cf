#include "tests/support/run_loop_wait.h"

#include "platform/dispatch/run_loop.h"

namespace testsupport {

bool runMainLoopUntil(const std::function<bool()>& condition, double timeoutSeconds) {
  return platform::RunLoop::main().runUntil(condition, timeoutSeconds);
}

}  // namespace testsupport
