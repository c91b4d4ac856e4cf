// Listening history: the posted message is read strictly, each post moves the version, and the pull
// comes page by page by version with page tokens.

#include "tests/tools/catalogue-server/server_fixture.h"

namespace catalogue::testing {
namespace {

using nlohmann::json;

using HistoryTest = ServerTest;

// The book identifier goes out as text here, although the server stores it and gives it back as a
// number. Chapter 1 and position 500 are fixed, so the tests can tell this progress from one
// posted earlier.
json entry(const std::string& book, int64_t time) {
  return {{"book", book}, {"time", time}, {"cp", {{"chapter", 1}, {"position", 500}}}};
}

json historyMessage(const json& entries) { return {{"msg", "histories"}, {"histories", entries}}; }

TEST_F(HistoryTest, PostedHistoryIsStoredAndVersioned) {
  // Nested braces become an object only when each element is a pair that starts with a string. The
  // extra pair of braces around the bookmark therefore makes "bms" an array holding one object.
  json withBookmarks = {{"book", "1001"},
                        {"time", 90500},
                        {"cp", {{"chapter", 3}, {"position", 61000}}},
                        {"bms", {{{"name", "Ball"}, {"chapter", 2}, {"position", 1500}}}}};
  // The explicit json::array keeps the single entry inside an array, since the message needs a
  // list even for one book.
  auto result = client.post("postUserHistory", historyMessage(json::array({withBookmarks})).dump(), user);
  ASSERT_TRUE(result);
  EXPECT_EQ(body(result), json({{"msg", "histver"}, {"histver", {{"ver", 1}}}}));

  // A later post without bookmarks keeps the stored ones.
  result = client.post("postUserHistory", historyMessage(json::array({entry("1001", 120000)})).dump(), user);
  // The version counts posts, not books: the same book posted twice gives version 2 but still one
  // stored entry.
  EXPECT_EQ(body(result)["histver"]["ver"], 2);
  EXPECT_EQ(server.state().historyVersion(user.uid), 2);
  auto stored = server.state().history(user.uid);
  ASSERT_EQ(stored.size(), 1u);
  // Time, chapter and position come from the second post (120000, 1, 500), while the bookmark is
  // the first post's. An entry without "bms" means "unchanged", not "none".
  EXPECT_EQ(stored[0], (HistoryEntry{1001, 120000, 1, 500, std::vector<Bookmark>{{"Ball", 2, 1500}}}));
}

TEST_F(HistoryTest, MalformedHistoryMessagesAreRefused) {
  struct Case {
    const char* name;
    std::string body;
    const char* problem;
  };
  // Each message below starts from a valid one and breaks a single thing, so the expected text can
  // only come from that one check.
  json bookAsNumber = entry("1001", 1);
  bookAsNumber["book"] = 1001;
  json withoutPosition = entry("1001", 1);
  withoutPosition.erase("cp");
  json timeAsText = entry("1001", 1);
  timeAsText["time"] = "1";
  json extraKey = historyMessage(json::array({entry("1001", 1)}));
  extraKey["ver"] = 3;
  json badBookmark = entry("1001", 1);
  // This gives an array of one bookmark object without a position, so the error has to come from
  // the check of the bookmark itself.
  badBookmark["bms"] = {{{"name", "x"}, {"chapter", 1}}};
  const std::vector<Case> cases = {
      {"book as a number", historyMessage(json::array({bookAsNumber})).dump(), "\"book\" is not a text"},
      {"no position", historyMessage(json::array({withoutPosition})).dump(), "history entry lacks \"cp\""},
      {"time as text", historyMessage(json::array({timeAsText})).dump(), "\"time\" is not an integer"},
      {"extra key", extraKey.dump(), "history message has unknown key \"ver\""},
      {"wrong message", json({{"msg", "history"}, {"histories", json::array()}}).dump(),
       "\"msg\" is not \"histories\""},
      {"bookmark without position", historyMessage(json::array({badBookmark})).dump(), "bookmark lacks \"position\""},
      {"not JSON", "{\"msg\":", "Body is not valid JSON"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto result = client.post("postUserHistory", testCase.body, user);
    // Stops here when no answer came, because the next line dereferences the result.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(body(result), errorAnswer(400, testCase.problem));
  }
  // The body is a valid message with an empty list, so only the content type can cause the
  // refusal.
  auto wrongType = client.post("postUserHistory", historyMessage(json::array()).dump(), user, "text/plain");
  EXPECT_EQ(body(wrongType), errorAnswer(400, "Body is not JSON"));
  // None of the eight refused posts, seven cases and the wrong type, may move the version.
  EXPECT_EQ(server.state().historyVersion(user.uid), 0);
}

TEST_F(HistoryTest, PullComesInPagesWithTokens) {
  // Five entries at two a page give pages of 2, 2 and 1, hence the three pages expected below.
  server.state().setHistoryPageSize(2);
  // Stored directly in the server's state, without a request. The two calls make versions 1 and 2,
  // which the later pulls from version 1 and 2 rely on.
  server.state().postHistory(user.uid, {{1001, 1000, 1, 0, std::nullopt}, {1002, 2000, 1, 0, std::nullopt}});
  server.state().postHistory(user.uid, {{1003, 3000, 2, 10, std::nullopt},
                                        {1004, 4000, 1, 0, std::nullopt},
                                        {1005, 5000, 1, 0, std::vector<Bookmark>{{"b", 1, 7}}}});

  std::vector<json> pages;
  std::optional<std::string> token;
  do {
    // An empty token sends a bare "page" item without a value, which asks for the first page.
    // Later rounds send the token of the page before.
    auto page = client.getJson("getUserHistory", {{"ver", "0"}, {"page", token}}, user);
    ASSERT_EQ(page["msg"], "histories") << page;
    // Each page names the current version, even the first one, whose two entries were posted at
    // version 1.
    EXPECT_EQ(page["ver"], 2);
    pages.push_back(page);
    // The last page has no "page" key, which ends the loop. The limit of five pages keeps a server
    // that hands out tokens without end from hanging the test.
    token = page.contains("page") ? std::optional<std::string>(page["page"]) : std::nullopt;
  } while (token && pages.size() < 5);
  ASSERT_EQ(pages.size(), 3u);
  // An entry stored without bookmarks comes without a "bms" key, and its book is a number.
  EXPECT_EQ(pages[0]["histories"][0],
            json({{"book", 1001}, {"time", 1000}, {"cp", {{"chapter", 1}, {"position", 0}}}}));
  EXPECT_EQ(pages[1]["histories"].size(), 2u);
  EXPECT_EQ(pages[2]["histories"], json::parse(R"([{"book": 1005, "time": 5000,
      "cp": {"chapter": 1, "position": 0}, "bms": [{"name": "b", "chapter": 1, "position": 7}]}])"));

  auto requests = server.requests("getUserHistory");
  // The item is there but has no value; reading its value this way also needs the item itself to
  // be in the logged request.
  EXPECT_EQ(requests[0].item("page")->value, std::nullopt);
  EXPECT_EQ(requests[1].item("page")->value, pages[0]["page"]);

  // From version 1 only the second post's entries come.
  auto newer = client.getJson("getUserHistory", {{"ver", "1"}, {"page", std::nullopt}}, user);
  EXPECT_EQ(newer["histories"][0]["book"], 1003);
  // At the current version there is nothing and no next page.
  auto current = client.getJson("getUserHistory", {{"ver", "2"}, {"page", std::nullopt}}, user);
  EXPECT_EQ(current, json({{"msg", "histories"}, {"histories", json::array()}, {"ver", 2}}));
  // The startup answer carries the same version, so a client can learn there whether a pull is
  // needed.
  EXPECT_EQ(client.getJson("startup", {{"country", "US"}}, user)["histver"], 2);
}

TEST_F(HistoryTest, PageTokensCanBeAskedAgainButOnlyByTheirUser) {
  // One entry a page makes the first of the two entries come with a token for the second.
  server.state().setHistoryPageSize(1);
  server.state().postHistory(user.uid, {{1001, 1, 1, 0, std::nullopt}, {1002, 2, 1, 0, std::nullopt}});
  auto first = client.getJson("getUserHistory", {{"ver", "0"}, {"page", std::nullopt}}, user);
  std::string token = first["page"];

  auto second = client.getJson("getUserHistory", {{"ver", "0"}, {"page", token}}, user);
  // Using a token does not consume it: the repeated request returns the same entries.
  EXPECT_EQ(client.getJson("getUserHistory", {{"ver", "0"}, {"page", token}}, user)["histories"], second["histories"]);

  // The second user is validly registered and signs correctly, so the refusal comes from the token
  // belonging to someone else. It gets the same message as a made-up token.
  Session other = client.registerUser();
  EXPECT_EQ(client.getJson("getUserHistory", {{"ver", "0"}, {"page", token}}, other),
            errorAnswer(400, "Unknown page token"));
  EXPECT_EQ(client.getJson("getUserHistory", {{"ver", "0"}, {"page", "nonsense"}}, user),
            errorAnswer(400, "Unknown page token"));
  // Leaving the item out is an error, unlike sending it without a value, which asks for the first
  // page.
  EXPECT_EQ(client.getJson("getUserHistory", {{"ver", "0"}}, user), errorAnswer(400, "Missing item \"page\""));
}

TEST_F(HistoryTest, NumericPageTokensGoOutAsJsonNumbersAndComeBackAsText) {
  server.state().setHistoryPageSize(1);
  server.state().setNumericPageTokens(true);
  // Three entries at one a page leave a further page after the second, so two tokens can be
  // compared.
  server.state().postHistory(user.uid, {{1001, 1, 1, 0, std::nullopt},
                                        {1002, 2, 1, 0, std::nullopt},
                                        {1003, 3, 1, 0, std::nullopt}});
  auto first = client.getJson("getUserHistory", {{"ver", "0"}, {"page", std::nullopt}}, user);
  ASSERT_TRUE(first["page"].is_number_integer()) << first;
  // The token must not fit in 32 bits, so a client that reads it into a narrower integer would
  // fail.
  EXPECT_GT(first["page"].get<int64_t>(), int64_t{1} << 32);
  auto second = client.getJson("getUserHistory", {{"ver", "0"}, {"page", std::to_string(first["page"].get<int64_t>())}}, user);
  EXPECT_EQ(second["histories"][0]["book"], 1002);
  ASSERT_TRUE(second["page"].is_number_integer());
  EXPECT_NE(second["page"], first["page"]);
}

}  // namespace
}  // namespace catalogue::testing
