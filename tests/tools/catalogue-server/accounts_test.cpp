// Token exchanges and display names.

#include "tests/tools/catalogue-server/server_fixture.h"

namespace catalogue::testing {
namespace {

using nlohmann::json;

using AccountsTest = ServerTest;

// Both passes send the same identity text to one server, and the second pass still expects its own
// new user. The accounts behind the two endpoints must therefore be kept apart, even when the
// token text is equal.
TEST_F(AccountsTest, ExchangesTieAnAccountToItsFirstUser) {
  struct Case {
    const char* endpoint;
    const char* header;
  };
  for (const Case& exchange : {Case{"updatev3gid", "X-GTOKEN"}, Case{"updateaid", "X-APPLE-TOKEN"}}) {
    SCOPED_TRACE(exchange.endpoint);
    Session first = client.registerUser();
    auto signedIn = client.getJson(exchange.endpoint, {}, first, {{exchange.header, "identity-of-alice"}});
    ASSERT_EQ(signedIn["msg"], "user");
    EXPECT_EQ(signedIn["user_key"], first.uid);
    Session firstSignedIn{first.uid, signedIn["token_key"]};
    // The exchange issues a further session token instead of repeating the one from registration.
    EXPECT_NE(firstSignedIn.token, first.token);

    // The same account on another installation becomes the first user again.
    Session second = client.registerUser();
    auto again = client.getJson(exchange.endpoint, {}, second, {{exchange.header, "identity-of-alice"}});
    EXPECT_EQ(again["user_key"], first.uid);
    Session secondSignedIn{first.uid, again["token_key"]};

    // All three sessions belong to the first uid, so signing in adds a token and must not end the
    // earlier ones.
    for (const Session& session : {first, firstSignedIn, secondSignedIn}) {
      EXPECT_EQ(client.getJson("getgenres", {{"syslang", "en"}}, session)["msg"], "genrelist");
    }
  }
}

// A signed identity token of three base64url parts with these claims (the signature is not checked).
std::string signedToken(const json& claims, const std::string& signature) {
  // Base64url without padding: "one" is three bytes, 24 bits, and gives the four digits "b25l".
  auto encode = [](const std::string& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
      // High bits shifted out of the unsigned buffer are already written; fewer than six carry
      // over to the next byte.
      buffer = (buffer << 8) | c;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out.push_back(kDigits[(buffer >> bits) & 0x3f]);
      }
    }
    // Two or four bits may be left; zeros fill them up to a last digit, and no "=" follows. The
    // single byte "A" becomes "QQ".
    if (bits > 0) out.push_back(kDigits[(buffer << (6 - bits)) & 0x3f]);
    return out;
  };
  return encode(R"({"alg":"RS256"})") + "." + encode(claims.dump()) + "." + encode(signature);
}

TEST_F(AccountsTest, SignedTokensNameTheirAccountBySubjectWhateverElseChanges) {
  Session first = client.registerUser();
  auto signedIn = client.getJson("updatev3gid", {}, first,
                                 {{"X-GTOKEN", signedToken({{"sub", "1001"}, {"iat", 1}}, "one")}});
  ASSERT_EQ(signedIn["msg"], "user");
  EXPECT_EQ(signedIn["user_key"], first.uid);

  // Another device signs the same person in later: a new token, the same subject, the same user.
  Session second = client.registerUser();
  auto again = client.getJson("updatev3gid", {}, second,
                              {{"X-GTOKEN", signedToken({{"sub", "1001"}, {"iat", 2}, {"nonce", "x"}}, "two")}});
  EXPECT_EQ(again["user_key"], first.uid);

  // Another subject is another account; a token without a subject names itself.
  Session third = client.registerUser();
  // The signature text is that of the first token, so only the new subject can make this a
  // different account.
  auto other = client.getJson("updatev3gid", {}, third, {{"X-GTOKEN", signedToken({{"sub", "2002"}}, "one")}});
  EXPECT_EQ(other["user_key"], third.uid);
  Session fourth = client.registerUser();
  // Without "sub" there is no stable name to match, so the fourth user keeps its own uid.
  auto unnamed = client.getJson("updatev3gid", {}, fourth, {{"X-GTOKEN", signedToken({{"iat", 1}}, "one")}});
  EXPECT_EQ(unnamed["user_key"], fourth.uid);
}

TEST_F(AccountsTest, ExchangeWithoutIdentityTokenIsRefused) {
  // An absent header and, below, an empty one get the same refusal.
  auto answer = client.getJson("updatev3gid", {}, user);
  EXPECT_EQ(answer, errorAnswer(401, "Missing identity token X-GTOKEN"));
  answer = client.getJson("updateaid", {}, user, {{"X-APPLE-TOKEN", ""}});
  EXPECT_EQ(answer, errorAnswer(401, "Missing identity token X-APPLE-TOKEN"));
}

TEST_F(AccountsTest, DisplayNameIsStored) {
  // The "&" has to travel percent-encoded; the state holds the decoded text.
  EXPECT_EQ(client.getJson("setnm", {{"nm", "Anne & Co"}}, user), json({{"msg", "ok"}}));
  EXPECT_EQ(server.state().user(user.uid)->displayName, "Anne & Co");
}

}  // namespace
}  // namespace catalogue::testing
