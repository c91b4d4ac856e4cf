/*
 * Checks how the crash reporter's network layer judges answers, spaces its retries, runs grouped
 * operations and encodes uploads. The response handler and the delay calculation are called
 * directly with made-up answers, while the client tests send real requests to a loopback server.
 * Retry waits there run on a manual clock, so a test first lets the main loop process an answer,
 * then advances the clock to release the next attempt. Completions may arrive on other threads, so
 * their results are stored under a mutex and polled. The remaining tests cover request headers,
 * operation completion and cancellation, and the exact bytes of a multipart body.
 */
#include "services/crash/network/network_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session_configuration.h"
#include "services/crash/network/multipart.h"
#include "services/crash/network/operations.h"
#include "services/crash/reports/data_collection.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "platform/system/files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;

// The URL is the same for each answer; the status and the headers are what the handler tests vary.
platform::HTTPURLResponse answer(int status, platform::HTTPHeaders headers = {}) {
  return platform::HTTPURLResponse(*platform::URL::URLWithString("http://127.0.0.1/settings"), status,
                                   std::move(headers));
}

// These two headers switch on the checks of the answer's content type and charset. A request
// without them accepts an HTML answer, as a later test shows.
platform::URLRequest jsonRequest(const std::string& url) {
  platform::URLRequest request(platform::URL::URLWithString(url));
  request.setValue(std::string("application/json"), "Accept");
  request.setValue(std::string("utf-8"), "Accept-Charset");
  return request;
}

struct Outcome {
  bool retry = false;
  std::optional<platform::Error> error;
};

// Turns the handler's callback into a return value. The callback writes to a local by reference,
// so this works only while the handler calls it before returning; a handler that answered later
// would write to a dead object.
Outcome classify(const std::optional<platform::HTTPURLResponse>& response, const platform::URLRequest& request,
                 const std::optional<platform::Error>& error = std::nullopt) {
  Outcome outcome;
  CRSNetworkResponseHandler::handleCompletedResponse(response, request, error,
                                                     [&](bool retry, std::optional<platform::Error> e) {
                                                       outcome.retry = retry;
                                                       outcome.error = std::move(e);
                                                     });
  return outcome;
}

TEST(CRSNetworkResponseHandlerTest, StatusTable) {
  struct Case {
    int status;
    bool retry;
    // Unset means that no error is expected.
    std::optional<std::int64_t> code;
  };
  // Ranges alone do not explain the table. Among the 4xx rows, 402 is invalid (-4), 404 and 431
  // are client failures (-5), and 408, 420 and 429 are retried with -1 just like 503 and 599. In
  // the 2xx range 203 is refused although 200 and 204 pass.
  const Case cases[] = {
      {200, false, std::nullopt}, {204, false, std::nullopt}, {304, false, std::nullopt}, {203, false, -4},
      {302, false, -4},           {402, false, -4},           {404, false, -5},           {431, false, -5},
      {408, true, -1},            {503, true, -1},            {599, true, -1},            {420, true, -1},
      {429, true, -1},
  };
  const auto request = jsonRequest("http://127.0.0.1/settings");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The content type matches what the request accepts, so the status alone decides each row.
    const auto outcome =
        classify(answer(c.status, {{"Content-Type", "application/json"}, {"X-Request-Id", "req-7"}}), request);
    EXPECT_EQ(outcome.retry, c.retry);
    ASSERT_EQ(outcome.error.has_value(), c.code.has_value());
    // Rows for accepted statuses end here, as there is no error to look into.
    if (!c.code) continue;
    EXPECT_EQ(outcome.error->domain, "CRSNetworkError");
    EXPECT_EQ(outcome.error->code, *c.code);
    EXPECT_EQ(outcome.error->userInfo.get("status_code").integerValue(), c.status);
    EXPECT_EQ(outcome.error->userInfo.get("request_id").stringValue(), "req-7");
    EXPECT_EQ(outcome.error->userInfo.get("content_type").stringValue(), "application/json");
  }
  // No HTTP answer at all: invalid, status 0, empty header texts.
  const auto none = classify(std::nullopt, request);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->code, -4);
  EXPECT_EQ(none.error->userInfo.get("status_code").integerValue(), 0);
  EXPECT_EQ(none.error->userInfo.get("request_id").stringValue(), "");
}

