// Faults a child process commits on purpose, to show that the kit (tests/support/spawn.h) reports them:
// shared by the fault helper program and the forked children of the kit's own test.
#pragma once

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#if defined(__has_include)
#if __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#endif
#endif

namespace childfaults {

// Through volatile objects, so the compiler neither sees the fault nor takes it away.
inline volatile int gIndex = 2;
inline void* volatile gHeld = nullptr;

// Commits the fault named by `mode` (then returns 0 when it did not end the process); 2 for an unknown mode.
inline int commit(std::string_view mode, bool checkLeaksNow) {
  if (mode == "heap-overflow") {
    char* bytes = static_cast<char*>(std::malloc(2));
    bytes[gIndex] = 1;
    std::free(bytes);
  } else if (mode == "leak") {
    gHeld = std::malloc(64);
    gHeld = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    if (checkLeaksNow) __lsan_do_leak_check();
#endif
  } else if (mode == "undefined") {
    volatile int large = INT_MAX;
    large = large + gIndex;
  } else if (mode == "signal") {
    std::raise(SIGUSR1);  // a signal the sanitizers leave alone
  } else if (mode == "terminated") {
    std::raise(SIGTERM);
  } else if (mode == "chatter") {
    std::fputs("a warning of the program's own, nothing a sanitizer said\n", stderr);
  } else {
    return 2;
  }
  return 0;
}

}  // namespace childfaults
