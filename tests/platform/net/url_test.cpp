#include "platform/net/url.h"

#include <gtest/gtest.h>

#include "platform/net/percent_encoding.h"

namespace platform {
namespace {

TEST(URLTest, ParsesEveryComponentAsWritten) {
  auto url = URL::URLWithString("https://user:p%40ss@Example.com:8443/a/b%20c/file.tar.gz?q=1&x=%2F#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->user(), "user");
  EXPECT_EQ(url->password(), "p@ss");
  EXPECT_EQ(url->host(), "Example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->percentEncodedPath(), "/a/b%20c/file.tar.gz");
  EXPECT_EQ(url->path(), "/a/b c/file.tar.gz");
  EXPECT_EQ(url->pathComponents(), (std::vector<std::string>{"/", "a", "b c", "file.tar.gz"}));
  EXPECT_EQ(url->lastPathComponent(), "file.tar.gz");
  EXPECT_EQ(url->pathExtension(), "gz");
  EXPECT_EQ(url->query(), "q=1&x=%2F");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->absoluteString(), "https://user:p%40ss@Example.com:8443/a/b%20c/file.tar.gz?q=1&x=%2F#frag");
}

TEST(URLTest, IPv6HostsAndEmptyParts) {
  auto v6 = URL::URLWithString("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->port(), 8080);
  auto bare = URL::URLWithString("http://example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path(), "");
  EXPECT_TRUE(bare->pathComponents().empty());
  EXPECT_FALSE(bare->query());
  auto emptyQuery = URL::URLWithString("http://example.com/?");
  ASSERT_TRUE(emptyQuery);
  EXPECT_EQ(emptyQuery->query(), "");
  EXPECT_EQ(URL::URLWithString("http://h/dir/")->path(), "/dir");
  EXPECT_EQ(URL::URLWithString("http://h/")->lastPathComponent(), "/");
}

TEST(URLTest, RefusesTextThatIsNoURIReference) {
  for (const char* bad : {"http://exa mple.com/", "http://h/a b", "http://h/%zz", "http://h/%4", "http://h:99999/",
                          "http://h:12a/", "1http://h/", "http://h/\xc3\xa9", "http://h/{x}", "a:b/c:d#x#y",
                          "http://[::1/", ":no-scheme"}) {
    EXPECT_FALSE(URL::URLWithString(bad)) << bad;
  }
}

// The examples of RFC 3986 section 5.4.
TEST(URLTest, ResolvesReferencesAgainstABase) {
  const auto base = *URL::URLWithString("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},           {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},           {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},   {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},   {"./", "http://a/b/c/"},        {"..", "http://a/b/"},
      {"../g", "http://a/b/g"}, {"../..", "http://a/"},         {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},     {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {"..g", "http://a/b/c/..g"},   {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& [reference, expected] : cases) {
    auto resolved = URL::URLWithString(reference, base);
    ASSERT_TRUE(resolved) << reference;
    EXPECT_EQ(resolved->absoluteString(), expected) << reference;
  }
}

TEST(URLTest, AppendsAndDeletesPathComponents) {
  auto url = *URL::URLWithString("https://h/api");
  EXPECT_EQ(url.URLByAppendingPathComponent("a b").absoluteString(), "https://h/api/a%20b");
  EXPECT_EQ(url.URLByAppendingPathComponent("x").URLByDeletingLastPathComponent().absoluteString(), "https://h/api/");
  const auto file = URL::fileURLWithPath("/tmp/some dir/f.mp3");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_EQ(file.absoluteString(), "file:///tmp/some%20dir/f.mp3");
  EXPECT_EQ(file.path(), "/tmp/some dir/f.mp3");
}

TEST(URLTest, AppendingAnEncodedPathAndQueryMatchesParsingTheWholeText) {
  struct Case {
    const char* base;
    const char* path;
    const char* query;
    const char* expected;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"https://catalogue.example/api/", "getrecs", "limit=40&q=a%20b", "https://catalogue.example/api/getrecs?limit=40&q=a%20b"},
      {"http://127.0.0.1:8480/api/", "search", "", "http://127.0.0.1:8480/api/search?"},
      {"https://u:p@h/a/?old=1#frag", "b", "new=2", "https://u:p@h/a/b?new=2"},
      {"https://h", "api", "x=1", "https://h/api?x=1"},
      {"https://h/", "bad path", "x=1", nullptr},
      {"https://h/", "p?x", "x=1", nullptr},
      {"https://h/", "p", "x=%zz", nullptr},
      {"https://h/", "p", "x=%4", nullptr},
      {"https://h/", "p", "x=%41&y=%7e", "https://h/p?x=%41&y=%7e"},
      {"https://h/", "p", "x#y", nullptr},
  };
  for (const auto& c : cases) {
    auto base = URL::URLWithString(c.base);
    ASSERT_TRUE(base) << c.base;
    auto url = base->URLByAppendingPercentEncodedPath(c.path, c.query);
    if (!c.expected) {
      EXPECT_FALSE(url) << c.path << " " << c.query;
      continue;
    }
    ASSERT_TRUE(url) << c.expected;
    auto parsed = URL::URLWithString(c.expected);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(url->absoluteString(), c.expected);
    EXPECT_EQ(url->percentEncodedPath(), parsed->percentEncodedPath());
    EXPECT_EQ(url->query(), parsed->query());
    EXPECT_EQ(url->host(), parsed->host());
    EXPECT_EQ(url->port(), parsed->port());
    EXPECT_FALSE(url->fragment());
  }
}

TEST(PercentEncodingTest, AllowedSetsOfTheComponents) {
  const std::string all = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  EXPECT_EQ(percentEncode(all, URLCharacterSet::URLQueryAllowed()),
            "%20!%22%23$%25&'()*+,-./:;%3C=%3E?@%5B%5C%5D%5E_%60%7B%7C%7D~");
  EXPECT_EQ(percentEncode(all, URLCharacterSet::URLPathAllowed()),
            "%20!%22%23$%25&'()*+,-./:%3B%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~");
  EXPECT_EQ(percentEncode(all, URLCharacterSet::URLHostAllowed()),
            "%20!%22%23$%25&'()*+,-.%2F:;%3C=%3E%3F%40[%5C]%5E_%60%7B%7C%7D~");
  EXPECT_EQ(percentEncode(all, URLCharacterSet::URLUserAllowed()),
            "%20!%22%23$%25&'()*+,-.%2F%3A;%3C=%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~");
  EXPECT_EQ(percentEncode("é€", URLCharacterSet::URLQueryAllowed()), "%C3%A9%E2%82%AC");
  const auto oauth = URLCharacterSet::URLQueryAllowed().removing("!*'();:@&=+$,/?%#[]");
  EXPECT_EQ(percentEncode("a+b c/d", oauth), "a%2Bb%20c%2Fd");
}

TEST(PercentEncodingTest, DecodesOrRefuses) {
  EXPECT_EQ(percentDecode("Jane%20Austen%C3%A9"), "Jane Austen\xc3\xa9");
  EXPECT_EQ(percentDecode("a+b"), "a+b");
  EXPECT_EQ(percentDecode("%2f%2F"), "//");
  EXPECT_FALSE(percentDecode("%"));
  EXPECT_FALSE(percentDecode("%4"));
  EXPECT_FALSE(percentDecode("%zz"));
  EXPECT_FALSE(percentDecode("%C3"));     // a cut UTF-8 sequence
  EXPECT_FALSE(percentDecode("%C0%80"));  // an overlong one
}

TEST(URLComponentsTest, QueryItemsRoundTrip) {
  URLComponents components;
  components.setScheme("https");
  components.setHost("catalogue.example");
  components.setPath("/api/search");
  components.setQueryItems(std::vector<URLQueryItem>{
      {"q", "Jane Austen & co=1"}, {"flag", std::nullopt}, {"c++", "a+b"}, {"empty", ""}, {"π", "é"}});
  EXPECT_EQ(components.percentEncodedQuery(), "q=Jane%20Austen%20%26%20co=1&flag&c++=a+b&empty=&%CF%80=%C3%A9");
  EXPECT_EQ(components.string(),
            "https://catalogue.example/api/search?q=Jane%20Austen%20%26%20co=1&flag&c++=a+b&empty=&%CF%80=%C3%A9");
  auto url = components.url();
  ASSERT_TRUE(url);
  auto back = URLComponents(*url).queryItems();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<URLQueryItem>{
                       {"q", "Jane Austen & co=1"}, {"flag", std::nullopt}, {"c++", "a+b"}, {"empty", ""}, {"π", "é"}}));
  components.setQueryItems(std::nullopt);
  EXPECT_EQ(components.string(), "https://catalogue.example/api/search");
  EXPECT_FALSE(components.queryItems());
}

TEST(URLComponentsTest, RebuildsWithAnotherScheme) {
  auto components = URLComponents::componentsWithString("http://h:81/p?q#f");
  ASSERT_TRUE(components);
  components->setScheme("https");
  EXPECT_EQ(components->url()->absoluteString(), "https://h:81/p?q#f");
  URLComponents noHostPath;
  noHostPath.setHost("h");
  noHostPath.setPercentEncodedPath("relative");
  EXPECT_FALSE(noHostPath.url());
}

}  // namespace
}  // namespace platform
