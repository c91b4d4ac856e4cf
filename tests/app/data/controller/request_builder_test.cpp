#include "app/data/wire/request_builder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "app/data/records/pl_user.h"
#include "platform/net/url_session.h"
#include "tests/app/data/controller/catalogue_fixture.h"
#include "tools/catalogue-server/query.h"

using namespace app;

namespace apptest {
namespace {

using platform::URLQueryItem;

// The items a request was signed over, read back from its URL by the server's own decoder.
std::vector<catalogue::QueryItem> itemsOf(const platform::URLRequest& request) {
  return catalogue::decodeQuery(request.URL()->query().value_or("")).value();
}

std::vector<std::string> itemNames(const platform::URLRequest& request) {
  std::vector<std::string> names;
  for (const auto& item : itemsOf(request)) names.push_back(item.name);
  return names;
}

std::vector<std::string> headerNames(const platform::URLRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.allHTTPHeaderFields().fields()) names.push_back(name);
  return names;
}

// Sends the request as built and answers whether the server's checks accepted it.
bool serverAccepts(catalogue::CatalogueServer& server, const platform::URLRequest& request) {
  platform::Error error;
  platform::URLConnection::sendSynchronousRequest(request, nullptr, &error);
  for (const auto& received : server.requests()) {
    if (received.rawQuery == request.URL()->query()) return received.refusal.empty();
  }
  return false;
}

// Sends nothing itself: it reads the record left by an earlier send, so call serverAccepts first.
std::string refusalOf(catalogue::CatalogueServer& server, const platform::URLRequest& request) {
  for (const auto& received : server.requests()) {
    if (received.rawQuery == request.URL()->query()) return received.refusal;
  }
  return "(not received)";
}

std::vector<URLQueryItem> page() { return {{"limit", "40"}, {"offset", "0"}}; }

class RequestBuilderTest : public CatalogueTest {};

TEST_F(RequestBuilderTest, FirstRequestOfAFreshInstallationRegistersAndEveryRequestPassesTheChecks) {
  // Nothing registers explicitly: the first transaction finds no user and sends newuser ahead of
  // itself, and the second reuses that user. Two transactions therefore make three requests.
  auto controller = makeController();
  controller->processTransaction("getrecs", page());
  controller->processTransaction("newbooks", page());

  auto received = server.requests();
  ASSERT_EQ(received.size(), 3u) << ::testing::PrintToString(crash->lines());
  EXPECT_EQ(received[0].endpoint, "newuser");
  EXPECT_EQ(received[0].item("user"), nullptr);
  EXPECT_FALSE(received[0].header("X-USERTOKEN"));
  EXPECT_EQ(received[1].endpoint, "getrecs");
  EXPECT_EQ(received[2].endpoint, "newbooks");
  auto users = server.state().users();
  ASSERT_EQ(users.size(), 1u);
  for (const auto& request : received) {
    EXPECT_EQ(request.refusal, "") << request.endpoint;
    EXPECT_EQ(request.header("X-PLATFORM"), "ios");
    EXPECT_EQ(request.header("X-APP-VERSION"), kTestAppVersion);
  }
  // The identifier is above 2^31 and goes back to the server unchanged.
  EXPECT_GT(users[0].uid, INT32_MAX);
  EXPECT_EQ(received[1].item("user")->value, std::to_string(users[0].uid));
  EXPECT_EQ(received[1].header("X-USERTOKEN"), users[0].token);
}

// One combination of settings and the names expected from it. No value in languages means the
// setting is removed, while an empty list is stored as such; the cases expect both to leave the
// languages item out.
struct OrderCase {
  bool familyFriendly;
  std::optional<std::vector<std::string>> languages;
  // Cannot go back to false within one run, because the lookup is answered once for the shared
  // controller; cases without an installation must come first.
  bool installationKnown;
  std::vector<std::string> items;
  std::vector<std::string> headers;
};

TEST_F(RequestBuilderTest, CommonItemsAndHeadersComeInTheirOrder) {
  const std::vector<OrderCase> cases = {
      {false, std::nullopt, false, {"limit", "offset", "timestamp", "user"},
       {"X-CHECKSUM", "X-USERTOKEN", "X-PLATFORM", "X-APP-VERSION"}},
      {true, std::vector<std::string>{}, false, {"limit", "offset", "ff", "timestamp", "user"},
       {"X-CHECKSUM", "X-USERTOKEN", "X-PLATFORM", "X-APP-VERSION"}},
      {false, std::vector<std::string>{"en", "de"}, true, {"limit", "offset", "languages", "timestamp", "user"},
       {"X-CHECKSUM", "X-USERTOKEN", "X-PLATFORM", "X-APP-VERSION", "X-INSTALL"}},
      {true, std::vector<std::string>{"fr"}, true, {"limit", "offset", "languages", "ff", "timestamp", "user"},
       {"X-CHECKSUM", "X-USERTOKEN", "X-PLATFORM", "X-APP-VERSION", "X-INSTALL"}},
  };
  auto controller = makeController();
  ASSERT_TRUE(installations->asked());
  bool installationKnown = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ff " << c.familyFriendly << ", install " << c.installationKnown);
    // The same controller serves all the cases, so these settings have to take effect at the next
    // request, not just at construction.
    defaults->setBool(c.familyFriendly, "famfriendly");
    if (c.languages) {
      platform::Array languages(c.languages->begin(), c.languages->end());
      defaults->setObject(languages, "languages");
    } else {
      defaults->removeObjectForKey("languages");
    }
    if (c.installationKnown && !installationKnown) {
      installations->answer("install-7");
      // The answer reaches the controller through the main loop; a request built before that would
      // lack X-INSTALL.
      ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return controller->instanceId().has_value(); }));
      installationKnown = true;
    }
    platform::Error error;
    auto request = controller->getPelloranRequest("getrecs", page(), &error);
    ASSERT_TRUE(request);
    EXPECT_EQ(itemNames(*request), c.items);
    EXPECT_EQ(headerNames(*request), c.headers);
    if (c.languages && !c.languages->empty()) {
      // Only the first language is looked for, right after the equals sign, so the separator
      // between languages is not pinned here.
      EXPECT_NE(request->URL()->query()->find("languages=" + (*c.languages)[0]), std::string::npos);
    }
    if (c.installationKnown) {
      EXPECT_EQ(request->valueForHTTPHeaderField("X-INSTALL"), "install-7");
    }
    EXPECT_EQ(request->URL()->path(), "/api/getrecs");
    // The cases differ in their items, so their queries differ too and the record found belongs to
    // this case.
    EXPECT_TRUE(serverAccepts(server, *request));
    // The common items come back in the request, after the caller's own.
    EXPECT_EQ(itemsOf(*request).size(), c.items.size());
  }
}

