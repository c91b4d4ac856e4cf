/*
 * Checks how catalogue calls end against local servers: what the caller gets, what is logged and
 * what went over the wire. Since a nil result can mean either failure or plain acknowledgement,
 * the tests tell the two apart by the lines in the shared crash log, which has to be cleared
 * before a call whose single line is read. The first fixture goes through the data controller. The
 * second derives from it and builds its own request builder and transport, with a small size limit
 * and a short deadline, towards a server whose answers each test sets.
 */
#include "app/data/wire/catalogue_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <chrono>

#include "app/data/wire/catalogue_endpoints.h"
#include "app/data/wire/request_builder.h"
#include "platform/net/url_error.h"
#include "tests/support/loopback_server.h"
#include "app/data/records/pl_user.h"
#include "platform/foundation/json.h"
#include "tests/app/data/controller/catalogue_fixture.h"
#include "tests/app/data/controller/request_identity.h"

using namespace app;

namespace apptest {
namespace {

using platform::URLQueryItem;

class CatalogueTransportTest : public CatalogueTest {
 protected:
  // The single breadcrumb line, with the source line number replaced by "N".
  std::string onlyLine() const {
    auto lines = crash->lines();
    // Another count than one comes back as text, such as "(0 lines)", so the caller's comparison
    // fails and shows how many lines there were.
    if (lines.size() != 1) return "(" + std::to_string(lines.size()) + " lines)";
    std::string line = lines[0];
    auto start = line.find(" line ") + 6;
    return line.replace(start, line.find(' ', start) - start, "N");
  }
};

TEST_F(CatalogueTransportTest, FailuresAreLoggedOnceAndGiveNil) {
  struct FailureCase {
    catalogue::Behaviour behaviour;
    std::string line;
  };
  // For the first two cases the log shows the server's message alone; neither the error code 5 nor
  // the status 500 appears in it.
  const std::vector<FailureCase> cases = {
      {{.failure = catalogue::Failure::errorAnswer, .errorCode = 5, .errorMessage = "No such list"},
       "processTransaction line N $ Received error from server: No such list"},
      {{.failure = catalogue::Failure::http500, .errorMessage = "Server down"},
       "processTransaction line N $ Received error from server: Server down"},
      // The line says what came back, not only the decoder's code.
      {{.failure = catalogue::Failure::notJson},
       "processTransaction line N $ Received error from server: The operation couldn’t be completed. The answer is "
       "not JSON (status 200, type text/html, 50 bytes: \"<html><body><h1>502 Bad Gateway</h1></body></html>\")."},
  };
  auto controller = makeController();
  ASSERT_TRUE(controller->getUser());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Drops what getUser and the earlier cases logged, so that onlyLine sees this call alone.
    crash->clear();
    server.setBehaviour("setnm", c.behaviour);
    std::vector<URLQueryItem> items = {{"nm", "name"}};
    EXPECT_TRUE(controller->processTransaction("setnm", items).isNil());
    EXPECT_EQ(onlyLine(), c.line);
  }
}

TEST_F(CatalogueTransportTest, UnreachableServerIsARequestFailure) {
  auto settings = services();
  // Relies on nothing listening on port 1 of the loopback address, so that no answer arrives at
  // all and the line reads "Request failed" instead of "Received error from server".
  settings.config.catalogueServerURL = "http://127.0.0.1:1/";
  BooksDataController controller(std::move(settings));
  std::vector<URLQueryItem> none;
  EXPECT_TRUE(controller.processTransaction("newuser", none).isNil());
  // rfind with position 0 matches at the very start or not at all, which makes this a prefix test;
  // the wording of the network error itself is left open.
  EXPECT_EQ(onlyLine().rfind("processTransaction line N $ Request failed with error: ", 0), 0u) << onlyLine();
}

TEST_F(CatalogueTransportTest, AcknowledgementIsNilWithoutErrorAndExtraHeadersAreAdded) {
  auto controller = makeController();
  ASSERT_TRUE(controller->getUser());
  std::vector<URLQueryItem> items = {{"nm", "Listener"}};
  platform::HTTPHeaders headers;
  headers.set("X-EXTRA", "one");
  EXPECT_TRUE(controller->processTransaction("setnm", items, headers).isNil());
  // This is what separates the acknowledgement from a failure, as both give nil. The log was not
  // cleared before, so getUser must have logged nothing either.
  EXPECT_TRUE(crash->lines().empty());
  auto sent = server.requests("setnm").at(0);
  EXPECT_EQ(sent.refusal, "");
  EXPECT_EQ(sent.header("X-EXTRA"), "one");
  // The caller's header is added to the builder's own fields and must not displace them.
  EXPECT_TRUE(sent.header("X-CHECKSUM"));
}

TEST_F(CatalogueTransportTest, AnswersAreReadByTheirMessage) {
  struct AnswerCase {
    std::string json;
    std::string errorDomain;  // empty: no error
    std::int64_t errorCode;
    std::string errorText;
  };
  // An "error" message supplies its own code and text. An unknown message gives -1 and is named in
  // the text, with "(null)" where there is no message, which includes an answer that is an array.
  // The last case fails earlier, in decoding, and so has another domain.
  const std::vector<AnswerCase> cases = {
      {R"({"msg":"ok"})", "", 0, ""},
      {R"({"msg":"error","error":5,"message_key":"Bad list"})", "PLParserErrorDomain", 5, "Bad list"},
      {R"({"msg":"booklisted"})", "PLParserErrorDomain", -1, "Unable to recognize JSON type booklisted"},
      {R"({"nomsg":1})", "PLParserErrorDomain", -1, "Unable to recognize JSON type (null)"},
      {R"([1,2])", "PLParserErrorDomain", -1, "Unable to recognize JSON type (null)"},
      {"<html>", "NSCocoaErrorDomain", 3840, ""},
  };
  auto controller = makeController();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A new error for each case, as the "ok" answer is expected to leave it untouched and would
    // otherwise show the previous case's values.
    platform::Error error;
    EXPECT_TRUE(controller->processResponse(platform::Data(c.json.begin(), c.json.end()), &error).isNil());
    EXPECT_EQ(error.domain, c.errorDomain);
    EXPECT_EQ(error.code, c.errorCode);
    // An empty text means that the description is not compared, as for the decoder's own error.
    if (!c.errorText.empty()) {
      EXPECT_EQ(error.localizedDescription(), c.errorText);
    }
  }
}

