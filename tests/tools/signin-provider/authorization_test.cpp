// The authorisation page and its decision: approve and deny, the checks that keep answers away from
// unregistered addresses, the out-of-band page and what is bound to the code.

#include "tests/tools/signin-provider/provider_fixture.h"

namespace signinprovider::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The request names no account, so the first one comes preselected; the next request shows that a
// hint moves the selection.
TEST_F(ProviderTest, PageOffersEveryAccountWithAllowAndDeny) {
  auto page = authorizationPage(standardRequest());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The page holds a request value that one decision uses up, so a cached copy would offer a form
  // that is already spent.
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  // The match runs on past the attribute value, so it tests the selection too: 1001 must carry
  // checked, while for 1002 the bracket follows the value directly and a second preselected
  // account would fail.
  EXPECT_NE(page->body.find("value=\"1001\" checked> ada@example.org"), std::string::npos);
  EXPECT_NE(page->body.find("value=\"1002\"> bob@corp.example"), std::string::npos);
  EXPECT_NE(page->body.find(">Allow</button>"), std::string::npos);
  EXPECT_NE(page->body.find(">Deny</button>"), std::string::npos);

  Fields hinted = standardRequest();
  hinted.emplace_back("login_hint", "bob@corp.example");
  auto page2 = authorizationPage(hinted);
  EXPECT_NE(page2->body.find("value=\"1002\" checked>"), std::string::npos);
}

// Follows one approval from both sides: what the browser is sent in the redirect, then what the
// provider has stored under the code from that redirect.
TEST_F(ProviderTest, ApprovalRedirectsWithCodeAndEchoedStateAndBindsTheRequest) {
  Fields fields = standardRequest();
  // The challenge is only compared as text further down, so the test needs it stored unchanged and
  // does no hashing.
  fields.emplace_back("code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  fields.emplace_back("code_challenge_method", "S256");
  auto answer = decide(fields, "allow", kBob);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 302);
  std::string location = answer->get_header_value("Location");
  // Pins the code as the first parameter straight after the registered address; the rest of the
  // query is compared by name, so its order is free.
  EXPECT_TRUE(location.starts_with(std::string(kPublicRedirect) + "?code=")) << location;
  auto query = queryOf(location);
  EXPECT_EQ(query["state"], "st-42");
  EXPECT_EQ(query["scope"], "email profile");

  // Looks the code up as the redirect delivered it, which ties the record to this very answer. The
  // ASSERT stops the test before an empty result is dereferenced.
  auto issued = provider.issuedCode(query["code"]);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->clientID, kPublicClient);
  EXPECT_EQ(issued->redirectURI, kPublicRedirect);
  EXPECT_EQ(issued->subject, kBob);
  EXPECT_EQ(issued->verifier, "v-123");
  EXPECT_EQ(issued->state, "st-42");
  EXPECT_EQ(issued->codeChallenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(issued->codeChallengeMethod, "S256");
}

TEST_F(ProviderTest, RequestsWithoutStateOrPkceAreServed) {
  // Four fields and nothing else: no state, no verifier and no challenge, so whatever appears for
  // those below would have been made up by the provider.
  Fields fields = {{"client_id", kPublicClient}, {"redirect_uri", kPublicRedirect}, {"response_type", "code"},
                   {"scope", "email"}};
  auto answer = decide(fields, "allow");
  ASSERT_EQ(answer->status, 302);
  auto query = queryOf(answer->get_header_value("Location"));
  EXPECT_FALSE(query["code"].empty());
  // A missing state has to stay missing; contains() tells that apart from a state echoed as an
  // empty string.
  EXPECT_FALSE(query.contains("state"));
  auto issued = provider.issuedCode(query["code"]);
  // These are true-or-false checks on optionals, so a stored empty string would fail them as well.
  // Absent fields must be kept as absent.
  EXPECT_FALSE(issued->verifier);
  EXPECT_FALSE(issued->codeChallenge);
}

// A refusal still goes back to the client's address with its state, so the client can match it to
// the request it made. The code must be missing altogether, not just empty.
TEST_F(ProviderTest, DenialRedirectsWithAccessDenied) {
  auto answer = decide(standardRequest(), "deny");
  ASSERT_EQ(answer->status, 302);
  auto query = queryOf(answer->get_header_value("Location"));
  EXPECT_EQ(query["error"], "access_denied");
  EXPECT_EQ(query["state"], "st-42");
  EXPECT_FALSE(query.contains("code"));
}

