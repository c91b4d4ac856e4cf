// The view-less OAuth 2 sign-in against the stand-in provider: the authorisation request, the answer by
// redirect or by page title, the code exchange, user information from the id token or the endpoint,
// denial, closing and cancelling, revocation, the network-loss watch, and the web-safe base64 decoder.

#include "platform/dispatch/clock.h"
#include "platform/reachability/reachability.h"
#include "signin/core/scopes.h"
#include "signin/oauth/oauth2_signin.h"
#include "tests/signin/oauth/oauth_fixture.h"
#include "tests/support/loopback_server.h"

namespace signin::testing {
namespace {

using platform::Dictionary;
using platform::Value;

// Plays the part of the web view for the sign-in object, feeding it redirects, page titles and
// load errors and watching what it wants shown. Its two callbacks write into one recorder, which
// the tests read after each step. Starting comes first, since the authorisation address is read
// from the first shown request; an empty entry after it asks for the window to be closed. An
// answer is accepted or refused at once, but the code exchange runs on the main loop, so those
// tests wait until the finish count rises. The last test needs no sign-in and calls static helpers
// directly.
struct Recorder {
  std::vector<std::optional<platform::URLRequest>> shown;
  int finishedCalls = 0;
  std::optional<platform::Error> error;
  std::shared_ptr<SGNOAuth2Authentication> auth;
};

class OAuth2SignInTest : public OAuthTest {
 protected:
  // Both callbacks hold the recorder by reference, so it must outlive the sign-in. The tests
  // declare the recorder first, which makes it the later of the two to be destroyed.
  std::shared_ptr<SGNOAuth2SignIn> makeSignIn(const std::shared_ptr<SGNOAuth2Authentication>& auth, Recorder& recorder) {
    return SGNOAuth2SignIn::initWithAuthentication(
        auth, SGNOAuth2SignIn::zuderuAuthorizationURL(),
        [&recorder](const std::shared_ptr<SGNOAuth2SignIn>&, const std::optional<platform::URLRequest>& request) {
          // Requests without a value are stored too, because the empty entry is how a test sees
          // that closing was asked for.
          recorder.shown.push_back(request);
        },
        [&recorder](const std::shared_ptr<SGNOAuth2SignIn>&, const std::shared_ptr<SGNOAuth2Authentication>& a,
                    const std::optional<platform::Error>& error) {
          // A count rather than a flag, so that a second report would show up.
          ++recorder.finishedCalls;
          recorder.error = error;
          recorder.auth = a;
        });
  }

  // Giving a redirect on the client's own scheme makes the sign-in expect its answer by redirect.
  // The out-of-band test builds its authentication differently and gets the answer in the page
  // title.
  std::shared_ptr<SGNOAuth2Authentication> redirectAuthentication() {
    auto auth = SGNOAuth2Authentication::authenticationWithServiceProvider(
        std::string("Zuderu"), SGNOAuth2SignIn::zuderuTokenURL(), customRedirect(), std::string(kClientID), std::nullopt);
    return auth;
  }

