/*
 * Runs a URL fetcher against loopback HTTP and HTTPS servers and checks what the servers received,
 * what the caller got back, which notifications were posted and what was logged. Most tests
 * register a route, configure a fetcher, then call fetch, which hands back a finished outcome, or
 * begin, which leaves the main loop to the test so it can look at a transfer in flight.
 * Configuration comes before the start because setters are ignored while a fetch runs. Several
 * switches are static (the clock, the insecure-request setting, the substitute application), so a
 * test sets them before the fetch that depends on them.
 */
#include "net/fetcher/session_fetcher.h"

#include <gtest/gtest.h>

#include "net/fetcher/cookie_storage.h"
#include "net/fetcher/user_agent.h"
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

// Copies the characters without a terminating null, so a body's size equals the length of its
// text: "payload" gives 7 bytes.
Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }

TEST_F(FetcherTest, GetAndPostSendExactHeadersCookiesAndUserAgentWithOneCompletionEach) {
  // The Set-Cookie here feeds the second request of the test: the POST to /form is expected to
  // carry session=abc. Swapping the two fetches would break both Cookie checks below.
  https_->route("/login", {.headers = {{"Set-Cookie", "session=abc; Path=/"}}, .body = "welcome"});
  https_->route("/form", {.status = 201, .body = "created"});
  const std::string userAgent = HFDefaultUserAgent(nullptr);

  auto get = fetcherFor(https_->url("/login?x=1"));
  get->setRequestValue(userAgent, "User-Agent");
  get->setRequestValue("yes", "X-Custom");
  auto first = fetch(get);
  EXPECT_EQ(first->calls, 1);
  EXPECT_FALSE(first->error);
  EXPECT_EQ(first->body(), "welcome");
  EXPECT_EQ(get->statusCode(), 200);
  EXPECT_FALSE(get->isFetching());

  // A GET with a body goes as POST, with the body and the jar's cookie.
  URLRequest request(URL::URLWithString(https_->url("/form")));
  request.setValue(userAgent, "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  auto post = HFSessionFetcher::fetcherWithRequest(request);
  post->setBodyData(bytes("a=1&b=2"));
  auto second = fetch(post);
  EXPECT_EQ(second->calls, 1);
  EXPECT_FALSE(second->error);
  EXPECT_EQ(second->body(), "created");
  // The method was not set by the test. Reading request() after the fetch shows the rewritten
  // request, so the change from GET to POST is visible to the caller and not just to the server.
  EXPECT_EQ(post->request()->HTTPMethod(), "POST");

  const auto requests = https_->requests();
  // Asserted, not merely expected, because the indexing below would run past the end of the vector
  // if a request were missing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/login?x=1");
  EXPECT_EQ(requests[0].header("User-Agent"), userAgent);
  EXPECT_EQ(requests[0].header("X-Custom"), "yes");
  EXPECT_FALSE(requests[0].header("Cookie"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "a=1&b=2");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].header("Cookie"), "session=abc");
  EXPECT_EQ(requests[1].header("User-Agent"), userAgent);

  // The stop notifications may still be on their way when the completion handlers have run, so the
  // main loop is pumped until both have arrived or the limit of 2 passes. Counting straight away
  // could see too few.
  runMainLoopUntil([&] { return posted(kHFSessionFetcherStoppedNotification) == 2; }, 2);
  EXPECT_EQ(posted(kHFSessionFetcherStartedNotification), 2);
  EXPECT_EQ(posted(kHFSessionFetcherStoppedNotification), 2);
  EXPECT_EQ(posted(kHFSessionFetcherCompletionInvokedNotification), 2);
  // Checked again after the extra pumping, so a completion delivered a second time during it would
  // be caught: 1 + 1 must still be 2.
  EXPECT_EQ(first->calls + second->calls, 2);
}

