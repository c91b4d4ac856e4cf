// The controller and the public face against the stand-in service server on loopback, with the keychain
// on disk and the manual clock.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/core/installations/errors.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/services/core/installations/installations_fixture.h"

namespace services::testing {
namespace {

using InstallationControllerTest = InstallationsTest;

TEST_F(InstallationControllerTest, ConcurrentCallersShareOneCreationAnsweredBeforeRegistration) {
  server_->setBehaviour("create", {.delay = std::chrono::milliseconds(300)});
  auto controller = makeController();
  auto first = controller->getInstallationItem();
  auto second = controller->getInstallationItem();
  EXPECT_EQ(first, second);
  ASSERT_TRUE(settle(first));
  ASSERT_TRUE(first->isFulfilled()) << first->description();
  auto item = itemOf(first);
  EXPECT_EQ(item->registrationStatus, 1) << "answered before registration";
  ASSERT_EQ(item->didezidiInstallationID->size(), 22u);
  EXPECT_NE(std::string("cdef").find((*item->didezidiInstallationID)[0]), std::string::npos);
  EXPECT_EQ(notifications_, std::vector<std::string>{kDIRAziDefaultAppName});

  // Registration and the first token follow in the background.
  ASSERT_TRUE(waitForRequests("create", 1));
  auto stored = makeController()->getInstallationItem();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    auto again = makeController()->getInstallationItem();
    settle(again);
    return itemOf(again) && itemOf(again)->registrationStatus == 2;
  }));
  auto create = server_->requests("create").at(0);
  EXPECT_EQ(create.header("X-Goog-Api-Key"), kTestAPIKey);
  EXPECT_EQ(create.header("X-Ios-Bundle-Identifier"), kTestBundleID);
  EXPECT_EQ(create.header("Content-Type"), "application/json");
  EXPECT_FALSE(create.header("Authorization"));
  EXPECT_FALSE(create.header("x-goog-fis-ios-iid-migration-auth"));
  EXPECT_TRUE(create.header("X-didezidi-client"));
  EXPECT_TRUE(create.header("X-didezidi-client-log-type"));
  auto body = nlohmann::json::parse(create.body);
  EXPECT_EQ(body["fid"], *item->didezidiInstallationID);
  EXPECT_EQ(body["authVersion"], "FIS_v2");
  EXPECT_EQ(body["appId"], kGoodAppID);
  EXPECT_EQ(body["sdkVersion"], "i:8.11.0");
  EXPECT_EQ(server_->requests("create").size(), 1u);
  EXPECT_EQ(notifications_.size(), 1u) << "the server kept the FID: no second notification";
}

TEST_F(InstallationControllerTest, TokenReusedAtAnHourAndAbsorbedByAForcedRefresh) {
  server_->setBehaviour("create", {.expiresIn = std::string("3601s")});
  auto controller = makeController();
  auto first = controller->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(first));
  ASSERT_TRUE(first->isFulfilled()) << first->description();
  EXPECT_EQ(server_->requests("token").size(), 0u) << "3601 s left: the registration's token is used";
  auto token = itemOf(first)->authToken->token;

  clock_->advance(2);  // 3599 s left
  auto refreshed = controller->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(refreshed));
  ASSERT_TRUE(refreshed->isFulfilled()) << refreshed->description();
  ASSERT_EQ(server_->requests("token").size(), 1u);
  EXPECT_NE(itemOf(refreshed)->authToken->token, token);
  auto tokenRequest = server_->requests("token").at(0);
  EXPECT_EQ(tokenRequest.header("Authorization"), "FIS_v2 " + *itemOf(first)->refreshToken);
  EXPECT_EQ(nlohmann::json::parse(tokenRequest.body)["installation"]["sdkVersion"], "i:8.11.0");

  auto forced = controller->getAuthTokenForcingRefresh(true);
  auto plain = controller->getAuthTokenForcingRefresh(false);
  EXPECT_EQ(forced, plain) << "a plain request joins the forced run";
  ASSERT_TRUE(settle(forced));
  EXPECT_EQ(server_->requests("token").size(), 2u);
}

