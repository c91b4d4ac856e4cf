// Hostile programs against the bounds that hold across runs and the costs of single operations: each
// ends with the runtime's error within the stated time and memory, and the next event still runs.
#include <gtest/gtest.h>

#include <time.h>
#include <unicode/regex.h>

#include <algorithm>
#include <limits>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "analytics/script/editing.h"
#include "analytics/script/strings.h"
#include "platform/foundation/utf16.h"
#include "tests/analytics/script/run_program.h"
#include "tests/support/allocation_meter.h"

namespace analytics {
namespace {

using platform::Value;

const std::string kPrelude = R"((52 "reg" (require "internal.registerCallback")) )";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `s` holds 2^19 code units (1 MiB of text), made by doubling.
const std::string kMegabyteText = R"((41 "s") (3 "s" "x"))" + repeat(R"((3 "s" (0 (15 "s") (15 "s"))))", 19);

// The thread's CPU time: what a run costs, however busy the machine is.
double threadCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
double cpuSecondsSince(double start) { return threadCPUSeconds() - start; }

MSRPEvent event(int i) { return MSRPEvent{"e", static_cast<double>(i), platform::Dictionary{}}; }

// A program, the error its run ends with, and (run by expectEachEndsWithin) the thread CPU it may take.
struct TimedCase {
  const char* name;
  std::string program;
  std::int64_t code;
};

void expectEachEndsWithin(const MSRPLimits& limits, const std::vector<TimedCase>& cases, double cpuSeconds) {
  for (const TimedCase& c : cases) {
    SCOPED_TRACE(c.name);
    MSRPRuntime runtime(limits);
    const double cpu = threadCPUSeconds();
    auto r = test::runProgram(runtime, c.program);
    const double seconds = threadCPUSeconds() - cpu;
    std::printf("%s: error %lld, %.2f s CPU, %lld steps\n", c.name, static_cast<long long>(r.code()), seconds,
                static_cast<long long>(runtime.state().steps));
    EXPECT_EQ(r.code(), c.code) << r.error.domain;
    EXPECT_LT(seconds, cpuSeconds);
  }
}

TEST(ScriptHostilePrograms, StateKeptAcrossEventsIsBoundedAndTheEventStaysUnedited) {
  // Every event keeps 16 more texts of 1 MiB in a global: the fourth passes 64 MiB of kept state.
  auto l = test::loadEditing(kPrelude + kMegabyteText + R"(
    (52 "kept" (7))
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e"))" +
                             repeat(R"((2 (15 "kept") "push" (7 (0 (15 "s") "y"))))", 16) + R"(
        (2 (15 "e") "setParamValue" (7 "n" (16 (15 "kept") "length")))
        0) (8 "type" "edit")))
    (@activity "r" (8)))");
  ASSERT_TRUE(l.ok) << l.error.description();
  const MSRPLimits& limits = l.runtime->state().limits;
  const double start = threadCPUSeconds();
  for (int i = 1; i <= 3; ++i) {
    MSREventEditingResult result = l.editing->handleEvent(event(i));
    ASSERT_FALSE(result.error) << i << " " << result.error->code;
    ASSERT_TRUE(result.editedEvent);
    EXPECT_EQ(result.editedEvent->parameters.get("n"), Value(16.0 * i));
  }
  for (int i = 4; i <= 12; ++i) {
    MSREventEditingResult result = l.editing->handleEvent(event(i));
    ASSERT_TRUE(result.error) << i;
    EXPECT_EQ(result.error->domain, kMSRPixieErrorDomain);
    EXPECT_EQ(result.error->code, kMSRPErrorResourceLimit);
    EXPECT_FALSE(result.editedEvent);
    EXPECT_TRUE(result.createdEvents.empty());
  }
  double seconds = cpuSecondsSince(start);
  std::printf("12 events against the kept-state bound: %.2f s CPU\n", seconds);
  EXPECT_LT(seconds, 10.0);
  // What the program keeps, measured: within the bound, and no more than the texts it pushed.
  std::int64_t kept = l.runtime->state().collect();
  EXPECT_LE(kept, limits.maxLiveBytes);
  EXPECT_GT(kept, 48LL * 1024 * 1024);
}

TEST(ScriptHostilePrograms, CyclesLeftByEarlierEventsAreFreedNotCounted) {
  // Each event makes a closure whose scope holds it and 1 MiB of text: a cycle that no one reaches
  // after the event. 100 events would leak 100 MiB; freed between events, every event passes.
  auto l = test::loadEditing(kPrelude + kMegabyteText + R"(
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e")
        (41 "big") (3 "big" (0 (15 "s") "z"))
        (41 "self") (3 "self" (51 "" (46) (15 "big")))
        (2 (15 "e") "setParamValue" (7 "n" (16 (self) "length")))
        0) (8 "type" "edit")))
    (@activity "r" (8)))");
  ASSERT_TRUE(l.ok) << l.error.description();
  for (int i = 1; i <= 100; ++i) {
    MSREventEditingResult result = l.editing->handleEvent(event(i));
    ASSERT_FALSE(result.error) << i << " " << result.error->code;
    ASSERT_TRUE(result.editedEvent);
  }
  EXPECT_LT(l.runtime->state().collect(), 8LL * 1024 * 1024);
}