TEST_F(FetcherTest, UploadTaskFromDataAndFromFile) {
  https_->route("/upload", {.body = "ok"});
  auto fromData = fetcherFor(https_->url("/upload"));
  fromData->setUseUploadTask(true);
  fromData->setBodyData(bytes("payload"));
  EXPECT_FALSE(fetch(fromData)->error);
  // The length is still readable after the upload has finished; "payload" has 7 characters.
  EXPECT_EQ(fromData->bodyLength(), 7);

  const auto file = dir_ / "body.bin";
  // The stream is a temporary, closed and flushed at the end of this statement. With a named
  // stream still open, the fetcher could read an empty or partial file.
  std::ofstream(file) << "from a file";
  URLRequest put(URL::URLWithString(https_->url("/upload")));
  // A method set explicitly survives having a body. The server must see PUT here, whereas the
  // fetch above, which sets none, arrives as POST.
  put.setHTTPMethod("PUT");
  auto fromFile = HFSessionFetcher::fetcherWithRequest(put);
  fromFile->setBodyFileURL(URL::fileURLWithPath(file.string()));
  EXPECT_FALSE(fetch(fromFile)->error);
  const auto requests = https_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "from a file");

  // An unreachable body file fails the start with the file-system error and its log line.
  auto missing = fetcherFor(https_->url("/upload"));
  missing->setBodyFileURL(URL::fileURLWithPath((dir_ / "missing.bin").string()));
  auto outcome = fetch(missing);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, platform::NSCocoaErrorDomain);
  // Still the two uploads from before: the failed start must not reach the server.
  EXPECT_EQ(https_->requestCount(), 2u);
  const auto lines = platform::SystemLog::capturedLines();
  ASSERT_FALSE(lines.empty());
  // Only the start of the entry is compared: the message with the path, a line break and two
  // spaces. What follows the indent is left open.
  EXPECT_TRUE(lines.back().text.starts_with("Body file is unreachable: " + (dir_ / "missing.bin").string() + "\n  "));
  // The count stays at 2 after three fetches, because a start that fails on its body file posts no
  // started notification.
  EXPECT_EQ(posted(kHFSessionFetcherStartedNotification), 2);
}

TEST_F(FetcherTest, DataFileAndDownloadFetches) {
  // One row for each encoding of a data: URL. The base64 row must be decoded to its text; in the
  // other, the first comma ends the header and the escapes are undone, so a%20b%2Cc becomes "a
  // b,c".
  const struct {
    std::string url;
    std::string body;
  } cases[] = {
      {"data:text/plain;base64,aGVsbG8gd29ybGQ=", "hello world"},
      {"data:,a%20b%2Cc", "a b,c"},
  };
  for (const auto& c : cases) {
    auto outcome = fetch(fetcherFor(c.url));
    EXPECT_FALSE(outcome->error) << c.url;
    EXPECT_EQ(outcome->body(), c.body) << c.url;
  }
  const auto file = dir_ / "page.json";
  std::ofstream(file) << "{\"a\":1}";
  auto fileFetcher = HFSessionFetcher::fetcherWithURL(URL::fileURLWithPath(file.string()));
  auto fromFile = fetch(fileFetcher);
  EXPECT_FALSE(fromFile->error);
  EXPECT_EQ(fromFile->body(), "{\"a\":1}");
  // No server supplies a Content-Type for a file URL, yet the response must still report JSON for
  // page.json.
  EXPECT_EQ(fileFetcher->response()->MIMEType(), "application/json");

  // A download lands at its destination, its folders made on the way.
  https_->route("/book.mp3", {.body = std::string(50000, 'b')});
  auto download = fetcherFor(https_->url("/book.mp3"));
  const auto destination = dir_ / "a" / "b" / "book.mp3";
  download->setDestinationFileURL(URL::fileURLWithPath(destination.string()));
  std::vector<std::int64_t> written;
  // The second argument is the running total, the one value recorded. The vector is captured by
  // reference, so it has to outlive the fetch.
  download->setDownloadProgressBlock([&](std::int64_t, std::int64_t total, std::int64_t) { written.push_back(total); });
  auto downloaded = fetch(download);
  EXPECT_FALSE(downloaded->error);
  // The body went to the file, so the completion gets no data even though the fetch succeeded.
  EXPECT_FALSE(downloaded->data);
  EXPECT_EQ(fileContents(destination), std::string(50000, 'b'));
  ASSERT_FALSE(written.empty());
  // The number and size of the progress steps depend on the transport, so only the last total is
  // fixed: the full 50000 bytes.
  EXPECT_EQ(written.back(), 50000);

  // A data: URL never downloads to a file.
  auto dataToFile = fetcherFor("data:,inline");
  dataToFile->setDestinationFileURL(URL::fileURLWithPath((dir_ / "inline.txt").string()));
  auto inlineOutcome = fetch(dataToFile);
  EXPECT_FALSE(inlineOutcome->error);
  EXPECT_EQ(fileContents(dir_ / "inline.txt"), "inline");  // the body is written there at the end
}

