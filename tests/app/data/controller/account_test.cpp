#include "app/data/features/account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/data/records/pl_user.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/system/device.h"
#include "platform/system/files.h"
#include "tests/app/data/controller/catalogue_fixture.h"

using namespace app;

namespace apptest {
namespace {

// Counts "PLLoginNotification" posts, from whichever thread, and keeps the refusals they tell.
class LoginObserver {
 public:
  LoginObserver()
      : token_(platform::NotificationCenter::defaultCenter().addObserverForName(
            kPLLoginNotification, nullptr, nullptr, [this](const platform::Notification& notification) {
              if (notification.object) return;
              if (const platform::Error* error = notification.userInfo.get(kPLLoginErrorKey).asError()) {
                std::lock_guard lock(mutex_);
                refusals_.push_back({*error, notification.userInfo.get(kPLLoginProviderKey).stringValue()});
              } else if (!notification.userInfo.empty()) {
                return;
              }
              ++count_;
            })) {}
  ~LoginObserver() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  int count() const { return count_; }
  // Each refused exchange told: its error and provider.
  std::vector<std::pair<platform::Error, std::string>> refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  bool waitFor(int count) {
    return testsupport::runMainLoopUntil([&] { return count_ >= count; });
  }

 private:
  std::atomic<int> count_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<platform::Error, std::string>> refusals_;
  platform::ObserverToken token_;
};

class AccountTest : public CatalogueTest {
 protected:
  // Every breadcrumb line and recorded error, to look for secrets in.
  std::string everythingLogged() const {
    std::string text;
    for (const auto& line : crash->lines()) text += line + "\n";
    for (const auto& error : crash->errors()) text += error.description() + "\n";
    return text;
  }
};

TEST_F(AccountTest, FreshInstallationRegistersOnceAndKeepsTheTokenInTheKeychainOnly) {
  auto controller = makeController();
  auto user = controller->getUser();
  ASSERT_TRUE(user);
  auto issued = server.state().users();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(user->uid(), issued[0].uid);
  EXPECT_GT(user->uid(), INT32_MAX);
  EXPECT_EQ(user->token(), issued[0].token);

  EXPECT_EQ(storedUid(), issued[0].uid);
  EXPECT_EQ(keychainToken(), issued[0].token);
  EXPECT_TRUE(defaults->objectForKey("SESSION_TOKEN").isNil());
  EXPECT_EQ(defaultsFiles().find(issued[0].token), std::string::npos);

  // A new controller over the same installation finds the user without registering again.
  controller.reset();
  auto again = makeController()->getUser();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid(), issued[0].uid);
  EXPECT_EQ(again->token(), issued[0].token);
  EXPECT_EQ(requestCount("newuser"), 1u);
}

TEST_F(AccountTest, ADamagedKeychainItemIsReportedOnceAndTheNextRegistrationWritesAFreshOne) {
  ASSERT_TRUE(makeController()->getUser());
  const auto first = server.state().users().at(0);
  // Damage the sealed item on disk, as a bad sector or a stray write would.
  std::string store;
  for (const auto& entry : std::filesystem::directory_iterator(platform::Container::keychainDirectory())) {
    if (entry.path().extension() == ".keychain") store = entry.path();
  }
  ASSERT_FALSE(store.empty());
  auto bytes = *platform::files::read(store);
  bytes[bytes.size() / 2] ^= 0x20;
  ASSERT_TRUE(platform::files::writeAtomically(store, bytes));

  auto controller = makeController();  // the next launch
  auto user = controller->getUser();
  ASSERT_TRUE(user);
  const auto users = server.state().users();
  ASSERT_EQ(users.size(), 2u);  // registered again instead of sending "0"
  EXPECT_EQ(user->token(), users[1].token);
  EXPECT_EQ(keychainToken(), users[1].token);
  EXPECT_NE(users[1].token, first.token);
  const auto lines = crash->lines();
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.find("Keychain item unreadable, dropped: ") != std::string::npos; }),
            1);
  ASSERT_EQ(crash->errors().size(), 1u);
  EXPECT_EQ(crash->errors()[0].domain, "NSOSStatusErrorDomain");
  EXPECT_EQ(crash->errors()[0].code, platform::errSecDecode);
  // Every later request carries the fresh token; a further launch reads it without a word.
  std::vector<platform::URLQueryItem> items = {{"nm", "Listener"}};
  controller->processTransaction("setnm", items);
  EXPECT_EQ(server.requests("setnm").back().header("X-USERTOKEN"), users[1].token);
  EXPECT_EQ(makeController()->getUser()->token(), users[1].token);
  EXPECT_EQ(crash->errors().size(), 1u);
  EXPECT_EQ(server.state().users().size(), 2u);
}