TEST(ScriptHostilePrograms, NestingIsBoundedAndDeepChainsAreFreedWithoutRecursion) {
  const std::string loop20000 = R"((41 "i") (3 "i" 0) (42 (23 (15 "i") 20000) (3 "i" (0 (15 "i") 1)) false (46 )";
  struct Case {
    const char* name;
    std::string build;
  } bounded[] = {
      {"array literal", R"((41 "a") (3 "a" (7)))" + loop20000 + R"((3 "a" (7 (15 "a"))))))"},
      {"map literal", R"((41 "a") (3 "a" (8)))" + loop20000 + R"((3 "a" (8 "x" (15 "a"))))))"},
      {"push", R"((41 "a") (3 "a" (7)))" + loop20000 + R"((41 "b") (3 "b" (7)) (2 (15 "b") "push" (7 (15 "a"))) (3 "a" (15 "b")))))"},
      {"splice", R"((41 "a") (3 "a" (7)))" + loop20000 + R"((41 "b") (3 "b" (7)) (2 (15 "b") "splice" (7 0 0 (15 "a"))) (3 "a" (15 "b")))))"},
      {"property", R"((41 "a") (3 "a" (8)))" + loop20000 + R"((41 "b") (3 "b" (8)) (43 (15 "b") "x" (15 "a")) (3 "a" (15 "b")))))"},
      {"element", R"((41 "a") (3 "a" (7)))" + loop20000 + R"((41 "b") (3 "b" (7)) (43 (15 "b") 3 (15 "a")) (3 "a" (15 "b")))))"},
  };
  for (const auto& c : bounded) {
    MSRPRuntime runtime;
    const double start = threadCPUSeconds();
    auto r = test::runProgram(runtime, c.build);
    EXPECT_EQ(r.code(), kMSRPErrorNestingDepth) << c.name;
    platform::Error e;
    EXPECT_LT(runtime.getInstructionCount(e), 20000) << c.name;  // ended at the bound, not by the loop
    EXPECT_LT(cpuSecondsSince(start), 2.0) << c.name;
  }
  // Wrapping before filling records less nesting than the chain really has: 20,000 levels of arrays
  // (and of maps) get built, and are freed without recursion when dropped, collected or cleared.
  const std::string arrays = R"((41 "prev") (3 "prev" (7)))" + loop20000 + R"(
      (41 "inner") (3 "inner" (7)) (41 "outer") (3 "outer" (7 (15 "inner")))
      (2 (15 "inner") "push" (7 (15 "prev"))) (3 "prev" (15 "outer")))))";
  const std::string maps = R"((41 "prev") (3 "prev" (8)))" + loop20000 + R"(
      (41 "inner") (3 "inner" (8)) (41 "outer") (3 "outer" (8 "x" (15 "inner")))
      (43 (15 "inner") "x" (15 "prev")) (3 "prev" (15 "outer")))))";
  for (const std::string& chain : {arrays, maps}) {
    {
      MSRPRuntime runtime;
      ASSERT_EQ(test::runProgram(runtime, chain).code(), 0);
      // Converting it ends with the nesting error.
      {
        MSRPRunStateScope installed(runtime.state());
        platform::Error e;
        (void)MSRPRuntimeEntityConverter::objectFromRuntimeValue(runtime.globalScope()->valueForName(u"prev"), e);
        EXPECT_EQ(e.code, kMSRPErrorNestingDepth);
      }
      // Made unreachable inside a cycle, then collected: freed.
      runtime.resetInstructionCount();
      ASSERT_EQ(test::runProgram(runtime, R"((43 (15 "prev") "self" (15 "prev")) (3 "prev" 0) (3 "outer" 0) (3 "inner" 0))")
                    .code(),
                0);
      EXPECT_LT(runtime.state().collect(), 64 * 1024);
      // Dropped outright: freed at once.
      runtime.resetInstructionCount();
      ASSERT_EQ(test::runProgram(runtime, chain + R"((3 "prev" 0) (3 "outer" 0) (3 "inner" 0))").code(), 0);
      EXPECT_LT(runtime.state().collect(), 64 * 1024);
    }
    {
      // Left in place: the runtime's end clears and frees it.
      MSRPRuntime runtime;
      ASSERT_EQ(test::runProgram(runtime, chain).code(), 0);
    }
  }
}

TEST(ScriptHostilePrograms, CompilingPatternsIsChargedAndCachedWithinARun) {
  // A pattern of negated Unicode property classes under "(?i)", slow to compile (some tens of
  // milliseconds) and judged dearer still, so that some fifteen of them pass the work budget.
  const std::string slow = "(?i)" + repeat(R"([^\\p{L}])", 16);
  struct Case {
    const char* name;
    std::string program;
    std::int64_t code;
  } cases[] = {
      // One pattern matched 20,000 times compiles once.
      {"same pattern", R"((41 "i") (3 "i" 0) (41 "t") (3 "t" (2 "abc" "concat" (7)))
         (42 (23 (15 "i") 20000) (3 "i" (0 (15 "i") 1)) false (46 (2 (15 "t") "search" (7 ")" + slow + R"(")))))",
       0},
      // A new pattern every pass pays every compilation: the budget ends the loop.
      {"new patterns", R"((41 "i") (3 "i" 0)
         (42 (23 (15 "i") 20000) (3 "i" (0 (15 "i") 1)) false (46 (2 "abc" "search" (7 (0 ")" + slow + R"(" (15 "i")))))))",
       kMSRPErrorResourceLimit},
  };
  for (const auto& c : cases) {
    MSRPRuntime runtime;
    const double start = threadCPUSeconds();
    auto r = test::runProgram(runtime, c.program);
    double seconds = cpuSecondsSince(start);
    std::printf("%s: %.2f s CPU\n", c.name, seconds);
    EXPECT_EQ(r.code(), c.code) << c.name << " " << r.error.domain;
    EXPECT_LT(seconds, 10.0) << c.name;
  }
}

TEST(ScriptHostilePrograms, LongTextComparisonsAndLookupsAreChargedByLength) {
  // Two texts of 2^19 units that differ only at the end, compared, searched and used as keys in a
  // loop of up to 100,000 passes: the work budget ends each loop after a few hundred passes. (A tenth
  // of the budget keeps this quick under the sanitizers; the whole budget takes about ten times as
  // long.)
  MSRPLimits limits;
  limits.maxSteps /= 10;
  const std::string setup = kMegabyteText + R"((41 "t") (3 "t" (0 (2 (15 "s") "slice" (7 1)) "y"))
      (41 "m") (3 "m" (8)) (41 "i") (3 "i" 0))";
  const std::string loop = R"((42 (23 (15 "i") 100000) (3 "i" (0 (15 "i") 1)) false (46 )";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"less than", R"((23 (15 "s") (15 "t")))"},
      {"loose equality", R"((12 (15 "s") (0 (15 "t") "")))"},
      {"strict equality", R"((20 (15 "s") (15 "t")))"},
      {"index of", R"((2 (15 "s") "indexOf" (7 "xy")))"},
      {"property key", R"((16 (15 "m") (15 "s")))"},
      {"sort", R"((2 (7 (15 "s") (15 "t") (15 "s")) "sort" (7)))"},
  };
  for (const auto& c : cases) {
    MSRPRuntime runtime(limits);
    const double start = threadCPUSeconds();
    auto r = test::runProgram(runtime, setup + loop + c.body + "))");
    double seconds = cpuSecondsSince(start);
    platform::Error e;
    std::printf("%s: %.2f s CPU, %d evaluations\n", c.name, seconds, runtime.getInstructionCount(e));
    EXPECT_EQ(r.code(), kMSRPErrorResourceLimit) << c.name << " " << r.error.domain;
    EXPECT_LT(runtime.getInstructionCount(e), 20000) << c.name;
    EXPECT_LT(seconds, 10.0) << c.name;
  }
}

// An edit rule whose body is `body`, run once per event, after the top-level `setup`.
std::string everyEvent(const std::string& setup, const std::string& body) {
  return kPrelude + setup + R"(
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e") )" + body + R"( 0) (8 "type" "edit")))
    (@activity "r" (8)))";
}

