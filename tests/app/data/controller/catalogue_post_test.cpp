// Posts to the stand-in server on loopback: the JSON body and headers it receives, the answer read and
// imported like any other, and each failure handed to the completion, with nothing logged.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/data/import/answer_import.h"
#include "app/data/wire/catalogue_transport.h"
#include "app/data/records/pl_review.h"
#include "app/data/records/pl_user.h"
#include "app/data/wire/request_builder.h"
#include "platform/coredata/errors.h"
#include "platform/foundation/json.h"
#include "platform/net/url_session.h"
#include "platform/net/url_session_configuration.h"
#include "tests/app/data/controller/import_fixture.h"
#include "tests/app/data/controller/request_identity.h"
#include "tools/catalogue-server/catalogue_server.h"

using namespace app;

namespace {

using platform::Value;

// Compared byte for byte with the body the server received, so spacing and key order count. The
// title is also looked for in the record imported from the answer.
constexpr const char* kReview =
    R"({"msg":"rev","plid":1001,"title":"Calm","reviewer":"Ann","text":"Good.","stars":4.5})";

class CataloguePostTest : public importtest::ImportTest {
 protected:
  // The builder is made last because it needs the address of the running server and an identity
  // that already exists. It is built once and serves all posts of a test, whereas post() makes a
  // new importer and transport each time.
  void SetUp() override {
    ImportTest::SetUp();
    // The stand-in server speaks plain HTTP on loopback.
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server.start();
    auto registered = server.state().registerUser();
    user->setUid(registered.uid);
    user->setToken(registered.token);
    identity = std::make_unique<apptest::RequestIdentity>([this] { return user; }, std::nullopt);
    requests = std::make_unique<RequestBuilder>(
        AppConfig{.catalogueServerURL = server.baseUrl() + "/", .signingKey = AppConfig::kDefaultSigningKey},
        controller->userDefaults(), "214", *identity, *identity);
  }
  // The transport goes before the request builder it was made with, and both before the server
  // stops. The process-wide transport security default is then restored for other tests.
  void TearDown() override {
    transport.reset();
    requests.reset();
    server.stop();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    ImportTest::TearDown();
  }

  // Posts `body` to `endpoint` and serves the main queue until the completion has run; its error.
  std::optional<platform::Error> post(const std::string& endpoint, const std::string& body) {
    importer = std::make_unique<AnswerImport>(main_, *controller);
    transport = std::make_unique<CatalogueTransport>(
        *requests, [this](const Value& answer, platform::Error* error) { return importer->parseJson(answer, error); });
    std::vector<platform::URLQueryItem> none;
    platform::Error error;
    // The body is not part of building the request: the builder signs the endpoint with no items
    // of its own, and postData adds the body afterwards.
    auto request = requests->getPelloranRequest(endpoint, none, &error);
    EXPECT_TRUE(request) << error.description();
    // Atomic because the completion may run on a thread other than the one polling. The result is
    // written before done is set, so once the loop sees true the result can be read without a
    // lock.
    std::atomic<bool> done{false};
    std::optional<platform::Error> result;
    transport->postData(platform::Data(body.begin(), body.end()), std::move(*request),
                        [&](std::optional<platform::Error> e) {
                          result = std::move(e);
                          done = true;
                        });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }, 60));
    return result;
  }

  catalogue::CatalogueServer server;
  std::shared_ptr<PLUser> user = std::make_shared<PLUser>();
  std::unique_ptr<apptest::RequestIdentity> identity;
  std::unique_ptr<RequestBuilder> requests;
  std::unique_ptr<AnswerImport> importer;
  std::unique_ptr<CatalogueTransport> transport;
};