TEST(CRSNetworkResponseHandlerTest, ContentTypeAndCharset) {
  const auto request = jsonRequest("http://127.0.0.1/settings");
  const auto html = classify(answer(200, {{"Content-Type", "text/html"}}), request);
  ASSERT_TRUE(html.error);
  EXPECT_FALSE(html.retry);
  EXPECT_EQ(html.error->code, -4);
  // The code says invalid, but the class stays 0, that of a success, because the status was 200
  // and only the content type was wrong.
  EXPECT_EQ(html.error->userInfo.get("type").integerValue(), 0);
  EXPECT_EQ(html.error->userInfo.get("content_type").stringValue(), "text/html");
  // The media type is compared without regard to case and apart from its parameters, and "UTF-8"
  // matches the requested "utf-8". A different charset, or no content type at all, is an error.
  EXPECT_FALSE(classify(answer(200, {{"Content-Type", "application/json; charset=UTF-8"}}), request).error);
  EXPECT_FALSE(classify(answer(200, {{"Content-Type", "Application/JSON"}}), request).error);
  EXPECT_TRUE(classify(answer(200, {{"Content-Type", "application/json; charset=latin1"}}), request).error);
  EXPECT_TRUE(classify(answer(200), request).error);
  // A request without "Accept" takes any answer.
  platform::URLRequest plain(platform::URL::URLWithString("http://127.0.0.1/x"));
  EXPECT_FALSE(classify(answer(200, {{"Content-Type", "text/html"}}), plain).error);
}

TEST(CRSNetworkResponseHandlerTest, TransportErrorsRetriedOrNot) {
  const auto request = jsonRequest("http://127.0.0.1/settings");
  EXPECT_TRUE(classify(std::nullopt, request, platform::Error(platform::NSURLErrorDomain, -1009)).retry);
  EXPECT_TRUE(classify(std::nullopt, request, platform::Error(platform::NSURLErrorDomain, -1001)).retry);
  // These codes share a domain with the two retried above, so the domain alone does not decide.
  for (std::int64_t code : {-1202, -1000, -1100, -1206, -995}) {
    const auto outcome = classify(std::nullopt, request, platform::Error(platform::NSURLErrorDomain, code));
    EXPECT_FALSE(outcome.retry) << code;
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, code);  // passed on unchanged
  }
  // An error from another domain is not retried here and has no code in the URL list to match.
  EXPECT_FALSE(classify(std::nullopt, request, platform::Error("NSPOSIXErrorDomain", 61)).retry);
}

