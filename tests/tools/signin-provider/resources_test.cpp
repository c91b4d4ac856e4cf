// User information and revocation (tokens only in the header or a POST body) and the runtime
// configuration with its redirect chains.

#include "tests/tools/signin-provider/provider_fixture.h"

namespace signinprovider::testing {
namespace {

using nlohmann::json;

// Every call to tokens() runs a whole sign-in as Ada: page, form, code, exchange. Two calls
// therefore give two separate grants, which the revocation test needs once its first grant is
// gone. The provider is a member of the fixture, so each test starts with a new one and no tokens
// left from another test.
class TokenTest : public ProviderTest {
 protected:
  // The redirect URI and the verifier must equal those in standardRequest(), because the code is
  // bound to them. If the exchange is refused, the members read from the answer are null, and
  // converting them to a string throws instead of passing on an empty token.
  json tokens() {
    return bodyOf(postToken({{"grant_type", "authorization_code"}, {"code", code()}, {"client_id", kPublicClient},
                           {"redirect_uri", kPublicRedirect}, {"verifier", "v-123"}}));
  }
  httplib::Result userInfo(const std::string& token) {
    return http.Get("/oauth2/v3/userinfo", {{"Authorization", "Bearer " + token}});
  }
};

TEST_F(TokenTest, UserInfoAnswersTheBearerAndRefusesTokensInTheQuery) {
  std::string access = tokens()["access_token"];
  auto answer = userInfo(access);
  ASSERT_EQ(answer->status, 200);
  // Whole objects are compared, so an extra member fails the test just as a missing or wrong one
  // does. The order of the members plays no part.
  EXPECT_EQ(bodyOf(answer), json::parse(R"({"sub":"1001","email":"ada@example.org","email_verified":true,
      "name":"Ada Reader","given_name":"Ada","family_name":"Reader","picture":"https://example.org/ada.png"})"));

  // This is the token that has just worked in the header, so the 400 can come only from where it
  // is placed.
  auto inQuery = http.Get("/oauth2/v3/userinfo?access_token=" + urlEncode(access));
  EXPECT_EQ(inQuery->status, 400);
  EXPECT_EQ(bodyOf(inQuery)["error"], "invalid_request");
  // Also refused next to a valid header: the query would have put the token in logs on the way.
  auto both = http.Get("/oauth2/v3/userinfo?access_token=" + urlEncode(access), {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(both->status, 400);

  // The two refusals differ in their challenge. With no credentials it names just the scheme; with
  // a token that was presented but is not known it adds the invalid_token error, which tells a
  // client to get a new token.
  auto none = http.Get("/oauth2/v3/userinfo");
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->get_header_value("WWW-Authenticate"), "Bearer");
  auto wrong = userInfo("ya29.unknown");
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->get_header_value("WWW-Authenticate"), "Bearer error=\"invalid_token\"");
}

TEST_F(TokenTest, UserInfoOfAWorkAccountCarriesTheHostedDomain) {
  // code() approves as Ada, so this test calls decide() itself to choose the other account and
  // reads the code from the redirect.
  auto answer = decide(standardRequest(), "allow", kBob);
  std::string bobCode = queryOf(answer->get_header_value("Location"))["code"];
  json body = bodyOf(postToken({{"grant_type", "authorization_code"}, {"code", bobCode}, {"client_id", kPublicClient},
                              {"redirect_uri", kPublicRedirect}, {"verifier", "v-123"}}));
  json info = bodyOf(userInfo(body["access_token"]));
  EXPECT_EQ(info["hd"], "corp.example");
  EXPECT_EQ(info["email_verified"], false);
  // contains() would also be true for a member with an empty value, so the picture has to be left
  // out altogether.
  EXPECT_FALSE(info.contains("picture"));
}

TEST_F(TokenTest, RevocationTakesThePostBodyOnly) {
  // The refused attempts come first and the accepted one last. The validity check between them
  // shows that a refusal leaves the grant untouched.
  json first = tokens();
  std::string refresh = first["refresh_token"];
  std::string access = first["access_token"];

  auto byQuery = http.Get("/o/oauth2/revoke?token=" + urlEncode(refresh));
  EXPECT_EQ(byQuery->status, 400);
  EXPECT_EQ(bodyOf(byQuery)["error"], "invalid_request");
  // The method is right this time and the body is empty, so the request is refused for having its
  // token in the URL.
  auto postQuery = http.Post("/o/oauth2/revoke?token=" + urlEncode(refresh), "", "application/x-www-form-urlencoded");
  EXPECT_EQ(postQuery->status, 400);
  EXPECT_TRUE(provider.isAccessTokenValid(access));
  EXPECT_EQ(http.Post("/o/oauth2/revoke", "", "application/x-www-form-urlencoded")->status, 400);

  // Revoking the refresh token must also end the access token from the same grant. That is checked
  // in the provider's own state and then through the endpoints a client would use.
  auto revoked = http.Post("/o/oauth2/revoke", formOf({{"token", refresh}}), "application/x-www-form-urlencoded");
  EXPECT_EQ(revoked->status, 200);
  // The grant is gone with everything it issued.
  EXPECT_FALSE(provider.isAccessTokenValid(access));
  EXPECT_EQ(userInfo(access)->status, 401);
  // The refresh token itself must be dead as well, or the client could simply fetch another access
  // token.
  EXPECT_EQ(bodyOf(postToken({{"grant_type", "refresh_token"}, {"refresh_token", refresh},
                            {"client_id", kPublicClient}}))["error"], "invalid_grant");

  // An access token alone, and an unknown token (not an error).
  std::string other = tokens()["access_token"];
  EXPECT_EQ(http.Post("/o/oauth2/revoke", formOf({{"token", other}}), "application/x-www-form-urlencoded")->status, 200);
  // Asked of the provider directly, because the 200 alone proves nothing: an unknown token gets
  // the same status.
  EXPECT_FALSE(provider.isAccessTokenValid(other));
  EXPECT_EQ(http.Post("/o/oauth2/revoke", "token=nothing", "application/x-www-form-urlencoded")->status, 200);
}

TEST_F(ProviderTest, ConfigurationAnswersTheDefaultAndRequiresBothArguments) {
  // The tests below reuse this complete query with other paths, so that a refusal there is due to
  // the path and not to the arguments.
  const std::string query = "?clientID=" + urlEncode(kPublicClient) + "&bundleID=org.example.app";
  auto answer = http.Get("/identity/sdk/config/ios/v4.4.0" + query);
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(bodyOf(answer), json::parse(R"({"AppSwitch":{"schemes":[{"authenticationSession":true},
      {"safariViewController":true},{"browser":true},{"webview":true}]}})"));
  // The first request lacks bundleID. The second names both arguments but leaves clientID empty,
  // which has to count as missing.
  EXPECT_EQ(http.Get("/identity/sdk/config/ios/v4.4.0?clientID=x")->status, 400);
  EXPECT_EQ(http.Get("/identity/sdk/config/ios/v4.4.0?bundleID=x&clientID=")->status, 400);
  EXPECT_EQ(http.Get("/identity/sdk/config/ios/v9.9.9" + query)->status, 404);
}

