// What the threads of this process are waiting for, read from the kernel (/proc/self/task): for each
// thread of a given name, whether it is asleep in a system call and, when that call has a time bound,
// where the bound lies. Tests use it to see that a thread with nothing to do sleeps until work comes
// instead of waking on a short bound, without timing anything: the bound is read, not waited out.
//
// Read only from the kernel and, for a bound passed by address, from this process's memory through
// /proc/self/mem (the waiting thread's stack is never touched directly). Any thread; no failure is
// reported: a thread that cannot be read counts as awake.
#pragma once

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_loop_wait.h"

namespace threadwaits {

struct ThreadWait {
  pid_t tid = 0;
  std::string name;
  // Blocked in a system call (a running thread, or one between calls, is not).
  bool asleep = false;
  // Seconds from now until the wait's bound ends it; nothing when the wait has no bound.
  std::optional<double> boundSeconds;
  // The raw line of /proc/.../syscall, for messages.
  std::string call;
};

namespace detail {

inline std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

inline double clockSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A timespec (or timeval, `micro`) of this process at `address`, in seconds; nothing when unreadable.
inline std::optional<double> readTime(std::uint64_t address, bool micro = false) {
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::int64_t parts[2] = {0, 0};
  const ssize_t n = ::pread(fd, parts, sizeof parts, static_cast<off_t>(address));
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof parts)) return std::nullopt;
  return static_cast<double>(parts[0]) + static_cast<double>(parts[1]) / (micro ? 1e6 : 1e9);
}

// A bound given in milliseconds as an int (negative: none).
inline std::optional<double> milliseconds(std::uint64_t arg) {
  const auto ms = static_cast<std::int32_t>(static_cast<std::uint32_t>(arg));
  if (ms < 0) return std::nullopt;
  return ms / 1000.0;
}

// The bound of the blocking call `nr` with `args`, as seconds from now; nothing when it has none.
inline std::optional<double> boundOf(long nr, const std::vector<std::uint64_t>& args) {
  const auto relative = [](std::uint64_t address, bool micro = false) -> std::optional<double> {
    if (address == 0) return std::nullopt;
    return readTime(address, micro);
  };
  switch (nr) {
#ifdef SYS_poll  // not on every architecture: the newer calls stand in for it
    case SYS_poll: return milliseconds(args[2]);
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
    case SYS_epoll_pwait: return milliseconds(args[3]);
    case SYS_ppoll: return relative(args[2]);
#ifdef SYS_select
    case SYS_select: return relative(args[4], true);
#endif
    case SYS_pselect6: return relative(args[4]);
    case SYS_nanosleep: return relative(args[0]);
    case SYS_clock_nanosleep: {
      const std::optional<double> t = relative(args[2]);
      if (!t || !(args[1] & TIMER_ABSTIME)) return t;
      return *t - clockSeconds(static_cast<clockid_t>(args[0]));
    }
    case SYS_futex: {
      const std::uint64_t op = args[1] & FUTEX_CMD_MASK;
      if (op != FUTEX_WAIT && op != FUTEX_WAIT_BITSET) return std::nullopt;  // a wake, a requeue: no wait
      const std::optional<double> t = relative(args[3]);
      if (!t || op == FUTEX_WAIT) return t;  // FUTEX_WAIT's time is relative
      return *t - clockSeconds((args[1] & FUTEX_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC);
    }
    default: return std::nullopt;  // a read, a receive, an accept: until something comes
  }
}

}  // namespace detail

// Every thread of this process whose name is `name` (the kernel's 15-byte name), as it waits now.
inline std::vector<ThreadWait> threadWaits(const std::string& name) {
  std::vector<ThreadWait> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string dir = entry.path().string();
    ThreadWait wait;
    wait.name = detail::readLine(dir + "/comm");
    if (wait.name != name) continue;
    wait.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    wait.call = detail::readLine(dir + "/syscall");
    std::istringstream fields(wait.call);
    long nr = -1;
    if (wait.call.empty() || wait.call == "running" || !(fields >> nr) || nr < 0) {
      found.push_back(std::move(wait));
      continue;
    }
    std::vector<std::uint64_t> args;
    std::string arg;
    while (args.size() < 6 && fields >> arg) args.push_back(std::stoull(arg, nullptr, 16));
    if (args.size() < 6) {
      found.push_back(std::move(wait));
      continue;
    }
    // A wait's state is S (or D); a call between the kernel's look and ours has moved on.
    const std::string stat = detail::readLine(dir + "/stat");
    const std::size_t close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    wait.asleep = state == 'S' || state == 'D';
    if (wait.asleep) wait.boundSeconds = detail::boundOf(nr, args);
    found.push_back(std::move(wait));
  }
  return found;
}

inline std::string describe(const std::vector<ThreadWait>& waits) {
  std::ostringstream out;
  for (const ThreadWait& w : waits) {
    out << w.name << " " << w.tid << (w.asleep ? " asleep" : " awake");
    if (w.boundSeconds) out << " bound " << *w.boundSeconds << " s";
    out << " [" << w.call << "]\n";
  }
  return out.str();
}

// Runs the main loop until every thread named `name` sleeps in a system call and `sleepsWell` holds for
// each (bounded, as every wait of the tests); the threads as last seen, and in `held` whether it held.
inline std::vector<ThreadWait> untilAsleep(const std::string& name,
                                           const std::function<bool(const ThreadWait&)>& sleepsWell, bool* held) {
  std::vector<ThreadWait> seen;
  *held = testsupport::runMainLoopUntil([&] {
    seen = threadWaits(name);
    return !seen.empty() && std::all_of(seen.begin(), seen.end(), [&](const ThreadWait& w) {
      return w.asleep && sleepsWell(w);
    });
  });
  return seen;
}

}  // namespace threadwaits
