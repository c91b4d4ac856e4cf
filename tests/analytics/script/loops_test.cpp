#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/analytics/script/run_program.h"

namespace analytics {
namespace {

using test::expectCases;
using test::runProgram;

// "s" collects "<item>;" per pass; "h" is ["a", hole, "c"] with the named property "name".
const std::string kItems = R"((41 "s") (3 "s" "") (41 "x")
  (52 "h" (7 "a")) (43 (15 "h") 2 "c") (43 (15 "h") "name" 1) )";
const std::string kCollect = R"((46 (3 "s" (0 (0 (15 "s") (15 "x")) ";"))))";

std::string loop(const std::string& opcode, const std::string& iterable) {
  return "(" + opcode + " \"x\" " + iterable + " " + kCollect + ") (15 \"s\")";
}

TEST(ScriptLoops, KeyAndValueLoopsVisitTheirItems) {
  for (const char* flavour : {"47", "54", "55"}) {
    expectCases({{loop(flavour, "\"ab\""), "0;1;"},
                 {loop(flavour, "(15 \"h\")"), "name;0;2;"},
                 {loop(flavour, "(8 \"p\" 1 \"q\" 2)"), "p;q;"},
                 {loop(flavour, "(51 \"f\" (46))"), ""},
                 {loop(flavour, "12"), ""},
                 {loop(flavour, "(45)"), ""},
                 {"(" + std::string(flavour) + " \"x\" 12 5)", "#10"},
                 {"(" + std::string(flavour) + " \"x\" \"ab\")", "#9"}},
                kItems);
  }
  for (const char* flavour : {"64", "65", "66"}) {
    expectCases({{loop(flavour, "\"ab\""), "a;b;"},
                 // A surrogate pair is two code units, each its own item.
                 {"(" + std::string(flavour) + " \"x\" \"\xF0\x9F\x98\x80\" " + kCollect +
                      ") (16 (15 \"s\") \"length\")",
                  "4"},
                 {loop(flavour, "(15 \"h\")"), "a;undefined;c;"},
                 {loop(flavour, "\"\""), ""},
                 {loop(flavour, "12"), "#16"},
                 {loop(flavour, "(8 \"p\" 1)"), "#16"},
                 {loop(flavour, "(44)"), "#16"},
                 {"(" + std::string(flavour) + " \"x\" \"ab\" \"body\")", "#10"},
                 {"(" + std::string(flavour) + " \"x\" \"ab\" (46) 1)", "#9"}},
                kItems);
  }
}

TEST(ScriptLoops, EachFlavourBindsThePassVariable) {
  // A closure made in each pass reads "x" after the loop: per-pass scopes keep their own item, the
  // assigning flavour shares one variable. "outer" tells whether the loop wrote the enclosing "x".
  const std::string closures = R"((41 "x") (3 "x" "start") (52 "fs" (7))
    (OP "x" (7 1 2 3) (46 (2 (15 "fs") "push" (7 (51 "" (46) (15 "x"))))))
    (0 (0 (2 (2 (15 "fs") "map" (7 (51 "" (46 "f") (f)))) "join" (7 ",")) " outer=") (15 "x")))";
  struct Case {
    const char* opcode;
    const char* result;
  } cases[] = {{"64", "3,3,3 outer=3"},     {"65", "1,2,3 outer=start"}, {"66", "1,2,3 outer=start"},
               {"47", "2,2,2 outer=2"},     {"54", "0,1,2 outer=start"}, {"55", "0,1,2 outer=start"}};
  for (const auto& c : cases) {
    std::string program = closures;
    program.replace(program.find("OP"), 2, c.opcode);
    expectCases({{program, c.result}});
  }
  // The assigning flavour without an enclosing variable declares it in the loop's scope.
  expectCases({{R"((64 "fresh" (7 1 2) (46)) (15 "fresh"))", "2"}});
  // A constant per pass ignores assignment; a variable per pass takes it for that pass only.
  expectCases({{R"((41 "s") (3 "s" "") (65 "x" (7 1 2) (46 (3 "x" 9) (3 "s" (0 (15 "s") (15 "x"))))) (15 "s"))", "12"},
               {R"((41 "s") (3 "s" "") (66 "x" (7 1 2) (46 (3 "x" 9) (3 "s" (0 (15 "s") (15 "x"))))) (15 "s"))", "99"}});
}

