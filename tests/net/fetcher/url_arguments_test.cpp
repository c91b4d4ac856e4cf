/*
 * Checks the escaping of URL arguments and the building and parsing of query strings against
 * literal text. Each escaping case runs in both directions, so the table also proves that
 * unescaping undoes escaping. The parser fills a dictionary and the builder reads one; the last
 * test chains the two to show that reserved characters in keys and values survive.
 */
#include "net/fetcher/url_arguments.h"

#include <gtest/gtest.h>

namespace fetcher {
namespace {

using platform::Dictionary;
using platform::Value;

TEST(URLArgumentsTest, EscapesEveryReservedByteAndNothingUnreserved) {
  const struct {
    std::string input;
    std::string escaped;
  } cases[] = {
      {"a b&c=d/\xC3\xA9", "a%20b%26c%3Dd%2F%C3%A9"},
      {"-._~", "-._~"},
      {"!*'()", "%21%2A%27%28%29"},
      {";:@&=+$,/?%#[]", "%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hf_stringByEscapingForURLArgument(c.input), c.escaped) << c.input;
    EXPECT_EQ(hf_stringByUnescapingFromURLArgument(c.escaped), c.input) << c.escaped;
  }
}

TEST(URLArgumentsTest, UnescapingReadsPlusAsSpaceBeforeEscapes) {
  EXPECT_EQ(hf_stringByUnescapingFromURLArgument("hello+world%21"), "hello world!");
  EXPECT_EQ(hf_stringByUnescapingFromURLArgument("%2B"), "+");
  // These are the first two bytes of a three-byte UTF-8 sequence, so the escapes are well formed
  // but the decoded text is not, and the result is nullopt.
  EXPECT_EQ(hf_stringByUnescapingFromURLArgument("%E0%A4"), std::nullopt);
  EXPECT_EQ(hf_stringByUnescapingFromURLArgument("%zz"), std::nullopt);
}

TEST(URLArgumentsTest, ParsesArgumentStrings) {
  const struct {
    std::string input;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"q=hello+world%21", {{"q", "hello world!"}}},
      {"q=%2B", {{"q", "+"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"k=%E0%A4", {{"k", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const Dictionary parsed = hf_dictionaryWithHttpArgumentsString(c.input);
    // The loop below looks up expected keys only, so this size check is what catches extra
    // entries. For "a=1&b=2&a=3" the size is 2 and a stays "1": the first duplicate wins.
    EXPECT_EQ(parsed.size(), c.expected.size()) << c.input;
    for (const auto& [key, value] : c.expected) {
      const Value* found = parsed.find(key);
      ASSERT_NE(found, nullptr) << c.input << " key " << key;
      EXPECT_EQ(found->asString(), value) << c.input << " key " << key;
    }
  }
}

TEST(URLArgumentsTest, BuildsInDictionaryOrderThroughDescriptions) {
  EXPECT_EQ(hf_httpArgumentsString(Dictionary{{"x", 1}}), "x=1");
  EXPECT_EQ(hf_httpArgumentsString(Dictionary{}), "");
  // The keys come out as inserted, not sorted, which would put n first.
  EXPECT_EQ(hf_httpArgumentsString(Dictionary{{"redirect uri", "https://a/b?c"}, {"n", 2.5}}),
            "redirect%20uri=https%3A%2F%2Fa%2Fb%3Fc&n=2.5");
  // Round trip.
  const Dictionary round = hf_dictionaryWithHttpArgumentsString(hf_httpArgumentsString(Dictionary{{"k&=", "v +%"}}));
  EXPECT_EQ(round["k&="].asString(), "v +%");
}

}  // namespace
}  // namespace fetcher
