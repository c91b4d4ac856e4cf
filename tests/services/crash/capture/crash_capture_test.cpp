// Crash capture in helper programs that really crash (built without sanitizers).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "services/crash/capture/record_file.h"
#include "tests/services/crash/capture/helper_child.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// The addresses come from the crashed process itself, because code may be loaded at a different
// address in each run and those of another process would not fit its stack traces.
struct Crash {
  crash_test::ChildResult child;
  fs::path root;
  std::map<std::string, std::uint64_t> functions;
  std::vector<std::string> previousLines;
};

// One test may run several helpers, so the folders are collected and removed together once the
// records have been read.
class CrashCaptureTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const auto& root : roots_) fs::remove_all(root);
  }
  // Runs the helper in a fresh folder and sorts its output by the first word of a line: `function
  // NAME ADDRESS` fills the map, `previous ...` is kept whole, and other lines stay in
  // `child.output` alone.
  Crash run(const std::string& mode) {
    char pattern[] = "/tmp/crs-crash-XXXXXX";
    Crash crash;
    if (::mkdtemp(pattern) == nullptr) return crash;
    crash.root = pattern;
    // Noted before the helper starts, so the folder is removed even when a test stops at an
    // `ASSERT`.
    roots_.push_back(crash.root);
    // The helper uses `report` under the root as its report path and does not create it itself.
    fs::create_directories(crash.root / "report");
    crash.child = crash_test::runHelper(CRASH_SIGNAL_HELPER, {mode, crash.root.string()});
    std::istringstream lines(crash.child.output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, name;
      words >> kind;
      if (kind == "function") {
        std::uint64_t address = 0;
        words >> name >> address;
        crash.functions[name] = address;
      } else if (kind == "previous") {
        crash.previousLines.push_back(line);
      }
    }
    return crash;
  }
  // A read without a result becomes an empty list, so callers check the size or the names before
  // they index.
  static std::vector<nlohmann::json> sections(const fs::path& file) {
    return CRSFileReadSections(file.c_str(), false).value_or(std::vector<nlohmann::json>{});
  }
  // A section is an object whose single key is its name. An empty object would have no first key
  // to read, so the list must not contain one.
  static std::vector<std::string> names(const std::vector<nlohmann::json>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.begin().key());
    return out;
  }
  // Whether some frame of the crashed thread lies in [function, function + 2048).
  static bool crashedStackHas(const std::vector<nlohmann::json>& list, std::uint64_t function) {
    // A frame holds an address somewhere inside a function, not its start, so a range is tested
    // and not equality.
    for (const auto& s : list) {
      if (!s.contains("threads")) continue;
      for (const auto& thread : s["threads"]) {
        // A thread without the key counts as not crashed.
        if (!thread.value("crashed", false)) continue;
        for (const auto& pc : thread["stacktrace"]) {
          const auto value = pc.get<std::uint64_t>();
          if (value >= function && value < function + 2048) return true;
        }
      }
    }
    return false;
  }
  std::vector<fs::path> roots_;
};

// These follow the `signal` or `exception` section at index 0. That puts `threads` at 1,
// `dispatch_queue_names` at 3, `thread_names` at 4, `process_stats` at 5 and `storage` at 6, the
// fixed indexes used in the tests; a change of order here must be made there too.
const std::vector<std::string> kCrashSections = {"threads",      "runtime",       "dispatch_queue_names",
                                                 "thread_names", "process_stats", "storage"};

