// What the OAuth 2 tests share: the stand-in provider over loopback HTTPS (its authority trusted by the
// URL sessions), the sign-in settings pointing at it, a temporary home for the file keychain, recorded
// notifications, and a person's browser played by a plain HTTP client that opens the authorisation page
// and presses Allow. Every secret the provider saw is looked for in the captured system log and crash
// reporter lines at the end of each test.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "net/fetcher/session_fetcher.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/system_log.h"
#include "services/crash/vadizeridar.h"
#include "signin/core/settings.h"
#include "signin/oauth/oauth2_authentication.h"
#include "signin/oauth/oauth2_keychain.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/scoped_environment_variable.h"
#include "tests/support/test_certificates.h"
#include "tools/signin-provider/provider.h"

namespace signin::testing {

// SetUp builds a fresh world for each test and TearDown takes it down after searching the logs.
// The provider must be running before its base URL goes into the settings, and the home must be in
// place before a keychain is used. The settings, default keychain, crash sink and home variable
// reach beyond the fixture object, so TearDown resets them for the next test. The helpers build on
// each other: signedInAuthentication gets a code through approve, reads it with queryOf and
// formFields, and exchanges it for tokens.
inline constexpr const char* kClientID = signinprovider::SigninProvider::kDefaultClientID;
inline constexpr const char* kSubject = "sub-ada";
inline constexpr const char* kEmail = "ada@example.org";

// Turns the three kinds of crash report into plain lines, so TearDown can search them with the
// system log. The mutex guards the lines against reports from other threads, and TearDown takes it
// too when it copies them.
struct CapturingSink : services::DZVadizeridar::Sink {
  std::mutex mutex;
  std::vector<std::string> lines;
  void log(const std::string& line) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  void recordError(const platform::Error& error) override {
    std::lock_guard lock(mutex);
    // Kept as text, so a token that slipped into an error's description is found as well.
    lines.push_back(error.description());
  }
  void setUserID(const std::string& userID) override {
    std::lock_guard lock(mutex);
    lines.push_back(userID);
  }
};

struct Posted {
  std::string name;
  platform::Dictionary userInfo;
};

class OAuthTest : public ::testing::Test {
 protected:
  // GoogleTest runs this for each suite built on the fixture, so the guard makes the authority and
  // its certificate once per process and the suites share them. The raw pointers own both until
  // the process exits.
  static void SetUpTestSuite() {
    if (!authority_) {
      authority_ = new testsupport::TestCertificateAuthority();
      certificate_ = authority_->issueServerCertificate().release();
    }
  }

  // A derived fixture can override this to change clients or accounts. SetUp calls it, not a
  // constructor, so the override takes effect and the certificate already exists.
  virtual signinprovider::ProviderOptions providerOptions() {
    signinprovider::ProviderOptions options;
    options.certificate = certificate_->certificate();
    options.key = certificate_->key();
    options.clients = {signinprovider::Client{kClientID}};
    options.accounts = {signinprovider::Account{kSubject, kEmail, true, "Ada", "Reader", "", ""}};
    return options;
  }