// Programs that grow the state kept across events, each in a way the measure once missed, against an
// 4 MiB bound: each ends with error 21 while what the process really holds for it (read from the
// allocator, not only from the runtime's count) stays within 1.5 times the bound, the runtime's measure
// sees what is allocated, and once over the bound the state is not measured again at every event.
TEST(ScriptHostilePrograms, KeptStateIsMeasuredAsAllocated) {
  MSRPLimits limits;
  limits.maxLiveBytes = limits.maxBytes = 4 << 20;
  // `s` holds 2^15 units (64 KiB).
  const std::string text = R"((41 "s") (3 "s" "x"))" + repeat(R"((3 "s" (0 (15 "s") (15 "s"))))", 15);
  const std::string kept = R"((52 "kept" (7)) (41 "n") (3 "n" 0) (52 "m" (8)))";
  // 100 passes of 50 values each: 5,000 per event, in an array of the event's own.
  auto fifty = [&](const std::string& value) {
    return R"((41 "a") (3 "a" (7)) (41 "i") (3 "i" 0)
        (42 (23 (15 "i") 100) (3 "i" (0 (15 "i") 1)) false (46 (2 (15 "a") "push" (7 )" +
           repeat(value + " ", 50) + R"()))) (2 (15 "kept") "push" (7 (15 "a"))))";
  };
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      // Eight texts of 64 KiB an event, each carried by a return marker in an array.
      {"markers carrying texts", repeat(R"((2 (15 "kept") "push" (7 (7 (36 (0 (15 "s") "x"))))))", 8)},
      {"the same texts without markers", repeat(R"((2 (15 "kept") "push" (7 (7 (0 (15 "s") "x")))))", 8)},
      {"numbers", fifty(R"((0 (15 "i") 0.5))")},
      {"short strings", fifty(R"((0 "" (15 "i")))")},
      // Eight names of 64 KiB an event.
      {"long map keys", repeat(R"((3 "n" (0 (15 "n") 1)) (43 (15 "m") (0 (15 "s") (15 "n")) 1))", 8)},
  };
  std::vector<int> firstFailures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = testsupport::AllocationMeter::live();
    const double start = threadCPUSeconds();
    int firstFailure = 0;
    std::int64_t collectionsAtFailure = 0;
    std::int64_t madeSinceFailure = 0;
    {
      auto l = test::loadEditing(everyEvent(text + kept, c.body), limits);
      ASSERT_TRUE(l.ok) << l.error.description();
      constexpr int kEvents = 16;
      for (int i = 1; i <= kEvents; ++i) {
        MSREventEditingResult result = l.editing->handleEvent(event(i));
        if (!result.error) {
          ASSERT_EQ(firstFailure, 0) << "event " << i << " passed after a failure";
          continue;
        }
        EXPECT_EQ(result.error->code, kMSRPErrorResourceLimit) << i;
        if (!firstFailure) {
          firstFailure = i;
          collectionsAtFailure = l.runtime->state().collections();
        }
        madeSinceFailure += l.runtime->state().bytes;  // what this event's run made before it failed
      }
      ASSERT_GT(firstFailure, 1);
      // Near the bound a collection waits until a thirty-second of the bound was made since the last
      // one: its work follows what the program makes, not the number of events it is handed.
      const std::int64_t collections = l.runtime->state().collections() - collectionsAtFailure;
      EXPECT_LE(collections * (limits.maxLiveBytes / 32), madeSinceFailure + limits.maxLiveBytes / 32);
      const std::int64_t measured = l.runtime->state().collect();
      const std::int64_t held = testsupport::AllocationMeter::live() - before;
      std::printf("%s: error 21 at event %d, %.1f s CPU, measured %.1f MiB, allocated %.1f MiB\n", c.name, firstFailure,
                  cpuSecondsSince(start), measured / 1048576.0, held / 1048576.0);
      EXPECT_LE(held, limits.maxLiveBytes * 3 / 2);
      EXPECT_LE(held, measured + (1 << 20));
      EXPECT_LE(measured, limits.maxLiveBytes + limits.maxBytes);
    }
    firstFailures.push_back(firstFailure);
  }
  // A marker holds what it carries: the same texts end at the same event with and without one.
  EXPECT_NEAR(firstFailures[0], firstFailures[1], 1);
}

TEST(ScriptHostilePrograms, LookupsByLongNamesAndKeyLoopsAreChargedByTheBytesTheyTouch) {
  // A tenth of the work budget and a fifth of the instructions keep this quick under the sanitizers.
  MSRPLimits limits;
  limits.maxSteps /= 10;
  limits.instructionLimit /= 5;
  std::string globals;
  for (int i = 0; i < 24; ++i) globals += "(41 \"g" + std::to_string(i) + "\") ";
  // `n` is a name of 2^19 units; `m` has a short first key and 28 keys of 2^16 units.
  const std::string setup = kMegabyteText + globals + R"((41 "n") (3 "n" (0 (15 "s") ""))
      (41 "k") (41 "t") (3 "t" (2 (15 "s") "slice" (7 0 65536))) (52 "m" (8 "a" 1)) (41 "j") (3 "j" 0)
      (42 (23 (15 "j") 28) (3 "j" (0 (15 "j") 1)) false (46 (43 (15 "m") (0 (15 "t") (15 "j")) 1))))";
  const std::string loop = R"((42 true 0 false (46 )";
  auto nested = [&](const std::string& inner) {
    return "(53 " + globals + "(53 " + globals + "(53 " + globals + "(53 " + globals + inner + "))))";
  };
  struct Case {
    const char* name;
    std::string program;
    std::int64_t code;
  } cases[] = {
      {"short name read in four nested scopes", nested(loop + R"((15 "g0"))))"), kMSRPErrorInstructionLimit},
      {"long name read in four nested scopes", nested(loop + R"((15 (15 "n")))))"), kMSRPErrorResourceLimit},
      {"long name assigned from four nested scopes",
       R"((41 (15 "n")))" + nested(loop + R"((3 (15 "n") 1))))"), kMSRPErrorResourceLimit},
      {"long name declared", loop + R"((53 (41 (15 "n"))))))", kMSRPErrorResourceLimit},
      // Each loop binds only the short first key: the long ones are neither copied nor paid for.
      {"key loop that stops at its first key", loop + R"((47 "k" (15 "m") (46 (4))))))", kMSRPErrorInstructionLimit},
      {"key loop binding every long key", loop + R"((47 "k" (15 "m") (46)))))", kMSRPErrorResourceLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MSRPRuntime runtime(limits);
    const double start = threadCPUSeconds();
    auto r = test::runProgram(runtime, setup + c.program);
    double seconds = cpuSecondsSince(start);
    platform::Error e;
    std::printf("%s: %.2f s CPU, %d evaluations, %lld steps\n", c.name, seconds, runtime.getInstructionCount(e),
                static_cast<long long>(runtime.state().steps));
    EXPECT_EQ(r.code(), c.code) << r.error.domain;
    if (c.code == kMSRPErrorResourceLimit) {
      EXPECT_LT(runtime.getInstructionCount(e), 50000);
    }
    EXPECT_LT(seconds, 10.0);
  }
}

TEST(ScriptHostilePrograms, SplitPaysForWhatItScans) {
  // 1,600 pieces of 655 units: 1,048,000 units, split in one pass over the text.
  const std::string piece = std::string(654, 'a') + ",";
  MSRPRuntime runtime;
  ASSERT_EQ(test::runProgram(runtime, R"((41 "a") (3 "a" (7)) (43 (15 "a") "length" 1601)
      (41 "t") (3 "t" (2 (15 "a") "join" (7 ")" + piece + R"("))))")
                .code(),
            0);
  runtime.resetInstructionCount();
  auto r = test::runProgram(runtime, R"((41 "p") (3 "p" (2 (15 "t") "split" (7 ",")))
      (7 (16 (15 "t") "length") (16 (15 "p") "length") (16 (16 (15 "p") 0) "length")))");
  ASSERT_EQ(r.code(), 0) << r.error.domain;
  EXPECT_EQ(r.text(), "1048000,1601,654");
  // About a step per 16 units scanned and per 64 copied, not the rest of the text at every piece.
  std::printf("split into 1,601 pieces: %lld steps\n", static_cast<long long>(runtime.state().steps));
  EXPECT_LT(runtime.state().steps, 200000);
}

// Programs whose cost hides in what they make rather than in the steps they take: conversions of values
// shared along many paths, long texts copied once per reference, the require cache, removals from the
// event's parameters and sorts. Each ends with error 21 (its control, the same shape made small,
// succeeds) within the CPU time and the memory the table holds it to, whichever site made the bytes.
TEST(ScriptHostilePrograms, WhatARunMakesIsMeteredWhereverItIsMade) {
  MSRPLimits limits;
  limits.maxLiveBytes = limits.maxBytes = 4 << 20;
  limits.maxSteps /= 10;
  const std::string emitPrelude = R"((52 "emit" (require "internal.eventLogger")) )";
  auto loop = [](const std::string& var, int n, const std::string& body) {
    return "(41 \"" + var + "\") (3 \"" + var + "\" 0) (42 (23 (15 \"" + var + "\") " + std::to_string(n) +
           ") (3 \"" + var + "\" (0 (15 \"" + var + "\") 1)) false (46 " + body + "))";
  };
  auto arrayDag = [&](int depth) {
    return R"((41 "a") (3 "a" (7 1)) )" + loop("d", depth, R"((3 "a" (7 (15 "a") (15 "a"))))") +
           R"( (2 (15 "e") "setParamValue" (7 "x" (15 "a"))))";
  };
  auto mapDag = [&](int depth) {
    return R"((41 "a") (3 "a" (8 "v" 1)) )" + loop("d", depth, R"((3 "a" (8 "l" (15 "a") "r" (15 "a"))))") +
           R"( (emit "n" 1 (8 "p" (15 "a"))))";
  };
  // `s` of 2^12 units referenced 4^doublings times from one array (pushed four times, then doubled).
  auto sharedText = [&](int doublings) {
    return R"((41 "s") (3 "s" "x"))" + repeat(R"((3 "s" (0 (15 "s") (15 "s"))))", 12) +
           R"( (41 "a") (3 "a" (7 (15 "s") (15 "s") (15 "s") (15 "s"))) )" +
           repeat(R"((3 "a" (2 (15 "a") "concat" (7 (15 "a")))))", doublings) +
           R"( (2 (15 "e") "setParamValue" (7 "x" (15 "a"))))";
  };
  auto sorts = [&](int size, int times) {
    return R"((41 "a") (3 "a" (7)) )" + loop("k", size, R"((2 (15 "a") "push" (7 (15 "k"))))") + " " +
           loop("t", times, R"((2 (15 "a") "sort" (7)))");
  };
  // 28 names of 2^15 units an event, new ones (`n` counts across events) or the same ones.
  const std::string longName = R"((41 "s") (3 "s" "x"))" + repeat(R"((3 "s" (0 (15 "s") (15 "s"))))", 15);
  auto requiring = [&](bool fresh) {
    return longName + " " +
           loop("k", 28, fresh ? R"((3 "n" (0 (15 "n") 1)) (require (0 (15 "s") (15 "n"))))"
                               : R"((require (0 (15 "s") (15 "k"))))");
  };
  // 1,000 parameters of 512-unit names, then removals and re-additions of the first.
  auto removals = [&](int times) {
    return R"((41 "s") (3 "s" "x"))" + repeat(R"((3 "s" (0 (15 "s") (15 "s"))))", 9) + " " +
           loop("k", 1000, R"((2 (15 "e") "setParamValue" (7 (0 (15 "s") (15 "k")) 1)))") + " " +
           loop("t", times, R"((2 (15 "e") "setParamValue" (7 (0 (15 "s") 0) (45))) (2 (15 "e") "setParamValue" (7 (0 (15 "s") 0) 1)))");
  };
  struct Case {
    const char* name;
    std::string setup;
    std::string body;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"arrays shared along 2^40 paths", "", arrayDag(40), kMSRPErrorResourceLimit},
      {"arrays shared along 2^6 paths", "", arrayDag(6), 0},
      {"maps shared along 2^30 paths, emitted", emitPrelude, mapDag(30), kMSRPErrorResourceLimit},
      {"maps shared along 2^4 paths, emitted", emitPrelude, mapDag(4), 0},
      {"a long text referenced 65,536 times", "", sharedText(14), kMSRPErrorResourceLimit},
      {"a long text referenced 4 times", "", sharedText(0), 0},
      {"16,384 numbers sorted again and again", "", sorts(16384, 1000), kMSRPErrorResourceLimit},
      {"1,000 numbers sorted once", "", sorts(1000, 1), 0},
      {"new long module names every event", R"((41 "n") (3 "n" 0))", requiring(true), kMSRPErrorResourceLimit},
      {"the same long module names every event", R"((41 "n") (3 "n" 0))", requiring(false), 0},
      {"a parameter removed and added again and again", "", removals(1000000), kMSRPErrorResourceLimit},
      {"a parameter removed and added again ten times", "", removals(10), 0},
  };
#if defined(NDEBUG) && !defined(PL_ALLOCATION_HOOKS)
  constexpr double kCPUSeconds = 2.0;
#else
  constexpr double kCPUSeconds = 20.0;  // the sanitizers' builds are many times slower
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = testsupport::AllocationMeter::live();
    testsupport::AllocationMeter::resetPeak();
    const double cpu = threadCPUSeconds();
    std::int64_t code = 0;
    {
      auto l = test::loadEditing(everyEvent(c.setup, c.body), limits);
      ASSERT_TRUE(l.ok) << l.error.description();
      for (int i = 1; i <= 4 && code == 0; ++i) {
        MSREventEditingResult result = l.editing->handleEvent(event(i));
        if (result.error) {
          code = result.error->code;
          EXPECT_FALSE(result.editedEvent);
          EXPECT_TRUE(result.createdEvents.empty());
        }
      }
      const std::int64_t held = testsupport::AllocationMeter::live() - before;
      EXPECT_LE(held, limits.maxLiveBytes * 3 / 2);
    }
    const double seconds = threadCPUSeconds() - cpu;
    std::printf("%s: error %lld, %.2f s CPU, peak %.1f MiB\n", c.name, static_cast<long long>(code), seconds,
                testsupport::AllocationMeter::peakAvailable()
                    ? static_cast<double>(testsupport::AllocationMeter::peak() - before) / 1048576.0
                    : -1.0);
    EXPECT_EQ(code, c.code);
    EXPECT_LT(seconds, kCPUSeconds);
    if (testsupport::AllocationMeter::peakAvailable()) {
      EXPECT_LE(testsupport::AllocationMeter::peak() - before, limits.maxLiveBytes * 3 / 2 + (4 << 20));
    }
  }
}


