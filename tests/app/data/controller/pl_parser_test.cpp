/*
 * Feeds JSON answers to PLParser::parseJson and checks four things: the returned Value, the error,
 * the stored records, and what the fixture's controller, log and user defaults took in. Parsing
 * runs in importContext, a private context on top of main_, so nothing parsed reaches main_ until
 * saveAll() pushes it down and then writes the file. Checks on stored records therefore follow
 * saveAll(), while checks on unsaved records run inside importContext's own queue. The clock is
 * fixed at kNow, which makes load and access times exact values to compare.
 */
#include "app/data/import/pl_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/data/records/person.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_genre.h"
#include "app/data/records/pl_review.h"
#include "app/data/records/pl_user.h"
#include "platform/foundation/json.h"
#include "tests/app/data/controller/import_fixture.h"

using namespace app;

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

// The half second is exact in a double, so a time cut to whole seconds on its way through the
// store would fail the equality checks.
constexpr double kNow = 1'700'000'000.5;

// Adds an import context and a fixed clock to the shared fixture. Tests that need a clean import
// replace importContext with a new one on main_, which drops whatever the old one had not saved.
class ParserTest : public importtest::ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    environment_.setClock(std::make_shared<platform::ManualClock>(kNow));
    // Built after the base set-up because it takes main_ as its parent.
    importContext = platform::ManagedObjectContext::privateQueueContext(main_);
  }
  void TearDown() override {
    // The child context is released before the base class takes down what lies under it.
    importContext.reset();
    ImportTest::TearDown();
  }

  // The answer parsed in the import context.
  Value parseValue(const Value& answer, platform::Error* error = nullptr) {
    // performAndWait runs the block on the context's queue and hands back its result, so the
    // captured references stay valid for the whole parse. A null error is passed on as it is, for
    // tests that do not look at errors.
    return importContext->performAndWait(
        [&] { return PLParser::parseJson(answer, *importContext, *controller, error); });
  }
  Value parse(std::string_view json, platform::Error* error = nullptr) {
    return parseValue(platform::parseJSON(json), error);
  }

  // Saves the import into the main context and the main context into the file.
  void saveAll() {
    // The order matters: main_ sees the imported records only after importContext has saved, so
    // saving main_ first would leave them out of the file. A failed ASSERT here leaves only this
    // helper; the calling test is marked failed but runs on.
    platform::Error error;
    ASSERT_TRUE(importContext->performAndWait([&] { return importContext->save(&error); })) << error.description();
    ASSERT_TRUE(main_->save(&error)) << error.description();
  }

  // Null means no such book or more than one, so a test asserting on the result also checks that
  // the id was not stored twice.
  std::shared_ptr<PLBook> book(std::int64_t id) {
    auto found = fetchAll<PLBook>(*main_, platform::Predicate::equal("bookID", id));
    return found.size() == 1 ? found[0] : nullptr;
  }

  std::shared_ptr<platform::ManagedObjectContext> importContext;
};

// A book object as the catalogue encodes it inside a list: one JSON text.
std::string bookText(std::int64_t id, const std::string& title, const std::string& chapters = "[]") {
  // The chapters argument is already JSON, and putting it in the Dictionary would turn it into a
  // quoted string. So the book is written first, its closing brace is cut off, and the list is
  // appended raw: with the default the text ends in ,"chlist":[]}.
  Dictionary book{{"plid_key", id}, {"title_key", title}, {"author_key", "Author " + title}};
  std::string json = *platform::writeJSON(Value(book));
  json.pop_back();
  return json + ",\"chlist\":" + chapters + "}";
}

std::string chapterText(const std::string& title, const std::string& duration) {
  return *platform::writeJSON(
      Value(Dictionary{{"title", title}, {"duration", duration}, {"link", "http://a/" + title}}));
}

// Writes an array whose elements are themselves JSON texts, so they come out as quoted, escaped
// strings. A chapter inside a list of books is thus encoded twice: once as chapter text, once
// within the book text.
std::string jsonText(const Array& texts) { return *platform::writeJSON(Value(texts)); }

TEST(DurationTest, LeadingZeroPartsAreDroppedAndLoneSecondsGetAMinute) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7", "0:07"},           {"45", "0:45"},     {"00:05:30", "05:30"}, {"1:02:03", "1:02:03"},
      {"0:00:00", ""},         {"12:34", "12:34"}, {"0:45", "45"},        {"00:00:09", "09"},
      {"1:2", "1:02"},         {"0:0:7", "7"},     {"00", "0:00"},        {"\u00e9", "0:0\u00e9"},
      {"10:0:05", "10:00:05"}, {"", "0:"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PLParser::normalizedDuration(in), out) << in;
}

TEST_F(ParserTest, MessagesWithoutRecordsGiveTheirResultOrError) {
  struct Case {
    std::string json;
    Value result;
    std::string domain;
    std::int64_t code;
    std::string description;
  };
  // An empty domain with code 0 stands for an error left unset. The type must match exactly
  // ("booklists" is not "booklist"), and a root that is not an object reads the same as a missing
  // "msg": both are reported as (null). The version 8589934592 is 2^33, which would become 0 if
  // cut to 32 bits.
  const std::vector<Case> cases = {
      {R"({"msg":"ok"})", Value(), "", 0, ""},
      {R"({"msg":"error","error":5,"message_key":"No such book"})", Value(), kPLParserErrorDomain, 5, "No such book"},
      {R"({"msg":"booklists"})", Value(), kPLParserErrorDomain, -1, "Unable to recognize JSON type booklists"},
      {R"({"msg":7})", Value(), kPLParserErrorDomain, -1, "Unable to recognize JSON type 7"},
      {R"({"nomsg":true})", Value(), kPLParserErrorDomain, -1, "Unable to recognize JSON type (null)"},
      {R"(["msg"])", Value(), kPLParserErrorDomain, -1, "Unable to recognize JSON type (null)"},
      {R"({"msg":"list","list":[1,"two",{"three":3}]})", platform::parseJSON(R"([1,"two",{"three":3}])"), "", 0, ""},
      {R"({"msg":"histver","histver":{"ver":8589934592}})", Value(), "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    platform::Error error;
    EXPECT_EQ(parse(c.json, &error), c.result);
    EXPECT_EQ(error.domain, c.domain);
    EXPECT_EQ(error.code, c.code);
    if (!c.description.empty()) {
      EXPECT_EQ(error.localizedDescription(), c.description);
    }
  }
  // One version after the whole loop: of these answers, just the "histver" one may reach the
  // controller's store.
  EXPECT_EQ(controller->versions, std::vector<std::int64_t>{8589934592});
}

// 6442450943 is 2^32 + 2^31 - 1, so a 32-bit reading would give 2147483647. The token arrives as a
// number and is kept as text.
TEST_F(ParserTest, UserKeepsSixtyFourBitIdentifierAndNumericToken) {
  auto user = parse(R"({"msg":"user","user_key":6442450943,"token_key":12345})").objectAs<PLUser>();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid(), 6442450943);
  EXPECT_EQ(user->token(), "12345");
  // The user is a plain object, not a record, so parsing it must leave nothing to save.
  EXPECT_FALSE(importContext->hasChanges());
}

TEST_F(ParserTest, BookListImportsBooksChaptersAndSurvivesReopen) {
  // The bare 3 is not a book text. It is skipped without ending the import, which is why two books
  // are expected from three elements.
  Value answer = Dictionary{
      {"msg", "booklist"},
      {"booklist",
       Array{Value(bookText(6442450943, "One", jsonText({chapterText("a", "7"), chapterText("b", "1:02:03")}))),
             Value(3), Value(bookText(2, "Two"))}}};
  Value result = parseValue(answer);
  ASSERT_EQ(result.count(), 2u);
  EXPECT_EQ(result[0].objectAs<PLBook>()->title(), "One");
  saveAll();
  // Reopening makes the checks below read what was stored, not objects still in memory.
  open();

  auto one = book(6442450943);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->author(), "Author One");
  auto chapters = one->chapters();
  ASSERT_EQ(chapters.size(), 2u);
  EXPECT_EQ(chapters[0]->title(), "a");
  EXPECT_EQ(chapters[0]->duration(), "0:07");
  EXPECT_EQ(chapters[1]->duration(), "1:02:03");
  // Chapter ids are positions counted from 0, so the second chapter has id 1.
  EXPECT_EQ(chapters[1]->chapterId(), 1);
  EXPECT_EQ(chapters[1]->link(), "http://a/b");
  EXPECT_EQ(one->lastLoadTime(), platform::Date{kNow});
  // Book 2 came with an empty chapter list, which must store a book without chapters.
  ASSERT_TRUE(book(2));
  EXPECT_TRUE(book(2)->chapters().empty());
}

TEST_F(ParserTest, KnownBookKeepsFieldsTheAnswerLacks) {
  // The first answer gives the id as the number 9 and the second as the text "9"; both must lead
  // to the same record, though the first is not yet saved when the second is parsed. The repeated
  // genre is kept once, at its first place.
  parse(R"({"msg":"bookdetails","plid_key":9,"title_key":"Old","reader":"R","desc":"D","stars":4.5,
            "genres":["history","drama","history"]})");
  Value again = parse(R"({"msg":"bookdetails","plid_key":"9","title_key":"New","cover_key":"http://c"})");
  auto updated = again.objectAs<PLBook>();
  ASSERT_TRUE(updated);
  saveAll();
  auto stored = book(9);
  // Also proves that no second record was made, since book() returns null for two matches.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title(), "New");
  EXPECT_EQ(stored->reader(), "R");
  EXPECT_EQ(stored->bookDescription(), "D");
  EXPECT_EQ(stored->coverURL(), "http://c");
  EXPECT_FLOAT_EQ(stored->stars().floatValue(), 4.5f);
  EXPECT_EQ(stored->genres(), (std::vector<std::string>{"history", "drama"}));
  EXPECT_FALSE(stored->lastLoadTime());  // no chapter list came
}

TEST_F(ParserTest, ShownTextIsCutToSixtyFourKilobytesAtACharacterBoundary) {
  // 40 000 two-byte characters: 80 000 bytes; a cut at 65 536 bytes falls on a character boundary.
  std::string longText;
  for (int i = 0; i < 40000; ++i) longText += "\u00e9";
  const std::string odd = "x" + longText;  // the 65 536th byte is the first half of a character
  Dictionary answer{{"msg", "bookdetails"}, {"plid_key", 11}, {"title_key", "Short"}, {"desc", longText},
                    {"author_key", odd}};
  ASSERT_TRUE(parseValue(Value(answer)).objectAs<PLBook>());
  saveAll();
  auto stored = book(11);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title(), "Short");
  // 65 536 bytes are exactly 32 768 two-byte characters, so nothing more has to go.
  EXPECT_EQ(stored->bookDescription(), longText.substr(0, 65536));
  // The leading "x" shifts the characters to odd offsets, so the cut backs up one byte: 1 + 32 767
  // * 2 = 65 535.
  EXPECT_EQ(stored->value("author").asString(), odd.substr(0, 65535));
}

// Chapter records are matched by position among the usable elements. In the second answer "[1]" is
// no object and 42 is no text, so the first and fourth elements land on records "a" and "b", and
// "c" is left over.
TEST_F(ParserTest, ShorterChapterListReusesFirstChaptersAndDropsTheRest) {
  auto details = [](const Array& chapters) {
    return Value(Dictionary{{"msg", "bookdetails"}, {"plid_key", 4}, {"chlist", chapters}});
  };
  parseValue(details({Value(chapterText("a", "1")), Value(chapterText("b", "2")), Value(chapterText("c", "3"))}));
  saveAll();
  // Taken after the save, so the object ids can be compared with those found after the second
  // import.
  auto before = book(4)->chapters();
  ASSERT_EQ(before.size(), 3u);

  parseValue(
      details({Value(R"({"title":"A2"})"), Value("[1]"), Value(42), Value(R"({"duration":"00:01:02","vol":-3})")}));
  saveAll();
  auto after = book(4)->chapters();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]->objectID(), before[0]->objectID());
  EXPECT_EQ(after[0]->title(), "A2");
  EXPECT_EQ(after[0]->duration(), "0:01");  // kept
  EXPECT_EQ(after[1]->objectID(), before[1]->objectID());
  // The element carried no title, so the reused record keeps its own.
  EXPECT_EQ(after[1]->title(), "b");
  EXPECT_EQ(after[1]->duration(), "01:02");
  // A negative volume is accepted as it comes.
  EXPECT_EQ(after[1]->volumeMB().longLongValue(), -3);
  // The surplus chapter is cut loose from its book but not deleted: its record stays, with no book
  // set.
  auto orphans = fetchAll<PLChapter>(*main_, platform::Predicate::isNil("book"));
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0]->title(), "c");
}

TEST_F(ParserTest, UndecodableChapterLeavesTheDecoderErrorAndNoLoadTime) {
  platform::Error error;
  // The first chapter is good and the second cannot be decoded. The failure discards the list as a
  // whole, so the book ends up with no chapters at all, not with one.
  Value result = parseValue(Value(Dictionary{{"msg", "bookdetails"},
                                             {"plid_key", 5},
                                             {"chlist", Array{Value(chapterText("a", "1")), Value("{not json")}}}),
                            &error);
  auto parsed = result.objectAs<PLBook>();
  ASSERT_TRUE(parsed);  // the book comes back; the error stays for the caller
  EXPECT_EQ(error.domain, platform::NSCocoaErrorDomain);
  EXPECT_EQ(error.code, platform::NSPropertyListReadCorruptError);
  // The book was not saved, so it is read on the queue of the context that owns it.
  importContext->performAndWait([&] {
    EXPECT_FALSE(parsed->lastLoadTime());
    EXPECT_TRUE(parsed->chapters().empty());
  });
}  // namespace

TEST_F(ParserTest, BookListStopsAtTheFirstErrorWithOneLine) {
  struct Case {
    std::string name;
    Array elements;
    // Whether the whole list is expected to come back nil.
    bool nil;
  };
  // The array itself is valid JSON and only its element is broken, so the book text still decodes
  // and the error arises one level down, in the chapters.
  const std::string badChapters = jsonText({"{oops"});
  // A chapter error does not stop the book it belongs to; the list notices it when it goes on to
  // the next book and then gives up. If the bad book is the last one, no later step notices it:
  // both books come back, the error stays set and nothing is logged.
  const std::vector<Case> cases = {
      {"second element is not JSON",
       {Value(bookText(1, "One")), Value("{\"plid_key\":"), Value(bookText(3, "Three"))},
       true},
      {"chapter error noticed on the next book",
       {Value(bookText(1, "One", badChapters)), Value(bookText(2, "Two"))},
       true},
      {"chapter error of the last book stays",
       {Value(bookText(1, "One")), Value(bookText(2, "Two", badChapters))},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per case, so unsaved books with the same ids from the case before cannot be
    // found and reused.
    importContext = platform::ManagedObjectContext::privateQueueContext(main_);
    log_->clear();
    platform::Error error;
    Value result = parseValue(Value(Dictionary{{"msg", "booklist"}, {"booklist", c.elements}}), &error);
    EXPECT_EQ(result.isNil(), c.nil);
    EXPECT_EQ(error.domain, platform::NSCocoaErrorDomain);
    auto lines = log_->lines();
    if (c.nil) {
      ASSERT_EQ(lines.size(), 1u);
      // rfind with position 0 is a starts-with test; the number after "line" is left open because
      // it changes with the source.
      EXPECT_EQ(lines[0].rfind("parseBookList line ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(" $ Unable to parse book as JSON: " + error.description()), std::string::npos)
          << lines[0];
    } else {
      EXPECT_EQ(result.count(), 2u);
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(ParserTest, ReviewNullKeepsAFieldAndAbsenceClearsIt) {
  // Puts book 11 in the import context first, so that the review has a book to link to.
  parse(R"({"msg":"bookdetails","plid_key":11})");
  // Dates come in milliseconds and are stored as seconds: 1500 becomes 1.5.
  parse(
      R"({"msg":"rev","rev":{"id":"r1","plid":11,"title":"T","reviewer":"Ann","date":1500,"text":"Body","stars":4}})");
  struct Case {
    std::string review;
    std::optional<std::string> title, reviewer, text;
    double date;
    float rating;
    bool hasBook;
  };
  // The cases build on one another, since each answer updates the same review "r1". The first
  // sends null and must leave the original values. The second leaves out reviewer and text, which
  // clears them, and gives the book id as text. The third has just the id, so everything else
  // falls back to empty or 0.
  const std::vector<Case> cases = {
      {R"({"id":"r1","plid":11,"title":null,"reviewer":null,"date":null,"text":null,"stars":null})", "T", "Ann", "Body",
       1.5, 4, true},
      {R"({"id":"r1","plid":"11","title":"T2","date":2500,"stars":3.5})", "T2", std::nullopt, std::nullopt, 2.5, 3.5,
       true},
      {R"({"id":"r1"})", std::nullopt, std::nullopt, std::nullopt, 0, 0, false},  // no stored book 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.review);
    auto review = parse(R"({"msg":"rev","rev":)" + c.review + "}").objectAs<PLReview>();
    ASSERT_TRUE(review);
    importContext->performAndWait([&] {
      EXPECT_EQ(review->title(), c.title);
      EXPECT_EQ(review->reviewerName(), c.reviewer);
      EXPECT_EQ(review->text(), c.text);
      EXPECT_EQ(review->date(), platform::Date{c.date});
      EXPECT_FLOAT_EQ(review->rating().floatValue(), c.rating);
      EXPECT_EQ(static_cast<bool>(review->book()), c.hasBook);
    });
  }
  saveAll();
  // Four answers with the same review id must have updated one record.
  EXPECT_EQ(fetchAll<PLReview>(*main_).size(), 1u);
}

TEST_F(ParserTest, BookReviewsFollowTheAnswerOrder) {
  // The ids are in reverse alphabetical order, so sorting by token would show up as a swap.
  parse(R"({"msg":"bookdetails","plid_key":12,"reviews":[{"id":"b","stars":2},{"id":"a","stars":5}]})");
  saveAll();
  auto reviews = book(12)->reviews();
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0]->token(), "b");
  EXPECT_EQ(reviews[1]->token(), "a");
}

TEST_F(ParserTest, GenresAuthorsAndReadersArePlainObjects) {
  // Genres come as JSON texts. "[]" decodes but is no object, so it is skipped and two genres
  // remain.
  Value genres =
      parseValue(Value(Dictionary{{"msg", "genrelist"},
                                  {"genrelist", Array{Value(R"({"system":"erotica","user":"Erotica"})"), Value("[]"),
                                                      Value(R"({"system":"history","user":"History"})")}}}));
  ASSERT_EQ(genres.count(), 2u);
  EXPECT_EQ(genres[1].objectAs<PLGenre>()->uiName(), "History");
  EXPECT_TRUE(genres[0].objectAs<PLGenre>()->isExplicit());

  platform::Error error;
  // Unlike "[]", the text "{" cannot be decoded, and that fails the whole list with an error.
  EXPECT_TRUE(parseValue(Value(Dictionary{{"msg", "genrelist"}, {"genrelist", Array{Value("{")}}}), &error).isNil());
  EXPECT_EQ(error.code, platform::NSPropertyListReadCorruptError);

  // Five entries give four authors, because the one without a name is left out. A "sex" of 1 is
  // male and 0 is female; 7 and null both read as unknown.
  Value authors = parse(R"({"msg":"authors","authors":[{"name":"Leo","image":"http://i","sex":1},
      {"image":"nameless"},{"name":"Anna","sex":0},{"name":"Sam","sex":7},{"name":"Kim","sex":null}]})");
  ASSERT_EQ(authors.count(), 4u);
  auto leo = authors[0].objectAs<Author>();
  ASSERT_TRUE(leo);
  EXPECT_EQ(leo->imageUrl(), "http://i");
  EXPECT_EQ(leo->gender(), Gender::male);
  EXPECT_EQ(authors[1].objectAs<Author>()->gender(), Gender::female);
  EXPECT_FALSE(authors[1].objectAs<Author>()->imageUrl());
  EXPECT_EQ(authors[2].objectAs<Author>()->gender(), Gender::unknown);
  EXPECT_EQ(authors[3].objectAs<Author>()->gender(), Gender::unknown);

  Value readers = parse(R"({"msg":"readers","readers":[{"name":"Ray","sex":-1}]})");
  ASSERT_EQ(readers.count(), 1u);
  EXPECT_TRUE(readers[0].objectAs<Reader>());
  // Authors, readers and genres must not be inserted into the context, or the next save would try
  // to store them.
  EXPECT_FALSE(importContext->hasChanges());
}

TEST_F(ParserTest, UserListsAreServerUpdatesWithPlainTextNames) {
  // Names and owners have their HTML entities decoded once, so the "<b>" that results stays as
  // literal text. &#55296; is 0xD800, half of a surrogate pair and not a character by itself; it
  // becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  Value lists = parse(R"({"msg":"ulists","ulists":[
      {"key":"K1","name":"Rock &amp; Roll","owner":"&lt;b&gt;Ann","ver":1700000000123,"pub":true,"flags":3,
       "books":[6442450943,"7"],"deleted":false},
      {"key":"K2","name":"&#55296;x"}]})");
  ASSERT_EQ(lists.count(), 2u);
  saveAll();
  EXPECT_TRUE(controller_->sentVersions().empty());  // a server update is not posted back
  open();
  auto stored = fetchAll<PLBookList>(*main_);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]->name(), "Rock & Roll");
  EXPECT_EQ(stored[0]->owner(), "<b>Ann");
  EXPECT_EQ(stored[0]->version().longLongValue(), 1700000000123);
  EXPECT_TRUE(stored[0]->isPublic());
  EXPECT_EQ(stored[0]->flags().longLongValue(), 3);
  // Book ids keep the type they arrived with: the number stays a number and "7" stays text.
  EXPECT_EQ(stored[0]->bookIds(), (Array{Value(6442450943LL), Value("7")}));
  // The server-update mark must not outlast the import, and lists from a "ulists" message do not
  // count as the user's own.
  EXPECT_FALSE(stored[0]->serverUpdate());
  EXPECT_FALSE(stored[0]->isOwned());
  EXPECT_EQ(stored[1]->name(), "\xEF\xBF\xBDx");

  // A fresh context on the main_ in use after open(), with no objects from before the reopen.
  importContext = platform::ManagedObjectContext::privateQueueContext(main_);
  // A "userlist" message carries the fields of one list at its top level. Deletion is a mark on
  // the record, which stays in the store, and the name missing from the answer is kept.
  auto one = parse(R"({"msg":"userlist","key":"K1","deleted":true})").objectAs<PLBookList>();
  ASSERT_TRUE(one);
  saveAll();
  auto again = fetchAll<PLBookList>(*main_, platform::Predicate::equal("key", "K1"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0]->userDeleted());
  EXPECT_EQ(again[0]->name(), "Rock & Roll");
}

TEST_F(ParserTest, LaunchDataStepsInOrder) {
  // A favourite of another type with the book's token is the book's favourite: tokens alone decide.
  auto existing = insert<PLFavorite>(*main_);
  existing->setType(PLFavorite::kTypeAuthor);
  existing->setToken("21");
  ASSERT_TRUE(main_->save());
  auto defaults = controller->userDefaults();
  // The answer has no "vfe", so this old value must be removed, not left standing.
  defaults->setObject("old", "vfe");

  // Books in "starlist" are JSON texts, while "ulists" and "user" hold plain objects. Both large
  // numbers lie beyond 32 bits.
  Value answer = Dictionary{{"msg", "ld"},
                            {"starlist", Array{Value(bookText(21, "Starred")), Value(bookText(22, "Also"))}},
                            {"ulists", Array{Value(Dictionary{{"key", "mine"}, {"name", "Mine"}})}},
                            {"vfd", 3},
                            {"vff", "x"},
                            {"email_req", 1},
                            {"user", Value(Dictionary{{"user_key", 8589934593LL}, {"token_key", "tok"}})},
                            {"histver", 8589934592LL}};
  platform::Error error;
  // The result of launch data is its history version.
  EXPECT_EQ(parseValue(answer, &error), Value(8589934592LL));
  EXPECT_FALSE(error.isSet());

  EXPECT_EQ(defaults->objectForKey("vfd"), Value(3));
  EXPECT_TRUE(defaults->objectForKey("vfe").isNil());
  EXPECT_EQ(defaults->objectForKey("vff"), Value("x"));
  EXPECT_TRUE(defaults->boolForKey("email_req"));
  ASSERT_EQ(controller->savedUsers.size(), 1u);
  EXPECT_EQ(controller->savedUsers[0]->uid(), 8589934593LL);
  EXPECT_EQ(controller->savedUsers[0]->token(), "tok");
  EXPECT_EQ(controller->accountIds[0], std::nullopt);

  saveAll();
  auto favorites = fetchAll<PLFavorite>(*main_);
  // Book 21 adds no favourite because its token is already taken, and the existing one keeps its
  // author type. Only book 22 gets a new favourite, named after the book and dated by the clock.
  ASSERT_EQ(favorites.size(), 2u);
  EXPECT_EQ(favorites[0]->type().longLongValue(), PLFavorite::kTypeAuthor);
  EXPECT_EQ(favorites[1]->token(), "22");
  EXPECT_EQ(favorites[1]->type().longLongValue(), PLFavorite::kTypeBook);
  EXPECT_EQ(favorites[1]->name(), "Also");
  EXPECT_EQ(favorites[1]->lastAccess(), platform::Date{kNow});
  auto lists = fetchAll<PLBookList>(*main_);
  ASSERT_EQ(lists.size(), 1u);
  // Lists that come with launch data belong to the user, in contrast to those of a "ulists"
  // message.
  EXPECT_TRUE(lists[0]->isOwned());
  EXPECT_FALSE(lists[0]->serverUpdate());
  EXPECT_TRUE(controller_->sentVersions().empty());
}

TEST_F(ParserTest, LaunchSettingsFollowWhatTheAnswerCarries) {
  struct Case {
    std::string json;
    Value vfd;
    Value emailRequest;
  };
  // The cases share one set of defaults, so their order counts. A null "vfd" removes the 1 stored
  // just before, while a missing "email_req" leaves the earlier false in place. "vfd" keeps its
  // type, so "2" stays text, but "email_req" is turned into a boolean, so "yes" is stored as true.
  const std::vector<Case> cases = {
      {R"({"msg":"ld","vfd":1,"email_req":true})", Value(1), Value(true)},
      {R"({"msg":"ld","vfd":null,"email_req":false})", Value(), Value(false)},
      {R"({"msg":"ld"})", Value(), Value(false)},  // "email_req" left as the last answer set it
      {R"({"msg":"ld","vfd":"2","email_req":"yes"})", Value("2"), Value(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_TRUE(parse(c.json).isNil());
    EXPECT_EQ(controller->userDefaults()->objectForKey("vfd"), c.vfd);
    EXPECT_EQ(controller->userDefaults()->objectForKey("email_req"), c.emailRequest);
  }
  EXPECT_TRUE(controller->savedUsers.empty());
}

TEST_F(ParserTest, HistoryPagesGoToTheDataController) {
  // An empty page ends the history: no page token comes back, and its version 5 is not stored
  // either.
  EXPECT_TRUE(parse(R"({"msg":"histories","histories":[],"ver":5,"page":"p2"})").isNil());
  EXPECT_TRUE(controller->versions.empty());

  Value page = parse(R"({"msg":"histories","histories":[{"book":7},{"book":8}],"ver":8589934592,"page":"p2"})");
  // The returned token names the next page to ask for; an answer without "page" gives nil.
  EXPECT_EQ(page, Value("p2"));
  EXPECT_EQ(controller->historyEntries.size(), 2u);
  EXPECT_EQ(controller->historyContext, importContext);
  EXPECT_EQ(controller->versions, std::vector<std::int64_t>{8589934592});
  EXPECT_TRUE(parse(R"({"msg":"histories","histories":[{"book":9}]})").isNil());  // the last page
}

TEST_F(ParserTest, BookIdentifiersAreSixtyFourBitNumbersOrNoRecordIsMade) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> stored;
  };
  // Each id is raw JSON, so the quoted ones are texts. 4294967297 is 2^32 + 1 and would land on
  // book 1 in 32 bits, as would true if read as a number. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it must not pass through one. 18446744073709551615 is 2^64 - 1, too
  // large for a signed 64-bit id. "12abc" must not be read as 12.
  const std::vector<Case> cases = {
      {"3000000001", 3000000001},      {"\"4294967297\"", 4294967297}, {"9007199254740993", 9007199254740993},
      {"\"forty-two\"", std::nullopt}, {"1e300", std::nullopt},         {"2.5", std::nullopt},
      {"-7", std::nullopt},             {"0", std::nullopt},            {"true", std::nullopt},
      {"null", std::nullopt},           {"[1]", std::nullopt},          {"\"12abc\"", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  // The books a 32-bit reading would land on.
  parse(R"({"msg":"bookdetails","plid_key":1,"title_key":"One"})");
  saveAll();
  // Inserted directly, because the parser refuses negative ids.
  auto wrapped = insert<PLBook>(*main_);
  wrapped->setBookID(-1294967295);  // 3000000001 as 32 bits
  wrapped->setTitle("Wrapped");
  ASSERT_TRUE(main_->save());
  const std::size_t before = fetchAll<PLBook>(*main_).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::size_t logged = log_->lines().size();
    Value result = parse(R"({"msg":"bookdetails","title_key":"New","plid_key":)" + c.id + "}");
    if (c.stored) {
      ASSERT_TRUE(result.objectAs<PLBook>());
      saveAll();
      ASSERT_TRUE(book(*c.stored));
      EXPECT_EQ(book(*c.stored)->title(), "New");
    } else {
      EXPECT_TRUE(result.isNil());
      const auto lines = log_->lines();
      // Each refusal adds exactly one log line.
      ASSERT_EQ(lines.size(), logged + 1);
      EXPECT_NE(lines.back().find(" $ Unsupported book id "), std::string::npos) << lines.back();
    }
  }
  // Saves once more so that a record made by a refused answer would show in the count; just the
  // three accepted ids may add to it.
  saveAll();
  EXPECT_EQ(fetchAll<PLBook>(*main_).size(), before + 3);
  EXPECT_EQ(book(1)->title(), "One");
  EXPECT_EQ(book(-1294967295)->title(), "Wrapped");
  // Inside a list the refused book is left out and the others stay.
  Value list = parseValue(Value(Dictionary{
      {"msg", "booklist"},
      {"booklist", Array{Value(bookText(3000000002, "Big")), Value(R"({"plid_key":"forty-two","title_key":"No"})")}}}));
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list[0].objectAs<PLBook>()->bookID(), Value(3000000002));
}

TEST_F(ParserTest, NumbersOutOfRangeAreRefusedLikeAWrongType) {
  // The good values every case below must leave untouched. The chapter is a JSON text inside JSON,
  // hence the escaped quotes.
  parse(R"({"msg":"bookdetails","plid_key":40,"stars":4.5,"chlist":["{\"title\":\"a\",\"strt\":1500,\"vol\":300}"]})");
  parse(R"({"msg":"ulists","ulists":[{"key":"k","ver":1700000000000,"flags":4}]})");
  saveAll();
  struct Case {
    std::string answer;
    std::string what;
  };
  // A refused value counts as absent, so the stored one stays. Flags of 1.5 are not whole, and
  // 9223372036854775808 is 2^63, one more than a signed 64-bit number can hold.
  const std::vector<Case> cases = {
      {R"({"msg":"bookdetails","plid_key":40,"stars":1e300})", "stars"},
      {R"({"msg":"bookdetails","plid_key":40,"stars":-1})", "negative stars"},
      {R"({"msg":"bookdetails","plid_key":40,"chlist":["{\"title\":\"a\",\"strt\":1e300,\"vol\":1e300}"]})",
       "chapter start and volume"},
      {R"({"msg":"bookdetails","plid_key":40,"chlist":["{\"title\":\"a\",\"strt\":-5,\"vol\":\"loud\"}"]})",
       "negative start, volume as text"},
      {R"({"msg":"ulists","ulists":[{"key":"k","ver":1e300,"flags":1.5}]})", "list version and flags"},
      {R"({"msg":"ulists","ulists":[{"key":"k","ver":"soon","flags":9223372036854775808}]})", "text and 2^63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    parse(c.answer);
    saveAll();
    auto stored = book(40);
    EXPECT_FLOAT_EQ(stored->stars().floatValue(), 4.5f);
    ASSERT_EQ(stored->chapters().size(), 1u);
    EXPECT_EQ(stored->chapters()[0]->startPositionMillis(), Value(1500));
    EXPECT_EQ(stored->chapters()[0]->volumeMB(), Value(300));
    auto lists = fetchAll<PLBookList>(*main_);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]->version(), Value(1700000000000));
    EXPECT_EQ(lists[0]->flags(), Value(4));
  }

  // Reviews: an out-of-range date or rating reads as none.
  auto review = parse(R"({"msg":"rev","rev":{"id":"r","plid":1e300,"date":1e300,"stars":1e300}})").objectAs<PLReview>();
  ASSERT_TRUE(review);
  importContext->performAndWait([&] {
    EXPECT_EQ(review->date(), platform::Date{0});
    EXPECT_FLOAT_EQ(review->rating().floatValue(), 0);
    EXPECT_FALSE(review->book());
  });

  // History versions: refused values store nothing.
  for (const char* answer : {R"({"msg":"histver","histver":{"ver":1e300}})", R"({"msg":"histver","histver":{"ver":-3}})",
                             R"({"msg":"histories","histories":[{"book":7}],"ver":2.5})"}) {
    parse(answer);
  }
  EXPECT_TRUE(controller->versions.empty());
  // A missing version is not a refused one: it is stored as 0, while the three answers above
  // stored nothing.
  parse(R"({"msg":"histver","histver":{}})");
  EXPECT_EQ(controller->versions, std::vector<std::int64_t>{0}) << "an absent version is 0";
}

TEST_F(ParserTest, LaunchSettingsKeepEveryValueTypeThatCanBeStored) {
  struct Case {
    std::string json;
    Value stored;
  };
  // A null deep inside an array or object makes the whole setting unstorable; it is not stored
  // with that element left out.
  const std::vector<Case> cases = {
      {R"("1")", Value("1")},
      {"7", Value(7)},
      {"2.5", Value(2.5)},
      {"true", Value(true)},
      {"false", Value(false)},
      {R"([1,"a",{"b":false}])", platform::parseJSON(R"([1,"a",{"b":false}])")},
      {R"({"x":[1,2],"y":"z"})", platform::parseJSON(R"({"x":[1,2],"y":"z"})")},
      {R"({})", platform::parseJSON("{}")},
      // JSON's null has no stored form: missing, at any depth.
      {"null", Value()},
      {R"([1,null])", Value()},
      {R"({"a":{"b":null}})", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto& defaults = controller->userDefaults();
    // Without a value set beforehand, a setting that was removed would look the same as one never
    // touched.
    defaults->setObject(Value("before"), "vfe");
    EXPECT_TRUE(parse(R"({"msg":"ld","vfe":)" + c.json + "}").isNil());
    EXPECT_EQ(defaults->objectForKey("vfe"), c.stored);
  }
}

TEST_F(ParserTest, UnexpectedShapesNeitherCrashNorStopTheImport) {
  // Each answer has a known "msg" but a wrong type somewhere below it. Wrong shapes are passed
  // over without setting an error, unlike text that cannot be decoded.
  const std::vector<std::string> answers = {
      R"({"msg":"booklist","booklist":{"a":1}})",
      R"({"msg":"booklist","booklist":["[]","[1]",null]})",
      R"({"msg":"bookdetails","plid_key":[1],"chlist":"x","reviews":7,"genres":{"a":1}})",
      R"({"msg":"bookdetails","chlist":[{"title":"not text"}],"reviews":[1,null]})",
      R"({"msg":"ulists","ulists":[null,{"key":5,"name":6,"books":"x"}]})",
      R"({"msg":"rev","rev":null})",
      R"({"msg":"authors","authors":null})",
      R"({"msg":"ld","starlist":7,"ulists":"x","user":5})",
      R"({"msg":"histories","histories":{"a":1}})",
      R"({"msg":"genrelist","genrelist":[7,"{\"system\":[1]}"]})",
  };
  for (const auto& json : answers) {
    SCOPED_TRACE(json);
    platform::Error error;
    parse(json, &error);
    EXPECT_FALSE(error.isSet()) << error.description();
  }
  // Whatever records these answers did create must still be fit to save.
  saveAll();
}

}  // namespace