TEST_F(RequestBuilderTest, FailedInstallationLookupLeavesTheHeaderOutAndIsLogged) {
  auto controller = makeController();
  installations->answer(std::nullopt, platform::Error("com.didezidi.installations", 3,
                                                      {{platform::NSLocalizedDescriptionKey, "No network"}}));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !crash->lines().empty(); }));
  EXPECT_EQ(crash->lines()[0], "Error retrieving DideZidi instance ID: No network");
  auto request = controller->getPelloranRequest("getrecs", page(), nullptr);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->valueForHTTPHeaderField("X-INSTALL"));
}

TEST_F(RequestBuilderTest, NewUserRequestCarriesNeitherUserNorToken) {
  auto controller = makeController();
  auto request = controller->getPelloranRequest("newuser", {}, nullptr);
  ASSERT_TRUE(request);
  // The ff item is present although this test sets nothing: the fixture starts with the setting
  // on.
  EXPECT_EQ(itemNames(*request), (std::vector<std::string>{"ff", "timestamp"}));
  EXPECT_FALSE(request->valueForHTTPHeaderField("X-USERTOKEN"));
  EXPECT_EQ(requestCount("newuser"), 0u);  // building does not register
  EXPECT_TRUE(serverAccepts(server, *request));
}

TEST_F(RequestBuilderTest, TimestampIsWallClockMilliseconds) {
  // The fraction tells truncation from rounding: 1700000000.987654 s is 1700000000987.654 ms,
  // which must give 987 at the end and not 988.
  environment_.setClock(std::make_shared<platform::ManualClock>(1'700'000'000.987654));
  auto controller = makeController();
  auto request = controller->getPelloranRequest("newuser", {}, nullptr);
  ASSERT_TRUE(request);
  const auto items = itemsOf(*request);
  EXPECT_EQ(items.back().name, "timestamp");
  EXPECT_EQ(items.back().value, "1700000000987");
}

TEST_F(RequestBuilderTest, WithoutAUserNoRequestIsBuilt) {
  auto clock = std::make_shared<platform::ManualClock>();
  environment_.setClock(clock);
  // Registration is answered with an error, so the controller has no user to put into a getrecs
  // request.
  server.setBehaviour("newuser", {.failure = catalogue::Failure::errorAnswer});
  auto controller = makeController();
  platform::Error error;
  EXPECT_FALSE(controller->getPelloranRequest("getrecs", page(), &error));
  EXPECT_EQ(error.domain, "BooksDataControllerErrorDomain");
  EXPECT_EQ(error.code, -1);
  EXPECT_EQ(error.localizedDescription(), "Unable to create session.");

  clock->advance(20);  // past the registration guard, so the next request tries again at once
  EXPECT_TRUE(controller->processTransaction("getrecs", page()).isNil());
  // The logged line has a part before " $ " that this test does not fix, so the comparison starts
  // at that separator.
  EXPECT_EQ(crash->lines().back().substr(crash->lines().back().find(" $ ")),
            " $ Request failed with error: Unable to create session.");
  // One registration attempt for each of the two calls; getrecs itself never leaves the device.
  EXPECT_EQ(requestCount("newuser"), 2u);
  EXPECT_EQ(requestCount("getrecs"), 0u);
}

TEST_F(RequestBuilderTest, FirstHistoryPageSendsABarePage) {
  auto controller = makeController();
  // An item without a value is written as its bare name, "page" with no equals sign, and decodes
  // to no value rather than to an empty one.
  controller->processTransaction("getUserHistory", {{"ver", "0"}, {"page", std::nullopt}});
  auto received = server.requests("getUserHistory");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].refusal, "");
  ASSERT_NE(received[0].item("page"), nullptr);
  EXPECT_EQ(received[0].item("page")->value, std::nullopt);
  EXPECT_NE(received[0].rawQuery.find("ver=0&page&"), std::string::npos);
}

