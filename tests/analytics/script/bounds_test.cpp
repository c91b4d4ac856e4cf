#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/analytics/script/run_program.h"

namespace analytics {
namespace {

MSRPLimits withInstructionLimit(std::int64_t n) {
  MSRPLimits limits;
  limits.instructionLimit = n;
  return limits;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ScriptBounds, InstructionLimitCountsEveryEvaluation) {
  const int n = 40;
  struct Case {
    const char* name;
    std::string prefix;  // statements run first; each string counts its evaluations
    int prefixEvaluations;
  } cases[] = {
      {"literals", "", 0},
      // The counter is native: a script variable of that name, reset or shadowed, changes nothing.
      {"assigns", "(41 \"runtime.counter\") (3 \"runtime.counter\" 0) (3 \"runtime.counter\" 0) ", 2 + 3 + 3},
      {"shadows", "(52 \"runtime.counter\" 0) ", 3},
  };
  for (const auto& c : cases) {
    int literals = n - c.prefixEvaluations;
    {
      MSRPRuntime runtime(withInstructionLimit(n));
      auto r = test::runProgram(runtime, c.prefix + repeat("1 ", literals));
      EXPECT_EQ(r.code(), 0) << c.name;
      platform::Error e;
      EXPECT_EQ(runtime.getInstructionCount(e), n) << c.name;
    }
    {
      MSRPRuntime runtime(withInstructionLimit(n));
      auto r = test::runProgram(runtime, c.prefix + repeat("1 ", literals + 1));
      EXPECT_EQ(r.code(), 18) << c.name;
      // After a reset the same number passes again.
      runtime.resetInstructionCount();
      platform::Error e;
      EXPECT_EQ(runtime.getInstructionCount(e), 0);
      auto again = test::runProgram(runtime, repeat("1 ", n));
      EXPECT_EQ(again.code(), 0) << c.name;
    }
  }
  // An endless loop through a self-quoting case body ends at the limit too.
  MSRPRuntime runtime(withInstructionLimit(1000));
  auto r = test::runProgram(runtime, R"((50 "f" (46 "x") (f (0 (15 "x") 1))) (f 0))");
  EXPECT_TRUE(r.code() == 18 || r.code() == 19) << r.code();
}

TEST(ScriptBounds, JoiningAndSlicingALargeArrayEndsWithResourceError) {
  // 2^16 slots by doubling, topped up to the slot bound, then a callback over 1000 passes that joins
  // and slices the whole array each time: ended by the work or memory bound, far below the limit.
  MSRPRuntime runtime;
  std::string build = R"((41 "a") (3 "a" (7 1)))" + repeat(R"((3 "a" (2 (15 "a") "concat" (7 (15 "a")))))", 16) +
                      R"((3 "a" (2 (15 "a") "concat" (7 (2 (15 "a") "slice" (7 0 34464))))) (16 (15 "a") "length"))";
  auto size = test::runProgram(runtime, build);
  ASSERT_EQ(size.code(), 0);
  EXPECT_EQ(size.number(), 100000);
  // One more slot is over the bound.
  auto over = test::runProgram(runtime, R"((2 (15 "a") "push" (7 1)))");
  EXPECT_EQ(over.code(), 21);
  // 1000 passes from a reduce over an array of 1000 present slots.
  runtime.resetInstructionCount();
  auto loop = test::runProgram(runtime, R"(
    (52 "passes" (2 (2 (15 "a") "slice" (7 0 1000)) "map" (7 (51 "" (46) 0))))
    (52 "kept" (7))
    (2 (15 "passes") "forEach" (7 (51 "" (46)
        (2 (15 "kept") "push" (7 (2 (15 "a") "join" (7 "-"))))
        (2 (15 "kept") "push" (7 (2 (15 "a") "slice" (7)))))))
  )");
  EXPECT_EQ(loop.code(), 21);
  platform::Error e;
  EXPECT_LT(runtime.getInstructionCount(e), 100000);
}

TEST(ScriptBounds, DoubledStringsEndWithResourceError) {
  MSRPRuntime runtime;
  auto r = test::runProgram(runtime, R"((41 "s") (3 "s" "x") (52 "kept" (7)))" +
                                         repeat(R"((2 (15 "kept") "push" (7 (3 "s" (0 (15 "s") (15 "s"))))))", 40));
  EXPECT_EQ(r.code(), 21);
  platform::Error e;
  EXPECT_LT(runtime.getInstructionCount(e), 1000);
  auto length = test::runProgram(runtime, R"((16 (15 "s") "length"))");
  EXPECT_EQ(length.number(), 1048576);  // the last text within the bound
}

std::string nested(int depth) {
  std::string s = "1";
  for (int i = 1; i < depth; ++i) s = "(34 " + s + ")";
  return s;
}

TEST(ScriptBounds, TreeDepthIsCheckedBeforeAnythingRuns) {
  MSRPRuntime runtime;
  auto ok = test::runProgram(runtime, nested(128));
  EXPECT_EQ(ok.code(), 0);
  EXPECT_EQ(ok.number(), 1);
  runtime.resetInstructionCount();
  auto deep = test::runProgram(runtime, nested(129));
  EXPECT_EQ(deep.code(), 20);
  platform::Error e;
  EXPECT_EQ(runtime.getInstructionCount(e), 0);
}

// Records the deepest stack address and evaluation depth reached.
class StackProbe final : public MSRPFunctionValue {
 public:
  StackProbe() : MSRPFunctionValue(u"probe", {}, {}, nullptr) {}
  MSRPValue invokeWithEvaluatedArguments(const MSRPValues&, platform::Error&) override {
    char here = 0;
    auto address = reinterpret_cast<std::uintptr_t>(&here);
    if (address < lowest) lowest = address;
    if (MSRPCurrentRunState().evaluationDepth > deepest) deepest = MSRPCurrentRunState().evaluationDepth;
    return MSRPUndefined();
  }
  std::uintptr_t lowest = UINTPTR_MAX;
  int deepest = 0;
};

TEST(ScriptBounds, UnboundedRecursionEndsWithDepthErrorWithinAQuarterOfTheStack) {
  MSRPRuntime runtime;
  auto probe = std::make_shared<StackProbe>();
  platform::Error e;
  runtime.globalScope()->addValue(u"probe", probe, e);
  char top = 0;
  auto r = test::runProgram(runtime, R"((50 "f" (46) (probe) (f)) (f))");
  EXPECT_EQ(r.code(), 19);
  EXPECT_GE(probe->deepest, 500);
  auto used = reinterpret_cast<std::uintptr_t>(&top) - probe->lowest;
  std::printf("stack used by %d evaluation levels: %zu bytes\n", probe->deepest, static_cast<std::size_t>(used));
  // Worker threads have 8 MiB stacks here; 512 levels must fit in a quarter of one.
  EXPECT_LT(used, 2u * 1024 * 1024);
}

TEST(ScriptBounds, SelfContainingValuesEndWithNestingError) {
  MSRPRuntime runtime;
  auto array = test::runProgram(runtime, R"((52 "a" (7 1)) (43 (15 "a") 1 (15 "a")) (2 (15 "a") "join" (7)))");
  EXPECT_EQ(array.code(), 20);
  auto text = test::runProgram(runtime, R"((0 "" (15 "a")))");
  EXPECT_EQ(text.code(), 20);
  auto map = test::runProgram(runtime, R"((52 "m" (8)) (43 (15 "m") "self" (15 "m")) (52 "n" (8)) (43 (15 "n") "self" (15 "n")))");
  ASSERT_EQ(map.code(), 0);
  MSRPRunStateScope installed(runtime.state());
  platform::Error e;
  auto m = runtime.globalScope()->valueForName(u"m");
  auto n = runtime.globalScope()->valueForName(u"n");
  EXPECT_FALSE(m->isEqualToRuntimeValue(n));  // ends instead of recursing
  EXPECT_TRUE(m->isEqualToRuntimeValue(m));
  (void)MSRPRuntimeEntityConverter::objectFromRuntimeValue(m, e);
  EXPECT_EQ(e.code, 20);
}

}  // namespace
}  // namespace analytics
