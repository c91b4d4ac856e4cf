/*
 * Pins down how script arrays behave, with small programs whose final value is compared as text.
 * Most tests are tables run by one helper, which expects either a result or a script error number.
 * Longer cases put a shared setup in front of their own instructions. Where state has to outlast a
 * program, a runtime is passed in explicitly and used for both runs.
 */
#include <gtest/gtest.h>

#include "tests/analytics/script/run_program.h"

namespace analytics {
namespace {

using test::runProgram;

// Both members are borrowed pointers. Cases built from a temporary string work because the
// temporary lives until the enclosing expectAll call has finished; storing such a table in a
// variable first would leave the pointers dangling.
struct Case {
  const char* program;
  const char* result;  // text of the result; "#N" for script error N
};

void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = runProgram(c.program);
    // For "#11" the number after the sign, 11, must be the error code. An empty expected text is
    // no error case: its first character is the terminator, so it goes to the other branch and
    // must match exactly.
    if (c.result[0] == '#') {
      EXPECT_EQ(r.code(), std::stoi(c.result + 1)) << c.program;
    } else {
      EXPECT_EQ(r.code(), 0) << c.program;
      EXPECT_EQ(r.text(), c.result) << c.program;
    }
  }
}

// "a" is [1, 2, 3]; "h" is [1, hole, 3] (index 1 deleted); "w" has holes 0-4 and "v" at 5; "cb" counts
// its calls in "calls".
const std::string kSetup = R"((52 "a" (7 1 2 3)) (52 "h" (7 1 2 3)) (2 (15 "h") "splice" (7 1 1))
  (2 (15 "h") "splice" (7 1 0 0)) (43 (15 "h") 1 (44)) (52 "w" (7)) (43 (15 "w") 5 "v")
  (41 "calls") (3 "calls" 0) (52 "cb" (51 "" (46 "x" "i") (3 "calls" (0 (15 "calls") 1)) (15 "x"))) )";

// The value of the last instruction is the program's result, so the setup goes in front and the
// body decides what is compared.
std::string with(const std::string& body) { return kSetup + body; }

TEST(ScriptArrays, IndexLengthAndHoles) {
  // An index may be a number or a numeric string, so "1.0" reaches index 1, while 1.5 finds
  // nothing. Setting the length accepts "3" but gives error 11 for 1.5, -1 and "x"; a huge index
  // gives error 21. Holes join as empty text: with only index 5 set, five commas come before "v".
  expectAll({
      {"(52 \"x\" (7)) (43 (15 \"x\") 5 \"v\") (16 (15 \"x\") \"length\")", "6"},
      {"(52 \"x\" (7)) (43 (15 \"x\") 5 \"v\") (2 (15 \"x\") \"join\" (7))", ",,,,,v"},
      {"(52 \"x\" (7 1 2 3 4 5)) (43 (15 \"x\") \"length\" 2) (15 \"x\")", "1,2"},
      {"(52 \"x\" (7 1 2 3 4 5)) (43 (15 \"x\") \"length\" \"3\") (15 \"x\")", "1,2,3"},
      {"(52 \"x\" (7 1 2)) (43 (15 \"x\") \"length\" 1.5)", "#11"},
      {"(52 \"x\" (7 1 2)) (43 (15 \"x\") \"length\" -1)", "#11"},
      {"(52 \"x\" (7 1 2)) (43 (15 \"x\") \"length\" \"x\")", "#11"},
      {"(52 \"x\" (7 1 2)) (43 (15 \"x\") \"1.0\" 9) (15 \"x\")", "1,9"},
      {"(16 (7 1 2) \"1.0\")", "2"},
      {"(16 (7 1 2) 1.5)", "undefined"},
      {"(52 \"x\" (7 1 2)) (43 (15 \"x\") \"name\" 9) (16 (15 \"x\") \"name\")", "9"},
      {"(52 \"x\" (7 1 2)) (43 (15 \"x\") 1e9 9)", "#21"},
      {"(2 (7 1) \"nope\" (7))", "#17"},
      {"(52 \"x\" (7 1)) (43 (15 \"x\") \"f\" 1) (2 (15 \"x\") \"f\" (7))", "#17"},
      {"(52 \"x\" (7 1)) (43 (15 \"x\") \"f\" (51 \"\" (46) 7)) (2 (15 \"x\") \"f\" (7))", "7"},
      {"(0 (7) 1)", "1"},
      {"(27 (7 5))", "-5"},
      {"(27 (7 5 6))", "NaN"},
      {"(2 (7 1 (45) (44) 2) \"join\" (7 (45)))", "12"},
      {"(2 (7 1 2 3) \"join\" (7 (44)))", "123"},
      {"(2 (7 1 2 3) \"join\" (7))", "1,2,3"},
  });
  // "length" = 1e9: error 21 and the array unchanged.
  MSRPRuntime runtime;
  auto r = test::runProgram(runtime, R"((52 "x" (7 1 2)) (43 (15 "x") "length" 1e9))");
  EXPECT_EQ(r.code(), 21);
  // Reads x in a second run on the same runtime. The length is still 2, so the failed assignment
  // changed nothing.
  EXPECT_EQ(test::runProgram(runtime, R"((16 (15 "x") "length"))").number(), 2);
}

