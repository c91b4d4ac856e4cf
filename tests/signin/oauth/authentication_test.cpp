// The OAuth 2 authentication object: the refresh rule, form encoding and answer parsing, persistence and
// description, and the authoriser against the stand-in provider (Bearer header, refresh before expiry,
// one token fetch for every waiting request, failures and the three grants).

#include <cmath>
#include <limits>

#include "platform/dispatch/clock.h"
#include "tests/signin/oauth/oauth_fixture.h"
#include "tests/support/loopback_server.h"

namespace signin::testing {
namespace {

using platform::Dictionary;
using platform::Value;

// ---- pure rules ----

TEST(OAuth2Rules, ShouldRefreshTruthTable) {
  // The manual clock makes the seconds in the table exact: with a running clock, 60 s left would
  // already be less by the time it is checked.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock);
  struct Row {
    const char* name;
    std::optional<std::string> access, refresh, code, assertion;
    std::optional<double> expiresAhead;  // seconds from now; nothing: no expiry recorded
    bool expected;
  };
  // Without an access token, or with an empty one, anything to exchange calls for a fetch: a
  // refresh token, code or assertion. With one, a non-empty refresh token or a code is needed, and
  // the expiry must be unknown or less than 60 s away: 59 refreshes, exactly 60 does not. An
  // access token alone is kept even 10 s past its end, as nothing could replace it.
  const Row rows[] = {
      {"nothing at all", {}, {}, {}, {}, {}, false},
      {"no access, refresh token", {}, "r", {}, {}, {}, true},
      {"no access, code", {}, {}, "c", {}, {}, true},
      {"no access, assertion", {}, {}, {}, "a", {}, true},
      {"empty access, refresh token", "", "r", {}, {}, {}, true},
      {"access alone, expired", "t", {}, {}, {}, -10.0, false},
      {"access alone, no expiry", "t", {}, {}, {}, {}, false},
      {"access and refresh, no expiry", "t", "r", {}, {}, {}, true},
      {"access and refresh, 59 s left", "t", "r", {}, {}, 59.0, true},
      {"access and refresh, 61 s left", "t", "r", {}, {}, 61.0, false},
      {"access and refresh, exactly 60 s left", "t", "r", {}, {}, 60.0, false},
      {"access and empty refresh, 10 s left", "t", "", {}, {}, 10.0, false},
      {"access and code, 30 s left", "t", {}, "c", {}, 30.0, true},
  };
  for (const auto& row : rows) {
    auto auth = SGNOAuth2Authentication::create();
    auth->setAccessToken(row.access);
    auth->setRefreshToken(row.refresh);
    auth->setCode(row.code);
    auth->setAssertion(row.assertion);
    if (row.expiresAhead) auth->setExpirationDate(clock->now() + *row.expiresAhead);
    EXPECT_EQ(auth->shouldRefreshAccessToken(), row.expected) << row.name;
  }
  // Time passing turns a fresh token into one due for refresh.
  auto auth = SGNOAuth2Authentication::create();
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", "t"}, {"refresh_token", "r"}, {"expires_in", 120}});
  EXPECT_FALSE(auth->shouldRefreshAccessToken());
  // 120 - 61 leaves 59 s, one less than the limit.
  clock->advance(61);
  EXPECT_TRUE(auth->shouldRefreshAccessToken());
  // The clock is shared by the whole program, so later tests must not inherit the stopped one.
  platform::Clock::setCurrent(nullptr);
}

TEST(OAuth2Rules, FormEncodingAndParsing) {
  struct Encoded {
    std::string in, out;
  };
  // Letters, digits and the four marks - . _ ~ pass unchanged. A space becomes %20 and not a plus
  // sign, which the parser below would leave as it is. Text is encoded byte by byte: the accented
  // letter is two bytes in UTF-8 and gives two escapes.
  for (const auto& e : {Encoded{"plain-._~AZaz09", "plain-._~AZaz09"}, Encoded{"a b", "a%20b"},
                        Encoded{"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
                        Encoded{"\xC3\xA9", "%C3%A9"}, Encoded{"", ""}}) {
    EXPECT_EQ(SGNOAuth2Authentication::encodedOAuthValueForString(e.in), e.out) << e.in;
  }
  // Keys are sorted without case: A, b, Client_id; in plain byte order Client_id would come before
  // b. The number 5 is written as text.
  Dictionary fields{{"scope", "x y"}, {"Client_id", "c"}, {"b", "2"}, {"A", "1"}, {"expires_in", 5}};
  EXPECT_EQ(SGNOAuth2Authentication::encodedQueryParametersForDictionary(fields),
            "A=1&b=2&Client_id=c&expires_in=5&scope=x%20y");

  auto parsed = SGNOAuth2Authentication::dictionaryWithResponseString(
      std::string("a=1&b=x+y&c=%41%2B&flag&e=%zz&%zz=1&a=2&=v&t=q%3D1"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->get("a"), Value("2"));          // a later duplicate replaces
  EXPECT_EQ(parsed->get("b"), Value("x+y"));        // "+" stays a plus sign
  EXPECT_EQ(parsed->get("c"), Value("A+"));
  EXPECT_EQ(parsed->get("flag"), Value(""));        // no "=": the empty value
  EXPECT_FALSE(parsed->contains("e"));              // does not decode: skipped, the parse goes on
  EXPECT_EQ(parsed->get(""), Value("v"));
  EXPECT_EQ(parsed->get("t"), Value("q=1"));
  // The keys a, b, c, flag, the empty one and t remain; the pairs with %zz in value or key are
  // gone.
  EXPECT_EQ(parsed->size(), 6u);
  EXPECT_FALSE(SGNOAuth2Authentication::dictionaryWithResponseString(std::nullopt));
  // Valid JSON whose top level is an array is refused just like broken JSON: callers get a
  // dictionary or nothing.
  EXPECT_FALSE(SGNOAuth2Authentication::dictionaryWithJSONData(platform::Data{'[', '1', ']'}));
  EXPECT_FALSE(SGNOAuth2Authentication::dictionaryWithJSONData(platform::Data{'{', 'x'}));

  EXPECT_EQ(SGNOAuth2Authentication::scopeWithStrings({"a", "b"}), "a b");
  // The list ends at the first missing string, as with a nil-terminated argument list: what
  // follows is ignored, so a leading gap gives an empty scope.
  EXPECT_EQ(SGNOAuth2Authentication::scopeWithStrings({std::nullopt, "b"}), "");
  EXPECT_EQ(SGNOAuth2Authentication::scopeWithStrings({"a", std::nullopt, "c"}), "a");
}

TEST(OAuth2Rules, ExpiresInIsCheckedBeforeUse) {
  struct Row {
    const char* name;
    Value value;
    std::optional<std::int64_t> expected;
  };
  // A value is taken if it is a number, or text made of digits, that is not negative and fits 64
  // bits. 1e300 and the twenty-digit text are too large, NaN and infinity have no integer value,
  // and 12abc is refused whole, not read as 12. Converting such doubles unchecked would be
  // undefined behaviour in C++.
  const Row rows[] = {
      {"number", Value(3600), 3600},
      {"text", Value("3600"), 3600},
      {"zero", Value(0), 0},
      {"negative", Value(-5), std::nullopt},
      {"negative text", Value("-5"), std::nullopt},
      {"huge", Value(1e300), std::nullopt},
      {"not a number", Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {"infinite", Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {"huge text", Value("99999999999999999999"), std::nullopt},
      {"text with letters", Value("12abc"), std::nullopt},
      {"bool", Value(true), std::nullopt},
      {"array", Value(platform::Array{Value(1)}), std::nullopt},
  };
  for (const auto& row : rows) {
    auto auth = SGNOAuth2Authentication::create();
    auth->setKeysForResponseDictionary(Dictionary{{"access_token", "t"}, {"expires_in", row.value}});
    EXPECT_EQ(auth->expiresIn(), row.expected) << row.name;
    // Zero is kept as a lifetime but sets no expiry date: value_or(0) != 0 is false for a recorded
    // 0 as well as for a refused value.
    EXPECT_EQ(auth->expirationDate().has_value(), row.expected.value_or(0) != 0) << row.name;
  }
  // A new access token drops the lifetime of the old one.
  auto auth = SGNOAuth2Authentication::create();
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", "t"}, {"expires_in", 60}});
  // The second answer has a token but no lifetime. Keeping the 60 s would tie the new token to a
  // time meant for the old.
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", "u"}});
  EXPECT_FALSE(auth->expiresIn());
  EXPECT_FALSE(auth->expirationDate());
}

TEST(OAuth2Rules, PersistenceDescriptionAndReset) {
  auto auth = SGNOAuth2Authentication::create();
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", "ACCESS-1"},
                                                {"refresh_token", "REFRESH/1"},
                                                {"serviceProvider", "Zuderu"},
                                                {"userID", "42"},
                                                {"email", "ada@example.org"},
                                                {"isVerified", "1"},
                                                {"scope", "email profile"},
                                                {"token_type", "Bearer"}});
  auth->setCode(std::string("CODE-1"));
  auth->setAssertion(std::string("ASSERT-1"));
  auth->setErrorString(std::string("invalid_grant"));
  // With a refresh token present, the access token is left out; code, assertion, error text and
  // token type are not stored either. The fields come sorted and encoded, so the @ is %40 and the
  // slash %2F.
  EXPECT_EQ(auth->persistenceResponseString(),
            "email=ada%40example.org&isVerified=1&refresh_token=REFRESH%2F1&scope=email%20profile&serviceProvider=Zuderu&"
            "userID=42");

  const std::string text = auth->description();
  // REFRESH is searched without its /1 ending, so an encoded or shortened form of the token would
  // be found too.
  for (const char* secret : {"ACCESS-1", "REFRESH", "CODE-1", "ASSERT-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_TRUE(text.starts_with("SGNOAuth2Authentication 0x")) << text;
  EXPECT_NE(text.find(R"({accessToken="<redacted>", refreshToken="<redacted>", code="<redacted>", assertion="<redacted>", errorString="invalid_grant"})"),
            std::string::npos)
      << text;

  auto reloaded = SGNOAuth2Authentication::create();
  reloaded->setKeysForPersistenceResponseString(auth->persistenceResponseString());
  EXPECT_EQ(reloaded->refreshToken(), "REFRESH/1");
  EXPECT_FALSE(reloaded->accessToken());
  EXPECT_EQ(reloaded->userEmailValue(), "ada@example.org");
  EXPECT_EQ(reloaded->scope(), "email profile");

  auto accessOnly = SGNOAuth2Authentication::create();
  accessOnly->setAccessToken(std::string("A"));
  // Without a refresh token the access token is all there is to keep, so now it is stored.
  EXPECT_EQ(accessOnly->persistenceResponseString(), "access_token=A");

  auth->setAuthorizationTokenKey(std::string("token_type"));
  // Tokens, code, email and the chosen token field go; the user ID, scope, provider and token type
  // stay.
  auth->reset();
  EXPECT_FALSE(auth->accessToken());
  EXPECT_FALSE(auth->refreshToken());
  EXPECT_FALSE(auth->code());
  EXPECT_FALSE(auth->userEmailValue());
  EXPECT_FALSE(auth->authorizationTokenKey());
  EXPECT_EQ(auth->userID(), "42");
  EXPECT_EQ(auth->scope(), "email profile");
  EXPECT_EQ(auth->serviceProvider(), "Zuderu");
  EXPECT_EQ(auth->tokenType(), "Bearer");
  EXPECT_TRUE(auth->userAgent().starts_with("sgn-oauth2"));
}

TEST(OAuth2Rules, ImmediateAuthorisationByScheme) {
  auto auth = SGNOAuth2Authentication::create();
  auth->setAccessToken(std::string("TOKEN"));
  struct Row {
    std::optional<std::string> url;
    bool all;
    std::optional<std::int64_t> code;
  };
  // https is signed whatever the case of its letters, a file address is signed too, and http only
  // once all requests are allowed. A request without an address gives no error, but its header is
  // not checked.
  const Row rows[] = {{"https://api.example/x", false, std::nullopt}, {"HTTPS://api.example/x", false, std::nullopt},
                      {"http://api.example/x", false, kSGNOAuth2ErrorUnauthorizableRequest},
                      {"http://api.example/x", true, std::nullopt}, {"file:///tmp/x", false, std::nullopt},
                      {std::nullopt, false, std::nullopt}};
  for (const auto& row : rows) {
    auth->setShouldAuthorizeAllRequests(row.all);
    auto request = std::make_shared<platform::URLRequest>(row.url ? platform::URL::URLWithString(*row.url) : std::nullopt);
    std::optional<platform::Error> seen;
    bool called = false;
    // The return value is true even in the http row that fails; the failure reaches the caller
    // only through the handler.
    EXPECT_TRUE(auth->authorizeRequestCompletionHandler(request, [&](std::optional<platform::Error> error) {
      called = true;
      seen = error;
    }));
    EXPECT_TRUE(called) << "no refresh needed: answered before returning";
    EXPECT_EQ(seen ? std::optional<std::int64_t>(seen->code) : std::nullopt, row.code) << row.url.value_or("(no URL)");
    EXPECT_EQ(auth->isAuthorizedRequest(*request), !row.code) << row.url.value_or("(no URL)");
    if (!row.code && row.url) {
      EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Bearer TOKEN");
    }
  }

  // Another field as the token; and no token at all is -1001.
  auth->setShouldAuthorizeAllRequests(false);
  auth->setKeysForResponseDictionary(Dictionary{{"id_token", "ID"}});
  // The token key selects id_token for the header, in place of the access token set above.
  auth->setAuthorizationTokenKey(std::string("id_token"));
  auto request = std::make_shared<platform::URLRequest>(platform::URL::URLWithString("https://api.example/"));
  EXPECT_TRUE(auth->authorizeRequestNow(request));
  EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Bearer ID");
  auto empty = SGNOAuth2Authentication::create();
  auto unsigned_ = std::make_shared<platform::URLRequest>(platform::URL::URLWithString("https://api.example/"));
  // authorizeRequestNow says only whether it worked; the delegate form below, for the same
  // request, tells why, and puts the request in the error's userInfo.
  EXPECT_FALSE(empty->authorizeRequestNow(unsigned_));
  EXPECT_FALSE(empty->isAuthorizedRequest(*unsigned_));
  std::optional<platform::Error> error;
  empty->authorizeRequestDelegate(unsigned_, [&](const std::shared_ptr<SGNOAuth2Authentication>&, const platform::URLRequest&,
                                                 const std::optional<platform::Error>& e) { error = e; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kSGNOAuth2ErrorDomain);
  EXPECT_EQ(error->code, kSGNOAuth2ErrorAuthorizationFailed);
  EXPECT_TRUE(error->userInfo.contains("request"));

  // canAuthorize takes the refresh token first, even an empty one.
  auto refreshEmpty = SGNOAuth2Authentication::create();
  refreshEmpty->setAccessToken(std::string("A"));
  EXPECT_TRUE(*refreshEmpty->canAuthorize());
  // An empty refresh token hides a usable access token: the answer turns from true to false though
  // the access token A is still there.
  refreshEmpty->setRefreshToken(std::string(""));
  EXPECT_FALSE(*refreshEmpty->canAuthorize());
  // Priming succeeds as soon as a refresh token is set, even an empty one, and drops the access
  // token. With no refresh token at all it answers false.
  EXPECT_TRUE(*refreshEmpty->primeForRefresh());
  EXPECT_FALSE(refreshEmpty->accessToken());
  EXPECT_FALSE(*SGNOAuth2Authentication::create()->primeForRefresh());
}

// ---- against the provider ----

class OAuth2AuthenticationTest : public OAuthTest {
 protected:
  // A user-information fetch signed by `auth`; answers the provider's status.
  std::shared_ptr<fetcher::HFSessionFetcher> userInfoFetch(const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                                            int* status, std::optional<platform::Error>* error = nullptr) {
    auto fetcher = fetcher::HFSessionFetcher::fetcherWithURLString(provider_->baseURL() + "/oauth2/v3/userinfo");
    fetcher->setAuthorizer(auth);
    *status = 0;
    // The handler holds a plain pointer: a shared one would make the fetcher own itself through
    // its own handler. Callers therefore keep the returned pointer and the status variable until
    // the wait is over.
    fetcher->beginFetchWithCompletionHandler([fetcher = fetcher.get(), status, error](std::optional<platform::Data>,
                                                                                     std::optional<platform::Error> e) {
      *status = e ? static_cast<int>(e->code) : fetcher->statusCode();
      if (error) *error = e;
    });
    return fetcher;
  }

  std::vector<signinprovider::LoggedRequest> tokenRequests() { return provider_->requests("token"); }
};

TEST_F(OAuth2AuthenticationTest, BearerHeaderAndRefreshOnlyWithinTheLastMinute) {
  auto auth = signedInAuthentication();
  ASSERT_TRUE(auth->refreshToken());
  const std::string first = *auth->accessToken();
  // Whatever the sign-in left in the request log and among the notifications is cleared, so the
  // counts below are exact.
  provider_->clearRequests();
  posted_.clear();
  // The project's clock stands still from here: "61 s left" stays outside the last minute however long
  // a loaded machine takes over the fetch.
  platform::Clock::setCurrent(std::make_shared<platform::ManualClock>(platform::Clock::current()->now()));
  // A shared_ptr built with a deleter runs it even for a null pointer, so the clock is put back on
  // every way out, including the early return of a failed ASSERT.
  const std::shared_ptr<void> restoreClock(nullptr, [](void*) { platform::Clock::setCurrent(nullptr); });

  auth->setExpirationDate(platform::Clock::current()->now() + 61);
  int status = 0;
  auto fetcher = userInfoFetch(auth, &status);
  // userInfoFetch sets status to 0 at the start, so the same variable can serve the second wait
  // below without ending it early.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return status != 0; }));
  EXPECT_EQ(status, 200);
  // 61 s left is outside the limit, so the old token is sent and no token request appears.
  EXPECT_TRUE(tokenRequests().empty());
  auto userInfo = provider_->requests("userinfo");
  ASSERT_EQ(userInfo.size(), 1u);
  EXPECT_EQ(userInfo[0].header("Authorization"), "Bearer " + first);

  // 59 s left is inside the limit: the token request comes first and the user-information request
  // waits for its answer.
  auth->setExpirationDate(platform::Clock::current()->now() + 59);
  fetcher = userInfoFetch(auth, &status);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return status != 0; }));
  EXPECT_EQ(status, 200);
  auto tokens = tokenRequests();
  ASSERT_EQ(tokens.size(), 1u);
  auto body = formFields(tokens[0].body);
  EXPECT_EQ(body["grant_type"], "refresh_token");
  // The body is compared with the refresh token held after the refresh, so this also relies on the
  // answer leaving that token unchanged.
  EXPECT_EQ(body["refresh_token"], *auth->refreshToken());
  EXPECT_EQ(body["client_id"], kClientID);
  EXPECT_EQ(tokens[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(tokens[0].header("User-Agent")->starts_with("sgn-oauth2"));
  userInfo = provider_->requests("userinfo");
  ASSERT_EQ(userInfo.size(), 2u);
  EXPECT_NE(*auth->accessToken(), first);
  EXPECT_EQ(userInfo[1].header("Authorization"), "Bearer " + *auth->accessToken());
  EXPECT_EQ(posted(kSGNOAuth2AccessTokenRefreshed).size(), 1u);
  auto started = posted(kSGNOAuth2FetchStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].userInfo.get("FetchType"), Value("refresh"));
  EXPECT_TRUE(started[0].userInfo.get("fetcher").isObject());
  EXPECT_EQ(posted(kSGNOAuth2FetchStopped).size(), 1u);
}

TEST_F(OAuth2AuthenticationTest, RequestsArrivingDuringARefreshShareOneTokenFetch) {
  auto auth = signedInAuthentication();
  provider_->clearRequests();
  // Dropping the access token makes both fetches below need a refresh.
  ASSERT_TRUE(*auth->primeForRefresh());
  // The token answer waits, so the second request surely arrives while the refresh runs.
  provider_->setBehaviour("token", {.delay = std::chrono::milliseconds(200)});
  int first = 0, second = 0;
  auto a = userInfoFetch(auth, &first);
  auto b = userInfoFetch(auth, &second);
  // The main loop has not been turned here since the fetches began, so this shows that the refresh
  // starts at once, not on a later turn.
  EXPECT_TRUE(auth->refreshFetcher());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return first != 0 && second != 0; }));
  EXPECT_EQ(first, 200);
  EXPECT_EQ(second, 200);
  EXPECT_EQ(tokenRequests().size(), 1u);
  auto userInfo = provider_->requests("userinfo");
  ASSERT_EQ(userInfo.size(), 2u);
  EXPECT_EQ(userInfo[0].header("Authorization"), "Bearer " + *auth->accessToken());
  EXPECT_EQ(userInfo[1].header("Authorization"), "Bearer " + *auth->accessToken());
  EXPECT_FALSE(auth->refreshFetcher());
  EXPECT_TRUE(auth->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
}

// A fetch the authentication signs is redirected to another origin: that origin never receives the
// token, neither on a retry after its 503 nor through a refresh after its 401 (which is delivered as is).
TEST_F(OAuth2AuthenticationTest, ATokenNeverReachesAnotherOriginAfterARedirect) {
  auto auth = signedInAuthentication();
  const std::string token = *auth->accessToken();
  // Two servers on loopback differ in port, and that alone makes them two origins.
  auto api = testsupport::LoopbackServer::startHTTPS(*certificate_);
  auto other = testsupport::LoopbackServer::startHTTPS(*certificate_);
  api->redirect("/me", 302, other->url("/elsewhere"));
  provider_->clearRequests();
  struct Result {
    bool done = false;
    std::optional<platform::Error> error;
  };
  // The handler writes into the caller's Result by reference, so each Result has to outlive its
  // fetch; the waits below see to that.
  auto start = [&](bool retry, Result& result) {
    auto fetcher = fetcher::HFSessionFetcher::fetcherWithURLString(api->url("/me"));
    fetcher->setAuthorizer(auth);
    fetcher->setRetryEnabled(retry);
    fetcher->setMinRetryInterval(0.05);
    fetcher->beginFetchWithCompletionHandler([&result](std::optional<platform::Data>, std::optional<platform::Error> error) {
      result.error = error;
      result.done = true;
    });
    return fetcher;
  };

  other->route("/elsewhere", {.status = 503, .body = "busy"});
  Result busy;
  auto retrying = start(true, busy);
  // Two requests prove that a retry took place: the redirected one and at least one after the 503.
  // Only then does the route change to an answer that ends the fetch.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return other->requestCount() >= 2; })) << "retried there";
  other->route("/elsewhere", {.body = "moved"});
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return busy.done; }));
  // gtest evaluates the text after the check only when it fails, and then an error is present, so
  // the dereference does not meet an empty value.
  EXPECT_FALSE(busy.error) << busy.error->description();
  // One request at the first server means that the retries went straight to the redirected
  // address, where the header must stay off each time.
  ASSERT_EQ(api->requestCount(), 1u);
  EXPECT_EQ(api->requests()[0].header("Authorization"), "Bearer " + token);
  EXPECT_GE(other->requestCount(), 3u);
  EXPECT_TRUE(retrying->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
  for (const auto& request : other->requests()) EXPECT_FALSE(request.header("Authorization"));

  api->clearRequests();
  other->clearRequests();
  other->route("/elsewhere", {.status = 401, .body = "invalid_token"});
  Result refused;
  // Retry is off, so the 401 could lead to a second request only through a refresh, and the counts
  // below rule that out.
  auto unauthorized = start(false, refused);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return refused.done; }));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, 401);
  EXPECT_TRUE(tokenRequests().empty()) << "no refresh for another origin's 401";
  EXPECT_EQ(auth->accessToken(), token);
  EXPECT_TRUE(posted(kSGNOAuth2AccessTokenRefreshed).empty());
  EXPECT_EQ(api->requestCount(), 1u);
  ASSERT_EQ(other->requestCount(), 1u);
  EXPECT_FALSE(other->requests()[0].header("Authorization"));
  EXPECT_TRUE(unauthorized->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
}

