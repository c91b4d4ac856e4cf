// Per-endpoint failure switches.

#include <thread>

#include "tests/support/socket_probe.h"
#include "tests/tools/catalogue-server/server_fixture.h"

namespace catalogue::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using BehavioursTest = ServerTest;

// Both items are required by getrecs, so this call is valid and a bad answer in these tests comes
// from the behaviour that was set.
const std::vector<Item> kFirstPage = {{"limit", "40"}, {"offset", "0"}};

TEST_F(BehavioursTest, FailuresReplaceTheAnswer) {
  // Fields not named in the initialiser keep their defaults. Each setBehaviour call below replaces
  // the one before it for the same endpoint.
  Behaviour drop{.failure = Failure::drop};
  Behaviour http500{.failure = Failure::http500};
  Behaviour notJson{.failure = Failure::notJson};
  Behaviour error{.failure = Failure::errorAnswer, .errorCode = 5, .errorMessage = "Catalogue closed"};

  server.setBehaviour("getrecs", drop);
  auto dropped = client.get("getrecs", kFirstPage, user);
  // A dropped connection leaves a result with no response in it, so there is no status to read.
  // The later cases assert the result before they dereference it.
  EXPECT_FALSE(dropped);

  server.setBehaviour("getrecs", http500);
  auto failed = client.get("getrecs", kFirstPage, user);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(body(failed), errorAnswer(500, "Internal server error"));

  server.setBehaviour("getrecs", notJson);
  auto html = client.get("getrecs", kFirstPage, user);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 200);
  // The status is 200 but the body does not parse, which body() reports as a null value.
  EXPECT_TRUE(body(html).is_null());
  EXPECT_EQ(html->get_header_value("Content-Type"), "text/html");

  server.setBehaviour("getrecs", {.failure = Failure::badGateway});
  auto gateway = client.get("getrecs", kFirstPage, user);
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->status, 502);
  EXPECT_EQ(gateway->get_header_value("Content-Type"), "text/html");

  server.setBehaviour("getrecs", error);
  auto refused = client.get("getrecs", kFirstPage, user);
  ASSERT_TRUE(refused);
  // An error answer travels with HTTP status 200 and its code 5 stands only in the body, unlike
  // http500, where both say 500.
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(body(refused), errorAnswer(5, "Catalogue closed"));

  // The outer text is valid JSON, but the first list entry is a cut-off object in a string and the
  // second is a bare number. It has to arrive byte for byte.
  const std::string unknownMessage = R"({"msg":"surprise","booklist":["{\"plid_key\":1", 3]})";
  server.setBehaviour("getrecs", {.failure = Failure::rawBody, .rawBody = unknownMessage});
  auto raw = client.get("getrecs", kFirstPage, user);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, unknownMessage);

  // Other endpoints answer as usual, and a failing endpoint changes nothing.
  EXPECT_EQ(client.getJson("getgenres", {{"syslang", "en"}}, user)["msg"], "genrelist");
  // The failure stands in for the work as well as the answer, so no star is stored. The logged
  // refusal stays empty because the request itself passed the checks.
  server.setBehaviour("star", error);
  client.get("star", {{"book", "1001"}}, user);
  EXPECT_TRUE(server.state().starredBooks(user.uid).empty());
  EXPECT_EQ(server.requests("star").back().refusal, "");

  // The raw body is still set for getrecs here; clearing brings the normal listing back.
  server.clearBehaviours();
  EXPECT_EQ(client.getJson("getrecs", kFirstPage, user)["msg"], "booklist");
}

TEST_F(BehavioursTest, SkipAndTimesPickTheFailingRequests) {
  // One request passes, the next two fail, and the fourth is answered as usual because the count
  // is used up.
  server.setBehaviour("getrecs", {.failure = Failure::errorAnswer, .skip = 1, .times = 2});
  std::vector<std::string> messages;
  for (int i = 0; i < 4; ++i) messages.push_back(client.getJson("getrecs", kFirstPage, user)["msg"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"booklist", "error", "error", "booklist"}));
}