// When the client or its address cannot be confirmed, the error has to stay on the provider's own
// page; redirecting it would send the browser to an address nobody registered.
TEST_F(ProviderTest, UnknownClientOrRedirectGetsAnErrorPageAndNoRedirect) {
  struct Case {
    const char* name;
    std::string client;
    std::string redirect;
    const char* error;
  };
  for (const Case& c : {Case{"unknown client", "nobody.apps.example", kPublicRedirect, "invalid_client"},
                        Case{"foreign scheme", kPublicClient, "evil.example:/oauth2callback", "redirect_uri_mismatch"},
                        Case{"other path", kPublicClient, "example.apps.7781-native:/elsewhere", "redirect_uri_mismatch"},
                        Case{"remote http", kPublicClient, "http://attacker.example:80/cb", "redirect_uri_mismatch"},
                        Case{"loopback lookalike", kPublicClient, "http://127.0.0.1.attacker.example/", "redirect_uri_mismatch"},
                        Case{"https loopback", kPublicClient, "https://127.0.0.1:5000/cb", "redirect_uri_mismatch"},
                        Case{"other client's URI", kPublicClient, "https://server.example/cb", "redirect_uri_mismatch"},
                        Case{"no redirect", kPublicClient, "", "redirect_uri_mismatch"}}) {
    // Names the row in each failure message, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    auto page = authorizationPage({{"client_id", c.client}, {"redirect_uri", c.redirect}, {"response_type", "code"},
                                   {"scope", "email"}, {"state", "s"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 400);
    // Checked apart from the status, because a 400 that still carried a Location header would give
    // the address away.
    EXPECT_FALSE(page->has_header("Location"));
    // The error name may stand anywhere in the page, so its layout can change without touching
    // this test. The body is printed when the name is missing.
    EXPECT_NE(page->body.find(c.error), std::string::npos) << page->body;
  }
}

// Loopback addresses are accepted with a port, without one, and as IPv6, so a native client can
// listen on whichever port it gets.
TEST_F(ProviderTest, RegisteredRedirectsOfEveryKindAreAccepted) {
  // The last address already has a query. The answer must be joined to it with an ampersand, as in
  // x?y=1&code=..., because after a second question mark the code would be read as part of the
  // value of y.
  for (const std::string& redirect : {std::string(kPublicRedirect), std::string("http://127.0.0.1:53117/callback"),
                                     std::string("http://127.0.0.1/"), std::string("http://[::1]:8000/x?y=1")}) {
    SCOPED_TRACE(redirect);
    auto answer = decide({{"client_id", kPublicClient}, {"redirect_uri", redirect}, {"response_type", "code"},
                          {"scope", "email"}},
                         "allow");
    ASSERT_EQ(answer->status, 302);
    std::string location = answer->get_header_value("Location");
    // The address must come back in front exactly as sent, port and existing query included.
    EXPECT_TRUE(location.starts_with(redirect)) << location;
    EXPECT_FALSE(queryOf(location)["code"].empty());
  }
}

// Here the client and its address are good, so the error can travel by redirect, with the state,
// instead of ending on an error page.
TEST_F(ProviderTest, BadResponseTypeOrScopeIsRedirectedAsAnError) {
  // Each row breaks one field and keeps the other valid, so the expected error has a single cause.
  // The scope of one blank is not an empty string, yet it names no scope.
  for (const auto& [type, scope, error] :
       {std::tuple{"token", "email", "unsupported_response_type"}, std::tuple{"code", " ", "invalid_scope"}}) {
    // The error comes in answer to the page request itself, before any account is offered or a
    // decision posted.
    auto page = authorizationPage({{"client_id", kPublicClient}, {"redirect_uri", kPublicRedirect},
                                   {"response_type", type}, {"scope", scope}, {"state", "z"}});
    ASSERT_EQ(page->status, 302);
    auto query = queryOf(page->get_header_value("Location"));
    EXPECT_EQ(query["error"], error);
    EXPECT_EQ(query["state"], "z");
  }
}