TEST_F(FetcherTest, RedirectTable) {
  // A second HTTPS server with the same certificate but its own port. Trust is therefore equal on
  // both, and what differs in the redirects below is the origin.
  auto other = testsupport::LoopbackServer::startHTTPS(*certificate_);
  other->route("/target", {.body = "arrived"});
  https_->route("/final", {.body = "same"});
  // An http target on another https server: followed as https.
  https_->redirect("/down", 302, "http://127.0.0.1:" + std::to_string(other->port()) + "/target");
  https_->redirect("/same", 302, "/final");
  https_->redirect("/cross", 307, other->url("/target"));
  https_->redirect("/file", 302, "file:///etc/hostname");

  auto down = fetcherFor(https_->url("/down"));
  auto downOutcome = fetch(down);
  EXPECT_FALSE(downOutcome->error);
  EXPECT_EQ(downOutcome->body(), "arrived");
  // After the fetch, request() describes the redirected request, so the upgrade from http to https
  // can be read from it.
  EXPECT_EQ(down->request()->URL()->scheme(), "https");

  // The Authorization header follows a redirect within the same server and is dropped when the
  // redirect leads to another one.
  const struct {
    std::string path;
    bool keepsAuthorization;
  } credentialCases[] = {{"/same", true}, {"/cross", false}};
  for (const auto& c : credentialCases) {
    // Both records are emptied for each row so that front() and back() belong to this fetch. For
    // /same, front is /same and back is /final on one server; for /cross, front is on the first
    // server and back is /target on the other.
    https_->clearRequests();
    other->clearRequests();
    URLRequest request(URL::URLWithString(https_->url(c.path)));
    request.setValue("Bearer secret", "Authorization");
    auto outcome = fetch(HFSessionFetcher::fetcherWithRequest(request));
    ASSERT_EQ(outcome->calls, 1) << c.path;
    EXPECT_FALSE(outcome->error) << c.path;
    // Guards the back() call below, which is undefined on an empty vector.
    ASSERT_FALSE((c.keepsAuthorization ? https_ : other)->requests().empty()) << c.path;
    const auto followed = c.keepsAuthorization ? https_->requests().back() : other->requests().back();
    EXPECT_EQ(followed.header("Authorization").has_value(), c.keepsAuthorization) << c.path;
    EXPECT_EQ(https_->requests().front().header("Authorization"), "Bearer secret") << c.path;
  }

  auto toFile = fetcherFor(https_->url("/file"));
  auto fileOutcome = fetch(toFile);
  // A redirect from https to a file: URL has to end in an unsupported-URL error; the local file
  // must not be delivered as the body.
  ASSERT_TRUE(fileOutcome->error);
  EXPECT_EQ(fileOutcome->error->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(fileOutcome->error->code, platform::NSURLErrorUnsupportedURL);

  // The caller's block decides: nothing to follow leaves the redirect answer as the result.
  other->clearRequests();
  auto vetoed = fetcherFor(https_->url("/cross"));
  int asked = 0;
  // The block sees the 307 answer and the request that would be sent next, and replies through the
  // callback. Passing no request declines the redirect.
  vetoed->setWillRedirectBlock([&](const platform::HTTPURLResponse& response, URLRequest proposed, auto callback) {
    ++asked;
    EXPECT_EQ(response.statusCode(), 307);
    EXPECT_EQ(proposed.URL()->absoluteString(), other->url("/target"));
    callback(std::nullopt);
  });
  auto vetoedOutcome = fetch(vetoed);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(vetoedOutcome->error);
  EXPECT_EQ(vetoedOutcome->error->domain, kHFSessionFetcherStatusDomain);
  // The unfollowed 307 is treated like any failed status: its code becomes the error code in the
  // status domain.
  EXPECT_EQ(vetoedOutcome->error->code, 307);
  EXPECT_EQ(other->requestCount(), 0u);
}

TEST_F(FetcherTest, RedirectURLRule) {
  auto u = [](const char* s) { return URL::URLWithString(s); };
  const struct {
    const char* original;
    const char* redirect;
    const char* expected;
  } cases[] = {
      {"https://a/x", "http://b/y", "https://b/y"},
      {"http://a/x", "https://b/y", "https://b/y"},
      {"http://a/x", "http://b/y", "http://b/y"},
      {"HTTPS://a/x", "https://b/y", "https://b/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HFSessionFetcher::redirectURLWithOriginalRequestURL(u(c.original), u(c.redirect))->absoluteString(), c.expected);
  }
  EXPECT_EQ(HFSessionFetcher::redirectURLWithOriginalRequestURL(std::nullopt, u("http://b/")), u("http://b/"));
  EXPECT_EQ(HFSessionFetcher::redirectURLWithOriginalRequestURL(u("http://a/"), std::nullopt), u("http://a/"));
}

TEST_F(FetcherTest, FailedStatusesDeliverTheirBody) {
  https_->route("/missing", {.status = 404, .body = "{\"error\":\"gone\"}", .contentType = "application/json"});
  https_->route("/empty", {.status = 204});
  auto missing = fetch(fetcherFor(https_->url("/missing")));
  ASSERT_TRUE(missing->error);
  EXPECT_EQ(missing->error->domain, kHFSessionFetcherStatusDomain);
  EXPECT_EQ(missing->error->code, 404);
  EXPECT_EQ(missing->body(), "{\"error\":\"gone\"}");
  // The error body is delivered twice, as the completion's data and inside the error's userInfo,
  // with its content type beside it. Callers may rely on either.
  EXPECT_EQ(missing->error->userInfo[kHFSessionFetcherStatusDataKey].asData(), bytes("{\"error\":\"gone\"}"));
  EXPECT_EQ(missing->error->userInfo[kHFSessionFetcherStatusDataContentTypeKey].asString(), "application/json");

  auto empty = fetch(fetcherFor(https_->url("/empty")));
  EXPECT_FALSE(empty->error);
  // A 204 is a success without a body, reported as absent data and not as an empty buffer.
  EXPECT_FALSE(empty->data);

  // A failed download reads its error body only when it is 1 to 20000 bytes.
  const struct {
    std::size_t size;
    bool hasData;
  } downloads[] = {{500, true}, {30000, false}};
  for (const auto& c : downloads) {
    // The route is registered anew with this row's size before the fetch, so the same path answers
    // with 500 bytes first and 30000 bytes next.
    https_->route("/broken", {.status = 500, .body = std::string(c.size, 'e')});
    auto download = fetcherFor(https_->url("/broken"));
    download->setDestinationFileURL(URL::fileURLWithPath((dir_ / "out.bin").string()));
    auto outcome = fetch(download);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->code, 500);
    EXPECT_EQ(outcome->error->userInfo.contains(kHFSessionFetcherStatusDataKey), c.hasData) << c.size;
    // The stored data is read only where the row expects it; for 30000 bytes the key is absent.
    if (c.hasData) {
      EXPECT_EQ(outcome->error->userInfo[kHFSessionFetcherStatusDataKey].asData().size(), c.size);
    }
    // A failed download must leave nothing at its destination, whether or not its error body was
    // kept.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin"));
  }
}

TEST_F(FetcherTest, BodyAboveTheMaximumFails) {
  https_->route("/big", {.body = std::string(100000, 'x')});
  auto fetcher = fetcherFor(https_->url("/big"));
  fetcher->setMaximumBodySize(1024);
  auto outcome = fetch(fetcher);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(outcome->error->code, kURLErrorDataLengthExceedsMaximum);
  EXPECT_EQ(outcome->error->localizedDescription(), "resource exceeds maximum size");
  // Going over the limit discards what has already arrived; the caller does not get a truncated
  // body.
  EXPECT_FALSE(outcome->data);

  // At the limit it is fine.
  auto fits = fetcherFor(https_->url("/big"));
  fits->setMaximumBodySize(100000);
  EXPECT_FALSE(fetch(fits)->error);
}

TEST_F(FetcherTest, OverallDeadlineEndsASlowAnswer) {
  auto clock = std::make_shared<platform::ManualClock>();
  // Installed before the fetch starts so that the deadline is measured on a clock the test moves
  // by hand, and a 60-second limit can be tested without waiting.
  platform::Clock::setCurrent(clock);
  // 1000 bytes at 10 per step make 100 steps, 30 seconds apart. The first piece proves the body
  // has begun, while the whole cannot be there before the 60-second deadline.
  https_->route("/drip", {.body = std::string(1000, 'd'), .trickleBytes = 10, .trickleIntervalSeconds = 30});
  auto fetcher = fetcherFor(https_->url("/drip"));
  fetcher->setDeadlineInterval(60);
  auto outcome = begin(fetcher);
  // Time is moved only after some bytes have arrived, so the timeout hits a transfer under way and
  // not a connection still being set up.
  ASSERT_TRUE(runMainLoopUntil([&] { return fetcher->downloadedLength() > 0; }));
  clock->advance(59);
  // The predicate is never true, so this pumps the loop for the full 0.05. That gives a deadline
  // firing too early the chance to show up before the count is checked.
  runMainLoopUntil([] { return false; }, 0.05);
  EXPECT_EQ(outcome->calls, 0);
  // 59 + 2 = 61 seconds, just past the deadline of 60.
  clock->advance(2);
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
  // The current clock is shared, so the manual one is removed before anything else runs on it.
  platform::Clock::setCurrent(nullptr);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code, platform::NSURLErrorTimedOut);
}

