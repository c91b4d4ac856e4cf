// Every child process a test or benchmark starts goes through here (another program, this program again,
// a forked copy of it, a shell command), so that no child can end unseen.
//
// How a child ends is judged once, here: a sanitizer's report in its standard error (AddressSanitizer and
// its leak check, UndefinedBehaviorSanitizer, ThreadSanitizer, a sanitizer's own CHECK failure), or an end
// by a signal the test neither sent through the kit nor declared as expected, is a fault of the test that
// started the child. The fault goes to `faultReporter`: in a test program a failure of the running test
// (tests/support/child_faults.cpp, linked into every test), with the report's first lines in its message;
// elsewhere a message on standard error and an abort. An exit status is never a fault by itself: the test
// checks it. A test that means its child to crash says so (`expectedSignals`, `crashExpected`).
//
// A child's standard error always goes to a file of the kit (a sanitizer writes its report there, and a
// pipe nobody reads would block a chatty child); once the child ended it is handed to the test
// (`keepErrors`) or passed on to the test's own standard error.
//
// A child's report is kept whole. A program the kit starts writes its report without symbols
// (`symbolize=0` added to ASAN_OPTIONS and UBSAN_OPTIONS unless the test chose): symbolizing the stack of
// a large binary on a loaded machine takes long, and meanwhile the stop of a test or the program's own
// main thread ending the process would cut the report after its first lines. The kit adds the symbols
// to the frames once the child has ended (llvm-symbolizer, else addr2line). And a child that has begun
// a report is never stopped while it writes it: stopping it (stop, the destructor) waits for it to end
// by itself, up to kReportSeconds. The failure shows the report down to its first frames of the
// project's own code.
//
// Starting: a test process has threads of its own (dispatch workers, clocks), and after fork() only
// async-signal-safe calls are safe in the child, so programs are started with posix_spawn with
// everything prepared beforehand. A forked copy (`Child::fork`) runs a body the test wrote for it, under
// the same caveat it always had; its descriptors are set with dup2 only.
//
// Header-only, so any test target can use it without linking more. One Child is used from one thread;
// starting is not thread-safe with setenv.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testspawn {

struct SpawnOptions {
  std::map<std::string, std::string> set;  // variables set (or replaced) in the child's environment
  std::vector<std::string> unset;          // variables removed from it
  std::string stdinPath;                   // standard input read from this file, when given
  std::string stdoutPath;                  // standard output written to this file (created), when given
  bool keepOutput = false;                 // standard output kept for Ending::output
  bool outputPipe = false;                 // standard output read while the child runs (Child::readLine)
  bool keepErrors = false;                 // standard error kept for Ending::errors, not passed on
  bool searchPath = false;                 // the program looked up in PATH
  std::vector<int> expectedSignals;        // signals the test expects the child to die of
  bool crashExpected = false;              // any signal: the test itself checks how the child ended
  bool shellExitSignals = false;           // an exit status 128 + N is the signal N (a shell's command died of it)
};

// How a child ended.
struct Ending {
  int status = -1;     // the raw wait status; -1 when the child never started or was not waited for
  std::string output;  // standard output, when kept
  std::string errors;  // standard error, when kept
  std::string fault;   // what was reported about the ending; empty when it was sound

