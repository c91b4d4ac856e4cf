/*
 * Checks the path from a nested parameter value to an escaped query string. A table drives the
 * encoder from value to text, a second test looks at the flattened pairs of field and value before
 * escaping, and a third escapes a long run of emoji on its own. The tests share no state, so their
 * order does not matter.
 */
#include "net/httpclient/query_string.h"

#include <gtest/gtest.h>

#include "platform/foundation/utf16.h"

namespace httpclient {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

TEST(QueryStringTest, FlattensAndEscapesNestedParameters) {
  struct Case {
    const char* name;
    Value parameters;
    std::string expected;
  };
  const Case cases[] = {
      {"keys sorted", Value(Dictionary{{"b", 2}, {"a", 1}}), "a=1&b=2"},
      {"nested dictionary, brackets escaped", Value(Dictionary{{"a", Value(Dictionary{{"y", 1}, {"x", 2}})}}),
       "a%5Bx%5D=2&a%5By%5D=1"},
      {"array keeps order", Value(Dictionary{{"list", Value(Array{3, 1})}}), "list%5B%5D=3&list%5B%5D=1"},
      {"null object is the bare field", Value(Dictionary{{"k", Value::null()}}), "k"},
      {"two levels deep", Value(Dictionary{{"a", Value(Dictionary{{"b", Value(Dictionary{{"c", "d"}})}})}}),
       "a%5Bb%5D%5Bc%5D=d"},
      {"set sorted by description, no brackets", Value(Dictionary{{"s", HCValueSet::make({"b", "a", 10})}}),
       "s=10&s=a&s=b"},
      {"numbers and booleans through their description", Value(Dictionary{{"n", 2.5}, {"t", true}, {"f", false}}),
       "f=0&n=2.5&t=1"},
      {"dictionary inside an array", Value(Dictionary{{"u", Value(Array{Value(Dictionary{{"n", "x"}})})}}),
       "u%5B%5D%5Bn%5D=x"},
      {"empty dictionary", Value(Dictionary{}), ""},
      {"delimiters escaped, / and ? kept", Value(Dictionary{{"q", "a b&c=d/e?f:#[]@!$'()*+,;é"}}),
       "q=a%20b%26c%3Dd/e?f%3A%23%5B%5D%40%21%24%27%28%29%2A%2B%2C%3B%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HCEncodeQueryParameters(c.parameters), c.expected) << c.name;
  }
}

TEST(QueryStringTest, PairsKeepFieldsAndValuesBeforeEscaping) {
  // The nil field marks the top level: its keys are taken bare and deeper ones get brackets.
  // Sorting puts tags before user, so the two tags[] pairs come first and user[name] is at index
  // 2.
  const auto pairs = HCFlattenQueryValue(Value(), Value(Dictionary{{"user", Value(Dictionary{{"name", "x"}})},
                                                                 {"tags", Value(Array{"a", "b"})}}));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].field(), Value("tags[]"));
  EXPECT_EQ(pairs[0].value(), Value("a"));
  EXPECT_EQ(pairs[2].field(), Value("user[name]"));
  // A nil value leaves the field alone, without an equals sign.
  EXPECT_EQ(HCQueryStringPair(Value("k"), Value()).URLEncodedStringValue(), "k");
  EXPECT_EQ(HCQueryStringPair(Value(7), Value(8)).URLEncodedStringValue(), "7=8");
}

TEST(QueryStringTest, LongEmojiTextIsEscapedWholeWithoutSplittingCharacters) {
  std::string emoji;
  // One emoji is a surrogate pair in UTF-16 and four bytes in UTF-8, so a cut inside a pair would
  // spoil the escapes.
  for (int i = 0; i < 100; ++i) emoji += "\xF0\x9F\x98\x80";  // 200 UTF-16 units
  ASSERT_EQ(platform::utf16Length(emoji), 200u);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "%F0%9F%98%80";
  EXPECT_EQ(HCEscapeQueryComponent(emoji), expected);
  EXPECT_EQ(HCEscapeQueryComponent(""), "");
}

}  // namespace
}  // namespace httpclient
