/*
 * Tests the HFSessionCookieStorage jar and the functions that put together a user agent text. The
 * cookie tests build records with cookie(), pass them through the jar and compare the results as
 * short strings in stored order. They cover replacement, expiry, selection by URL and the accept
 * policies, with time held by a manual clock. The user agent tests write small bundles to a
 * temporary directory, because the text depends on the keys in Info.plist and is cached by bundle
 * identifier.
 */
#include "net/fetcher/cookie_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/fetcher/user_agent.h"
#include "platform/dispatch/clock.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"

namespace fetcher {
namespace {

using platform::Dictionary;
using platform::HTTPCookie;
using platform::HTTPCookieAcceptPolicy;
using platform::URL;
using platform::Value;

// Builds one cookie; expires is an absolute time, such as clock_->now() + 10, and leaving it out
// makes a session cookie. The result is dereferenced unchecked, so the arguments must form a
// complete cookie.
HTTPCookie cookie(const std::string& name, const std::string& domain, const std::string& path = "/",
                  const std::string& value = "v", bool secure = false, std::optional<double> expires = std::nullopt) {
  Dictionary properties{{platform::NSHTTPCookieName, name},
                        {platform::NSHTTPCookieValue, value},
                        {platform::NSHTTPCookieDomain, domain},
                        {platform::NSHTTPCookiePath, path}};
  // The secure key is left out for ordinary cookies instead of being stored as a false value.
  if (secure) properties.set(platform::NSHTTPCookieSecure, Value("TRUE"));
  if (expires) properties.set(platform::NSHTTPCookieExpires, Value(platform::Date{*expires}));
  return *HTTPCookie::cookieWithProperties(properties);
}

std::vector<std::string> names(const std::vector<HTTPCookie>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name() + "@" + c.domain() + c.path() + "=" + c.value());
  return out;
}

// Gives the names only, in the order in which the jar returns them. The URL must parse, as it is
// dereferenced directly.
std::vector<std::string> namesFor(HFSessionCookieStorage& jar, const std::string& url) {
  std::vector<std::string> out;
  for (const auto& c : jar.cookiesForURL(*URL::URLWithString(url))) out.push_back(c.name());
  return out;
}

class CookieStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Clock::setCurrent(clock_); }
  void TearDown() override { platform::Clock::setCurrent(nullptr); }
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  HFSessionCookieStorage jar_;
};

TEST_F(CookieStorageTest, StoresReplacesAtTheEndAndDropsExpired) {
  jar_.setCookie(cookie("a", "d.e", "/", "1"));
  jar_.setCookie(cookie("b", "d.e", "/", "2"));
  jar_.setCookie(cookie("a", "d.e", "/", "3"));  // replaces, moves to the end
  jar_.setCookie(cookie("A", "d.e", "/", "4"));  // letter case counts
  EXPECT_EQ(names(jar_.cookies()), (std::vector<std::string>{"b@d.e/=2", "a@d.e/=3", "A@d.e/=4"}));

  // An already expired cookie removes its namesake and adds nothing.
  jar_.setCookie(cookie("b", "d.e", "/", "x", false, clock_->now() - 1));
  EXPECT_EQ(names(jar_.cookies()), (std::vector<std::string>{"a@d.e/=3", "A@d.e/=4"}));

  // One that expires later goes once the time has come.
  jar_.setCookie(cookie("soon", "d.e", "/", "s", false, clock_->now() + 10));
  EXPECT_EQ(namesFor(jar_, "https://d.e/"), (std::vector<std::string>{"a", "A", "soon"}));
  // Eleven seconds take the clock past the expiry set at ten. No call to the jar is needed in
  // between; the next lookup leaves the cookie out.
  clock_->advance(11);
  EXPECT_EQ(namesFor(jar_, "https://d.e/"), (std::vector<std::string>{"a", "A"}));
  EXPECT_TRUE(HFSessionCookieStorage::hasCookieExpired(cookie("old", "d.e", "/", "v", false, clock_->now() - 1)));
  EXPECT_FALSE(HFSessionCookieStorage::hasCookieExpired(cookie("session", "d.e")));

  // Name, domain and path identify a cookie and the value does not count. Letter case in the
  // domain does, so "D.E" finds nothing, and deleteCookie goes by the same identity.
  EXPECT_TRUE(jar_.cookieMatchingCookie(cookie("a", "d.e", "/", "other")));
  EXPECT_FALSE(jar_.cookieMatchingCookie(cookie("a", "D.E", "/")));
  jar_.deleteCookie(cookie("a", "d.e", "/", "whatever"));
  EXPECT_EQ(names(jar_.cookies()), (std::vector<std::string>{"A@d.e/=4"}));
  jar_.removeAllCookies();
  EXPECT_TRUE(jar_.cookies().empty());
}