  // The redirect is derived from the client id in this one place, so the value handed to the
  // authentication and the values expected in the tests cannot drift apart.
  static std::string customRedirect() { return signinprovider::Client{kClientID}.customSchemeRedirectURI(); }
};

TEST_F(OAuth2SignInTest, RedirectAnswerIsTakenOnceAndExchangedWithTheIdTokenShortcut) {
  auto auth = redirectAuthentication();
  Recorder recorder;
  auto signIn = makeSignIn(auth, recorder);
  EXPECT_TRUE(signIn->shouldFetchZuderuUserEmail()) << "the provider's own host";
  // Must be set before the start, which builds the request. The extra field is sorted in with the
  // others, between client_id and redirect_uri, and its @ is sent as %40.
  signIn->setAdditionalAuthorizationParameters(Dictionary{{"login_hint", kEmail}});
  ASSERT_TRUE(signIn->startSigningIn());
  ASSERT_EQ(recorder.shown.size(), 1u);
  ASSERT_TRUE(recorder.shown[0]);
  const std::string url = recorder.shown[0]->URL()->absoluteString();
  const std::string query = url.substr(url.find('?') + 1);
  // Sorted by name without letter case; the e-mail scope was added for the user information.
  EXPECT_EQ(query, "client_id=" + std::string(kClientID) + "&login_hint=ada%40example.org&redirect_uri=" +
                       SGNOAuth2Authentication::encodedOAuthValueForString(customRedirect()) +
                       "&response_type=code&scope=" + SGNOAuth2Authentication::encodedOAuthValueForString(SGNScopes::emailScope()));
  EXPECT_TRUE(url.starts_with(provider_->baseURL() + "/o/oauth2/v2/auth?"));

  const std::string callback = approve(url);
  ASSERT_TRUE(callback.starts_with(customRedirect() + "?code=")) << callback;
  // With a redirect URI the answer comes only by redirect: a title, even the provider's, is no answer.
  EXPECT_FALSE(signIn->titleChanged("Success code=forged", platform::URL::URLWithString(url)));
  EXPECT_FALSE(signIn->hasHandledCallback());

  // A look-alike on another scheme or host is not the answer.
  const std::string path = callback.substr(callback.find(':') + 1);
  for (const std::string& other : {"evil" + path.substr(0, 0) + ":" + path, "https://127.0.0.1" + path}) {
    EXPECT_FALSE(signIn->requestRedirectedToRequest(platform::URLRequest(platform::URL::URLWithString(other)))) << other;
  }
  // An ordinary move to another page of the provider is not an answer either and leaves the
  // sign-in waiting.
  EXPECT_FALSE(signIn->requestRedirectedToRequest(platform::URLRequest(platform::URL::URLWithString(provider_->baseURL() + "/next"))));
  const platform::URLRequest answer(platform::URL::URLWithString(callback));
  // The same answer is reported twice on purpose, as a web view may do. Both calls return true so
  // that the page is not loaded, but the checks below allow one close and one token request.
  EXPECT_TRUE(signIn->requestRedirectedToRequest(answer));
  EXPECT_TRUE(signIn->requestRedirectedToRequest(answer)) << "reported twice: still swallowed";
  EXPECT_TRUE(signIn->hasHandledCallback());
  // One entry from the start and one from the answer. The count is taken after the repeated
  // report, so it also shows that closing was asked for once.
  ASSERT_EQ(recorder.shown.size(), 2u);
  EXPECT_FALSE(recorder.shown[1]) << "the window is closed once the answer is in";

  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder.finishedCalls > 0; }));
  EXPECT_FALSE(recorder.error) << recorder.error->description();
  EXPECT_EQ(recorder.auth, auth);
  ASSERT_EQ(provider_->requests("token").size(), 1u);
  auto body = formFields(provider_->requests("token")[0].body);
  EXPECT_EQ(body["grant_type"], "authorization_code");
  // OAuth 2 requires the exchange to repeat the redirect URI of the authorisation request,
  // otherwise the provider must refuse the code.
  EXPECT_EQ(body["redirect_uri"], customRedirect());
  EXPECT_TRUE(provider_->requests("userinfo").empty()) << "sub and e-mail came in the id token";
  EXPECT_EQ(auth->userID(), kSubject);
  EXPECT_EQ(auth->userEmailValue(), kEmail);
  // The verified flag is kept as the text 1 or 0, not as a boolean.
  EXPECT_EQ(auth->userEmailIsVerified(), "1");
  EXPECT_TRUE(*auth->canAuthorize());
  EXPECT_EQ(posted(kSGNOAuth2UserSignedIn).size(), 1u);
  EXPECT_FALSE(signIn->hasDelegate()) << "released at the end";
  // The condition never holds, so the loop runs for the whole short period. That gives a late
  // second report the chance to arrive before the count is checked again.
  testsupport::runMainLoopUntil([] { return false; }, 0.05);
  EXPECT_EQ(recorder.finishedCalls, 1);
}