TEST(ScriptLoops, ItemsAndBodyAreFixedBeforeTheFirstPass) {
  expectCases({
      // Pushed elements are not visited; popped ones still are, with their captured value.
      {R"((52 "a" (7 1 2 3)) (41 "s") (3 "s" "")
          (66 "x" (15 "a") (46 (2 (15 "a") "push" (7 9)) (3 "s" (0 (15 "s") (15 "x")))))
          (0 (0 (15 "s") " ") (16 (15 "a") "length")))",
       "123 6"},
      {R"((52 "a" (7 1 2 3)) (41 "s") (3 "s" "")
          (66 "x" (15 "a") (46 (2 (15 "a") "pop" (7)) (3 "s" (0 (15 "s") (15 "x"))))) (15 "s"))",
       "123"},
      {R"((52 "a" (7 1 2 3)) (41 "s") (3 "s" "")
          (55 "k" (15 "a") (46 (2 (15 "a") "push" (7 9)) (3 "s" (0 (15 "s") (15 "k"))))) (15 "s"))",
       "012"},
      {R"((52 "m" (8 "p" 1)) (41 "s") (3 "s" "")
          (55 "k" (15 "m") (46 (43 (15 "m") "q" 2) (3 "s" (0 (15 "s") (15 "k"))))) (15 "s"))",
       "p"},
      // The body array changed during the loop: the copy taken before the first pass runs.
      // (the first statement replaces the second in the array; the copy still runs the second).
      {R"((41 "body") (41 "n") (3 "n" 0)
          (3 "body" (46 (43 (15 "body") 1 (46)) (3 "n" (0 (15 "n") 1))))
          (66 "x" (7 1 2 3) (15 "body")) (15 "n"))",
       "3"},
  });
}

TEST(ScriptLoops, CountedLoopCopiesItsVariablesPerPass) {
  const std::string setup = R"((41 "i") (3 "i" 0) (41 "n") (3 "n" 0) (52 "fs" (7)) )";
  expectCases({
      // Three passes; the enclosing "i" keeps its start value; the first pass's closure sees 0.
      {R"((63 (46 "i") (23 (15 "i") 3) (3 "i" (0 (15 "i") 1))
            (46 (3 "n" (0 (15 "n") 1)) (2 (15 "fs") "push" (7 (51 "" (46) (15 "i"))))))
          (0 (0 (0 (0 (15 "n") " ") (15 "i")) " ") (2 (2 (15 "fs") "map" (7 (51 "" (46 "f") (f)))) "join" (7 ","))))",
       "3 0 0,1,2"},
      // A continue skips to the update; a break ends the loop.
      {R"((63 (46 "i") (23 (15 "i") 5) (3 "i" (0 (15 "i") 1))
            (46 (22 (20 (15 "i") 1) (46 (6))) (22 (20 (15 "i") 3) (46 (4))) (3 "n" (0 (15 "n") (15 "i")))))
          (15 "n"))",
       "2"},
      // An undeclared loop variable starts undefined; the body may declare its own.
      {R"((63 (46 "j") (28 (15 "j")) (3 "j" 1) (46 (3 "n" (0 (15 "n") 1)))) (15 "n"))", "1"},
      {R"((63 1 true 0 (46)))", "#10"},
      {R"((63 (46 "i") true 0 5))", "#10"},
      {R"((63 (46 "i") true 0))", "#9"},
      {R"((63 (46 "i") (undefinedFunction) 0 (46)))", "undefined"},
      {R"((63 (46 "i") (36 1) 0 (46)))", "#3"},
  }, setup);
}

