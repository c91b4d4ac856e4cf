/*
 * Turns a call off the main thread into a stderr message and an abort, independent of NDEBUG.
 */
#include "app/data/records/main_thread.h"

#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/run_loop.h"

namespace app {

namespace {

constexpr const char* kMainThreadCondition = "[NSThread isMainThread]";

}  // namespace

void assertMainThread(const char* operation) {
  if (platform::isMainThread()) return;
  std::fprintf(stderr, "*** Assertion failure in %s: %s\n", operation, kMainThreadCondition);
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace app
