// A token exchange refused with 401: the server may have refused the identity token or forgotten the
// session the exchange carried. Driven through the data controller against the stand-in catalogue,
// which checks every session and identity token it is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/data/features/account.h"
#include "app/data/records/pl_user.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/notifications/notification_center.h"
#include "tests/app/data/controller/catalogue_fixture.h"

using namespace app;

namespace apptest {
namespace {

constexpr const char* kForgotten = "Unknown user or session token";

// Counts "PLLoginNotification" posts, from whichever thread.
class LoginObserver {
 public:
  LoginObserver()
      : token_(platform::NotificationCenter::defaultCenter().addObserverForName(
            kPLLoginNotification, nullptr, nullptr, [this](const platform::Notification&) { ++count_; })) {}
  ~LoginObserver() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  int count() const { return count_; }
  bool waitFor(int count) {
    return testsupport::runMainLoopUntil([&] { return count_ >= count; });
  }

 private:
  std::atomic<int> count_{0};
  platform::ObserverToken token_;
};

// One request as the server saw it: endpoint and status.
struct Seen {
  std::string endpoint;
  int status = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) { return out << seen.endpoint << " " << seen.status; }

std::vector<Seen> seen(const catalogue::CatalogueServer& server) {
  std::vector<Seen> all;
  for (const auto& request : server.requests()) {
    if (!request.endpoint.empty()) all.push_back({request.endpoint, request.status});
  }
  return all;
}

std::pair<std::string, std::string> sessionSent(const catalogue::LoggedRequest& request) {
  const auto* user = request.item("user");
  return {user && user->value ? *user->value : "", request.header("X-USERTOKEN").value_or("")};
}

std::pair<std::string, std::string> sessionOf(const PLUser& user) {
  return {std::to_string(user.uid()), user.token().value_or("")};
}

std::size_t linesContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

struct Provider {
  const char* endpoint;
  const char* tokenHeader;
  std::string token;
  std::string account;
  std::function<void(BooksDataController&, const std::string& token, const std::string& account)> signIn;
};

const std::vector<Provider>& providers() {
  static const std::vector<Provider> all = {
      {"updatev3gid", "X-GTOKEN", "zuderu-identity-token", "reader@example.org",
       [](BooksDataController& c, const std::string& token, const std::string& account) {
         c.sendZuderuToken(token, account);
       }},
      {"updateaid", "X-APPLE-TOKEN", "apple-identity-token", "Apple Reader",
       [](BooksDataController& c, const std::string& token, const std::string& account) {
         c.sendAppleToken(platform::Data(token.begin(), token.end()), account);
       }},
  };
  return all;
}

class TokenExchangeTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    environment_.setClock(clock);
  }

