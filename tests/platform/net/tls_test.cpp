/*
 * Checks which HTTPS servers a URL session accepts, how the delegate's challenge takes part in
 * that, and what the trust evaluation answers by itself. The fixture's authority issues the
 * certificate that a loopback server presents; a test chooses whether its session trusts that
 * authority, runs a GET and reads the recorded events and error. Sessions are gathered in
 * sessions_ so that the tear-down can end them. Two tests run a child process against the server
 * and look at how it exits, and the last drives ServerTrust with no connection.
 */
#include <gtest/gtest.h>

#include "platform/net/server_trust.h"
#include "platform/net/url_error.h"
#include "tests/platform/net/session_fixture.h"
#include "tests/support/spawn.h"

namespace platform {
namespace {

using testsupport::Behaviour;
using testsupport::LoopbackServer;
using testsupport::TestCertificateAuthority;

class TLSTest : public ::testing::Test {
 protected:
  void TearDown() override { invalidateAndWait(sessions_); }

  // Trust comes from the authority's certificate, not the server's own, so a server passes by
  // having its certificate issued by authority_.
  std::shared_ptr<URLSession> makeSession(std::shared_ptr<RecordingDelegate> delegate, bool trustTestAuthority) {
    auto configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
    if (trustTestAuthority) {
      const auto pem = authority_.certificate().pem();
      configuration.setAdditionalTrustedCertificates({Data(pem.begin(), pem.end())});
    }
    auto session = URLSession::sessionWithConfiguration(configuration, std::move(delegate), DispatchQueue::main());
    sessions_.push_back(session);
    return session;
  }

  // Runs one GET and answers the delegate's record of it.
  std::shared_ptr<RecordingDelegate> fetch(const LoopbackServer& server, bool trustTestAuthority,
                                           std::shared_ptr<RecordingDelegate> delegate = nullptr) {
    // The delegate must not have completed a task before: the wait below ends at the first
    // completion it has counted.
    if (!delegate) delegate = std::make_shared<RecordingDelegate>();
    auto session = makeSession(delegate, trustTestAuthority);
    session->dataTaskWithURL(*URL::URLWithString(server.url("/secure")))->resume();
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return delegate->completions > 0; }));
    return delegate;
  }

  // The order of these members matters, as they are built from top to bottom: the authority issues
  // leaf_, and server_ starts with leaf_.
  TestCertificateAuthority authority_;
  std::unique_ptr<testsupport::TestCertificate> leaf_ = authority_.issueServerCertificate();
  std::unique_ptr<LoopbackServer> server_ = [this] {
    auto server = LoopbackServer::startHTTPS(*leaf_);
    server->route("/secure", Behaviour{.body = "secret"});
    return server;
  }();
  std::vector<std::shared_ptr<URLSession>> sessions_;
};

TEST_F(TLSTest, TheConfiguredAuthorityIsTrustedAndTheChallengeCarriesTheChain) {
  auto delegate = fetch(*server_, true);
  // The challenge comes before the response, because the server is judged during the handshake and
  // the request goes out only on an accepted connection.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"challenge", "response 200", "data", "complete"}));
  EXPECT_EQ(std::string(delegate->received.begin(), delegate->received.end()), "secret");
  ASSERT_EQ(delegate->challenges.size(), 1u);
  const auto& space = delegate->challenges[0].protectionSpace;
  EXPECT_EQ(space.authenticationMethod, "NSURLAuthenticationMethodServerTrust");
  EXPECT_EQ(space.host, "127.0.0.1");
  EXPECT_EQ(space.port, server_->port());
  ASSERT_TRUE(space.serverTrust);
  // The server's own certificate stands first in the chain, compared here byte for byte in DER
  // form.
  EXPECT_EQ(space.serverTrust->certificates().at(0), leaf_->der());
  EXPECT_EQ(server_->requests().at(0).target, "/secure");
}

