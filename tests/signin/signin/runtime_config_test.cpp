// The runtime configuration against the stand-in provider: the request address, one request for two
// callers, key rules, redirects followed, loops and unsafe targets stopped, and failures (time-out,
// non-JSON) that leave the caller to the default configuration.

#include "signin/signin/runtime_config.h"
#include "tests/signin/oauth/oauth_fixture.h"

namespace signin::testing {
namespace {

// Must equal the path part of the prefix given in SetUp, which ends in "v", plus the version the
// fetcher adds. The version is spelled out here while newFetcher passes kSGNSDKVersion, so a
// change to that constant needs the same change here, or the answers are registered under a path
// nobody requests.
constexpr const char* kConfigPath = "/identity/sdk/config/ios/v4.4.0";

class RuntimeConfigTest : public OAuthTest {
 protected:
  void SetUp() override {
    OAuthTest::SetUp();
    // This is a copy, so the changed prefix takes effect only through setCurrent, and the other
    // settings stay as they were.
    auto settings = SGNSignInSettings::current();
    settings.configurationPrefix = provider_->baseURL() + "/identity/sdk/config/ios/v";
    SGNSignInSettings::setCurrent(settings);
  }
  // A separate done flag lets a test wait for the handler whichever way the fetch ends, as config
  // and error may each be empty.
  struct Answer {
    bool done = false;
    std::shared_ptr<SGNRuntimeConfig> config;
    std::optional<platform::Error> error;
  };
  // The handler holds its own reference to the Answer, so a callback that comes after the test
  // body has returned early on a failed ASSERT still writes to live memory.
  std::shared_ptr<Answer> fetch(const std::shared_ptr<SGNRuntimeConfigFetcher>& fetcher) {
    auto answer = std::make_shared<Answer>();
    fetcher->fetchWithCompletionHandler([answer](std::shared_ptr<SGNRuntimeConfig> config, std::optional<platform::Error> error) {
      answer->done = true;
      answer->config = std::move(config);
      answer->error = std::move(error);
    });
    return answer;
  }
  std::shared_ptr<SGNRuntimeConfigFetcher> newFetcher() {
    return SGNRuntimeConfigFetcher::initWithSDKVersion(kSGNSDKVersion, kClientID, "org.pelloran.app");
  }
};

TEST_F(RuntimeConfigTest, TwoCallersShareOneRequestAndKeysAreReadByPresence) {
  // Only the presence of a key names a way to sign in: false and null count as well as a value.
  // The string entry is dropped without spoiling the list, so four entries become three and the
  // webview entry moves from index 3 to index 2.
  provider_->setConfiguration(kConfigPath, {{"AppSwitch",
                                            {{"schemes",
                                              {{{"browser", false}},
                                               {{"scheme", "zuderuapp"}, {"protocolVersion", "1"}, {"rate", 0.5}},
                                               "not an object",
                                               {{"webview", nullptr}}}}}},
                                           {"message", "hello"},
                                           {"emmSupport", "1"},
                                           {"redirect", 42}});
  // The delay keeps the first request open while the second caller asks the same fetcher.
  provider_->setBehaviour("config", {.delay = std::chrono::milliseconds(200)});
  auto fetcher = newFetcher();
  auto first = fetch(fetcher);
  auto second = fetch(fetcher);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return first->done && second->done; }));
  auto requests = provider_->requests("config");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string(kConfigPath) + "?clientID=" + kClientID + "&bundleID=org.pelloran.app");
  ASSERT_TRUE(first->config);
  // This compares pointers: both callers receive the same object, not two equal ones.
  EXPECT_EQ(first->config, second->config);
  const auto& schemes = *first->config->appSwitch()->schemes();
  // An ASSERT, because the lines below index up to 2 and must not run on a shorter list.
  ASSERT_EQ(schemes.size(), 3u);
  EXPECT_TRUE(schemes[0].isWebBrowserScheme()) << "{\"browser\": false} still names the browser";
  EXPECT_TRUE(schemes[1].isFirstPartyApp());
  EXPECT_EQ(schemes[1].scheme(), "zuderuapp");
  EXPECT_EQ(schemes[1].protocolVersion(), "1");
  EXPECT_EQ(schemes[1].rate(), 0.5);
  EXPECT_TRUE(schemes[2].isWebViewScheme());
  EXPECT_EQ(first->config->developerMessage(), "hello");
  EXPECT_EQ(first->config->emmSupport(), "1");
  EXPECT_FALSE(first->config->redirectURLString()) << "a redirect that is not a string is absent";

  // The defaults are built without a request. Their order is checked as well as their content.
  auto defaults = SGNRuntimeConfig::defaultConfig();
  const auto& ways = *defaults->appSwitch()->schemes();
  ASSERT_EQ(ways.size(), 4u);
  EXPECT_TRUE(ways[0].isAuthenticationSessionScheme());
  EXPECT_TRUE(ways[1].isSafariViewControllerScheme());
  EXPECT_TRUE(ways[2].isWebBrowserScheme());
  EXPECT_TRUE(ways[3].isWebViewScheme());
  EXPECT_FALSE(defaults->emmSupport());
}