TEST_F(CookieStorageTest, SelectsByDomainPathAndSecurity) {
  jar_.setCookie(cookie("domain", ".d.e"));
  jar_.setCookie(cookie("host", "d.e"));
  jar_.setCookie(cookie("account", "d.e", "/account"));
  jar_.setCookie(cookie("secure", "d.e", "/", "v", true));
  jar_.setCookie(cookie("other", "f.g"));
  // Expected names follow the order of storage. The cookie for "d.e" also goes to x.d.e but not to
  // xd.e, where no dot precedes the ending. Paths match as plain prefixes: "/accounts" begins with
  // "/account" and gets that cookie, "/acc" does not. The secure cookie is missing only for http
  // among the d.e addresses, and the scheme may be in capitals.
  const struct {
    std::string url;
    std::vector<std::string> expected;
  } cases[] = {
      {"http://d.e/", {"domain", "host"}},
      {"https://x.d.e/", {"domain", "host", "secure"}},
      {"HTTPS://d.e/account/settings", {"domain", "host", "account", "secure"}},
      {"https://d.e/accounts", {"domain", "host", "account", "secure"}},
      {"https://d.e/acc", {"domain", "host", "secure"}},
      {"https://xd.e/", {}},
      {"https://f.g/", {"other"}},
  };
  for (const auto& c : cases) EXPECT_EQ(namesFor(jar_, c.url), c.expected) << c.url;
}

TEST_F(CookieStorageTest, LocalHostNamesShareTheirCookies) {
  for (const char* domain : {"localhost", "127.0.0.1", "::1", "localhost.local", "example.com"}) {
    jar_.setCookie(cookie(domain, domain));
  }
  // Any of the local names brings the cookies of the whole group, whatever the letter case of the
  // host or the port in the URL; example.com stays out.
  EXPECT_EQ(namesFor(jar_, "http://LOCALHOST/"),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "localhost.local"}));
  EXPECT_EQ(namesFor(jar_, "http://127.0.0.1:8080/"),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "localhost.local"}));
  EXPECT_TRUE(HFIsLocalhostName("LocalHost"));
  // The name check does not count "localhost.local" as a local host, although cookies stored for
  // that domain are sent to one.
  EXPECT_FALSE(HFIsLocalhostName("localhost.local"));
}

TEST_F(CookieStorageTest, RefusesIncompleteCookies) {
  // The platform's records always have a name, domain and path; a jar fed a bare record still holds.
  jar_.setCookie(cookie("a", "d.e"));
  EXPECT_EQ(jar_.cookies().size(), 1u);
  // The path is missing and no URL is given to derive it from, so no cookie is made.
  EXPECT_FALSE(HTTPCookie::cookieWithProperties(Dictionary{{platform::NSHTTPCookieName, "n"},
                                                           {platform::NSHTTPCookieValue, "v"},
                                                           {platform::NSHTTPCookieDomain, "d.e"}}));
}