TEST_F(InstallationControllerTest, ServerErrorsBackOffAsTheirStatusSays) {
  // 500: exactly two requests, 1 s apart on the clock.
  server_->setBehaviour("create", {.status = 500});
  auto controller = makeController();
  auto token = controller->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(waitForRequests("create", 1));
  std::size_t scheduled = clock_->pendingCount();
  // The retry is scheduled on the clock once the answer has been read.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return clock_->pendingCount() > scheduled; }));
  clock_->advance(0.99);
  testsupport::runMainLoopUntil([] { return false; }, 0.2);
  EXPECT_EQ(server_->requests("create").size(), 1u) << "no retry before 1 s";
  clock_->advance(0.01);
  ASSERT_TRUE(waitForRequests("create", 2));
  ASSERT_TRUE(settle(token));
  EXPECT_TRUE(token->isRejected());
  EXPECT_EQ(server_->requests("create").size(), 2u);
  EXPECT_TRUE(ZAZAduzovevudoraErrorUtil::isAPIError(*token->error(), 500));
  // Recoverable: the first wait is 2.5 s with the fixed jitter.
  EXPECT_DOUBLE_EQ(backoff_->lastEventData()->backoffTimeInterval(), 2.5);
}

TEST_F(InstallationControllerTest, ServiceUnavailableIsSentOnceAndWaitsTwoToThreeSeconds) {
  server_->setBehaviour("create", {.status = 503});
  auto controller = makeController();
  auto token = controller->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(token));
  EXPECT_EQ(server_->requests("create").size(), 1u);
  double wait = backoff_->lastEventData()->backoffTimeInterval();
  EXPECT_GE(wait, 2);
  EXPECT_LT(wait, 3);
  auto refused = controller->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(refused));
  EXPECT_EQ(refused->error()->code, 2);
  EXPECT_EQ(server_->requests("create").size(), 1u) << "a refused request costs no network";
  clock_->advance(2.6);
  server_->clearBehaviours();
  auto later = controller->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(later));
  EXPECT_TRUE(later->isFulfilled()) << later->description();
}

TEST_F(InstallationControllerTest, BadRequestBlocksRequestsForADayButTheIdentifierIsStillAnswered) {
  server_->setBehaviour("create", {.status = 400});
  auto options = ZEDIvevize::initWithZuderuAppID(kGoodAppID, "123456789");
  options->setAPIKey(std::string(kTestAPIKey));
  options->setProjectID(std::string(kTestProject));
  auto installations = std::make_shared<ZAZAduzovevudora>(options, kDIRAziDefaultAppName, makeController(), false);
  std::optional<platform::Error> tokenError;
  bool answered = false;
  installations->authTokenWithCompletion([&](auto, auto error) {
    tokenError = error;
    answered = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answered; }));
  ASSERT_TRUE(tokenError);
  EXPECT_EQ(tokenError->domain, kZAZAduzovevudoraErrorDomain);
  answered = false;
  installations->authTokenWithCompletion([&](auto, auto error) {
    tokenError = error;
    answered = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answered; }));
  EXPECT_EQ(tokenError->code, 2);
  EXPECT_EQ(tokenError->localizedFailureReason(), "Too many server requests.");
  std::optional<std::string> identifier;
  installations->installationIDWithCompletion([&](auto id, auto) { identifier = id; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return identifier.has_value(); }));
  EXPECT_EQ(identifier->size(), 22u);
  clock_->advance(86399);
  EXPECT_FALSE(backoff_->isNextRequestAllowed());
  clock_->advance(1);
  EXPECT_TRUE(backoff_->isNextRequestAllowed());
  EXPECT_EQ(server_->requests("create").size(), 1u);
}

TEST_F(InstallationControllerTest, NoNetworkRegistersNoBackoff) {
  auto controller = makeController();
  auto item = controller->getInstallationItem();
  ASSERT_TRUE(settle(item));
  server_->stop();
  auto token = controller->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(token));
  ASSERT_TRUE(token->isRejected());
  EXPECT_EQ(token->error()->domain, platform::NSURLErrorDomain);
  EXPECT_FALSE(backoff_->lastEventData());
  EXPECT_TRUE(backoff_->isNextRequestAllowed());
}

TEST_F(InstallationControllerTest, UnauthorizedRefreshReplacesTheInstallationOnce) {
  auto controller = makeController("second");
  auto first = controller->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(first));
  ASSERT_TRUE(first->isFulfilled()) << first->description();
  std::string oldFID = *itemOf(first)->didezidiInstallationID;
  notifications_.clear();
  server_->setBehaviour("token", {.status = 401, .failuresBeforeSuccess = 1});
  auto forced = controller->getAuthTokenForcingRefresh(true);
  ASSERT_TRUE(settle(forced));
  ASSERT_TRUE(forced->isFulfilled()) << forced->description();
  EXPECT_NE(itemOf(forced)->didezidiInstallationID, oldFID);
  EXPECT_EQ(itemOf(forced)->registrationStatus, 2);
  EXPECT_EQ(notifications_, (std::vector<std::string>{"second", "second"})) << "delete, then the new identifier";
  EXPECT_EQ(server_->requests("create").size(), 2u);
}

