// Retry and backoff on the manual clock, the 401 refresh, authorisers and decorators, against loopback
// servers whose answers the test changes between attempts.
#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "platform/net/url_error.h"
#include "tests/net/fetcher/fetcher_fixture.h"

namespace fetcher {
namespace {

using platform::Data;
using platform::Error;
using platform::URL;
using platform::URLRequest;
using testsupport::Behaviour;
using testsupport::runMainLoopUntil;

constexpr double kSettle = 0.05;

// Signs with "Bearer token-<n>" at every attempt; a refresh makes the next signature use the next token.
class FakeAuthorizer : public HFFetcherAuthorizationProtocol {
 public:
  bool authorizeRequest(std::shared_ptr<URLRequest> request, const std::shared_ptr<HFSessionFetcher>&,
                        AuthorizationFinished finished) override {
    ++signings;
    request->setValue("Bearer token-" + std::to_string(token), "Authorization");
    finished(*request, std::nullopt);
    return true;
  }
  void stopAuthorization() override {}
  void stopAuthorizationForRequest(const std::shared_ptr<URLRequest>&) override { ++stops; }
  bool isAuthorizingRequest(const std::shared_ptr<URLRequest>&) override { return false; }
  bool isAuthorizedRequest(const URLRequest&) override { return false; }
  std::optional<std::string> userEmail() override { return "reader@example.com"; }
  std::optional<bool> primeForRefresh() override {
    ++primes;
    ++token;
    return canRefresh;
  }
  int token = 1;
  int signings = 0;
  int primes = 0;
  int stops = 0;
  bool canRefresh = true;
};

// Offers none of the optional operations.
class MinimalAuthorizer : public HFFetcherAuthorizationProtocol {
 public:
  void stopAuthorization() override {}
  void stopAuthorizationForRequest(const std::shared_ptr<URLRequest>&) override {}
  bool isAuthorizingRequest(const std::shared_ptr<URLRequest>&) override { return false; }
  bool isAuthorizedRequest(const URLRequest&) override { return false; }
  std::optional<std::string> userEmail() override { return std::nullopt; }
};

class FailingAuthorizer : public MinimalAuthorizer {
 public:
  bool authorizeRequest(std::shared_ptr<URLRequest>, const std::shared_ptr<HFSessionFetcher>&,
                        AuthorizationFinished finished) override {
    finished(URLRequest(), Error("com.example.auth", 7));
    return true;
  }
};

class RetryTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    platform::Clock::setCurrent(clock_);
  }
  void TearDown() override {
    platform::Clock::setCurrent(nullptr);
    FetcherTest::TearDown();
  }
  // Waits until the server saw `count` requests and the fetcher settled into its wait.
  void awaitRequests(testsupport::LoopbackServer& server, std::size_t count) {
    ASSERT_TRUE(runMainLoopUntil([&] { return server.requestCount() >= count; })) << count;
    ASSERT_TRUE(runMainLoopUntil([&] { return posted(kHFSessionFetcherRetryDelayStartedNotification) >= static_cast<int>(count); }));
    EXPECT_EQ(server.requestCount(), count);
  }
  // Advances just short of `seconds` (no new attempt), then past it (the attempt goes out).
  void expectWait(testsupport::LoopbackServer& server, double seconds) {
    const auto before = server.requestCount();
    if (seconds > 0.02) {
      clock_->advance(seconds - 0.01);
      runMainLoopUntil([] { return false; }, kSettle);
      EXPECT_EQ(server.requestCount(), before) << "left the wait before " << seconds;
      clock_->advance(0.02);
    } else {
      clock_->advance(seconds);
    }
    EXPECT_TRUE(runMainLoopUntil([&] { return server.requestCount() > before; })) << "no attempt after " << seconds;
  }
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
};

