#include "child_process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "platform/system/device.h"

extern char** environ;

namespace utilities_test {
namespace {

constexpr const char* kContainerVariable = "PELLORAN_HOME";

std::map<std::string, std::function<int()>>& modes() {
  static std::map<std::string, std::function<int()>> registered;
  return registered;
}

// Reads both pipes to their end, so neither child stream can fill up and block the child.
void readAll(int outputFd, int errorFd, ChildResult& result) {
  std::array<pollfd, 2> fds{{{outputFd, POLLIN, 0}, {errorFd, POLLIN, 0}}};
  std::array<std::string*, 2> targets{&result.output, &result.errors};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ChildResult runChild(const std::string& mode, const std::vector<std::string>& arguments,
                     const std::string& containerRoot) {
  std::vector<std::string> argvStrings{"utilities-child", kChildModePrefix + mode};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argvStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment{std::string(kContainerVariable) + "=" + containerRoot};
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(std::string(kContainerVariable) + "=")) environment.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int output[2];
  int errors[2];
  ChildResult result;
  if (::pipe(output) != 0) return result;
  if (::pipe(errors) != 0) {
    ::close(output[0]);
    ::close(output[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  posix_spawn_file_actions_addclose(&actions, errors[0]);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  ::close(errors[1]);
  if (spawned != 0) {
    ::close(output[0]);
    ::close(errors[0]);
    return result;
  }
  readAll(output[0], errors[0], result);
  // The test runner's main announces itself before the child's mode runs; that line is not the mode's.
  constexpr std::string_view kRunnerBanner = "Running main() from ";
  if (result.output.starts_with(kRunnerBanner)) result.output.erase(0, result.output.find('\n') + 1);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

ChildMode::ChildMode(const std::string& mode, std::function<int()> body) { modes()[mode] = std::move(body); }

int runChildMode(const std::string& argument) {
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