TEST_F(CatalogueTransportTest, UserAnswerKeepsSixtyFourBitIdentifiersAndNumericTokens) {
  struct UserCase {
    std::string json;
    std::int64_t uid;
    std::optional<std::string> token;
  };
  // 6442450943 cut to 32 bits would be 2147483647, a believable but wrong identifier; 2147483648
  // is one more than a signed 32-bit integer holds and arrives as text. A numeric token becomes
  // its digits, and a missing token is no error.
  const std::vector<UserCase> cases = {
      {R"({"msg":"user","user_key":6442450943,"token_key":"abc"})", 6442450943, "abc"},
      {R"({"msg":"user","user_key":"2147483648","token_key":12345})", 2147483648, "12345"},
      {R"({"msg":"user","user_key":7})", 7, std::nullopt},
  };
  auto controller = makeController();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    platform::Error error;
    auto user = controller->processResponse(platform::Data(c.json.begin(), c.json.end()), &error).objectAs<PLUser>();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid(), c.uid);
    EXPECT_EQ(user->token(), c.token);
    EXPECT_FALSE(error.isSet());
  }
}

TEST_F(CatalogueTransportTest, EveryGetEndpointOfTheTableIsOneTheServerKnows) {
  auto controller = makeController();
  ASSERT_TRUE(controller->getUser());
  for (const auto& endpoint : endpoints::all) {
    if (endpoint.method != CatalogueMethod::Get) continue;
    SCOPED_TRACE(endpoint.name);
    std::vector<URLQueryItem> items;
    // The values do not matter here, just that the endpoint and its item names are accepted, so
    // each item is sent as "1".
    for (std::size_t i = 0; i < endpoint.ownItemCount(); ++i) items.push_back({std::string(endpoint.ownItems[i]), "1"});
    platform::HTTPHeaders headers;
    if (!endpoint.extraHeader.empty()) headers.set(endpoint.extraHeader, "identity");
    // The result is ignored, since an endpoint may rightly answer nil; the server's record and the
    // log decide.
    controller->processTransaction(endpoint.name, items, headers);
    // The latest request is the one judged below, because getUser may already have called the same
    // endpoint.
    auto received = server.requests(std::string(endpoint.name));
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().refusal, "");
    // The log is not cleared between endpoints, so an unknown one is reported again under the
    // names that follow it.
    for (const auto& line : crash->lines()) EXPECT_EQ(line.find("Unknown endpoint"), std::string::npos) << line;
  }
}

