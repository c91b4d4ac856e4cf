// Runs the capture helper program with arguments and reports how it ended and what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace crash_test {

struct ChildResult {
  bool started = false;
  int status = 0;
  std::string output;
  bool signaled(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// A missing helper fails the caller's assertion on `started` with the path in the message. The helpers
// crash on purpose, so any signal is the caller's to check; a sanitizer's report still fails the test.
inline ChildResult runHelper(const std::string& program, const std::vector<std::string>& arguments) {
  ChildResult result;
  if (::access(program.c_str(), X_OK) != 0) {
    result.output = "crash helper missing: " + program;
    return result;
  }
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  testspawn::SpawnOptions options;
  options.keepOutput = true;
  options.crashExpected = true;
  const testspawn::Ending ended = testspawn::run(program, args, options);
  result.started = ended.started();
  result.status = ended.status;
  result.output = ended.output;
  return result;
}

}  // namespace crash_test