TEST_F(TLSTest, AnUnknownAuthorityIsRefusedAfterTheDelegateSawTheChallenge) {
  auto delegate = fetch(*server_, false);
  // The delegate answers with default handling, so the refusal comes from the evaluation: with no
  // response in between, the task ends with the code for an untrusted certificate.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"challenge", "complete -1202"}));
  EXPECT_EQ(delegate->completionError->domain, "NSURLErrorDomain");
  EXPECT_TRUE(delegate->completionError->userInfo[NSURLErrorFailingURLPeerTrustErrorKey].objectAs<ServerTrust>());
  // The handshake was given up before any HTTP was sent, so the server counted no request.
  EXPECT_EQ(server_->requestCount(), 0u);

  auto selfSigned = TestCertificateAuthority::selfSignedServerCertificate();
  auto selfSignedServer = LoopbackServer::startHTTPS(*selfSigned);
  selfSignedServer->route("/secure", Behaviour{.body = "secret"});
  // Trusting the test authority does not help here: this certificate is signed by itself, so its
  // chain does not lead to that authority.
  EXPECT_EQ(fetch(*selfSignedServer, true)->completionError->code, NSURLErrorServerCertificateUntrusted);
}

TEST_F(TLSTest, ADelegatePolicyAcceptsAPinnedCertificate) {
  auto selfSigned = TestCertificateAuthority::selfSignedServerCertificate();
  auto server = LoopbackServer::startHTTPS(*selfSigned);
  server->route("/secure", Behaviour{.body = "pinned"});
  for (bool pinMatches : {true, false}) {
    // In the second round the pin is a well-formed certificate of another server, so the refusal
    // comes from the mismatch and not from unreadable data.
    const Data pinned = pinMatches ? selfSigned->der() : leaf_->der();
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->challengeDecision = [pinned](const URLAuthenticationChallenge& challenge)
        -> std::pair<URLSessionAuthChallengeDisposition, std::optional<URLCredential>> {
      const auto& trust = challenge.protectionSpace.serverTrust;
      // The basic policy leaves the host name out of the evaluation, so that it rests on the
      // pinned certificate as the anchor.
      trust->setBasicX509Policy();
      trust->setAnchorCertificates({pinned});
      // Both checks are needed for an exact pin: an anchor alone could also vouch for another
      // certificate issued under it, while the comparison ties the answer to the server's own
      // certificate.
      if (trust->evaluateWithError() && trust->certificates().front() == pinned) {
        return {URLSessionAuthChallengeDisposition::UseCredential, URLCredential::credentialForTrust(trust)};
      }
      return {URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt};
    };
    // The session is not told to trust anything extra, so only the credential from the delegate
    // can let the connection through.
    fetch(*server, false, delegate);
    if (pinMatches) {
      EXPECT_FALSE(delegate->completionError);
      EXPECT_EQ(std::string(delegate->received.begin(), delegate->received.end()), "pinned");
    } else {
      // A challenge cancelled by the delegate ends as a cancelled task, not with the code for an
      // untrusted certificate.
      EXPECT_EQ(delegate->completionError->code, NSURLErrorCancelled);
    }
  }
}

TEST_F(TLSTest, TheHostNameIsChecked) {
  auto wrongName = authority_.issueServerCertificate({"other.example"});
  auto server = LoopbackServer::startHTTPS(*wrongName);
  server->route("/secure", Behaviour{.body = "x"});
  EXPECT_EQ(fetch(*server, true)->completionError->code, NSURLErrorServerCertificateUntrusted);
}

TEST_F(TLSTest, WithoutADelegateTheDefaultEvaluationDecides) {
  for (bool trusted : {true, false}) {
    auto session = makeSession(nullptr, trusted);
    bool done = false;
    std::optional<Error> error;
    session
        ->dataTaskWithURL(*URL::URLWithString(server_->url("/secure")),
                          [&](std::optional<Data>, std::optional<HTTPURLResponse>, std::optional<Error> e) {
                            error = std::move(e);
                            done = true;
                          })
        ->resume();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
    // With nobody to ask, an error must be present in exactly the round where the authority was
    // not trusted.
    EXPECT_EQ(error.has_value(), !trusted);
  }
}