// Native work whose cost the steps do not show: a backreference that compares thousands of case-folded
// units per operation of the pattern engine, patterns whose case-folded property classes are slow to
// compile, joins of many numbers (each written as text). Each ends within the CPU time the table allows
// (the backstop plus a little), and its control, the same shape made small, succeeds.
TEST(ScriptHostilePrograms, NativeWorkIsOnTheClockInProportionToItsCost) {
  MSRPLimits limits;
#if defined(NDEBUG) && !defined(PL_ALLOCATION_HOOKS)
  constexpr double kCPUSeconds = 2.0;
#else
  // The sanitizers' builds are many times slower: the backstop an optimised build has keeps this quick.
  limits.maxCPUMicroseconds = 1800000;
  constexpr double kCPUSeconds = 20.0;
#endif
  auto text = [](int doublings) {
    return R"((41 "s") (3 "s" "x"))" + repeat(R"((3 "s" (0 (15 "s") (15 "s"))))", doublings);
  };
  // Four different patterns of 545 units: case folding over 60 negated property classes.
  auto classes = [](const std::string& flags) {
    std::string program;
    for (const char* tag : {"a", "b", "c", "d"}) {
      program += R"((2 "q" "search" (7 ")" + flags + tag + repeat(R"([^\\p{Cn}])", 60) + R"(")) )";
    }
    return program;
  };
  auto joins = [](int size, int times) {
    return R"((41 "a") (3 "a" (7)) (41 "k") (3 "k" 0) (42 (23 (15 "k") )" + std::to_string(size) +
           R"() (3 "k" (0 (15 "k") 1)) false (46 (2 (15 "a") "push" (7 (26 (15 "k") 1.5)))))
           (41 "t") (3 "t" 0) (42 (23 (15 "t") )" + std::to_string(times) +
           R"() (3 "t" (0 (15 "t") 1)) false (46 (2 (15 "a") "join" (7 ",")))))";
  };
  const std::string backreference = R"((2 (15 "s") "search" (7 "(?i)(x{0,15000})\\1y")))";
  const std::vector<TimedCase> cases = {
      {"a backreference comparing 15,000 units", text(19) + backreference, kMSRPErrorRegexLimit},
      {"the same backreference on 64 units", text(6) + backreference, 0},
      {"four case-folded patterns of property classes", classes("(?i)"), kMSRPErrorResourceLimit},
      {"the same patterns without case folding", classes(""), 0},
      {"10,000 numbers joined again and again", joins(10000, 100000), kMSRPErrorResourceLimit},
      {"10,000 numbers joined once", joins(10000, 1), 0},
  };
  expectEachEndsWithin(limits, cases, kCPUSeconds);
}

// Compiling a pattern is native work that no step sees while it runs and nothing stops half way.
// Under case folding each class is closed over the case variants of every code point it holds, so a
// class over a large set (a negated shorthand, a negated or nested class, a wide range) costs as much
// as a property class; a property of emoji sequences is slow to build even without folding. Each
// program ends refused within the run's CPU time (three variants each, so the per-run cache compiles
// all three), whatever the run spent before; the same shapes made small compile.
TEST(ScriptHostilePrograms, PatternCompilesStayWithinTheRunsCPUTime) {
  MSRPLimits limits;
  // The pattern engine is not instrumented: it compiles as fast in every build, so every build gets
  // the optimised build's time.
  limits.maxCPUMicroseconds = 1800000;
  const double bound = static_cast<double>(limits.maxCPUMicroseconds) / 1e6;
#if defined(NDEBUG) && !defined(PL_ALLOCATION_HOOKS)
  // The clock is read between native calls: a run that reaches its time inside a join ends after it.
  constexpr double kPastTheBound = 0.1;
  constexpr int kJoins = 30;
#else
  constexpr double kPastTheBound = 0.5;  // joins are several times slower here
  constexpr int kJoins = 3;              // about as long as 30 in an optimised build
#endif
  auto search = [](const std::string& pattern) { return R"((2 "q" "search" (7 ")" + pattern + R"(")) )"; };
  // The same pattern three times, each made different by its last unit.
  auto three = [&](const std::string& pattern) {
    return search(pattern + "a") + search(pattern + "b") + search(pattern + "c");
  };
  auto folded = [](const std::string& shape, int copies) { return "(?i)" + repeat(shape, copies); };
  // 65,536 numbers (made by doubling), joined again and again.
  const std::string joins = R"((41 "a") (3 "a" (7 0.1 1.5 2.25 1e21)))" +
                            repeat(R"((3 "a" (2 (15 "a") "concat" (7 (15 "a")))))", 14) +
                            R"((41 "t") (3 "t" 0) (42 (23 (15 "t") )" + std::to_string(kJoins) +
                            R"() (3 "t" (0 (15 "t") 1)) false (46 (2 (15 "a") "join" (7 ",")))))";
  // The same pattern five times, each made different by its last unit.
  auto five = [&](const std::string& pattern) {
    std::string program;
    for (const char* tag : {"a", "b", "c", "d", "e"}) program += search(pattern + tag);
    return program;
  };
  const std::vector<TimedCase> cases = {
      {"one such pattern", search(folded(R"([\\S])", 249)), kMSRPErrorResourceLimit},
      {"three case-folded patterns of 249 negated shorthand classes",
       search(folded(R"([\\S])", 249)) + search(folded(R"([\\W])", 249)) + search(folded(R"([\\D])", 249)),
       kMSRPErrorResourceLimit},
      {"64k numbers joined again and again, then one such pattern", joins + search(folded(R"([\\S])", 249)),
       kMSRPErrorResourceLimit},
      {"64k numbers joined again and again, then patterns a fresh run compiles", joins + five(folded(R"([\\S])", 30)),
       kMSRPErrorResourceLimit},
      {"negated classes of a negated shorthand", three(folded(R"([^\\S])", 199)), kMSRPErrorResourceLimit},
      {"nested classes", three(folded(R"([[[[\\S]]]])", 99)), kMSRPErrorResourceLimit},
      {"ranges over every code point", three(folded(R"([\\x{0}-\\x{10FFFF}])", 52)), kMSRPErrorResourceLimit},
      {"negated property classes in the bracket form", three(folded("[:^Cn:]", 142)), kMSRPErrorResourceLimit},
      {"a quoted bracket before a negated shorthand", three(folded(R"([\\Q]\\E\\S])", 110)), kMSRPErrorResourceLimit},
      {"folding turned on by spaced flags", three("(?x)( ?i)" + repeat(R"([\\S])", 247)), kMSRPErrorResourceLimit},
      {"folding for a group only", three("(?i:" + repeat(R"([\\W])", 248) + ")"), kMSRPErrorResourceLimit},
      {"emoji sequence properties without folding", three(repeat(R"(\\p{RGI_Emoji})", 76)), kMSRPErrorResourceLimit},
      {"emoji sequence properties named around comments",
       three("(?x)" + repeat(R"(\\p{RGI_Em#}\noji})", 60)), kMSRPErrorResourceLimit},
      {"small classes under case folding", three(folded("[a-z]", 199)), 0},
      {"a few negated shorthand classes under case folding", three(folded(R"([\\S])", 20)), 0},
      {"a few emoji sequence properties", three(repeat(R"(\\p{RGI_Emoji})", 2)), 0},
      {"negated property classes without folding", three(repeat(R"([^\\p{Cn}])", 60)), 0},
  };
  expectEachEndsWithin(limits, cases, bound + kPastTheBound);
}

// The pattern a program's text literal holds (the assembler reads "\n" as a line end, "\x" as x).
MSRPText patternOf(const std::string& literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    char c = literal[i];
    if (c == '\\' && i + 1 < literal.size()) {
      c = literal[++i];
      if (c == 'n') c = '\n';
    }
    out += c;
  }
  return platform::toUTF16(out);
}