// A catalogue server that misbehaves on purpose, behind a transport built as the controller builds it.
class HostileCatalogueTest : public CatalogueTransportTest {
 protected:
  // 65,536 bytes: ample for the short bodies used here, yet tiny beside the 200 MB answers.
  static constexpr long long kLimit = 64 * 1024;

  void SetUp() override {
    CatalogueTransportTest::SetUp();
    hostile = testsupport::LoopbackServer::startHTTP();
    elsewhere = testsupport::LoopbackServer::startHTTP();
    // The other server would give a good answer on the same path, so a redirect that was followed
    // would succeed and be counted, not fail for some unrelated reason.
    elsewhere->route("/api/getbooks", {.body = R"({"msg":"ok"})", .contentType = "application/json"});
    AppConfig config{.catalogueServerURL = hostile->baseURL() + "/", .signingKey = AppConfig::kDefaultSigningKey};
    config.answerLimit = kLimit;
    config.deadline = 1.0;
    auto user = std::make_shared<PLUser>();
    user->setUid(7);
    user->setToken("t0ken");
    // The lambda holds its own shared pointer, which keeps the user alive after SetUp returns.
    identity = std::make_unique<apptest::RequestIdentity>([user] { return user; }, "inst");
    builder = std::make_unique<RequestBuilder>(config, defaults, kTestAppVersion, *identity, *identity);
    // Stands where the import would be: it counts the answers handed on and returns them
    // unchanged. A count of 0 proves that a failed call got no further than the transport.
    transport = std::make_unique<CatalogueTransport>(*builder, [this](const platform::Value& answer, platform::Error*) {
      ++parsed;
      return answer;
    });
  }

  // One GET call; its result and the single line it logged.
  std::pair<platform::Value, std::string> get() {
    crash->clear();
    std::vector<URLQueryItem> items;
    auto result = transport->processTransaction("getbooks", items);
    return {result, onlyLine()};
  }

  // Members are destroyed in reverse order, so the transport goes before the builder it was given,
  // and the builder before the identity. Keep this order.
  std::unique_ptr<testsupport::LoopbackServer> hostile;
  std::unique_ptr<testsupport::LoopbackServer> elsewhere;
  std::unique_ptr<apptest::RequestIdentity> identity;
  std::unique_ptr<RequestBuilder> builder;
  std::unique_ptr<CatalogueTransport> transport;
  // Never reset within a test, so a check inside a loop covers the earlier cases too; each test
  // gets a new fixture and starts from 0.
  int parsed = 0;
};