  bool started() const { return status != -1; }
  bool exited(int code) const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool signaled(int signal) const { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal; }
  // The exit status, or -1 when the child did not exit by itself.
  int exitCode() const { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Where a fault goes. Test programs replace it with a test failure before main runs.
using FaultReporter = void (*)(const std::string& message);
inline void abortOnFault(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}
inline FaultReporter faultReporter = &abortOnFault;

// Whether the line opens a sanitizer's report (the same pattern scripts/test looks for).
inline bool isSanitizerReportLine(std::string_view line) {
  static constexpr std::string_view kTools[] = {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                                                "UndefinedBehaviorSanitizer"};
  for (std::string_view tool : kTools) {
    for (std::string_view lead : {"ERROR: ", "WARNING: ", "SUMMARY: "}) {
      if (line.find(std::string(lead) + std::string(tool)) != std::string_view::npos) return true;
    }
    if (line.find(std::string(tool) + ": CHECK failed") != std::string_view::npos) return true;
  }
  return line.find(": runtime error: ") != std::string_view::npos;
}

inline constexpr int kReportLinesShown = 12;   // at least, from the report's first line
inline constexpr int kReportLinesAtMost = 80;  // however far the first frames of our code are
inline constexpr int kFramesOfOursShown = 3;   // frames shown from the first of the project's own
// How long a child that has begun a report is given to finish it (and end) before the kit kills it
// anyway. Generous: only a child that hangs inside its report ever waits this long.
inline constexpr double kReportSeconds = 180;
// How long a child whose report's summary is out is given to write the rest (the shadow bytes) and end.
inline constexpr double kReportTailSeconds = 30;
// How long a stopped child is given to end after SIGTERM (a sanitised program checks for leaks as it
// exits, slowly on a loaded machine), and how long readLine waits for the next piece of a line. Only a
// child that hangs waits this long.
inline constexpr double kStopSeconds = 60;
inline constexpr int kLineMillis = 60'000;

// Whether the line is a frame of a stack in a sanitizer's report ("    #3 0x55d0... in f file:12", or
// "#3 0x55d0... (/path/program+0x1234)" without symbols).
inline bool isStackFrameLine(std::string_view line) {
  const std::size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos || line[at] != '#') return false;
  const std::size_t digits = line.find_first_not_of("0123456789", at + 1);
  return digits != at + 1 && digits != std::string_view::npos && line.substr(digits, 3) == " 0x";
}

// Whether the frame is one of the project's own code rather than of a sanitizer's runtime or of the
// system's libraries (their sources and objects lie under /usr or /lib, the runtime's under libsanitizer).
inline bool isFrameOfOurs(std::string_view line) {
  if (!isStackFrameLine(line)) return false;
  for (std::string_view foreign : {"/usr/", " /lib", "(/lib", "libsanitizer", "sanitizer_common", "libasan", "libubsan",
                                   "liblsan", "libtsan", "libstdc++", "libc.so", "<unknown module>", "(<unknown"}) {
    if (line.find(foreign) != std::string_view::npos) return false;
  }
  return true;
}

// Whether the line ends a sanitizer's report (what a sanitizer writes last before the process ends).
inline bool isReportEndLine(std::string_view line) {
  return line.find("SUMMARY: ") != std::string_view::npos || line.find("==ABORTING") != std::string_view::npos;
}

// The fault in a child's ending, empty when there is none: the first lines of a sanitizer's report in its
// standard error, or a signal that was not expected. `sent` holds the signals the kit sent it.
inline std::string childFault(const std::string& name, int status, std::string_view errors,
                              const SpawnOptions& options, const std::vector<int>& sent = {}) {
  std::string fault;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < errors.size();) {
    std::size_t end = errors.find('\n', at);
    if (end == std::string_view::npos) end = errors.size();
    lines.push_back(errors.substr(at, end - at));
    at = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!isSanitizerReportLine(lines[i])) continue;
    fault = "child " + name + " wrote a sanitizer report:\n";
    // Down to the first frames of our code: where the fault is, whatever runtime frames come first.
    std::size_t shownTo = std::min(lines.size(), i + kReportLinesShown);
    bool ended = false;
    for (std::size_t j = i; j < lines.size() && j < i + kReportLinesAtMost; ++j) {
      ended = ended || isReportEndLine(lines[j]);
      if (!isFrameOfOurs(lines[j])) continue;
      std::size_t last = j;
      for (std::size_t k = j + 1; k < lines.size() && k <= j + kFramesOfOursShown - 1 && isStackFrameLine(lines[k]); ++k) last = k;
      shownTo = std::max(shownTo, last + 1);
      break;
    }
    for (std::size_t j = i; j < shownTo; ++j) fault.append(lines[j]).append("\n");
    for (std::size_t j = shownTo; j < lines.size() && !ended; ++j) ended = isReportEndLine(lines[j]);
    bool stopped = false;
    for (int s : sent) stopped = stopped || s == SIGKILL || s == SIGTERM;
    if (!ended && stopped) fault += "(the report ends here: the child was stopped before it had written all of it)\n";
    break;
  }
  const bool shellSignal = options.shellExitSignals && status != -1 && WIFEXITED(status) &&
                           WEXITSTATUS(status) > 128 && WEXITSTATUS(status) < 128 + NSIG;
  if (status != -1 && (WIFSIGNALED(status) || shellSignal)) {
    const int signal = shellSignal ? WEXITSTATUS(status) - 128 : WTERMSIG(status);
    bool expected = options.crashExpected;
    for (int s : options.expectedSignals) expected = expected || s == signal;
    for (int s : sent) expected = expected || s == signal;
    if (!expected) {
      if (fault.empty()) fault = "child " + name + " ";
      else fault += "and ";
      fault += "died of signal " + std::to_string(signal) + " (" + strsignal(signal) +
               "), which the test neither sent nor expected";
      if (!errors.empty() && fault.find("sanitizer report") == std::string::npos) {
        const std::size_t from = lines.size() > kReportLinesShown ? lines.size() - kReportLinesShown : 0;
        fault += "; its standard error ended with:\n";
        for (std::size_t j = from; j < lines.size(); ++j) fault.append(lines[j]).append("\n");
      }
    }
  }
  return fault;
}