TEST(CRSNetworkResponseHandlerTest, DelayTableIsBoundedByTheHour) {
  // tries: 0 and 1 both wait the initial 2 s, then doubling.
  const double expected[] = {2, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
  // From the first try on, the wait is 2 * 2^(tries - 1): at 10 tries that is 2 * 512 = 1024
  // seconds.
  for (std::uint32_t tries = 0; tries <= 10; ++tries) {
    EXPECT_EQ(CRSBaseNetworkClient::baseDelayForResponse(std::nullopt, tries), expected[tries]) << tries;
  }
  // Uncapped, 12 tries would give 2 * 2048 = 4096 seconds, so the hour applies. The huge count on
  // the next line shows that the doubling must neither overflow nor wrap round to a short wait.
  EXPECT_EQ(CRSBaseNetworkClient::baseDelayForResponse(std::nullopt, 12), 3600);
  EXPECT_EQ(CRSBaseNetworkClient::baseDelayForResponse(std::nullopt, 4000000000u), 3600);
  // "Retry-After" sets the first wait; below 2, negative or not finite it counts as 2 or absent.
  EXPECT_EQ(CRSBaseNetworkClient::baseDelayForResponse(answer(503, {{"Retry-After", "5"}}), 1), 5);
  // The header replaces the initial 2 seconds and the doubling still applies: 120 * 2 * 2 = 480 at
  // the third try.
  EXPECT_EQ(CRSBaseNetworkClient::baseDelayForResponse(answer(503, {{"Retry-After", "120"}}), 3), 480);
  EXPECT_EQ(CRSBaseNetworkClient::baseDelayForResponse(answer(503, {{"Retry-After", "1"}}), 1), 2);
  EXPECT_EQ(CRSBaseNetworkClient::baseDelayForResponse(answer(503, {{"Retry-After", "-9"}}), 1), 2);
  EXPECT_EQ(CRSBaseNetworkClient::baseDelayForResponse(answer(503, {{"Retry-After", "inf"}}), 1), 2);
  EXPECT_EQ(CRSBaseNetworkClient::baseDelayForResponse(answer(503, {{"Retry-After", "nan"}}), 1), 2);
  // The factor is random, so many draws are checked. The bounds are floats widened to double: 0.9f
  // lies slightly below 0.9 and 1.1f slightly above 1.1, so plain double literals could reject a
  // valid draw.
  for (int i = 0; i < 1000; ++i) {
    const double jitter = CRSBaseNetworkClient::generateRandomJitter();
    ASSERT_GE(jitter, static_cast<double>(0.9f));
    ASSERT_LT(jitter, static_cast<double>(1.1f));
  }
  // The hour limits the base delay, and the jitter comes on top, so the full delay may reach about
  // 3600 * 1.1 = 3960 seconds.
  EXPECT_LE(CRSBaseNetworkClient::computeDelayForResponse(std::nullopt, 30), 3600 * static_cast<double>(1.1f));
}

class CRSNetworkClientTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server_ = testsupport::LoopbackServer::startHTTP();
    clock_ = std::make_shared<platform::ManualClock>();
    // The client gets the manual clock, so a retry fires only when a test advances it, and the
    // number of pending timers tells whether a retry is scheduled.
    client_ = CRSBaseNetworkClient::create(nullptr, platform::URLSessionConfiguration::defaultSessionConfiguration(),
                                           clock_);
    ASSERT_NE(client_, nullptr);
  }
  // One test invalidates the client itself, so this can be the second call on the same object and
  // has to tolerate that.
  void TearDown() override { client_->invalidateAndCancel(); }

  // Held by shared pointer in both the test and the completion. If an ASSERT ends the test early,
  // a late completion still writes to a live object.
  struct Result {
    std::mutex mutex;
    bool done = false;
    int calls = 0;
    std::optional<platform::Data> data;
    std::optional<platform::HTTPURLResponse> response;
    std::optional<platform::Error> error;
  };
  // Counts the calls as well as keeping the last values, so a completion that runs twice is
  // noticed. All fields change under one lock, so whoever sees done also sees the matching data,
  // response and error.
  CRSBaseNetworkClient::DataCompletion recordInto(const std::shared_ptr<Result>& result) {
    return [result](std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> response,
                    std::optional<platform::Error> error) {
      std::lock_guard lock(result->mutex);
      ++result->calls;
      result->data = std::move(data);
      result->response = std::move(response);
      result->error = std::move(error);
      result->done = true;
    };
  }
  static bool isDone(const std::shared_ptr<Result>& result) {
    std::lock_guard lock(result->mutex);
    return result->done;
  }

  std::unique_ptr<testsupport::LoopbackServer> server_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<CRSBaseNetworkClient> client_;
};