// The thread CPU time compiling `pattern` takes, in microseconds: the best of three, after one that
// builds the data ICU keeps once per process.
double compileMicroseconds(const MSRPText& pattern) {
  const icu::UnicodeString text(false, pattern.data(), static_cast<int32_t>(pattern.size()));
  double best = 1e18;
  for (int i = 0; i < 4; ++i) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    const double start = threadCPUSeconds();
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(text, 0, parseError, status));
    const double seconds = cpuSecondsSince(start);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    if (i > 0) best = std::min(best, seconds * 1e6);
  }
  return best;
}

// A compile is judged by what the compiler does: a text that merely holds "(", "?" and "i" in that
// order turns no folding on, a flag group does however it is spaced; a negated class is closed over
// what it holds (a comma, a control character, however it is written; a space; a bracket property),
// not over every code point; a property of single emoji code points builds as quickly as any other, a
// property of emoji sequences by what it costs: the keycap sequences quickly, the dear ones slowly
// however their name is written or spaced. Each pattern judged quick compiles within a small share of
// the run's steps (on top of what its length costs), and in no more CPU time than it is judged to
// take (in an optimised build); each judged slow is refused before it compiles, so its run ends at
// once.
TEST(ScriptHostilePrograms, PatternCompilesAreJudgedByWhatTheCompilerDoes) {
  MSRPLimits limits;
  // The optimised build's time in every build, so a compile is refused past the same judged time.
  limits.maxCPUMicroseconds = 1800000;
#if defined(NDEBUG) && !defined(PL_ALLOCATION_HOOKS)
  constexpr double kCompileOverJudged = 1;
#else
  // The sanitizers' allocator serves ICU's many small allocations several times slower.
  constexpr double kCompileOverJudged = 10;
#endif
  const std::string columns = repeat(R"(([^,]*),)", 34);
  auto separated = [](const std::string& field, const std::string& separator) {
    return "(?i)^" + repeat("(" + field + "*)" + separator, 33) + "(" + field + "*)$";
  };
  auto fix = [](const std::string& field, const std::string& separator) {
    return R"((?i)^8=FIX\\.4\\.4)" + separator + repeat(R"((\\d+)=()" + field + "*)" + separator, 24);
  };
  const std::string emoji = R"([\\p{Emoji}\\p{Emoji_Presentation}\\p{Emoji_Modifier}\\p{Emoji_Modifier_Base})"
                            R"(\\p{Emoji_Component}\\p{Extended_Pictographic}\\p{EPres}\\p{EComp}])";
  const std::vector<TimedCase> cases = {
      {"34 columns of a line, then an optional word holding \"min\"", columns + "(?:min)?", 0},
      {"the same under folding, then a class of eight emoji properties", "(?i)" + columns + emoji, 0},
      {"named groups", R"((?<minute>\\d+):(?<min>\\d+)(?:in)?)", 0},
      {"folding turned off", "(?-i)" + columns + "min", 0},
      {"negated classes of characters and shorthands under folding", "(?i)" + repeat(R"([^\\s,;:\\]]*,)", 60), 0},
      {"34 columns, the comma in hexadecimal", separated(R"([^\\x2C])", ","), 0},
      {"34 columns, the comma as a code unit", separated(R"([^\\u002C])", ","), 0},
      {"34 columns, the comma as a code point", separated(R"([^\\x{2C}])", ","), 0},
      {"34 columns, the comma in octal", separated(R"([^\\054])", ","), 0},
      {"34 columns of no control character", separated(R"([^\\x00-\\x1F])", R"(\\t)"), 0},
      {"34 columns of neither space nor comma", separated("[^ ,]", ","), 0},
      {"34 columns of no blank", separated("[^[:blank:]]", R"(\\s)"), 0},
      {"FIX fields, the separator in hexadecimal", fix(R"([^\\x01])", R"(\\x01)"), 0},
      {"FIX fields, the separator as a control character", fix(R"([^\\cA])", R"(\\cA)"), 0},
      {"five emoji properties",
       R"(\\p{Emoji}\\p{Emoji_Presentation}\\p{Emoji_Modifier}\\p{Emoji_Modifier_Base}\\p{Extended_Pictographic})", 0},
      {"eight keycap sequences", repeat(R"(\\p{Emoji_Keycap_Sequence})", 8), 0},
      {"letters of a script and a category under folding", "(?i)" + repeat(R"([\\p{Script=Latin}\\p{gc=Nd}_])", 10),
       0},
      {"emoji sequence properties spelt with an escape", repeat(R"(\\p{RGI_Emoj\\u0069})", 49), kMSRPErrorResourceLimit},
      {"emoji sequence properties named the other way", repeat(R"(\\p{IsRGI_Emoji})", 60), kMSRPErrorResourceLimit},
      {"joined emoji sequences", repeat(R"(\\p{RGI_Emoji_ZWJ_Sequence})", 37), kMSRPErrorResourceLimit},
      {"emoji modifier sequences", repeat(R"(\\p{RGI_Emoji_Modifier_Sequence})", 31), kMSRPErrorResourceLimit},
      {"emoji sequence properties in the bracket form, spaced", "(?x)" + repeat("[ :RGI_Emoji:]", 60),
       kMSRPErrorResourceLimit},
      {"emoji sequence properties in the bracket form, closed after a space", "(?x)" + repeat("[:RGI_Emoji: ]", 60),
       kMSRPErrorResourceLimit},
      {"emoji sequence properties in the bracket form after an empty quote", repeat(R"([\\Q\\E:RGI_Emoji:])", 58),
       kMSRPErrorResourceLimit},
      {"emoji sequence properties with a space before the name", "(?x)" + repeat(R"(\\p {RGI_Emoji})", 60),
       kMSRPErrorResourceLimit},
      {"negated bracket properties under folding", "(?i)" + repeat("[:^blank:]", 99), kMSRPErrorResourceLimit},
      {"ranges over every code point spaced out", "(?x)(?i)" + repeat(R"([\\x00 - \\x{10FFFF}])", 45),
       kMSRPErrorResourceLimit},
      {"ranges to a surrogate pair given by code", "(?i)" + repeat(R"([\\u0000-\\uDBFF\\uDFFF])", 40),
       kMSRPErrorResourceLimit},
      {"folding turned on through an empty quote", R"((\\Q\\E?i))" + repeat(R"([\\S])", 240), kMSRPErrorResourceLimit},
      {"folding turned on after a comment", R"((?x)(#c\n?i))" + repeat(R"([\\S])", 240), kMSRPErrorResourceLimit},
      {"folding turned on after a control character", R"(\\c\\(?i))" + repeat(R"([\\S])", 240),
       kMSRPErrorResourceLimit},
      {"classes after control characters under folding", "(?i)" + repeat(R"(\\c\\[\\S])", 140), kMSRPErrorResourceLimit},
  };
  for (const TimedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = R"((2 "q" "search" (7 ")" + c.program + R"(")))";
    {
      // ICU builds the data behind a class once per process, on first use (some tens of milliseconds
      // for the tables of scripts): a first run pays that, the run measured pays for its pattern.
      MSRPRuntime first(limits);
      (void)test::runProgram(first, program);
    }
    MSRPRuntime runtime(limits);
    const double cpu = threadCPUSeconds();
    auto r = test::runProgram(runtime, program);
    const double seconds = threadCPUSeconds() - cpu;
    const MSRPText pattern = patternOf(c.program);
    const auto judged = static_cast<double>(MSRPJudgedPatternCompileMicroseconds(pattern));
    std::printf("%s: error %lld, %.3f s CPU, %lld steps, judged %.3f ms\n", c.name, static_cast<long long>(r.code()),
                seconds, static_cast<long long>(runtime.state().steps), judged / 1000);
    EXPECT_EQ(r.code(), c.code) << r.error.domain;
    if (c.code == 0) {
      EXPECT_EQ(r.number(), -1);
      // What the pattern's length costs (a quarter of the steps for 1,000 units) and little more.
      const auto units = static_cast<std::int64_t>(pattern.size());
      EXPECT_LT(runtime.state().steps, (units + 1) * kMSRPRegexStepsPerPatternUnit + limits.maxSteps / 100);
      const double compile = compileMicroseconds(pattern);
      std::printf("  compiles in %.3f ms\n", compile / 1000);
      EXPECT_LE(compile, judged * kCompileOverJudged);
    } else {
      EXPECT_LT(seconds, 0.1);
    }
  }
}

