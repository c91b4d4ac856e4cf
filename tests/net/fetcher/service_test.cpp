// The fetcher service: per-host admission and promotion, the shared session, its discard timer and
// creation gate, invalidation, settings copied into fetchers, decorators and the mock services.
#include "net/fetcher/session_fetcher_service.h"

#include <gtest/gtest.h>

#include "net/fetcher/cookie_storage.h"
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

// A route that sends one piece and then holds the answer open until the server stops.
const Behaviour kHeld{.body = std::string(100, 'h'), .trickleBytes = 10, .trickleIntervalSeconds = 300};

// Runs fetchers made by a service against the loopback servers and checks which of them run, wait
// or share a session. Beginning a fetch asks the service for admission: the fetcher gets a session
// task at once, or is delayed until a place for its host comes free. Routes that hold their answer
// open keep fetchers running, so the counts stay still while a test looks at them. Other tests
// cover the settings copied at creation, decorators around a fetch and mock services.
class ServiceTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    service_ = HFSessionFetcherService::create();
  }
  void TearDown() override {
    // Stopping has to come before waiting, because fetches on a held route would not finish within
    // the wait.
    service_->stopAllFetchers();
    EXPECT_TRUE(service_->waitForCompletionOfAllFetchersWithTimeout(testsupport::kDefaultWaitSeconds));
    service_.reset();
    FetcherTest::TearDown();
  }
  std::shared_ptr<HFSessionFetcher> serviceFetcher(const std::string& path, testsupport::LoopbackServer* server = nullptr) {
    // Without a server argument the path is taken on https_.
    return service_->fetcherWithURLString((server ? server : https_.get())->url(path));
  }
  std::shared_ptr<HFSessionFetcherService> service_;
};

TEST_F(ServiceTest, TenRunPerHostTheEleventhWaitsAndStartsWhenOneStops) {
  https_->route("/held", kHeld);
  std::vector<std::shared_ptr<HFSessionFetcher>> fetchers;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  // One more than the ten places a host has by default. The counts below are read without running
  // the main loop, so admission must be settled inside begin.
  for (int i = 0; i < 11; ++i) {
    fetchers.push_back(serviceFetcher("/held"));
    outcomes.push_back(begin(fetchers.back()));
  }
  EXPECT_EQ(service_->numberOfRunningFetchers(), 10u);
  EXPECT_EQ(service_->numberOfDelayedFetchers(), 1u);
  EXPECT_TRUE(service_->isDelayingFetcher(fetchers[10]));
  // A waiting fetcher has no task and has posted no started notification, which is why that count
  // is 10 and not 11.
  EXPECT_FALSE(fetchers[10]->sessionTask());
  EXPECT_EQ(fetchers[10]->serviceHost(), "127.0.0.1");
  EXPECT_EQ(posted(kHFSessionFetcherStartedNotification), 10);

  // The freed place must be filled before stopFetching returns. Ten running minus one plus the
  // promoted one is ten again, while the started count rises to 11.
  fetchers[3]->stopFetching();
  EXPECT_FALSE(service_->isDelayingFetcher(fetchers[10]));
  EXPECT_TRUE(fetchers[10]->sessionTask());
  EXPECT_EQ(service_->numberOfRunningFetchers(), 10u);
  EXPECT_EQ(service_->numberOfDelayedFetchers(), 0u);
  EXPECT_EQ(posted(kHFSessionFetcherStartedNotification), 11);
  ASSERT_TRUE(service_->issuedFetchers());
  // The stopped fetcher is no longer listed, so 10 of the 11 remain.
  EXPECT_EQ(service_->issuedFetchers()->size(), 10u);
  EXPECT_EQ(service_->issuedFetchersWithRequestURL(*URL::URLWithString(https_->url("/held")))->size(), 10u);
  // No match gives an empty optional, not an empty list, so callers must test the result before
  // using it.
  EXPECT_FALSE(service_->issuedFetchersWithRequestURL(*URL::URLWithString(https_->url("/other"))));

  // Stopping everything: delayed ones first, nothing promoted, no completion delivered.
  service_->stopAllFetchers();
  EXPECT_TRUE(service_->stoppedAllFetchersDate());
  EXPECT_TRUE(service_->runningFetchersByHost().empty());
  EXPECT_TRUE(service_->delayedFetchersByHost().empty());
  EXPECT_FALSE(service_->issuedFetchers());
  EXPECT_TRUE(service_->waitForCompletionOfAllFetchersWithTimeout(testsupport::kDefaultWaitSeconds));
  // Stopping a fetch is silent: none of the eleven handlers runs, whether its fetcher was running,
  // waiting or stopped earlier.
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome->calls, 0);
}

