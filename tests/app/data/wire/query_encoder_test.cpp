/*
 * Checks the text of encoded queries, first against fixed strings, then by comparing two ways of
 * building one, and last by decoding with the catalogue server's own decoder.
 */
#include "app/data/wire/query_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/catalogue-server/query.h"

using namespace app;

namespace {

using platform::URLQueryItem;

struct EncodingCase {
  std::vector<URLQueryItem> items;
  std::string query;
};

// An item without a value is written as its bare name, while an empty value keeps the "=".
// Characters that could split or alter an item are escaped, but "/", "?", ":" and "@" stay, and a
// space becomes %20, not "+".
TEST(QueryEncoder, RendersItemsInOrderAndEscapesWhatCouldChangeAnItem) {
  const std::vector<EncodingCase> cases = {
      {{{"limit", "40"}, {"offset", "0"}}, "limit=40&offset=0"},
      {{{"ver", "3"}, {"page", std::nullopt}, {"timestamp", "1"}}, "ver=3&page&timestamp=1"},
      {{{"nm", ""}}, "nm="},
      {{{"query", "x&user=9#"}}, "query=x%26user%3D9%23"},
      {{{"a=b&c#d+e", "1+1=2"}}, "a%3Db%26c%23d%2Be=1%2B1%3D2"},
      {{{"query", "a b/c?d:e@f"}}, "query=a%20b/c?d:e@f"},
      {{{"author", "Émile 100%"}}, "author=%C3%89mile%20100%25"},
      {{}, ""},
      // "&" goes before an item once anything has been written: an empty first item adds nothing.
      {{{"", std::nullopt}, {"a", "1"}}, "a=1"},
      {{{"a", "1"}, {"", std::nullopt}, {"b", "2"}}, "a=1&&b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeQuery(c.items), c.query);
}

TEST(QueryEncoder, ItemsAppendedOneByOneReadAsTheWholeListEncodedAtOnce) {
  const std::vector<URLQueryItem> tail = {{"languages", "en,de"}, {"q&x", "a=b #c"}, {"user", "2147484648"}};
  // The heads cover the states that decide whether "&" is needed: nothing written, an ordinary
  // item, an empty item that writes nothing, and a name alone.
  const std::vector<std::vector<URLQueryItem>> heads = {{}, {{"limit", "40"}}, {{"", std::nullopt}}, {{"page", std::nullopt}}};
  for (const auto& head : heads) {
    std::string query = encodeQuery(head, 64);
    // Dereferencing needs a value in each tail item, which all three have.
    for (const auto& item : tail) appendQueryItem(query, item.name, *item.value);
    std::vector<URLQueryItem> whole = head;
    whole.insert(whole.end(), tail.begin(), tail.end());
    EXPECT_EQ(query, encodeQuery(whole));
  }
}

// The decoder must keep a missing value apart from an empty one and return "+" as a plus sign, not
// a space.
TEST(QueryEncoder, TheServersDecoderGetsBackExactlyTheItemsSent) {
  const std::vector<URLQueryItem> items = {
      {"query", "x&user=9#"}, {"user", "1"}, {"page", std::nullopt}, {"nm", "a+b = c; d,e"},
      {"languages", "en,de"}, {"k%y", "50% of [it]"}, {"empty", ""},
  };
  auto decoded = catalogue::decodeQuery(encodeQuery(items));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ((*decoded)[i].name, items[i].name);
    EXPECT_EQ((*decoded)[i].value, items[i].value);
  }
}

}  // namespace