TEST_F(CRSNetworkClientTest, RetryAfterFiveWithLimitOneTriesTwiceThenGivesUp) {
  server_->route("/settings", {.status = 503, .headers = {{"Retry-After", "5"}}, .contentType = "application/json"});
  auto result = std::make_shared<Result>();
  // A limit of 1 allows one retry after the first attempt, hence two requests in all.
  client_->startDataTask(jsonRequest(server_->url("/settings")), 1, recordInto(result));
  // A pending timer proves that the first answer has been handled and the retry scheduled.
  // Advancing the clock earlier would let the time pass before the timer exists.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return clock_->pendingCount() == 1; }));
  EXPECT_EQ(server_->requestCount(), 1u);
  // With the jitter the wait lies between 5 * 0.9 = 4.5 and 5 * 1.1 = 5.5 seconds, so 4.4 can
  // never release it.
  clock_->advance(4.4);  // below the smallest jittered wait of 5 s
  EXPECT_EQ(clock_->pendingCount(), 1u);
  // The total is 4.4 + 1.2 = 5.6 seconds, past the longest possible wait of 5.5.
  clock_->advance(1.2);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return isDone(result); }));
  EXPECT_EQ(server_->requestCount(), 2u);
  std::lock_guard lock(result->mutex);
  EXPECT_EQ(result->calls, 1);
  ASSERT_TRUE(result->error);
  // Once the retries are used up the caller gets -6 with the limit and the failing URL, not the -1
  // of the last 503, and no response.
  EXPECT_EQ(result->error->code, -6);
  EXPECT_EQ(result->error->userInfo.get("retryLimit").integerValue(), 1);
  EXPECT_EQ(result->error->userInfo.get(platform::NSURLErrorFailingURLErrorKey).stringValue(),
            server_->url("/settings"));
  EXPECT_FALSE(result->response);
}

TEST_F(CRSNetworkClientTest, AnswersThatAreNotRetried) {
  struct Case {
    const char* path;
    testsupport::Behaviour behaviour;
    std::optional<std::int64_t> code;
    std::int64_t type;  // the response class the error carries
  };
  const Case cases[] = {
      {"/missing", {.status = 404, .contentType = "application/json"}, -5, 2},
      // A success whose content type does not match stays in the success class, with the invalid code.
      {"/html", {.status = 200, .body = "<html/>", .contentType = "text/html"}, -4, 0},
      {"/partial", {.status = 203, .body = "{}", .contentType = "application/json"}, -4, 1},
      {"/ok", {.status = 200, .body = "{\"a\":1}", .contentType = "application/json; charset=UTF-8"}, std::nullopt, 0},
  };
  // The session follows a redirect it can follow; a 302 without a place to go reaches the handler.
  server_->route("/moved", {.status = 302, .contentType = "application/json"});
  for (const Case& c : cases) server_->route(c.path, c.behaviour);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = std::make_shared<Result>();
    client_->startDataTask(jsonRequest(server_->url(c.path)), recordInto(result));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return isDone(result); }));
    std::lock_guard lock(result->mutex);
    ASSERT_EQ(result->error.has_value(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(result->error->code, *c.code);
      EXPECT_EQ(result->error->userInfo.get("type").integerValue(), c.type);
      EXPECT_EQ(result->error->userInfo.get("status_code").integerValue(), c.behaviour.status);
    }
  }
  auto redirected = std::make_shared<Result>();
  client_->startDataTask(jsonRequest(server_->url("/moved")), recordInto(redirected));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return isDone(redirected); }));
  ASSERT_TRUE(redirected->error);
  EXPECT_EQ(redirected->error->code, -4);
  // No timer is waiting, and the server saw five requests for four rows and the redirect, so not
  // one of them was tried again.
  EXPECT_EQ(clock_->pendingCount(), 0u);
  EXPECT_EQ(server_->requestCount(), 5u);
}

