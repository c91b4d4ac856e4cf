// What a followed redirect carries, seen by two loopback HTTPS servers on different ports (so different
// origins): the method, the body and the header fields of the follow-up and of its retries.
#include <gtest/gtest.h>

#include <string>

#include "platform/dispatch/clock.h"
#include "tests/net/fetcher/fetcher_fixture.h"

namespace fetcher {
namespace {

using platform::Data;
using platform::URL;
using platform::URLRequest;
using testsupport::Behaviour;
using testsupport::RecordedRequest;
using testsupport::runMainLoopUntil;

// Sends requests with credentials through redirects and compares what two HTTPS servers recorded.
// The caller always asks https_; a redirect leads either back to it or to other_, whose different
// port makes it another origin. Tests set the answer at /final, run the fetch and then read the
// recorded requests. Where a retry is wanted, the order matters: wait for the retry delay to
// start, change the answer, then advance the manual clock.
constexpr std::string_view kBody = "name=kim&token=12345";  // 20 bytes
// The tests loop over these names to check that a field was kept or dropped. X-Api-Key belongs
// here only because fetcherWithCredentials marks it as a credential on the request.
constexpr const char* kCredentials[] = {"Authorization", "Cookie", "Proxy-Authorization", "X-Api-Key"};

class RedirectTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    // The current clock is global state, so TearDown sets it back to nullptr; otherwise later
    // tests would run on this test's clock.
    platform::Clock::setCurrent(clock_);
    other_ = testsupport::LoopbackServer::startHTTPS(*certificate_);
    for (int status : {301, 302, 303, 307, 308}) {
      const std::string path = "/" + std::to_string(status);
      // For status 307, /307/same leads to /final on this server, while /307/other leads to the
      // absolute URL of /final on the second one.
      https_->redirect(path + "/same", status, "/final");
      https_->redirect(path + "/other", status, other_->url("/final"));
    }
  }
  void TearDown() override {
    other_.reset();
    platform::Clock::setCurrent(nullptr);
    FetcherTest::TearDown();
  }

  // A request that carries every kind of credential, a plain field, and for a POST a form body.
  std::shared_ptr<HFSessionFetcher> fetcherWithCredentials(const std::string& url, const std::string& method) {
    URLRequest request(URL::URLWithString(url));
    request.setValue("Bearer a-token", "Authorization");
    request.setValue("secret=1", "Cookie");
    request.setValue("Basic x", "Proxy-Authorization");
    request.setValue("k-123", "X-Api-Key");
    // The name is an application's own, so the request has to be told that it is a credential.
    // X-Plain stays unmarked and serves as the control: it must arrive at either origin.
    request.markCredentialHeaderField("X-Api-Key");
    request.setValue("plain", "X-Plain");
    auto fetcher = HFSessionFetcher::fetcherWithRequest(request);
    if (method == "POST") {
      fetcher->setRequestValue("application/x-www-form-urlencoded", "Content-Type");
      fetcher->setBodyData(Data(kBody.begin(), kBody.end()));
    }
    return fetcher;
  }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::unique_ptr<testsupport::LoopbackServer> other_;
};