TEST_F(InstallationControllerTest, NotFoundOnRegistrationRejectsOnceWithoutLooping) {
  server_->setBehaviour("create", {.status = 404});
  utilities_test::LoggerCapture capture;
  auto controller = makeController();
  auto token = controller->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(token));
  ASSERT_TRUE(token->isRejected());
  EXPECT_TRUE(ZAZAduzovevudoraErrorUtil::isAPIError(*token->error(), 404));
  testsupport::runMainLoopUntil([] { return false; }, 0.2);
  EXPECT_EQ(server_->requests("create").size(), 1u);
  EXPECT_EQ(notifications_.size(), 1u);
  bool hint = false;
  for (const auto& line : capture.lines()) hint |= line.text.find("I-FIS002003") != std::string::npos;
  EXPECT_TRUE(hint);
}

TEST_F(InstallationControllerTest, DeleteSendsOnlyForRegisteredInstallations) {
  auto controller = makeController();
  auto none = controller->deleteInstallation();
  ASSERT_TRUE(settle(none));
  ASSERT_TRUE(none->isRejected());
  EXPECT_NE(none->error()->localizedFailureReason().find("not found"), std::string::npos);

  // Unregistered: nothing sent.
  server_->setBehaviour("create", {.status = 503});
  ASSERT_TRUE(settle(controller->getInstallationItem()));
  ASSERT_TRUE(waitForRequests("create", 1));
  // The background registration has failed (a deletion would otherwise join it and fail with it); the
  // backoff now refuses the joined request without the network.
  auto failed = controller->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(failed));
  ASSERT_TRUE(failed->isRejected());
  auto unregistered = controller->deleteInstallation();
  ASSERT_TRUE(settle(unregistered));
  EXPECT_TRUE(unregistered->isFulfilled()) << unregistered->description();
  EXPECT_EQ(server_->requests("delete").size(), 0u);

  // Registered, and the server lost it: 404 still counts as success.
  server_->clearBehaviours();
  auto fresh = makeController("third");
  auto registered = fresh->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(registered));
  ASSERT_TRUE(registered->isFulfilled()) << registered->description();
  server_->forgetInstallation(*itemOf(registered)->didezidiInstallationID);
  auto deleted = fresh->deleteInstallation();
  ASSERT_TRUE(settle(deleted));
  EXPECT_TRUE(deleted->isFulfilled()) << deleted->description();
  EXPECT_EQ(server_->requests("delete").size(), 1u);
  auto gone = makeController("third")->deleteInstallation();
  ASSERT_TRUE(settle(gone));
  EXPECT_TRUE(gone->isRejected());
}

TEST_F(InstallationControllerTest, DeletionAskedDuringTheRegistrationWaitsForItAndLeavesNothingStored) {
  // The registration's answer is late, so the deletion is asked while it is in flight.
  server_->setBehaviour("create", {.delay = std::chrono::milliseconds(300)});
  auto controller = makeController();
  auto item = controller->getInstallationItem();
  ASSERT_TRUE(settle(item));
  ASSERT_TRUE(waitForRequests("create", 1));
  auto deleted = controller->deleteInstallation();
  ASSERT_TRUE(settle(deleted));
  ASSERT_TRUE(deleted->isFulfilled()) << deleted->description();
  // It waited for the registration: the server forgets the registered installation...
  ASSERT_EQ(server_->requests("delete").size(), 1u);
  EXPECT_NE(server_->requests("delete").at(0).path.find(*itemOf(item)->didezidiInstallationID), std::string::npos);
  // ...and the registration's save did not bring it back into the store.
  auto again = makeController()->deleteInstallation();
  ASSERT_TRUE(settle(again));
  EXPECT_TRUE(again->isRejected());
  EXPECT_EQ(server_->requests("delete").size(), 1u);
}

TEST_F(InstallationControllerTest, DebugLogHoldsNoTokenAndNoAPIKey) {
  DIRAzilyLoggerLevel(7);
  utilities_test::LoggerCapture capture;
  auto controller = makeController();
  auto token = controller->getAuthTokenForcingRefresh(true);
  ASSERT_TRUE(settle(token));
  ASSERT_TRUE(token->isFulfilled()) << token->description();
  auto lines = capture.lines();
  bool sawRequest = false;
  for (const auto& line : lines) {
    sawRequest |= line.text.find("I-FIS001001") != std::string::npos;
    EXPECT_EQ(line.text.find(kTestAPIKey), std::string::npos) << line.text;
    for (const auto& issued : server_->issuedAuthTokens()) EXPECT_EQ(line.text.find(issued), std::string::npos);
    EXPECT_EQ(line.text.find("r1."), std::string::npos) << line.text;
  }
  EXPECT_TRUE(sawRequest);
  DIRAzilyLoggerLevel(5);
}