TEST_F(CRSNetworkClientTest, OfflineIsRetriedAndNoTaskIsMinusThree) {
  // A port nobody listens on: a transport error in the URL domain that is retried (limit 0: at once -6).
  const int closedPort = server_->port();
  server_.reset();
  auto result = std::make_shared<Result>();
  client_->startDataTask(jsonRequest("http://127.0.0.1:" + std::to_string(closedPort) + "/settings"), 0,
                         recordInto(result));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return isDone(result); }));
  ASSERT_TRUE(result->error);
  EXPECT_EQ(result->error->code, -6);

  client_->invalidateAndCancel();
  auto none = std::make_shared<Result>();
  client_->startDataTask(jsonRequest("http://127.0.0.1:1/settings"), recordInto(none));
  // There is no run loop wait here: on an invalidated client the completion must already have run
  // when startDataTask returns.
  ASSERT_TRUE(isDone(none));
  ASSERT_TRUE(none->error);
  EXPECT_EQ(none->error->code, -3);
}

TEST_F(CRSNetworkClientTest, DownloadTaskHandsOverTheFile) {
  server_->route("/settings", {.status = 200, .body = "{\"settings_version\":3}", .contentType = "application/json"});
  std::mutex mutex;
  bool done = false;
  std::optional<std::string> contents;
  // The completion captures locals by reference, which holds because the test waits for done. It
  // reads the file while the client is handing it over and keeps only the bytes, so nothing later
  // depends on the file still being there.
  client_->startDownloadTask(jsonRequest(server_->url("/settings")), 1,
                             [&](std::optional<platform::URL> location, std::optional<platform::HTTPURLResponse>,
                                 std::optional<platform::Error> error) {
                               std::lock_guard lock(mutex);
                               if (location && !error) {
                                 const auto bytes = platform::files::read(location->path());
                                 if (bytes) contents = std::string(bytes->begin(), bytes->end());
                               }
                               done = true;
                             });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    std::lock_guard lock(mutex);
    return done;
  }));
  // Comparing the optional itself also fails when no file came or it could not be read.
  EXPECT_EQ(contents, "{\"settings_version\":3}");
}