  void SetUp() override {
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {authority_->certificate().der()});
    // The process id and test name keep parallel runs apart: process 4120 running StoreStatusCodes
    // uses "signin_oauth_4120_StoreStatusCodes". Removing the directory first clears what an
    // interrupted run with the same id may have left.
    home_ = std::filesystem::temp_directory_path() /
            ("signin_oauth_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    // Held in an optional so that the variable can be set here and undone by the reset in
    // TearDown, after the provider has stopped.
    homeVariable_.emplace("PELLORAN_HOME", home_.string());
    provider_ = std::make_unique<signinprovider::SigninProvider>(providerOptions());
    provider_->start();
    SGNSignInSettings settings;
    settings.authorizationOrigin = provider_->baseURL();
    settings.tokenOrigin = provider_->baseURL();
    settings.userInfoOrigin = provider_->baseURL();
    settings.providerDomain = "127.0.0.1";
    SGNSignInSettings::setCurrent(settings);
    SGNOAuth2Keychain::setDefaultKeychain(nullptr);
    platform::SystemLog::startCapture();
    sink_ = std::make_shared<CapturingSink>();
    services::DZVadizeridar::setSink(sink_);
    // The callback captures the fixture, so TearDown has to remove the observer before the fixture
    // is destroyed. Names without the "kSGNOAuth" prefix are dropped.
    observer_ = platform::NotificationCenter::defaultCenter().addObserverForName(
        "", nullptr, nullptr, [this](const platform::Notification& n) {
          if (n.name.starts_with("kSGNOAuth")) {
            std::lock_guard lock(postedMutex_);
            posted_.push_back({n.name, n.userInfo});
          }
        });
  }

  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    // Let sessions that finish their invalidation hand back their last events.
    testsupport::runMainLoopUntil([] { return false; }, 0.05);
    // Starts from what a test added itself, for secrets that would not show up in the provider's
    // requests.
    std::vector<std::string> secrets = extraSecrets_;
    for (const auto& request : provider_->requests()) {
      if (auto authorization = request.header("Authorization"); authorization && authorization->starts_with("Bearer ")) {
        // Seven is the length of "Bearer " with its space, so "Bearer abc" yields "abc".
        secrets.push_back(authorization->substr(7));
      }
      for (const char* field : {"code", "refresh_token", "token", "assertion"}) {
        auto fields = formFields(request.body);
        // Values of four characters or fewer are skipped, since so short a string could turn up in
        // a harmless log line and fail the test.
        if (auto found = fields.find(field); found != fields.end() && found->second.size() > 4) secrets.push_back(found->second);
      }
    }
    std::vector<std::string> logged;
    for (const auto& line : platform::SystemLog::capturedLines()) logged.push_back(line.text);
    {
      std::lock_guard lock(sink_->mutex);
      logged.insert(logged.end(), sink_->lines.begin(), sink_->lines.end());
    }
    for (const auto& secret : secrets) {
      // A secret counts as leaked when it appears anywhere within a line. EXPECT lets the loop go
      // on, so one run shows all the leaking lines and the clean-up below still happens.
      for (const auto& line : logged) EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in: " << line;
    }
    platform::SystemLog::stopCapture();
    services::DZVadizeridar::setSink(nullptr);
    SGNOAuth2Keychain::setDefaultKeychain(nullptr);
    SGNSignInSettings::setCurrent(std::nullopt);
    provider_->stop();
    homeVariable_.reset();
    std::filesystem::remove_all(home_);
  }

  // The httplib parser also decodes the values. A repeated name keeps its last value, so "a=1&a=2"
  // gives 2, and looking up an absent name with [] on the result gives an empty string.
  static std::map<std::string, std::string> formFields(const std::string& text) {
    std::map<std::string, std::string> fields;
    httplib::Params params;
    httplib::detail::parse_query_text(text, params);
    for (const auto& [name, value] : params) fields[name] = value;
    return fields;
  }

  // A URL without a question mark gives an empty map. A fragment is not cut off and would stay on
  // the last value.
  static std::map<std::string, std::string> queryOf(const std::string& url) {
    auto question = url.find('?');
    return question == std::string::npos ? std::map<std::string, std::string>() : formFields(url.substr(question + 1));
  }