TEST_F(ServiceTest, DelayedFetchersStartBySmallestPriorityThenOrder) {
  https_->route("/held", kHeld);
  // With a single place, each stop can promote only one fetcher, which makes the order visible.
  service_->setMaxRunningFetchersPerHost(1);
  auto holder = serviceFetcher("/held");
  begin(holder);
  std::vector<std::shared_ptr<HFSessionFetcher>> waiting;
  // The indices 0, 1 and 2 get the priorities 5, -1 and -1. The equal pair shows that ties go by
  // the order of beginning.
  for (std::int64_t priority : {5, -1, -1}) {
    waiting.push_back(serviceFetcher("/held"));
    waiting.back()->setServicePriority(priority);
    begin(waiting.back());
  }
  EXPECT_EQ(service_->numberOfDelayedFetchers(), 3u);
  std::vector<std::size_t> order;
  auto current = holder;
  for (int step = 0; step < 3; ++step) {
    current->stopFetching();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      // A fetcher with a task that is not yet in the list is the one just promoted. It becomes the
      // next to stop, which hands the place on.
      if (waiting[i]->sessionTask() && std::find(order.begin(), order.end(), i) == order.end()) {
        order.push_back(i);
        current = waiting[i];
      }
    }
  }
  // Both fetchers with -1 go first, in the order they began, and the one with 5 goes last.
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 0}));

  // A fetcher with the lowest possible priority bypasses admission altogether.
  auto urgent = serviceFetcher("/held");
  // The fetcher with priority 5 still occupies the only place here, so an ordinary fetcher would
  // have to wait.
  urgent->setServicePriority(kNSIntegerMin);
  begin(urgent);
  EXPECT_TRUE(urgent->sessionTask());
}

TEST_F(ServiceTest, NoLimitStartsTheWaitingFetchers) {
  https_->route("/held", kHeld);
  service_->setMaxRunningFetchersPerHost(1);
  std::vector<std::shared_ptr<HFSessionFetcher>> fetchers;
  for (int i = 0; i < 3; ++i) {
    fetchers.push_back(serviceFetcher("/held"));
    begin(fetchers.back());
  }
  EXPECT_EQ(service_->numberOfDelayedFetchers(), 2u);
  // Zero means no limit. The setter itself has to start the two waiting fetchers, as nothing stops
  // here that would promote them.
  service_->setMaxRunningFetchersPerHost(0);
  EXPECT_EQ(service_->numberOfDelayedFetchers(), 0u);
  EXPECT_EQ(service_->numberOfRunningFetchers(), 3u);
  for (const auto& fetcher : fetchers) EXPECT_TRUE(fetcher->sessionTask());
}