TEST_F(HostileCatalogueTest, ARedirectToAnotherHostFailsWithoutSendingTheTokenOrImporting) {
  hostile->redirect("/api/getbooks", 302, elsewhere->url("/api/getbooks"));
  auto [result, line] = get();
  EXPECT_TRUE(result.isNil());
  EXPECT_EQ(parsed, 0);
  // No request at all may arrive there; one merely stripped of its token would fail this too.
  EXPECT_EQ(elsewhere->requestCount(), 0u);
  EXPECT_EQ(hostile->requests().at(0).header("X-USERTOKEN"), "t0ken");  // the catalogue itself gets it
  EXPECT_EQ(line.rfind("processTransaction line N $ Request failed with error: The catalogue redirected the request "
                       "to another server; it was not followed (status 302, ",
                       0),
            0u)
      << line;

  // The asynchronous POST fails alike.
  std::optional<platform::Error> posted;
  bool done = false;
  std::vector<URLQueryItem> items;
  auto request = builder->getPelloranRequest("getbooks", items, nullptr);
  // The completion writes to locals by reference, so the main loop has to run until it has fired
  // before they are read.
  transport->postData(platform::Data{'{', '}'}, *request, [&](std::optional<platform::Error> error) {
    posted = std::move(error);
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->code, platform::NSURLErrorBadServerResponse);
  EXPECT_EQ(elsewhere->requestCount(), 0u);
  EXPECT_EQ(parsed, 0);
}

TEST_F(HostileCatalogueTest, HugeAndDrippingAnswersFailClearlyWithinTheirLimits) {
  struct Case {
    const char* name;
    testsupport::Behaviour behaviour;
    std::string error;
  };
  // Without an announced length the limit can take effect only while bytes arrive; with one, the
  // size is known beforehand. The third body has 12 bytes, one every 2 s, against a deadline of 1
  // s.
  const std::vector<Case> cases = {
      {"200 MB, chunked", {.generatedBytes = 200u << 20, .announceLength = false}, "resource exceeds maximum size"},
      {"200 MB, announced", {.generatedBytes = 200u << 20}, "resource exceeds maximum size"},
      {"a byte every 2 s", {.body = R"({"msg":"ok"})", .trickleBytes = 1, .trickleIntervalSeconds = 2},
       "The request timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostile->route("/api/getbooks", c.behaviour);
    const auto start = std::chrono::steady_clock::now();
    auto [result, line] = get();
    // Ends at a limit (the error says which), not when the answer ends: the drip alone takes 24 s.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20);
    EXPECT_TRUE(result.isNil());
    EXPECT_EQ(line, "processTransaction line N $ Request failed with error: " + c.error);
    EXPECT_EQ(parsed, 0);
  }
  // Far less than a single 200 MB body, so the server was cut off early, with room left for bytes
  // already under way when the client stopped reading.
  EXPECT_LT(hostile->generatedBytesSent(), 64u << 20);
}

TEST_F(HostileCatalogueTest, AnswersThatAreNotJSONSayWhatCameBack) {
  struct Case {
    testsupport::Behaviour behaviour;
    std::string shown;
  };
  // At most 64 bytes of the body are quoted, then "…": the first case stops after "Welc", 64 of
  // its 106 bytes. An empty body has no quotation. Quotes, bytes that are not plain text and the
  // newline appear as \x escapes, which keeps the entry on one line.
  const std::vector<Case> cases = {
      {{.body = "<html><head><title>Sign in to the Wi-Fi</title></head><body>Welcome, please accept the terms</body>"
                "</html>",
        .contentType = "text/html"},
       "status 200, type text/html, 106 bytes: \"<html><head><title>Sign in to the Wi-Fi</title></head><body>Welc\"…"},
      {{.status = 204, .body = "", .contentType = "application/json"}, "status 204, type application/json, 0 bytes"},
      {{.body = std::string("{\"msg\":\"\xff\xfe\"}\n"), .contentType = "application/json"},
       "status 200, type application/json, 13 bytes: \"{\\x22msg\\x22:\\x22\\xff\\xfe\\x22}\\x0a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    hostile->route("/api/getbooks", c.behaviour);
    auto [result, line] = get();
    EXPECT_TRUE(result.isNil());
    // An answer did arrive, so this is logged as an error from the server, unlike the size and
    // time limits, which count as failed requests.
    EXPECT_EQ(line, "processTransaction line N $ Received error from server: The operation couldn’t be completed. "
                    "The answer is not JSON (" + c.shown + ").");
  }
}

TEST_F(HostileCatalogueTest, LimitsComeFromTheSettings) {
  // Hides the fixture's member of the same name: these are the settings' own defaults, 8,388,608
  // bytes and 60, while the request below must carry the values set in SetUp.
  AppConfig defaults;
  EXPECT_EQ(defaults.answerLimit, 8LL * 1024 * 1024);
  EXPECT_EQ(defaults.deadline, 60);
  std::vector<URLQueryItem> items;
  auto request = builder->getPelloranRequest("getbooks", items, nullptr);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->maximumResponseLength(), kLimit);
  EXPECT_EQ(request->deadlineInterval(), 1.0);
  EXPECT_FALSE(request->followsCrossOriginRedirects());
  for (const char* field : {"X-CHECKSUM", "X-USERTOKEN", "X-INSTALL"}) EXPECT_TRUE(request->isCredentialHeaderField(field));
  // Shows that the mark is given field by field and not to whatever header the builder adds.
  EXPECT_FALSE(request->isCredentialHeaderField("X-PLATFORM"));
}

}  // namespace
}  // namespace apptest
