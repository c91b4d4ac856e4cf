// A child that writes a sanitizer report or dies of a signal nobody sent fails the test that started it,
// with the report's first lines in the failure, whichever way it was started: a program (posix_spawn), a
// forked copy of the test, a shell command, the window tests' ChildProcess. A crash the test expects, the
// kit's own stop, and a program's ordinary chatter on standard error fail nothing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <functional>
#include <string>

#include "tests/support/child_fault_triggers.h"
#include "tests/support/spawn.h"
#if defined(CHILD_FAULTS_WITH_XSESSION)
#include "tests/support/x_session.h"
#endif

namespace {

// Reports without symbol lookup: their first lines are all these tests read, and each lookup is slow.
std::map<std::string, std::string> quickReports() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":symbolize=0"},
          {"UBSAN_OPTIONS", std::string(ubsan ? ubsan : "") + ":symbolize=0"}};
}

testspawn::SpawnOptions quick(testspawn::SpawnOptions options) {
  for (const auto& [variable, value] : quickReports()) options.set[variable] = value;
  return options;
}

// Each way the kit starts a child, running the fault helper (or a forked copy of this test) in `mode`
// with `options`, to its end.
struct Start {
  const char* name;
  std::function<void(const std::string& mode, const testspawn::SpawnOptions& options)> run;
};

std::vector<Start> starts() {
  std::vector<Start> all = {
      {"program", [](const std::string& mode, const testspawn::SpawnOptions& options) {
         testspawn::Child child(CHILD_FAULT_HELPER, {CHILD_FAULT_HELPER, mode}, quick(options));
         child.wait();
       }},
      {"forked copy", [](const std::string& mode, const testspawn::SpawnOptions& options) {
         testspawn::runForked([mode] { return childfaults::commit(mode, true); }, options);
       }},
      {"shell command", [](const std::string& mode, const testspawn::SpawnOptions& options) {
         testspawn::runShell(std::string("'") + CHILD_FAULT_HELPER + "' " + mode, quick(options));
       }},
  };
#if defined(CHILD_FAULTS_WITH_XSESSION)
  // The window tests' child takes no options: it is stopped by the kit, and a crash is never expected.
  all.push_back({"window child", [](const std::string& mode, const testspawn::SpawnOptions&) {
                   xsession::ChildProcess child({CHILD_FAULT_HELPER, mode}, quickReports());
                   EXPECT_TRUE(child.wait(30).has_value());
                 }});
#endif
  return all;
}

TEST(ChildFaults, AReportOrAnUnsentSignalFailsTheTestWithTheReportsFirstLines) {
  const struct {
    const char* mode;
    const char* inFailure;  // a piece of the failure's message
    bool needsSanitizers;
  } cases[] = {
      {"heap-overflow", "ERROR: AddressSanitizer: heap-buffer-overflow", true},
      {"leak", "ERROR: LeakSanitizer: detected memory leaks", true},
      {"undefined", "runtime error: signed integer overflow", true},
      {"signal", "died of signal 10", false},
  };
  for (const Start& start : starts()) {
    for (const auto& c : cases) {
      if (c.needsSanitizers && !childfaults::kSanitized) continue;
      SCOPED_TRACE(std::string(start.name) + ", " + c.mode);
      // The report stays with the kit: this passing test's own output holds none.
      testspawn::SpawnOptions keep;
      keep.keepErrors = true;
      EXPECT_NONFATAL_FAILURE(start.run(c.mode, keep), c.inFailure);
    }
  }
}

TEST(ChildFaults, AnExpectedCrashTheKitsOwnStopAndPlainChatterFailNothing) {
  for (const Start& start : starts()) {
    SCOPED_TRACE(start.name);
    start.run("chatter", {});
    if (std::string(start.name) == "window child") continue;  // expects no crash
    testspawn::SpawnOptions expectingTheSignal;
    expectingTheSignal.keepErrors = true;
    expectingTheSignal.expectedSignals = {SIGUSR1};
    start.run("signal", expectingTheSignal);
    testspawn::SpawnOptions expectingACrash;
    expectingACrash.keepErrors = true;
    expectingACrash.crashExpected = true;
    start.run("terminated", expectingACrash);
  }
  testspawn::Child sleeper("/bin/sleep", {"sleep", "30"});
  const testspawn::Ending ended = sleeper.stop();
  EXPECT_TRUE(ended.signaled(SIGTERM));
  EXPECT_EQ(ended.fault, "");
}

// The verdict itself, on the lines a sanitizer writes: its CHECK failures carry no "ERROR:".
TEST(ChildFaults, TheVerdictFindsEveryKindOfReportLine) {
  const struct {
    const char* errors;
    bool fault;
  } cases[] = {
      {"==12==ERROR: AddressSanitizer: SEGV on unknown address\n", true},
      {"==12==AddressSanitizer: CHECK failed: asan_allocator.cpp:190 \"((m->chunk_state)) == ((0))\"\n", true},
      {"==12==ERROR: LeakSanitizer: detected memory leaks\n", true},
      {"x.cpp:3:5: runtime error: load of misaligned address\n", true},
      {"WARNING: ThreadSanitizer: data race (pid=3)\n", true},
      {"SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior x.cpp:3:5\n", true},
      {"warning: the catalogue took 3 s\nERROR: no display\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::string fault = testspawn::childFault("helper", 0, c.errors, {});
    EXPECT_EQ(!fault.empty(), c.fault) << c.errors;
    if (c.fault) {
      EXPECT_NE(fault.find(c.errors), std::string::npos) << fault;
    }
  }
}

}  // namespace
