// Fault switches per endpoint, and the provider over HTTPS with the test authority.

#include "tests/support/test_certificates.h"
#include "tests/tools/signin-provider/provider_fixture.h"

namespace signinprovider::testing {
namespace {

using nlohmann::json;

// Runs the same fault table against two endpoints, to show that a fault takes the place of the
// answer whichever endpoint it is set on.
TEST_F(ProviderTest, EachFaultReplacesTheEndpointsAnswer) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    int status;
    // An empty header name means that no header is checked. An empty bodyStart matches any body,
    // since every string starts with the empty one.
    std::string header;
    std::string headerValue;
    std::string bodyStart;
  };
  // Each behaviour made whole before it joins the table: designated initialisers inside the table's
  // initialiser list trip GCC 12's uninitialised-use check at -O3.
  const auto behaviour = [](Fault fault) {
    Behaviour made;
    made.fault = fault;
    return made;
  };
  Behaviour status = behaviour(Fault::status);
  // The number is used twice: as the HTTP status and in the body, which the table expects to begin
  // with status 502.
  status.statusCode = 502;
  Behaviour unavailable = behaviour(Fault::serviceUnavailable);
  unavailable.retryAfterSeconds = 7;
  Behaviour jsonError = behaviour(Fault::jsonError);
  jsonError.errorText = "temporarily_unavailable";
  std::vector<Case> cases;
  cases.push_back({"status", status, 502, "", "", "status 502"});
  cases.push_back({"unavailable", unavailable, 503, "Retry-After", "7", ""});
  cases.push_back({"not JSON", behaviour(Fault::notJson), 200, "Content-Type", "text/html", "<html>"});
  cases.push_back({"JSON error", jsonError, 400, "", "", R"({"error":"temporarily_unavailable"})"});
  cases.push_back(
      {"unauthorized", behaviour(Fault::unauthorized), 401, "WWW-Authenticate", "Bearer error=\"invalid_token\"", ""});
  for (const char* endpoint : {"certs", "config"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(endpoint) + ": " + c.name);
      // Setting a behaviour replaces the one from the previous row, so nothing has to be cleared
      // between rows.
      provider.setBehaviour(endpoint, c.behaviour);
      auto answer = std::string(endpoint) == "certs"
                        ? http.Get("/oauth2/v3/certs")
                        : http.Get("/identity/sdk/config/ios/v4.4.0?clientID=a&bundleID=b");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status);
      if (!c.header.empty()) {
        EXPECT_EQ(answer->get_header_value(c.header.c_str()), c.headerValue);
      }
      EXPECT_TRUE(answer->body.starts_with(c.bodyStart)) << answer->body;
    }
  }
  // The last row left certs answering 401, so the 200 below proves that the fault was really
  // removed.
  provider.clearBehaviours();
  EXPECT_EQ(http.Get("/oauth2/v3/certs")->status, 200);
}

// Any HTTP answer, even an error status, would make the result true. A false result means that the
// client got no complete answer.
TEST_F(ProviderTest, DropCutsTheAnswerShort) {
  provider.setBehaviour("token", {.fault = Fault::drop});
  auto answer = postToken({{"grant_type", "refresh_token"}});
  EXPECT_FALSE(answer);
}

TEST_F(ProviderTest, SkipTimesAndDelay) {
  // One request passes, the next two fail, then the endpoint is itself again. A call without a
  // token normally gets 401, which gives 401, 500, 500, 401.
  provider.setBehaviour("userinfo", {.fault = Fault::status, .statusCode = 500, .skip = 1, .times = 2});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(http.Get("/oauth2/v3/userinfo")->status);
  EXPECT_EQ(statuses, (std::vector<int>{401, 500, 500, 401}));

  // Only the delay is set, so the answer stays a normal 200 and merely comes later. The time has a
  // lower bound alone, because a busy machine may add to it.
  provider.setBehaviour("certs", {.delay = std::chrono::milliseconds(300)});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(http.Get("/oauth2/v3/certs")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  // A delay longer than the client waits looks like a server that stopped answering.
  provider.setBehaviour("revoke", {.delay = std::chrono::milliseconds(5000)});
  // The client now gives up after 0 s and 200,000 microseconds, or 200 ms, well before the 5 s
  // delay ends. It is set this late because it would also cut off the 300 ms request above.
  http.set_read_timeout(0, 200'000);
  EXPECT_FALSE(http.Post("/o/oauth2/revoke", "token=x", "application/x-www-form-urlencoded"));
}

// The authorisation page obeys the switches too, under the endpoint name auth; the 3 seconds
// appear as plain text in the header.
TEST_F(ProviderTest, FaultOnTheAuthorisationPage) {
  provider.setBehaviour("auth", {.fault = Fault::serviceUnavailable, .retryAfterSeconds = 3});
  auto page = authorizationPage(standardRequest());
  EXPECT_EQ(page->status, 503);
  EXPECT_EQ(page->get_header_value("Retry-After"), "3");
}

// Supplying a certificate and key is what turns the provider to HTTPS, as the base URL shows. Both
// are declared before the provider, so they are destroyed after it.
TEST(ProviderOverTls, ServesWithTheTestAuthoritysCertificate) {
  testsupport::TestCertificateAuthority authority;
  auto certificate = authority.issueServerCertificate();
  ProviderOptions options = testOptions();
  options.certificate = certificate->certificate();
  options.key = certificate->key();
  SigninProvider provider(options);
  int port = provider.start();
  EXPECT_EQ(provider.baseURL(), "https://127.0.0.1:" + std::to_string(port));

  httplib::SSLClient client("127.0.0.1", port);
  // The client takes ownership of the store and frees it, so the test must not. Adding the
  // certificate takes a reference of its own.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, authority.certificate().certificate());
  client.set_ca_cert_store(store);
  client.enable_server_certificate_verification(true);
  auto answer = client.Get("/oauth2/v3/certs");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);

  // The same server against an empty store: the handshake has to fail, which shows that the
  // success above rested on the test authority and not on skipped verification.
  httplib::SSLClient untrusting("127.0.0.1", port);
  untrusting.set_ca_cert_store(X509_STORE_new());
  untrusting.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusting.Get("/oauth2/v3/certs"));
}

// A second provider on the port in use is refused with the reason instead of sharing the port, and the
// first one keeps answering.
TEST_F(ProviderTest, ASecondProviderOnThePortInUseIsRefused) {
  ProviderOptions same = testOptions();
  // Takes the port the fixture's provider is already listening on, which makes the clash certain.
  same.port = port;
  SigninProvider second(std::move(same));
  try {
    second.start();
    // Records the failure without leaving the test, so the stop and the check on the first
    // provider still run.
    ADD_FAILURE() << "the second provider started on port " << port;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  }
  // Stopping a provider whose start failed has to be harmless, and must not disturb the one that
  // holds the port.
  second.stop();
  auto certs = http.Get("/oauth2/v3/certs");
  ASSERT_TRUE(certs);
  EXPECT_EQ(certs->status, 200);
}

}  // namespace
}  // namespace signinprovider::testing
