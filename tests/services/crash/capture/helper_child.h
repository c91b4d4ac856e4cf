// Runs the capture helper program with arguments and reports how it ended and what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace crash_test {

struct ChildResult {
  bool started = false;
  int status = 0;
  std::string output;
  bool signaled(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// A missing helper fails the caller's assertion on `started` with the path in the message.
inline ChildResult runHelper(const std::string& program, const std::vector<std::string>& arguments) {
  ChildResult result;
  if (::access(program.c_str(), X_OK) != 0) {
    result.output = "crash helper missing: " + program;
    return result;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    result.output = "crash helper could not start: " + program;
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, &result.status, 0);
  result.started = true;
  return result;
}

}  // namespace crash_test
