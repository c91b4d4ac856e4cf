// Lists posted by their owners, public list search, list likes, and reviews.

#include "tests/tools/catalogue-server/server_fixture.h"

namespace catalogue::testing {
namespace {

using nlohmann::json;

using ListsTest = ServerTest;
using ReviewsTest = ServerTest;

// Hides the signing key of the same name in the enclosing namespace. In this file it means the
// list's key, while the client's default argument still refers to the signing key.
constexpr const char* kKey = "0F8E2A77-6B1C-4D3E-9A5F-112233445566";

// A complete valid message that the tests alter. The name holds an HTML entity, which must come
// back unchanged, and the books are out of numeric order to show that the posted order is kept.
json listMessage(bool isPublic) {
  return {{"msg", "userlist"}, {"key", kKey},      {"name", "Rock &amp; Roll Reads"}, {"ver", 1733990000000},
          {"pub", isPublic},   {"deleted", false}, {"books", {"1002", "1001"}},       {"owner", "Anne"}};
}

TEST_F(ListsTest, PostedListIsStoredForItsOwner) {
  auto posted = client.post("postlist", listMessage(true).dump(), user);
  ASSERT_TRUE(posted);
  EXPECT_EQ(body(posted), json({{"msg", "ok"}}));

  // The details answer has a "msg" of its own, while a list inside the startup answer has none.
  // "msg" is therefore removed from both sides and the remaining fields must match exactly.
  json expected = listMessage(true);
  expected.erase("msg");
  json details = client.getJson("getlistdetails", {{"key", kKey}}, user);
  EXPECT_EQ(details["msg"], "userlist");
  details.erase("msg");
  EXPECT_EQ(details, expected);

  auto launch = client.getJson("startup", {{"country", "US"}}, user);
  ASSERT_EQ(launch["ulists"].size(), 1u);
  EXPECT_EQ(launch["ulists"][0], expected);

  auto books = client.getJson("getlist", {{"key", kKey}}, user);
  // Each book is a JSON text inside the array and needs decoding first. Book 1002 comes first
  // because it was posted first, and its identifier is now a number.
  EXPECT_EQ(decodeTexts(books["booklist"])[0]["plid_key"], 1002);
}

TEST_F(ListsTest, SearchFindsPublicListsOnly) {
  client.post("postlist", listMessage(false).dump(), user);
  // Returns just the keys, in the order of the answer, so that a whole search can be compared at
  // once.
  auto search = [&](const std::string& query, const std::string& offset) {
    std::vector<std::string> keys;
    auto answer = client.getJson("srchlsts", {{"query", query}, {"limit", "40"}, {"offset", offset}}, user);
    EXPECT_EQ(answer["msg"], "ulists");
    for (const auto& list : answer["ulists"]) keys.push_back(list["key"]);
    return keys;
  };
  // A private list stays out of the search even for its owner.
  EXPECT_EQ(search("rock", "0"), std::vector<std::string>{});
  // With no words to match, the two public lists of the sample catalogue come back, still without
  // the private one.
  EXPECT_EQ(search("", "0").size(), 2u);

  // Posting the same key again replaces the list, which now becomes public.
  client.post("postlist", listMessage(true).dump(), user);
  // The name has "Rock" and the query "ROCK", so matching ignores case.
  EXPECT_EQ(search("ROCK", "0"), std::vector<std::string>{kKey});
  // The offset lies past the three lists that are public by now, which gives an empty result and
  // no error.
  EXPECT_EQ(search("", "40"), std::vector<std::string>{});

  json deleted = listMessage(true);
  // Deletion is an ordinary post with the flag set. The list leaves the search but stays in the
  // owner's startup answer, marked as deleted, so other devices can learn of it.
  deleted["deleted"] = true;
  client.post("postlist", deleted.dump(), user);
  EXPECT_EQ(search("rock", "0"), std::vector<std::string>{});
  EXPECT_EQ(client.getJson("startup", {{"country", "US"}}, user)["ulists"][0]["deleted"], true);
}

TEST_F(ListsTest, OnlyTheOwnerChangesAList) {
  client.post("postlist", listMessage(true).dump(), user);
  Session other = client.registerUser();
  // The key stays the same and only the name differs, so the server must compare the sender with
  // the stored owner.
  json takeover = listMessage(true);
  takeover["name"] = "Mine now";
  auto refused = client.post("postlist", takeover.dump(), other);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(body(refused), errorAnswer(403, std::string("List ") + kKey + " belongs to another user"));
  // The state is read as well, because a refusal alone would not prove that the name was left
  // untouched.
  EXPECT_EQ(server.state().list(kKey)->name, "Rock &amp; Roll Reads");
}

TEST_F(ListsTest, MalformedListMessagesAreRefused) {
  // A case either erases the key named in "removed" or merges "replaced" into the valid message; a
  // null "replaced" merges nothing.
  struct Case {
    const char* name;
    const char* removed;
    json replaced;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"no pub", "pub", nullptr, "list message lacks \"pub\""},
      {"no deleted", "deleted", nullptr, "list message lacks \"deleted\""},
      {"pub as text", "", {{"pub", "yes"}}, "\"pub\" is not a boolean"},
      {"empty key", "", {{"key", ""}}, "\"key\" is empty"},
      {"books of objects", "", {{"books", {{{"id", 1}}}}}, "a book identifier is neither text nor integer"},
      {"unknown key", "", {{"color", "red"}}, "list message has unknown key \"color\""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    json message = listMessage(true);
    if (*testCase.removed) message.erase(testCase.removed);
    // The merge overwrites keys that exist, such as "pub", and adds those that don't, such as
    // "color".
    if (!testCase.replaced.is_null()) message.update(testCase.replaced);
    EXPECT_EQ(body(client.post("postlist", message.dump(), user)), errorAnswer(400, testCase.problem));
  }
  // A refused message must leave nothing behind, not even a partly filled list.
  EXPECT_FALSE(server.state().list(kKey));
}

TEST_F(ListsTest, LikesAreCounted) {
  // No test code posts this list, so it has to be part of the sample catalogue.
  const std::string key = "5B1C7E0A-3F2D-4C8B-9A61-0D2E4F6A8B10";
  EXPECT_EQ(client.getJson("lklst", {{"key", key}}, user), json({{"msg", "ok"}}));
  client.getJson("lklst", {{"key", key}}, user);
  // Two likes by the same user count as two; they are not merged per user.
  EXPECT_EQ(server.state().listLikes(key), 2);
  EXPECT_EQ(client.getJson("lklst", {{"key", "nope"}}, user), errorAnswer(404, "Unknown list nope"));
}

// Stars are a double because half steps are allowed, as in 4.5.
json reviewMessage(int64_t book, double stars) {
  return {{"plid", book},          {"title", "Worth it"}, {"reviewer", "Anne"},
          {"text", "Great pace."}, {"stars", stars},      {"msg", "rev"}};
}

TEST_F(ReviewsTest, PostedReviewIsAnsweredAndShownWithTheBook) {
  auto posted = client.post("postRev", reviewMessage(1002, 4.5).dump(), user);
  ASSERT_TRUE(posted);
  json answer = body(posted);
  EXPECT_EQ(answer["msg"], "rev");
  // The returned review holds the posted fields plus an "id" and a "date" that the server adds.
  json review = answer["rev"];
  EXPECT_EQ(review["plid"], 1002);
  EXPECT_EQ(review["stars"], 4.5);
  EXPECT_EQ(review["reviewer"], "Anne");
  EXPECT_GT(review["date"].get<int64_t>(), 1700000000000);
  EXPECT_FALSE(review["id"].get<std::string>().empty());

  auto details = client.getJson("getbookdetails", {{"book", "1002"}}, user);
  ASSERT_EQ(details["reviews"].size(), 1u);
  // Compares the whole object, so the stored review must keep the same id and date that the poster
  // was given.
  EXPECT_EQ(details["reviews"][0], review);
}

TEST_F(ReviewsTest, BadReviewsAreRefused) {
  json missingTitle = reviewMessage(1002, 4);
  missingTitle.erase("title");
  struct Case {
    const char* name;
    json message;
    int code;
    const char* problem;
  };
  // An unknown book answers 404, while a fault in the message itself answers 400.
  const std::vector<Case> cases = {
      {"unknown book", reviewMessage(42, 4), 404, "Unknown book 42"},
      {"too many stars", reviewMessage(1002, 7), 400, "\"stars\" is outside 0.5 to 5"},
      {"no title", missingTitle, 400, "review message lacks \"title\""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(body(client.post("postRev", testCase.message.dump(), user)),
              errorAnswer(testCase.code, testCase.problem));
  }
  // Both refused reviews of book 1002 must leave its list empty.
  EXPECT_TRUE(server.state().book(1002)->reviews.empty());
}

}  // namespace
}  // namespace catalogue::testing
