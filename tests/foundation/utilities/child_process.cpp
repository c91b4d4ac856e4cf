/*
 * Starts the test program again as a child and, inside that child, finds the function to run.
 * Modes register themselves in one map; the parent puts the mode's name in an argument, and the
 * child looks it up and takes the function's result as its exit status. Arguments after the mode's
 * belong to the mode.
 */
#include "child_process.h"

#include <algorithm>
#include <map>

#include "platform/system/device.h"
#include "tests/support/spawn.h"

namespace utilities_test {
namespace {

constexpr const char* kContainerVariable = "PELLORAN_HOME";

// The map is built on first use because ChildMode objects in other source files register during
// static initialization, whose order across files is not fixed.
std::map<std::string, std::function<int()>>& modes() {
  static std::map<std::string, std::function<int()>> registered;
  return registered;
}

}  // namespace

ChildResult runChild(const std::string& mode, const std::vector<std::string>& arguments,
                     const std::string& containerRoot) {
  std::vector<std::string> args{"utilities-child", kChildModePrefix + mode};
  args.insert(args.end(), arguments.begin(), arguments.end());
  testspawn::SpawnOptions options;
  options.set = {{kContainerVariable, containerRoot}};
  options.keepOutput = true;
  options.keepErrors = true;
  const testspawn::Ending ended = testspawn::run(testspawn::selfExecutable(), args, options);
  ChildResult result;
  result.exitStatus = ended.exitCode();
  result.output = ended.output;
  result.errors = ended.errors;
  // The test runner's main announces itself before the child's mode runs; that line is not the mode's.
  constexpr std::string_view kRunnerBanner = "Running main() from ";
  // Erases through the first line break. Without one, find gives npos, adding 1 wraps to 0, and
  // nothing is erased.
  if (result.output.starts_with(kRunnerBanner)) result.output.erase(0, result.output.find('\n') + 1);
  return result;
}

// Registering a name twice keeps the later body.
ChildMode::ChildMode(const std::string& mode, std::function<int()> body) { modes()[mode] = std::move(body); }

int runChildMode(const std::string& argument) {
  // The argument must begin with the prefix, since its length is cut off unchecked.
  auto found = modes().find(argument.substr(std::string_view(kChildModePrefix).size()));
  return found == modes().end() ? 2 : found->second();
}

std::vector<std::string> childArguments() {
  std::vector<std::string> arguments = platform::ProcessInfo::current().arguments;
  auto mode = std::find_if(arguments.begin(), arguments.end(),
                           [](const std::string& argument) { return argument.starts_with(kChildModePrefix); });
  return mode == arguments.end() ? std::vector<std::string>{} : std::vector<std::string>(mode + 1, arguments.end());
}

bool childHasArgument(const std::string& argument) {
  auto arguments = childArguments();
  return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

}  // namespace utilities_test
