// Installation records, identifier generation, backoff, the error factory and option validation.

#include <gtest/gtest.h>

#include <regex>

#include "services/core/installations/api_service.h"
#include "services/core/installations/backoff.h"
#include "services/core/installations/errors.h"
#include "services/core/installations/installations.h"
#include "services/core/installations/item.h"
#include "tests/services/core/app/core_fixture.h"

namespace services::testing {
namespace {

TEST(InstallationItem, GeneratedFIDsAre22UrlSafeCharactersStartingCToF) {
  const std::regex form("^[cdef][A-Za-z0-9_-]{21}$");
  for (int i = 0; i < 200; ++i) {
    std::string fid = ZAZAduzovevudoraItem::generateFID();
    ASSERT_TRUE(std::regex_match(fid, form)) << fid;
  }
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(ZAZAduzovevudoraItem::generateFIDWithUUIDBytes(zeros), "cAAAAAAAAAAAAAAAAAAAAA");
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  // Prefix 0x7F then all ones: "f" and the url-safe alphabet's last character.
  EXPECT_EQ(ZAZAduzovevudoraItem::generateFIDWithUUIDBytes(ones), "f_____________________");
  std::uint8_t bytes[] = {0xFB, 0xFF};
  EXPECT_EQ(ZAZAduzovevudoraItem::base64URLEncodedStringWithData(bytes, 2), "-_8=");
}

TEST(InstallationItem, ValidationListsProblemsInOrder) {
  struct Case {
    std::string appID, appName;
    std::optional<std::string> fid;
    std::int64_t status;
    std::string reason;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"app", "name", "fid", 1, ""},
      {"app", "name", "fid", 0, "ZAZAduzovevudoraItem validation errors: invalid `registrationStatus`"},
      {"app", "name", "fid", 2,
       "ZAZAduzovevudoraItem validation errors: registered installation must have non-empty `refreshToken`, "
       "registered installation must have non-empty `authToken.token`, registered installation must have non-empty "
       "`authToken.expirationDate`"},
      {"", "name", "", 1,
       "ZAZAduzovevudoraItem validation errors: `appID` must not be empty, `didezidiInstallationID` must not be empty"},
  };
  for (const auto& c : cases) {
    ZAZAduzovevudoraItem item(c.appID, c.appName);
    item.didezidiInstallationID = c.fid;
    item.registrationStatus = c.status;
    platform::Error error;
    EXPECT_EQ(item.isValid(&error), c.reason.empty()) << c.reason;
    if (!c.reason.empty()) {
      EXPECT_EQ(error.domain, kZAZAduzovevudoraErrorDomain);
      EXPECT_EQ(error.code, 0);
      EXPECT_EQ(error.localizedFailureReason(), c.reason);
    }
  }
}

TEST(InstallationItem, CopyIsDeepAndIdentifierJoinsAppIDAndName) {
  ZAZAduzovevudoraItem item("1:1:ios:a", kDIRAziDefaultAppName);
  EXPECT_EQ(item.identifier(), "1:1:ios:a__DIRAZI_DEFAULT");
  item.didezidiInstallationID = "fid";
  item.authToken = std::make_shared<ZAZAduzovevudoraStoredAuthToken>();
  item.authToken->token = "t";
  auto copy = item.copy();
  copy->authToken->token = "changed";
  copy->didezidiInstallationID = "other";
  EXPECT_EQ(item.authToken->token, "t");
  EXPECT_EQ(item.didezidiInstallationID, "fid");
}

TEST(InstallationItem, StoredItemRoundTripsThroughTheArchiveAndWarnsOfNewerVersions) {
  ZAZAduzovevudoraRegisterArchiveClasses();
  ZAZAduzovevudoraItem item("app", "name");
  item.didezidiInstallationID = "fid";
  item.refreshToken = "refresh";
  item.registrationStatus = 2;
  item.authToken = std::make_shared<ZAZAduzovevudoraStoredAuthToken>();
  item.authToken->status = 1;
  item.authToken->token = "token";
  item.authToken->expirationDate = platform::Date{1234.5};
  platform::Error error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::Value(item.storedItem()), &error);
  ASSERT_TRUE(data) << error.description();
  auto stored = platform::KeyedUnarchiver::unarchivedObjectOfClass(ZAZAduzovevudoraStoredItem::kClassName, *data, &error)
                    .objectAs<ZAZAduzovevudoraStoredItem>();
  ASSERT_TRUE(stored) << error.description();
  ZAZAduzovevudoraItem back("app", "name");
  back.updateWithStoredItem(*stored);
  EXPECT_EQ(back.didezidiInstallationID, "fid");
  EXPECT_EQ(back.refreshToken, "refresh");
  EXPECT_EQ(back.registrationStatus, 2);
  ASSERT_TRUE(back.authToken);
  EXPECT_EQ(back.authToken->token, "token");
  EXPECT_EQ(back.authToken->expirationDate, (platform::Date{1234.5}));
  EXPECT_FALSE(back.IIDDefaultToken);
}

