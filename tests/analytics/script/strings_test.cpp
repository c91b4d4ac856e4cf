/*
 * Assembles one-line programs that call methods on string literals, runs them and compares the
 * result's text or its error number. Small helpers build the program text, and most tests pass
 * tables of such texts to expectCases, which gives each case a runtime of its own with default
 * limits. Tests about limits or about reusing a runtime build it themselves, because they must
 * choose its bounds or look at its step count after the run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "analytics/script/strings.h"
#include "tests/analytics/script/run_program.h"

namespace analytics {
namespace {

using test::expectCases;
using test::runProgram;

// A method call on a string literal: (2 "<receiver>" "<method>" (7 <args>)).
std::string call(const std::string& receiver, const std::string& method, const std::string& args = "") {
  // The receiver gets its quotes here, but the arguments are pasted in as they are: a text
  // argument must bring its own quotes, while a number or a nested expression goes in bare. Empty
  // arguments leave an empty list.
  return "(2 \"" + receiver + "\" \"" + method + "\" (7 " + args + "))";
}
// Reads the property rather than calling it; calling length as a method is error 17. Results are
// compared as text, so a length of 4 is expected as "4".
std::string lengthOf(const std::string& expression) { return "(16 " + expression + " \"length\")"; }
// The bar makes empty pieces visible: a, b, an empty piece and c give "a|b||c". One empty piece
// still joins to empty text, so cases of that kind also check the length.
std::string joined(const std::string& expression) { return "(2 " + expression + " \"join\" (7 \"|\"))"; }

const std::string kNaN = "(10 0 0)";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // one character, two code units

// The three ways of taking a part differ at odd positions. charAt gives empty text outside the
// string, substring raises negatives to 0 and swaps reversed ends (4 and 1 become 1 to 4, "bcd"),
// and slice counts negatives from the end and gives empty text for reversed ends. Fractions are
// cut, so 1.9 reads position 1. In "a", emoji, "b" the emoji fills positions 1 and 2, which puts
// "b" at 3.
TEST(ScriptStrings, PositionsCountCodeUnits) {
  expectCases({
      {call("abc", "charAt", "-1"), ""},
      {call("abc", "charAt", "3"), ""},
      {call("abc", "charAt", "1.9"), "b"},
      {call("abc", "charAt"), "a"},
      {call("abc", "charAt", kNaN), "a"},
      {lengthOf(call(kEmoji + "x", "charAt", "0")), "1"},
      // The two halves of a surrogate pair are two positions that together give the character back.
      {"(20 (0 " + call(kEmoji, "charAt", "0") + " " + call(kEmoji, "charAt", "1") + ") \"" + kEmoji + "\")", "true"},
      {call("a" + kEmoji + "b", "substring", "1 3"), kEmoji},
      {lengthOf(call("a" + kEmoji + "b", "substring", "1 2")), "1"},
      {call("a" + kEmoji + "b", "indexOf", "\"b\""), "3"},
      {call("abcdef", "substring", "4 1"), "bcd"},
      {call("abcdef", "substring", "-5 2"), "ab"},
      {call("abcdef", "substring", kNaN + " 2"), "ab"},
      {call("abcdef", "substring", "2 1e300"), "cdef"},
      {call("abcdef", "substring", "1e300 -1e300"), "abcdef"},
      {call("abcdef", "substring", "3"), "def"},
      {call("abcdef", "slice", "-3"), "def"},
      {call("abcdef", "slice", "1 -1"), "bcde"},
      {call("abcdef", "slice", "4 1"), ""},
      {call("abcdef", "slice", "-100"), "abcdef"},
      {call("abcdef", "slice", "2 1e300"), "cdef"},
      {call("abcdef", "slice"), "abcdef"},
      {call("ab", "hasOwnProperty", "\"length\""), "true"},
      {call("ab", "hasOwnProperty", "\"1\""), "true"},
      {call("ab", "hasOwnProperty", "1"), "true"},
      {call("ab", "hasOwnProperty", "\"2\""), "false"},
      {call("ab", "hasOwnProperty", "\"a\""), "false"},
      {call("ab", "hasOwnProperty", "0.5"), "false"},
      {call("ab", "hasOwnProperty"), "#9"},
      {call("abc", "charAt", "1 2"), "#9"},
      {call("abc", "slice", "1 2 3"), "#9"},
      {call("abc", "nope"), "#17"},
      {call("abc", "length"), "#17"},
      {call("abc", "charAt", "(36 1)"), "#4"},
  });
}

// An empty search text is never found by indexOf or lastIndexOf, yet replace matches it at the
// front. A missing argument acts as the text "undefined". For lastIndexOf the number is the
// highest position where a match may begin, raised to 0 when negative: from -1, "b" is still found
// at 0 in "banana" but "a" is not.
TEST(ScriptStrings, SearchingAndReplacing) {
  // Returns its three arguments as "<s@p@r>": the matched text, its position and the whole
  // receiver. For "nan" in "banana" that is "<nan@2@banana>", placed between "ba" and the last
  // "a".
  const std::string replacer = R"((51 "" (46 "s" "p" "r") (0 (0 (0 (0 "<" (15 "s")) (0 "@" (15 "p"))) "@") (0 (15 "r") ">"))))";
  expectCases({
      {call("banana", "indexOf", "\"\""), "-1"},
      {call("banana", "indexOf", "\"a\""), "1"},
      {call("banana", "indexOf", "\"a\" 2"), "3"},
      {call("banana", "indexOf", "\"a\" 10"), "-1"},
      {call("banana", "indexOf", "\"na\" -5"), "2"},
      {call("banana", "indexOf", "\"nab\""), "-1"},
      {call("aaab", "indexOf", "\"aab\""), "1"},
      {call("xundefined", "indexOf"), "1"},
      {call("banana", "lastIndexOf", "\"a\" 2"), "1"},
      {call("banana", "lastIndexOf", "\"a\""), "5"},
      {call("banana", "lastIndexOf", "\"a\" " + kNaN), "5"},
      {call("banana", "lastIndexOf", "\"a\" -1"), "-1"},
      {call("banana", "lastIndexOf", "\"b\" -1"), "0"},
      {call("banana", "lastIndexOf", "\"an\" 3"), "3"},
      {call("banana", "lastIndexOf", "\"\""), "-1"},
      {call("banana", "lastIndexOf", "\"bananas\""), "-1"},
      {call("banana", "replace", "\"a\" \"o\""), "bonana"},
      {call("abc", "replace", "\"\" \"x\""), "xabc"},
      {call("banana", "replace", "\"zz\" \"x\""), "banana"},
      {call("a$b", "replace", "\"$\" \"$&$1\""), "a$&$1b"},
      {call("a-b", "replace", "\"-\" 12"), "a12b"},
      {call("a-b", "replace", "\"-\""), "aundefinedb"},
      {call("banana", "replace", "\"nan\" " + replacer), "ba<nan@2@banana>a"},
      {call("banana", "replace", R"("a" (51 "" (46) (3 "undeclared" 1)))"), "#2"},
      {call("banana", "replace", "\"a\" \"b\" 1"), "#9"},
      // Canonically equivalent but differently encoded texts do not match: search is by code unit.
      {call("e\xCC\x81", "indexOf", "\"\xC3\xA9\""), "-1"},
  });
}

// The limit is taken as an unsigned 32-bit integer: 2.9 becomes 2, not-a-number becomes 0, -1
// wraps to 4294967295 and so cuts nothing, and 4294967296 wraps to 0. Pieces beyond the limit are
// dropped, not joined to the last one.
TEST(ScriptStrings, SplitLimitsAndPieces) {
  const std::string text = "a,b,,c";
  expectCases({
      {joined(call(text, "split", "\",\"")), "a|b||c"},
      {lengthOf(call(text, "split", "\",\"")), "4"},
      {joined(call(text, "split", "\",\" 2")), "a|b"},
      {joined(call(text, "split", "\",\" 2.9")), "a|b"},
      {lengthOf(call(text, "split", "\",\" 0")), "0"},
      {lengthOf(call(text, "split", "\",\" " + kNaN)), "0"},
      {joined(call(text, "split", "\",\" -1")), "a|b||c"},
      {lengthOf(call(text, "split", "\",\" 4294967296")), "0"},
      {joined(call(text, "split", "\"\"")), "a|,|b|,|,|c"},
      {joined(call(text, "split", "\"\" 3")), "a|,|b"},
      {joined(call(",a,", "split", "\",\"")), "|a|"},
      {joined(call(text, "split", "\",,\"")), "a,b|c"},
      {lengthOf(call(text, "split")), "1"},
      {lengthOf(call("", "split", "\",\"")), "1"},
      {joined(call("", "split", "\",\"")), ""},
      {joined(call("a1b1", "split", "1")), "a|b|"},
  });
}

TEST(ScriptStrings, CaseMappingTrimAndConcat) {
  // Some literals are split in two because a hex escape takes in every hex digit after it; without
  // the break, the "e" or "B" that follows would become part of the escape.
  expectCases({
      {call("\xC3\x9F", "toUpperCase"), "SS"},
      {call("stra\xC3\x9F" "e", "toUpperCase"), "STRASSE"},
      {call("\xC3\x80" "B\xC4\xB0", "toLowerCase"), "\xC3\xA0" "bi\xCC\x87"},
      {call("Ab", "toLocaleLowerCase"), "ab"},
      {call("Ab", "toLocaleUpperCase"), "AB"},
      {call("", "toUpperCase"), ""},
      {call("ab", "toUpperCase", "1"), "#9"},
      {call("ab", "toString"), "ab"},
      {call("\xC2\xA0 x y\\n", "trim"), "x y"},
      {call("\t\xE2\x80\x83x\xC2\x85\r", "trim"), "x"},
      // A zero-width no-break space is not white space here.
      {lengthOf(call("\xEF\xBB\xBFx", "trim")), "2"},
      {call(" \\n", "trim"), ""},
      {call("a", "concat", "1 (45) (44) true (7 2 3)"), "a1nullundefinedtrue2,3"},
      {call("a", "concat"), "a"},
      {call("a", "concat", "(36 1)"), "#5"},
  });
}

// A match result holds just the whole match, without groups, so "a(a)" gives length 1. A dot does
// not match a newline, ^ matches only at the start of the text, and case counts.
TEST(ScriptStrings, RegularExpressions) {
  expectCases({
      {call("baaad", "match", "\"a+\""), "aaa"},
      {lengthOf(call("baaad", "match", "\"a(a)\"")), "1"},
      {call("baaad", "match", "\"x\""), "null"},
      {lengthOf(call("baaad", "match")), "1"},
      {call("baaad", "match", "\"\""), ""},
      {call("ab\\ncd", "match", "\"b.c\""), "null"},
      {call("ab\\ncd", "match", "\"^cd\""), "null"},
      {call("ab", "match", "\"B\""), "null"},
      {call("baaad", "search", "\"a+\""), "1"},
      {call("baaad", "search", "\"x\""), "-1"},
      {call("baaad", "search", "\"\""), "0"},
      {call("is undefined", "search"), "3"},
      {call("abc", "match", "\"a\" 1"), "#9"},
  });
  // An unclosed bracket cannot be compiled. The error comes under the regular-expression domain,
  // so the exact code is left open and just has to be non-zero.
  for (const char* method : {"match", "search"}) {
    auto r = runProgram(call("abc", method, "\"[\""));
    EXPECT_EQ(r.error.domain, kMSRPRegexErrorDomain) << method;
    EXPECT_NE(r.error.code, 0) << method;
  }
  // Patterns longer than the bound are refused without compiling.
  std::string longPattern(1001, 'a');
  // The bound is inclusive: 1001 units are refused, while 1000 are compiled and simply find
  // nothing in "aaa".
  expectCases({{call("aaa", "search", "\"" + longPattern + "\""), "#22"},
               {call("aaa", "search", "\"" + longPattern.substr(1) + "\""), "-1"}});
}

// The nested repeats can divide 30 letters "a" in about 2^29 ways, and each fails at the final
// "b", so this match would run practically without end unless stopped.
TEST(ScriptStrings, RunawayMatchStopsAndTheNextRunWorks) {
  MSRPRuntime runtime;
  std::string subject(30, 'a');
  subject += 'b';
  auto started = std::chrono::steady_clock::now();
  auto runaway = runProgram(runtime, call(subject, "match", "\"(a+)+$\""));
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(runaway.code(), kMSRPErrorRegexLimit);
  EXPECT_EQ(runaway.error.domain, kMSRPixieErrorDomain);
  std::printf("runaway match stopped after %.1f ms\n", elapsed);
  // The same runtime is used again, to show that a stopped match leaves nothing behind that spoils
  // the next one.
  runtime.resetInstructionCount();
  auto next = runProgram(runtime, call(subject, "match", "\"a+b\""));
  EXPECT_EQ(next.code(), 0);
  EXPECT_EQ(next.text(), subject);
}

TEST(ScriptStrings, MatchTicksSpendTheRunsWorkBudget) {
  // Each tick costs 10,000 steps: with a budget of the compilation and five ticks a slow match ends
  // long before its own time limit, with the regular-expression error.
  MSRPLimits limits;
  limits.maxSteps = 7 * kMSRPRegexStepsPerPatternUnit + 5 * kMSRPRegexStepsPerTick;  // 6 units, plus one
  MSRPRuntime runtime(limits);
  std::string subject(30, 'a');
  subject += 'b';
  auto r = runProgram(runtime, call(subject, "search", "\"(a+)+$\""));
  EXPECT_EQ(r.code(), kMSRPErrorRegexLimit);
  // Going over the budget shows that steps, not time, ended the match. The upper bound of two
  // ticks, 20,000 steps, shows that it stopped soon after.
  EXPECT_GT(runtime.state().steps, limits.maxSteps);
  EXPECT_LE(runtime.state().steps, limits.maxSteps + 2 * kMSRPRegexStepsPerTick);
}

TEST(ScriptStrings, GrowingResultsStayWithinTheTextAndSlotBounds) {
  MSRPLimits limits;
  limits.maxTextUnits = 12;  // method names are texts too: "toUpperCase" has 11 units
  limits.maxArraySlots = 3;
  const std::string sharpS = "\xC3\x9F";
  // Both bounds are inclusive. Joining 6 and 6 units gives 12 and passes, while 6+5+1+1 is 13 and
  // fails. Six sharp s grow to 12 units, seven to 14. Replacing one unit of 12 by two gives 13,
  // one of 10 by three gives 12. Four pieces exceed three slots unless the split limit stops at
  // three.
  struct Case {
    std::string program;
    std::int64_t code;
  } cases[] = {
      {call("abcdef", "concat", "\"ghijkl\""), 0},
      {call("abcdef", "concat", "\"ghijk\" \"l\" \"m\""), 21},
      {call(sharpS + sharpS + sharpS + sharpS + sharpS + sharpS, "toUpperCase"), 0},
      {call(sharpS + sharpS + sharpS + sharpS + sharpS + sharpS + sharpS, "toUpperCase"), 21},
      {call("abcdefghijkl", "replace", "\"a\" \"ab\""), 21},
      {call("abcdefghij", "replace", "\"a\" \"abc\""), 0},
      {call("a,b,c", "split", "\",\""), 0},
      {call("a,b,c,d", "split", "\",\""), 21},
      {call("a,b,c,d", "split", "\",\" 3"), 0},
      {call("abcd", "split", "\"\""), 21},
  };
  for (const auto& c : cases) {
    // A new runtime for each case keeps the work of one from counting against the next.
    MSRPRuntime runtime(limits);
    auto r = runProgram(runtime, c.program);
    EXPECT_EQ(r.code(), c.code) << c.program;
  }
}

}  // namespace
}  // namespace analytics
