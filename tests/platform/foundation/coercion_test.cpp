/*
 * Checks what a Value answers when asked for a type it does not hold, from text read as numbers to
 * numbers narrowed or turned into text. Tables pair each input with its expected answers, and a
 * loop runs the conversions row by row. The tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/foundation/value.h"

namespace platform {
namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUInt64Max = std::numeric_limits<std::uint64_t>::max();

// In the string test integerValue is also the answer expected of longLongValue, and the float
// expectation is derived from doubleValue.
struct Coercion {
  Value value;
  std::int32_t intValue;
  std::int64_t integerValue;
  double doubleValue;
  bool boolValue;
};

// Integers stop at the first non-digit while doubles also read an exponent: "1e3" is 1 and 1000.
// Integers out of range clamp. The bool does not follow the number: "YES" is true with 0, ".5" is
// false with 0.5, and "1e-999" is true although its double underflows to 0.
TEST(Coercion, StringsReadLikeThePlatform) {
  const Coercion cases[] = {
      {" 12abc", 12, 12, 12, true},
      {"abc", 0, 0, 0, false},
      {" 3.5x", 3, 3, 3.5, true},
      {"-42", -42, -42, -42, true},
      {"+7", 7, 7, 7, true},
      {"  -0", 0, 0, 0, false},
      {"", 0, 0, 0, false},
      {"YES", 0, 0, 0, true},
      {"true", 0, 0, 0, true},
      {"no", 0, 0, 0, false},
      {"false", 0, 0, 0, false},
      {"0001", 1, 1, 1, true},
      {"-0009", -9, -9, -9, true},
      {"1e3", 1, 1, 1000, true},
      {".5", 0, 0, 0.5, false},
      {"-.25e1", 0, 0, -2.5, false},
      {"5e", 5, 5, 5, true},
      {"\t\n 8", 8, 8, 8, true},
      {"\u00a0\u3000 9", 9, 9, 9, true},
      {"- 5", 0, 0, 0, false},
      {"99999999999999999999", kInt32Max, kInt64Max, 1e20, true},
      {"-99999999999999999999", kInt32Min, kInt64Min, -1e20, true},
      {"-9223372036854775808", kInt32Min, kInt64Min, -9223372036854775808.0, true},
      {"1e999", 1, 1, std::numeric_limits<double>::infinity(), true},
      {"1e-999", 1, 1, 0, true},
  };
  for (const Coercion& c : cases) {
    SCOPED_TRACE("\"" + c.value.asString() + "\"");
    EXPECT_EQ(c.value.intValue(), c.intValue);
    EXPECT_EQ(c.value.integerValue(), c.integerValue);
    EXPECT_EQ(c.value.longLongValue(), c.integerValue);
    EXPECT_EQ(c.value.doubleValue(), c.doubleValue);
    EXPECT_EQ(c.value.floatValue(), static_cast<float>(c.doubleValue));
    EXPECT_EQ(c.value.boolValue(), c.boolValue);
  }
}

// Doubles drop their fraction and clamp, but integers keep their low bits: 4294967297 is 2^32 + 1,
// so intValue is 1. Unlike the text ".5", the number 0.5 is true.
TEST(Coercion, NumbersConvertWithoutUndefinedBehaviour) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Coercion cases[] = {
      {3.9, 3, 3, 3.9, true},
      {-3.9, -3, -3, -3.9, true},
      {0.0, 0, 0, 0, false},
      {0.5, 0, 0, 0.5, true},
      {true, 1, 1, 1, true},
      {false, 0, 0, 0, false},
      {1e300, kInt32Max, kInt64Max, 1e300, true},
      {-1e300, kInt32Min, kInt64Min, -1e300, true},
      {std::int64_t{4294967297}, 1, 4294967297, 4294967297.0, true},
      {kUInt64Max, -1, -1, 18446744073709551615.0, true},
      {Value(), 0, 0, 0, false},
      {Value::null(), 0, 0, 0, false},
      {Value(Array{1}), 0, 0, 0, false},
  };
  for (const Coercion& c : cases) {
    SCOPED_TRACE(c.value.description());
    EXPECT_EQ(c.value.intValue(), c.intValue);
    EXPECT_EQ(c.value.integerValue(), c.integerValue);
    EXPECT_EQ(c.value.doubleValue(), c.doubleValue);
    EXPECT_EQ(c.value.boolValue(), c.boolValue);
  }
  // NaN does not equal itself, so a table row comparing doubleValue would fail.
  EXPECT_EQ(Value(nan).integerValue(), 0);
  EXPECT_EQ(Value(nan).intValue(), 0);
  EXPECT_TRUE(Value(nan).boolValue());
  EXPECT_EQ(Value(1e300).floatValue(), std::numeric_limits<float>::infinity());
}

// Integers wrap, 0x100000005 keeping its low 32 bits as 5, while text above the 64-bit range
// clamps.
TEST(Coercion, UnsignedValues) {
  EXPECT_EQ(Value(kUInt64Max).unsignedLongLongValue(), kUInt64Max);
  EXPECT_EQ(Value(-1).unsignedLongLongValue(), kUInt64Max);
  EXPECT_EQ(Value(std::int64_t{0x100000005}).unsignedIntValue(), 5u);
  EXPECT_EQ(Value("18446744073709551615").unsignedLongLongValue(), kUInt64Max);
  EXPECT_EQ(Value("99999999999999999999999").unsignedLongLongValue(), kUInt64Max);
  EXPECT_EQ(Value(" 42 apples").unsignedLongLongValue(), 42u);
}

// Doubles print enough digits to read back exactly, seventeen for 0.1 + 0.2, and whole ones drop
// the point. The exponent form appears somewhere between 1e16 and 1e20.
TEST(Coercion, StringValueAndNumberDescriptions) {
  const std::pair<Value, std::string> cases[] = {
      {5, "5"},
      {-5, "-5"},
      {true, "1"},
      {2.5, "2.5"},
      {3.0, "3"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "10000000000000000"},
      {1e20, "1e+20"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {-0.0, "-0"},
      {123.456, "123.456"},
      {kUInt64Max, "18446744073709551615"},
      {"text", "text"},
      {Value(Array{}), ""},
      {Value(), ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(value.stringValue(), expected) << expected;
}

}  // namespace
}  // namespace platform