TEST_F(RedirectTest, TheFollowUpTakesTheProposedMethodAndBodyAndNoCredentialLeavesTheOrigin) {
  struct Row {
    int status;
    std::string method;
    bool sameOrigin;
    bool retried;  // the target answers 503 once: the retry must send what the follow-up sent
  };
  // Five statuses, two methods and two origins give 20 rows without a retry; the four added below
  // bring the table to 24.
  std::vector<Row> rows;
  for (int status : {301, 302, 303, 307, 308}) {
    for (const std::string method : {"GET", "POST"}) {
      for (bool same : {true, false}) rows.push_back({status, method, same, false});
    }
  }
  // The retried rows cover a POST that became a GET, a POST that kept its body, a plain GET, and a
  // same-origin follow-up whose credentials must survive the retry.
  rows.push_back({303, "POST", false, true});
  rows.push_back({307, "POST", false, true});
  rows.push_back({302, "GET", false, true});
  rows.push_back({302, "POST", true, true});

  for (const auto& row : rows) {
    const std::string what = std::to_string(row.status) + " " + row.method + (row.sameOrigin ? " same" : " other") +
                             (row.retried ? " retried" : "");
    SCOPED_TRACE(what);
    // The servers and posted_ live through all rows. Left uncleared, an earlier row's records
    // would spoil the request counts, the front() lookup and the wait for exactly one delay.
    https_->clearRequests();
    other_->clearRequests();
    posted_.clear();
    auto& target = row.sameOrigin ? *https_ : *other_;
    target.route("/final", row.retried ? Behaviour{.status = 503, .body = "busy"} : Behaviour{.body = "arrived"});

    auto fetcher = fetcherWithCredentials(https_->url("/" + std::to_string(row.status) + (row.sameOrigin ? "/same" : "/other")),
                                          row.method);
    std::shared_ptr<Outcome> outcome;
    if (row.retried) {
      fetcher->setRetryEnabled(true);
      fetcher->setMinRetryInterval(1);
      outcome = begin(fetcher);
      // The delay starts only once the 503 has come in. Changing the route before that could let
      // the follow-up succeed at once, and no retry would be tested.
      ASSERT_TRUE(runMainLoopUntil([&] { return posted(kHFSessionFetcherRetryDelayStartedNotification) == 1; }));
      target.route("/final", {.body = "arrived"});
      // 1.5 s is past the 1 s minimum set above, so the first retry becomes due.
      clock_->advance(1.5);
      ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
      EXPECT_TRUE(fetcher->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
    } else {
      outcome = fetch(fetcher);
    }
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->body(), "arrived");

    // The first server got everything the caller sent.
    ASSERT_FALSE(https_->requests().empty());
    const RecordedRequest first = https_->requests().front();
    EXPECT_EQ(first.method, row.method);
    EXPECT_EQ(first.body, row.method == "POST" ? std::string(kBody) : std::string());
    for (const char* field : kCredentials) EXPECT_TRUE(first.header(field)) << field;

    // What followed: the redirect's follow-up and, in a retried row, its retry.
    auto followUps = target.requests();
    ASSERT_FALSE(followUps.empty());
    // On the same origin the target also recorded the original request. For a retried 302 POST it
    // holds POST /302/same, GET /final and GET /final; dropping the first leaves the two to check.
    if (row.sameOrigin) followUps.erase(followUps.begin());
    ASSERT_EQ(followUps.size(), row.retried ? 2u : 1u);
    // 303 always ends in GET, 301 and 302 turn only a POST into GET, and 307 and 308 keep the
    // method. So a 302 POST arrives as a GET without a body, and a 307 POST arrives with all 20
    // bytes.
    const bool becomesGET = row.status == 303 || ((row.status == 301 || row.status == 302) && row.method == "POST");
    const std::string method = becomesGET ? "GET" : row.method;
    for (const auto& request : followUps) {
      EXPECT_EQ(request.target, "/final");
      EXPECT_EQ(request.method, method);
      EXPECT_EQ(request.body, method == "POST" ? std::string(kBody) : std::string());
      // Content-Type describes the body, so it has to disappear with it when a POST becomes a GET.
      EXPECT_EQ(request.header("Content-Type").has_value(), method == "POST");
      EXPECT_EQ(request.header("X-Plain"), "plain");
      for (const char* field : kCredentials) EXPECT_EQ(request.header(field).has_value(), row.sameOrigin) << field;
    }
    if (!row.sameOrigin) {
      // This holds for retried rows too: the retry goes straight to the redirect's target and does
      // not start again at the first URL.
      EXPECT_EQ(https_->requestCount(), 1u);
    }
  }
}

// The caller's redirect block is shown the request the fetcher would follow, and what it answers is
// what the fetch (and its retry) sends.
TEST_F(RedirectTest, TheRedirectBlockSeesTheRequestToFollow) {
  other_->route("/final", {.status = 503, .body = "busy"});
  auto fetcher = fetcherWithCredentials(https_->url("/303/other"), "POST");
  fetcher->setRetryEnabled(true);
  fetcher->setMinRetryInterval(1);
  std::optional<URLRequest> shown;
  fetcher->setWillRedirectBlock([&](const platform::HTTPURLResponse&, URLRequest request, auto answer) {
    // The block keeps a copy for the checks below and answers with the request unchanged, so
    // whatever the servers receive was already decided before the block ran.
    shown = request;
    answer(request);
  });
  auto outcome = begin(fetcher);
  ASSERT_TRUE(runMainLoopUntil([&] { return posted(kHFSessionFetcherRetryDelayStartedNotification) == 1; }));
  other_->route("/final", {.body = "arrived"});
  clock_->advance(1.5);
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
  EXPECT_FALSE(outcome->error);

  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->URL()->absoluteString(), other_->url("/final"));
  EXPECT_EQ(shown->HTTPMethod(), "GET");
  EXPECT_FALSE(shown->HTTPBody());
  for (const char* field : kCredentials) EXPECT_FALSE(shown->valueForHTTPHeaderField(field)) << field;
  EXPECT_EQ(shown->valueForHTTPHeaderField("X-Plain"), "plain");
  // The fetcher has let go of the body as well, so a retry built from its state has no POST data
  // to send.
  EXPECT_FALSE(fetcher->bodyData());
  const auto received = other_->requests();
  // One is the follow-up that got the 503, the other its retry.
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.body, "");
    for (const char* field : kCredentials) EXPECT_FALSE(request.header(field)) << field;
  }
}

}  // namespace
}  // namespace fetcher
