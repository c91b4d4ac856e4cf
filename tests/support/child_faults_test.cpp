// A child that writes a sanitizer report or dies of a signal nobody sent fails the test that started it,
// with the report's first lines in the failure, whichever way it was started: a program (posix_spawn), a
// forked copy of the test, a shell command, the window tests' ChildProcess. A crash the test expects, the
// kit's own stop, and a program's ordinary chatter on standard error fail nothing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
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
                   EXPECT_TRUE(child.wait(xsession::kWaitSeconds).has_value());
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

// A child stopped while it writes a sanitizer's report is let finish it: its whole report reaches the
// failure, down to the frames of our code (symbolized by the kit), and it ends by the sanitizer's abort,
// not by the kit's signals. The helper's report takes seconds, as a large program's does on a loaded
// machine.
TEST(ChildFaults, AChildStoppedWhileWritingAReportIsLetFinishIt) {
  if (!childfaults::kSanitized) GTEST_SKIP() << "needs the sanitizers";
  for (bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "the Child destroyed" : "stop()");
    testspawn::SpawnOptions options;
    options.keepErrors = true;
    testing::TestPartResultArray results;
    bool begun = false, inProgress = false;
    testspawn::Ending ended;
    {
      testing::ScopedFakeTestPartResultReporter capture(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                        &results);
      std::optional<testspawn::Child> child;
      child.emplace(CHILD_FAULT_HELPER, std::vector<std::string>{CHILD_FAULT_HELPER, "slow-report"}, options);
      // The report has begun (its first lines are out) and takes its time.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!begun && std::chrono::steady_clock::now() < giveUp) {
        begun = child->errorsSoFar().find("ERROR: AddressSanitizer: heap-buffer-overflow") != std::string::npos;
        if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      inProgress = child->reportInProgress();
      if (destroyed) child.reset();
      else ended = child->stop(0.1);
    }
    ASSERT_TRUE(begun);
    EXPECT_TRUE(inProgress);
    if (!destroyed) {
      EXPECT_TRUE(ended.signaled(SIGABRT) || ended.exitCode() == 1) << ended.status;
      EXPECT_NE(ended.errors.find("SUMMARY: AddressSanitizer"), std::string::npos) << ended.errors;
    }
    ASSERT_EQ(results.size(), 1);
    const std::string failure = results.GetTestPartResult(0).message();
    // Down to the frame of our code that made the fault, named by the kit (the child wrote addresses).
    EXPECT_NE(failure.find(" in childfaults::commit("), std::string::npos) << failure;
    EXPECT_NE(failure.find("child_fault_triggers.h"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("the report ends here"), std::string::npos) << failure;
    // Ended by the sanitizer's own abort once the report was written, not by the kit.
    EXPECT_NE(failure.find("died of signal 6"), std::string::npos) << failure;
  }
}

// The verdict on a report cut short by the kit's own kill says so; one whose frames of our code come
// after the runtime's shows down to them.
TEST(ChildFaults, TheVerdictShowsTheReportDownToOurFramesAndSaysWhenItWasCut) {
  std::string report = "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x55\n"
                       "READ of size 8 at 0x6020 thread T19\n";
  for (int i = 0; i < 20; ++i) {
    report += "    #" + std::to_string(i) + " 0x7f00 in runtime_" + std::to_string(i) +
              " ../../../../src/libsanitizer/asan/asan_x.cpp:1\n";
  }
  report += "    #20 0x5500 in platform::Player::tick() /work/platform/media/player.cpp:42\n"
            "    #21 0x5501 in platform::RunLoop::turn() /work/platform/dispatch/run_loop.cpp:7\n";
  report += "SUMMARY: AddressSanitizer: heap-use-after-free /work/platform/media/player.cpp:42\n==7==ABORTING\n";
  const testspawn::SpawnOptions none;

  const std::string whole = testspawn::childFault("app", SIGABRT, report, none);
  EXPECT_NE(whole.find("platform::Player::tick()"), std::string::npos) << whole;
  EXPECT_NE(whole.find("platform::RunLoop::turn()"), std::string::npos) << whole;
  EXPECT_EQ(whole.find("the report ends here"), std::string::npos) << whole;

  const std::string stopped = testspawn::childFault("app", SIGKILL, "==7==ERROR: AddressSanitizer: heap-use-after-free\n"
                                                    "READ of size 8 at 0x6020 thread T19\n", none, {SIGKILL});
  EXPECT_NE(stopped.find("the report ends here"), std::string::npos) << stopped;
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