  // A person approving the authorisation URL: the page's Allow answer, a redirect's Location or, for the
  // out-of-band redirect URI, the answer page's title.
  std::string approve(const std::string& authorizationURL, const std::string& action = "allow") {
    httplib::Client client(provider_->baseURL());
    // This client does not know the test authority, so it skips the check; the URL sessions under
    // test are not affected.
    client.enable_server_certificate_verification(false);
    const std::string origin = provider_->baseURL();
    EXPECT_TRUE(authorizationURL.starts_with(origin)) << authorizationURL;
    // The client already holds the origin, so it is cut off: origin plus "/o/oauth2/v2/auth?x=1"
    // leaves "/o/oauth2/v2/auth?x=1". That is why the URL has to start with the origin.
    auto page = client.Get(authorizationURL.substr(origin.size()));
    EXPECT_TRUE(page && page->status == 200) << (page ? page->body : "no answer");
    if (!page) return "";
    // The matches point into the page's body and do not copy it, so the page must outlive their
    // use below.
    std::smatch form, request;
    EXPECT_TRUE(std::regex_search(page->body, form, std::regex(R"re(<form method="post" action="([^"]+)">)re")));
    EXPECT_TRUE(std::regex_search(page->body, request, std::regex(R"re(name="request" value="([^"]+)")re")));
    // The account is always kSubject, so an overridden providerOptions must keep it for approve to
    // work. Another action lets a test play a different button.
    httplib::Params fields{{"request", request[1].str()}, {"account", kSubject}, {"action", action}};
    auto answer = client.Post(form[1].str(), fields);
    EXPECT_TRUE(answer);
    if (!answer) return "";
    // httplib does not follow redirects unless told to, so the Location can be read here and its
    // target is not requested.
    if (answer->status == 302) return answer->get_header_value("Location");
    std::smatch title;
    EXPECT_TRUE(std::regex_search(answer->body, title, std::regex("<title>([^<]*)</title>")));
    return title[1].str();
  }

  // The provider's answer to a code grant, as a client would post it (for tests that need tokens first).
  std::shared_ptr<SGNOAuth2Authentication> signedInAuthentication() {
    auto auth = SGNOAuth2Authentication::authenticationWithServiceProvider(
        std::string("Zuderu"), platform::URL::URLWithString(provider_->baseURL() + "/token"),
        std::string("urn:ietf:wg:oauth:2.0:oob"), std::string(kClientID), std::nullopt);
    // The client ID and the redirect URI have to match those given to the authentication above, as
    // the code is issued for that pair.
    std::string title = approve(provider_->baseURL() + "/o/oauth2/v2/auth?client_id=" + kClientID +
                                "&redirect_uri=urn:ietf:wg:oauth:2.0:oob&response_type=code&scope=email%20profile");
    // The last word of the title is read as a query: "Success code=abc" gives "code=abc", and the
    // "?" put before it is what queryOf looks for. A title without a space is used whole, because
    // npos plus one wraps to 0.
    auth->setCode(queryOf("?" + title.substr(title.rfind(' ') + 1))["code"]);
    bool done = false;
    std::optional<platform::Error> failure;
    auto fetcher = SGNTokenFetchDelegate::beginTokenFetchWithAuth(
        auth, [&](const std::shared_ptr<SGNOAuth2Authentication>&, const std::optional<platform::Error>& error) {
          failure = error;
          done = true;
        });
    EXPECT_TRUE(fetcher);
    // The completion handler refers to local variables, so the function waits for it here before
    // going on.
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
    EXPECT_FALSE(failure) << (failure ? failure->description() : "");
    // An authorisation code works once, so it is cleared and the caller gets an authentication
    // that rests on its tokens.
    auth->setCode(std::nullopt);
    return auth;
  }

  // From here on the sign-in's password store is over a keychain that does not answer (every call
  // errSecIO: its directory is a plain file); `useAnsweringKeychain` goes back to the home's keychain,
  // whose items are untouched.
  void useUnansweringKeychain() {
    const std::filesystem::path blocked = home_ / "unanswering-keychain";
    // The temporary stream closes at the end of this statement, so the file exists before a
    // keychain is opened on its path. It lies in the home and goes with it in TearDown.
    std::ofstream(blocked) << "not a directory";
    SGNOAuth2Keychain::setDefaultKeychain(std::make_shared<SGNOAuth2Keychain>(platform::Keychain(blocked.string(), "tests")));
  }
  static void useAnsweringKeychain() { SGNOAuth2Keychain::setDefaultKeychain(nullptr); }

  // From here on the sign-in's password store is the home's keychain, except that removing the one item
  // (service, account) fails as a keychain that cannot write would (errSecIO); everything else works.
  static void useKeychainFailingRemovalOf(const std::string& service, const std::string& account) {
    struct OneRemovalFails : SGNOAuth2Keychain {
      std::string service, account;
      bool removePasswordForService(const std::string& s, const std::string& a, platform::Error* error) const override {
        // Both parts must match, so the same account under another service is still removed by the
        // real store.
        if (s != service || a != account) return SGNOAuth2Keychain::removePasswordForService(s, a, error);
        // The error has the same domain and code as a real failed write, and the base class is not
        // called, so the item stays stored.
        if (error) *error = platform::Error(kSGNOAuthKeychainErrorDomain, platform::errSecIO);
        return false;
      }
    };
    auto store = std::make_shared<OneRemovalFails>();
    store->service = service;
    store->account = account;
    SGNOAuth2Keychain::setDefaultKeychain(store);
  }

  // Returns copies in the order of posting, taken under the lock, so later notifications do not
  // change a result a test already holds.
  std::vector<Posted> posted(const std::string& name) {
    std::lock_guard lock(postedMutex_);
    std::vector<Posted> found;
    for (const auto& entry : posted_) {
      if (entry.name == name) found.push_back(entry);
    }
    return found;
  }

  static inline testsupport::TestCertificateAuthority* authority_ = nullptr;
  static inline testsupport::TestCertificate* certificate_ = nullptr;
  std::filesystem::path home_;
  std::optional<testsupport::ScopedEnvironmentVariable> homeVariable_;
  std::unique_ptr<signinprovider::SigninProvider> provider_;
  std::shared_ptr<CapturingSink> sink_;
  platform::ObserverToken observer_ = 0;
  // Guards posted_, which the observer fills and posted() reads.
  std::mutex postedMutex_;
  std::vector<Posted> posted_;
  std::vector<std::string> extraSecrets_;
};

}  // namespace signin::testing