TEST(CRSNetworkOperationTest, DefaultRequestCarriesTheHeadersAndTheTokenSetting) {
  CRSNetworkOperation operation("1:123:ios:abc");
  const auto url = *platform::URL::URLWithString("https://settings.example/x");
  auto request = operation.mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(url);
  EXPECT_EQ(request.timeoutInterval(), 10);
  EXPECT_EQ(request.cachePolicy(), platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  EXPECT_EQ(request.deadlineInterval(), 60);
  EXPECT_EQ(request.valueForHTTPHeaderField("User-Agent"), "com.zuderu.didezidi.vadizeridar.ios/8.11.0");
  EXPECT_EQ(request.valueForHTTPHeaderField("Accept-Charset"), "utf-8");
  EXPECT_EQ(request.valueForHTTPHeaderField("Accept-Language"), CRSNetworkOperation::localeIdentifier());
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Language"), CRSNetworkOperation::localeIdentifier());
  EXPECT_EQ(request.valueForHTTPHeaderField("X-Vadizeridar-Developer-Token"), "3c9e1a7f0b5d2e84c6f1a09b7d3e5c2f8a4b6d10");
  // The request also has to class this header as a credential, not merely carry it.
  EXPECT_TRUE(request.isCredentialHeaderField("X-Vadizeridar-Developer-Token"));
  EXPECT_EQ(request.valueForHTTPHeaderField("X-Vadizeridar-API-Client-Id"), "com.zuderu.didezidi.vadizeridar.ios");
  EXPECT_EQ(request.valueForHTTPHeaderField("X-Vadizeridar-API-Client-Display-Version"), "8.11.0");
  EXPECT_EQ(request.valueForHTTPHeaderField("X-Vadizeridar-Zuderu-App-Id"), "1:123:ios:abc");
  // The token is a static setting read when a request is built, so the request is made anew to see
  // it.
  CRSNetworkOperation::setDeveloperToken("0000000000000000000000000000000000000000");
  request = operation.mutableRequestWithDefaultHTTPHeadersForURL(url, 3);
  EXPECT_EQ(request.valueForHTTPHeaderField("X-Vadizeridar-Developer-Token"), "0000000000000000000000000000000000000000");
  // The explicit timeout replaces the default of 10 seconds.
  EXPECT_EQ(request.timeoutInterval(), 3);
  // The setting is static and outlives this test, so the token used above must not stay behind for
  // later ones.
  CRSNetworkOperation::setDeveloperToken("");
}

// A sub-operation that finishes at once with the given outcome.
class ImmediateOperation final : public CRSBaseAsyncOperation {
 public:
  explicit ImmediateOperation(std::optional<platform::Error> outcome) : outcome_(std::move(outcome)) {}

 protected:
  // Finishes within main itself, so several of these can end in quick succession and put the
  // compound's counting under pressure. An empty outcome counts as success.
  void main() override { finishWithError(outcome_); }

 private:
  std::optional<platform::Error> outcome_;
};

TEST(CRSCompoundOperationTest, ThreeWithOneFailingFinishOnceWithTheUnderlyingError) {
  auto compound = std::make_shared<CRSCompoundOperation>();
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::optional<platform::Error> finalError;
  compound->setAsyncCompletion([&](std::optional<platform::Error> error) {
    std::lock_guard lock(mutex);
    ++calls;
    finalError = std::move(error);
  });
  std::atomic<int> ownCompletions{0};
  auto failing = std::make_shared<ImmediateOperation>(platform::Error("sub", 7));
  // The compound has to learn of each sub-operation's end without displacing a completion that the
  // operation already has; this counter shows that it still runs.
  failing->setAsyncCompletion([&](std::optional<platform::Error>) { ++ownCompletions; });
  compound->setOperations({std::make_shared<ImmediateOperation>(std::nullopt), failing,
                           std::make_shared<ImmediateOperation>(std::nullopt)});
  auto queue = platform::OperationQueue::create();
  queue->addOperation(compound);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return compound->isFinished(); }));
  std::lock_guard lock(mutex);
  // Three sub-operations end but the compound reports once, after which the error is examined.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ownCompletions.load(), 1);
  ASSERT_TRUE(finalError);
  EXPECT_EQ(finalError->domain, "com.zuderu.didezidi.vadizeridar.CRSCompoundOperation.error");
  // The code is 2^32 - 3, which is -3 held as an unsigned 32-bit number, so a comparison with -3
  // would fail.
  EXPECT_EQ(finalError->code, 4294967293);
  const auto& underlying = finalError->userInfo.get(
      "com.zuderu.didezidi.vadizeridar.CRSCompoundOperation.error.user-info-key.underlying-errors");
  ASSERT_TRUE(underlying.isArray());
  // Only the failed operation contributes an entry; the two successes leave none.
  ASSERT_EQ(underlying.asArray().size(), 1u);
}

TEST(CRSCompoundOperationTest, CancelledBeforeStartFinishesOnceAsCancelled) {
  auto compound = std::make_shared<CRSCompoundOperation>();
  compound->setName("settings");
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::optional<platform::Error> finalError;
  compound->setAsyncCompletion([&](std::optional<platform::Error> error) {
    std::lock_guard lock(mutex);
    ++calls;
    finalError = std::move(error);
  });
  compound->setOperations({std::make_shared<ImmediateOperation>(std::nullopt),
                           std::make_shared<ImmediateOperation>(std::nullopt)});
  // The compound is never added to a queue, so the completion has to come from the cancellation
  // itself and not from a later start.
  compound->cancelCompound();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    std::lock_guard lock(mutex);
    return calls.load() > 0;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls.load(), 1);
  // This is 2^32 - 2, the unsigned 32-bit form of -2, and so distinct from the code for failed
  // sub-operations. The name set above goes into the description.
  EXPECT_EQ(finalError->code, 4294967294);
  EXPECT_EQ(finalError->localizedDescription(), "settings cancelled");
}