// Calls the service's admission methods directly and begins no fetch, so the URLs are used only
// for their hosts.
TEST_F(ServiceTest, AdmissionKeys) {
  service_->setMaxRunningFetchersPerHost(1);
  auto make = [&](const std::string& url) { return service_->fetcherWithURLString(url); };
  auto lower = make("https://localhost/a");
  auto upper = make("https://LOCALHOST/a");
  auto file = make("file:///tmp/x");
  auto hostless = make("about:blank");
  EXPECT_TRUE(service_->fetcherShouldBeginFetching(lower));
  // Asking again for a running fetcher neither takes a second place nor gets refused, even though
  // the limit is 1.
  EXPECT_TRUE(service_->fetcherShouldBeginFetching(lower));  // already running: admitted again
  // Hosts differing in letter case are separate keys (as the URL gives them).
  EXPECT_EQ(upper->request()->URL()->host(), "LOCALHOST");
  EXPECT_TRUE(service_->fetcherShouldBeginFetching(upper));
  // A file URL counts as "localhost" for admission (so it waits here), not for isDelayingFetcher.
  EXPECT_FALSE(service_->fetcherShouldBeginFetching(file));
  EXPECT_EQ(file->serviceHost(), "localhost");
  EXPECT_FALSE(service_->isDelayingFetcher(file));
  // Without a host there is no key to count under, so the fetcher is admitted but not tracked.
  // That leaves three issued fetchers: lower, upper and file.
  EXPECT_TRUE(service_->fetcherShouldBeginFetching(hostless));
  EXPECT_FALSE(hostless->serviceHost());
  const auto issued = service_->issuedFetchers();
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->size(), 3u);
  for (const auto& f : *issued) EXPECT_NE(f, hostless);
  // The untracked fetcher needs no stop for the total to reach zero. The waiting one does, whether
  // or not it was promoted when lower stopped.
  for (const auto& f : {lower, upper, file}) service_->fetcherDidStop(f);
  EXPECT_EQ(service_->numberOfFetchers(), 0u);
}

TEST_F(ServiceTest, CopiesItsSettingsIntoFetchers) {
  auto jar = std::make_shared<HFSessionCookieStorage>();
  auto queue = platform::DispatchQueue::serial("callbacks");
  // The values are set before the fetcher is made, since the service hands its settings over at
  // creation.
  service_->setCallbackQueue(queue);
  service_->setCookieStorage(jar);
  service_->setAllowedInsecureSchemes({"http"});
  service_->setAllowLocalhostRequest(true);
  service_->setAllowInvalidServerCertificates(true);
  service_->setRetryEnabled(true);
  service_->setMaxRetryInterval(30);
  service_->setMinRetryInterval(1.25);
  service_->setProperties(platform::Dictionary{{"p", 1}});
  service_->setSkipBackgroundTask(true);
  service_->setUserAgent("Reader/1");

  auto fetcher = service_->fetcherWithURLString("https://h.example/");
  EXPECT_EQ(fetcher->callbackQueue(), queue);
  // No session delegate queue was set on the service, so this is the one it provides by itself.
  EXPECT_EQ(fetcher->sessionDelegateQueue()->label(), "com.zuderu.HFSessionFetcher.NSURLSessionDelegateQueue");
  EXPECT_EQ(fetcher->cookieStorage(), jar);
  EXPECT_EQ(fetcher->allowedInsecureSchemes(), std::vector<std::string>{"http"});
  EXPECT_TRUE(fetcher->allowLocalhostRequest());
  EXPECT_TRUE(fetcher->allowInvalidServerCertificates());
  EXPECT_TRUE(fetcher->isRetryEnabled());
  EXPECT_EQ(fetcher->maxRetryInterval(), 30);
  EXPECT_EQ(fetcher->minRetryInterval(), 1.25);
  EXPECT_EQ(fetcher->propertyForKey("p").integerValue(), 1);
  EXPECT_TRUE(fetcher->skipBackgroundTask());
  EXPECT_EQ(fetcher->service().get(), service_.get());
  EXPECT_EQ(fetcher->request()->valueForHTTPHeaderField("User-Agent"), "Reader/1");

  // A User-Agent already on the request wins; the service's value only fills a gap.
  URLRequest own(URL::URLWithString("https://h.example/"));
  own.setValue("Mine/2", "User-Agent");
  EXPECT_EQ(service_->fetcherWithRequest(own)->request()->valueForHTTPHeaderField("User-Agent"), "Mine/2");
  service_->setCookieStorageMethod(3);
  // After the method changes, new fetchers no longer receive the jar set above.
  EXPECT_NE(service_->fetcherWithURLString("https://h.example/")->cookieStorage(), jar);

  EXPECT_FALSE(service_->delegateQueue());
  // Null does not leave the service without a queue: both setters fall back to the main queue.
  service_->setCallbackQueue(nullptr);
  EXPECT_EQ(service_->callbackQueue(), platform::DispatchQueue::main());
  service_->setSessionDelegateQueue(nullptr);
  EXPECT_EQ(service_->sessionDelegateQueue(), platform::DispatchQueue::main());
  EXPECT_FALSE(HFSessionFetcherService::create()->userAgent().empty());
}