TEST_F(AccountTest, ConcurrentCallsOnAFreshInstallationRegisterOnce) {
  server.setBehaviour("newuser", {.delay = std::chrono::milliseconds(300)});
  auto controller = makeController();
  std::shared_ptr<PLUser> first;
  std::shared_ptr<PLUser> second;
  std::atomic<int> done{0};
  platform::DispatchQueue::global()->async([&] {
    first = controller->getUser();
    ++done;
  });
  platform::DispatchQueue::global()->async([&] {
    second = controller->getUser();
    ++done;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done == 2; }));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->uid(), second->uid());
  EXPECT_EQ(requestCount("newuser"), 1u);
}

TEST_F(AccountTest, AfterAFailedRegistrationTheNextAttemptWaitsTwentySecondsFromTheFirst) {
  auto clock = std::make_shared<platform::ManualClock>();
  environment_.setClock(clock);
  server.setBehaviour("newuser", {.failure = catalogue::Failure::drop, .times = 1});
  auto controller = makeController();

  EXPECT_FALSE(controller->getUser());  // no wait on the first attempt of a run
  EXPECT_EQ(requestCount("newuser"), 1u);

  clock->advance(10);
  std::shared_ptr<PLUser> user;
  std::atomic<bool> done{false};
  const std::size_t scheduled = clock->pendingCount();
  platform::DispatchQueue::global()->async([&] {
    user = controller->getUser();
    done = true;
  });
  // The caller waits on the clock for the rest of the guard.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return clock->pendingCount() == scheduled + 1; }));
  clock->advance(9);
  EXPECT_FALSE(done);
  EXPECT_EQ(requestCount("newuser"), 1u);

  clock->advance(1);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  ASSERT_TRUE(user);
  EXPECT_EQ(requestCount("newuser"), 2u);
  EXPECT_EQ(user->uid(), server.state().users()[0].uid);
}

struct LegacyCase {
  std::optional<std::string> sessionToken;
  std::optional<std::int64_t> userToken;
  std::string token;
};

TEST_F(AccountTest, TokensOfOlderInstallationsMoveIntoTheKeychainOnce) {
  const std::vector<LegacyCase> cases = {
      {"legacy-session", std::nullopt, "legacy-session"},
      {std::nullopt, 12345, "12345"},
      {"legacy-session", 12345, "legacy-session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    keychain().remove({});
    defaults->setInteger(77, "UID");
    if (c.sessionToken) defaults->setObject(*c.sessionToken, "SESSION_TOKEN");
    if (c.userToken) defaults->setInteger(*c.userToken, "USERTOKEN");

    auto user = makeController()->getUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid(), 77);
    EXPECT_EQ(user->token(), c.token);
    EXPECT_EQ(keychainToken(), c.token);
    EXPECT_TRUE(defaults->objectForKey("SESSION_TOKEN").isNil());
    EXPECT_TRUE(defaults->objectForKey("USERTOKEN").isNil());
    EXPECT_EQ(defaultsFiles().find(c.token), std::string::npos);
  }
  EXPECT_EQ(requestCount("newuser"), 0u);
}

TEST_F(AccountTest, ZuderuExchangeStoresTheAccountAndItsSession) {
  LoginObserver logins;
  auto controller = makeController();
  auto anonymous = controller->getUser();
  ASSERT_TRUE(anonymous);

  controller->sendZuderuToken("zuderu-identity-token", "listener@example.com");
  ASSERT_TRUE(logins.waitFor(1));

  auto exchanges = server.requests("updatev3gid");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].refusal, "");
  EXPECT_EQ(exchanges[0].header("X-GTOKEN"), "zuderu-identity-token");
  EXPECT_EQ(controller->signedInUser(), "listener@example.com");
  auto user = server.state().user(anonymous->uid());
  ASSERT_TRUE(user);
  EXPECT_EQ(keychainToken(), user->token);
  EXPECT_NE(user->token, anonymous->token());
  EXPECT_TRUE(crash->errors().empty());

  std::string logged = everythingLogged() + defaultsFiles();
  for (const std::string& secret : {std::string("zuderu-identity-token"), user->token, *anonymous->token()}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

// Whoever waits for the sign-in (the browser's page) hears on the main queue how the exchange ended, as
// soon as it ended: signed in after a 200, not after a 500.
TEST_F(AccountTest, TheExchangeTellsWhetherItSignedIn) {
  auto controller = makeController();
  ASSERT_TRUE(controller->getUser());
  std::vector<bool> told;
  server.setBehaviour("updatev3gid", {.failure = catalogue::Failure::http500, .times = 1});
  for (const bool expected : {false, true}) {
    SCOPED_TRACE(expected ? "answered 200" : "answered 500");
    controller->sendZuderuToken("zuderu-identity-token", "listener@example.com", [&](bool signedIn) {
      EXPECT_TRUE(platform::isMainThread());
      told.push_back(signedIn);
    });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return told.size() == (expected ? 2u : 1u); }));
    EXPECT_EQ(told.back(), expected);
    EXPECT_EQ(controller->signedInUser().has_value(), expected);
  }
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
}