TEST_F(OAuth2SignInTest, OutOfBandTitleCarriesTheCode) {
  // No redirect is passed here; the standard authentication fills in the native client one, and
  // that selects the answer by title.
  auto auth = SGNOAuth2SignIn::standardZuderuAuthenticationForScope(std::string("email"), std::string(kClientID), std::nullopt);
  EXPECT_EQ(auth->redirectURI(), SGNOAuth2SignIn::nativeClientRedirectURI());
  Recorder recorder;
  auto signIn = makeSignIn(auth, recorder);
  ASSERT_TRUE(signIn->startSigningIn());
  // The caller's scope stays first and the e-mail scope is added after a blank. The short name
  // email does not count as the full scope, so both are present.
  EXPECT_EQ(auth->scope(), "email " + SGNScopes::emailScope());
  const std::string url = recorder.shown.at(0)->URL()->absoluteString();
  const std::string title = approve(url);
  ASSERT_TRUE(title.starts_with("Success code=")) << title;

  // Out-of-band answers never come as redirects; titles without a form field are ignored.
  EXPECT_FALSE(signIn->requestRedirectedToRequest(platform::URLRequest(platform::URL::URLWithString("urn:ietf:wg:oauth:2.0:oob?code=x"))));
  const auto page = platform::URL::URLWithString(provider_->baseURL() + "/o/oauth2/approval");
  // The first two titles hold no equals sign at all. The third has a field name with nothing after
  // it, and the fourth has well-formed fields, state and scope, but neither a code nor an error.
  for (const char* other : {"Sign in", "NoBlankHere", "Almost there=", "Page state=1&scope=email"}) {
    EXPECT_FALSE(signIn->titleChanged(other, page)) << other;
  }
  // Only the provider's own page answers: a page elsewhere (another host, scheme or port), or one
  // without an address, cannot hand over a code of its choosing.
  auto other = testsupport::LoopbackServer::startHTTPS(*certificate_);
  const std::string forged = "Success code=forged";
  // Each address misses the provider's page in its own way: another host, another port on a second
  // local server, plain http on the provider's port, and no address at all.
  for (const auto& elsewhere : {platform::URL::URLWithString("https://pages.example/o/oauth2/approval"),
                                platform::URL::URLWithString(other->url("/o/oauth2/approval")),
                                platform::URL::URLWithString("http://127.0.0.1:" + std::to_string(provider_->port()) + "/x"),
                                std::optional<platform::URL>()}) {
    EXPECT_FALSE(signIn->titleChanged(forged, elsewhere)) << (elsewhere ? elsewhere->absoluteString() : "(no address)");
    // The genuine title is refused as well, which shows that the page's address decides and not
    // the look of the code.
    EXPECT_FALSE(signIn->titleChanged(title, elsewhere)) << (elsewhere ? elsewhere->absoluteString() : "(no address)");
  }
  // Refused titles must leave no trace: had one been marked as handled, the real title below could
  // no longer start the exchange.
  EXPECT_FALSE(signIn->hasHandledCallback());
  EXPECT_TRUE(provider_->requests("token").empty());
  EXPECT_TRUE(signIn->titleChanged(title, page));
  EXPECT_TRUE(signIn->titleChanged(title, page)) << "taken once, still recognised";
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder.finishedCalls > 0; }));
  EXPECT_FALSE(recorder.error) << recorder.error->description();
  // The title was accepted twice but its code was exchanged once; a code is meant for a single
  // use.
  EXPECT_EQ(provider_->requests("token").size(), 1u);
  EXPECT_EQ(auth->userEmailValue(), kEmail);
}

TEST_F(OAuth2SignInTest, DenialEndsWithTheProvidersErrorText) {
  auto auth = redirectAuthentication();
  Recorder recorder;
  auto signIn = makeSignIn(auth, recorder);
  ASSERT_TRUE(signIn->startSigningIn());
  const std::string callback = approve(recorder.shown.at(0)->URL()->absoluteString(), "deny");
  EXPECT_TRUE(signIn->requestRedirectedToRequest(platform::URLRequest(platform::URL::URLWithString(callback))));
  // No main loop is run before this check. A denial needs no exchange, so the finish callback is
  // called from within the redirect call itself.
  ASSERT_EQ(recorder.finishedCalls, 1);
  ASSERT_TRUE(recorder.error);
  EXPECT_EQ(recorder.error->domain, kSGNOAuth2ErrorDomain);
  EXPECT_EQ(recorder.error->code, kSGNOAuth2ErrorAuthorizationFailed);
  // The provider's error field is passed on word for word under the key error, so a caller can
  // tell the reason apart from the general failure code.
  EXPECT_EQ(recorder.error->userInfo.get("error"), Value("access_denied"));
  EXPECT_TRUE(provider_->requests("token").empty());
}