// A process that ends while its session's thread is in the middle of TLS handshakes (an application
// quitting with a shared session still fetching) ends cleanly: the TLS library's own clean-up at exit
// does not free what that thread is using. The kit fails the test on any sanitizer report of the child.
TEST_F(TLSTest, AProcessThatEndsInTheMiddleOfHandshakesEndsCleanly) {
  // Each run starts a new process, so the exit can fall at another point of the handshakes.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto ending = testspawn::run(NET_EXIT_CHILD, {NET_EXIT_CHILD, server_->url("/secure"), "12"});
    EXPECT_EQ(ending.exitCode(), 0) << ending.fault;
  }
}

// A process that ends while its session's thread waits for what never comes (a trust decision the
// delegate never gives, a body stream's bytes) still ends: the exit waits only for work inside curl that
// ends by itself. A child that hangs fails here (after a bound only a hang reaches).
TEST_F(TLSTest, AProcessThatEndsWhileTheSessionWaitsForItsCallerEnds) {
  for (const std::string what : {"challenge", "body"}) {
    SCOPED_TRACE(what);
    testspawn::Child child(NET_EXIT_CHILD, {NET_EXIT_CHILD, server_->url("/secure"), what});
    auto ending = child.wait(120);
    // When the wait reaches its bound without an ending, the child is stopped, so that no process
    // is left behind and there is an ending to report.
    if (!ending) ending = child.stop();
    EXPECT_EQ(ending->exitCode(), 0) << ending->fault;
  }
}

TEST(ServerTrustTest, PoliciesAnchorsAndKeys) {
  TestCertificateAuthority authority;
  auto leaf = authority.issueServerCertificate({"catalogue.example"});
  const std::vector<Data> chain = {leaf->der()};
  // The chain holds only the server's certificate; its issuer is supplied as the anchor.
  ServerTrust trust(chain, "catalogue.example", {authority.certificate().der()});
  // Unspecified is a passing result: the chain leads to an anchor and no explicit user setting was
  // involved.
  EXPECT_EQ(trust.evaluate(), SecTrustResultType::Unspecified);
  // The steps from here on change one and the same object, so each result depends on the calls
  // before it. A name the certificate does not carry makes the same chain fail.
  trust.setSSLPolicy("evil.example");
  EXPECT_EQ(trust.evaluate(), SecTrustResultType::RecoverableTrustFailure);
  EXPECT_EQ(trust.failureCode(), NSURLErrorServerCertificateUntrusted);
  // Without the name in the policy, the chain that just failed passes again.
  trust.setBasicX509Policy();
  EXPECT_TRUE(trust.evaluateWithError());
  // The new anchors replace the ones given at construction; the chain now leads to none of them
  // and fails even under the basic policy.
  trust.setAnchorCertificates({TestCertificateAuthority().certificate().der()});
  Error error;
  EXPECT_FALSE(trust.evaluateWithError(&error));
  EXPECT_FALSE(error.localizedDescription().empty());
  // The key is read from the certificate itself, so it is available although the last evaluation
  // failed.
  EXPECT_EQ(trust.publicKey(), ServerTrust::publicKeyForCertificate(leaf->der()));
  EXPECT_NE(trust.publicKey(), ServerTrust::publicKeyForCertificate(authority.certificate().der()));
  EXPECT_FALSE(ServerTrust::publicKeyForCertificate(Data{1, 2, 3}));
  // A certificate that cannot be parsed is a fatal failure, whereas the wrong name above was a
  // recoverable one.
  EXPECT_EQ(ServerTrust({Data{1, 2}}, std::nullopt).evaluate(), SecTrustResultType::FatalTrustFailure);
}

}  // namespace
}  // namespace platform
