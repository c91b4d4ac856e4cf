/*
 * Checks that JSON text and Value trees convert both ways without losing number kinds, text or key
 * order, and that failures come back as Cocoa errors. One shared document feeds the reading and
 * round-trip tests; the others use small inputs of their own, and accepted cases sit beside the
 * refused ones to mark the limits.
 */
#include "platform/foundation/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform {
namespace {

// A raw literal, so the escapes reach the parser undecoded. The large numbers sit on the int64 and
// uint64 limits, and the keys are out of alphabetical order, which would expose any sorting.
constexpr std::string_view kDocument =
    R"({"int":3,"double":3.0,"exp":1e2,"neg":-7,"max":9223372036854775807,"big":18446744073709551615,)"
    R"("min":-9223372036854775808,"null":null,"yes":true,"text":"h\u00e9 \"q\" a\/b","list":[1,2.5,[]],"obj":{}})";

// A fraction or exponent makes a Double even when the number is whole, as in 3.0 and 1e2. Integers
// above the int64 limit become UInt. JSON null becomes the null object, not nil.
TEST(JSON, ReadingKeepsIntegerVersusDouble) {
  Error error;
  Value v = parseJSON(kDocument, 0, &error);
  ASSERT_TRUE(v.isDictionary()) << error.description();
  EXPECT_EQ(v["int"].kind(), Value::Kind::Int);
  EXPECT_EQ(v["double"].kind(), Value::Kind::Double);
  EXPECT_EQ(v["exp"].kind(), Value::Kind::Double);
  EXPECT_EQ(v["neg"].integerValue(), -7);
  EXPECT_EQ(v["max"].kind(), Value::Kind::Int);
  EXPECT_EQ(v["big"].kind(), Value::Kind::UInt);
  EXPECT_EQ(v["big"].unsignedLongLongValue(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v["min"].integerValue(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v["null"].isNullObject());
  EXPECT_EQ(v["yes"].kind(), Value::Kind::Bool);
  EXPECT_EQ(v["text"].asString(), "h\u00e9 \"q\" a/b");
  EXPECT_EQ(v["list"][1].doubleValue(), 2.5);
  EXPECT_EQ(v.asDictionary().keys(), (std::vector<std::string>{"int", "double", "exp", "neg", "max", "big", "min",
                                                               "null", "yes", "text", "list", "obj"}));
}

TEST(JSON, RoundTripKeepsKindsAndText) {
  Value v = parseJSON(kDocument);
  std::optional<std::string> text = writeJSON(v);
  ASSERT_TRUE(text);
  // Whole doubles keep a ".0" so they read back as Double: 1e2 is written 100.0.
  EXPECT_EQ(*text,
            R"({"int":3,"double":3.0,"exp":100.0,"neg":-7,"max":9223372036854775807,"big":18446744073709551615,)"
            R"("min":-9223372036854775808,"null":null,"yes":true,"text":"hé \"q\" a\/b","list":[1,2.5,[]],"obj":{}})");
  Value again = parseJSON(*text);
  EXPECT_EQ(again, v);
  // Compared on its own so that the check does not depend on how equality treats 3 and 3.0.
  for (const auto& [key, value] : v.asDictionary()) EXPECT_EQ(again[key].kind(), value.kind()) << key;
}

TEST(JSON, WritingOptions) {
  Value v(Dictionary{{"b", Array{1, "x/y"}}, {"a", Dictionary{}}, {"c", Array{}}});
  EXPECT_EQ(writeJSON(v, JSONWritingSortedKeys | JSONWritingWithoutEscapingSlashes),
            R"({"a":{},"b":[1,"x/y"],"c":[]})");
  // Without the sorting option keys keep insertion order, and slashes are escaped by default. An
  // empty container still gets a blank line.
  EXPECT_EQ(writeJSON(v, JSONWritingPrettyPrinted),
            "{\n"
            "  \"b\" : [\n"
            "    1,\n"
            "    \"x\\/y\"\n"
            "  ],\n"
            "  \"a\" : {\n"
            "\n"
            "  },\n"
            "  \"c\" : [\n"
            "\n"
            "  ]\n"
            "}");
  EXPECT_EQ(writeJSON(Value("\x01\t"), JSONWritingFragmentsAllowed), R"("\u0001\t")");
  EXPECT_EQ(writeJSON(Value(-0.5), JSONWritingFragmentsAllowed), "-0.5");
  EXPECT_EQ(writeJSON(Value(1e20), JSONWritingFragmentsAllowed), "1e+20");
}

TEST(JSON, ReadErrorsAreCocoa3840) {
  // One level past the limit; exactly kJSONMaxDepth levels parse below.
  const std::string deep(kJSONMaxDepth + 1, '[');
  const std::string_view bad[] = {"", "{", "[1,]", "{\"a\" 1}", "[\"\xff\"]", "[1] x", "3", deep};
  for (std::string_view text : bad) {
    Error error;
    Value v = parseJSON(text, 0, &error);
    EXPECT_TRUE(v.isNil()) << text;
    EXPECT_EQ(error.domain, NSCocoaErrorDomain) << text;
    EXPECT_EQ(error.code, 3840) << text;
    EXPECT_FALSE(error.userInfo[NSDebugDescriptionErrorKey].asString().empty()) << text;
  }
  EXPECT_EQ(parseJSON("3", JSONReadingFragmentsAllowed), Value(3));
  EXPECT_TRUE(parseJSON("\"s\"", JSONReadingFragmentsAllowed).isString());
  std::string nested = std::string(kJSONMaxDepth, '[') + std::string(kJSONMaxDepth, ']');
  EXPECT_TRUE(parseJSON(nested).isArray());
  EXPECT_EQ(parseJSON(R"({"a":1,"b":2,"a":3})")["a"].integerValue(), 3);  // the last duplicate wins
}

TEST(JSON, WriteErrorsAreCocoa3852) {
  // JSON has no form for bytes, dates, NaN, infinity or nil; the null object is accepted below.
  const Value bad[] = {
      Value(Array{Data{1}}),
      Value(Array{std::numeric_limits<double>::quiet_NaN()}),
      Value(Array{std::numeric_limits<double>::infinity()}),
      Value(Array{Value()}),
      Value(Dictionary{{"d", Date{1}}}),
      Value(3),  // a fragment without the option
  };
  for (const Value& v : bad) {
    Error error;
    EXPECT_FALSE(writeJSON(v, 0, &error)) << v.description();
    EXPECT_EQ(error.code, 3852);
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    // The validity check must agree with what the writer refuses.
    EXPECT_FALSE(isValidJSONObject(v));
  }
  EXPECT_TRUE(isValidJSONObject(Value(Array{1, Value::null(), Dictionary{{"k", "v"}}})));
}

}  // namespace
}  // namespace platform
