/*
 * Exercises a data controller's transport against the fixture's HTTP server and pins what a caller
 * gets back. Most tests go through processTransaction, which answers nil both for a failure and
 * for a plain acknowledgement, so the breadcrumbs captured in `crash` are what tells the two
 * apart. Others hand bytes straight to processResponse and read its error argument. Behaviours set
 * on `server` by endpoint name shape the answers, and the requests it recorded show what was sent.
 */
#include "app/data/catalogue_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/data/catalogue_endpoints.h"
#include "app/data/pl_user.h"
#include "platform/foundation/json.h"
#include "tests/app/data/catalogue_fixture.h"

namespace apptest {
namespace {

using platform::URLQueryItem;

class CatalogueTransportTest : public CatalogueTest {
 protected:
  // Takes the error from the parser itself, so the expected breadcrumb follows the parser's
  // wording instead of a copy of it.
  static platform::Error notJsonError() {
    platform::Error error;
    platform::parseJSON("<html>", 0, &error);
    return error;
  }

  // The single breadcrumb line, with the source line number replaced by "N".
  std::string onlyLine() const {
    auto lines = crash->lines();
    // Any other count becomes text such as "(0 lines)", so the comparison fails with the count
    // shown and lines[0] is not read from an empty vector.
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
  const std::vector<FailureCase> cases = {
      {{.failure = catalogue::Failure::errorAnswer, .errorCode = 5, .errorMessage = "No such list"},
       "processTransaction line N $ Received error from server: No such list"},
      {{.failure = catalogue::Failure::http500, .errorMessage = "Server down"},
       "processTransaction line N $ Received error from server: Server down"},
      {{.failure = catalogue::Failure::notJson},
       "processTransaction line N $ Received error from server: " + notJsonError().localizedDescription()},
  };
  auto controller = makeController();
  ASSERT_TRUE(controller->getUser());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh sink for each case keeps breadcrumbs of getUser and of earlier cases out of
    // onlyLine, which reads through `crash` and expects exactly one.
    crash = std::make_shared<CapturingCrashSink>();
    DZVadizeridar::setSink(crash);
    server.setBehaviour("setnm", c.behaviour);
    std::vector<URLQueryItem> items = {{"nm", "name"}};
    EXPECT_TRUE(controller->processTransaction("setnm", items).isNil());
    EXPECT_EQ(onlyLine(), c.line);
  }
}

TEST_F(CatalogueTransportTest, UnreachableServerIsARequestFailure) {
  auto settings = services();
  // Port 1 on loopback normally has no listener, so the connection fails without leaving the
  // machine.
  settings.config.catalogueServerURL = "http://127.0.0.1:1/";
  BooksDataController controller(std::move(settings));
  std::vector<URLQueryItem> none;
  EXPECT_TRUE(controller.processTransaction("newuser", none).isNil());
  // rfind from position 0 is a prefix test; the error text after it is left open.
  EXPECT_EQ(onlyLine().rfind("processTransaction line N $ Request failed with error: ", 0), 0u) << onlyLine();
}

TEST_F(CatalogueTransportTest, AcknowledgementIsNilWithoutErrorAndExtraHeadersAreAdded) {
  auto controller = makeController();
  ASSERT_TRUE(controller->getUser());
  std::vector<URLQueryItem> items = {{"nm", "Listener"}};
  platform::HTTPHeaders headers;
  headers.set("X-EXTRA", "one");
  EXPECT_TRUE(controller->processTransaction("setnm", items, headers).isNil());
  // The nil above would look the same after a failure; the empty log shows that this one is a
  // success.
  EXPECT_TRUE(crash->lines().empty());
  auto sent = server.requests("setnm").at(0);
  EXPECT_EQ(sent.refusal, "");
  EXPECT_EQ(sent.header("X-EXTRA"), "one");
  // The extra header must come in addition to the checksum header, not in its place.
  EXPECT_TRUE(sent.header("X-CHECKSUM"));
}

TEST_F(CatalogueTransportTest, AnswersAreReadByTheirMessage) {
  struct AnswerCase {
    std::string json;
    std::string errorDomain;  // empty: no error
    std::int64_t errorCode;
    std::string errorText;
  };
  // A missing "msg" and an array both read as "(null)", while an unknown message is quoted by
  // name.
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
    platform::Error error;
    EXPECT_TRUE(controller->processResponse(platform::Data(c.json.begin(), c.json.end()), &error).isNil());
    EXPECT_EQ(error.domain, c.errorDomain);
    EXPECT_EQ(error.code, c.errorCode);
    // An empty text means the wording is not compared, as for "<html>", where domain and code
    // suffice.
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
  // Cut to 32 bits, 6442450943 would become 2147483647; 2147483648 is one past the signed 32-bit
  // maximum and comes as a string. The numeric token must read as "12345", and an absent one as no
  // value.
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
    EXPECT_TRUE(error.domain.empty());
  }
}

TEST_F(CatalogueTransportTest, EveryGetEndpointOfTheTableIsOneTheServerKnows) {
  auto controller = makeController();
  ASSERT_TRUE(controller->getUser());
  for (const auto& endpoint : endpoints::all) {
    if (endpoint.method != CatalogueMethod::Get) continue;
    SCOPED_TRACE(endpoint.name);
    std::vector<URLQueryItem> items;
    for (std::size_t i = 0; i < endpoint.ownItemCount(); ++i) items.push_back({std::string(endpoint.ownItems[i]), "1"});
    platform::HTTPHeaders headers;
    if (!endpoint.extraHeader.empty()) headers.set(endpoint.extraHeader, "identity");
    // The result is ignored because the placeholder values need not name anything real; what
    // counts is whether the server refused the request.
    controller->processTransaction(endpoint.name, items, headers);
    auto received = server.requests(std::string(endpoint.name));
    ASSERT_FALSE(received.empty());
    // back() is the request just sent, even if an earlier call had already reached this endpoint.
    EXPECT_EQ(received.back().refusal, "");
    for (const auto& line : crash->lines()) EXPECT_EQ(line.find("Unknown endpoint"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace apptest
