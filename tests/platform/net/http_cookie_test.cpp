/*
 * Checks how cookies are read from Set-Cookie text, kept in a storage and written back into a
 * request field. The tests build cookies from a header string and the URL taken to have sent it,
 * or from a property dictionary, and then inspect them or hand them to a storage local to the
 * test. Expiry depends on the current time, so the fixture installs a manual clock before each
 * test and withdraws it afterwards.
 */
#include "platform/net/http_cookie.h"

#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "platform/net/http_cookie_storage.h"

namespace platform {
namespace {

// The URL supplies the domain and path that a cookie does not state itself. It is dereferenced
// unchecked, so it must be one that URLWithString accepts.
std::vector<HTTPCookie> parse(const std::string& setCookie, const std::string& url) {
  return HTTPCookie::cookiesWithResponseHeaderFields(HTTPHeaders{{"Set-Cookie", setCookie}}, *URL::URLWithString(url));
}

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::setCurrent(clock_); }
  void TearDown() override { Clock::setCurrent(nullptr); }
  // gtest builds a new fixture object for each test, so time starts at 1,700,000,000 s again
  // whatever an earlier test advanced.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000.0);
};

TEST_F(CookieTest, SetCookieDomainMatchTable) {
  struct Case {
    const char* url;
    // Empty leaves the Domain attribute out of the header altogether.
    const char* domainAttribute;
    bool accepted;
    const char* storedDomain;
  };
  const Case cases[] = {
      {"https://www.example.com/", "", true, "www.example.com"},  // host-only
      {"https://www.example.com/", "example.com", true, ".example.com"},
      {"https://www.example.com/", ".example.com", true, ".example.com"},
      {"https://www.example.com/", "www.example.com", true, ".www.example.com"},
      {"https://www.example.com/", "EXAMPLE.COM", true, ".example.com"},
      {"https://www.example.com/", "other.com", false, ""},
      {"https://www.example.com/", "ample.com", false, ""},
      {"https://www.example.com/", "sub.www.example.com", false, ""},
      {"https://www.example.com/", "com", false, ""},  // a bare top-level name
      {"https://example.com/", "example.com", true, ".example.com"},
      {"https://127.0.0.1/", "127.0.0.1", true, "127.0.0.1"},
      {"https://127.0.0.1/", "0.0.1", false, ""},
      {"https://localhost/", "localhost", true, ".localhost"},
  };
  for (const auto& c : cases) {
    std::string header = "id=1";
    if (*c.domainAttribute) header += std::string("; Domain=") + c.domainAttribute;
    const auto cookies = parse(header, c.url);
    // Stops the test here on a mismatch, before cookies[0] could be read from an empty vector.
    ASSERT_EQ(cookies.size(), c.accepted ? 1u : 0u) << c.url << " " << c.domainAttribute;
    if (c.accepted) {
      EXPECT_EQ(cookies[0].domain(), c.storedDomain) << c.url << " " << c.domainAttribute;
    }
  }
}

TEST_F(CookieTest, ParsesAttributesAndSeveralCookiesInOneField) {
  const auto cookies = parse(
      "a=1; Path=/docs; Secure; HttpOnly; Expires=Wed, 09 Jun 2100 10:18:14 GMT, b=2; Max-Age=60, c=3; Max-Age=0",
      "https://h.example/docs/x/page");
  // Commas separate cookies, yet the one inside "Wed, 09 Jun" must not. Max-Age=0 still yields a
  // cookie, one that has already expired.
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].name(), "a");
  EXPECT_EQ(cookies[0].path(), "/docs");
  EXPECT_TRUE(cookies[0].isSecure());
  EXPECT_TRUE(cookies[0].isHTTPOnly());
  EXPECT_EQ(cookies[0].expiresDate()->secondsSince1970, 4116219494.0);
  // Taken from the URL up to its last slash: /docs/x/page gives /docs/x.
  EXPECT_EQ(cookies[1].path(), "/docs/x");  // the default path
  EXPECT_EQ(cookies[1].expiresDate()->secondsSince1970, 1'700'000'060.0);
  EXPECT_TRUE(cookies[2].isExpired(clock_->now()));
  // Writing the field does not filter: the expired "c" is included too.
  EXPECT_EQ(HTTPCookie::requestHeaderFieldsWithCookies(cookies).value("Cookie"), "a=1; b=2; c=3");
}