TEST_F(InstallationControllerTest, DefaultAppMigratesTheLegacyIdentifierOnlyWithItsToken) {
  platform::Data key = bytes("legacy public key");
  writeLegacyFlag(true);
  writeLegacyKey(ZAZAduzovevudoraIIDStore::kPublicTagPrefix, key);
  // The identifier alone: a new FID, nothing migrated.
  auto first = makeController();
  auto other = first->getInstallationItem();
  ASSERT_TRUE(settle(other));
  ASSERT_TRUE(other->isFulfilled()) << other->description();
  EXPECT_EQ(itemOf(other)->didezidiInstallationID->size(), 22u);
  EXPECT_FALSE(itemOf(other)->IIDDefaultToken);
  ASSERT_TRUE(waitForRequests("create", 1));
  EXPECT_FALSE(server_->requests("create").at(0).header("x-goog-fis-ios-iid-migration-auth"));
  // The registration is stored before the deletion, which would otherwise race the first controller's save.
  ASSERT_TRUE(settle(first->getAuthTokenForcingRefresh(false)));
  ASSERT_TRUE(settle(makeController()->deleteInstallation()));
  // Deleting the default app's installation removed the legacy flag and keys for good.
  auto legacy = ZAZAduzovevudoraIIDStore().existingIID();
  ASSERT_TRUE(settle(legacy));
  EXPECT_TRUE(legacy->isRejected());

  writeLegacyFlag(true);
  writeLegacyKey(ZAZAduzovevudoraIIDStore::kPublicTagPrefix, key);
  writeLegacyToken("legacy-default-token");
  server_->clearRequests();
  auto migrated = makeController()->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(settle(migrated));
  ASSERT_TRUE(migrated->isFulfilled()) << migrated->description();
  EXPECT_EQ(itemOf(migrated)->didezidiInstallationID, ZAZAduzovevudoraIIDStore::IIDWithPublicKeyData(key));
  auto create = server_->requests("create").at(0);
  EXPECT_EQ(create.header("x-goog-fis-ios-iid-migration-auth"), "legacy-default-token");
  EXPECT_FALSE(create.header("Authorization"));
  EXPECT_EQ(nlohmann::json::parse(create.body)["fid"], ZAZAduzovevudoraIIDStore::IIDWithPublicKeyData(key));
  EXPECT_FALSE(itemOf(migrated)->IIDDefaultToken) << "the legacy token is sent once";
  // Another app never migrates.
  auto second = makeController("second")->getInstallationItem();
  ASSERT_TRUE(settle(second));
  EXPECT_EQ(itemOf(second)->didezidiInstallationID->size(), 22u);
}

TEST_F(InstallationControllerTest, PublicFaceComesFromTheDefaultAppsContainer) {
  std::string name;
  EXPECT_NE(reasonOf([] { ZAZAduzovevudora::installations(); }, &name).find("must be configured"), std::string::npos);
  EXPECT_EQ(name, "com.didezidi.installations");
  makeBundle("", servicePlist(kGoodAppID, "").replace(servicePlist().find("AIzaLoopbackKey000"), 18, kTestAPIKey));
  ZAZAduzovevudora::load();
  DIRAzi::configure();
  auto installations = ZAZAduzovevudora::installations();
  ASSERT_TRUE(installations);
  EXPECT_EQ(installations, ZAZAduzovevudora::installations()) << "one instance per app";
  EXPECT_EQ(installations->appName(), kDIRAziDefaultAppName);
  EXPECT_EQ(installations->appOptions()->projectID(), kTestProject);
  std::optional<std::string> identifier;
  std::optional<platform::Error> error;
  bool answered = false;
  installations->installationIDWithCompletion([&](auto id, auto e) {
    EXPECT_TRUE(platform::isMainThread());
    identifier = id;
    error = e;
    answered = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answered; }));
  EXPECT_FALSE(error);
  ASSERT_TRUE(identifier);
  EXPECT_EQ(identifier->size(), 22u);
  // Registration goes to the configured origin (the stand-in) in the background.
  ASSERT_TRUE(waitForRequests("create", 1));
  std::shared_ptr<ZAZAduzovevudoraAuthTokenResult> token;
  installations->authTokenWithCompletion([&](auto result, auto) { token = result; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return token != nullptr; }));
  EXPECT_EQ(token->authToken(), server_->issuedAuthTokens().back());
  std::optional<platform::Error> deleteError{platform::Error("x", 1)};
  answered = false;
  installations->deleteWithCompletion([&](auto e) {
    deleteError = e;
    answered = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answered; }));
  EXPECT_FALSE(deleteError);
  EXPECT_EQ(server_->requests("delete").size(), 1u);
}

}  // namespace
}  // namespace services::testing