TEST_F(RetryTest, BacksOffDoublingThenSucceedsWithOneCompletion) {
  https_->route("/busy", {.status = 503, .body = "busy"});
  auto fetcher = fetcherFor(https_->url("/busy"));
  fetcher->setRetryEnabled(true);
  EXPECT_GE(fetcher->minRetryInterval(), 1.0);
  EXPECT_LT(fetcher->minRetryInterval(), 2.0);
  fetcher->setMinRetryInterval(1.5);
  auto outcome = begin(fetcher);
  awaitRequests(*https_, 1);
  expectWait(*https_, 1.5);
  awaitRequests(*https_, 2);
  expectWait(*https_, 3.0);
  awaitRequests(*https_, 3);
  https_->route("/busy", {.body = "fine"});
  expectWait(*https_, 6.0);
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
  EXPECT_TRUE(fetcher->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->body(), "fine");
  EXPECT_EQ(fetcher->retryCount(), 3u);
  EXPECT_EQ(https_->requestCount(), 4u);
  EXPECT_EQ(posted(kHFSessionFetcherStartedNotification), 4);
  runMainLoopUntil([&] { return posted(kHFSessionFetcherStoppedNotification) == 4; }, 2);
  EXPECT_EQ(posted(kHFSessionFetcherStoppedNotification), 4);
  EXPECT_EQ(posted(kHFSessionFetcherRetryDelayStoppedNotification), 3);
}

TEST_F(RetryTest, RetryAfterNeverLiftsTheTotalBound) {
  https_->route("/busy", {.status = 503, .headers = {{"Retry-After", "0"}}, .body = "later"});
  auto fetcher = fetcherFor(https_->url("/busy"));
  fetcher->setRetryEnabled(true);
  fetcher->setMaxRetryInterval(10);
  auto outcome = begin(fetcher);
  // Each wait is 0 s; five seconds pass per attempt. Past 3 x 10 s the failure is delivered.
  for (int attempt = 1; attempt < 20 && outcome->calls == 0; ++attempt) {
    ASSERT_TRUE(runMainLoopUntil([&] {
      return outcome->calls > 0 || posted(kHFSessionFetcherRetryDelayStartedNotification) >= attempt;
    }));
    if (outcome->calls > 0) break;
    clock_->advance(5);
  }
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code, 503);
  EXPECT_EQ(outcome->body(), "later");
  EXPECT_EQ(https_->requestCount(), 8u);  // elapsed 0, 5, ..., 30 s retried; 35 s is past the bound
  EXPECT_EQ(outcome->error->userInfo[kHFSessionFetcherNumberOfRetriesDoneKey].integerValue(), 7);
  EXPECT_DOUBLE_EQ(outcome->error->userInfo[kHFSessionFetcherElapsedIntervalWithRetriesKey].doubleValue(), 35.0);
}

TEST_F(RetryTest, RetryAfterChoosesTheWaitCappedAtTheMaximum) {
  const struct {
    std::string header;
    double wait;
  } cases[] = {
      {"120", 60.0},
      {"5", 5.0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0.0},
      {"soon", 0.0},
      {"-3", 0.0},
  };
  for (const auto& c : cases) {
    https_->clearRequests();
    posted_.clear();
    https_->route("/busy", {.status = 503, .headers = {{"Retry-After", c.header}}, .body = "x"});
    auto fetcher = fetcherFor(https_->url("/busy"));
    fetcher->setRetryEnabled(true);
    fetcher->setMaxRetryInterval(60);
    auto outcome = begin(fetcher);
    awaitRequests(*https_, 1);
    https_->route("/busy", {.body = "ok"});
    expectWait(*https_, c.wait);
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; })) << c.header;
    EXPECT_FALSE(outcome->error) << c.header;
  }
}