// Waiting authorisations are known by their request object: fetch C of a URL ends while fetch D of the
// same URL waits for a refresh, and D is still answered; withdrawing one of two equal requests leaves
// the other waiting.
TEST_F(OAuth2AuthenticationTest, AFetchEndingLeavesAnotherFetchOfTheSameURLWaitingForItsToken) {
  auto api = testsupport::LoopbackServer::startHTTPS(*certificate_);
  auto tokens = testsupport::LoopbackServer::startHTTPS(*certificate_);
  // Held answers let the test fix the order of events: C's answer and the refresh answer each wait
  // for their own release.
  api->route("/data", {.body = "payload", .held = true});
  tokens->route("/token", {.body = R"({"access_token":"fresh-access","expires_in":3600,"token_type":"Bearer"})",
                           .contentType = "application/json",
                           .held = true});
  extraSecrets_ = {"old-access", "fresh-access", "refresh-one"};
  auto auth = SGNOAuth2Authentication::authenticationWithServiceProvider(
      std::string("Zuderu"), platform::URL::URLWithString(tokens->url("/token")), std::string("urn:ietf:wg:oauth:2.0:oob"),
      std::string(kClientID), std::nullopt);
  auth->setAccessToken(std::string("old-access"));
  auth->setRefreshToken(std::string("refresh-one"));
  // An hour ahead, so the first fetch is signed with old-access at once, with no refresh.
  auth->setExpirationDate(platform::Clock::current()->now() + 3600);

  struct Result {
    bool done = false;
    std::optional<platform::Data> data;
    std::optional<platform::Error> error;
  };
  auto start = [&](Result& result) {
    auto fetcher = fetcher::HFSessionFetcher::fetcherWithURLString(api->url("/data"));
    fetcher->setAuthorizer(auth);
    fetcher->beginFetchWithCompletionHandler([&result](std::optional<platform::Data> data, std::optional<platform::Error> error) {
      result.data = std::move(data);
      result.error = std::move(error);
      result.done = true;
    });
    return fetcher;
  };
  Result first, second;
  auto c = start(first);  // signed at once, its answer held
  // C must have reached the server with old-access before the token is dropped on the next line,
  // or it could join the refresh as well.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return api->requestCount() == 1; }));
  ASSERT_TRUE(*auth->primeForRefresh());
  auto d = start(second);  // waits for the refresh, whose answer is held
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return tokens->requestCount() == 1; }));
  EXPECT_TRUE(auth->refreshFetcher());

  // Each call makes a new object with the same address, so the requests are equal in content but
  // not in identity.
  auto request = [&] { return std::make_shared<platform::URLRequest>(platform::URL::URLWithString(api->url("/data"))); };
  auto e1 = request();
  auto e2 = request();
  bool e1Answered = false;
  bool e2Answered = false;
  std::optional<platform::Error> e2Error;
  // e1 and e2 join D in waiting for the refresh already running, without a token fetch of their
  // own.
  EXPECT_TRUE(auth->authorizeRequestCompletionHandler(e1, [&](std::optional<platform::Error>) { e1Answered = true; }));
  EXPECT_TRUE(auth->authorizeRequestCompletionHandler(e2, [&](std::optional<platform::Error> error) {
    e2Error = error;
    e2Answered = true;
  }));
  EXPECT_TRUE(auth->isAuthorizingRequest(e1));
  EXPECT_FALSE(auth->isAuthorizingRequest(request())) << "an equal request is not the one waiting";
  // This withdraws nothing, because the fresh object is not among those waiting; matched by
  // content it could have taken out e1, e2 or D.
  auth->stopAuthorizationForRequest(request());
  auth->stopAuthorizationForRequest(e1);
  EXPECT_FALSE(auth->isAuthorizingRequest(e1));
  EXPECT_TRUE(auth->isAuthorizingRequest(e2));

  // C ends while the refresh answer is still held. Its end must withdraw only its own request;
  // were D's equal request removed, D would be left without an answer.
  api->release("/data");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return first.done; }));
  EXPECT_TRUE(c->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
  EXPECT_FALSE(first.error);
  EXPECT_TRUE(auth->refreshFetcher()) << "the refresh D waits for goes on after C's end";
  EXPECT_TRUE(auth->isAuthorizingRequest(e2));

  tokens->release("/token");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return second.done && e2Answered; }));
  EXPECT_FALSE(second.error) << second.error->description();
  ASSERT_TRUE(second.data);
  EXPECT_EQ(std::string(second.data->begin(), second.data->end()), "payload");
  EXPECT_FALSE(e2Error);
  EXPECT_EQ(e2->valueForHTTPHeaderField("Authorization"), "Bearer fresh-access");
  EXPECT_FALSE(e1Answered) << "a withdrawn authorisation is never answered";
  const auto sent = api->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer old-access");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer fresh-access");
  const auto refresh = formFields(tokens->requests().at(0).body);
  EXPECT_EQ(refresh.at("grant_type"), "refresh_token");
  EXPECT_EQ(refresh.at("refresh_token"), "refresh-one");
  EXPECT_EQ(posted(kSGNOAuth2AccessTokenRefreshed).size(), 1u);
  EXPECT_TRUE(d->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
}