  // Lets the registration guard's time pass, so that a renewal does not wait for it.
  void passRegistrationGuard() { clock->advance(Account::kRegistrationGuardSeconds); }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

class ServerRestartTest : public TokenExchangeTest, public ::testing::WithParamInterface<Provider> {};

// The stand-ins restart while the app runs, forgetting every session; then the listener signs in.
// The exchange is refused (401), a call that carries the session alone is refused too, so the session
// is registered anew once and the exchange goes again with it: the listener is signed in at the first
// press, with the session the server issued for the account.
TEST_P(ServerRestartTest, TheFirstSignInAfterwardsRenewsTheSessionOnceAndSucceeds) {
  const Provider& provider = GetParam();
  auto controller = makeController();
  const auto before = controller->getUser();
  ASSERT_TRUE(before);

  // The restart: the same address, a server that knows nobody.
  server.stop();
  catalogue::ServerOptions options;
  options.port = server.port();
  catalogue::CatalogueServer restarted(std::make_shared<catalogue::CatalogueState>(), options);
  ASSERT_EQ(restarted.start(), server.port());
  passRegistrationGuard();

  LoginObserver logins;
  provider.signIn(*controller, provider.token, provider.account);
  ASSERT_TRUE(logins.waitFor(1));

  const std::vector<Seen> expected = {
      {provider.endpoint, 401}, {"getgenres", 401}, {"newuser", 200}, {provider.endpoint, 200}};
  std::vector<Seen> calls = seen(restarted);
  // What follows the exchange that went through is not the renewal's, and may or may not have come by
  // now: the launch data asked for the account, the name the Apple sign-in gives.
  const auto taken = std::find_if(calls.begin(), calls.end(),
                                  [&](const Seen& call) { return call == Seen{provider.endpoint, 200}; });
  if (taken != calls.end()) calls.erase(taken + 1, calls.end());
  EXPECT_EQ(calls, expected);
  const auto exchanges = restarted.requests(provider.endpoint);
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].refusal, kForgotten);
  EXPECT_EQ(sessionSent(exchanges[0]), sessionOf(*before));
  EXPECT_EQ(exchanges[1].refusal, "");
  EXPECT_EQ(exchanges[1].header(provider.tokenHeader), provider.token);

  EXPECT_EQ(controller->signedInUser(), provider.account);
  const auto after = controller->getUser();
  ASSERT_TRUE(after);
  const auto onServer = restarted.state().user(after->uid());
  ASSERT_TRUE(onServer);
  EXPECT_EQ(onServer->token, after->token());
  EXPECT_EQ(keychainToken(), after->token());
  EXPECT_EQ(sessionSent(exchanges[1]).first, std::to_string(after->uid()));
  EXPECT_TRUE(crash->errors().empty());
  EXPECT_EQ(linesContaining(crash->lines(),
                            std::string("refused the stored session (status 401) for ") + provider.endpoint),
            1u);
  EXPECT_EQ(linesContaining(crash->lines(), "refused the identity token"), 0u);

  // The next call carries the account's session, and the server answers it.
  restarted.clearRequests();
  ASSERT_TRUE(controller->getGenres());
  const auto genres = restarted.requests("getgenres");
  ASSERT_EQ(genres.size(), 1u);
  EXPECT_EQ(genres[0].status, 200);
  EXPECT_EQ(sessionSent(genres[0]), sessionOf(*after));
}

INSTANTIATE_TEST_SUITE_P(Providers, ServerRestartTest, ::testing::ValuesIn(providers()),
                         [](const ::testing::TestParamInfo<Provider>& info) {
                           return std::string(info.param.endpoint);
                         });

struct Refusal {
  const char* name;
  // What the server knows and does before the sign-in.
  std::function<void(catalogue::CatalogueServer&)> prepare;
  const char* identityToken;
  std::vector<Seen> expected;
  bool storedUserKept;  // else a renewed anonymous user is stored
  const char* logged;
  std::size_t loggedTimes;
};

