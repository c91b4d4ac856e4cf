// Every GET endpoint answers the message its caller expects, in the shape the client reads.

#include "tests/tools/catalogue-server/server_fixture.h"

namespace catalogue::testing {
namespace {

using nlohmann::json;

using EndpointsTest = ServerTest;

// Each listing entry is a string holding JSON text, so the list is decoded before its ids are
// read. The at() calls throw on a missing key, which fails the test instead of yielding a made-up
// id.
std::vector<int64_t> bookIds(const json& answer) {
  std::vector<int64_t> ids;
  for (const auto& book : decodeTexts(answer.at("booklist"))) ids.push_back(book.at("plid_key"));
  return ids;
}

// Authors and readers come as plain objects, so unlike the book listings they need no decoding.
std::vector<std::string> names(const json& people) {
  std::vector<std::string> result;
  for (const auto& person : people) result.push_back(person.at("name"));
  return result;
}

TEST_F(EndpointsTest, BookListingsAnswerBooklist) {
  struct Case {
    const char* endpoint;
    std::vector<Item> items;
    // The expected ids are compared in order, so a case fails on wrong sorting as well as on a
    // wrong selection.
    std::vector<int64_t> books;
  };
  // Paging counts books, not ids: limit 3 with offset 3 gives the fourth to sixth books, 1004 to
  // 1006, and an offset past the end gives an empty list, not an error. Matching ignores case and
  // works inside words, so "ELL" finds 1001 through its reader Margaret Ellery. A scope looks at
  // one field only: "Thomas Wren" is found as a reader but not as an author.
  const std::vector<Case> cases = {
      {"getrecs", {{"limit", "40"}, {"offset", "0"}}, {1001, 1002, 1003, 1004, 1005, 1006, 1007, 3000000001}},
      {"getrecs", {{"limit", "3"}, {"offset", "3"}}, {1004, 1005, 1006}},
      {"getrecs", {{"limit", "40"}, {"offset", "40"}}, {}},
      {"search", {{"limit", "40"}, {"offset", "0"}, {"query", "austen"}}, {1001, 3000000001}},
      // Unscoped, the text is looked for in the title, the author and the reader alike.
      {"search", {{"limit", "40"}, {"offset", "0"}, {"query", "wren"}}, {1002, 1006}},
      {"search", {{"limit", "40"}, {"offset", "0"}, {"query", "ELL"}}, {1001, 1002, 1003, 1007}},
      {"search", {{"limit", "40"}, {"offset", "0"}, {"query", "title:time"}}, {1002}},
      // The search screen's scopes, the text in double quotes.
      {"search", {{"limit", "40"}, {"offset", "0"}, {"query", "title:\"pride\""}}, {1001}},
      {"search", {{"limit", "40"}, {"offset", "0"}, {"query", "author:\"Austen\""}}, {1001, 3000000001}},
      {"search", {{"limit", "40"}, {"offset", "0"}, {"query", "reader:\"thomas wren\""}}, {1002, 1006}},
      {"search", {{"limit", "40"}, {"offset", "0"}, {"query", "author:\"Thomas Wren\""}}, {}},
      {"newbooks", {{"limit", "2"}, {"offset", "0"}}, {3000000001, 1007}},
      {"getsimilar", {{"limit", "40"}, {"offset", "0"}, {"book", "1001"}}, {1003, 1007, 3000000001}},
      {"getlist", {{"key", "A7D3B2C1-9E8F-4A6B-8C5D-1E2F3A4B5C6D"}}, {1004, 1005}},
      {"getgenre", {{"genre", "romance"}, {"limit", "40"}, {"offset", "0"}}, {1001, 3000000001}},
      {"loadauthor", {{"author", "Jane Austen"}}, {1001, 3000000001}},
      {"loadreader", {{"reader", "Thomas Wren"}}, {1002, 1006}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.endpoint);
    auto answer = client.getJson(testCase.endpoint, testCase.items, user);
    // Stops before bookIds would throw on an answer without a booklist, and prints that answer,
    // which usually holds the server's error message.
    ASSERT_EQ(answer["msg"], "booklist") << answer;
    EXPECT_EQ(bookIds(answer), testCase.books);
  }
}

TEST_F(EndpointsTest, ListingEntriesAreTextEncodedSummaries) {
  auto answer = client.getJson("getrecs", {{"limit", "1"}, {"offset", "0"}}, user);
  // Checked before decoding, because the client relies on entries being text and not nested
  // objects.
  ASSERT_TRUE(answer["booklist"][0].is_string());
  auto book = decodeTexts(answer["booklist"])[0];
  // The whole object is compared, so an extra field fails the test just as a missing one does; the
  // order of the keys does not matter. The description keeps its markup and "&amp;" as they are.
  EXPECT_EQ(book, json::parse(R"({"plid_key": 1001, "title_key": "Pride and Prejudice", "author_key": "Jane Austen",
      "reader": "Margaret Ellery", "cover_key": "https://covers.example.org/1001.jpg", "stars": 4.5,
      "genres": ["romance", "fiction"],
      "desc": "<p>The Bennet sisters, their mother's <i>schemes</i> &amp; a proud gentleman.</p>"})"));
}

TEST_F(EndpointsTest, BookDetailsCarryChaptersAndReviews) {
  auto answer = client.getJson("getbookdetails", {{"book", "1002"}}, user);
  EXPECT_EQ(answer["msg"], "bookdetails");
  EXPECT_EQ(answer["plid_key"], 1002);
  EXPECT_EQ(answer["title_key"], "The Time Machine");
  // Chapters are text-encoded like listing entries, while the reviews further down are plain
  // objects and are compared directly.
  auto chapters = decodeTexts(answer["chlist"]);
  ASSERT_EQ(chapters.size(), 2u);
  // Links to the server's own files carry its address, which is known only once it is running, so
  // the expected links are built from it.
  std::string base = server.baseUrl();
  EXPECT_EQ(chapters[1], json({{"title", "The Machine"},
                               {"link", base + "/files/1002/02.wav"},
                               {"alt", base + "/files/1002/02-low.wav"},
                               {"duration", "01:02:03"},
                               {"strt", 1500},
                               {"vol", 28.4}}));

  auto withReviews = client.getJson("getbookdetails", {{"book", "1001"}}, user);
  ASSERT_EQ(withReviews["reviews"].size(), 2u);
  EXPECT_EQ(withReviews["reviews"][0], json({{"id", "r-1001-1"},
                                             {"plid", 1001},
                                             {"title", "Lovely reading"},
                                             {"reviewer", "bookworm"},
                                             {"text", "Clear voice, good pace."},
                                             {"date", 1700000000000},
                                             {"stars", 5.0}}));

  // This id is larger than 2,147,483,647, the signed 32-bit maximum, and must come through
  // unchanged.
  auto large = client.getJson("getbookdetails", {{"book", "3000000001"}}, user);
  EXPECT_EQ(large["plid_key"].get<int64_t>(), 3000000001);

  // The unknown id is named in the message, so the error can be matched to the request.
  EXPECT_EQ(client.getJson("getbookdetails", {{"book", "99"}}, user), errorAnswer(404, "Unknown book 99"));
}

TEST_F(EndpointsTest, GenresAuthorsAndReaders) {
  auto genres = client.getJson("getgenres", {{"syslang", "en"}}, user);
  EXPECT_EQ(genres["msg"], "genrelist");
  auto decoded = decodeTexts(genres["genrelist"]);
  ASSERT_EQ(decoded.size(), 8u);
  EXPECT_EQ(decoded[2], json({{"system", "science_fiction"}, {"user", "Science Fiction"}}));

  auto authors =
      client.getJson("searchauthors", {{"query", "w"}, {"limit", "40"}, {"offset", "0"}, {"format", "v2"}}, user);
  EXPECT_EQ(authors["msg"], "authors");
  // The text may stand anywhere in the name and case is ignored: "w" finds Wells and Walt Whitman,
  // and also Lewis by its middle letter.
  EXPECT_EQ(names(authors["authors"]), (std::vector<std::string>{"H. G. Wells", "Walt Whitman", "Lewis Carroll"}));
  EXPECT_EQ(authors["authors"][0],
            json({{"name", "H. G. Wells"}, {"image", "https://people.example.org/wells.jpg"}, {"sex", 1}}));
  // An empty query matches every author, so limit 2 with offset 2 gives the third and fourth of
  // the full list.
  auto page = client.getJson("searchauthors", {{"query", ""}, {"limit", "2"}, {"offset", "2"}, {"format", "v2"}}, user);
  EXPECT_EQ(names(page["authors"]), (std::vector<std::string>{"Arthur Conan Doyle", "Marcus Aurelius"}));

  auto readers = client.getJson("searchreaders", {{"query", "EN"}, {"limit", "40"}, {"offset", "0"}}, user);
  EXPECT_EQ(readers["msg"], "readers");
  EXPECT_EQ(names(readers["readers"]), (std::vector<std::string>{"Thomas Wren", "Ada Pennick"}));
  // A person without a picture has no image key at all, rather than an empty one.
  EXPECT_EQ(readers["readers"][1], json({{"name", "Ada Pennick"}, {"sex", 0}}));
}

TEST_F(EndpointsTest, StarsReachTheLaunchData) {
  // Both calls name the same book, so the checks below can tell a like from a star.
  for (const char* endpoint : {"like", "star"}) {
    EXPECT_EQ(client.getJson(endpoint, {{"book", "1003"}}, user), json({{"msg", "ok"}}));
  }
  client.getJson("star", {{"book", "3000000001"}}, user);
  // One like after both calls: starring a book must not count as liking it.
  EXPECT_EQ(server.state().bookLikes(1003), 1);

  auto launch = client.getJson("startup", {{"country", "GB"}}, user);
  EXPECT_EQ(launch["msg"], "ld");
  // The starlist has the same entry format as a booklist, so it is wrapped under that key to reuse
  // bookIds. Book 1003 is in it once, and the order is that of starring.
  EXPECT_EQ(bookIds({{"booklist", launch["starlist"]}}), (std::vector<int64_t>{1003, 3000000001}));
  // The launch data repeats the caller's current session and does not issue a new token.
  EXPECT_EQ(launch["user"], json({{"user_key", user.uid}, {"token_key", user.token}}));
  // No history has been posted for this user, so its version is still 0.
  EXPECT_EQ(launch["histver"], 0);
  // Only the presence of these keys is checked, not their values.
  for (const char* key : {"vfd", "vfe", "vff", "email_req", "ulists"}) EXPECT_TRUE(launch.contains(key)) << key;

  EXPECT_EQ(client.getJson("unstar", {{"book", "1003"}}, user), json({{"msg", "ok"}}));
  launch = client.getJson("startup", {{"country", "GB"}}, user);
  EXPECT_EQ(bookIds({{"booklist", launch["starlist"]}}), (std::vector<int64_t>{3000000001}));

  EXPECT_EQ(client.getJson("star", {{"book", "5"}}, user), errorAnswer(404, "Unknown book 5"));
}

TEST(CatalogueFileTest, ServesALoadedCatalogue) {
  // Deliberately sparse: the book has no author or reader and the genre no display name, so
  // loading has to cope with their absence.
  auto file = json::parse(R"({
    "books": [{"id": 7, "title": "Test Book", "chapters": [{"title": "One", "link": "https://cdn.example.org/7/1.mp3"}]}],
    "genres": [{"system": "misc"}],
    "lists": [{"key": "K1", "name": "Mine", "books": [7]}]})");
  CatalogueServer server(std::make_shared<CatalogueState>(catalogueFromJson(file)));
  // start() returns the port, so the client can only be built once the server is running.
  SignedClient client(server.start());
  Session user = client.registerUser();

  auto details = client.getJson("getbookdetails", {{"book", "7"}}, user);
  EXPECT_EQ(details["title_key"], "Test Book");
  // A link that is already absolute is passed on unchanged, without the server's own address in
  // front.
  EXPECT_EQ(decodeTexts(details["chlist"])[0]["link"], "https://cdn.example.org/7/1.mp3");
  // The genre has no display name in the file, so its system name is shown instead.
  EXPECT_EQ(decodeTexts(client.getJson("getgenres", {{"syslang", "en"}}, user)["genrelist"])[0],
            json({{"system", "misc"}, {"user", "misc"}}));
  EXPECT_EQ(bookIds(client.getJson("getlist", {{"key", "K1"}}, user)), std::vector<int64_t>{7});

  // The id is the one thing a book cannot do without: loading throws instead of inventing one.
  EXPECT_THROW(catalogueFromJson(json::parse(R"({"books": [{"title": "no id"}]})")), json::exception);
}

}  // namespace
}  // namespace catalogue::testing