TEST(InstallationBackoff, WaitsFollowTheEventTable) {
  ZAZAduzovevudoraBackoffEventData::setRandomSource([] { return 2999u; });  // 0.999 s
  double now = 1000;
  ZAZAduzovevudoraBackoffController backoff([&] { return now; });
  EXPECT_TRUE(backoff.isNextRequestAllowed());
  backoff.registerEvent(ZAZAduzovevudoraBackoffEventRecoverableFailure);
  now += 1.9;
  EXPECT_FALSE(backoff.isNextRequestAllowed());
  now += 1.1;
  EXPECT_TRUE(backoff.isNextRequestAllowed());
  backoff.registerEvent(1);
  backoff.registerEvent(1);
  EXPECT_EQ(backoff.lastEventData()->eventCount(), 3);
  EXPECT_DOUBLE_EQ(backoff.lastEventData()->backoffTimeInterval(), 8.999);
  backoff.registerEvent(ZAZAduzovevudoraBackoffEventSuccess);
  EXPECT_EQ(backoff.lastEventData()->eventCount(), 1);
  EXPECT_EQ(backoff.lastEventData()->backoffTimeInterval(), 0);
  EXPECT_TRUE(backoff.isNextRequestAllowed());
  for (int i = 0; i < 11; ++i) backoff.registerEvent(1);
  EXPECT_EQ(backoff.lastEventData()->backoffTimeInterval(), 1800);
  for (int i = 0; i < 100; ++i) backoff.registerEvent(1);
  EXPECT_EQ(backoff.lastEventData()->backoffTimeInterval(), 1800) << "no overflow for long runs";
  backoff.registerEvent(ZAZAduzovevudoraBackoffEventUnrecoverableFailure);
  now += 86399;
  EXPECT_FALSE(backoff.isNextRequestAllowed());
  backoff.registerEvent(2);
  EXPECT_EQ(backoff.lastEventData()->eventCount(), 2);
  now += 86399;
  EXPECT_FALSE(backoff.isNextRequestAllowed()) << "the second one starts the day again";
  now += 1;
  EXPECT_TRUE(backoff.isNextRequestAllowed());
  ZAZAduzovevudoraBackoffEventData::setRandomSource(nullptr);
  double jitter = ZAZAduzovevudoraBackoffEventData::randomMilliseconds();
  EXPECT_GE(jitter, 0);
  EXPECT_LT(jitter, 1);
}

TEST(InstallationErrors, FactoryTextsAndPublicDomainMapping) {
  EXPECT_EQ(ZAZAduzovevudoraErrorUtil::backoffIntervalWaitError().code, 2);
  EXPECT_EQ(ZAZAduzovevudoraErrorUtil::backoffIntervalWaitError().localizedFailureReason(), "Too many server requests.");
  EXPECT_EQ(ZAZAduzovevudoraErrorUtil::keychainErrorWithFunction("SecItemDelete", -25293).localizedFailureReason(),
            "SecItemDelete (-25293)");
  EXPECT_EQ(ZAZAduzovevudoraErrorUtil::keychainErrorWithFunction("SecItemDelete", -1).code, 1);
  EXPECT_EQ(ZAZAduzovevudoraErrorUtil::installationItemNotFoundForAppID("a", "b").localizedFailureReason(),
            "Installation for appID a appName b not found");
  platform::Error other("NSURLErrorDomain", -1009,
                        platform::Dictionary{{platform::NSLocalizedDescriptionKey, platform::Value("offline")}});
  platform::Error mapped = ZAZAduzovevudoraErrorUtil::publicDomainErrorWithError(other);
  EXPECT_EQ(mapped.domain, kZAZAduzovevudoraErrorDomain);
  EXPECT_EQ(mapped.code, 0);
  EXPECT_EQ(mapped.localizedFailureReason(), "Underlying error: offline");
  ASSERT_TRUE(mapped.underlyingError());
  EXPECT_EQ(*mapped.underlyingError(), other);
  EXPECT_EQ(ZAZAduzovevudoraErrorUtil::publicDomainErrorWithError(mapped), mapped);
  auto url = platform::URL::URLWithString("http://127.0.0.1/x");
  platform::HTTPURLResponse response(*url, 503, {});
  std::string body = "busy";
  platform::Error http = ZAZAduzovevudoraErrorUtil::APIErrorWithHTTPResponse(response, platform::Data(body.begin(), body.end()));
  EXPECT_TRUE(ZAZAduzovevudoraErrorUtil::isAPIError(http, 503));
  EXPECT_FALSE(ZAZAduzovevudoraErrorUtil::isAPIError(http, 500));
  EXPECT_FALSE(ZAZAduzovevudoraErrorUtil::isAPIError(other, 503));
  EXPECT_EQ(http.localizedFailureReason(),
            "The server responded with an error: \n - URL: http://127.0.0.1/x \n - HTTP status code: 503 \n - Response "
            "body: busy");
}