TEST_F(RetryTest, DecisionTable) {
  https_->route("/missing", {.status = 404, .body = "no"});
  auto missing = fetcherFor(https_->url("/missing"));
  missing->setRetryEnabled(true);
  auto missingOutcome = fetch(missing);
  ASSERT_TRUE(missingOutcome->error);
  EXPECT_EQ(missingOutcome->error->code, 404);
  EXPECT_EQ(https_->requestCount(), 1u);
  EXPECT_FALSE(missingOutcome->error->userInfo.contains(kHFSessionFetcherNumberOfRetriesDoneKey));

  // The caller's block sees the suggestion and vetoes it.
  https_->route("/busy", {.status = 503, .body = "busy"});
  auto vetoed = fetcherFor(https_->url("/busy"));
  vetoed->setRetryEnabled(true);
  std::vector<bool> suggestions;
  vetoed->setRetryBlock([&](bool suggested, const std::optional<Error>& error, std::function<void(bool)> answer) {
    suggestions.push_back(suggested);
    EXPECT_EQ(error->domain, kHFSessionFetcherStatusDomain);
    answer(false);
  });
  auto vetoedOutcome = fetch(vetoed);
  EXPECT_EQ(suggestions, std::vector<bool>{true});
  EXPECT_EQ(vetoedOutcome->calls, 1);
  ASSERT_TRUE(vetoedOutcome->error);
  EXPECT_EQ(vetoedOutcome->error->code, 503);
  EXPECT_EQ(https_->requestCount(), 2u);

  // Retry off: a retryable status is delivered at once.
  auto off = fetcherFor(https_->url("/busy"));
  EXPECT_EQ(fetch(off)->error->code, 503);
  EXPECT_EQ(https_->requestCount(), 3u);

  const struct {
    Error error;
    bool retryable;
  } errors[] = {
      {Error(kHFSessionFetcherStatusDomain, 408), true},  {Error(kHFSessionFetcherStatusDomain, 502), true},
      {Error(kHFSessionFetcherStatusDomain, 503), true},  {Error(kHFSessionFetcherStatusDomain, 504), true},
      {Error(kHFSessionFetcherStatusDomain, 500), false}, {Error(kHFSessionFetcherStatusDomain, 0), false},
      {platform::makeURLError(platform::NSURLErrorTimedOut), true},
      {platform::makeURLError(platform::NSURLErrorNetworkConnectionLost), true},
      {platform::makeURLError(platform::NSURLErrorCannotConnectToHost), false},
      {Error("other", 503), false},
  };
  for (const auto& c : errors) EXPECT_EQ(HFSessionFetcher::isRetryError(c.error), c.retryable) << c.error.description();
}

TEST_F(RetryTest, UnauthorizedRefreshesOnceWithAFreshSignature) {
  https_->route("/api", {.status = 401, .body = "expired"});
  auto authorizer = std::make_shared<FakeAuthorizer>();
  auto fetcher = fetcherFor(https_->url("/api"));
  fetcher->setAuthorizer(authorizer);
  auto outcome = begin(fetcher);  // retry stays off: the refresh retries anyway
  ASSERT_TRUE(runMainLoopUntil([&] { return posted(kHFSessionFetcherRetryDelayStartedNotification) == 1; }));
  https_->route("/api", {.body = "data"});
  clock_->advance(2.0);  // the minimum wait is below 2 s
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->body(), "data");
  const auto requests = https_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-2");
  EXPECT_EQ(authorizer->primes, 1);
  EXPECT_EQ(authorizer->signings, 2);

  // A second 401 is delivered.
  https_->clearRequests();
  posted_.clear();
  https_->route("/api", {.status = 401, .body = "expired"});
  auto again = fetcherFor(https_->url("/api"));
  again->setAuthorizer(std::make_shared<FakeAuthorizer>());
  auto second = begin(again);
  ASSERT_TRUE(runMainLoopUntil([&] { return posted(kHFSessionFetcherRetryDelayStartedNotification) == 1; }));
  clock_->advance(2.0);
  ASSERT_TRUE(runMainLoopUntil([&] { return second->calls > 0; }));
  ASSERT_TRUE(second->error);
  EXPECT_EQ(second->error->code, 401);
  EXPECT_EQ(https_->requestCount(), 2u);

  // An authoriser that cannot refresh: no retry.
  auto cannot = std::make_shared<FakeAuthorizer>();
  cannot->canRefresh = false;
  auto third = fetcherFor(https_->url("/api"));
  third->setAuthorizer(cannot);
  EXPECT_EQ(fetch(third)->error->code, 401);
  EXPECT_EQ(https_->requestCount(), 3u);
}