TEST_F(FetcherTest, StopFetchingMidBody) {
  https_->route("/drip", {.body = std::string(1000, 'd'), .trickleBytes = 10, .trickleIntervalSeconds = 30});
  auto fetcher = fetcherFor(https_->url("/drip"));
  auto outcome = begin(fetcher);
  ASSERT_TRUE(runMainLoopUntil([&] { return fetcher->downloadedLength() > 0; }));
  EXPECT_TRUE(fetcher->isFetching());
  fetcher->stopFetching();
  // Read without pumping the loop: the fetcher must count as idle as soon as stopFetching returns.
  EXPECT_FALSE(fetcher->isFetching());
  // Waiting on a stopped fetch reports true although no completion handler ran. True therefore
  // means the fetch is over, not that it delivered a result.
  EXPECT_TRUE(fetcher->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
  ASSERT_TRUE(runMainLoopUntil([&] { return posted(kHFSessionFetcherStoppedNotification) == 1; }));
  // Keeps pumping after the first stop notification, so that a duplicate or a late completion
  // would be seen by the counts below.
  runMainLoopUntil([] { return false; }, 0.2);
  EXPECT_EQ(posted(kHFSessionFetcherStoppedNotification), 1);
  EXPECT_EQ(posted(kHFSessionFetcherCompletionInvokedNotification), 0);
  EXPECT_EQ(outcome->calls, 0);
  // Stopping also drops the handler, and with it whatever the handler had captured.
  EXPECT_FALSE(fetcher->completionHandler());
}

TEST_F(FetcherTest, WaitForCompletion) {
  https_->route("/slow", {.body = "done", .held = true});
  auto fetcher = fetcherFor(https_->url("/slow"));
  auto outcome = begin(fetcher);
  // The server holds its answer until release, so this short wait is bound to run out and return
  // false. The fetch carries on and can be waited for again.
  EXPECT_FALSE(fetcher->waitForCompletionWithTimeout(0.01));
  https_->release("/slow");
  EXPECT_TRUE(fetcher->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
  // Checked with no pumping in between: the completion handler must have run by the time the wait
  // returns true.
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_EQ(outcome->body(), "done");
}

TEST_F(FetcherTest, ServerTrust) {
  // This certificate signs itself instead of using the fixture's one, so the chain leads to
  // nothing the fetcher trusts by default.
  auto selfSigned = testsupport::TestCertificateAuthority::selfSignedServerCertificate();
  auto untrusted = testsupport::LoopbackServer::startHTTPS(*selfSigned);
  untrusted->route("/", {.body = "secret"});
  auto outcome = fetch(fetcherFor(untrusted->url("/")));
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(outcome->error->code, platform::NSURLErrorServerCertificateUntrusted);
  EXPECT_TRUE(outcome->error->userInfo.contains(platform::NSURLErrorFailingURLPeerTrustErrorKey));
  // The connection is refused during the TLS handshake, before any HTTP request is sent, so the
  // server records none.
  EXPECT_EQ(untrusted->requestCount(), 0u);

  // The caller's explicit choice accepts any chain.
  auto allowing = fetcherFor(untrusted->url("/"));
  allowing->setAllowInvalidServerCertificates(true);
  EXPECT_EQ(fetch(allowing)->body(), "secret");

  // A challenge that failed three times is cancelled without looking further.
  platform::URLAuthenticationChallenge challenge;
  challenge.previousFailureCount = 3;
  challenge.protectionSpace.authenticationMethod = "NSURLAuthenticationMethodHTTPBasic";
  auto asker = fetcherFor(https_->url("/"));
  // With a credential in place, the failure count alone decides the two answers below: 3 earlier
  // failures cancel, 2 still use the credential.
  asker->setCredential(platform::URLCredential{});
  std::optional<platform::URLSessionAuthChallengeDisposition> answer;
  // The challenge is passed in directly, without starting a fetch. The answer is read on the next
  // line, so the callback has to be called before respondToChallenge returns.
  asker->respondToChallenge(challenge, [&](auto disposition, auto) { answer = disposition; });
  EXPECT_EQ(answer, platform::URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge);
  challenge.previousFailureCount = 2;
  asker->respondToChallenge(challenge, [&](auto disposition, auto) { answer = disposition; });
  EXPECT_EQ(answer, platform::URLSessionAuthChallengeDisposition::UseCredential);
}

TEST_F(FetcherTest, InsecureRequestRule) {
  http_->route("/plain", {.body = "plain"});
  const std::string port = std::to_string(http_->port());
  const struct {
    bool arbitraryLoads;
    std::string url;
    std::vector<std::string> schemes;
    bool allowLocalhost;
    bool refused;
  } cases[] = {
      {true, "http://localhost:" + port + "/plain", {}, false, true},
      {true, "http://localhost:" + port + "/plain", {}, true, false},
      {true, "http://127.0.0.1:" + port + "/plain", {}, false, true},
      {true, "http://127.0.0.1:" + port + "/plain", {}, true, false},
      {true, "http://[::1]:" + port + "/plain", {}, false, true},
      {true, "HTTP://127.0.0.1:" + port + "/plain", {"http"}, false, false},
      {true, "http://127.0.0.1:" + port + "/plain", {"ftp"}, false, true},
      {true, "HTTPS://127.0.0.1:" + std::to_string(https_->port()) + "/", {}, false, false},
      {false, "http://127.0.0.1:" + port + "/plain", {}, false, false},
  };
  for (const auto& c : cases) {
    HFSessionFetcher::setAppAllowsInsecureRequestsForTesting(c.arbitraryLoads);
    // Capture starts over for each row. The first two rows share one URL, so a refusal line left
    // over from the first would make the second, which is allowed, look refused.
    platform::SystemLog::startCapture();
    auto fetcher = fetcherFor(c.url);
    fetcher->setAllowedInsecureSchemes(c.schemes);
    fetcher->setAllowLocalhostRequest(c.allowLocalhost);
    auto outcome = fetch(fetcher);
    // Domain and code must both match, so a fetch that fails for another reason, such as a
    // connection error, does not count as refused.
    const bool refused = outcome->error && outcome->error->domain == kHFSessionFetcherErrorDomain &&
                         outcome->error->code == kHFSessionFetcherErrorInsecureRequest;
    EXPECT_EQ(refused, c.refused) << c.url;
    const auto lines = platform::SystemLog::capturedLines();
    // Compares two booleans: the log line must be there when the row expects a refusal and absent
    // when it does not. The empty check comes first because back() needs at least one line.
    EXPECT_EQ(!lines.empty() && lines.back().text == "Insecure fetch disallowed for " + c.url, c.refused) << c.url;
    if (refused) {
      EXPECT_EQ(outcome->error->userInfo[platform::NSURLErrorFailingURLStringErrorKey].asString(), c.url);
    }
  }
}

TEST_F(FetcherTest, StartFailures) {
  auto noURL = HFSessionFetcher::fetcherWithRequest(std::nullopt);
  auto outcome = fetch(noURL);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, kHFSessionFetcherErrorDomain);
  EXPECT_EQ(outcome->error->code, kHFSessionFetcherErrorDownloadFailed);
  // The failing-URL entry is present even without a URL, holding a placeholder, so code that reads
  // the key still finds a string.
  EXPECT_EQ(outcome->error->userInfo[platform::NSURLErrorFailingURLStringErrorKey].asString(), "(missing URL)");
  // A fetch that never started posts neither notification, which keeps starts and stops balanced
  // for observers.
  EXPECT_EQ(posted(kHFSessionFetcherStartedNotification), 0);
  EXPECT_EQ(posted(kHFSessionFetcherStoppedNotification), 0);

  // A second start while the task exists.
  https_->route("/slow", {.body = "x", .held = true});
  // The held route keeps the first task alive, so the second begin surely meets a running one. The
  // error goes to the second handler.
  auto twice = fetcherFor(https_->url("/slow"));
  auto first = begin(twice);
  auto second = begin(twice);
  ASSERT_TRUE(runMainLoopUntil([&] { return second->calls > 0; }));
  ASSERT_TRUE(second->error);
  EXPECT_EQ(second->error->code, kHFSessionFetcherErrorDownloadFailed);
  EXPECT_EQ(first->calls, 0);  // its handler was replaced by the second start's
  https_->release("/slow");
  // The first task runs on to its end and lets its session go; nothing more is delivered.
  EXPECT_TRUE(runMainLoopUntil([&] { return twice->sessionTask() == nullptr; }));
  EXPECT_EQ(first->calls, 0);
}

TEST_F(FetcherTest, MethodOverrideDecidesTheDefaultRetryMaximum) {
  http_->route("/m", {.body = "m"});
  // The effective method picks the default: 60 for GET and HEAD, 600 for POST. The override header
  // wins over the real method in both directions, so POST overridden to GET gets 60. A body turns
  // GET into POST and thus gives 600 in the last row.
  const struct {
    std::string method;
    std::optional<std::string> override;
    bool body;
    double maximum;
  } cases[] = {
      {"GET", std::nullopt, false, 60},
      {"HEAD", std::nullopt, false, 60},
      {"POST", std::nullopt, false, 600},
      {"POST", "GET", false, 60},
      {"GET", "POST", false, 600},
      {"GET", std::nullopt, true, 600},
  };
  for (const auto& c : cases) {
    URLRequest request(URL::URLWithString(http_->url("/m")));
    request.setHTTPMethod(c.method);
    if (c.override) request.setValue(*c.override, "X-HTTP-Method-Override");
    auto fetcher = HFSessionFetcher::fetcherWithRequest(request);
    if (c.body) fetcher->setBodyData(bytes("b"));
    fetcher->setRetryEnabled(true);
    fetch(fetcher);
    // The test sets no maximum itself, so what is read after the fetch is the default the fetcher
    // chose.
    EXPECT_EQ(fetcher->maxRetryInterval(), c.maximum) << c.method << " " << c.override.value_or("-");
  }
}

TEST_F(FetcherTest, DescriptionAndLogLinesRedactCredentials) {
  auto fetcher = fetcherFor("https://h.example/cb?code=s3cret&state=ok&access_token=t0k");
  const std::string description = fetcher->description();
  // Values of code and access_token are replaced while the names and the harmless state=ok stay,
  // so the text remains useful for diagnosis.
  EXPECT_NE(description.find("(https://h.example/cb?code=<redacted>&state=ok&access_token=<redacted>)"), std::string::npos)
      << description;
  EXPECT_TRUE(description.starts_with("HFSessionFetcher 0x"));
  // Without a URL to show, the bracketed ending says what the fetcher was made from instead:
  // resume data here, no request in the next check.
  EXPECT_EQ(HFSessionFetcher::fetcherWithDownloadResumeData(bytes("r"))->description().ends_with("(<download resume data>)"), true);
  EXPECT_EQ(HFSessionFetcher::fetcherWithRequest(std::nullopt)->description().ends_with("(<no request>)"), true);

  // Turns on the refusal of plain http, since that refusal is what writes a log line containing
  // the URL.
  HFSessionFetcher::setAppAllowsInsecureRequestsForTesting(true);
  fetch(fetcherFor("http://h.example/x?refresh_token=r&a=b"));
  const auto lines = platform::SystemLog::capturedLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "Insecure fetch disallowed for http://h.example/x?refresh_token=<redacted>&a=b");
  EXPECT_EQ(lines.back().facility, "HFSessionFetcher");
}