// Three ways to end without an answer. Closing the window is reported as an error, cancelling is
// silent because the caller asked for it, and a failed load counts only when it concerns the
// sign-in page.
TEST_F(OAuth2SignInTest, ClosedCancelledAndFailedLoads) {
  {
    Recorder recorder;
    auto signIn = makeSignIn(redirectAuthentication(), recorder);
    signIn->startSigningIn();
    signIn->windowWasClosed();
    ASSERT_EQ(recorder.finishedCalls, 1);
    ASSERT_TRUE(recorder.error);
    EXPECT_EQ(recorder.error->code, kSGNOAuth2ErrorWindowClosed);
  }
  {
    Recorder recorder;
    auto signIn = makeSignIn(redirectAuthentication(), recorder);
    signIn->startSigningIn();
    signIn->cancelSigningIn();
    EXPECT_EQ(recorder.finishedCalls, 0);
    // The first entry is the start and the second the request to close. Cancelling still takes the
    // window down although it reports nothing.
    ASSERT_EQ(recorder.shown.size(), 2u);
    EXPECT_FALSE(recorder.shown[1]);
    EXPECT_FALSE(signIn->hasDelegate());
  }
  {
    Recorder recorder;
    auto signIn = makeSignIn(redirectAuthentication(), recorder);
    signIn->startSigningIn();
    // This error and the next share domain and code, so the failing address alone decides. A
    // missing picture from another host must not end the sign-in.
    platform::Error elsewhere(platform::NSURLErrorDomain, -1004,
                              Dictionary{{platform::NSURLErrorFailingURLErrorKey, "https://cdn.example/logo.png"}});
    EXPECT_FALSE(signIn->loadFailedWithError(elsewhere));
    // The query x=1 differs from the one really sent, so the match cannot depend on the complete
    // address.
    platform::Error here(platform::NSURLErrorDomain, -1004,
                         Dictionary{{platform::NSURLErrorFailingURLErrorKey, provider_->baseURL() + "/o/oauth2/v2/auth?x=1"}});
    EXPECT_TRUE(signIn->loadFailedWithError(here));
    ASSERT_EQ(recorder.finishedCalls, 1);
    // The load error reaches the caller unchanged, not wrapped in the sign-in's own error domain.
    EXPECT_EQ(recorder.error, here);
  }
}

// User information from the endpoint: always when the profile is wanted; "email_verified" as text.
class UserInfoEndpointTest : public OAuth2SignInTest {};

TEST_F(UserInfoEndpointTest, ProfileWantedFetchesWithTheBearerHeader) {
  auto auth = redirectAuthentication();
  Recorder recorder;
  auto signIn = makeSignIn(auth, recorder);
  // Set before the start, because the profile scope has to be part of the authorisation request.
  // It also rules out the id token shortcut, which brings sub and e-mail but not the whole
  // profile.
  signIn->setShouldFetchZuderuUserProfile(true);
  signIn->startSigningIn();
  EXPECT_NE(auth->scope()->find(SGNScopes::profileScope()), std::string::npos);
  std::string callback = approve(recorder.shown.at(0)->URL()->absoluteString());
  // The provider's Location carries the granted scopes with raw blanks; a browser sends them encoded.
  for (auto blank = callback.find(' '); blank != std::string::npos; blank = callback.find(' ')) callback.replace(blank, 1, "%20");
  ASSERT_TRUE(signIn->requestRedirectedToRequest(platform::URLRequest(platform::URL::URLWithString(callback)))) << callback;
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder.finishedCalls > 0; }));
  EXPECT_FALSE(recorder.error) << recorder.error->description();
  auto userInfo = provider_->requests("userinfo");
  ASSERT_EQ(userInfo.size(), 1u);
  EXPECT_EQ(userInfo[0].target, "/oauth2/v3/userinfo") << "no token in the address";
  EXPECT_EQ(userInfo[0].header("Authorization"), "Bearer " + *auth->accessToken());
  EXPECT_EQ(userInfo[0].header("Cache-Control"), "no-cache");
  ASSERT_TRUE(signIn->userProfile());
  EXPECT_EQ(signIn->userProfile()->get("email"), Value(kEmail));
  bool sawUserInfo = false;
  // Other fetches may post the same notification, so the list is searched for one whose FetchType
  // is userInfo.
  for (const auto& started : posted(kSGNOAuth2FetchStarted)) {
    sawUserInfo = sawUserInfo || started.userInfo.get("FetchType") == Value("userInfo");
  }
  EXPECT_TRUE(sawUserInfo);
}