// Property classes are sized by what the character data puts in them, as the compiler builds them: a
// block by its Java name ("InGreek"), by value ("Block=Cyrillic") or in the bracket form, the script
// extensions, an age, a binary property's "No", an enumerated property's value, the names the compiler
// reads its own way ("word", "IsL", "javaValidCodePoint"); a block the compiler reads its own way is
// closed over case once, by its class. Each pattern below (under folding, where the size counts) is accepted by a run and
// judged close to what it takes: it compiles within its judged time (in an optimised build) and is
// judged at most `atMost` times what it takes. Judged as every code point, each was refused or judged
// hundreds of times its cost.
TEST(ScriptHostilePrograms, PropertyClassesAreSizedFromTheCharacterData) {
  MSRPLimits limits;
  limits.maxCPUMicroseconds = 1800000;  // the optimised build's time in every build
#if defined(NDEBUG) && !defined(PL_ALLOCATION_HOOKS)
  constexpr double kCompileOverJudged = 1;
#else
  constexpr double kCompileOverJudged = 10;  // the sanitizers' allocator serves ICU's small blocks slowly
#endif
  std::string blocks;
  for (const char* block : {"BasicLatin", "Latin-1Supplement", "LatinExtended-A", "LatinExtended-B", "IPAExtensions",
                            "Greek", "Cyrillic", "Armenian", "Hebrew", "Arabic", "Thai", "Georgian", "HangulJamo",
                            "Hiragana", "Katakana", "CJKSymbolsandPunctuation", "GeneralPunctuation"}) {
    blocks += std::string(R"(\\p{In)") + block + "}";
  }
  struct Case {
    const char* name;
    std::string pattern;  // as a program's text literal writes it
    double atMost;        // judged over what the compile takes
  };
  const std::vector<Case> cases = {
      {"17 Greek blocks in classes", "(?i)" + repeat(R"([\\p{InGreek}])", 17), 400},
      {"17 blocks and white space in one class", "(?i)^[" + blocks + R"(\\s]+$)", 400},
      {"Greek blocks bare", "(?i)" + repeat(R"(\\p{InGreek})", 17), 400},
      {"blocks by value", "(?i)" + repeat(R"([\\p{Block=Cyrillic}])", 30), 400},
      {"blocks in the bracket form", "(?i)" + repeat("[:InCyrillic:]", 30), 400},
      {"script extensions", "(?i)" + repeat(R"([\\p{scx=Grek}])", 30), 20},
      {"an age", "(?i)" + repeat(R"([\\p{Age=3.0}])", 12), 10},
      {"a line break class and a combining class by number", "(?i)" + repeat(R"([\\p{lb=AL}\\p{ccc=230}])", 20), 20},
      {"what a binary property holds, and what it does not",
       "(?i)" + repeat(R"([\\p{Alphabetic=Yes}])", 6) + repeat(R"([\\p{White_Space=No}])", 4), 20},
      {"categories the Java way, and word characters", "(?i)" + repeat(R"([\\p{IsL}\\p{IsGreek}\\p{word}])", 8), 20},
      // Not sized, but closed over case by the compiler itself, bare as in a class.
      {"Java's character classes", "(?i)" + repeat(R"(\\p{javaValidCodePoint})", 10), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = R"((2 "q" "search" (7 ")" + c.pattern + R"(")))";
    {
      MSRPRuntime first(limits);  // what ICU builds once per process is not this run's
      (void)test::runProgram(first, program);
    }
    MSRPRuntime runtime(limits);
    auto r = test::runProgram(runtime, program);
    EXPECT_EQ(r.code(), 0) << r.error.domain;
    const MSRPText pattern = patternOf(c.pattern);
    const auto judged = static_cast<double>(MSRPJudgedPatternCompileMicroseconds(pattern));
    const double compile = compileMicroseconds(pattern);
    std::printf("%s: judged %.3f ms, compiles in %.3f ms\n", c.name, judged / 1000, compile / 1000);
    EXPECT_LE(compile, judged * kCompileOverJudged);
    EXPECT_LE(judged, compile * c.atMost);
  }
}

// A compile is judged before it starts and refused when the run has not the CPU time left that it is
// judged to take, however few steps the run has spent; the same compile in a run with the time runs.
// The refused run ends before its time is spent: it only read the program and judged the pattern. What
// it may spend for that is measured beside it, by a calibration run the judge refuses outright (the
// compile judged too dear for any run of a smaller budget), and the run is left the most time that is
// still less than the compile is judged to take, well above what the calibration spent; the judge's own
// character data, read once per process, is read before either. Time spent natively (as a slow native
// call spends it) counts, and once the run's time is spent, the clock read after native work says so at
// once.
TEST(ScriptHostilePrograms, ACompileNeedsTheTimeItIsJudgedToTake) {
  MSRPLimits limits;
  limits.maxCPUMicroseconds = 200000;
  auto spend = [](MSRPRunState& state, std::int64_t microseconds) {
    while (state.cpuMicroseconds() < microseconds) {
    }
  };
  // Three negated shorthand classes under case folding: judged at about 40 ms, within the 50 ms one
  // compile of this run may take. And 142 character names, each looked up through the table of names
  // (some 15-25 ms in all): judged at about 44 ms.
  const std::string classes = R"((2 "q" "search" (7 "(?i)[\\S][\\S][\\S]")))";
  const std::string names = R"((2 "q" "search" (7 ")" + repeat(R"(\\N{AXE})", 142) + R"(")))";
  const std::string classesPattern = R"((?i)[\\S][\\S][\\S])";
  const std::string namesPattern = repeat(R"(\\N{AXE})", 142);
  // A budget whose quarter is below what either compile is judged to take: refused before any clock.
  MSRPLimits outright = limits;
  outright.maxCPUMicroseconds = 100000;
  for (const auto& [program, pattern] : {std::pair{classes, classesPattern}, std::pair{names, namesPattern}}) {
    SCOPED_TRACE(program.substr(0, 40));
    const std::int64_t judged = MSRPJudgedPatternCompileMicroseconds(patternOf(pattern));
    ASSERT_GT(judged, outright.maxCPUMicroseconds / kMSRPRegexCompilesPerRunTime);
    ASSERT_LT(judged, limits.maxCPUMicroseconds / kMSRPRegexCompilesPerRunTime);
    const auto runCPU = [&](MSRPRuntime& runtime, std::int64_t* code) {
      const std::int64_t before = runtime.state().cpuMicroseconds();
      auto r = test::runProgram(runtime, program);
      *code = r.code();
      return runtime.state().cpuMicroseconds() - before;
    };
    std::int64_t calibration = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < 3; ++i) {
      MSRPRuntime runtime(outright);
      MSRPRunStateScope installed(runtime.state());
      std::int64_t code = 0;
      calibration = std::min(calibration, runCPU(runtime, &code));
      ASSERT_EQ(code, kMSRPErrorResourceLimit);
    }
    // Less left than the compile is judged to take, by a millisecond.
    const std::int64_t left = judged - 1000;
    ASSERT_GT(left, 8 * calibration) << "the calibration run took " << calibration << " µs";
    {
      MSRPRuntime runtime(limits);
      MSRPRunStateScope installed(runtime.state());
      spend(runtime.state(), limits.maxCPUMicroseconds - left);
      const std::int64_t steps = runtime.state().steps;
      std::int64_t code = 0;
      const std::int64_t spent = runCPU(runtime, &code);
      EXPECT_EQ(code, kMSRPErrorResourceLimit);
      EXPECT_LT(spent, left) << "refused after " << spent << " µs; refused outright after " << calibration << " µs";
      EXPECT_LT(runtime.state().steps - steps, limits.maxSteps / 2);  // refused for time, not for steps
    }
    {
      MSRPRuntime runtime(limits);
      auto r = test::runProgram(runtime, program);
      EXPECT_EQ(r.code(), 0);
      EXPECT_EQ(r.number(), -1);
      // Its time is charged at the run's rate: 250 steps a microsecond.
      EXPECT_EQ(runtime.state().stepsForMicroseconds(1000), 250000);
      EXPECT_GT(runtime.state().steps, runtime.state().stepsForMicroseconds(30000));
    }
  }
  {
    MSRPRuntime runtime(limits);
    MSRPRunStateScope installed(runtime.state());
    platform::Error e;
    EXPECT_TRUE(runtime.state().checkNow(e));
    spend(runtime.state(), limits.maxCPUMicroseconds + 1);
    EXPECT_FALSE(runtime.state().checkNow(e));
    EXPECT_EQ(e.code, kMSRPErrorResourceLimit);
  }
}