TEST_F(CataloguePostTest, BodyGoesAsJSONAndTheAnswerIsImported) {
  // nullopt from post() means success, so an error of any kind fails here with its value printed.
  EXPECT_EQ(post("postRev", kReview), std::nullopt);
  auto sent = server.requests("postRev").at(0);
  EXPECT_EQ(sent.refusal, "");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(sent.body, kReview);
  auto reviews = fetchAll<PLReview>(*main_);
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0]->title(), "Calm");
  // The imported review is not just present but saved: the main context has nothing pending.
  EXPECT_FALSE(main_->hasChanges());

  // An acknowledgement and a history version: nil, and nothing logged.
  EXPECT_EQ(post("postlist", R"({"msg":"userlist","key":"K","pub":false,"deleted":false,"books":[1001]})"),
            std::nullopt);
  EXPECT_EQ(post("postUserHistory", R"({"msg":"histories","histories":[]})"), std::nullopt);
  // Three posts have been answered by now, yet exactly one version was reported; the review and
  // the list acknowledgement add none.
  EXPECT_EQ(controller->versions, std::vector<std::int64_t>{1});
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(CataloguePostTest, FailuresReachTheCompletionUnlogged) {
  const platform::Error diskFull(platform::NSCocoaErrorDomain, platform::NSPersistentStoreSaveError,
                                 {{platform::NSLocalizedDescriptionKey, "The disk is full."}});
  // Supplies only the domain and code that the JSON parser gives for text that is not JSON. The
  // description is spelled out in the row, since the transport adds the status, type, length and
  // body.
  platform::Error notJSON;
  platform::parseJSON("<html>", 0, &notJSON);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string domain;
    std::int64_t code;
    std::string description;
  };
  // The code shows where each error came from. An error answer keeps its own code, 7; the HTTP 500
  // row sets no code and gets 500; an unrecognised message type gets -1; a failed save passes the
  // store's error through unchanged.
  const std::vector<Case> cases = {
      {"answer is not JSON", [&] { server.setBehaviour("postRev", {.failure = catalogue::Failure::notJson}); },
       notJSON.domain, notJSON.code, "The operation couldn’t be completed. The answer is not JSON (status 200, type text/html, 50 bytes: \"<html><body><h1>502 Bad Gateway</h1></body></html>\")."},
      {"error answer",
       [&] {
         server.setBehaviour("postRev",
                             {.failure = catalogue::Failure::errorAnswer, .errorCode = 7, .errorMessage = "Too long"});
       },
       kPLParserErrorDomain, 7, "Too long"},
      {"HTTP 500 with a JSON error",
       [&] { server.setBehaviour("postRev", {.failure = catalogue::Failure::http500, .errorMessage = "Down"}); },
       kPLParserErrorDomain, 500, "Down"},
      {"unknown message",
       [&] {
         server.setBehaviour("postRev", {.failure = catalogue::Failure::rawBody, .rawBody = R"({"msg":"revs"})"});
       },
       kPLParserErrorDomain, -1, "Unable to recognize JSON type revs"},
      {"save fails", [&] { main_->persistentStoreCoordinator()->setSaveFailure(diskFull, true); }, diskFull.domain,
       diskFull.code, "The disk is full."},
  };
  // All rows use one store that is never reopened, so a review left behind by one row would also
  // fail the emptiness check of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearBehaviours();
    c.arrange();
    auto error = post("postRev", kReview);
    // Lifted before the first assertion, because ASSERT_TRUE returns from the test at once and
    // would skip it.
    main_->persistentStoreCoordinator()->setSaveFailure(std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, c.domain);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->localizedDescription(), c.description);
    EXPECT_TRUE(fetchAll<PLReview>(*main_).empty());
  }
  // Unlike a GET, which logs its failure and returns nil, a post hands the error to its caller and
  // writes nothing.
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(CataloguePostTest, ConnectionFailureGivesTheTaskError) {
  // Read while the server is still running, for the comparison request made after it stops.
  const std::string address = server.baseUrl() + "/api/postRev";
  server.setBehaviour("postRev", {.failure = catalogue::Failure::drop});
  auto dropped = post("postRev", kReview);
  ASSERT_TRUE(dropped);
  // Only the domain is fixed for a dropped connection. The refused case below can be checked by
  // code as well, because a plain request to the same address supplies it.
  EXPECT_EQ(dropped->domain, platform::NSURLErrorDomain);

  server.stop();
  platform::Error refused;
  // The return value does not matter here; the call is made only to fill refused with the
  // platform's error.
  platform::URLConnection::sendSynchronousRequest(platform::URLRequest(platform::URL::URLWithString(address)), nullptr,
                                                  &refused);
  auto error = post("postRev", kReview);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, refused.domain);
  EXPECT_EQ(error->code, refused.code);
  EXPECT_TRUE(log_->lines().empty());
}

}  // namespace