// Launch data the server refuses at a sign-in (500) is asked for again with the pending changes' backoff,
// not left for the next launch: the account's data then comes in this run, and the screens hear of it.
// A sign-out before the retry is due leaves it undone.
TEST_F(AccountTest, ASignInsLaunchDataRefusedOnceIsAskedAgainWithTheBackoff) {
  auto clock = std::make_shared<platform::ManualClock>();
  environment_.setClock(clock);
  std::atomic<int> launchData{0};
  const auto observer = platform::NotificationCenter::defaultCenter().addObserverForName(
      kPLLaunchDataNotification, nullptr, nullptr, [&](const platform::Notification&) { ++launchData; });
  const auto answered = [&](int status) {
    const auto calls = server.requests("startup");
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const catalogue::LoggedRequest& r) { return r.status == status; }));
  };
  auto controller = makeController();
  ASSERT_TRUE(controller->getUser());
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  const std::size_t before = server.requests("startup").size();
  const std::size_t answeredBefore = answered(200);

  server.setBehaviour("startup", {.failure = catalogue::Failure::http500, .times = 2});
  LoginObserver logins;
  const std::size_t scheduled = clock->pendingCount();
  controller->sendZuderuToken("zuderu-identity-token", "listener@example.com");
  ASSERT_TRUE(logins.waitFor(1));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return launchData.load() == 1 && clock->pendingCount() > scheduled; }));
  EXPECT_EQ(server.requests("startup").size(), before + 1);
  EXPECT_EQ(answered(500), 1u);

  // Not before its time; then again after 5 s (refused once more), and after 10 s more it is answered.
  clock->advance(4.9);
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  EXPECT_EQ(server.requests("startup").size(), before + 1);
  clock->advance(0.1);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answered(500) == 2u; }));
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  clock->advance(9.9);
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  EXPECT_EQ(server.requests("startup").size(), before + 2) << "the interval doubled";
  clock->advance(0.1);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answered(200) == answeredBefore + 1 && launchData.load() == 2; }));
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  clock->advance(60);
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  EXPECT_EQ(server.requests("startup").size(), before + 3) << "answered: not asked again";

  // Refused again at the next sign-in, then signed out before the retry: nothing more is asked.
  server.setBehaviour("startup", {.failure = catalogue::Failure::http500, .times = 1});
  controller->sendZuderuToken("zuderu-identity-token", "listener@example.com");
  ASSERT_TRUE(logins.waitFor(2));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return launchData.load() == 3; }));
  controller->signOut();
  clock->advance(60);
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  EXPECT_EQ(server.requests("startup").size(), before + 4);
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(AccountTest, FailedExchangesRecordTheLoginErrorAndStillAnnounce) {
  struct Exchange {
    const char* endpoint;
    const char* provider;
    std::function<void(BooksDataController&)> send;
  };
  const std::vector<Exchange> exchanges = {
      {"updatev3gid", "Zuderu",
       [](BooksDataController& c) { c.sendZuderuToken("bad-token", "listener@example.com"); }},
      {"updateaid", "Apple", [](BooksDataController& c) { c.sendAppleToken({'b', 'a', 'd'}, "apple-label"); }},
  };
  auto controller = makeController();
  auto anonymous = controller->getUser();
  ASSERT_TRUE(anonymous);
  LoginObserver logins;
  int expected = 0;
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.endpoint);
    server.setBehaviour(exchange.endpoint, {.failure = catalogue::Failure::errorAnswer, .errorCode = 401});
    exchange.send(*controller);
    ASSERT_TRUE(logins.waitFor(++expected));
    ASSERT_EQ(crash->errors().size(), static_cast<std::size_t>(expected));
    EXPECT_EQ(crash->errors().back(), platform::Error("PelloranLoginDomain", -1));
    // The announcement tells the refusal, so the card can say that the sign-in failed.
    ASSERT_EQ(logins.refusals().size(), static_cast<std::size_t>(expected));
    EXPECT_EQ(logins.refusals().back().first, platform::Error("PelloranLoginDomain", -1));
    EXPECT_EQ(logins.refusals().back().second, exchange.provider);
    EXPECT_FALSE(controller->signedInUser());
    EXPECT_EQ(storedUid(), anonymous->uid());
    EXPECT_EQ(keychainToken(), anonymous->token());
  }
  EXPECT_EQ(requestCount("setnm"), 0u);
}