TEST_F(ServiceTest, SharesOneSessionAndDiscardsItAfterAMinuteUnused) {
  auto clock = std::make_shared<platform::ManualClock>();
  // Installed before the first fetch, so that the discard timer runs on a clock the test can move.
  platform::Clock::setCurrent(clock);
  https_->route("/a", {.body = "a"});
  EXPECT_TRUE(service_->reuseSession());
  auto first = fetch(serviceFetcher("/a"));
  EXPECT_EQ(first->body(), "a");
  const auto session = service_->session();
  ASSERT_TRUE(session);
  auto second = fetch(serviceFetcher("/a"));
  EXPECT_EQ(second->body(), "a");
  EXPECT_EQ(service_->session(), session);

  // The clock stood still during the fetches, so the unused time starts at 0. At 59 s the session
  // must still be there, and 2 s more make 61, past the 60 s limit.
  clock->advance(59);
  // The predicate is never true, so the loop runs for the full 0.05 s and a timer that was wrongly
  // due would get its chance to fire.
  runMainLoopUntil([] { return false; }, 0.05);
  EXPECT_EQ(service_->session(), session);
  clock->advance(2);
  EXPECT_TRUE(runMainLoopUntil([&] { return service_->session() == nullptr; }));

  // A new fetch makes a new session; with no timeout it is never discarded.
  service_->setUnusedSessionTimeout(0);
  fetch(serviceFetcher("/a"));
  const auto next = service_->session();
  ASSERT_TRUE(next);
  EXPECT_NE(next, session);
  // An hour is far beyond the default minute, so a timer still running despite the timeout of 0
  // would show here.
  clock->advance(3600);
  runMainLoopUntil([] { return false; }, 0.05);
  EXPECT_EQ(service_->session(), next);

  // Switching reuse off: fetchers make sessions of their own.
  service_->setReuseSession(false);
  EXPECT_FALSE(service_->session());
  EXPECT_FALSE(service_->sessionDelegate());
  auto own = serviceFetcher("/a");
  EXPECT_EQ(fetch(own)->body(), "a");
  // The fetch worked, yet the service still has no session, so the one it used was not shared.
  EXPECT_FALSE(service_->session());
  platform::Clock::setCurrent(nullptr);
}