TEST(ScriptArrays, CallbacksSkipHoles) {
  // With no start value, reduce begins with the first element present: "w" holds just "v", which
  // is returned as it is. If nothing is present, the result is error 8, even when the length is
  // not zero; a start value avoids that. A missing callback is error 9 and one that can't be
  // called is error 10. In the push case the callback runs twice, for the two original elements,
  // and so adds two zeros.
  expectAll({
      {with("(2 (15 \"w\") \"forEach\" (7 (15 \"cb\"))) (15 \"calls\")").c_str(), "1"},
      {with("(2 (7 1 2 3) \"map\" (7 (51 \"\" (46 \"x\") (26 (15 \"x\") 2))))").c_str(), "2,4,6"},
      // A trailing hole: the result ends at the last visited index.
      {with("(52 \"t\" (7 1 2 3)) (43 (15 \"t\") \"length\" 2) (43 (15 \"t\") \"length\" 3)"
            "(16 (2 (15 \"t\") \"map\" (7 (15 \"cb\"))) \"length\")").c_str(), "2"},
      {with("(2 (15 \"w\") \"reduce\" (7 (51 \"\" (46 \"acc\" \"x\") (0 (15 \"acc\") (15 \"x\")))))").c_str(), "v"},
      {"(2 (7) \"reduce\" (7 (51 \"\" (46))))", "#8"},
      {"(52 \"x\" (7)) (43 (15 \"x\") 3 1) (2 (15 \"x\") \"pop\" (7)) (2 (15 \"x\") \"reduce\" (7 (51 \"\" (46))))", "#8"},
      {"(2 (7) \"reduce\" (7 (51 \"\" (46)) 0))", "0"},
      {"(2 (7 \"a\" \"b\" \"c\") \"reduceRight\" (7 (51 \"\" (46 \"acc\" \"x\") (0 (15 \"acc\") (15 \"x\")))))", "cba"},
      {"(2 (7 1) \"reduce\" (7 1))", "#10"},
      {"(2 (7 1) \"reduce\" (7))", "#9"},
      {"(2 (7) \"every\" (7 (51 \"\" (46) false)))", "true"},
      {"(2 (7) \"some\" (7 (51 \"\" (46) true)))", "false"},
      {"(2 (7 1 2 3) \"some\" (7 (51 \"\" (46 \"x\") (20 (15 \"x\") 2))))", "true"},
      {"(2 (7 1 2 3) \"every\" (7 (51 \"\" (46 \"x\") (23 (15 \"x\") 3))))", "false"},
      {"(2 (7 1 2 3 4) \"filter\" (7 (51 \"\" (46 \"x\") (25 (15 \"x\") 2))))", "1,3"},
      {"(2 (7 1) \"forEach\" (7 1))", "#10"},
      {"(2 (7 1) \"forEach\" (7))", "#9"},
      // Appended slots are not visited; a failing callback stops the method with its error.
      {"(52 \"x\" (7 1 2)) (2 (15 \"x\") \"forEach\" (7 (51 \"\" (46) (2 (15 \"x\") \"push\" (7 0))))) (15 \"x\")", "1,2,0,0"},
      {"(2 (7 1 2) \"map\" (7 (51 \"\" (46) (3 \"undeclared\" 1))))", "#2"},
  });
}

