/*
 * Gives UI entry points a guard that returns on the main thread and otherwise names the offending
 * operation on stderr and aborts.
 */
#include "platform/uikit/main_thread.h"

#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/run_loop.h"

namespace platform {

void requireMainThread(const char* operation) {
  if (isMainThread()) return;
  std::fprintf(stderr, "UI kit: %s called off the main thread; views and controllers are main-thread only\n",
               operation);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform
