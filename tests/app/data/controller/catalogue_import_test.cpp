// Catalogue answers from the stand-in server on loopback through the transport, the parser and the
// import into a real SQLite store, and every failure of the transport with its exact breadcrumb line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/data/import/answer_import.h"
#include "app/data/wire/catalogue_transport.h"
#include "app/data/records/person.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_genre.h"
#include "app/data/records/pl_user.h"
#include "tests/app/data/controller/request_identity.h"
#include "app/data/wire/request_builder.h"
#include "platform/coredata/errors.h"
#include "platform/foundation/json.h"
#include "platform/net/url_session.h"
#include "platform/net/url_session_configuration.h"
#include "tests/app/data/controller/import_fixture.h"
#include "tools/catalogue-server/catalogue_server.h"

using namespace app;

namespace {

using platform::URLQueryItem;
using platform::Value;

constexpr const char* kAppVersion = "214";

// What the application would build: request signing, the transport and the import over one store.
struct Client {
  // The members depend on one another in declaration order: requests takes identity twice,
  // transport takes requests, and the transport's callback reaches importer through the captured
  // this. A Client must therefore stay at the address where it was built, which is why the fixture
  // keeps it behind a unique_ptr and replaces it rather than assigning to it.
  Client(const std::string& serverURL, std::shared_ptr<platform::UserDefaults> defaults,
         std::function<std::shared_ptr<PLUser>()> user, std::shared_ptr<platform::ManagedObjectContext> main,
         ParserSink sink)
      : identity(std::move(user), std::nullopt),
        requests(AppConfig{.catalogueServerURL = serverURL, .signingKey = AppConfig::kDefaultSigningKey},
                 std::move(defaults), kAppVersion, identity, identity),
        importer(std::move(main), sink),
        transport(requests,
                  [this](const Value& answer, platform::Error* error) { return importer.parseJson(answer, error); }) {}

  // C++ initialises these in the order declared here, whatever the initialiser list says, and
  // destroys them in reverse. Moving transport above requests or identity below it would hand out
  // members that are not yet constructed.
  apptest::RequestIdentity identity;
  RequestBuilder requests;
  AnswerImport importer;
  CatalogueTransport transport;
};

class CatalogueImportTest : public importtest::ImportTest {
 protected:
  // The server hands out a uid and token at registration, and the fixture's user takes over both,
  // so signed requests come from someone the server knows. The transport security default is
  // static, shared by the whole process, so TearDown has to put it back.
  void SetUp() override {
    ImportTest::SetUp();
    // The stand-in server speaks plain HTTP on loopback.
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server.start();
    auto registered = server.state().registerUser();
    user->setUid(registered.uid);
    user->setToken(registered.token);
  }
  // Undoes SetUp in reverse. The client goes first because it was built on the base fixture's
  // context and controller, and on the address of the server stopped next.
  void TearDown() override {
    client.reset();
    server.stop();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    ImportTest::TearDown();
  }

  // Builds a new Client over whatever main_ and the server address are now, dropping the previous
  // one. After open() it has to be called again, since an existing Client keeps the context it was
  // given. The user lambda reads signedIn when it is called, so a test can change the flag without
  // reconnecting.
  Client& connect() {
    client = std::make_unique<Client>(
        server.baseUrl() + "/", controller->userDefaults(), [this] { return signedIn ? user : nullptr; }, main_,
        *controller);
    return *client;
  }

  // One GET from a global queue, the test's thread serving the main queue meanwhile.
  Value get(const std::string& endpoint, std::vector<URLQueryItem> items = {}, platform::HTTPHeaders headers = {}) {
    // Connects on first use only. Later calls keep the same client and its address, which lets a
    // test stop the server and repeat the request against the old port.
    if (!client) connect();
    return offMain([&] { return client->transport.processTransaction(endpoint, items, headers); });
  }

  void answerWith(const std::string& endpoint, const std::string& body) {
    server.setBehaviour(endpoint, {.failure = catalogue::Failure::rawBody, .rawBody = body});
  }

  void clearLog() {
    log_->clear();
  }

  // The first page, as the listing endpoints expect it: 40 items from offset 0.
  static std::vector<URLQueryItem> page() { return {{"limit", "40"}, {"offset", "0"}}; }

  catalogue::CatalogueServer server;
  std::shared_ptr<PLUser> user = std::make_shared<PLUser>();
  bool signedIn = true;
  std::unique_ptr<Client> client;
};

TEST_F(CatalogueImportTest, EachAnswerArrivesAsMainContextRecordsOrPlainObjects) {
  struct Case {
    std::string endpoint;
    std::vector<URLQueryItem> items;
    std::function<void(const Value&)> check;
  };
  // Returns the check for a listing of the given size. The inner lambda copies count because it
  // runs long after booksOfMain has returned. A failing ASSERT_EQ in any check leaves only that
  // lambda, so the loop below still goes on to its remaining expectations.
  auto booksOfMain = [this](std::size_t count) {
    return [this, count](const Value& result) {
      ASSERT_EQ(result.count(), count);
      for (const auto& book : result.asArray()) EXPECT_EQ(book.objectAs<PLBook>()->managedObjectContext(), main_);
    };
  };
  // The rows share one store and run in order. The first brings in all eight books, so the later
  // detail answers for 1002 and 3000000001 must update existing records: the count at the end is
  // still eight. The id 3000000001 is above 2147483647, the largest signed 32-bit value, so
  // narrowing it anywhere on the way would show.
  const std::vector<Case> cases = {
      {"getrecs", page(), booksOfMain(8)},
      {"getbookdetails",
       {{"book", "1002"}},
       [this](const Value& result) {
         auto book = result.objectAs<PLBook>();
         ASSERT_TRUE(book);
         EXPECT_EQ(book->managedObjectContext(), main_);
         auto chapters = book->chapters();
         ASSERT_EQ(chapters.size(), 2u);
         EXPECT_EQ(chapters[0]->duration(), "45");
         // Durations stay text in the form the answer gives them, plain seconds for one chapter
         // and hours, minutes and seconds for the other; nothing is converted to a common unit.
         EXPECT_EQ(chapters[1]->duration(), "01:02:03");
         EXPECT_EQ(chapters[1]->startPositionMillis().longLongValue(), 1500);
         EXPECT_EQ(chapters[1]->altLink(), server.baseUrl() + "/files/1002/02-low.wav");
       }},
      {"getbookdetails",
       {{"book", "3000000001"}},
       [](const Value& result) { EXPECT_EQ(result.objectAs<PLBook>()->bookID(), Value(3000000001LL)); }},
      {"getgenres",
       {{"syslang", "en"}},
       [](const Value& result) {
         ASSERT_EQ(result.count(), 8u);
         EXPECT_EQ(result[0].objectAs<PLGenre>()->uiName(), "Fiction");
       }},
      {"searchauthors",
       {{"query", "Austen"}, {"limit", "40"}, {"offset", "0"}, {"format", "v2"}},
       [](const Value& result) {
         ASSERT_EQ(result.count(), 1u);
         EXPECT_EQ(result[0].objectAs<Author>()->gender(), Gender::female);
       }},
      {"searchreaders",
       {{"query", "Wren"}, {"limit", "40"}, {"offset", "0"}},
       [](const Value& result) {
         ASSERT_EQ(result.count(), 1u);
         EXPECT_EQ(result[0].objectAs<Reader>()->imageUrl(), "https://people.example.org/wren.jpg");
       }},
      {"srchlsts",
       {{"query", ""}, {"limit", "40"}, {"offset", "0"}},
       [this](const Value& result) {
         ASSERT_EQ(result.count(), 2u);
         auto list = result[0].objectAs<PLBookList>();
         EXPECT_EQ(list->managedObjectContext(), main_);
         EXPECT_EQ(list->name(), "Rainy Sunday & Tea");
         EXPECT_FALSE(list->serverUpdate());  // cleared by the main save, so never posted back
       }},
      {"getlistdetails",
       {{"key", "A7D3B2C1-9E8F-4A6B-8C5D-1E2F3A4B5C6D"}},
       [](const Value& result) { EXPECT_EQ(result.objectAs<PLBookList>()->name(), "Ancient Voices"); }},
      {"startup", {{"country", "GB"}}, [](const Value& result) { EXPECT_EQ(result, Value(0)); }},
      {"getUserHistory",
       {{"ver", "0"}, {"page", std::nullopt}},
       [](const Value& result) { EXPECT_TRUE(result.isNil()); }},
      {"like", {{"book", "1001"}}, [](const Value& result) { EXPECT_TRUE(result.isNil()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Value result = get(c.endpoint, c.items);
    c.check(result);
    EXPECT_EQ(logLines(), std::vector<std::string>());
    // An empty refusal means the server accepted the request. The newest entry is the one to read,
    // because getbookdetails is asked twice.
    EXPECT_EQ(server.requests(c.endpoint).back().refusal, "");
  }
  // No unsaved change may remain after the whole table. The counts are then taken after open(),
  // which drops unsaved records, so they show what really reached the store.
  EXPECT_FALSE(main_->hasChanges());
  open();
  EXPECT_EQ(fetchAll<PLBook>(*main_).size(), 8u);
  EXPECT_EQ(fetchAll<PLBookList>(*main_).size(), 2u);
  EXPECT_EQ(controller->userDefaults()->objectForKey("vfd"), Value("1"));
}

TEST_F(CatalogueImportTest, EveryFailureIsOneLineAndNil) {
  // The two prefixes separate the stages. "Request failed" covers a request that could not be made
  // or got no answer; "Received error from server" covers everything after an answer arrived,
  // including local parse and save errors.
  const std::string received = "processTransaction line N $ Received error from server: ";
  const std::string requestFailed = "processTransaction line N $ Request failed with error: ";
  const platform::Error diskFull(platform::NSCocoaErrorDomain, platform::NSPersistentStoreSaveError,
                                 {{platform::NSLocalizedDescriptionKey, "The disk is full."}});
  // booksInMain is the number of books the main context shows after the failure and before the
  // store is reopened. It tells the two save failures apart: 0 when the private save fails, 8 when
  // the records were already handed over and the main save fails.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;
    std::size_t booksInMain;
  };
  // Neither the HTTP status nor the page text decides the outcome alone. The HTML page says 502
  // but arrives with status 200 and fails because it does not parse; its 50 bytes are the length
  // of the quoted body. With HTTP 500 and a JSON error, the logged text is the message from the
  // JSON.
  const std::vector<Case> cases = {
      {"no user", [this] { signedIn = false; }, requestFailed + "Unable to create session.", 0},
      {"answer is not JSON", [this] { server.setBehaviour("getrecs", {.failure = catalogue::Failure::notJson}); },
       received + "The operation couldn’t be completed. The answer is not JSON (status 200, type text/html, 50 bytes: \"<html><body><h1>502 Bad Gateway</h1></body></html>\").", 0},
      {"error answer",
       [this] {
         server.setBehaviour(
             "getrecs", {.failure = catalogue::Failure::errorAnswer, .errorCode = 5, .errorMessage = "No such page"});
       },
       received + "No such page", 0},
      {"HTTP 500 with a JSON error",
       [this] {
         server.setBehaviour("getrecs", {.failure = catalogue::Failure::http500, .errorMessage = "Server down"});
       },
       received + "Server down", 0},
      {"unknown message", [this] { answerWith("getrecs", R"({"msg":"booklisted"})"); },
       received + "Unable to recognize JSON type booklisted", 0},
      {"private save fails", [&] { main_->persistentStoreCoordinator()->setSaveFailure(diskFull, true); },
       received + "The disk is full.", 0},
      {"main save fails", [&] { main_->persistentStoreCoordinator()->setSaveFailure(diskFull); },
       received + "The disk is full.", 8},  // handed over, unsaved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters. open() comes first because arrange may set a save failure on the
    // coordinator of the current main_, and connect() comes last so that the client imports into
    // that same context. Resetting signedIn and the behaviours undoes what the previous row
    // arranged.
    open();
    clearLog();
    signedIn = true;
    server.clearBehaviours();
    c.arrange();
    connect();
    EXPECT_TRUE(get("getrecs", page()).isNil());
    // Lifted before open() below, while main_ still leads to the coordinator that was told to
    // fail.
    main_->persistentStoreCoordinator()->setSaveFailure(std::nullopt);
    EXPECT_EQ(logLines(), std::vector<std::string>{c.line});
    EXPECT_EQ(fetchAll<PLBook>(*main_).size(), c.booksInMain);
    // Reopening shows that nothing was stored in any row, not even in the last one, where eight
    // books were visible a moment ago.
    open();
    EXPECT_TRUE(fetchAll<PLBook>(*main_).empty());
  }
}

TEST_F(CatalogueImportTest, ConnectionFailuresAreRequestFailures) {
  server.setBehaviour("getrecs", {.failure = catalogue::Failure::drop});
  EXPECT_TRUE(get("getrecs", page()).isNil());
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests the prefix. The rest of the
  // text for a dropped connection is left open.
  EXPECT_EQ(lines[0].rfind("processTransaction line N $ Request failed with error: ", 0), 0u) << lines[0];

  // The same request refused: the line carries the connection's own description.
  const std::string address = server.baseUrl() + "/api/getrecs";
  server.stop();
  platform::Error refused;
  // A plain request to the same stopped address yields the platform's own error, so the expected
  // text need not be written out here.
  EXPECT_FALSE(platform::URLConnection::sendSynchronousRequest(
      platform::URLRequest(*platform::URL::URLWithString(address)), nullptr, &refused));
  // The line from the dropped connection is still in the log and would break the exact comparison
  // below.
  clearLog();
  EXPECT_TRUE(get("getrecs", page()).isNil());
  EXPECT_EQ(logLines(), std::vector<std::string>{"processTransaction line N $ Request failed with error: " +
                                                 refused.localizedDescription()});
}

TEST_F(CatalogueImportTest, ChapterListErrorIsNoticedOnTheNextBook) {
  // JSON nested three deep, one layer of escapes per level. Decoding the answer leaves a book with
  // "chlist":["{\"title\":"], and decoding that book leaves the chapter {"title": which is cut
  // off. The answer and both books are valid; only the chapter fails.
  const std::string badChapters = R"(\"chlist\":[\"{\\\"title\\\":\"])";
  answerWith("getrecs",
             R"({"msg":"booklist","booklist":["{\"plid_key\":1,)" + badChapters + R"(}","{\"plid_key\":2}"]})");
  EXPECT_TRUE(get("getrecs", page()).isNil());
  // Parsing the same cut-off chapter gives the error to expect. It appears twice in the log, as
  // the full description from parseBookList and as the localized one from processTransaction.
  platform::Error chapterError;
  platform::parseJSON(R"({"title":)", 0, &chapterError);
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "parseBookList line N $ Unable to parse book as JSON: " + chapterError.description(),
                "processTransaction line N $ Received error from server: " + chapterError.localizedDescription()}));
  EXPECT_TRUE(fetchAll<PLBook>(*main_).empty());
}