TEST_F(OAuth2AuthenticationTest, A400JsonRefreshFailureCarriesTheErrorTextOtherStatusesDoNot) {
  auto auth = signedInAuthentication();
  const std::string refresh = *auth->refreshToken();
  provider_->setBehaviour("token", {.fault = signinprovider::Fault::jsonError, .errorText = "invalid_grant"});
  ASSERT_TRUE(*auth->primeForRefresh());
  std::optional<platform::Error> failure;
  bool done = false;
  // The address is only signed for, not fetched: the failure reported is that of the token
  // request.
  auto request = std::make_shared<platform::URLRequest>(platform::URL::URLWithString(provider_->baseURL() + "/x"));
  auth->authorizeRequestCompletionHandler(request, [&](std::optional<platform::Error> error) {
    failure = error;
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, 400);
  // The parsed body travels in userInfo under json; the notification checked below repeats its
  // error text under error.
  EXPECT_EQ(failure->userInfo.get("json")["error"], Value("invalid_grant"));
  EXPECT_FALSE(auth->isAuthorizedRequest(*request));
  EXPECT_EQ(auth->refreshToken(), refresh) << "a failed refresh keeps the stored tokens";
  auto failed = posted(kSGNOAuth2AccessTokenRefreshFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].userInfo.get("error"), Value("invalid_grant"));
  EXPECT_TRUE(failed[0].userInfo.get("kSGNOAuth2ErrorObjectKey").isError());

  // The same request object is used again, which works because the failed attempt no longer holds
  // it. With 403 no error text is passed on, so the second notification has no error entry.
  provider_->setBehaviour("token", {.fault = signinprovider::Fault::status, .statusCode = 403});
  done = false;
  // The access token is still missing after the first failure, so this call starts a second
  // refresh.
  auth->authorizeRequestCompletionHandler(request, [&](std::optional<platform::Error> error) {
    failure = error;
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
  EXPECT_EQ(failure->code, 403);
  failed = posted(kSGNOAuth2AccessTokenRefreshFailed);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_FALSE(failed[1].userInfo.contains("error"));
}

TEST_F(OAuth2AuthenticationTest, GrantPrecedenceAndTheAssertionGrant) {
  // Refresh token and code together: the refresh grant goes.
  auto auth = signedInAuthentication();
  provider_->clearRequests();
  // With both present the refresh token wins, so the stale code does not become the grant.
  auth->setCode(std::string("stale-code"));
  bool done = false;
  auto fetcher = SGNTokenFetchDelegate::beginTokenFetchWithAuth(
      auth, [&](const std::shared_ptr<SGNOAuth2Authentication>&, const std::optional<platform::Error>&) { done = true; });
  ASSERT_TRUE(fetcher);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
  EXPECT_EQ(formFields(tokenRequests().at(0).body)["grant_type"], "refresh_token");

  // A new object has neither refresh token, code nor assertion, so no fetcher comes back.
  EXPECT_FALSE(SGNOAuth2Authentication::create()->beginTokenFetchWithDelegate(nullptr)) << "nothing to exchange";
}

class OAuth2AssertionTest : public OAuth2AuthenticationTest {
 protected:
  // Adds a client to the base options, keeping theirs. Its name and secret are those the assertion
  // below is issued and signed with, so the provider can check the signature.
  signinprovider::ProviderOptions providerOptions() override {
    auto options = OAuth2AuthenticationTest::providerOptions();
    options.clients.push_back(signinprovider::Client{"9900-server.apps.example", "server-secret"});
    return options;
  }
};

TEST_F(OAuth2AssertionTest, JwtBearerAssertionIsExchanged) {
  // Neither a client ID nor a redirect address is given, and no code or refresh token follows: the
  // assertion is the only thing to exchange, so its grant is chosen.
  auto auth = SGNOAuth2Authentication::authenticationWithServiceProvider(
      std::string("Zuderu"), platform::URL::URLWithString(provider_->baseURL() + "/token"), std::nullopt, std::nullopt,
      std::nullopt);
  // Whole seconds, as JWT times are usually given; the expiry lies 300 s ahead, and the audience
  // is the token address itself.
  const auto now = static_cast<std::int64_t>(platform::Clock::current()->now());
  const std::string assertion = signinprovider::SigninProvider::signAssertion(
      {{"iss", "9900-server.apps.example"}, {"sub", kSubject}, {"aud", provider_->baseURL() + "/token"},
       {"exp", now + 300}, {"scope", "email"}},
      "server-secret");
  extraSecrets_.push_back(assertion);
  auth->setAssertion(assertion);
  std::optional<platform::Error> failure;
  bool done = false;
  ASSERT_TRUE(SGNTokenFetchDelegate::beginTokenFetchWithAuth(
      auth, [&](const std::shared_ptr<SGNOAuth2Authentication>&, const std::optional<platform::Error>& error) {
        failure = error;
        done = true;
      }));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
  EXPECT_FALSE(failure) << failure->description();
  EXPECT_TRUE(auth->accessToken());
  EXPECT_EQ(formFields(tokenRequests().at(0).body)["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  EXPECT_EQ(posted(kSGNOAuth2FetchStarted).at(0).userInfo.get("FetchType"), Value("assertion"));
}

class TokenAnswerFormatTest : public OAuthTest {};

TEST_F(TokenAnswerFormatTest, AnswersThatAreNotJsonAreReadAsFormFields) {
  auto server = testsupport::LoopbackServer::startHTTPS(*certificate_);
  struct Row {
    std::string contentType, body;
    std::string token;
    std::optional<std::int64_t> expiresIn;
  };
  // The content type picks the parser. text/plain is read as form fields, so the plus sign stays
  // and %21 becomes an exclamation mark. text/javascript is read as JSON, even with a charset
  // behind it, and its lifetime, given as text, becomes 120. With no lifetime in the answer, none
  // is recorded.
  const Row rows[] = {
      {"text/plain", "access_token=form+token%21&expires_in=3600&token_type=Bearer", "form+token!", 3600},
      {"text/javascript; charset=utf-8", R"({"access_token":"js-token","expires_in":"120"})", "js-token", 120},
      {"application/json", R"({"access_token":"json-token"})", "json-token", std::nullopt},
  };
  for (const auto& row : rows) {
    server->route("/token", {.status = 200, .body = row.body, .contentType = row.contentType});
    auto auth = SGNOAuth2Authentication::authenticationWithServiceProvider(
        std::string("Zuderu"), platform::URL::URLWithString(server->url("/token")), std::nullopt, std::string("c"), std::nullopt);
    // Any refresh token will do: it gives the fetch something to exchange, and the server answers
    // without looking at it.
    auth->setRefreshToken(std::string("r"));
    bool done = false;
    ASSERT_TRUE(SGNTokenFetchDelegate::beginTokenFetchWithAuth(
        auth, [&](const std::shared_ptr<SGNOAuth2Authentication>&, const std::optional<platform::Error>&) { done = true; }));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
    EXPECT_EQ(auth->accessToken(), row.token) << row.contentType;
    EXPECT_EQ(auth->expiresIn(), row.expiresIn) << row.contentType;
  }
}

TEST_F(TokenAnswerFormatTest, RefreshTokenChangeIsAnnounced) {
  auto auth = SGNOAuth2Authentication::create();
  auth->setKeysForResponseDictionary(Dictionary{{"refresh_token", "one"}});
  auth->setKeysForResponseDictionary(Dictionary{{"refresh_token", "one"}, {"access_token", "a"}});
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", "b"}});
  auth->setKeysForResponseDictionary(Dictionary{{"refresh_token", "two"}});
  // Announced when one replaces nothing and when two replaces one. The repeated value and the
  // answer without a refresh token change nothing, which makes two in all.
  EXPECT_EQ(posted(kSGNOAuth2RefreshTokenChanged).size(), 2u);
}

}  // namespace
}  // namespace signin::testing