TEST_F(RetryTest, AuthorisersSignEveryAttemptOrLeaveTheRequestUnsigned) {
  https_->route("/busy", {.status = 503, .body = "busy"});
  auto authorizer = std::make_shared<FakeAuthorizer>();
  auto fetcher = fetcherFor(https_->url("/busy"));
  fetcher->setAuthorizer(authorizer);
  fetcher->setRetryEnabled(true);
  fetcher->setMinRetryInterval(1);
  auto outcome = begin(fetcher);
  awaitRequests(*https_, 1);
  https_->route("/busy", {.body = "ok"});
  authorizer->token = 9;
  expectWait(*https_, 1);
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
  const auto requests = https_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-9");  // signed again
  EXPECT_EQ(authorizer->signings, 2);
  EXPECT_GE(authorizer->stops, 1);

  // Without the signing operation the fetch goes on unsigned.
  https_->clearRequests();
  auto unsigned_ = fetcherFor(https_->url("/busy"));
  unsigned_->setAuthorizer(std::make_shared<MinimalAuthorizer>());
  EXPECT_FALSE(fetch(unsigned_)->error);
  EXPECT_FALSE(https_->requests().back().header("Authorization"));

  // A data: URL is never signed; a signing error is the fetch's error.
  auto data = fetcherFor("data:,x");
  auto dataAuthorizer = std::make_shared<FakeAuthorizer>();
  data->setAuthorizer(dataAuthorizer);
  EXPECT_FALSE(fetch(data)->error);
  EXPECT_EQ(dataAuthorizer->signings, 0);
  posted_.clear();
  auto failing = fetcherFor(https_->url("/busy"));
  failing->setAuthorizer(std::make_shared<FailingAuthorizer>());
  auto failed = fetch(failing);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->domain, "com.example.auth");
  EXPECT_EQ(posted(kHFSessionFetcherStartedNotification), 0);
  EXPECT_FALSE(failing->authorizer());
}

// Credentials belong to the origin the caller asked for: once a redirect has left it, no attempt is
// signed and a 401 from there is a plain failure, so the other host never sees a token.
TEST_F(RetryTest, NoAttemptIsSignedAfterARedirectToAnotherOrigin) {
  auto other = testsupport::LoopbackServer::startHTTPS(*certificate_);
  https_->redirect("/api", 302, other->url("/elsewhere"));

  // Retry on, the other origin busy: the retry goes there again, unsigned.
  other->route("/elsewhere", {.status = 503, .body = "busy"});
  auto authorizer = std::make_shared<FakeAuthorizer>();
  auto fetcher = fetcherFor(https_->url("/api"));
  fetcher->setAuthorizer(authorizer);
  fetcher->setRetryEnabled(true);
  fetcher->setMinRetryInterval(1);
  auto outcome = begin(fetcher);
  awaitRequests(*other, 1);
  other->route("/elsewhere", {.body = "moved"});
  expectWait(*other, 1);
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->body(), "moved");
  ASSERT_EQ(https_->requestCount(), 1u);
  EXPECT_EQ(https_->requests()[0].header("Authorization"), "Bearer token-1");
  ASSERT_EQ(other->requestCount(), 2u);
  for (const auto& request : other->requests()) EXPECT_FALSE(request.header("Authorization"));
  EXPECT_EQ(authorizer->signings, 1);

  // Retry off, the other origin answers 401: delivered as it is, no refresh, no second attempt.
  https_->clearRequests();
  other->clearRequests();
  posted_.clear();
  other->route("/elsewhere", {.status = 401, .body = "who are you"});
  auto refreshing = std::make_shared<FakeAuthorizer>();
  auto second = fetcherFor(https_->url("/api"));
  second->setAuthorizer(refreshing);
  auto failed = fetch(second);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->code, 401);
  EXPECT_EQ(refreshing->primes, 0);
  EXPECT_EQ(refreshing->signings, 1);
  EXPECT_EQ(posted(kHFSessionFetcherRetryDelayStartedNotification), 0);
  ASSERT_EQ(other->requestCount(), 1u);
  EXPECT_FALSE(other->requests()[0].header("Authorization"));

  // A redirect within the origin keeps the credentials: its 401 still refreshes and signs again.
  https_->clearRequests();
  posted_.clear();
  https_->redirect("/api", 302, https_->url("/moved"));
  https_->route("/moved", {.status = 401, .body = "expired"});
  auto sameOrigin = std::make_shared<FakeAuthorizer>();
  auto third = fetcherFor(https_->url("/api"));
  third->setAuthorizer(sameOrigin);
  auto refreshed = begin(third);
  ASSERT_TRUE(runMainLoopUntil([&] { return posted(kHFSessionFetcherRetryDelayStartedNotification) == 1; }));
  https_->route("/moved", {.body = "data"});
  clock_->advance(2.0);
  ASSERT_TRUE(runMainLoopUntil([&] { return refreshed->calls > 0; }));
  EXPECT_FALSE(refreshed->error);
  EXPECT_EQ(sameOrigin->primes, 1);
  const auto requests = https_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-1") << "kept within the origin";
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer token-2");
}

