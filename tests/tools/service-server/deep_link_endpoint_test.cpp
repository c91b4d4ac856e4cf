// The stand-in deferred deep-link endpoint as an HTTP client sees it: the query is logged in order and
// unescaped, the fixture answered as JSON, and the status, empty and malformed switches.
#include "tools/service-server/deep_link_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tools/service-server/service_server.h"

namespace serviceserver {
namespace {

// Runs a service server for each test and sends it GET requests on the deep-link path over
// loopback. The tests set the answer or the behaviour through server_.deepLinks() before a
// request, then check the HTTP result and, in the first test, the logged request as well.
class DeepLinkEndpointTest : public testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  httplib::Result get(const std::string& query) {
    httplib::Client client("127.0.0.1", server_.port());
    return client.Get(std::string(DeepLinkEndpoint::kPath) + "?" + query);
  }
  ServiceServer server_;
};

TEST_F(DeepLinkEndpointTest, LogsTheQueryAndAnswersTheFixture) {
  server_.deepLinks().setAnswerJSON(R"({"deeplink": "myapp://item?utm_source=ddl", "timestamp": 1700000000})");
  // %26 is an escaped "&", so the query has to be split into items before unescaping; the other
  // way round, "A&B" would break into two items.
  auto result = get("sdk_version=1&rdid=A%26B&id_type=idfa&bundleid=1%3A2&retry=0");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  auto body = nlohmann::json::parse(result->body);
  EXPECT_EQ(body["deeplink"], "myapp://item?utm_source=ddl");
  EXPECT_EQ(body["timestamp"], 1700000000);
  auto requests = server_.deepLinks().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rawQuery, "sdk_version=1&rdid=A%26B&id_type=idfa&bundleid=1%3A2&retry=0");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sdk_version", "1"}, {"rdid", "A&B"}, {"id_type", "idfa"}, {"bundleid", "1:2"}, {"retry", "0"}};
  EXPECT_EQ(requests[0].items, expected);
}

TEST_F(DeepLinkEndpointTest, Switches) {
  server_.deepLinks().setAnswerJSON(R"({"deeplink": "myapp://x"})");
  struct Case {
    const char* name;
    DeepLinkBehaviour behaviour;
    int status;
    bool emptyBody;
    bool json;
  };
  // Each row sets one switch and leaves the rest at their defaults. The last two expect 200
  // although they follow a 500, so a status must not carry over from an earlier row.
  const std::vector<Case> cases = {
      {"no content", {.status = 204}, 204, true, false},
      {"server error", {.status = 500}, 500, false, true},
      {"empty body", {.emptyBody = true}, 200, true, false},
      {"malformed body", {.malformedBody = true}, 200, false, false},
  };
  for (const auto& c : cases) {
    server_.deepLinks().setBehaviour(c.behaviour);
    auto result = get("retry=1");
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name;
    EXPECT_EQ(result->body.empty(), c.emptyBody) << c.name;
    // With exceptions turned off, parse gives a discarded value for a malformed body, so the loop
    // goes on to compare it instead of throwing.
    EXPECT_EQ(!nlohmann::json::parse(result->body, nullptr, false).is_discarded() && !result->body.empty(), c.json)
        << c.name;
  }
}

}  // namespace
}  // namespace serviceserver
