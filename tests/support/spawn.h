// Starting another program from a test process that has threads of its own (dispatch workers, clocks).
// After fork() only async-signal-safe calls are allowed in the child: an allocation or setenv there can
// wait for ever on a lock another thread held at the moment of the fork. So everything the child needs
// (arguments, environment, redirections) is prepared here and the program is started with posix_spawn.
// Header-only, so any test target can use it without linking more. Not thread-safe with setenv.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace testspawn {

struct SpawnOptions {
  std::map<std::string, std::string> set;  // variables set (or replaced) in the child's environment
  std::vector<std::string> unset;          // variables removed from it
  std::string stdinPath;                   // standard input read from this file, when given
  std::string stdoutPath;                  // standard output written to this file (created), when given
  std::string stderrPath;                  // standard error likewise
  bool searchPath = false;                 // `args[0]` looked up in PATH
};

// Starts `program` with `args` (args[0] included) and the options; its process id, or -1.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options = {}) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = options.set.count(name) > 0;
    for (const auto& u : options.unset) replaced = replaced || u == name;
    if (!replaced) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : options.set) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.stdinPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.stdinPath.c_str(), O_RDONLY, 0);
  }
  if (!options.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!options.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int failed = options.searchPath
                         ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                         : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// Starts the program and waits for it; the raw wait status, or -1 when it could not be started.
inline int spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                        const SpawnOptions& options = {}) {
  const pid_t pid = spawn(program, args, options);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// This test program again (its own executable), so a child can run a mode of the same tests.
inline std::string selfExecutable() { return "/proc/self/exe"; }

}  // namespace testspawn