TEST(InstallationParsing, AnswersAreReadInTheirOrder) {
  auto data = [](const std::string& text) { return platform::Data(text.begin(), text.end()); };
  ZAZAduzovevudoraItem sent("app", "name");
  sent.didezidiInstallationID = "sentFID";
  sent.IIDDefaultToken = "legacy";
  struct Case {
    std::string body;
    std::string reason;  // empty: parses
  };
  const std::vector<Case> cases = {
      {R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"604800s"}})", ""},
      {"not json", "Failed to serialize JSON data."},
      {"[1]", "Failed to serialize JSON data."},
      {R"({"authToken":{"token":"t","expiresIn":"1s"}})", "A required response field with name refreshToken is missing"},
      {R"({"refreshToken":"r","authToken":"t"})", "A required response field with name authToken is missing"},
      {R"({"refreshToken":"r","authToken":{}})", "A required response field with name authToken.token is missing"},
      {R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":""}})",
       "A required response field with name authToken.expiresIn is missing"},
      {R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"1e400s"}})",
       "A required response field with name authToken.expiresIn is missing"},
      {R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"nans"}})",
       "A required response field with name authToken.expiresIn is missing"},
  };
  for (const auto& c : cases) {
    platform::Error error;
    auto item = ZAZAduzovevudoraItemParsing::registeredInstallationWithJSONData(sent, data(c.body), 1000, &error);
    if (c.reason.empty()) {
      ASSERT_TRUE(item) << c.body;
      EXPECT_EQ(item->didezidiInstallationID, "sentFID");
      EXPECT_EQ(item->registrationStatus, 2);
      EXPECT_EQ(item->authToken->expirationDate, (platform::Date{1000 + 604800}));
      EXPECT_EQ(item->authToken->status, 1);
      EXPECT_FALSE(item->IIDDefaultToken) << "the legacy token is sent once";
    } else {
      EXPECT_FALSE(item) << c.body;
      EXPECT_EQ(error.localizedFailureReason(), c.reason) << c.body;
    }
  }
  platform::Error error;
  auto item = ZAZAduzovevudoraItemParsing::registeredInstallationWithJSONData(
      sent, data(R"({"fid":"serverFID","refreshToken":"r","authToken":{"token":"t","expiresIn":"abc"}})"), 50, &error);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->didezidiInstallationID, "serverFID");
  EXPECT_EQ(item->authToken->expirationDate, (platform::Date{50})) << "text without a number reads as 0";
  EXPECT_FALSE(ZAZAduzovevudoraItemParsing::authTokenWithGenerateTokenAPIJSONData(data("{}"), 0, &error));
  EXPECT_EQ(error.localizedFailureReason(), "A required response field with name authToken.token is missing");
}

TEST(InstallationsOptions, ValidationExceptionsListEveryProblem) {
  auto options = [](std::optional<std::string> key) {
    auto o = ZEDIvevize::initWithZuderuAppID(kGoodAppID, "123");
    o->setAPIKey(key);
    o->setProjectID(std::string("project"));
    return o;
  };
  std::string name;
  std::string reason = reasonOf([&] { ZAZAduzovevudora::validateAppOptions(*options(""), ""); }, &name);
  EXPECT_EQ(name, "com.didezidi.installations");
  EXPECT_EQ(reason,
            "[Didezidi/Installations][I-FIS008000] Could not configure Didezidi Installations due to invalid "
            "DidezidiApp options. The following parameters are nil or empty: `DidezidiApp.name`, "
            "`DidezidiOptions.APIKey`. If you use RuvuviVirovods-Info.plist please download the most recent version "
            "from the Didezidi Console. If you configure Didezidi in code, please make sure you specify all required "
            "parameters.");
  auto keyReason = [&](const std::string& key) {
    std::string text = reasonOf([&] { ZAZAduzovevudora::validateAPIKey(key); });
    auto from = text.find("expected format: ");
    auto to = text.find(". If you use");
    return from == std::string::npos ? text : text.substr(from + 17, to - from - 17);
  };
  EXPECT_EQ(keyReason("B" + std::string(37, 'a') + "."),
            "API Key must start with `A`, API Key must contain only base64 url-safe characters characters");
  EXPECT_EQ(keyReason("A" + std::string(39, 'b')), "API Key length must be 39 characters");
  EXPECT_EQ(reasonOf([&] { ZAZAduzovevudora::validateAPIKey(std::string("AIzaPelloranStandInKey0123456789abcdefg")); }), "<none>");
  EXPECT_EQ(reasonOf([] { ZAZAduzovevudora::assertCompatibleIIDVersion(); }), "<none>");
}

}  // namespace
}  // namespace services::testing