TEST_F(CrashCaptureTest, SignalsAreRecordedAndTheChildDiesByTheSameSignal) {
  // `signal` is the number on this system, compared with how the child died; `number` is what the
  // record must say. They differ for the bus error: Linux uses 7, the record holds 10 as on
  // Darwin. A null `codeName` stands for JSON null. The trap case depends on the processor because
  // `__builtin_trap` raises SIGILL on x86 and SIGTRAP on AArch64.
  struct Case {
    const char* mode;
    int signal;
    unsigned number;
    const char* name;
    const char* codeName;
  } cases[] = {
      {"segv", SIGSEGV, 11, "SIGSEGV", nullptr},
      {"abort", SIGABRT, 6, "SIGABRT", "ABORT"},
      {"fpe", SIGFPE, 8, "SIGFPE", nullptr},
#if defined(__aarch64__)
      {"trap", SIGTRAP, 5, "SIGTRAP", nullptr},
#else
      {"trap", SIGILL, 4, "SIGILL", nullptr},
#endif
      {"bus", SIGBUS, 10, "SIGBUS", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Crash crash = run(c.mode);
    ASSERT_TRUE(crash.child.started) << crash.child.output;
    // Death by the signal, not an exit status: the helper's earlier handler restores the default
    // action, so the signal can still end the process after the record is written.
    EXPECT_TRUE(crash.child.signaled(c.signal)) << "status " << crash.child.status << "\n" << crash.child.output;
    const std::vector<nlohmann::json> list = sections(crash.root / "report" / "signal.crsrecord");
    std::vector<std::string> expected = {"signal"};
    expected.insert(expected.end(), kCrashSections.begin(), kCrashSections.end());
    // Must stop the test on a mismatch, since the checks below index up to section 6.
    ASSERT_EQ(names(list), expected);
    const nlohmann::json& signal = list[0]["signal"];
    EXPECT_EQ(signal["number"], c.number);
    EXPECT_EQ(signal["name"], c.name);
    if (c.codeName != nullptr) {
      EXPECT_EQ(signal["code_name"], c.codeName);
    } else {
      EXPECT_TRUE(signal["code_name"].is_null());
    }
    EXPECT_GT(signal["time"].get<std::uint64_t>(), 1600000000u);
    // The handler installed before the reporter's ran once, with the same signal information, and the
    // crash path allocated nothing on the crashing thread.
    ASSERT_EQ(crash.previousLines.size(), 1u);
    // The system's signal number is printed here, not the recorded one. For `segv`, a write
    // through a null pointer, the line is "previous 11 0 allocations 0".
    EXPECT_EQ(crash.previousLines[0], "previous " + std::to_string(c.signal) + " " +
                                          std::to_string(signal["address"].get<std::uint64_t>()) + " allocations 0");
    // The crashed thread's stack holds the helper's own functions.
    EXPECT_TRUE(crashedStackHas(list, crash.functions["crashHelperFault"]));
    EXPECT_TRUE(crashedStackHas(list, crash.functions["crashHelperLevel1"]));
    const nlohmann::json& stats = list[5]["process_stats"];
    for (const char* key : {"active", "inactive", "wired", "freeMem", "free_mem", "virtual", "resident", "user_time", "sys_time"}) {
      EXPECT_TRUE(stats.contains(key)) << key;
    }
    EXPECT_GT(stats["resident"].get<std::uint64_t>(), 0u);
    EXPECT_GT(list[6]["storage"]["total"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(fs::exists(crash.root / "previously-crashed"));
    ASSERT_FALSE(list[4]["thread_names"].empty());
    // Linux keeps 15 characters of a thread name, so the program's name is cut off here.
    EXPECT_EQ(list[4]["thread_names"][0], "crash_signal_he");
    EXPECT_EQ(list[3]["dispatch_queue_names"][0], "platform.main");
  }
}

// The helper's hook installs the reporter's handler again and faults while the first crash is
// being recorded. The second entry has to end the process at once, so an exit status is expected
// and not death by a signal.
TEST_F(CrashCaptureTest, ASecondCrashInsideTheCrashPathExitsWithStatusOne) {
  Crash crash = run("nested");
  ASSERT_TRUE(crash.child.started) << crash.child.output;
  EXPECT_TRUE(crash.child.exited(1)) << "status " << crash.child.status;
  const std::vector<nlohmann::json> list = sections(crash.root / "report" / "signal.crsrecord");
  // The second fault interrupts the recording, so the full list of sections is not demanded, just
  // the first.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["signal"]["name"], "SIGSEGV");  // the first record stays intact
  std::ifstream in(crash.root / "report" / "sdk.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  // Shows that status 1 came from the check for a second crash and not from some other exit.
  EXPECT_NE(log.find("Error: aborting signal handler because crash has already occurred"), std::string::npos);
}

// A handler cannot run on a stack that is used up, and `sigaltstack` sets the alternative stack
// for one thread at a time. Each way of starting a thread therefore has to be covered separately.
TEST_F(CrashCaptureTest, AStackOverflowOnAnyThreadIsRecorded) {
  // A dispatch worker, a std::thread, a pthread_create thread and one of a pthread_create found with
  // dlsym started after the reporter, and a std::thread that was already running when the reporter was
  // set up.
  for (const char* mode :
       {"overflow", "overflow-thread", "overflow-pthread", "overflow-dlsym", "overflow-early-thread"}) {
    SCOPED_TRACE(mode);
    Crash crash = run(mode);
    ASSERT_TRUE(crash.child.started) << crash.child.output;
    EXPECT_TRUE(crash.child.signaled(SIGSEGV)) << "status " << crash.child.status;
    const std::vector<nlohmann::json> list = sections(crash.root / "report" / "signal.crsrecord");
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0]["signal"]["name"], "SIGSEGV");
    int crashed = 0;
    for (const auto& thread : list[1]["threads"]) {
      if (!thread.value("crashed", false)) continue;
      ++crashed;
      // The helper recurses from a single call site, so its frames share one return address. The
      // record folds them into that address and a count, where a full list would be very long.
      EXPECT_GE(thread["repeat_count"].get<std::uint64_t>(), 10u);
      const auto repeated = thread["repeated_pc"].get<std::uint64_t>();
      // The repeated address must lie within the first 512 bytes of the recursing function.
      EXPECT_GE(repeated, crash.functions["crashHelperRecurse"]);
      EXPECT_LT(repeated, crash.functions["crashHelperRecurse"] + 512);
    }
    // Exactly one thread may carry the mark, even though others are alive when the overflow
    // happens.
    EXPECT_EQ(crashed, 1);
    // Not the main thread (the first listed).
    EXPECT_FALSE(list[1]["threads"][0].value("crashed", false));
    EXPECT_TRUE(fs::exists(crash.root / "previously-crashed"));
    // The other modes recurse on plain threads, which have no queue of their own to name.
    if (std::string(mode) == "overflow") {
      // The worker's queue label.
      bool labelled = false;
      // The worker's place in the list is not fixed, so a match at any position will do.
      for (const auto& label : list[3]["dispatch_queue_names"]) labelled |= label == "org.example.crash-helper.deep";
      EXPECT_TRUE(labelled);
    }
  }
}

TEST_F(CrashCaptureTest, UncaughtExceptionsAreRecordedByTheTerminateHandler) {
  // `throw-int` expects an empty reason because an integer carries no text. The exception raised
  // through the platform library is recorded as `objective-c`, the others as `c++`.
  struct Case {
    const char* mode;
    const char* type;
    std::string name;
    std::string reason;
  } cases[] = {
      {"throw-cstring", "c++", "const char *", "the text thrown"},
      {"throw-string", "c++", "std::string", "a string thrown"},
      {"throw-runtime", "c++", "std::runtime_error", "a runtime error"},
      {"throw-int", "c++", "int", ""},
      {"throw-platform", "objective-c", "IllegalStateException", "state 7 is wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Crash crash = run(c.mode);
    ASSERT_TRUE(crash.child.started) << crash.child.output;
    // An uncaught exception ends in an abort, but the details are read from the exception record
    // and not from the signal record.
    EXPECT_TRUE(crash.child.signaled(SIGABRT)) << "status " << crash.child.status;
    const std::vector<nlohmann::json> list = sections(crash.root / "report" / "exception.crsrecord");
    std::vector<std::string> expected = {"exception"};
    expected.insert(expected.end(), kCrashSections.begin(), kCrashSections.end());
    ASSERT_EQ(names(list), expected);
    const nlohmann::json& exception = list[0]["exception"];
    EXPECT_EQ(exception["type"], c.type);
    // Name and reason are stored as hex digits, so they are decoded before the comparison.
    EXPECT_EQ(CRSFileHexDecodeString(exception["name"].get<std::string>().c_str()), c.name);
    EXPECT_EQ(CRSFileHexDecodeString(exception["reason"].get<std::string>().c_str()), c.reason);
    // Checked both ways: the platform exception must have frames, and the plain C++ ones must not
    // have the key at all.
    EXPECT_EQ(exception.contains("frames"), std::string(c.type) == "objective-c");
    if (exception.contains("frames")) {
      bool thrower = false;
      for (const auto& frame : exception["frames"]) {
        const auto pc = frame["pc"].get<std::uint64_t>();
        // The frames must lead back to the function that threw, within its first 1024 bytes.
        thrower |= pc >= crash.functions["crashHelperThrow"] && pc < crash.functions["crashHelperThrow"] + 1024;
      }
      EXPECT_TRUE(thrower);
    }
    // Recorded on the current thread, which the thread list marks as crashed.
    EXPECT_TRUE(crashedStackHas(list, crash.functions["crashHelperThrow"]));
  }
}

// On the second start the terminate handler being replaced is the reporter's own. Calling it as
// the earlier handler would lead back into itself, so the reporter has to notice this and abort.
TEST_F(CrashCaptureTest, AHandlerInstalledTwiceRecordsOnceAndAborts) {
  Crash crash = run("throw-twice-installed");
  ASSERT_TRUE(crash.child.started) << crash.child.output;
  EXPECT_TRUE(crash.child.signaled(SIGABRT)) << "status " << crash.child.status;
  const std::vector<nlohmann::json> list = sections(crash.root / "report" / "exception.crsrecord");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(CRSFileHexDecodeString(list[0]["exception"]["reason"].get<std::string>().c_str()), "a runtime error");
  std::ifstream in(crash.root / "report" / "sdk.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("Error: original handler was set recursively"), std::string::npos);
  // The absence of this message shows that the saved handler was not called.
  EXPECT_EQ(log.find("invoking pre-existing handler"), std::string::npos);
}

TEST_F(CrashCaptureTest, UnderATracerNoHandlersAreInstalled) {
  Crash crash = run("traced");
  ASSERT_TRUE(crash.child.started) << crash.child.output;
  // The helper exits with 0 in this case too, so its output is what tells a refusal from a real
  // result.
  if (crash.child.output.find("ptrace refused") != std::string::npos) {
    GTEST_SKIP() << "this system refuses ptrace, so no child can be traced";
  }
  EXPECT_TRUE(crash.child.exited(0)) << crash.child.status;
  // The helper asks for the current SIGSEGV action after the start and compares it with the
  // reporter's handler.
  EXPECT_EQ(crash.child.output, "no handlers\n");
  // Images, logging and metadata are set up all the same.
  EXPECT_TRUE(fs::exists(crash.root / "report" / "metadata.crsrecord"));
  EXPECT_TRUE(fs::exists(crash.root / "report" / "binary_images.crsrecord"));
  std::ifstream in(crash.root / "report" / "sdk.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("Debugger present - not installing handlers"), std::string::npos);
}

}  // namespace