TEST_F(CookieTest, StorageMatchesDomainPathAndScheme) {
  HTTPCookieStorage storage;
  storage.setCookies(parse("host=1", "https://www.example.com/"), std::nullopt, std::nullopt);
  storage.setCookies(parse("dom=2; Domain=example.com; Path=/account", "https://www.example.com/"), std::nullopt,
                     std::nullopt);
  storage.setCookies(parse("sec=3; Domain=example.com; Secure", "https://example.com/"), std::nullopt, std::nullopt);
  auto names = [&](const char* url) {
    std::string joined;
    for (const auto& c : storage.cookiesForURL(*URL::URLWithString(url))) joined += c.name() + " ";
    return joined;
  };
  // The cookie with the longer path, /account, comes before the two whose path is "/".
  EXPECT_EQ(names("https://www.example.com/account/settings"), "dom host sec ");
  EXPECT_EQ(names("https://api.example.com/account"), "dom sec ");
  // /accounts is not below /account, which drops "dom", and plain http drops the secure "sec".
  EXPECT_EQ(names("http://www.example.com/accounts"), "host ");
  EXPECT_EQ(names("https://example.org/"), "");
}

TEST_F(CookieTest, StorageReplacesExpiresAndObeysPolicy) {
  HTTPCookieStorage storage;
  storage.setCookies(parse("a=1; Max-Age=10", "https://h.example/"), std::nullopt, std::nullopt);
  // Same name, domain and path, so this replaces the first cookie instead of joining it.
  storage.setCookies(parse("a=2; Max-Age=10", "https://h.example/"), std::nullopt, std::nullopt);
  ASSERT_EQ(storage.cookies().size(), 1u);
  EXPECT_EQ(storage.cookies()[0].value(), "2");
  // One second past the 10 s lifetime; the storage must notice without another cookie being set.
  clock_->advance(11);
  EXPECT_TRUE(storage.cookies().empty());

  storage.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain);
  const auto cookies = parse("b=1", "https://x.d.example/");
  // The same cookies are offered twice and only the main document differs: f.example is unrelated
  // to x.d.example, while d.example is its parent.
  storage.setCookies(cookies, URL::URLWithString("https://x.d.example/"), URL::URLWithString("https://f.example/"));
  EXPECT_TRUE(storage.cookies().empty());
  storage.setCookies(cookies, URL::URLWithString("https://x.d.example/"), URL::URLWithString("https://d.example/"));
  EXPECT_EQ(storage.cookies().size(), 1u);
  storage.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::Never);
  storage.setCookie(parse("c=1", "https://x.d.example/")[0]);
  // Never refuses "c" but keeps the cookie already held, so the count stays 1.
  EXPECT_EQ(storage.cookies().size(), 1u);
}

TEST_F(CookieTest, PropertiesRoundTrip) {
  Dictionary properties{{"Name", Value("n")}, {"Value", Value("v")}, {"Domain", Value(".example.com")},
                        {"Path", Value("/")}, {"Max-Age", Value(30)}, {"Secure", Value("TRUE")}};
  auto cookie = HTTPCookie::cookieWithProperties(properties);
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(cookie->isSecure());
  EXPECT_FALSE(cookie->isSessionOnly());
  // The clock stands still, so a lifetime of 30 s counted again ends at the same date.
  EXPECT_EQ(HTTPCookie::cookieWithProperties(cookie->properties()), cookie);
  EXPECT_FALSE(HTTPCookie::cookieWithProperties(Dictionary{{"Name", Value("n")}, {"Value", Value("v")}}));
}

}  // namespace
}  // namespace platform