TEST_F(CatalogueImportTest, EmptyListComesBackWithoutAMainSave) {
  // The unsaved favourite is a marker: any save of the main context would clear hasChanges. The
  // result also has to be an empty array, because nil is what a failure returns.
  insert<PLFavorite>(*main_)->setToken("unsaved");
  answerWith("getrecs", R"({"msg":"booklist","booklist":[]})");
  Value result = get("getrecs", page());
  EXPECT_TRUE(result.isArray());
  EXPECT_EQ(result.count(), 0u);
  EXPECT_TRUE(main_->hasChanges());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CatalogueImportTest, AcknowledgementIsNilWithoutErrorAndExtraHeadersAreSent) {
  platform::HTTPHeaders headers;
  headers.set("X-EXTRA", "one");
  // An acknowledgement and a failure both come back as nil, so the empty log is what tells them
  // apart.
  EXPECT_TRUE(get("star", {{"book", "1001"}}, headers).isNil());
  EXPECT_TRUE(logLines().empty());
  auto sent = server.requests("star").at(0);
  EXPECT_EQ(sent.refusal, "");
  EXPECT_EQ(sent.header("X-EXTRA"), "one");
  // The builder's own header is still sent beside the caller's; an extra header adds to the set
  // and does not replace it.
  EXPECT_EQ(sent.header("X-PLATFORM"), "ios");
}

}  // namespace
