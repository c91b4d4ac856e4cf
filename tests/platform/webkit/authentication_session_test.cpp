/*
 * Runs sign-in sessions from the authorization address to the callback, against a provider started
 * within the test process. A scripted user agent plays the browser: it is set as the application's
 * URL opener, loads the provider's page and allows, denies or waits. The answer comes back through
 * the session's completion handler or, when the address is opened without a session, through the
 * application delegate. Tests wait by running the main loop until the result shows. The
 * application and the default transport settings are shared, so each test ends by resetting them.
 */
#include "platform/webkit/authentication_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/net/url.h"
#include "platform/net/url_session_configuration.h"
#include "platform/webkit/web_view.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/test_certificates.h"
#include "tools/signin-provider/provider.h"

namespace platform {
namespace {

// Notes each address handed to the application, with the source application from the options. A
// source that is absent or not a string is noted as an empty string, so a test comparing it fails
// plainly instead of reading a wrong value type.
struct OpenURLRecorder : ApplicationDelegate {
  std::vector<std::pair<std::string, std::string>> opened;  // url, source application
  bool openURL(Application&, const std::string& url, const Dictionary& options) override {
    const Value* source = options.find(kApplicationOpenURLOptionsSourceApplicationKey);
    opened.emplace_back(url, source && source->isString() ? source->stringValue() : std::string());
    return true;
  }
};

class AuthenticationSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_ = std::make_unique<testsupport::TestCertificateAuthority>();
    certificate_ = authority_->issueServerCertificate();
    // The server certificate comes from an authority made for this test alone, so that authority
    // has to be among the default trusted ones before the agent loads a page.
    URLSessionConfiguration::setDefaultTransportSecurity(false, {authority_->certificate().der()});
    signinprovider::ProviderOptions options;
    options.certificate = certificate_->certificate();
    options.key = certificate_->key();
    options.accounts = {signinprovider::Account{"sub-first", "first@example.org"},
                        signinprovider::Account{"sub-second", "second@example.org"}};
    provider_ = std::make_unique<signinprovider::SigninProvider>(options);
    provider_->start();
    const signinprovider::Client client{signinprovider::SigninProvider::kDefaultClientID};
    callback_ = client.customSchemeRedirectURI();
    // The scheme is what precedes the first colon: a callback such as "app.test:/done" would give
    // "app.test". The session gets this scheme, not the whole callback.
    scheme_ = callback_.substr(0, callback_.find(':'));
    auto components = *URLComponents::componentsWithString(provider_->baseURL() + "/o/oauth2/v2/auth");
    components.setQueryItems(std::vector<URLQueryItem>{{"client_id", client.clientID},
                                                       {"redirect_uri", callback_},
                                                       {"response_type", "code"},
                                                       {"scope", "email"},
                                                       {"state", "st8"}});
    authURL_ = components.url()->absoluteString();
    agent_ = std::make_shared<ScriptedUserAgent>();
  }
  void TearDown() override {
    agent_.reset();
    // The application, which may have been given the agent and a delegate, is reset while the
    // provider still runs; the test authority is withdrawn last.
    Application::shared()->reset();
    provider_->stop();
    URLSessionConfiguration::setDefaultTransportSecurity(false, {});
  }

  // Tells "not finished yet" apart from a result, which the two optionals alone could not do while
  // both are empty.
  struct Outcome {
    bool done = false;
    std::optional<std::string> url;
    std::optional<Error> error;
  };
  // The handler keeps a reference to the outcome, so the outcome has to outlive the session. The
  // tests declare it first, and locals are destroyed in reverse order.
  std::shared_ptr<AuthenticationSession> makeSession(Outcome& outcome) {
    return std::make_shared<AuthenticationSession>(authURL_, scheme_,
                                                   [&outcome](std::optional<std::string> url, std::optional<Error> error) {
                                                     EXPECT_FALSE(outcome.done) << "completed twice";
                                                     outcome.done = true;
                                                     outcome.url = std::move(url);
                                                     outcome.error = std::move(error);
                                                   });
  }

  // Members are destroyed from the last one up, so the provider goes before the certificate and
  // authority it was set up with.
  std::unique_ptr<testsupport::TestCertificateAuthority> authority_;
  std::unique_ptr<testsupport::TestCertificate> certificate_;
  std::unique_ptr<signinprovider::SigninProvider> provider_;
  std::string callback_, scheme_, authURL_;
  std::shared_ptr<ScriptedUserAgent> agent_;
};

