// The server's checks of every request: checksum over the raw query with the key (leading zeros
// removed), identification headers, timestamp, user and session token.

#include <algorithm>
#include <cctype>
#include <functional>

#include "tests/tools/catalogue-server/server_fixture.h"

namespace catalogue::testing {
namespace {

using nlohmann::json;

using ChecksTest = ServerTest;

TEST_F(ChecksTest, RegistrationIssuesA64BitUserWhoseSignedRequestsPass) {
  auto registration = server.requests("newuser").front();
  EXPECT_EQ(registration.refusal, "");
  // Registration is the one call here made before a user exists, so it carries no user item.
  EXPECT_EQ(registration.item("user"), nullptr);
  // The uid lies above the signed 32-bit range, so a client that stores it in 32 bits breaks at
  // once.
  EXPECT_GT(user.uid, int64_t{1} << 31);
  EXPECT_EQ(user.token.size(), 32u);

  auto answer = client.getJson("getrecs", {{"limit", "40"}, {"offset", "0"}}, user);
  EXPECT_EQ(answer["msg"], "booklist");
  auto logged = server.requests("getrecs").front();
  EXPECT_EQ(logged.refusal, "");
  EXPECT_EQ(logged.status, 200);
}

TEST_F(ChecksTest, RequestsFailingACheckGetThe401ErrorAnswer) {
  // A second real user, whose token is valid in itself. Refusing it for the first uid shows that
  // token and user are checked as a pair.
  Session other = client.registerUser();
  struct Case {
    const char* name;
    // Alters one correctly signed request in place; each case breaks a single thing, so the
    // message tells which check refused it.
    std::function<void(Prepared&)> spoil;
    const char* message;
  };
  // The old value has to be erased first, since emplace does not overwrite an entry that is
  // already there.
  auto setHeader = [](Prepared& request, const char* name, const std::string& value) {
    request.headers.erase(name);
    request.headers.emplace(name, value);
  };
  const std::vector<Case> cases = {
      {"checksum of another query", [&](Prepared& r) { setHeader(r, "X-CHECKSUM", checksum(r.query + "&x")); },
       "Invalid checksum"},
      {"items reordered after signing",
       [](Prepared& r) {
         // Moves the first item to the end: "limit=40&offset=0&..." becomes
         // "offset=0&...&limit=40". The items are the same, but the signed text is not.
         r.query = r.query.substr(r.query.find('&') + 1) + "&" + r.query.substr(0, r.query.find('&'));
       },
       "Invalid checksum"},
      {"value encoded differently after signing",
       [](Prepared& r) { r.query.replace(r.query.find("offset=0"), 8, "offset=%30"); }, "Invalid checksum"},
      {"another key", [&](Prepared& r) { setHeader(r, "X-CHECKSUM", checksum(r.query, "another-key-000000000")); },
       "Invalid checksum"},
      {"upper-case digest",
       [&](Prepared& r) {
         // The same digest in capitals is refused, so digests are compared as exact text.
         std::string digest = checksum(r.query);
         std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
         setHeader(r, "X-CHECKSUM", digest);
       },
       "Invalid checksum"},
      {"no checksum", [](Prepared& r) { r.headers.erase("X-CHECKSUM"); }, "Missing header X-CHECKSUM"},
      {"no platform", [](Prepared& r) { r.headers.erase("X-PLATFORM"); }, "Missing header X-PLATFORM"},
      {"no app version", [](Prepared& r) { r.headers.erase("X-APP-VERSION"); }, "Missing header X-APP-VERSION"},
      {"no timestamp",
       [&](Prepared& r) {
         // The query is built by hand to leave out the timestamp, then signed again; otherwise the
         // checksum check would refuse it first.
         r.query = encodeQuery({{"limit", "40"}, {"offset", "0"}, {"user", std::to_string(user.uid)}});
         setHeader(r, "X-CHECKSUM", checksum(r.query));
       },
       "Missing timestamp"},
      {"no user item",
       [&](Prepared& r) {
         // The user is the last item of a prepared query, so cutting from its "&" leaves the rest
         // whole. The shorter query is signed again for the same reason as above.
         r.query = r.query.substr(0, r.query.rfind("&user="));
         setHeader(r, "X-CHECKSUM", checksum(r.query));
       },
       "Missing user"},
      {"no session token", [](Prepared& r) { r.headers.erase("X-USERTOKEN"); }, "Unknown user or session token"},
      {"wrong session token", [&](Prepared& r) { setHeader(r, "X-USERTOKEN", user.token + "0"); },
       "Unknown user or session token"},
      {"another user's token", [&](Prepared& r) { setHeader(r, "X-USERTOKEN", other.token); },
       "Unknown user or session token"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A fresh request for each case, so that no earlier spoiling carries over.
    Prepared request = client.prepare("getrecs", {{"limit", "40"}, {"offset", "0"}}, user);
    testCase.spoil(request);
    auto result = client.send(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
    EXPECT_EQ(body(result), errorAnswer(401, testCase.message));
    // The log has to give the same reason as the answer. Requests run one after another, so the
    // last entry is this one.
    EXPECT_EQ(server.requests().back().refusal, testCase.message);
  }
}

TEST_F(ChecksTest, ChecksumLosesItsLeadingZeros) {
  // Search for a newuser query whose digest begins with the bytes 0x00 0x0a.
  std::string query;
  // The loop needs no upper bound in practice: a digest starting with 000a turns up about once in
  // 16^4 = 65,536 tries. The fixed start makes every run find the same query.
  for (int64_t timestamp = 1700000000000;; ++timestamp) {
    std::string candidate = encodeQuery({{"timestamp", std::to_string(timestamp)}});
    // A full digest has 32 digits; 29 left with "a" in front means that exactly three zeros were
    // removed.
    if (checksum(candidate).starts_with("a") && checksum(candidate).size() == 29) {
      query = candidate;
      break;
    }
  }
  std::string stripped = checksum(query);
  ASSERT_EQ(stripped[0], 'a');

  auto send = [&](const std::string& digest) {
    // Built by hand because the digest itself is under test. A newuser call needs no user or
    // session token, so only the checksum can decide the outcome.
    Prepared request{"GET", "newuser", query, {}, ""};
    request.headers = {{"X-CHECKSUM", digest}, {"X-PLATFORM", "ios"}, {"X-APP-VERSION", "412"}};
    return client.send(request);
  };
  auto accepted = send(stripped);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(body(accepted)["msg"], "user");

  // Puts the three zeros back, giving the full 32-digit digest, which the server must not accept.
  auto refused = send("000" + stripped);
  ASSERT_TRUE(refused);
  EXPECT_EQ(body(refused), errorAnswer(401, "Invalid checksum"));
}

TEST_F(ChecksTest, EncodedSeparatorsStayInsideTheirValue) {
  // Left unencoded, this value would split at its "&" and smuggle in a second user item. The count
  // below proves that only the real one exists.
  client.getJson("search", {{"limit", "40"}, {"offset", "0"}, {"query", "x&user=9# a+b"}}, user);
  auto logged = server.requests("search").back();
  EXPECT_EQ(logged.refusal, "");
  ASSERT_NE(logged.item("query"), nullptr);
  EXPECT_EQ(logged.item("query")->value, "x&user=9# a+b");
  EXPECT_EQ(logged.item("user")->value, std::to_string(user.uid));
  EXPECT_EQ(
      std::count_if(logged.items.begin(), logged.items.end(), [](const QueryItem& i) { return i.name == "user"; }), 1);

  // A literal "+" reads as a space, so a client that leaves "+" unencoded is caught.
  Prepared request = client.prepare("search", {{"limit", "40"}, {"offset", "0"}, {"query", "a"}}, user);
  // Written into the query after preparation, because the client itself would encode the "+". The
  // request is signed again so that it passes the checks and the decoded value can be read from
  // the log.
  request.query.replace(request.query.find("query=a"), 7, "query=a+b");
  request.headers.erase("X-CHECKSUM");
  request.headers.emplace("X-CHECKSUM", checksum(request.query));
  client.send(request);
  EXPECT_EQ(server.requests("search").back().item("query")->value, "a b");
}

TEST_F(ChecksTest, BareItemsHaveNoValue) {
  client.getJson("getUserHistory", {{"ver", "0"}, {"page", std::nullopt}}, user);
  auto logged = server.requests("getUserHistory").back();
  // A bare item has neither "=" nor value; the 11 characters are "ver=0&" and "page&".
  EXPECT_EQ(logged.rawQuery.substr(0, 11), "ver=0&page&");
  // No value at all is kept distinct from an empty one.
  EXPECT_EQ(logged.item("page")->value, std::nullopt);
}

TEST_F(ChecksTest, RequestsTheEndpointCannotReadAreRefused) {
  struct Case {
    const char* name;
    Prepared request;
    int code;
    const char* message;
  };
  Prepared malformed = client.prepare("getrecs", {{"limit", "40"}, {"offset", "0"}}, user);
  // Added after signing, so the checksum no longer fits either. The expected 400 instead of 401
  // shows that the query is parsed before the checksum is compared.
  malformed.query += "&bad=%G1";
  Prepared posted = client.prepare("getrecs", {{"limit", "40"}, {"offset", "0"}}, user);
  // The checksum covers only the query, so a changed method passes it and is refused by the
  // endpoint itself.
  posted.method = "POST";
  const std::vector<Case> cases = {
      {"unknown endpoint", client.prepare("getanything", {}, user), 404, "Unknown endpoint getanything"},
      {"malformed escape", malformed, 400, "Malformed query"},
      {"missing own item", client.prepare("getrecs", {{"limit", "40"}}, user), 400, "Missing item \"offset\""},
      {"not a number", client.prepare("getrecs", {{"limit", "40"}, {"offset", "x"}}, user), 400,
       "Item \"offset\" is not a number: x"},
      {"wrong method", posted, 405, "Endpoint getrecs takes GET"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto result = client.send(testCase.request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, testCase.code);
    // The code stands both in the HTTP status and in the body, and the two must agree.
    EXPECT_EQ(body(result), errorAnswer(testCase.code, testCase.message));
  }
}

// Runs a server of its own, because the signing key is fixed when the server is constructed.
TEST(ServerOptionsTest, TheKeyIsASetting) {
  ServerOptions options;
  options.signingKey = "Zz9YyXx8WwVv7UuTt6Ss";
  CatalogueServer server(std::make_shared<CatalogueState>(), options);
  int port = server.start();

  // A client given no key signs with the default one. The newuser call needs no session, so the
  // key is the only difference between the 401 here and the 200 below.
  auto defaultKey = SignedClient(port).get("newuser", {}, std::nullopt);
  ASSERT_TRUE(defaultKey);
  EXPECT_EQ(defaultKey->status, 401);
  auto configuredKey = SignedClient(port, options.signingKey).get("newuser", {}, std::nullopt);
  ASSERT_TRUE(configuredKey);
  EXPECT_EQ(configuredKey->status, 200);
}

}  // namespace
}  // namespace catalogue::testing
