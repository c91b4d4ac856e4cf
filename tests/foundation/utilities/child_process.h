// Runs this test program again as a child process in a named mode, for state that lasts a whole process
// (the logger's debug mode, values computed once) and for what must survive a relaunch.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace utilities_test {

inline constexpr const char* kChildModePrefix = "--child=";

struct ChildResult {
  int exitStatus = -1;  // -1 when the child did not exit normally
  std::string output;   // standard output
  std::string errors;   // standard error
};

// Runs "<this program> --child=<mode> <arguments...>" with `containerRoot` as its container.
ChildResult runChild(const std::string& mode, const std::vector<std::string>& arguments,
                     const std::string& containerRoot);

// Registers what a child in `mode` runs; its result is the child's exit status.
struct ChildMode {
  ChildMode(const std::string& mode, std::function<int()> body);
};

// In main: runs the mode named by `argument` and answers its exit status (2 for an unknown mode).
int runChildMode(const std::string& argument);

// The child's own launch arguments after the mode, as ProcessInfo gives them.
std::vector<std::string> childArguments();
bool childHasArgument(const std::string& argument);

}  // namespace utilities_test