TEST_F(ServiceTest, InvalidatedSessionCompletesItsFetchersWithCancelled) {
  https_->route("/held", kHeld);
  std::shared_ptr<void> invalidatedBy;
  const auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      std::string(kHFSessionFetcherServiceSessionBecameInvalidNotification), nullptr, nullptr,
      [&](const platform::Notification& n) {
        invalidatedBy = n.object;
        EXPECT_TRUE(n.userInfo[kHFSessionFetcherServiceSessionKey].objectAs<URLSessionObject>());
      });
  auto fetcher = serviceFetcher("/held");
  auto outcome = begin(fetcher);
  // Waits for the first bytes, so the transfer is truly under way when its session is taken away.
  ASSERT_TRUE(runMainLoopUntil([&] { return fetcher->downloadedLength() > 0; }));
  service_->session()->invalidateAndCancel();
  // Waits for the completion and the notification together, without relying on which of them comes
  // first.
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0 && invalidatedBy; }));
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(outcome->error->code, platform::NSURLErrorCancelled);
  // The notification's object is the service; the session itself travels in userInfo.
  EXPECT_EQ(invalidatedBy.get(), static_cast<void*>(service_.get()));
  // The callback refers to a local variable, so the observer has to go before the test returns.
  platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(ServiceTest, CreationGateIsReleasedWhenTheCreatorDoesNotShare) {
  https_->route("/a", {.body = "a"});
  // The first fetcher's creation turns reuse off, then stops it: neither may strand later fetchers.
  const struct {
    // False makes the creator switch reuse off and on again, true makes it stop itself. Either way
    // it ends up with no session to share.
    bool stopFirst;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    auto service = HFSessionFetcherService::create();
    auto first = service->fetcherWithURLString(https_->url("/a"));
    // The fetcher stores the block, so capturing the fetcher strongly would form a cycle that
    // keeps it alive.
    std::weak_ptr<HFSessionFetcher> weakFirst = first;
    std::weak_ptr<HFSessionFetcherService> weakService = service;
    // The block runs while the first fetcher is creating the session, which is the moment when
    // later fetchers have to wait for it.
    first->setConfigurationBlock([weakFirst, weakService, stop = c.stopFirst](const auto&, auto&) {
      if (stop) {
        weakFirst.lock()->stopFetching();
      } else {
        weakService.lock()->setReuseSession(false);
        // Reuse is on again when the second fetcher begins, so that one still takes the shared
        // path and meets the gate.
        weakService.lock()->setReuseSession(true);
      }
    });
    auto firstOutcome = begin(first);
    auto second = service->fetcherWithURLString(https_->url("/a"));
    auto secondOutcome = begin(second);  // would wait for the gate forever
    ASSERT_TRUE(runMainLoopUntil([&] { return secondOutcome->calls > 0; }));
    EXPECT_EQ(secondOutcome->body(), "a");
    bool reset = false;
    // Resetting on another queue keeps the main loop free. If the gate were still held, the wait
    // below would time out and fail the test, where a call from here would hang it.
    platform::DispatchQueue::global()->async([&] {
      service->resetSession();
      reset = true;
    });
    EXPECT_TRUE(runMainLoopUntil([&] { return reset; }));
    if (c.stopFirst) {
      // The creator stopped itself, so it gets no completion; in the other case it finishes its
      // own fetch as usual.
      EXPECT_EQ(firstOutcome->calls, 0);
    } else {
      ASSERT_TRUE(runMainLoopUntil([&] { return firstOutcome->calls > 0; }));
      EXPECT_EQ(firstOutcome->body(), "a");
    }
    // This service is local to the loop and TearDown does not know it, so its fetchers are stopped
    // and awaited here.
    service->stopAllFetchers();
    EXPECT_TRUE(service->waitForCompletionOfAllFetchersWithTimeout(testsupport::kDefaultWaitSeconds));
  }
}

TEST_F(ServiceTest, WaitingForAllFetchers) {
  // With nothing to wait for, even a timeout of zero counts as success.
  EXPECT_TRUE(service_->waitForCompletionOfAllFetchersWithTimeout(0));
  https_->route("/held", kHeld);
  begin(serviceFetcher("/held"));
  // The fetch on the held route outlasts the 0.2 s, so the wait reports failure. TearDown stops
  // that fetch later.
  EXPECT_FALSE(service_->waitForCompletionOfAllFetchersWithTimeout(0.2));
}

