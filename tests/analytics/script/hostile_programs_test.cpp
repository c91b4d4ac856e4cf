// Hostile programs against the bounds that hold across runs and the costs of single operations: each
// ends with the runtime's error within the stated time and memory, and the next event still runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "analytics/script/editing.h"
#include "tests/analytics/script/run_program.h"

namespace analytics {
namespace {

using platform::Value;
using Clock = std::chrono::steady_clock;

const std::string kPrelude = R"((52 "reg" (require "internal.registerCallback")) )";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `s` holds 2^19 code units (1 MiB of text), made by doubling.
const std::string kMegabyteText = R"((41 "s") (3 "s" "x"))" + repeat(R"((3 "s" (0 (15 "s") (15 "s"))))", 19);

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

MSRPEvent event(int i) { return MSRPEvent{"e", static_cast<double>(i), platform::Dictionary{}}; }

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
  auto start = Clock::now();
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
  double seconds = secondsSince(start);
  std::printf("12 events against the kept-state bound: %.2f s\n", seconds);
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
    auto start = Clock::now();
    auto r = test::runProgram(runtime, c.build);
    EXPECT_EQ(r.code(), kMSRPErrorNestingDepth) << c.name;
    platform::Error e;
    EXPECT_LT(runtime.getInstructionCount(e), 20000) << c.name;  // ended at the bound, not by the loop
    EXPECT_LT(secondsSince(start), 2.0) << c.name;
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
  // A pattern of negated Unicode property classes under "(?i)", among the slowest to compile (about
  // 1,000 units, a few hundred milliseconds).
  const std::string slow = "(?i)" + repeat(R"([^\\p{L}])", 110);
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
    auto start = Clock::now();
    auto r = test::runProgram(runtime, c.program);
    double seconds = secondsSince(start);
    std::printf("%s: %.2f s\n", c.name, seconds);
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
    auto start = Clock::now();
    auto r = test::runProgram(runtime, setup + loop + c.body + "))");
    double seconds = secondsSince(start);
    platform::Error e;
    std::printf("%s: %.2f s, %d evaluations\n", c.name, seconds, runtime.getInstructionCount(e));
    EXPECT_EQ(r.code(), kMSRPErrorResourceLimit) << c.name << " " << r.error.domain;
    EXPECT_LT(runtime.getInstructionCount(e), 20000) << c.name;
    EXPECT_LT(seconds, 10.0) << c.name;
  }
}

}  // namespace
}  // namespace analytics