TEST_F(AccountTest, AppleSignInNamesTheListenerOnlyWhenNoNameIsSet) {
  LoginObserver logins;
  auto controller = makeController();
  std::string token = "apple-identity-token";
  controller->sendAppleToken(platform::Data(token.begin(), token.end()), "Apple Listener");
  ASSERT_TRUE(logins.waitFor(1));
  EXPECT_EQ(server.requests("updateaid").at(0).header("X-APPLE-TOKEN"), token);
  EXPECT_EQ(controller->signedInUser(), "Apple Listener");
  EXPECT_EQ(controller->displayName(), "Apple Listener");
  // Sent in the background, as every change the server has yet to take.
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return !controller->pendingChanges().isPending(PendingKind::displayName, ""); }));
  auto setnm = server.requests("setnm");
  ASSERT_EQ(setnm.size(), 1u);
  EXPECT_EQ(setnm[0].item("nm")->value, "Apple Listener");
  EXPECT_EQ(server.state().user(controller->getUser()->uid())->displayName, "Apple Listener");

  controller->sendAppleToken(platform::Data(token.begin(), token.end()), "Another Label");
  ASSERT_TRUE(logins.waitFor(2));
  EXPECT_EQ(controller->displayName(), "Apple Listener");
  EXPECT_EQ(requestCount("setnm"), 1u);
}

// The name the server has not taken yet stays with its account: it waits for it, stored, and the next
// user never gets it.
TEST_F(AccountTest, SignOutForgetsTheAccountAndItsDisplayName) {
  auto clock = std::make_shared<platform::ManualClock>();
  environment_.setClock(clock);
  auto controller = makeController();
  controller->saveUser(controller->getUser(), "listener@example.com");
  // Set while the server is away: still waiting to be sent when the account goes.
  server.setBehaviour("setnm", {.failure = catalogue::Failure::badGateway});
  controller->updateDisplayName("Listener");
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return controller->pendingChanges().isWaiting(PendingKind::displayName, ""); }));
  ASSERT_EQ(storedPendingChanges().count("displayName "), 1u);
  server.clearBehaviours();
  LoginObserver logins;

  ASSERT_NE(storedUid(), 0);
  const std::int64_t owner = controller->currentOwner();
  controller->signOut();

  EXPECT_EQ(logins.count(), 1);  // posted on the calling thread
  EXPECT_FALSE(controller->signedInUser());
  EXPECT_EQ(storedUid(), 0);
  EXPECT_FALSE(keychainToken());
  EXPECT_FALSE(defaults->boolForKey("AUTO_ZUDERU_LOGIN"));
  EXPECT_EQ(controller->displayName(), "");
  EXPECT_TRUE(defaults->objectForKey("DISPLAY_NAME").isNil());
  EXPECT_EQ(controller->pendingChanges().ownerOf(PendingKind::displayName, ""), owner);
  EXPECT_EQ(storedPendingChanges().count("displayName "), 1u);

  // The next request registers a new anonymous user, once 20 s have passed since the last registration.
  std::shared_ptr<PLUser> next;
  std::atomic<bool> done{false};
  const std::size_t scheduled = clock->pendingCount();
  platform::DispatchQueue::global()->async([&] {
    next = controller->getUser();
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return clock->pendingCount() == scheduled + 1; }));
  clock->advance(20);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  ASSERT_TRUE(next);
  EXPECT_EQ(requestCount("newuser"), 2u);
  EXPECT_EQ(server.state().users().size(), 2u);
  controller->sendPendingChanges();
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  EXPECT_EQ(requestCount("setnm"), 1u);
  EXPECT_EQ(server.state().user(next->uid())->displayName, "");
}

TEST_F(AccountTest, ADisplayNameTheServerMissedIsKeptAndReachesItAtTheNextLaunch) {
  // Retries wait for this clock, so the requests below are the ones the test makes happen.
  auto clock = std::make_shared<platform::ManualClock>();
  environment_.setClock(clock);
  auto controller = makeController();
  EXPECT_EQ(controller->displayName(), "");
  auto waiting = [&] { return controller->pendingChanges().isWaiting(PendingKind::displayName, ""); };
  server.setBehaviour("setnm", {.failure = catalogue::Failure::badGateway});
  controller->updateDisplayName("Offline Name");
  EXPECT_EQ(controller->displayName(), "Offline Name");
  ASSERT_TRUE(testsupport::runMainLoopUntil(waiting));
  ASSERT_EQ(requestCount("setnm"), 1u);
  EXPECT_EQ(server.requests("setnm")[0].status, 502);
  const auto uid = storedUid();
  ASSERT_TRUE(server.state().user(uid));
  EXPECT_EQ(server.state().user(uid)->displayName, "");
  // Kept, in the store the next launch reads.
  EXPECT_EQ(storedPendingChanges(), (std::map<std::string, platform::Value>{{"displayName ", "Offline Name"}}));

  // A sync while the server is still away sends it again; it stays kept.
  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return requestCount("setnm") == 2 && server.requests("setnm")[1].status == 502 && waiting(); }));
  EXPECT_EQ(storedPendingChanges().count("displayName "), 1u);

  // The next launch, with the server back.
  server.clearBehaviours();
  controller.reset();
  controller = makeController();
  ASSERT_TRUE(installations->asked());
  installations->answer("installation-2");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return server.state().user(uid)->displayName == "Offline Name" &&
           !controller->pendingChanges().isPending(PendingKind::displayName, "");
  }));
  EXPECT_EQ(requestCount("setnm"), 3u);
  EXPECT_EQ(server.requests("setnm")[2].item("nm")->value, "Offline Name");

  // Taken: later syncs send it no more.
  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  EXPECT_EQ(requestCount("setnm"), 3u);
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return storedPendingChanges().empty(); }));
}