// Appends its name to a header at the start, so the order of the decorators can be read from the
// request, and records what it is told at the end. Both methods have to call their handler, since
// the fetch goes on from there.
class RecordingDecorator : public FetcherDecorator {
 public:
  explicit RecordingDecorator(std::string name) : name(std::move(name)) {}
  void fetcherWillStart(const std::shared_ptr<HFSessionFetcher>& fetcher, WillStartHandler handler) override {
    // Reads the fetcher's current request, which already carries the changes of the decorators
    // before this one.
    seenHeader = fetcher->request()->valueForHTTPHeaderField("X-Decorated").value_or("");
    if (failure) {
      handler(std::nullopt, failure);
      // Returning here keeps the handler to one call; going on would also hand over a rewritten
      // request after the error.
      return;
    }
    URLRequest request = *fetcher->request();
    // The first decorator sees no header and writes "one"; the second sees "one" and writes
    // "one,two".
    request.setValue(seenHeader.empty() ? name : seenHeader + "," + name, "X-Decorated");
    handler(request, std::nullopt);
  }
  void fetcherDidFinish(const std::shared_ptr<HFSessionFetcher>&, const std::optional<Data>& data,
                        const std::optional<Error>& error, std::function<void()> handler) override {
    // Missing data is recorded as "", the same as an empty body; finishedWithError tells a failure
    // apart.
    finishedWith = data ? std::string(data->begin(), data->end()) : "";
    finishedWithError = error.has_value();
    handler();
  }
  std::string name;
  std::string seenHeader;
  std::string finishedWith;
  bool finishedWithError = false;
  std::optional<Error> failure;
};

TEST_F(ServiceTest, DecoratorsRewriteInTurnAndObserveTheResult) {
  https_->route("/d", {.body = "decorated"});
  auto first = std::make_shared<RecordingDecorator>("one");
  auto second = std::make_shared<RecordingDecorator>("two");
  service_->addDecorator(first);
  service_->addDecorator(second);
  auto outcome = fetch(serviceFetcher("/d"));
  EXPECT_EQ(outcome->body(), "decorated");
  EXPECT_EQ(second->seenHeader, "one");
  EXPECT_EQ(https_->requests().back().header("X-Decorated"), "one,two");
  EXPECT_EQ(first->finishedWith, "decorated");
  EXPECT_EQ(second->finishedWith, "decorated");

  // Held weakly: a dropped decorator is gone from the list.
  service_->removeDecorator(first);
  second.reset();
  // The list is empty for two reasons: the first was removed although the test still holds it, and
  // the second expired with its last owner.
  EXPECT_TRUE(service_->decorators()->empty());

  // An error at the start is the fetch's error; nothing was started.
  auto failing = std::make_shared<RecordingDecorator>("bad");
  failing->failure = Error("com.example.decorator", 3);
  service_->addDecorator(failing);
  posted_.clear();
  auto failed = fetch(serviceFetcher("/d"));
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->domain, "com.example.decorator");
  EXPECT_EQ(posted(kHFSessionFetcherStartedNotification), 0);
  // The end is reported even for a fetch that failed before it started, so a decorator can rely on
  // fetcherDidFinish for cleaning up.
  EXPECT_TRUE(failing->finishedWithError);
}

TEST_F(ServiceTest, MockServicesAnswerWithoutTheNetwork) {
  auto ok = HFSessionFetcherService::mockFetcherServiceWithFakedData(Data{'h', 'i'}, std::nullopt);
  EXPECT_EQ(ok->allowedInsecureSchemes(), std::vector<std::string>{"http"});
  // The URL points at the running loopback server, so a request that did go out would be recorded
  // there and break the final count of 0.
  auto fetcher = ok->fetcherWithURLString(https_->url("/never"));
  auto outcome = fetch(fetcher);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->body(), "hi");
  EXPECT_EQ(fetcher->statusCode(), 200);

  auto failing = HFSessionFetcherService::mockFetcherServiceWithFakedData(std::nullopt, Error("com.example", 9));
  auto failingFetcher = failing->fetcherWithURLString(https_->url("/never"));
  auto failed = fetch(failingFetcher);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->domain, "com.example");
  // Given an error and no data, the mock reports status 500, while faked data comes with 200. The
  // error itself reaches the caller with its own domain.
  EXPECT_EQ(failingFetcher->statusCode(), 500);
  EXPECT_EQ(https_->requestCount(), 0u);
}

}  // namespace
}  // namespace fetcher