TEST_F(AuthenticationSessionTest, ApproveAndDenyEndAtTheCallback) {
  Application::shared()->setURLOpener(agent_);
  struct Case {
    ScriptedUserAgent::Choice choice;
    const char* expected;
  };
  const Case cases[] = {{ScriptedUserAgent::Choice::Allow, "code="}, {ScriptedUserAgent::Choice::Deny, "error=access_denied"}};
  for (const auto& c : cases) {
    agent_->setChoice(c.choice);
    Outcome outcome;
    auto session = makeSession(outcome);
    ASSERT_TRUE(session->start());
    // The refused second start must not disturb the first run, whose completion is still awaited
    // below.
    EXPECT_FALSE(session->start()) << "a session runs once";
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return outcome.done; }));
    ASSERT_TRUE(outcome.url) << (outcome.error ? outcome.error->code : 0);
    // Denying is an answer too: it arrives as a callback address carrying error=access_denied, not
    // as an error of the session.
    EXPECT_FALSE(outcome.error);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(outcome.url->rfind(callback_ + "?", 0), 0u) << *outcome.url;
    EXPECT_NE(outcome.url->find(c.expected), std::string::npos) << *outcome.url;
    EXPECT_NE(outcome.url->find("state=st8"), std::string::npos);
    ASSERT_FALSE(agent_->titles().empty());
    EXPECT_EQ(agent_->titles().front(), "Sign in");
  }
}

TEST_F(AuthenticationSessionTest, TheChosenAccountIsTheOneApproved) {
  Application::shared()->setURLOpener(agent_);
  // The second account is chosen because picking the first one offered would then fail the test.
  agent_->setAccount("sub-second");
  Outcome outcome;
  auto session = makeSession(outcome);
  ASSERT_TRUE(session->start());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return outcome.done; }));
  ASSERT_TRUE(outcome.url);
  const auto items = URLComponents(*URL::URLWithString(*outcome.url)).queryItems();
  ASSERT_TRUE(items);
  std::optional<std::string> code;
  for (const auto& item : *items)
    if (item.name == "code") code = item.value;
  ASSERT_TRUE(code);
  // The callback does not name the account, so the code is looked up at the provider to learn whom
  // it was issued for.
  const auto issued = provider_->issuedCode(*code);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->subject, "sub-second");
  // A value the page does not offer is not sent.
  EXPECT_FALSE(agent_->webView()->fillField("account", "sub-invented"));
}

TEST_F(AuthenticationSessionTest, CancelAndTheRecorderAnswerCode1) {
  // The person leaves the page open; the app cancels.
  agent_->setChoice(ScriptedUserAgent::Choice::Wait);
  Application::shared()->setURLOpener(agent_);
  Outcome outcome;
  auto session = makeSession(outcome);
  ASSERT_TRUE(session->start());
  // A title shows that the page has loaded, so the cancel below meets an open page and not a
  // session that is still starting.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !agent_->titles().empty(); }));
  session->cancel();
  // There is no run of the main loop in between: cancelling has to call the handler before it
  // returns.
  ASSERT_TRUE(outcome.done);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, "com.apple.SafariServices.Authentication");
  EXPECT_EQ(outcome.error->code, 1);
  EXPECT_FALSE(outcome.url);
  session->cancel();  // no second completion

  // Without a browser back-end (the plain recorder) the session answers as cancelled.
  Application::shared()->setURLOpener(nullptr);
  // A fresh outcome is needed, as the first is already done and the handler reports a second
  // completion as a failure.
  Outcome recorded;
  auto second = makeSession(recorded);
  // Starting still succeeds here; the cancelled answer comes only through the completion handler.
  ASSERT_TRUE(second->start());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorded.done; }));
  ASSERT_TRUE(recorded.error);
  EXPECT_EQ(recorded.error->code, 1);
}

// No session takes part: the application opens the address itself, so the redirect to the custom
// scheme has to reach the delegate.
TEST_F(AuthenticationSessionTest, OpenURLEndsInTheApplicationDelegateWithTheSourceApplication) {
  auto delegate = std::make_shared<OpenURLRecorder>();
  Application::shared()->setDelegate(delegate);
  Application::shared()->setURLOpener(agent_);
  // Being empty at first, it shows whether the handler was called at all, not only what it said.
  std::optional<bool> opened;
  Application::shared()->openURL(authURL_, {}, [&](bool ok) { opened = ok; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !delegate->opened.empty(); }));
  EXPECT_EQ(opened, std::optional<bool>(true));
  // The agent is given no choice in this test, and approval, with a code first in the query, is
  // what is expected of it.
  EXPECT_EQ(delegate->opened[0].first.rfind(callback_ + "?code=", 0), 0u) << delegate->opened[0].first;
  EXPECT_EQ(delegate->opened[0].second, "com.apple.mobilesafari");
  // Only web addresses are browsed.
  EXPECT_FALSE(agent_->open("file:///etc/passwd"));
}

}  // namespace
}  // namespace platform