// A name an older build marked as not taken by the server ("DISPLAY_NAME_PENDING") is adopted as a
// pending change and sent; the old mark goes.
TEST_F(AccountTest, ANameMarkedPendingByAnOlderBuildIsSent) {
  auto clock = std::make_shared<platform::ManualClock>();
  environment_.setClock(clock);
  defaults->setObject("Kept Name", Account::kDisplayNameKey);
  defaults->setBool(true, Account::kDisplayNamePendingKey);
  auto controller = makeController();
  EXPECT_TRUE(defaults->objectForKey(Account::kDisplayNamePendingKey).isNil());
  EXPECT_TRUE(controller->pendingChanges().isPending(PendingKind::displayName, ""));
  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return !controller->pendingChanges().isPending(PendingKind::displayName, "") && requestCount("setnm") == 1;
  }));
  EXPECT_EQ(server.requests("setnm")[0].item("nm")->value, "Kept Name");
}

struct LaunchCase {
  std::int64_t serverVersion;  // history posts made on the server
  std::int64_t localVersion;
  bool startupFails;
  std::vector<std::string> calls;
};

TEST_F(AccountTest, LaunchDataPullsHistoryOnlyWhenTheServerIsAhead) {
  const std::vector<LaunchCase> cases = {
      {2, 0, false, {"getHistoryFromVersion:0", "setHistoryVersion:2", "syncBooks"}},
      {2, 2, false, {"syncBooks"}},
      {1, 3, false, {"syncBooks"}},
      {2, 0, true, {"syncBooks"}},
  };
  auto device = platform::DeviceInfo::current();
  device.countryCode = "DE";
  environment_.setDevice(device);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.serverVersion << " vs " << c.localVersion << " fails " << c.startupFails);
    server.clearBehaviours();
    storeIdentity(app::Identity{});
    history = std::make_shared<RecordingHistory>(c.localVersion);
    auto controller = makeController();
    auto user = controller->getUser();
    ASSERT_TRUE(user);
    for (std::int64_t i = 0; i < c.serverVersion; ++i) server.state().postHistory(user->uid(), {});
    if (c.startupFails) server.setBehaviour("startup", {.failure = catalogue::Failure::notJson});

    controller->getLaunchData();

    EXPECT_EQ(history->calls, c.calls);
    auto startup = server.requests("startup").back();
    EXPECT_EQ(startup.refusal, "");
    EXPECT_EQ(startup.item("country")->value, "DE");
  }
  // The launch data's settings are kept.
  EXPECT_EQ(defaults->stringForKey("vfd"), "1");
  EXPECT_EQ(defaults->objectForKey("email_req"), platform::Value(false));
}


// Counts "PLSessionRefusedNotification" posts by their "signedOut" value, from whichever thread.
class SessionRefusalObserver {
 public:
  SessionRefusalObserver()
      : token_(platform::NotificationCenter::defaultCenter().addObserverForName(
            kPLSessionRefusedNotification, nullptr, nullptr, [this](const platform::Notification& notification) {
              ++(notification.userInfo.get(kPLSessionRefusedSignedOutKey).boolValue() ? signedOut_ : refused_);
            })) {}
  ~SessionRefusalObserver() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  int signedOut() const { return signedOut_; }
  int refusedAgain() const { return refused_; }

 private:
  std::atomic<int> signedOut_{0};
  std::atomic<int> refused_{0};
  platform::ObserverToken token_;
};

// The genres asked for on a global queue, as the screens do, with the registration guard's 20 s let
// pass on `clock` when a registration waits for it.
std::optional<CatalogueQueries::Plain<PLGenre>> genresFromAQueue(BooksDataController& controller,
                                                                platform::ManualClock& clock) {
  std::optional<CatalogueQueries::Plain<PLGenre>> genres;
  std::atomic<bool> done{false};
  const std::size_t scheduled = clock.pendingCount();
  platform::DispatchQueue::global()->async([&] {
    genres = controller.getGenres();
    done = true;
  });
  testsupport::runMainLoopUntil([&] { return done || clock.pendingCount() > scheduled; });
  if (!done) clock.advance(Account::kRegistrationGuardSeconds);
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  return genres;
}