TEST_F(RequestBuilderTest, TypedTextStaysInsideItsItem) {
  auto controller = makeController();
  ASSERT_TRUE(controller->getUser());
  const std::string uid = std::to_string(server.state().users()[0].uid);
  // Unescaped, the first text would add a second user item and cut the query off at "#", and a
  // plus sign could be read as a space.
  for (const std::string text : {"x&user=9#", "a+b=c", "100% & more"}) {
    controller->processTransaction("search", {{"limit", "40"}, {"offset", "0"}, {"query", text}});
    auto received = server.requests("search").back();
    EXPECT_EQ(received.refusal, "");
    // Three items from the caller plus ff, timestamp and user; a seventh would mean that typed
    // text had split.
    ASSERT_EQ(received.items.size(), 6u) << received.rawQuery;
    EXPECT_EQ(received.item("query")->value, text);
    EXPECT_EQ(received.item("user")->value, uid);
  }
}

std::array<unsigned char, 16> md5(const std::string& bytes) {
  std::array<unsigned char, 16> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

TEST_F(RequestBuilderTest, ChecksumDropsLeadingZeros) {
  auto controller = makeController();
  auto user = controller->getUser();
  ASSERT_TRUE(user);
  // A known timestamp whose query, for the stand-in server's first user, has a digest starting
  // 0x00 0x0a (found once by searching; checked here so that a change of key or user shows).
  const std::string key = AppConfig::kDefaultSigningKey;
  // The timestamp below was found for this very user id; with another one the digest would not
  // start with the zeros needed.
  ASSERT_EQ(user->uid(), catalogue::CatalogueState::kDefaultFirstUserId);
  const std::optional<std::int64_t> found = 1'700'000'059'481;
  // The signed text is the query in its sent order with the key appended directly, without a
  // separator.
  auto digest = md5("limit=40&offset=0&ff=t&timestamp=" + std::to_string(*found) + "&user=" +
                    std::to_string(user->uid()) + key);
  ASSERT_EQ(digest[0], 0x00);
  ASSERT_EQ(digest[1], 0x0a);
  // Half a millisecond is added so that the division and the conversion back to whole milliseconds
  // cannot land on the one before.
  environment_.setClock(std::make_shared<platform::ManualClock>((static_cast<double>(*found) + 0.5) / 1000));

  auto request = controller->getPelloranRequest("getrecs", page(), nullptr);
  ASSERT_TRUE(request);
  ASSERT_EQ(itemsOf(*request)[3].value, std::to_string(*found));
  auto checksum = request->valueForHTTPHeaderField("X-CHECKSUM").value_or("");
  // An MD5 digest has 32 hex digits. This one starts "000a", so dropping its three leading zeros
  // leaves 29 digits beginning with "a"; dropping whole zero bytes only would leave 30.
  EXPECT_EQ(checksum.size(), 29u);
  EXPECT_EQ(checksum[0], 'a');
  EXPECT_TRUE(serverAccepts(server, *request));

  // The server recomputes it from the query it receives: another item order fails.
  platform::URLRequest reordered = *request;
  std::string query = *request->URL()->query();
  // Only limit and offset change places; everything from "&ff=" on is kept, so the order alone
  // accounts for the refusal.
  std::string swapped = "offset=0&limit=40" + query.substr(query.find("&ff="));
  reordered.setURL(platform::URL::URLWithString(server.baseUrl() + "/api/getrecs?" + swapped));
  EXPECT_FALSE(serverAccepts(server, reordered));
  EXPECT_EQ(refusalOf(server, reordered), "Invalid checksum");
}

}  // namespace
}  // namespace apptest