TEST_F(UserInfoEndpointTest, VerifiedFlagGivenAsText) {
  auto server = testsupport::LoopbackServer::startHTTPS(*certificate_);
  struct Row {
    std::string body;
    std::optional<std::string> verified;
  };
  // The text true and the JSON value true both become 1, and the text false becomes 0. A missing
  // field stays unset, so unknown is not mistaken for unverified.
  const Row rows[] = {{R"({"sub":"7","email":"t@example.org","email_verified":"true"})", "1"},
                      {R"({"sub":"7","email":"t@example.org","email_verified":"false"})", "0"},
                      {R"({"sub":"7","email":"t@example.org","email_verified":true})", "1"},
                      {R"({"sub":"7","email":"t@example.org"})", std::nullopt}};
  for (const auto& row : rows) {
    server->route("/oauth2/v3/userinfo", {.status = 200, .body = row.body, .contentType = "application/json"});
    // The token answer carries no id token, so the flag can come only from the user information
    // body of the row.
    server->route("/oauth2/v4/token",
                  {.status = 200, .body = R"({"access_token":"opaque-access","expires_in":3600})", .contentType = "application/json"});
    // The current settings are copied, one origin is changed and the copy is put back, which keeps
    // the other values. This has to happen before the sign-in below is built and started.
    auto settings = SGNSignInSettings::current();
    settings.userInfoOrigin = server->baseURL();
    SGNSignInSettings::setCurrent(settings);
    auto auth = SGNOAuth2Authentication::authenticationWithServiceProvider(
        std::string("Zuderu"), SGNOAuth2SignIn::zuderuTokenURL(), customRedirect(), std::string(kClientID), std::nullopt);
    Recorder recorder;
    auto signIn = makeSignIn(auth, recorder);
    signIn->startSigningIn();
    // The answer is written by hand instead of going through the provider's page; the route above
    // replies the same to whatever code it is given.
    ASSERT_TRUE(signIn->requestRedirectedToRequest(
        platform::URLRequest(platform::URL::URLWithString(customRedirect() + "?code=some-code"))));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder.finishedCalls > 0; }));
    EXPECT_FALSE(recorder.error);
    EXPECT_EQ(auth->userEmailIsVerified(), row.verified) << row.body;
    EXPECT_EQ(auth->userID(), "7");
  }
}