std::size_t linesContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The genres asked for by `count` calls at once, each on a global queue as the screens do. The server
// holds the calls until all have arrived, so that it refuses (or answers) them together.
std::vector<std::optional<CatalogueQueries::Plain<PLGenre>>> genresAtOnce(BooksDataController& controller,
                                                                         catalogue::CatalogueServer& server,
                                                                         int count) {
  server.clearBehaviours();
  server.setBehaviour("getgenres", {.held = true, .times = count});
  const std::size_t before = server.requests("getgenres").size();
  std::vector<std::optional<CatalogueQueries::Plain<PLGenre>>> genres(static_cast<std::size_t>(count));
  std::atomic<int> done{0};
  for (auto& slot : genres) {
    platform::DispatchQueue::global()->async([&controller, &slot, &done] {
      slot = controller.getGenres();
      ++done;
    });
  }
  EXPECT_TRUE(testsupport::runMainLoopUntil(
      [&] { return server.requests("getgenres").size() == before + static_cast<std::size_t>(count); }));
  server.release("getgenres");
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done == count; }));
  server.clearBehaviours();
  return genres;
}

// The session a call carried, as the server received it.
std::pair<std::string, std::string> sessionSent(const catalogue::LoggedRequest& request) {
  const auto* user = request.item("user");
  return {user && user->value ? *user->value : "", request.header("X-USERTOKEN").value_or("")};
}

std::pair<std::string, std::string> sessionOf(const PLUser& user) {
  return {std::to_string(user.uid()), user.token().value_or("")};
}

// The server forgets the stored anonymous session (a restart of the stand-ins, a revocation), once
// and again later in the same run: each time the calls are refused with 401, which is logged as the
// refusal it is (not as a failed connection), the session is registered anew once, however many calls
// were refused together, and each call goes once more with the new session and succeeds.
TEST_F(AccountTest, EachForgottenSessionIsRegisteredAgainOnceAndTheCallsRetried) {
  auto clock = std::make_shared<platform::ManualClock>();
  environment_.setClock(clock);
  auto controller = makeController();
  auto previous = controller->getUser();
  ASSERT_TRUE(previous);
  SessionRefusalObserver refusals;
  LoginObserver logins;

  const std::vector<int> callsRefusedTogether = {2, 1, 1};
  std::size_t registrations = 1;
  std::size_t genreCalls = 0;
  for (const int together : callsRefusedTogether) {
    SCOPED_TRACE(::testing::Message() << "forgotten with " << together << " calls at once, after "
                                      << registrations << " registrations");
    clock->advance(Account::kRegistrationGuardSeconds);  // no registration waits for the guard
    server.state().forgetUsers();
    for (const auto& genres : genresAtOnce(*controller, server, together)) {
      ASSERT_TRUE(genres);
      EXPECT_FALSE(genres->empty());
    }
    EXPECT_EQ(requestCount("newuser"), ++registrations);
    const auto renewed = controller->getUser();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->uid(), previous->uid());
    EXPECT_EQ(storedUid(), renewed->uid());
    EXPECT_EQ(keychainToken(), renewed->token());
    const auto serverUser = server.state().user(renewed->uid());
    ASSERT_TRUE(serverUser);
    EXPECT_EQ(serverUser->token, renewed->token());

    const auto calls = server.requests("getgenres");
    ASSERT_EQ(calls.size(), genreCalls + 2 * static_cast<std::size_t>(together));
    for (std::size_t i = genreCalls; i < calls.size(); ++i) {
      const bool refused = i < genreCalls + static_cast<std::size_t>(together);
      EXPECT_EQ(calls[i].status, refused ? 401 : 200) << i;
      EXPECT_EQ(sessionSent(calls[i]), sessionOf(refused ? *previous : *renewed)) << i;
    }
    genreCalls = calls.size();
    previous = renewed;
  }
  const auto lines = crash->lines();
  EXPECT_EQ(linesContaining(lines, "refused the stored session (status 401) for getgenres"), 4u);
  EXPECT_EQ(linesContaining(lines, "Request failed"), 0u);
  EXPECT_EQ(refusals.signedOut() + refusals.refusedAgain(), 0);
  EXPECT_EQ(logins.count(), 0);
}