TEST(ScriptLoops, ConditionLoopRunsInTheCurrentScope) {
  const std::string setup = R"((41 "n") (3 "n" 0) )";
  expectCases({
      {R"((42 false 0 true (46 (3 "n" (0 (15 "n") 1)))) (15 "n"))", "1"},
      {R"((42 false 0 false (46 (3 "n" (0 (15 "n") 1)))) (15 "n"))", "0"},
      {R"((42 (23 (15 "n") 5) (3 "n" (0 (15 "n") 1)) false (46)) (15 "n"))", "5"},
      // The update runs after each pass, not after the run-first pass.
      {R"((41 "u") (3 "u" 0) (42 (23 (15 "n") 3) (3 "u" (0 (15 "u") 1)) true (46 (3 "n" (0 (15 "n") 1))))
          (0 (0 (15 "n") ",") (15 "u")))",
       "3,2"},
      // Declarations of the body persist after the loop.
      {R"((42 (23 (15 "n") 2) (3 "n" (0 (15 "n") 1)) false (46 (41 "inner") (3 "inner" 7))) (15 "inner"))", "7"},
      {R"((42 true 0 false (46 (22 (20 (15 "n") 4) (46 (4))) (3 "n" (0 (15 "n") 1)))) (15 "n"))", "4"},
      {R"((42 (36 1) 0 false (46)))", "#3"},
      {R"((42 true 0 false 1))", "#10"},
      {R"((42 true 0 (46)))", "#9"},
  }, setup);
}

TEST(ScriptLoops, ReturnLeavesTheLoopAndTheFunction) {
  const char* loops[] = {
      R"((64 "x" (7 1 2 3) BODY))",
      R"((65 "x" (7 1 2 3) BODY))",
      R"((66 "x" (7 1 2 3) BODY))",
      R"((41 "x") (3 "x" 0) (63 (46 "x") true (3 "x" (0 (15 "x") 1)) BODY))",
      R"((41 "x") (3 "x" 0) (42 true (3 "x" (0 (15 "x") 1)) false BODY))",
  };
  for (const char* l : loops) {
    std::string inner = l;
    inner.replace(inner.find("BODY"), 4, R"((46 (22 (20 (15 "x") 2) (46 (36 (0 "got " (15 "x"))))) (3 "after" 1)))");
    expectCases({{"(41 \"after\") (3 \"after\" 0) (50 \"f\" (46) " + inner + " \"fell through\") (0 (f) (15 \"after\"))",
                  "got 21"}});
  }
  // A return marker at the top of a loop outside any function is the loop's result.
  auto r = runProgram(R"((66 "x" (7 1 2) (46 (36 (15 "x")))))");
  ASSERT_EQ(r.code(), 0);
  auto control = MSRPAs<MSRPControlValue>(r.value);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->type, MSRPControlValue::Type::Return);
}

// A condition loop of `passes` passes whose body is `body`; "i" counts the passes.
std::string countedWhile(std::int64_t passes, const std::string& body) {
  return R"((41 "i") (3 "i" 0) (42 (23 (15 "i") )" + std::to_string(passes) +
         R"() (3 "i" (0 (15 "i") 1)) false (46 )" + body + ")) ";
}

std::int32_t evaluationsOf(const std::string& program) {
  MSRPRuntime runtime;
  auto r = runProgram(runtime, program);
  EXPECT_EQ(r.code(), 0) << program;
  platform::Error e;
  return runtime.getInstructionCount(e);
}

TEST(ScriptLoops, TheMillionthEvaluationPassesAndTheNextFails) {
  const std::string bodies[] = {
      R"((0 1 2))",
      // The counter is native: a script variable of its name changes nothing.
      R"((41 "runtime.counter") (3 "runtime.counter" 0))",
      R"((53 (52 "runtime.counter" -5)))",
  };
  for (const std::string& body : bodies) {
    std::int32_t ten = evaluationsOf(countedWhile(10, body));
    std::int32_t eleven = evaluationsOf(countedWhile(11, body));
    std::int64_t perPass = eleven - ten;
    std::int64_t fixed = ten - 10 * perPass;
    std::int64_t passes = (1000000 - fixed) / perPass;
    std::int64_t padding = 1000000 - fixed - passes * perPass;
    std::string program = countedWhile(passes, body);
    for (std::int64_t k = 0; k < padding; ++k) program += "1 ";
    MSRPRuntime runtime;
    auto exact = runProgram(runtime, program);
    EXPECT_EQ(exact.code(), 0) << body;
    platform::Error e;
    EXPECT_EQ(runtime.getInstructionCount(e), 1000000) << body;
    // The next evaluation of the same run fails.
    auto over = runProgram(runtime, "1");
    EXPECT_EQ(over.code(), 18) << body;
  }
  // A loop that never ends stops at the limit.
  MSRPRuntime runtime;
  auto endless = runProgram(runtime, R"((42 true 0 false (46 (41 "v"))))");
  EXPECT_EQ(endless.code(), 18);
}

}  // namespace
}  // namespace analytics