// Each way a 401 to an exchange can end: told apart by one call that carries the session alone, the
// session renewed at most once, the exchange sent at most twice; the stored user kept unless the
// server forgot it.
TEST_F(TokenExchangeTest, ARefusedExchangeIsToldApartByACallCarryingTheSessionAlone) {
  const std::vector<Refusal> cases = {
      {"the identity token refused, the session known", [](catalogue::CatalogueServer&) {}, "",
       {{"updatev3gid", 401}, {"getgenres", 200}}, true,
       "refused the identity token (status 401) for updatev3gid", 1},
      {"the session forgotten, then the identity token refused",
       [](catalogue::CatalogueServer& server) { server.state().forgetUsers(); }, "",
       {{"updatev3gid", 401}, {"getgenres", 401}, {"newuser", 200}, {"updatev3gid", 401}, {"getgenres", 200}},
       false, "refused the identity token (status 401) for updatev3gid", 1},
      {"the session-only call fails: nothing can be told",
       [](catalogue::CatalogueServer& server) {
         server.state().forgetUsers();
         server.setBehaviour("getgenres", {.failure = catalogue::Failure::http500, .times = 1});
       },
       "zuderu-identity-token", {{"updatev3gid", 401}, {"getgenres", 500}}, true,
       "whether the session or the identity token could not be told", 1},
      {"the renewed session refused again: not renewed twice",
       [](catalogue::CatalogueServer& server) {
         server.state().forgetUsers();
         server.setBehaviour("newuser", {.failure = catalogue::Failure::rawBody,
                                         .rawBody = R"({"msg":"user","user_key":4242,"token_key":"never-issued"})",
                                         .times = 1});
       },
       "zuderu-identity-token",
       {{"updatev3gid", 401}, {"getgenres", 401}, {"newuser", 200}, {"updatev3gid", 401}, {"getgenres", 401}},
       false, "refused the stored session (status 401) for updatev3gid", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain().remove({});
    server.clearBehaviours();
    server.state().forgetUsers();
    passRegistrationGuard();
    auto controller = makeController();
    const auto before = controller->getUser();
    ASSERT_TRUE(before);
    server.clearRequests();
    crash->clear();
    c.prepare(server);
    passRegistrationGuard();

    LoginObserver logins;
    controller->sendZuderuToken(c.identityToken, "reader@example.org");
    ASSERT_TRUE(logins.waitFor(1));

    EXPECT_EQ(seen(server), c.expected);
    EXPECT_FALSE(controller->signedInUser());
    ASSERT_EQ(crash->errors().size(), 1u);
    EXPECT_EQ(crash->errors().back(), platform::Error(kPelloranLoginDomain, -1));
    EXPECT_EQ(linesContaining(crash->lines(), c.logged), c.loggedTimes) << testing::PrintToString(crash->lines());
    const auto after = controller->getUser();
    ASSERT_TRUE(after);
    if (c.storedUserKept) {
      EXPECT_EQ(sessionOf(*after), sessionOf(*before));
      EXPECT_EQ(keychainToken(), before->token());
    } else {
      EXPECT_NE(sessionOf(*after), sessionOf(*before));
      EXPECT_EQ(keychainToken(), after->token());
    }
    // Every exchange carried the session stored when it was sent, the first one the stored user's.
    const auto exchanges = server.requests("updatev3gid");
    ASSERT_FALSE(exchanges.empty());
    EXPECT_EQ(sessionSent(exchanges.front()), sessionOf(*before));
    if (exchanges.size() > 1) {
      EXPECT_EQ(sessionSent(exchanges.back()), sessionOf(*after));
    }
  }
}

// The server forgets the session while an exchange is on its way; another call renews the session
// before the exchange's refusal arrives. The session-only call finds the stored (renewed) session
// known, which is not the one the exchange carried: the identity token was not what was refused, and
// the exchange goes again with the stored session and signs in, without a second registration.
TEST_F(TokenExchangeTest, AnExchangeRefusedForASessionRenewedMeanwhileGoesAgainWithTheStoredOne) {
  auto controller = makeController();
  const auto before = controller->getUser();
  ASSERT_TRUE(before);
  server.clearRequests();
  server.state().forgetUsers();
  passRegistrationGuard();

  // The exchange is refused at once, its answer held back.
  server.setBehaviour("updatev3gid", {.held = true, .times = 1});
  LoginObserver logins;
  controller->sendZuderuToken("zuderu-identity-token", "reader@example.org");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("updatev3gid") == 1; }));
  // Meanwhile a screen's call meets the refusal and renews the session.
  std::atomic<bool> done{false};
  platform::DispatchQueue::global()->async([&] {
    EXPECT_TRUE(controller->getGenres());
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  const auto renewed = controller->getUser();
  ASSERT_TRUE(renewed);
  ASSERT_NE(sessionOf(*renewed), sessionOf(*before));
  server.release("updatev3gid");
  ASSERT_TRUE(logins.waitFor(1));
  // The sign-in ends with the account's launch data, asked after the sign-in is told.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("startup") == 1; }));

  const std::vector<Seen> expected = {{"updatev3gid", 401}, {"getgenres", 401}, {"newuser", 200}, {"getgenres", 200},
                                      {"getgenres", 200},   {"updatev3gid", 200}, {"startup", 200}};
  EXPECT_EQ(seen(server), expected);
  const auto exchanges = server.requests("updatev3gid");
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(sessionSent(exchanges[0]), sessionOf(*before));
  EXPECT_EQ(sessionSent(exchanges[1]), sessionOf(*renewed));
  EXPECT_EQ(controller->signedInUser(), "reader@example.org");
  const auto after = controller->getUser();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->uid(), renewed->uid());
  EXPECT_EQ(keychainToken(), after->token());
  EXPECT_TRUE(crash->errors().empty());
}

}  // namespace
}  // namespace apptest