namespace detail {

inline std::string temporaryFile(const char* role) {
  std::string path = (std::filesystem::temp_directory_path() / (std::string("pelloran-child-") + role + "-XXXXXX")).string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The null-ended array of pointers into `strings` that posix_spawn takes (valid while they live).
inline std::vector<char*> nullEnded(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs `program` with `args` and answers its standard output (empty when it could not run).
inline std::string outputOf(const std::string& program, const std::vector<std::string>& args) {
  const std::string outputPath = temporaryFile("symbols");
  if (outputPath.empty()) return {};
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv = nullEnded(argStrings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (started && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string output = started ? readFile(outputPath) : std::string();
  std::error_code ignored;
  std::filesystem::remove(outputPath, ignored);
  return output;
}

// A frame written without symbols: "    #3 0x55d0c8a3b1c2  (/path/program+0x1c51c2)", split into what comes
// before "(", the module and the offset in it.
struct UnsymbolizedFrame {
  std::string lead, module, offset;
};
inline std::optional<UnsymbolizedFrame> unsymbolizedFrame(std::string_view line) {
  if (!isStackFrameLine(line) || line.find(" in ") != std::string_view::npos) return std::nullopt;
  const std::size_t open = line.find(" (");
  const std::size_t plus = line.rfind("+0x");
  const std::size_t close = line.find(')', plus == std::string_view::npos ? 0 : plus);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus < open || close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view lead = line.substr(0, open);
  while (!lead.empty() && lead.back() == ' ') lead.remove_suffix(1);
  return UnsymbolizedFrame{std::string(lead), std::string(line.substr(open + 2, plus - open - 2)),
                           std::string(line.substr(plus + 1, close - plus - 1))};
}

// The report with its frames symbolized ("#3 0x55d0... in f() file.cpp:12:3 (/path/program+0x1c51c2)"),
// as the sanitizer would have written them; frames no tool can name stay as they were.
inline std::string symbolizedReport(const std::string& errors) {
  std::vector<std::string> lines;
  std::map<std::string, std::vector<std::string>> offsetsByModule;
  for (std::size_t at = 0; at < errors.size();) {
    std::size_t end = errors.find('\n', at);
    if (end == std::string::npos) end = errors.size();
    lines.push_back(errors.substr(at, end - at));
    if (const auto frame = unsymbolizedFrame(lines.back())) offsetsByModule[frame->module].push_back(frame->offset);
    at = end + 1;
  }
  if (offsetsByModule.empty()) return errors;
  const bool llvm = std::filesystem::exists("/usr/bin/llvm-symbolizer");
  if (!llvm && !std::filesystem::exists("/usr/bin/addr2line")) return errors;
  std::map<std::pair<std::string, std::string>, std::string> names;  // (module, offset) -> "f() file:line"
  for (const auto& [module, offsets] : offsetsByModule) {
    std::vector<std::string> args = llvm ? std::vector<std::string>{"llvm-symbolizer", "--obj=" + module, "--no-inlines"}
                                         : std::vector<std::string>{"addr2line", "-f", "-C", "-e", module};
    args.insert(args.end(), offsets.begin(), offsets.end());
    const std::string output = outputOf(llvm ? "/usr/bin/llvm-symbolizer" : "/usr/bin/addr2line", args);
    // Two lines an address (function, then place); llvm-symbolizer puts a blank line after each pair.
    std::vector<std::string> answer;
    for (std::size_t at = 0; at < output.size();) {
      std::size_t end = output.find('\n', at);
      if (end == std::string::npos) end = output.size();
      if (end > at) answer.push_back(output.substr(at, end - at));
      at = end + 1;
    }
    for (std::size_t i = 0; i < offsets.size() && 2 * i + 1 < answer.size(); ++i) {
      const std::string& function = answer[2 * i];
      const std::string& place = answer[2 * i + 1];
      if (function == "??" && place.rfind("??", 0) == 0) continue;
      names[{module, offsets[i]}] = function + " " + place;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto frame = unsymbolizedFrame(lines[i]);
    const auto named = frame ? names.find({frame->module, frame->offset}) : names.end();
    if (named != names.end()) {
      out += frame->lead + " in " + named->second + " (" + frame->module + "+" + frame->offset + ")";
    } else {
      out += lines[i];
    }
    if (i + 1 < lines.size() || (!errors.empty() && errors.back() == '\n')) out += '\n';
  }
  return out;
}

// The sanitizers' options of a started program: its report without symbols (added by the kit), unless
// the test chose.
inline void quickReports(std::map<std::string, std::string>& set) {
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* inherited = std::getenv(variable);
    std::string value = set.count(variable) ? set[variable] : std::string(inherited ? inherited : "");
    if (value.find("symbolize=") != std::string::npos) continue;
    set[variable] = value.empty() ? "symbolize=0" : value + ":symbolize=0";
  }
}

}  // namespace detail

// A started child. It is judged when its end is seen (wait, stop, or the destructor, which kills a child
// still running with SIGKILL: the kit's own signal, never a fault).
class Child {
 public:
  // Starts `program` with `args` (args[0] included).
  Child(const std::string& program, const std::vector<std::string>& args, SpawnOptions options = {})
      : options_(std::move(options)), name_(program) {
    if (!prepareFiles()) return;
    std::map<std::string, std::string> set = options_.set;
    detail::quickReports(set);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string variable = entry.substr(0, entry.find('='));
      bool replaced = set.count(variable) > 0;
      for (const auto& u : options_.unset) replaced = replaced || u == variable;
      if (!replaced) envStrings.push_back(entry);
    }
    for (const auto& [variable, value] : set) envStrings.push_back(variable + "=" + value);
    std::vector<char*> envp = detail::nullEnded(envStrings);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv = detail::nullEnded(argStrings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options_.stdinPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options_.stdinPath.c_str(), O_RDONLY, 0);
    }
    if (outputWrite_ >= 0) {
      posix_spawn_file_actions_adddup2(&actions, outputWrite_, STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, outputRead_);
    } else if (!outputPath_.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int failed =
        options_.searchPath
            ? posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data())
            : posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    afterStart(failed == 0);
  }

  // A forked copy of this process that runs `body` and exits with its result (std::_Exit: no exit
  // handlers of the parent's run twice).
  static Child fork(const std::function<int()>& body, SpawnOptions options = {}) {
    Child child(std::move(options));
    child.name_ = "(forked)";
    if (!child.prepareFiles()) return child;
    const int errorsFd = ::open(child.errorsPath_.c_str(), O_WRONLY | O_CLOEXEC);
    int outputFd = child.outputWrite_;
    if (outputFd < 0 && !child.outputPath_.empty()) outputFd = ::open(child.outputPath_.c_str(), O_WRONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(errorsFd, STDERR_FILENO);
      if (outputFd >= 0) ::dup2(outputFd, STDOUT_FILENO);
      std::_Exit(body());
    }
    ::close(errorsFd);
    if (outputFd >= 0 && outputFd != child.outputWrite_) ::close(outputFd);
    child.pid_ = pid;
    child.afterStart(pid > 0);
    return child;
  }

  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept {
    std::swap(options_, other.options_);
    std::swap(name_, other.name_);
    std::swap(pid_, other.pid_);
    std::swap(errorsPath_, other.errorsPath_);
    std::swap(outputPath_, other.outputPath_);
    std::swap(outputRead_, other.outputRead_);
    std::swap(outputWrite_, other.outputWrite_);
    std::swap(piped_, other.piped_);
    std::swap(sent_, other.sent_);
    std::swap(ending_, other.ending_);
    std::swap(scannedTo_, other.scannedTo_);
    std::swap(inReport_, other.inReport_);
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (pid_ > 0) {
      if (!letReportFinish()) {
        signal(SIGKILL);
        wait();
      }
    }
    if (outputRead_ >= 0) ::close(outputRead_);
    if (outputWrite_ >= 0) ::close(outputWrite_);
    std::error_code ignored;
    if (!errorsPath_.empty()) std::filesystem::remove(errorsPath_, ignored);
    if (!outputPath_.empty() && outputPath_ != options_.stdoutPath) std::filesystem::remove(outputPath_, ignored);
  }

  bool started() const { return pid_ > 0 || ending_.has_value(); }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

  // Sends `signal`; the child's end by it is then its own, not a fault.
  void signal(int signal) {
    if (pid_ <= 0) return;
    sent_.push_back(signal);
    ::kill(pid_, signal);
  }

  // Waits for the end, at most `seconds` (for ever when negative); nothing while it still runs. The
  // ending is judged once and answered again by later calls.
  std::optional<Ending> wait(double seconds = -1) {
    if (ending_) return ending_;
    if (pid_ <= 0) return std::nullopt;
    int raw = 0;
    if (seconds < 0) {
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      // The other side is another process: there is no run loop to pump, only its state to look at.
      while (::waitpid(pid_, &raw, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    pid_ = 0;
    finish(raw);
    return ending_;
  }

  // Sends SIGTERM, waits up to `seconds`, then SIGKILL; how it ended. A child writing a sanitizer's
  // report is not sent SIGTERM (its default action would cut the report) and is given kReportSeconds to
  // finish it and end by itself, also when it begins the report while it stops.
  Ending stop(double seconds = kStopSeconds) {
    if (ending_) return *ending_;
    if (letReportFinish()) return *ending_;
    signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto ended = wait(0.05)) return *ended;
      if (letReportFinish()) return *ending_;
    }
    if (letReportFinish()) return *ending_;
    signal(SIGKILL);
    return wait().value_or(Ending{});
  }

  // Whether the child has begun a sanitizer's report in its standard error and not yet written its end.
  bool reportInProgress() const {
    if (errorsPath_.empty()) return false;
    std::ifstream in(errorsPath_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(scannedTo_));
    // Whole lines only: a line still being written is read again next time.
    for (std::string line; std::getline(in, line) && !in.eof();) {
      scannedTo_ += line.size() + 1;
      if (isReportEndLine(line)) inReport_ = false;
      else if (isSanitizerReportLine(line)) inReport_ = true;
    }
    return inReport_;
  }

  // The next line of standard output (`outputPipe`), without its end; empty when none comes in time.
  std::string readLine(int timeoutMillis = kLineMillis) {
    std::string line;
    char c = 0;
    pollfd readable{outputRead_, POLLIN, 0};
    while (outputRead_ >= 0 && ::poll(&readable, 1, timeoutMillis) == 1 && ::read(outputRead_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    piped_ += line;
    return line;
  }

  // What the child wrote to standard error so far.
  std::string errorsSoFar() const { return errorsPath_.empty() ? std::string() : detail::readFile(errorsPath_); }

 private:
  explicit Child(SpawnOptions options) : options_(std::move(options)) {}

  // While the running child writes a report, waits for it (up to kReportSeconds); whether the child
  // ended meanwhile. Once the report is whole, the child is given a moment to end by itself.
  bool letReportFinish() {
    if (pid_ <= 0 || !reportInProgress()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kReportSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (wait(0.05)) return true;
      if (!reportInProgress()) return wait(kReportTailSeconds).has_value();
    }
    return false;
  }

  bool prepareFiles() {
    errorsPath_ = detail::temporaryFile("stderr");
    if (errorsPath_.empty()) return false;
    if (options_.outputPipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      outputRead_ = fds[0];
      outputWrite_ = fds[1];
    } else if (!options_.stdoutPath.empty()) {
      outputPath_ = options_.stdoutPath;
    } else if (options_.keepOutput) {
      outputPath_ = detail::temporaryFile("stdout");
      if (outputPath_.empty()) return false;
    }
    return true;
  }

  void afterStart(bool started) {
    if (outputWrite_ >= 0) {
      ::close(outputWrite_);
      outputWrite_ = -1;
    }
    if (!started) {
      pid_ = 0;
      faultReporter("child " + name_ + " could not be started");
    }
  }

  void finish(int raw) {
    Ending ending;
    ending.status = raw;
    ending.errors = detail::readFile(errorsPath_);
    if (ending.errors.find("Sanitizer") != std::string::npos || ending.errors.find("runtime error") != std::string::npos) {
      ending.errors = detail::symbolizedReport(ending.errors);
    }
    if (outputRead_ >= 0) {
      // What is left in the pipe once the child has gone.
      ::fcntl(outputRead_, F_SETFL, O_NONBLOCK);
      char buffer[4096];
      for (ssize_t n; (n = ::read(outputRead_, buffer, sizeof buffer)) > 0;) piped_.append(buffer, static_cast<std::size_t>(n));
      ending.output = piped_;
    } else if (options_.keepOutput && !outputPath_.empty()) {
      ending.output = detail::readFile(outputPath_);
    }
    ending.fault = childFault(name_, raw, ending.errors, options_, sent_);
    if (!options_.keepErrors) {
      if (!ending.errors.empty()) std::fwrite(ending.errors.data(), 1, ending.errors.size(), stderr);
      ending.errors.clear();
    }
    ending_ = ending;
    if (!ending.fault.empty()) faultReporter(ending.fault);
  }

  SpawnOptions options_;
  std::string name_;
  pid_t pid_ = 0;
  std::string errorsPath_;
  std::string outputPath_;
  int outputRead_ = -1;
  int outputWrite_ = -1;
  std::string piped_;
  std::vector<int> sent_;
  std::optional<Ending> ending_;
  mutable std::size_t scannedTo_ = 0;  // how far reportInProgress has read standard error
  mutable bool inReport_ = false;
};

// Starts the program and waits for its end.
inline Ending run(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options = {}) {
  Child child(program, args, options);
  return child.wait().value_or(Ending{});
}

// Runs `body` in a forked copy of this process and waits for its end.
inline Ending runForked(const std::function<int()>& body, const SpawnOptions& options = {}) {
  Child child = Child::fork(body, options);
  return child.wait().value_or(Ending{});
}

// Runs a command line through /bin/sh; its standard output is kept. A command the shell reports as
// killed by a signal (status 128 + N) is judged as a child that died of it.
inline Ending runShell(const std::string& command, SpawnOptions options = {}) {
  options.keepOutput = options.stdoutPath.empty();
  options.shellExitSignals = true;
  return run("/bin/sh", {"sh", "-c", command}, options);
}

// This test program again (its own executable), so a child can run a mode of the same tests.
inline std::string selfExecutable() { return "/proc/self/exe"; }

}  // namespace testspawn
