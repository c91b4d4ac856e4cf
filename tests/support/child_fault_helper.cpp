// A program that commits the fault its argument names (tests/support/child_fault_triggers.h).
// "slow-report" overflows the heap and then takes seconds to finish its report, as a large program's
// report does while its stack is symbolized on a loaded machine.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "tests/support/child_fault_triggers.h"

namespace {
bool gSlowReport = false;
}

#if defined(CHILD_FAULTS_SANITIZED)
// The sanitizers' hook for the summary line, written near the end of a report: here it waits first.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
  if (gSlowReport) std::this_thread::sleep_for(std::chrono::seconds(3));
  (void)!::write(STDERR_FILENO, summary, std::strlen(summary));
  (void)!::write(STDERR_FILENO, "\n", 1);
}
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: child-fault-helper heap-overflow|slow-report|leak|undefined|signal|terminated|chatter\n", stderr);
    return 2;
  }
  if (std::string_view(argv[1]) == "slow-report") {
    gSlowReport = true;
    return childfaults::commit("heap-overflow", false);
  }
  return childfaults::commit(argv[1], false);
}
