// Faults a child process commits on purpose, to show that the kit (tests/support/spawn.h) reports them:
// shared by the fault helper program and the forked children of the kit's own test.
#pragma once

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Whether this build has AddressSanitizer (and with it the leak check and, in this project, UBSan).
#if defined(__SANITIZE_ADDRESS__)
#define CHILD_FAULTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHILD_FAULTS_SANITIZED 1
#endif
#endif
#if defined(CHILD_FAULTS_SANITIZED)
#include <sanitizer/lsan_interface.h>
#endif

namespace childfaults {

inline constexpr bool kSanitized =
#if defined(CHILD_FAULTS_SANITIZED)
    true;
#else
    false;
#endif

// Through volatile objects, so the compiler neither sees the fault nor takes it away.
inline volatile int gIndex = 2;
inline void* volatile gHeld = nullptr;

// Commits the fault named by `mode` (then returns 0 when it did not end the process); 2 for an unknown mode.
inline int commit(std::string_view mode, [[maybe_unused]] bool checkLeaksNow) {
  if (mode == "heap-overflow") {
    char* bytes = static_cast<char*>(std::malloc(2));
    bytes[gIndex] = 1;
    std::free(bytes);
  } else if (mode == "leak") {
    gHeld = std::malloc(64);
    gHeld = nullptr;
#if defined(CHILD_FAULTS_SANITIZED)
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