TEST_F(CookieStorageTest, AcceptPoliciesAndForeignDomains) {
  const auto url = URL::URLWithString("https://x.d.e/login");
  // Never: nothing stored, though expired cookies still go.
  jar_.setCookie(cookie("expiring", "d.e", "/", "v", false, clock_->now() + 1));
  // Set only after "expiring" was stored under the earlier policy. The empty jar below then shows
  // two things: the old cookie went when its time came, and none of the three ways of storing
  // added anything.
  jar_.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::Never);
  clock_->advance(2);
  jar_.setCookie(cookie("n1", "d.e"));
  jar_.setCookies({cookie("n2", "d.e")}, url, url);
  jar_.setCookies(std::vector<HTTPCookie>{cookie("n3", "d.e")});
  EXPECT_TRUE(jar_.cookies().empty());

  // Only from the main document's domain.
  jar_.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain);
  // The setting host x.d.e lies within the main document's d.e, so the cookie is kept. With f.g as
  // the main document, or with none at all, it is refused.
  jar_.setCookies({cookie("main", "x.d.e")}, url, URL::URLWithString("https://d.e/"));
  jar_.setCookies({cookie("elsewhere", "x.d.e")}, url, URL::URLWithString("https://f.g/"));
  jar_.setCookies({cookie("none", "x.d.e")}, url, std::nullopt);
  EXPECT_EQ(names(jar_.cookies()), (std::vector<std::string>{"main@x.d.e/=v"}));

  // Always: a host may set its own and its parent domain's cookies, never another site's.
  jar_.removeAllCookies();
  jar_.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::Always);
  // The answer comes from x.d.e, so "own" matches the host and "parent" a domain above it. The
  // domain y.d.e is neither, even though both hosts share that parent.
  jar_.setCookies({cookie("own", "x.d.e"), cookie("parent", ".d.e"), cookie("foreign", "bank.example"),
                   cookie("sibling", "y.d.e")},
                  url, std::nullopt);
  EXPECT_EQ(names(jar_.cookies()), (std::vector<std::string>{"own@x.d.e/=v", "parent@.d.e/=v"}));
  // Stored directly, without a URL: kept as given.
  jar_.setCookies({cookie("given", "bank.example")}, std::nullopt, std::nullopt);
  // The two cookies kept above and the one just given make three.
  EXPECT_EQ(jar_.cookies().size(), 3u);
}

TEST(UserAgentTest, CleansComponents) {
  // Spaces and commas become underscores, while control characters and separators such as brackets
  // and quotes are dropped: "1.0 (beta)" turns into "1.0_beta". A missing input gives an empty
  // string.
  const struct {
    std::optional<std::string> input;
    std::string cleaned;
  } cases[] = {
      {std::nullopt, ""},
      {"1.0 (beta)", "1.0_beta"},
      {"Reader Pro", "Reader_Pro"},
      {"iPhone12,1", "iPhone12_1"},
      {"a\tb\nc()<>@;:\\\"/[]?={}d", "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(HFSanitizeUserAgentComponent(c.input), c.cleaned);
}

TEST(UserAgentTest, BuildsFromTheBundleOnceAndTheDevice) {
  // The process id keeps test processes that run at the same time out of each other's directories.
  const auto root = std::filesystem::temp_directory_path() / ("ua_test_" + std::to_string(::getpid()));
  auto writeBundle = [&](const std::string& name, const std::string& entries) {
    const auto dir = root / name;
    std::filesystem::create_directories(dir);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before bundleWithPath reads it.
    std::ofstream(dir / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries << "</dict></plist>";
    return platform::Bundle::bundleWithPath(dir.string());
  };
  const auto named = writeBundle("named", "<key>CFBundleIdentifier</key><string>com.example.reader</string>"
                                          "<key>HFUserAgentID</key><string>Reader Pro</string>"
                                          "<key>CFBundleShortVersionString</key><string>2.1</string>");
  // With neither an identifier nor a user agent key, the name falls back to "proc_" and the
  // process name, and the version to CFBundleVersion.
  const auto bare = writeBundle("bare", "<key>CFBundleVersion</key><string>1.0 (beta)</string>");
  ASSERT_TRUE(named && bare);

  EXPECT_EQ(HFBundleUserAgentIdentifier(named), "Reader_Pro/2.1");
  const std::string processName = HFSanitizeUserAgentComponent(platform::ProcessInfo::current().processName);
  EXPECT_EQ(HFBundleUserAgentIdentifier(bare), "proc_" + processName + "/1.0_beta");

  // Cached per bundle identifier: a later change of the bundle does not change it.
  writeBundle("named2", "<key>CFBundleIdentifier</key><string>com.example.reader</string>"
                        "<key>HFUserAgentID</key><string>Changed</string>");
  // This depends on the earlier call for named, which filled the cache for the shared identifier.
  // Read afresh, the second bundle would give a name starting with "Changed".
  EXPECT_EQ(HFBundleUserAgentIdentifier(platform::Bundle::bundleWithPath((root / "named2").string())), "Reader_Pro/2.1");

  const auto device = platform::DeviceInfo::current();
  // The model names are cleaned like other components, but the system version is inserted as it
  // stands.
  EXPECT_EQ(HFDeviceSystemDescription(), HFSanitizeUserAgentComponent(device.model) + "/" + device.systemVersion +
                                             " hw/" + HFSanitizeUserAgentComponent(device.hardwareModel));
  EXPECT_EQ(HFDefaultUserAgent(named), "Reader_Pro/2.1 " + HFDeviceSystemDescription());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace fetcher