// This address is no place a browser can go, so the approval is answered with a 200 page, and a
// client reads the code from the window title.
TEST_F(ProviderTest, OutOfBandAnswerIsAPageWhoseTitleCarriesTheCode) {
  auto answer = decide({{"client_id", kPublicClient}, {"redirect_uri", "urn:ietf:wg:oauth:2.0:oob"},
                        {"response_type", "code"}, {"scope", "email"}},
                       "allow");
  ASSERT_EQ(answer->status, 200);
  std::smatch title;
  // The title is HTML, so the ampersand between the parameters is written as an entity. The
  // captured group ends before it, leaving the code alone, still in its query encoding.
  ASSERT_TRUE(std::regex_search(answer->body, title, std::regex("<title>Success code=([^&<]+)&amp;scope=email</title>")))
      << answer->body;
  // Putting code= back in front makes a one-pair query that the library can decode; the lookup
  // needs the decoded code. The sole pair is then read through begin().
  httplib::Params decoded;
  httplib::detail::parse_query_text("code=" + title[1].str(), decoded);
  EXPECT_TRUE(provider.issuedCode(decoded.begin()->second));
}

// The page and the decision are requested step by step here, because the same form has to be
// posted twice.
TEST_F(ProviderTest, ADecisionIsTakenOnceAndUnknownRequestsAreRefused) {
  auto page = authorizationPage(standardRequest());
  std::smatch request;
  // The request value ties a posted decision to the page it came from. The match points into the
  // page's body, so the page has to outlive it.
  ASSERT_TRUE(std::regex_search(page->body, request, std::regex(R"re(name="request" value="([^"]+)")re")));
  std::string form = formOf({{"request", request[1].str()}, {"account", kAda}, {"action", "allow"}});
  EXPECT_EQ(http.Post("/o/oauth2/v2/auth/decision", form, "application/x-www-form-urlencoded")->status, 302);
  auto again = http.Post("/o/oauth2/v2/auth/decision", form, "application/x-www-form-urlencoded");
  // The first post used the request up. Repeating the identical form must give neither a second
  // code nor a redirect.
  EXPECT_EQ(again->status, 400);
  EXPECT_FALSE(again->has_header("Location"));
}

// The switch belongs to the provider and stays set between requests, so each round overwrites the
// last one and the end of the test turns it off.
TEST_F(ProviderTest, ManagedDeviceSwitchAnswersTheRedirectWithItsError) {
  struct Case {
    ManagedDeviceError error;
    std::string url;
    std::string expected;
  };
  // Only the third row supplies a URL, and it is joined to the error name with a colon inside the
  // same error parameter.
  for (const Case& c : {Case{ManagedDeviceError::passcodeRequired, "", "emm_passcode_required"},
                        Case{ManagedDeviceError::appVerification, "", "emm_app_verification_required"},
                        Case{ManagedDeviceError::appVerificationWithURL, "devicepolicy://verify",
                             "emm_app_verification_required:devicepolicy://verify"},
                        Case{ManagedDeviceError::notCompliant, "", "emm_device_not_compliant"}}) {
    provider.setAuthorizationManagedDeviceError(c.error, c.url);
    Fields fields = standardRequest();
    fields.emplace_back("emm_support", "1");
    fields.emplace_back("device_os", "iOS 12.1");
    // The decision is an allow, so the error in the redirect can only come from the switch.
    auto answer = decide(fields, "allow");
    ASSERT_EQ(answer->status, 302);
    EXPECT_EQ(queryOf(answer->get_header_value("Location"))["error"], c.expected);
  }
  // The records pile up over the loop: four rounds, four entries. The ASSERT on the size also
  // guards the indexing below.
  auto seen = provider.managedDeviceFields();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].endpoint, "auth");
  EXPECT_EQ(seen[0].emmSupport, "1");
  EXPECT_EQ(seen[0].deviceOS, "iOS 12.1");
  // No round sent passcode information, so the field must be recorded as absent.
  EXPECT_FALSE(seen[0].passcodeInfo);

  // With the switch off, the same kind of approval yields a code again.
  provider.setAuthorizationManagedDeviceError(ManagedDeviceError::none);
  EXPECT_FALSE(queryOf(decide(standardRequest(), "allow")->get_header_value("Location"))["code"].empty());
}

}  // namespace
}  // namespace signinprovider::testing