// A session registered after a refusal that the server refuses before it has accepted any call with it
// is not registered anew again (no loop of registrations): the call gives nil, the refusal is told, and
// so it stays for later calls.
TEST_F(AccountTest, ARenewedSessionRefusedBeforeAnyAnswerIsNotRenewedAgain) {
  auto clock = std::make_shared<platform::ManualClock>();
  environment_.setClock(clock);
  auto controller = makeController();
  ASSERT_TRUE(controller->getUser());
  SessionRefusalObserver refusals;

  clock->advance(Account::kRegistrationGuardSeconds);
  server.state().forgetUsers();
  // The registration answers a session the server does not know.
  server.setBehaviour("newuser", {.failure = catalogue::Failure::rawBody,
                                  .rawBody = R"({"msg":"user","user_key":4242,"token_key":"never-issued"})",
                                  .times = 1});
  EXPECT_FALSE(genresFromAQueue(*controller, *clock));
  EXPECT_EQ(requestCount("newuser"), 2u);
  auto calls = server.requests("getgenres");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].status, 401);
  EXPECT_EQ(sessionSent(calls[1]), std::make_pair(std::string("4242"), std::string("never-issued")));
  EXPECT_EQ(refusals.refusedAgain(), 1);

  clock->advance(Account::kRegistrationGuardSeconds);
  EXPECT_FALSE(genresFromAQueue(*controller, *clock));
  EXPECT_EQ(requestCount("newuser"), 2u);
  EXPECT_EQ(requestCount("getgenres"), 3u);
  EXPECT_EQ(refusals.refusedAgain(), 2);
  EXPECT_EQ(refusals.signedOut(), 0);
  EXPECT_EQ(storedUid(), 4242);
}

struct ExchangeRefusal {
  const char* endpoint;
  std::optional<std::string> account;  // signed in before, as whom
  std::function<void(BooksDataController&)> send;
};

// A 401 to a token exchange refuses the identity token it presented (here: none, which the stand-in
// refuses), not the session it carried: the sign-in ends with the login error, and the stored user,
// its token and the signed-in account all stay, in the defaults and the keychain as on the server,
// which goes on answering calls with that session.
TEST_F(AccountTest, ARefusedIdentityTokenEndsTheSignInAndKeepsTheStoredUserAndToken) {
  const std::vector<ExchangeRefusal> cases = {
      {"updatev3gid", std::nullopt, [](BooksDataController& c) { c.sendZuderuToken("", "listener@example.com"); }},
      {"updateaid", std::nullopt, [](BooksDataController& c) { c.sendAppleToken({}, "apple-label"); }},
      {"updatev3gid", "signed-in@example.com",
       [](BooksDataController& c) { c.sendZuderuToken("", "another@example.com"); }},
  };
  auto controller = makeController();
  SessionRefusalObserver refusals;
  LoginObserver logins;
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.endpoint << " signed in as " << c.account.value_or("nobody"));
    auto stored = controller->getUser();
    ASSERT_TRUE(stored);
    if (c.account) controller->saveUser(stored, *c.account);
    const std::size_t registrations = requestCount("newuser");
    const std::size_t errors = crash->errors().size();

    c.send(*controller);
    ASSERT_TRUE(logins.waitFor(++expected));

    // The server's checks took the session; its endpoint refused the missing identity token.
    const auto exchanges = server.requests(c.endpoint);
    ASSERT_FALSE(exchanges.empty());
    EXPECT_EQ(exchanges.back().refusal, "");
    EXPECT_EQ(exchanges.back().status, 401);
    EXPECT_EQ(sessionSent(exchanges.back()), sessionOf(*stored));
    ASSERT_EQ(crash->errors().size(), errors + 1);
    EXPECT_EQ(crash->errors().back(), platform::Error("PelloranLoginDomain", -1));

    EXPECT_EQ(storedUid(), stored->uid());
    EXPECT_EQ(keychainToken(), stored->token());
    EXPECT_EQ(controller->signedInUser(), c.account);
    EXPECT_TRUE(defaults->boolForKey("AUTO_ZUDERU_LOGIN"));
    EXPECT_EQ(requestCount("newuser"), registrations);

    // The next call carries the same session, and the server still answers it.
    ASSERT_TRUE(controller->getGenres());
    const auto genres = server.requests("getgenres").back();
    EXPECT_EQ(genres.status, 200);
    EXPECT_EQ(sessionSent(genres), sessionOf(*stored));
  }
  EXPECT_EQ(requestCount("updatev3gid"), 2u);  // each sent once, not again with a new user
  EXPECT_EQ(requestCount("updateaid"), 1u);
  EXPECT_EQ(refusals.signedOut() + refusals.refusedAgain(), 0);
  EXPECT_EQ(linesContaining(crash->lines(), "refused the identity token (status 401) for updatev3gid"), 2u);
  EXPECT_EQ(linesContaining(crash->lines(), "refused the stored session"), 0u);
}

struct StaleRefusal {
  const char* name;
  // The session that replaces the refused one while its refusal is on the way.
  std::function<catalogue::User(catalogue::CatalogueState&, std::int64_t refusedUid)> replacement;
};