TEST(ScriptArrays, SearchSliceAndSplice) {
  // Negative positions count from the end and are then clamped. In a three-element array -2 means
  // index 1, so splice with -2 and 1 removes the 2 and leaves 1,3. A start of -99 becomes 0, and a
  // count of -5 removes nothing. splice with only a start removes everything from there on, but
  // with no arguments it removes nothing. For lastIndexOf, -9 lies before the array and finds
  // nothing, while 99 searches from the last element. The concat result is compared as text, so it
  // doesn't show whether the inner array was flattened too.
  expectAll({
      {with("(2 (15 \"h\") \"indexOf\" (7 (44)))").c_str(), "1"},
      {"(52 \"x\" (7 1 2 3)) (2 (15 \"x\") \"splice\" (7 1 1)) (2 (15 \"x\") \"indexOf\" (7 (44)))", "-1"},
      {"(2 (7 1 2 1) \"lastIndexOf\" (7 1 (10 0 0)))", "2"},
      {"(2 (7 1 2 1) \"lastIndexOf\" (7 1 -2))", "0"},
      {"(2 (7 1 2 1) \"lastIndexOf\" (7 1 -9))", "-1"},
      {"(2 (7 1 2 1) \"lastIndexOf\" (7 1 99))", "2"},
      {"(2 (7 1 2 1) \"indexOf\" (7 1 1))", "2"},
      {"(2 (7 1 2 1) \"indexOf\" (7 1 9))", "-1"},
      {"(2 (7 1 2 1) \"indexOf\" (7 2 -2))", "1"}, {"(2 (7 1 2 1) \"indexOf\" (7 2 -1))", "-1"},
      {"(2 (7 1 2 1) \"indexOf\" (7 \"1\"))", "-1"},
      {"(52 \"x\" (7 1 2 3)) (2 (15 \"x\") \"splice\" (7 -2 1))", "2"},
      {"(52 \"x\" (7 1 2 3)) (2 (15 \"x\") \"splice\" (7 -2 1)) (15 \"x\")", "1,3"},
      {"(52 \"x\" (7 1 2 3)) (2 (15 \"x\") \"splice\" (7 1 99 \"a\" \"b\")) (15 \"x\")", "1,a,b"},
      {"(52 \"x\" (7 1 2 3)) (2 (15 \"x\") \"splice\" (7 -99 -5 0)) (15 \"x\")", "0,1,2,3"},
      {"(52 \"x\" (7 1 2 3)) (2 (15 \"x\") \"splice\" (7 1)) (15 \"x\")", "1"},
      {"(52 \"x\" (7 1 2 3)) (16 (2 (15 \"x\") \"splice\" (7)) \"length\")", "0"},
      {"(2 (7 1 2 3 4) \"slice\" (7 1 -1))", "2,3"},
      {"(2 (7 1 2 3 4) \"slice\" (7 -2))", "3,4"},
      {"(2 (7 1 2 3 4) \"slice\" (7 3 1))", ""},
      {"(2 (7 1 2 3 4) \"slice\" (7 -99 99))", "1,2,3,4"},
      {"(2 (7 1 2) \"concat\" (7 (7 3 (7 4)) 5))", "1,2,3,4,5"},
      {"(2 (7 1 2) \"concat\" (7 (4)))", "#10"},
      {"(52 \"x\" (7 1 2)) (2 (15 \"x\") \"push\" (7 3 4))", "4"},
      {"(52 \"x\" (7 1 2)) (2 (15 \"x\") \"unshift\" (7 3 4)) (15 \"x\")", "3,4,1,2"},
      {"(52 \"x\" (7 1 2)) (2 (15 \"x\") \"shift\" (7))", "1"},
      {"(2 (7) \"pop\" (7))", "undefined"},
      {"(2 (7 1 2 3) \"reverse\" (7))", "3,2,1"},
      {"(2 (7 1 2) \"hasOwnProperty\" (7 \"length\"))", "true"},
      {"(2 (7 1 2) \"hasOwnProperty\" (7 1))", "true"},
      {"(2 (7 1 2) \"hasOwnProperty\" (7 2))", "false"},
      {"(2 (7 1 2) \"toString\" (7))", "1,2"},
  });
}

TEST(ScriptArrays, SortOrdersHolesLastAndSurvivesBadComparators) {
  // Without a comparator, elements are ordered as text, which puts 10 before 9. Undefined values
  // go behind the numbers and holes behind those, so index 3 reads as undefined and index 4 no
  // longer exists. A comparator of 5 is error 10 for three elements, yet a single element sorts
  // without complaint.
  expectAll({
      {"(2 (7 10 9 1) \"sort\" (7))", "1,10,9"},
      {"(52 \"x\" (7 (44) 3 1)) (43 (15 \"x\") 4 2) (2 (15 \"x\") \"sort\" (7))"
       "(7 (16 (15 \"x\") 0) (16 (15 \"x\") 1) (16 (15 \"x\") 2) (40 (16 (15 \"x\") 3)) (2 (15 \"x\") \"hasOwnProperty\" (7 4)))",
       "1,2,3,undefined,false"},
      {"(2 (7 3 1 2) \"sort\" (7 (51 \"\" (46 \"a\" \"b\") (37 (15 \"b\") (15 \"a\")))))", "3,2,1"},
      {"(2 (7 3 1 2) \"sort\" (7 5))", "#10"},
      {"(2 (7 3) \"sort\" (7 5))", "3"},
      // A comparator that fails: the error is reported.
      {"(2 (7 3 1 2) \"sort\" (7 (51 \"\" (46) (3 \"undeclared\" 1))))", "#2"},
  });
  // An inconsistent comparator and one that empties the array while sorting: the sort ends, every
  // slot is kept (the copy is written back).
  auto inconsistent = runProgram(R"((41 "n") (3 "n" 0)
      (2 (7 5 4 3 2 1 9 8 7) "sort" (7 (51 "" (46 "a" "b") (3 "n" (0 (15 "n") 1)) (37 (25 (15 "n") 3) 1)))))");
  // No order is asserted, as an inconsistent comparator doesn't define one; the sort only has to
  // end without an error.
  EXPECT_EQ(inconsistent.code(), 0);
  auto mutating = runProgram(R"((52 "x" (7 3 1 2 5 4))
      (2 (15 "x") "sort" (7 (51 "" (46 "a" "b") (43 (15 "x") "length" 0) (37 (15 "a") (15 "b")))))
      (15 "x"))");
  EXPECT_EQ(mutating.code(), 0);
  // The comparator cuts x to length 0 at each comparison, and still all five values come back in
  // order.
  EXPECT_EQ(mutating.text(), "1,2,3,4,5");
}

}  // namespace
}  // namespace analytics