TEST_F(OAuth2SignInTest, RevocationPostsTheRefreshTokenInTheBody) {
  auto auth = signedInAuthentication();
  // Both tokens are copied first, since revoking clears them from the authentication at once,
  // before the main loop runs.
  const std::string access = *auth->accessToken();
  const std::string refresh = *auth->refreshToken();
  // Without this check the wait below could succeed for a token that was never valid.
  EXPECT_TRUE(provider_->isAccessTokenValid(access));
  provider_->clearRequests();
  SGNOAuth2SignIn::revokeTokenForZuderuAuthentication(auth);
  EXPECT_FALSE(auth->refreshToken());
  EXPECT_FALSE(auth->accessToken());
  // The answer is not waited for by the client; the provider ends the grant.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !provider_->isAccessTokenValid(access); }));
  auto revokes = provider_->requests("revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].method, "POST");
  EXPECT_EQ(revokes[0].target, "/o/oauth2/revoke");
  EXPECT_EQ(revokes[0].body, "token=" + SGNOAuth2Authentication::encodedOAuthValueForString(refresh));
  EXPECT_EQ(revokes[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // Nothing to revoke: nothing sent, the authentication is still reset.
  auto accessOnly = SGNOAuth2Authentication::create();
  accessOnly->setServiceProvider(std::string("Zuderu"));
  // Only an access token is present. Revocation goes by the refresh token, so this one is dropped
  // locally and nothing is posted.
  accessOnly->setAccessToken(std::string("lonely-access"));
  SGNOAuth2SignIn::revokeTokenForZuderuAuthentication(accessOnly);
  EXPECT_FALSE(accessOnly->accessToken());
  testsupport::runMainLoopUntil([] { return false; }, 0.1);
  // The one request is still that of the first half; the short run above gave a stray second one
  // time to arrive.
  EXPECT_EQ(provider_->requests("revoke").size(), 1u);
}

TEST_F(OAuth2SignInTest, NetworkLossIsAnnouncedOnlyAfterTheInterval) {
  auto reachability = std::make_shared<platform::TestReachabilityProvider>();
  platform::Reachability::setProvider(reachability);
  // Time moves only when the test advances it, so the 30 second interval can be tested to the
  // second without waiting.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock);
  Recorder recorder;
  auto signIn = makeSignIn(redirectAuthentication(), recorder);
  signIn->startSigningIn();
  testsupport::runMainLoopUntil([] { return false; }, 0.05);

  // No flags means unreachable. The pending entry on the clock is the timer that would announce
  // the loss.
  reachability->setFlags(0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return clock->pendingCount() > 0; }));
  clock->advance(29);
  reachability->setFlags(platform::kReachabilityFlagsReachable);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return clock->pendingCount() == 0; }));
  // 29 and 5 make 34 seconds, past the interval of 30. A timer that had survived the return of the
  // network would have fired by now.
  clock->advance(5);
  testsupport::runMainLoopUntil([] { return false; }, 0.05);
  EXPECT_TRUE(posted(kSGNOAuthNetworkLost).empty()) << "a short loss posts nothing";

  // Reachable on its own is not enough: when a connection must first be set up, the network counts
  // as lost.
  reachability->setFlags(platform::kReachabilityFlagsReachable | platform::kReachabilityFlagsConnectionRequired);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return clock->pendingCount() > 0; }));
  clock->advance(30);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return posted(kSGNOAuthNetworkLost).size() == 1; }));
  reachability->setFlags(platform::kReachabilityFlagsReachable);
  // The count covers the whole test, so exactly one also means that the short loss, never
  // announced, had no matching found notice.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return posted(kSGNOAuthNetworkFound).size() == 1; }));
  EXPECT_EQ(posted(kSGNOAuthNetworkLost).size(), 1u);

  // Cancelled while the test's clock and reachability are still in place. Both are set for the
  // whole process and are cleared afterwards, so that later tests do not inherit them.
  signIn->cancelSigningIn();
  platform::Clock::setCurrent(nullptr);
  platform::Reachability::setProvider(nullptr);
}

TEST(OAuth2SignInRules, WebSafeBase64Quirks) {
  // No value in out means the input is refused; an empty string means it was decoded and gave no
  // bytes.
  struct Row {
    std::string in;
    std::optional<std::string> out;
  };
  // Each character gives six bits and incomplete bytes at the end are dropped. QUI is 16, 20, 8,
  // or 18 bits, which makes the two bytes AB, while Q alone has too few bits for one. In +/8A the
  // first two count as zero and 8 is 60, giving 00 0f 00. Lengths are stated for the binary
  // results because a plain literal would end at its first zero byte.
  const Row rows[] = {
      {"", ""},
      {"SGVsbG8", "Hello"},
      {"SGVsbG8=", "Hello"},
      {"SGVsbG8==", "Hello"},
      {"QUI", "AB"},
      {"Q", ""},                                     // one character: nothing
      {"-_8", std::string("\xfb\xff", 2)},           // the URL-safe alphabet
      {"A*A", std::string("\x00\x00", 2)},           // outside the alphabet counts as zero
      {"+/8A", std::string("\x00\x0f\x00", 3)},      // the standard alphabet's two count as zero here
      {"\xC3\xA9", std::nullopt},                    // not ASCII
  };
  for (const auto& row : rows) {
    auto decoded = SGNOAuth2SignIn::decodeWebSafeBase64(row.in);
    // Compares refusal before content, so that a refused input cannot pass as an empty result.
    ASSERT_EQ(decoded.has_value(), row.out.has_value()) << row.in;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *row.out) << row.in;
    }
  }
  // The address already has a query, so the new part is joined with an ampersand; port and path
  // are kept.
  auto request = SGNOAuth2SignIn::mutableURLRequestWithURL(*platform::URL::URLWithString("https://h.example:8443/p/a?x=1"), "b=2");
  EXPECT_EQ(request.URL()->absoluteString(), "https://h.example:8443/p/a?x=1&b=2");
  // With nothing to add, no lone question mark may be left at the end.
  request = SGNOAuth2SignIn::mutableURLRequestWithURL(*platform::URL::URLWithString("https://h.example/p"), "");
  EXPECT_EQ(request.URL()->absoluteString(), "https://h.example/p");
}

}  // namespace
}  // namespace signin::testing