// Work the step count does not see still ends: a loop its instruction and step bounds allow ends with
// error 21 once it has used the thread CPU time it is given, the next run gets its own time, and the
// same loop with the default time succeeds.
TEST(ScriptHostilePrograms, TheCPUTimeBackstopEndsARunItsStepsAllow) {
  auto loop = [](int n) {
    return R"((41 "i") (3 "i" 0) (42 (23 (15 "i") )" + std::to_string(n) +
           R"() (3 "i" (0 (15 "i") 1)) false (46 (15 "i"))) (15 "i"))";
  };
  MSRPLimits limits;
  limits.instructionLimit = 100000000;
  // Far below what the loop needs (at 250 steps a microsecond it ends well short of 10,000,000
  // instructions), with room for a trivial run's CPU time on a loaded, sanitized 2-core machine.
  limits.maxCPUMicroseconds = 20000;
  MSRPRuntime tight(limits);
  auto ended = test::runProgram(tight, loop(10000000));
  EXPECT_EQ(ended.code(), kMSRPErrorResourceLimit);
  platform::Error e;
  EXPECT_LT(tight.getInstructionCount(e), 10000000);
  tight.resetInstructionCount();
  auto next = test::runProgram(tight, R"((0 1 2))");
  EXPECT_EQ(next.code(), 0);
  EXPECT_EQ(next.number(), 3);

  limits.maxCPUMicroseconds = kMSRPDefaultCPUMicroseconds;
  MSRPRuntime roomy(limits);
  auto done = test::runProgram(roomy, loop(100000));
  EXPECT_EQ(done.code(), 0);
  EXPECT_EQ(done.number(), 100000);
}

}  // namespace
}  // namespace analytics
