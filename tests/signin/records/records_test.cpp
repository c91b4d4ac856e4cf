// The user, profile and token records: id-token decoding, keyed archiving with the record keys, the
// managed-device parameters from the device facts, one token request for concurrent refreshes against
// the stand-in provider, the 60-s rule, and a managed-device token error shown and reported as -6.

#include "platform/dispatch/clock.h"
#include "platform/system/device.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/view_controller.h"
#include "signin/emm/emm_error_handler.h"
#include "signin/records/records.h"
#include "tests/signin/oauth/oauth_fixture.h"
#include "tests/support/test_environment.h"

namespace signin::testing {
namespace {

using platform::Dictionary;
using platform::Value;

// Follows a token response through the records: the response fills an OAuth authentication, from
// which the authentication and user records are made, then archived, refreshed or reported as
// failed. The first tests work on values alone; the later ones send token requests to the test
// provider and run the main loop until a handler has answered. Device facts and the clock are
// shared by the whole process, so tests that depend on them set them first. This helper builds the
// id-token parts in the URL-safe base64 alphabet without "=" padding.
std::string b64url(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int value = 0, bits = 0;
  for (unsigned char c : text) {
    value = (value << 8) | c;
    bits += 8;
    // Six bits are taken from the top as soon as they are there, which leaves 0, 2 or 4 waiting.
    // For "h" (binary 01101000) the first six give 26, "a", and two zero bits remain.
    while (bits >= 6) {
      out += alphabet[(value >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // The waiting bits are filled up with zeros on the right to make a last character: "h" ends as
  // "aA".
  if (bits > 0) out += alphabet[(value << (6 - bits)) & 63];
  return out;
}

TEST(SignInRecords, IdTokenDecoding) {
  const std::string claims = b64url(R"({"sub":"1001","email":"ada@example.org","exp":1700000000})");
  struct Row {
    std::string token;
    bool decodes;
  };
  // A token needs exactly three parts, and the middle one must decode to a JSON object; an array
  // or plain text is refused. The signature "s" passes, so decoding does not verify it.
  for (const Row& row : {Row{"h." + claims + ".s", true}, Row{"h." + claims, false}, Row{"h." + claims + ".s.x", false},
                         Row{"h..s", false}, Row{"h.%%%%.s", false}, Row{"h." + b64url("[1,2]") + ".s", false},
                         Row{"h." + b64url("not json") + ".s", false}, Row{"", false}}) {
    auto decoded = SGNAuthentication::decodedIdTokenFromString(row.token);
    EXPECT_EQ(decoded.has_value(), row.decodes) << row.token;
    if (decoded) {
      EXPECT_EQ(decoded->get("email"), Value("ada@example.org"));
    }
  }
  EXPECT_EQ(SGNAuthentication::dateWithNumber(Value(1700000000)), 1700000000.0);
  // A missing number gives no date, not the date of second 0.
  EXPECT_FALSE(SGNAuthentication::dateWithNumber(Value()));
}

TEST(SignInRecords, ArchiveRoundTripKeepsTheArchivedFieldsOnly) {
  // Comes first because the archive is read back below by the names of the record classes.
  registerSignInRecordClasses();
  auto auth = SGNOAuth2Authentication::create();
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", "AT"},
                                                {"refresh_token", "RT"},
                                                {"expires_in", 3600},
                                                {"id_token", "h.x.s"},
                                                {"scope", "  email  profile openid "},
                                                {"server_code", "4/srv"},
                                                {"userID", "1001"},
                                                {"email", "ada@example.org"}});
  auth->setClientID(std::string("client.apps"));
  auth->setProperty("name", Value("Ada Reader"));
  auth->setProperty("givenName", Value("Ada"));
  auth->setProperty("familyName", Value("Reader"));
  auth->setProperty("picture", Value("https://lh3.pelloranusercontent.example/a=s96-c"));
  auth->setProperty("hostedDomain", Value("example.org"));
  // Differs from the access token's end, which comes from "expires_in", so a mix-up of the two
  // dates would show.
  auth->setProperty("idTokenExp", Value(1700003600));
  auto user = SGNZuderuUser::initWithAuthentication(auth, {"email", "profile"});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->grantedScopes(), (std::vector<std::string>{"email", "profile", "openid"}));
  EXPECT_EQ(user->serverAuthCode(), "4/srv");
  EXPECT_EQ(user->hostedDomain(), "example.org");
  EXPECT_EQ(user->profile()->givenName(), "Ada");
  EXPECT_EQ(user->authentication()->idToken(), "h.x.s");
  EXPECT_EQ(user->authentication()->idTokenExpirationDate(), 1700003600.0);
  // The picture's own "s96-c" is replaced as a whole by the requested size, not added to.
  EXPECT_EQ(user->profile()->imageURLWithDimension(120)->absoluteString(), "https://lh3.pelloranusercontent.example/a=s120");

  platform::Error error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(Value(std::static_pointer_cast<platform::Object>(user)), &error);
  ASSERT_TRUE(data) << error.description();
  const std::string bytes(data->begin(), data->end());
  EXPECT_NE(bytes.find("accessibleToken"), std::string::npos) << "the access token's archive key";
  EXPECT_EQ(bytes.find("givenName"), std::string::npos);

  // The list names the value types of the fields as well as the three record classes, since the
  // unarchiver accepts only classes it is given.
  auto restored = platform::KeyedUnarchiver::unarchivedObjectOfClasses(
                      {"SGNZuderuUser", "SGNProfileData", "SGNAuthentication", platform::kArchiveClassString,
                       platform::kArchiveClassArray, platform::kArchiveClassDate, platform::kArchiveClassNumber},
                      *data, &error)
                      .objectAs<SGNZuderuUser>();
  ASSERT_TRUE(restored) << error.description();
  EXPECT_EQ(restored->userID(), "1001");
  EXPECT_EQ(restored->profile()->email(), "ada@example.org");
  EXPECT_EQ(restored->profile()->name(), "Ada Reader");
  EXPECT_TRUE(restored->profile()->hasImage());
  // The given and family names were set on the user but are not written to the archive, so they
  // are gone after reading; the full name stays.
  EXPECT_FALSE(restored->profile()->givenName());
  EXPECT_FALSE(restored->profile()->familyName());
  EXPECT_EQ(restored->authentication()->accessToken(), "AT");
  EXPECT_EQ(restored->authentication()->refreshToken(), "RT");
  EXPECT_EQ(restored->authentication()->clientID(), "client.apps");
  ASSERT_TRUE(restored->authentication()->accessTokenExpirationDate());
  // Compared with a millisecond's tolerance, because the date has been through the archive's own
  // number form.
  EXPECT_NEAR(*restored->authentication()->accessTokenExpirationDate(), *auth->expirationDate(), 1e-3);
  EXPECT_EQ(restored->accessibleScopes(), (std::vector<std::string>{"email", "profile"}));
  EXPECT_EQ(restored->grantedScopes(), user->grantedScopes());
  EXPECT_EQ(restored->serverAuthCode(), "4/srv");
  // A description may end up in a log, so the access token must not appear in it.
  EXPECT_EQ(restored->authentication()->description().find("AT"), std::string::npos);
}

TEST(SignInRecords, ManagedDeviceParametersFromTheDeviceFacts) {
  testsupport::TestEnvironment environment;
  environment.useTemporaryContainer();  // the passcode facts go through the keychain
  auto device = platform::DeviceInfo::current();
  device.systemName = "iPhone OS";
  device.systemVersion = "16.2";
  environment.setDevice(device);
  // With no parameters and no managed-device support the answer is nothing at all, not an empty
  // dictionary, even though the passcode facts are asked for.
  EXPECT_EQ(SGNAuthentication::parametersWithParameters(std::nullopt, std::nullopt, true), std::nullopt);
  auto parameters = SGNAuthentication::parametersWithParameters(Dictionary{{"audience", "x"}}, std::string("1"), false);
  ASSERT_TRUE(parameters);
  EXPECT_EQ(parameters->get("emm_support"), Value("1"));
  // "iPhone OS" is sent as "iOS"; another system name, as further down, is sent unchanged with the
  // version after it.
  EXPECT_EQ(parameters->get("device_os"), Value("iOS 16.2"));
  EXPECT_EQ(parameters->get("audience"), Value("x"));
  // The last argument was false, so the passcode facts are left out although support is on.
  EXPECT_FALSE(parameters->contains("emm_passcode_info"));

  device.systemName = "Pelloran OS";
  environment.setDevice(device);
  // Values kept from an earlier request may be out of date, so the device's system and passcode
  // state are read again and replace them.
  auto updated = SGNAuthentication::updatedEMMParametersWithParameters(
      Dictionary{{"emm_support", "2"}, {"emm_passcode_info", "old"}, {"device_os", "stale"}});
  EXPECT_EQ(updated->get("device_os"), Value("Pelloran OS 16.2"));
  EXPECT_NE(updated->get("emm_passcode_info"), Value("old"));
  EXPECT_FALSE(updated->get("emm_passcode_info").stringValue().empty());
  // Without "emm_support" the dictionary comes back as it was, with no device facts added.
  EXPECT_EQ(SGNAuthentication::updatedEMMParametersWithParameters(Dictionary{{"a", "b"}}), (Dictionary{{"a", "b"}}));
}

class TokenRecordsTest : public OAuthTest {
 protected:
  // The shared application outlives a test, so its state is cleared before the base class takes
  // down the rest.
  void TearDown() override {
    platform::Application::shared()->reset();
    OAuthTest::TearDown();
  }
};

TEST_F(TokenRecordsTest, ConcurrentRefreshesShareOneTokenRequestInOrder) {
  auto auth = signedInAuthentication();
  auto authentication = SGNAuthentication::initWithHFAuth(auth);
  // Forgets the requests made while signing in, so the count below covers the refreshes alone.
  provider_->clearRequests();
  std::vector<int> order;
  std::vector<std::string> tokens;
  for (int i = 1; i <= 3; ++i) {
    // The number is captured by value, because the loop variable is gone by the time the handlers
    // run.
    authentication->refreshTokensWithHandler([&, i](std::shared_ptr<SGNAuthentication> a, std::optional<platform::Error> e) {
      EXPECT_FALSE(e);
      order.push_back(i);
      tokens.push_back(a ? a->accessToken().value_or("") : "");
    });
  }
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(provider_->requests("token").size(), 1u);
  // The new token went into the record; the authentication it was made from still holds the old
  // one, which is why it can serve for comparison here and further down.
  EXPECT_NE(tokens[0], *auth->accessToken());
  EXPECT_EQ(tokens[0], tokens[2]);
  EXPECT_TRUE(authentication->idToken());
  EXPECT_TRUE(authentication->idTokenExpirationDate());

  // The 60-s rule: 61 s left answers at once, 59 s refreshes. The project's clock stands still meanwhile,
  // so a loaded machine's pause cannot move "61 s left" into the last minute.
  platform::Clock::setCurrent(std::make_shared<platform::ManualClock>(platform::Clock::current()->now()));
  // A shared_ptr calls its deleter even for a null pointer, so the real clock returns when the
  // test ends, also when an ASSERT leaves it early.
  const std::shared_ptr<void> restoreClock(nullptr, [](void*) { platform::Clock::setCurrent(nullptr); });
  auth->setExpirationDate(platform::Clock::current()->now() + 61);
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", *auth->accessToken()}, {"expires_in", 61}});
  // The id token is given an hour, so that the access token's remaining time alone decides whether
  // a refresh is due.
  auth->setProperty("idTokenExp", Value(platform::Clock::current()->now() + 3600));
  auto fresh = SGNAuthentication::initWithHFAuth(auth);
  provider_->clearRequests();
  std::optional<std::string> access;
  bool answered = false;
  fresh->getAccessTokenWithHandler([&](std::optional<std::string> token, std::optional<platform::Error>) {
    access = token;
    answered = true;
  });
  // The main loop has not run since the call, so the handler must have been called from within it.
  EXPECT_TRUE(answered) << "answered at once";
  EXPECT_EQ(access, auth->accessToken());
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", *auth->accessToken()}, {"expires_in", 59}});
  // A new record is made after the remaining time was changed, so that it starts from 59 seconds.
  auto due = SGNAuthentication::initWithHFAuth(auth);
  answered = false;
  due->getAccessTokenWithHandler([&](std::optional<std::string> token, std::optional<platform::Error>) {
    access = token;
    answered = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answered; }));
  // Nothing was cleared since before the 61-second call, so one request in total also proves that
  // the earlier call sent none.
  EXPECT_EQ(provider_->requests("token").size(), 1u);
  EXPECT_NE(access, auth->accessToken());

  // Nothing to refresh with: the handler hears so rather than waiting for ever.
  auto empty = SGNAuthentication::initWithHFAuth(SGNOAuth2Authentication::create());
  std::optional<platform::Error> failure;
  empty->refreshTokensWithHandler([&](std::shared_ptr<SGNAuthentication>, std::optional<platform::Error> e) { failure = e; });
  // Checked without running the main loop: with no refresh token, the failure is told during the
  // call itself.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, kSGNOAuth2ErrorAuthorizationFailed);
}

TEST_F(TokenRecordsTest, ManagedDeviceTokenErrorIsShownAndReportedAsMinusSix) {
  auto auth = signedInAuthentication();
  // Must be set before the record is made: the record then wraps the authentication in the kind
  // that handles managed-device errors, as the checks below confirm.
  auth->setAdditionalTokenRequestParameters(Dictionary{{"emm_support", "1"}});
  auto authentication = SGNAuthentication::initWithHFAuth(auth);
  EXPECT_EQ(authentication->emmSupport(), "1");
  ASSERT_TRUE(std::dynamic_pointer_cast<SGNOAuth2AuthenticationWithEMMSupport>(authentication->HFAuth()));
  provider_->setTokenManagedDeviceError(signinprovider::ManagedDeviceError::passcodeRequired);

  std::optional<platform::Error> failure;
  bool done = false;
  authentication->refreshTokensWithHandler([&](std::shared_ptr<SGNAuthentication> a, std::optional<platform::Error> e) {
    EXPECT_FALSE(a);
    failure = e;
    done = true;
  });
  std::shared_ptr<platform::AlertController> alert;
  // The alert appears in steps, so the window, its root controller and the presented controller
  // may each be absent on an early pass; the loop goes on until the last one is an alert.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    auto window = SGNEMMErrorHandler::sharedInstance()->alertWindow();
    if (!window || !window->rootViewController()) return false;
    alert = std::dynamic_pointer_cast<platform::AlertController>(window->rootViewController()->presentedViewController());
    return alert != nullptr;
  }));
  EXPECT_FALSE(done) << "the handler waits for the person's answer";
  alert->tapActionWithTitle("Cancel");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
  ASSERT_TRUE(failure);
  // The token error reaches the handler as a sign-in error, with the provider's own answer kept
  // under "json" so that a caller can still read the exact reason.
  EXPECT_EQ(failure->domain, kSGNSignInErrorDomain);
  EXPECT_EQ(failure->code, kSGNSignInErrorCodeEMM);
  EXPECT_EQ(failure->userInfo.get("json")["error"], Value("emm_passcode_required"));

  // The token request carried the managed-device fields.
  auto fields = provider_->managedDeviceFields();
  ASSERT_FALSE(fields.empty());
  // The last entry is taken because it belongs to the most recent token request.
  EXPECT_EQ(fields.back().emmSupport, "1");
  // Holds for a system name that is sent unchanged; on a device named "iPhone OS" the field would
  // begin with "iOS" and this plain joining would not match.
  EXPECT_EQ(fields.back().deviceOS, platform::DeviceInfo::current().systemName + " " + platform::DeviceInfo::current().systemVersion);
}

}  // namespace
}  // namespace signin::testing