// Stands in for the application and records the background-time requests. Identifiers count up
// from 1, so a test can match an ended task to the one begun. Expiration handlers are stored but
// not run here.
class RecordingApplication : public HFSessionFetcherApplication {
 public:
  platform::BackgroundTaskIdentifier beginBackgroundTask(const std::string& name, std::function<void()> expiration) override {
    names.push_back(name);
    expirations.push_back(std::move(expiration));
    return ++last;
  }
  void endBackgroundTask(platform::BackgroundTaskIdentifier identifier) override { ended.push_back(identifier); }
  std::vector<std::string> names;
  std::vector<std::function<void()>> expirations;
  std::vector<platform::BackgroundTaskIdentifier> ended;
  platform::BackgroundTaskIdentifier last = 0;
};

TEST_F(FetcherTest, AsksTheApplicationForBackgroundTime) {
  auto application = std::make_shared<RecordingApplication>();
  // Set before the fetch so that its request for background time reaches the recorder.
  HFSessionFetcher::setSubstituteUIApplication(application);
  https_->route("/x", {.body = "x"});
  auto fetcher = fetcherFor(https_->url("/x"));
  fetch(fetcher);
  EXPECT_EQ(application->names, std::vector<std::string>{"HFSessionFetcher"});
  // The first identifier handed out is 1, and it must be given back exactly once. A missing end
  // would leave the list empty, a repeated one would make it longer.
  EXPECT_EQ(application->ended, std::vector<platform::BackgroundTaskIdentifier>{1});
  EXPECT_EQ(fetcher->backgroundTaskIdentifier(), platform::kBackgroundTaskInvalid);

  auto skipping = fetcherFor(https_->url("/x"));
  skipping->setSkipBackgroundTask(true);
  fetch(skipping);
  // Still the single name from the first fetch, so the skipping fetcher asked for nothing.
  EXPECT_EQ(application->names.size(), 1u);
  // The substitute is static and would otherwise stay in place for later fetches.
  HFSessionFetcher::setSubstituteUIApplication(nullptr);
}

