/*
 * Checks the script runtime's conversions and operators, first through the C++ conversion
 * functions and then through short programs. Most operator tests are tables of a program and the
 * text of its result, run through one shared loop that also demands code 0. Error cases stand
 * apart, since they compare codes instead of texts. Where a test must know whether an argument was
 * evaluated, it keeps its own runtime and reads a variable from the global scope after the run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/analytics/script/run_program.h"

namespace analytics {
namespace {

using test::runProgram;

// Results are compared as text, so a row can't tell the number 3 from the text "3", or -0 from 0.
// Such differences need a check of their own.
struct Case {
  const char* program;
  const char* result;  // the result's text
};

// Each row is run without a runtime being passed in. The program is printed on failure, since the
// line number alone would not tell which row broke.
void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = runProgram(c.program);
    EXPECT_EQ(r.code(), 0) << c.program;
    EXPECT_EQ(r.text(), c.result) << c.program;
  }
}

// The rows sit on both sides of the points where the notation changes: 1e20 is written out in full
// and 1e21 gets an exponent, as 0.000001 stays plain and 1e-7 does not. Negative zero loses its
// sign, and 0.1 + 0.2 keeps the digits that set it apart from 0.3.
TEST(ScriptNumbers, NumberToText) {
  struct Row {
    double value;
    const char* text;
  } rows[] = {
      {0.1, "0.1"},          {1.0 / 3, "0.3333333333333333"}, {1e21, "1e+21"},       {1e-7, "1e-7"},
      {0.000001, "0.000001"}, {1234567, "1234567"},            {-0.0, "0"},           {0.5, "0.5"},
      {123456789012, "123456789012"}, {1.5e-7, "1.5e-7"},    {-2.5e300, "-2.5e+300"}, {1e20, "100000000000000000000"},
      {std::nan(""), "NaN"}, {-INFINITY, "-Infinity"},        {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(platform::toUTF8(MSRPNumberToText(row.value)), row.text) << row.text;
  }
}

// The whole text must be a number once the space around it is trimmed, including U+00A0 and
// U+3000. "12abc" and "1e" therefore give NaN, while empty or blank text gives 0. Hexadecimal and
// "inf" are refused, and only the full word "Infinity" is read. Values too large become infinite
// and values too small become 0.
TEST(ScriptNumbers, TextToNumber) {
  struct Row {
    const char16_t* text;
    double value;  // NaN: expect NaN
  } rows[] = {
      {u"0x10", NAN},      {u" 12 ", 12},        {u"\t3.5\n", 3.5},   {u"Infinity", INFINITY},
      {u"  Infinity", INFINITY}, {u"-Infinity", -INFINITY}, {u"inf", NAN}, {u"NaN", NAN},
      {u"", 0},            {u"   ", 0},           {u"1e3", 1000},      {u"12abc", NAN},
      {u"+5", 5},          {u".5", 0.5},          {u"5.", 5},          {u"1e", NAN},
      {u"\u00a012\u3000", 12}, {u"1e400", INFINITY}, {u"-1e400", -INFINITY}, {u"1e-400", 0},
  };
  for (const auto& row : rows) {
    double d = MSRPTextToNumber(row.text);
    // NaN is not equal to itself, so an equality check could never pass for these rows.
    if (std::isnan(row.value)) {
      EXPECT_TRUE(std::isnan(d)) << platform::toUTF8(row.text);
    } else {
      EXPECT_EQ(d, row.value) << platform::toUTF8(row.text);
    }
  }
}

TEST(ScriptNumbers, Int32Conversions) {
  // The fraction is dropped and the rest taken modulo 2^32: 4294967301 leaves 5. From 2^31 up the
  // result wraps to negative, so 2147483648 becomes -2147483648.
  EXPECT_EQ(MSRPToInt32(4294967296.0 + 5), 5);
  EXPECT_EQ(MSRPToInt32(-1.5), -1);
  EXPECT_EQ(MSRPToInt32(std::nan("")), 0);
  EXPECT_EQ(MSRPToInt32(2147483648.0), -2147483648);
  EXPECT_EQ(MSRPToInt32(-1), -1);
  EXPECT_EQ(MSRPToInt32(4294967297.0), 1);
  // A double this large is a multiple of 2^32, so nothing remains after the modulo.
  EXPECT_EQ(MSRPToInt32(1e300), 0);
  EXPECT_EQ(MSRPToUint32(-1), 4294967295u);
  EXPECT_EQ(MSRPToUint32(INFINITY), 0u);
  // Rounds towards zero, not down: -2.7 gives -2, not -3.
  EXPECT_EQ(MSRPToInteger(-2.7), -2);
  EXPECT_EQ(MSRPToInteger(std::nan("")), 0);
}

// Operator 28 negates, so "true" in a row means that its operand counts as false. Empty text, 0,
// NaN, null and undefined do; the texts "0" and "false" don't, nor do an empty map or list.
TEST(ScriptOperators, TruthOfEveryKind) {
  expectAll({
      {"(28 \"\")", "true"},     {"(28 \" \")", "false"}, {"(28 \"0\")", "false"}, {"(28 \"false\")", "false"},
      {"(28 (10 0 0))", "true"}, {"(28 0)", "true"},      {"(28 (8))", "false"},   {"(28 (7))", "false"},
      {"(28 (51 \"\" (46)))", "false"}, {"(28 (45))", "true"}, {"(28 (44))", "true"}, {"(28 -1)", "false"},
  });
  EXPECT_EQ(runProgram("(28 (46 (4)))").code(), 0);  // an array of statements is true
}

// Operator 0 joins as soon as one side is text, a list or a map: (7 1 2) becomes "1,2", and adding
// 1 gives "1,21". Otherwise it adds numbers, with null as 0 and undefined as NaN. Operator 37
// converts text instead, so "5" and 2 give 3. The remainder takes the sign of its left operand.
TEST(ScriptOperators, Arithmetic) {
  expectAll({
      {"(0 0.1 0.2)", "0.30000000000000004"}, {"(37 \"5\" 2)", "3"}, {"(0 \"5\" 2)", "52"},
      {"(0 (7 1 2) 1)", "1,21"},   {"(0 1 true)", "2"},      {"(0 (45) 1)", "1"},     {"(0 (44) 1)", "NaN"},
      {"(0 \"s\" (45))", "snull"}, {"(0 (8) 1)", "[object Object]1"}, {"(25 7 -3)", "1"}, {"(25 -7 3)", "-1"},
      {"(25 5 0)", "NaN"},         {"(10 1 0)", "Infinity"},  {"(26 3 4)", "12"},      {"(27 0)", "0"},
      {"(32 \"a\" 2)", "a"},       {"(34 \"b\")", "b"},
  });
  // The table row for this program reads "0" either way, so the sign has to be checked on the
  // number itself.
  EXPECT_TRUE(std::signbit(runProgram("(27 0)").number()));
  auto three = runProgram(R"((41 "n") (3 "n" 0) (0 1 2 (3 "n" 1)) )");
  EXPECT_EQ(three.code(), 9);
  MSRPRuntime runtime;
  auto r = test::runProgram(runtime, R"((41 "n") (3 "n" 0) (0 1 2 (3 "n" 1)))");
  EXPECT_EQ(r.code(), 9);
  platform::Error e;
  // The third argument sets n to 1, so finding 1 here shows that the arguments ran before their
  // count was refused.
  EXPECT_EQ(runtime.globalScope()->valueForName(u"n")->doubleValueOrError(e), 1);  // all three evaluated
  EXPECT_EQ(runProgram("(27 1 2)").code(), 9);
  // An array holding a statement has no text (error 5); a marker has no number (4) and no truth (3).
  EXPECT_EQ(runProgram("(0 (46 (4)) 1)").code(), 5);
  EXPECT_EQ(runProgram("(27 (4))").code(), 4);
  // The other operand is text, so the marker is asked for its text and the error is 5, not the 4
  // it gives as a number.
  EXPECT_EQ(runProgram("(0 (4) \"a\")").code(), 5);
  EXPECT_EQ(runProgram("(22 (4) 1)").code(), 3);
  EXPECT_EQ(runProgram("(28 (6))").code(), 3);
}

// The result is the operand that decided, not a boolean: (1 1 0) gives 0 and (30 0 "x") gives "x".
// Where the left side decides, the right one holds an assignment that would fail if it ran.
TEST(ScriptOperators, LogicalOperatorsShortCircuit) {
  expectAll({
      {"(30 0 \"\")", ""}, {"(1 1 0)", "0"}, {"(1 \"x\" (15 \"nothing\"))", "undefined"}, {"(30 0 \"x\")", "x"},
      {"(1 0 (3 \"undeclared\" 1))", "0"}, {"(30 1 (3 \"undeclared\" 1))", "1"},
  });
  // The same assignment as in the table, now reached because the left side is true. Its error 2
  // proves that the rows above skipped it.
  EXPECT_EQ(runProgram("(1 1 (3 \"undeclared\" 1))").code(), 2);
  EXPECT_EQ(runProgram("(1 1)").code(), 9);
  EXPECT_EQ(runProgram("(28 1 2)").code(), 9);
}

// Operator 12 converts between types: "1" equals both 1 and true, and "1,2" equals the list of 1
// and 2. Null equals undefined but neither 0 nor empty text. Operator 20 doesn't convert, so 1 and
// true differ. With both, NaN differs from itself and two maps are equal only when they are the
// same object.
TEST(ScriptOperators, EqualityByTypeClass) {
  expectAll({
      {"(12 (45) (44))", "true"},  {"(12 (45) 0)", "false"},      {"(12 (45) \"\")", "false"},
      {"(12 (10 0 0) (10 0 0))", "false"}, {"(12 \"abc\" \"abc\")", "true"}, {"(12 \"1\" 1)", "true"},
      {"(12 \"1\" true)", "true"}, {"(12 \"1,2\" (7 1 2))", "true"}, {"(12 (8) (8))", "false"},
      {"(12 \"[object Object]\" (8))", "true"}, {"(29 1 2)", "true"}, {"(20 1 true)", "false"},
      {"(20 2 2)", "true"},        {"(20 (10 0 0) (10 0 0))", "false"}, {"(21 \"a\" \"a\")", "false"},
      {"(20 (45) (45))", "true"},  {"(20 (8) (8))", "false"},
  });
  EXPECT_EQ(runProgram(R"((52 "m" (8)) (20 (15 "m") (15 "m")))").text(), "true");
  // Loose equality of two separately built maps is identity; their value equality holds.
  MSRPRuntime runtime;
  auto a = test::runProgram(runtime, R"((8 "k" (7 1 "x")))");
  auto b = test::runProgram(runtime, R"((8 "k" (7 1 "x")))");
  EXPECT_TRUE(a.value->isEqualToRuntimeValue(b.value));
}

// Two texts are compared unit by unit, so "10" comes before "9"; if one side is a number, both are
// compared as numbers and "10" is not below 9. NaN makes the comparison false. In the last row
// both pairs start with D83D, so DE00 against DE01 decides.
TEST(ScriptOperators, OrderingNumbersAndUtf16Texts) {
  expectAll({
      {"(23 1 2)", "true"},          {"(18 \"b\" \"a\")", "true"}, {"(23 \"B\" \"a\")", "true"},
      {"(23 (44) 1)", "false"},      {"(19 (10 0 0) (10 0 0))", "false"}, {"(24 1 (10 0 0))", "false"},
      {"(24 (45) 0)", "true"},       {"(23 \"10\" 9)", "false"},  {"(23 \"10\" \"9\")", "true"},
      // U+1F600 is the surrogate pair D83D DE00, below U+FF61 in UTF-16 code units (not in code points).
      {"(23 \"\xF0\x9F\x98\x80\" \"\xEF\xBD\xA1\")", "true"}, {"(18 \"\xF0\x9F\x98\x80\" \"\xEF\xBD\xA1\")", "false"},
      {"(23 \"\xF0\x9F\x98\x80\" \"\xF0\x9F\x98\x81\")", "true"},
  });
  // Three raw arguments: error 9, none evaluated.
  MSRPRuntime runtime;
  auto r = test::runProgram(runtime, R"((41 "n") (3 "n" 0) (23 (3 "n" 1) 2 3))");
  EXPECT_EQ(r.code(), 9);
  platform::Error e;
  // Still 0: unlike the addition above, this operator checks the count before it evaluates
  // anything.
  EXPECT_EQ(runtime.globalScope()->valueForName(u"n")->doubleValueOrError(e), 0);
}

// Operands become 32-bit integers and shift counts are taken modulo 32. A count of 33 shifts by 1
// and a count of -1 by 31. Operator 61 shifts the unsigned value: -8 is 4294967288, and half of
// that is 2147483644, where operator 60 keeps the sign and gives -4.
TEST(ScriptOperators, Bitwise) {
  expectAll({
      {"(57 1 31)", "-2147483648"}, {"(57 1 32)", "1"},  {"(57 1 33)", "2"},   {"(61 -1 0)", "4294967295"},
      {"(60 -8 1)", "-4"},          {"(58 5)", "-6"},    {"(59 4294967301 0)", "5"}, {"(56 12 10)", "8"},
      {"(62 12 10)", "6"},          {"(60 -8 33)", "-4"}, {"(61 -8 33)", "2147483644"}, {"(57 -1 -1)", "-2147483648"},
  });
  EXPECT_EQ(runProgram("(58 1 2)").code(), 9);
  // The list must become text before it can become a number, so it fails with 5; the marker below
  // fails at the number step with 4.
  EXPECT_EQ(runProgram("(56 (46 (4)) 1)").code(), 5);
  EXPECT_EQ(runProgram("(56 (4) 1)").code(), 4);
}

}  // namespace
}  // namespace analytics