TEST_F(RuntimeConfigTest, RedirectsAreFollowedUntilALoopOrAnUnsafeTarget) {
  const std::string base = provider_->baseURL();
  // The chain runs from the configured path to /cfg/a, then /cfg/b, whose redirect points back to
  // /cfg/a. That address was already fetched, so the chain stops after three requests and /cfg/b's
  // own configuration is delivered.
  provider_->setConfiguration(kConfigPath, {{"redirect", base + "/cfg/a"}});
  provider_->setConfiguration("/cfg/a", {{"redirect", base + "/cfg/b"}});
  provider_->setConfiguration("/cfg/b", {{"redirect", base + "/cfg/a"}, {"message", "b"}});
  auto answer = fetch(newFetcher());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answer->done; }));
  ASSERT_TRUE(answer->config);
  EXPECT_EQ(answer->config->developerMessage(), "b") << "the loop ends with the configuration that carried the redirect";
  EXPECT_EQ(provider_->requests("config").size(), 3u);

  // Restarts the count, so the 2 expected at the end stands for one request from each of the next
  // two fetches.
  provider_->clearRequests();
  provider_->setConfiguration(kConfigPath, {{"redirect", "http://127.0.0.1:1/cfg"}, {"message", "first"}});
  answer = fetch(newFetcher());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answer->done; }));
  EXPECT_EQ(answer->config->developerMessage(), "first") << "a plain http target is not followed";
  // A target with no scheme or host ends the chain just as the http one does, and the
  // configuration that carried it is still delivered without being treated as a failure.
  provider_->setConfiguration(kConfigPath, {{"redirect", "/relative"}, {"message", "second"}});
  answer = fetch(newFetcher());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answer->done; }));
  EXPECT_EQ(answer->config->developerMessage(), "second");
  EXPECT_EQ(provider_->requests("config").size(), 2u);
}

TEST_F(RuntimeConfigTest, FailuresAnswerNoConfiguration) {
  provider_->setConfigurationText(kConfigPath, "<html>not json</html>");
  auto answer = fetch(newFetcher());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answer->done; }));
  EXPECT_FALSE(answer->config);
  EXPECT_TRUE(answer->error);

  // Valid JSON is not enough: an array at the top level, where an object is needed, also gives no
  // configuration.
  provider_->setConfiguration(kConfigPath, nlohmann::json::array({1, 2}));
  answer = fetch(newFetcher());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answer->done; }));
  EXPECT_FALSE(answer->config);

  // The configuration itself is valid, so only the delay can make this fetch fail.
  provider_->setConfiguration(kConfigPath, {{"message", "late"}});
  // An answer long after the request's 4-s time-out (however late a loaded machine notices it).
  provider_->setBehaviour("config", {.delay = std::chrono::milliseconds(60'000)});
  answer = fetch(newFetcher());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answer->done; }));
  EXPECT_FALSE(answer->config) << "the 4-s request time-out";
  ASSERT_TRUE(answer->error);
}

}  // namespace
}  // namespace signin::testing