TEST_F(BehavioursTest, DelayHoldsTheAnswerBack) {
  server.setBehaviour("getrecs", {.delay = 3s});
  // The timeout is given in seconds and microseconds: 0 s and 200,000 µs make 200 ms, far below
  // the 3 s delay.
  client.http().set_read_timeout(0, 200 * 1000);
  auto late = client.get("getrecs", kFirstPage, user);
  EXPECT_FALSE(late);
  // A read error shows that the connection was made and only the answer failed to come in time.
  EXPECT_EQ(late.error(), httplib::Error::Read);

  server.setBehaviour("getrecs", {.delay = 10ms});
  client.http().set_read_timeout(5, 0);
  EXPECT_EQ(client.getJson("getrecs", kFirstPage, user)["msg"], "booklist");
}

// A held answer is made when the call arrives: a change that lands while it waits is not in it.
TEST_F(BehavioursTest, AHeldAnswerSpeaksForTheMomentItsCallArrived) {
  server.setBehaviour("getUserHistory", {.heldAnswer = true, .times = 1});
  // The first post makes history version 1, the version the held answer must report.
  ASSERT_EQ(server.state().postHistory(user.uid, {{1001, 5000, 1, 0, std::vector<Bookmark>{{"Old", 1, 1000}}}}), 1);

  nlohmann::json held;
  // The call blocks until its answer is released, so it runs on a thread with a client of its own.
  // The main thread reads held only after join, so no lock is needed.
  std::thread pull([&] {
    SignedClient other(port);
    held = other.getJson("getUserHistory", {{"ver", "0"}, {"page", std::nullopt}}, user);
  });
  // Without this wait the second post could land before the call arrives, and "New" would rightly
  // be in the answer. EXPECT is used because returning from the test with the thread unjoined
  // would end the whole program.
  EXPECT_TRUE(server.waitForRequests("getUserHistory", 1, 10s));
  EXPECT_EQ(server.requests("getUserHistory").at(0).status, 0);  // logged on arrival, not answered yet
  server.state().postHistory(user.uid, {{1001, 6000, 1, 0, std::vector<Bookmark>{{"New", 1, 2000}}}});
  // The release must come before the join, which would otherwise wait on an answer that is still
  // being held.
  server.release("getUserHistory");
  pull.join();
  ASSERT_EQ(held["msg"], "histories");
  // The state already holds the second post by now, yet the version and the bookmark are those of
  // the first.
  EXPECT_EQ(held["ver"], 1);
  EXPECT_EQ(held["histories"][0]["bms"][0]["name"], "Old");
}

TEST_F(BehavioursTest, RequestLogKeepsWhatTheClientSent) {
  client.getJson("getbookdetails", {{"book", "1001"}}, user);
  client.post("postlist", R"({"msg":"userlist","key":"K","pub":false,"deleted":false})", user);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);  // newuser, getbookdetails, postlist
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].endpoint, "getbookdetails");
  // The caller's own items come first and the client's timestamp follows them.
  EXPECT_TRUE(log[1].rawQuery.starts_with("book=1001&timestamp="));
  // Header names are looked up without regard to case: other tests spell this one in capitals.
  EXPECT_EQ(log[1].header("x-usertoken"), user.token);
  EXPECT_EQ(log[1].header("X-PLATFORM"), "ios");
  // httplib's server may put this entry among the headers itself; the log must hold only what the
  // client sent.
  EXPECT_EQ(log[1].header("REMOTE_ADDR"), std::nullopt);
  EXPECT_EQ(log[2].method, "POST");
  EXPECT_EQ(log[2].body, R"({"msg":"userlist","key":"K","pub":false,"deleted":false})");
  EXPECT_EQ(log[2].header("Content-Type"), "application/json; charset=UTF-8");
  server.clearRequests();
  EXPECT_TRUE(server.requests().empty());
}

// An answer's headers and body are two writes; with Nagle's algorithm on, the body waits for the
// client's delayed acknowledgement (about 40 ms a request on loopback).
TEST_F(BehavioursTest, AcceptedConnectionsSendWithoutDelay) {
  // Keep-alive leaves the connection open after the answer, so that the probe still finds it. The
  // expected single entry means one open connection, with the option on.
  client.http().set_keep_alive(true);
  EXPECT_FALSE(client.getJson("getgenres", {{"syslang", "en"}}, user).is_null());
  EXPECT_EQ(testsupport::serverSideNoDelay(port), std::vector<bool>{true});
}

}  // namespace
}  // namespace catalogue::testing