// Follows "redirect" entries the way the sign-in does ("<redirect>?<query>"), stopping on a repeat.
std::vector<std::string> followChain(httplib::Client& http, const std::string& base, const std::string& start,
                                     const std::string& query, json& last) {
  // Holds the URLs in the order they were fetched. A URL is added just before its request and a
  // repeat ends the loop before another one, so the size of the result is also the number of
  // requests sent.
  std::vector<std::string> visited;
  std::string url = base + start + "?" + query;
  while (std::find(visited.begin(), visited.end(), url) == visited.end()) {
    visited.push_back(url);
    // The client takes a path, so the base is cut off by length. This works only while each
    // redirect points back to the same provider.
    auto answer = http.Get(url.substr(base.size()));
    // With exceptions turned off, a body that is not JSON gives a discarded value. Like the null
    // for no answer, it is not an object, so the next line ends the walk.
    last = answer ? json::parse(answer->body, nullptr, false) : json(nullptr);
    if (!last.is_object() || !last.contains("redirect")) break;
    url = last["redirect"].get<std::string>() + "?" + query;
  }
  return visited;
}

TEST_F(ProviderTest, ConfigurationRedirectChainsAndLoops) {
  const std::string query = "clientID=" + urlEncode(kPublicClient) + "&bundleID=org.example.app";
  const std::string base = provider.baseURL();
  provider.setConfiguration("/identity/sdk/config/ios/v4.4.0", {{"redirect", base + "/cfg/second"}});
  provider.setConfiguration("/cfg/second", {{"redirect", base + "/cfg/third"}});
  // The third document has no redirect entry, so the walk ends there with three URLs visited and
  // this document in last.
  provider.setConfiguration("/cfg/third", {{"emmSupport", "1"}, {"AppSwitch", {{"schemes", json::array({{{"browser", false}}})}}}});
  json last;
  auto chain = followChain(http, base, "/identity/sdk/config/ios/v4.4.0", query, last);
  EXPECT_EQ(chain.size(), 3u);
  EXPECT_EQ(last["emmSupport"], "1");

  // The third document now points to the first and closes the circle. The log is cleared so that
  // the count below covers the second walk alone.
  provider.setConfiguration("/cfg/third", {{"redirect", base + "/identity/sdk/config/ios/v4.4.0"}});
  provider.clearRequests();
  chain = followChain(http, base, "/identity/sdk/config/ios/v4.4.0", query, last);
  // After the third answer the next URL equals the first one visited, so the loop stops without
  // asking again: three URLs, three requests. The last document seen is still the third, whose
  // redirect was read but not followed.
  EXPECT_EQ(chain.size(), 3u);
  EXPECT_EQ(provider.requests("config").size(), 3u);
  EXPECT_EQ(last["redirect"], base + "/identity/sdk/config/ios/v4.4.0");

  // Lets a test serve text that no JSON parser accepts; it must arrive unchanged. The array below
  // is the other odd case, valid JSON that is not an object.
  provider.setConfigurationText("/identity/sdk/config/ios/v4.4.0", "not json");
  EXPECT_EQ(http.Get("/identity/sdk/config/ios/v4.4.0?" + query)->body, "not json");
  provider.setConfiguration("/identity/sdk/config/ios/v4.4.0", json::array({1, 2}));
  EXPECT_EQ(http.Get("/identity/sdk/config/ios/v4.4.0?" + query)->body, "[1,2]");
}

TEST_F(ProviderTest, RequestLogKeepsTheRawTargetHeadersAndBody) {
  // %41 is an encoded A. The log has to keep the three characters as they were sent, so a test can
  // tell what was really on the wire.
  auto answer = http.Post("/token?x=%41", {{"X-Test", "yes"}}, "grant_type=none", "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  auto logged = provider.requests("token");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].target, "/token?x=%41");
  // Sent as X-Test and looked up as x-test: the case of a header name must not matter.
  EXPECT_EQ(logged[0].header("x-test"), "yes");
  EXPECT_EQ(logged[0].body, "grant_type=none");
  EXPECT_EQ(logged[0].status, 400);
  EXPECT_EQ(http.Get("/nowhere")->status, 404);
  // A request to a path that no endpoint serves is logged too, and requests() without a name
  // returns it along with the others.
  EXPECT_EQ(provider.requests().back().endpoint, "");
}

}  // namespace
}  // namespace signinprovider::testing
