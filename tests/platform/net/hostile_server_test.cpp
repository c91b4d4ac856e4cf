// Servers that try to take what is not theirs or to hold the client: a redirect to another origin, an
// answer far larger than anything the caller expects, and one that drips a byte at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/net/url_error.h"
#include "platform/net/url_session.h"
#include "tests/platform/net/session_fixture.h"

namespace platform {
namespace {

using testsupport::Behaviour;

struct Outcome {
  bool done = false;
  std::optional<Data> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;

  URLSession::DataCompletion handler() {
    return [this](std::optional<Data> d, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
      data = std::move(d), response = std::move(r), error = std::move(e);
      done = true;
    };
  }
};

class HostileServerTest : public SessionTest {
 protected:
  // What the task answered within `seconds` (not done when it had not). The answer lands in a shared
  // outcome: a task still running when the wait gives up answers later, at the fixture's invalidation.
  Outcome send(const URLRequest& request, std::shared_ptr<URLSessionDelegate> delegate = nullptr,
               double seconds = testsupport::kDefaultWaitSeconds) {
    auto session = makeSession(std::move(delegate));
    auto outcome = std::make_shared<Outcome>();
    session->dataTaskWithRequest(request, [outcome](auto d, auto r, auto e) { outcome->handler()(d, r, e); })->resume();
    EXPECT_TRUE(waitFor([&] { return outcome->done; }, seconds));
    return *outcome;
  }

  // A request carrying one marked secret, one ordinary field and the standard credential fields.
  URLRequest requestWithSecrets(const std::string& path) {
    URLRequest request(url(path));
    request.setValue("t0ken", "X-USERTOKEN");
    request.markCredentialHeaderField("x-usertoken");
    request.setValue("ios", "X-PLATFORM");
    request.setValue("Bearer b", "Authorization");
    request.setValue("Basic p", "Proxy-Authorization");
    request.setValue("a=1", "Cookie");
    return request;
  }
};

TEST_F(HostileServerTest, CredentialFieldsNeverFollowARedirectToAnotherOrigin) {
  auto other = testsupport::LoopbackServer::startHTTP();
  other->route("/t", Behaviour{.body = "elsewhere"});
  server_->route("/t", Behaviour{.body = "here"});
  server_->redirect("/away", 302, other->url("/t"));
  server_->redirect("/near", 307, "/t");
  // With and without a delegate: the request it is offered has the secrets removed already.
  for (bool withDelegate : {false, true}) {
    SCOPED_TRACE(withDelegate);
    other->clearRequests();
    server_->clearRequests();
    auto away = send(requestWithSecrets("/away"), withDelegate ? std::make_shared<RecordingDelegate>() : nullptr);
    EXPECT_EQ(text(away.data), "elsewhere");
    const auto seen = other->requests().at(0);
    for (const char* field : {"X-USERTOKEN", "Authorization", "Proxy-Authorization", "Cookie"}) {
      EXPECT_FALSE(seen.header(field)) << field;
    }
    EXPECT_EQ(seen.header("X-PLATFORM"), "ios");

    auto near = send(requestWithSecrets("/near"), withDelegate ? std::make_shared<RecordingDelegate>() : nullptr);
    EXPECT_EQ(text(near.data), "here");
    const auto same = server_->requests().back();
    EXPECT_EQ(same.header("X-USERTOKEN"), "t0ken");
    EXPECT_EQ(same.header("Authorization"), "Bearer b");
  }
}

TEST_F(HostileServerTest, ACallerBoundToItsOriginGetsTheRedirectItselfAndTheOtherServerNothing) {
  auto other = testsupport::LoopbackServer::startHTTP();
  other->route("/t", Behaviour{.body = "{\"msg\":\"user\"}"});
  server_->route("/t", Behaviour{.body = "here"});
  server_->redirect("/away", 302, other->url("/t"));
  server_->redirect("/near", 302, "/t");
  auto request = requestWithSecrets("/away");
  request.setFollowsCrossOriginRedirects(false);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto away = send(request, delegate);
  ASSERT_FALSE(away.error);
  ASSERT_TRUE(away.response);
  EXPECT_EQ(away.response->statusCode(), 302);
  EXPECT_EQ(away.response->valueForHTTPHeaderField("Location"), other->url("/t"));
  EXPECT_EQ(other->requestCount(), 0u);
  EXPECT_TRUE(delegate->events.empty());  // not even offered to the delegate

  request.setURL(url("/near"));
  EXPECT_EQ(text(send(request).data), "here");  // the same origin is followed as ever
}

TEST_F(HostileServerTest, AnswersOverTheLimitFailWhileReceiving) {
  constexpr std::int64_t kLimit = 256 * 1024;
  constexpr std::size_t kHuge = 200u * 1024 * 1024;
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"announced too long", Behaviour{.generatedBytes = kHuge, .announceLength = true}, true},
      {"chunked, never ends", Behaviour{.generatedBytes = kHuge, .announceLength = false}, true},
      {"exactly the limit", Behaviour{.generatedBytes = kLimit, .announceLength = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->route("/big", c.behaviour);
    const auto sentBefore = server_->generatedBytesSent();
    URLRequest request(url("/big"));
    request.setMaximumResponseLength(kLimit);
    auto outcome = send(request);
    if (!c.fails) {
      ASSERT_FALSE(outcome.error);
      ASSERT_TRUE(outcome.data);
      EXPECT_EQ(outcome.data->size(), static_cast<std::size_t>(kLimit));
      continue;
    }
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, NSURLErrorDataLengthExceedsMaximum);
    EXPECT_EQ(outcome.error->localizedDescription(), "resource exceeds maximum size");
    EXPECT_FALSE(outcome.data);
    // The client stopped reading: the server got rid of a small part of its answer only (socket
    // buffers), never the 200 MB.
    EXPECT_LT(server_->generatedBytesSent() - sentBefore, 32u * 1024 * 1024);
  }
}

TEST_F(HostileServerTest, ADrippingAnswerEndsAtTheDeadline) {
  // One byte every 0.2 s keeps the idle timer from ever firing; the drip lasts 200 s, past the time-out.
  server_->route("/drip", Behaviour{.body = std::string(1000, 'd'), .trickleBytes = 1, .trickleIntervalSeconds = 0.2});
  server_->redirect("/hop", 302, "/drip");
  // The session times its transfers on the steady clock, so the bound is real time: far above the 1 s
  // deadline (a loaded two-core machine is late by seconds, not tens of them) and far below the time-out,
  // so a client that let the time-out or the drip's end stop the answer fails.
  constexpr double kDeadline = 1.0;
  constexpr double kTimeout = 60;
  constexpr double kBound = kTimeout / 3;
  for (const char* path : {"/drip", "/hop"}) {
    SCOPED_TRACE(path);
    URLRequest request(url(path));
    request.setTimeoutInterval(kTimeout);
    request.setDeadlineInterval(kDeadline);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = send(request, nullptr, kBound);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(outcome.done) << "still running after " << seconds << " s";
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, NSURLErrorTimedOut);
    EXPECT_GE(seconds, kDeadline - 0.1);
    EXPECT_LT(seconds, kBound) << "ended at the deadline, not at the time-out or when the drip ended";
  }
}

}  // namespace
}  // namespace platform