// Holds every request it is asked to sign and records what a stop names.
class HoldingAuthorizer : public MinimalAuthorizer {
 public:
  bool authorizeRequest(std::shared_ptr<URLRequest> request, const std::shared_ptr<HFSessionFetcher>&,
                        AuthorizationFinished finished) override {
    held.emplace_back(std::move(request), std::move(finished));
    return true;
  }
  void stopAuthorizationForRequest(const std::shared_ptr<URLRequest>& request) override { stopped.push_back(request); }
  std::vector<std::pair<std::shared_ptr<URLRequest>, AuthorizationFinished>> held;
  std::vector<std::shared_ptr<URLRequest>> stopped;
};

// The authoriser knows each waiting fetch by the request object it was handed: a stop names that very
// object, so fetches of one URL are never mistaken for each other.
TEST_F(RetryTest, AStopNamesTheRequestObjectHandedForSigning) {
  https_->route("/same", {.body = "answer"});
  auto authorizer = std::make_shared<HoldingAuthorizer>();
  auto c = fetcherFor(https_->url("/same"));
  auto d = fetcherFor(https_->url("/same"));
  c->setAuthorizer(authorizer);
  d->setAuthorizer(authorizer);
  auto first = begin(c);
  auto second = begin(d);
  ASSERT_EQ(authorizer->held.size(), 2u);
  EXPECT_NE(authorizer->held[0].first, authorizer->held[1].first);

  // C is signed and ends; its stop names its own object, never the one D waits with.
  auto signedC = *authorizer->held[0].first;
  signedC.setValue("Bearer c", "Authorization");
  authorizer->held[0].second(signedC, std::nullopt);
  ASSERT_TRUE(runMainLoopUntil([&] { return first->calls > 0; }));
  EXPECT_TRUE(c->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
  ASSERT_FALSE(authorizer->stopped.empty());
  for (const auto& named : authorizer->stopped) EXPECT_NE(named, authorizer->held[1].first);
  EXPECT_EQ(authorizer->stopped.front(), authorizer->held[0].first);

  // D, stopped while it waits, names the object it is waiting with.
  authorizer->stopped.clear();
  d->stopFetching();
  ASSERT_EQ(authorizer->stopped.size(), 1u);
  EXPECT_EQ(authorizer->stopped[0], authorizer->held[1].first);
  EXPECT_EQ(second->calls, 0);
  EXPECT_EQ(https_->requestCount(), 1u);
  // The held answers keep their fetchers alive, and an ended fetcher keeps its authoriser.
  authorizer->held.clear();
}

TEST_F(RetryTest, TimedOutRequestIsRetriedOnlyWithRetryOn) {
  // The answer comes long after the 0.2 s time-out, however late a loaded machine looks at it.
  https_->route("/slow", {.body = "late", .delaySeconds = 60});
  for (bool retry : {false, true}) {
    https_->clearRequests();
    posted_.clear();
    URLRequest request(URL::URLWithString(https_->url("/slow")));
    request.setTimeoutInterval(0.2);
    auto fetcher = HFSessionFetcher::fetcherWithRequest(request);
    fetcher->setRetryEnabled(retry);
    auto outcome = begin(fetcher);
    if (retry) {
      ASSERT_TRUE(runMainLoopUntil([&] { return posted(kHFSessionFetcherRetryDelayStartedNotification) == 1; }));
      fetcher->stopFetching();
      EXPECT_EQ(posted(kHFSessionFetcherRetryDelayStoppedNotification), 1);
    } else {
      ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->code, platform::NSURLErrorTimedOut);
      EXPECT_EQ(posted(kHFSessionFetcherRetryDelayStartedNotification), 0);
    }
  }
}

}  // namespace
}  // namespace fetcher