// A refusal of a session that is no longer the stored one (it was replaced, here by a sign-in, while
// the call was under way) changes nothing: no registration, no sign-out, no news; the call goes again
// with the stored session. Nor does it count as a renewal of the stored session: when the server later
// forgets that one, it is renewed.
TEST_F(AccountTest, ARefusalOfAnOlderSessionChangesNothing) {
  const std::vector<StaleRefusal> cases = {
      {"another user", [](catalogue::CatalogueState& state, std::int64_t) { return state.registerUser(); }},
      {"the same user with a new token",
       [](catalogue::CatalogueState& state, std::int64_t uid) {
         return state.exchangeIdentity(uid, catalogue::IdentityProvider::zuderu, "zuderu-account");
       }},
  };
  auto clock = std::make_shared<platform::ManualClock>();
  environment_.setClock(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain().remove({});
    defaults->removeObjectForKey("AUTO_ZUDERU_LOGIN");
    server.state().forgetUsers();
    server.clearRequests();
    clock->advance(Account::kRegistrationGuardSeconds);
    auto controller = makeController();
    const auto registered = controller->getUser();
    ASSERT_TRUE(registered);
    SessionRefusalObserver refusals;
    LoginObserver logins;

    // The call goes with a token the server has revoked, and is held with its refusal.
    auto revoked = std::make_shared<PLUser>();
    revoked->setUid(registered->uid());
    revoked->setToken("revoked-token");
    controller->saveUser(revoked, std::nullopt);
    server.setBehaviour("getgenres", {.held = true, .times = 1});
    std::optional<CatalogueQueries::Plain<PLGenre>> genres;
    std::atomic<bool> done{false};
    platform::DispatchQueue::global()->async([&] {
      genres = controller->getGenres();
      done = true;
    });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("getgenres") == 1; }));
    // Meanwhile a sign-in stores another session.
    const catalogue::User replacement = c.replacement(server.state(), registered->uid());
    auto signedIn = std::make_shared<PLUser>();
    signedIn->setUid(replacement.uid);
    signedIn->setToken(replacement.token);
    controller->saveUser(signedIn, "listener@example.com");
    server.release("getgenres");
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));

    ASSERT_TRUE(genres);
    EXPECT_FALSE(genres->empty());
    auto calls = server.requests("getgenres");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, 401);
    EXPECT_EQ(sessionSent(calls[0]), sessionOf(*revoked));
    EXPECT_EQ(calls[1].status, 200);
    EXPECT_EQ(sessionSent(calls[1]), sessionOf(*signedIn));
    EXPECT_EQ(requestCount("newuser"), 1u);
    EXPECT_EQ(storedUid(), replacement.uid);
    EXPECT_EQ(keychainToken(), replacement.token);
    EXPECT_EQ(controller->signedInUser(), "listener@example.com");
    EXPECT_TRUE(defaults->boolForKey("AUTO_ZUDERU_LOGIN"));
    EXPECT_EQ(refusals.signedOut() + refusals.refusedAgain(), 0);
    EXPECT_EQ(logins.count(), 0);

    // The stored session was not taken for a renewed one: forgotten later, it is renewed (the refused
    // account signed out, as any refused signed-in account is).
    server.clearBehaviours();
    clock->advance(Account::kRegistrationGuardSeconds);
    server.state().forgetUsers();
    ASSERT_TRUE(genresFromAQueue(*controller, *clock));
    EXPECT_EQ(requestCount("newuser"), 2u);
    EXPECT_EQ(server.requests("getgenres").back().status, 200);
    EXPECT_EQ(refusals.signedOut(), 1);
    EXPECT_EQ(refusals.refusedAgain(), 0);
  }
}

// A signed-in account whose session the server refuses ends signed out: the account is gone from the
// defaults (with the silent sign-in off), the listener is told ("signedOut"), the name and everything
// else on the device stay, and the call goes on as a new anonymous user.
TEST_F(AccountTest, ASignedInAccountWhoseSessionIsRefusedEndsSignedOutKeepingLocalData) {
  auto clock = std::make_shared<platform::ManualClock>();
  environment_.setClock(clock);
  auto controller = makeController();
  controller->saveUser(controller->getUser(), "listener@example.com");
  controller->updateDisplayName("Listener");
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return !controller->pendingChanges().isPending(PendingKind::displayName, ""); }));
  defaults->setInteger(7, "history_version");
  SessionRefusalObserver refusals;
  LoginObserver logins;

  server.state().forgetUsers();
  ASSERT_TRUE(genresFromAQueue(*controller, *clock));
  EXPECT_FALSE(controller->signedInUser());
  EXPECT_FALSE(defaults->boolForKey("AUTO_ZUDERU_LOGIN"));
  EXPECT_EQ(refusals.signedOut(), 1);
  EXPECT_EQ(logins.count(), 1);
  EXPECT_EQ(controller->displayName(), "") << "the signed-out account's name goes with it";
  EXPECT_EQ(defaults->integerForKey("history_version"), 7);
  EXPECT_EQ(requestCount("newuser"), 2u);
  EXPECT_EQ(server.requests("getgenres").back().status, 200);
}

}  // namespace
}  // namespace apptest
