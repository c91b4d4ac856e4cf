// Token exchanges and display names.

#include "tests/tools/catalogue-server/server_fixture.h"

namespace catalogue::testing {
namespace {

using nlohmann::json;

using AccountsTest = ServerTest;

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
    EXPECT_NE(firstSignedIn.token, first.token);

    // The same account on another installation becomes the first user again.
    Session second = client.registerUser();
    auto again = client.getJson(exchange.endpoint, {}, second, {{exchange.header, "identity-of-alice"}});
    EXPECT_EQ(again["user_key"], first.uid);
    Session secondSignedIn{first.uid, again["token_key"]};

    for (const Session& session : {first, firstSignedIn, secondSignedIn}) {
      EXPECT_EQ(client.getJson("getgenres", {{"syslang", "en"}}, session)["msg"], "genrelist");
    }
  }
}

TEST_F(AccountsTest, ExchangeWithoutIdentityTokenIsRefused) {
  auto answer = client.getJson("updatev3gid", {}, user);
  EXPECT_EQ(answer, errorAnswer(401, "Missing identity token X-GTOKEN"));
  answer = client.getJson("updateaid", {}, user, {{"X-APPLE-TOKEN", ""}});
  EXPECT_EQ(answer, errorAnswer(401, "Missing identity token X-APPLE-TOKEN"));
}

TEST_F(AccountsTest, DisplayNameIsStored) {
  EXPECT_EQ(client.getJson("setnm", {{"nm", "Anne & Co"}}, user), json({{"msg", "ok"}}));
  EXPECT_EQ(server.state().user(user.uid)->displayName, "Anne & Co");
}

}  // namespace
}  // namespace catalogue::testing