TEST(CRSNetworkOperationTest, AnInvalidTokenIsNeverStarted) {
  CRSNetworkOperation operation("app");
  utilities_test::LoggerCapture capture;
  // Refusing the token leaves the operation neither executing nor finished, so the log line is the
  // only sign of the refusal checked here.
  operation.startWithToken(nullptr);
  EXPECT_FALSE(operation.isExecuting());
  EXPECT_FALSE(operation.isFinished());
  const auto lines = capture.texts();
  // Matches the end of the line, so whatever the logger puts before the message does not matter.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("Skipping network operation with invalid data collection token");
  }));
}

TEST(CRSMultipartTest, ValueAndFilePartsMatchTheGoldenForm) {
  std::string body;
  CRSMultipartMimeStreamEncoder encoder(
      [&body](std::string_view bytes) {
        body.append(bytes);
        return bytes.size();
      },
      std::string("BOUNDARY"));
  // The encoder writes the opening line before the callback and the closing boundary after it, so
  // parts must be added inside.
  encoder.encode([&] {
    encoder.addValue(platform::Value("1.2 (42)"), "version");
    // The zero byte in the middle shows that data is copied by length and not as a C string.
    encoder.addFileData(platform::Data{'a', 0, 'b'}, "report.bin", std::nullopt, "report");
    encoder.addFileData(platform::Data{'{', '}'}, "keys.json", std::string("application/json"), "keys");
    // A null value and, two lines on, an empty file each write no part at all, not even a
    // boundary, so the golden text has only three parts.
    encoder.addValue(platform::Value(), "skipped");
    encoder.addFileData(platform::Data{}, "empty.bin", std::nullopt, "empty");
  });
  // The zero byte is joined on as a separate string, because a std::string built from a literal
  // stops at the first zero. The parts also differ by design: a file without a type becomes
  // application/octet-stream, while one with a given type gets an additional transfer encoding
  // line.
  const std::string golden = std::string(
                                 "MIME-Version: 1.0\r\n"
                                 "--BOUNDARY\r\nContent-Disposition: form-data; name=\"version\"\r\n"
                                 "Content-Type: text/plain\r\n\r\n"
                                 "1.2 (42)\r\n"
                                 "--BOUNDARY\r\nContent-Disposition: form-data; name=\"report\"; filename=\"report.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n"
                                 "a") +
                             std::string(1, '\0') +
                             "b\r\n"
                             "--BOUNDARY\r\nContent-Disposition: form-data; name=\"keys\"; filename=\"keys.json\"\r\n"
                             "Content-Type: application/json\r\nContent-Transfer-Encoding: binary\r\n\r\n"
                             "{}\r\n"
                             "--BOUNDARY--\r\n";
  EXPECT_EQ(body, golden);
  // The length covers everything sent to the sink, including the MIME-Version line and the closing
  // boundary.
  EXPECT_EQ(encoder.contentLengthHTTPHeaderValue(), std::to_string(golden.size()));
  EXPECT_EQ(encoder.contentTypeHTTPHeaderValue(), "multipart/form-data; boundary=BOUNDARY");

  platform::URLRequest request(platform::URL::URLWithString("http://127.0.0.1/upload"));
  // No boundary is passed here, so only the start of the content type can be compared, and the
  // length is checked against the body that was actually set.
  CRSMultipartMimeStreamEncoder::populateRequest(
      request, [](CRSMultipartMimeStreamEncoder& e) { e.addValue(platform::Value("v"), "field"); });
  const auto type = request.valueForHTTPHeaderField("Content-Type");
  ASSERT_TRUE(type);
  EXPECT_TRUE(type->starts_with("multipart/form-data; boundary="));
  ASSERT_TRUE(request.HTTPBody());
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(request.HTTPBody()->size()));
}

}  // namespace