TEST_F(FetcherTest, CallbacksAndProperties) {
  // 3000 bytes in steps of 1000 with short pauses, so that the body tends to arrive in several
  // chunks and the per-chunk callbacks have something to add up.
  https_->route("/body", {.body = std::string(3000, 'q'), .trickleBytes = 1000, .trickleIntervalSeconds = 0.01});
  auto fetcher = fetcherFor(https_->url("/body"));
  std::vector<std::string> events;
  // The fetch waits for this callback's decision; Allow lets the body follow the response.
  fetcher->setDidReceiveResponseBlock([&](const platform::HTTPURLResponse& response, auto callback) {
    events.push_back("response " + std::to_string(response.statusCode()));
    callback(platform::URLSessionResponseDisposition::Allow);
  });
  std::int64_t accumulated = 0;
  // The chunk is optional, so its presence is checked before its size is added.
  fetcher->setAccumulateDataBlock([&](const std::optional<Data>& chunk) {
    if (chunk) accumulated += static_cast<std::int64_t>(chunk->size());
  });
  fetcher->setProperty("k", "v");
  // Adds to the properties already set instead of replacing them: "k" is still readable below.
  fetcher->addPropertiesFromDictionary(platform::Dictionary{{"n", 1}});
  fetcher->setUserData("mine");
  auto outcome = fetch(fetcher);
  EXPECT_FALSE(outcome->error);
  EXPECT_FALSE(outcome->data);  // accumulated by the caller instead
  EXPECT_EQ(accumulated, 3000);
  EXPECT_EQ(fetcher->downloadedLength(), 3000);
  EXPECT_EQ(events, std::vector<std::string>{"response 200"});
  EXPECT_EQ(fetcher->propertyForKey("k").asString(), "v");
  EXPECT_EQ(fetcher->propertyForKey("n").integerValue(), 1);
  EXPECT_EQ(fetcher->userData().asString(), "mine");

  // Progress of received chunks with the running total.
  auto progress = fetcherFor(https_->url("/body"));
  std::vector<std::pair<std::int64_t, std::int64_t>> received;
  progress->setReceivedProgressBlock([&](std::int64_t n, std::int64_t total) { received.emplace_back(n, total); });
  EXPECT_EQ(fetch(progress)->body(), std::string(3000, 'q'));
  ASSERT_FALSE(received.empty());
  // How the body is split is up to the transport, so only the final running total is checked:
  // 3000.
  EXPECT_EQ(received.back().second, 3000);

  // Setters that are ignored while fetching apply again after the stop.
  https_->route("/slow", {.body = "s", .held = true});
  auto busy = fetcherFor(https_->url("/slow"));
  // The held answer keeps this fetch running while the two setters below are tried, so their being
  // ignored does not depend on timing.
  begin(busy);
  busy->setRequest(URLRequest(URL::URLWithString("https://elsewhere.example/")));
  busy->setRequestValue("x", "X-Late");
  EXPECT_EQ(busy->request()->URL()->absoluteString(), https_->url("/slow"));
  EXPECT_FALSE(busy->request()->valueForHTTPHeaderField("X-Late"));
  https_->release("/slow");
  EXPECT_TRUE(busy->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
  busy->setRequestValue("x", "X-Late");
  EXPECT_EQ(busy->request()->valueForHTTPHeaderField("X-Late"), "x");
}

}  // namespace
}  // namespace fetcher
