// The gzip upload and download client over loopback HTTP(S) servers: exact request bytes checked with
// zlib, redirects, trust, the temporary body files, background wake-ups and the log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/utilities/app_delegate_swizzler.h"
#include "foundation/utilities/network.h"
#include "platform/dispatch/clock.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/application.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "platform/system/system_log.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/test_certificates.h"

using utilities::UTLAppDelegateObserver;
using utilities::UTLAppDelegateSwizzler;
using utilities::UTLNetwork;
using utilities::UTLNetworkCompletionHandler;
using utilities::UTLNetworkLoggerDelegate;
using utilities::UTLNetworkLogLevel;
using utilities::UTLNetworkReachabilityDelegate;
using utilities::UTLNetworkURLSession;
using utilities::UTLReachabilityChecker;
using utilities::UTLReachabilityStatus;

namespace {

using platform::Data;
using platform::Error;

// What a completion handler delivered. It lives on the test's stack and is filled through a
// reference, so it has to stay in scope until the request has completed. The call counter exists
// because done looks the same after one completion as after two.
struct Result {
  bool done = false;
  int calls = 0;
  std::optional<platform::HTTPURLResponse> response;
  std::optional<Data> data;
  std::optional<Error> error;
};

// Records the message codes in the order they arrive. The other two overloads forward to the array
// one, so a message is recorded once whichever overload the client picks.
class Logger : public UTLNetworkLoggerDelegate {
 public:
  void UTLNetwork_logWithLevel(UTLNetworkLogLevel, std::int64_t code, const std::string&,
                               const platform::Array&) override {
    codes.push_back(code);
  }
  void UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t code, const std::string& message,
                               const platform::Value&) override {
    // The value is replaced by an empty array, since the code is all that is kept.
    UTLNetwork_logWithLevel(level, code, message, platform::Array{});
  }
  void UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t code, const std::string& message) override {
    UTLNetwork_logWithLevel(level, code, message, platform::Array{});
  }
  std::vector<std::int64_t> codes;
};

class NetworkTest : public ::testing::Test {
 protected:
  // The container root and the transport security defaults are static settings that outlive a
  // test, so they are set before the client is created and undone in TearDown.
  void SetUp() override {
    // The process id keeps parallel runs of the program apart, and the test name keeps the tests
    // of one run apart.
    root_ = std::filesystem::temp_directory_path() / ("network-test-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
    platform::Container::setRoot(root_.string());
    // The certificate handed over is that of the fixture's own authority, so server certificates
    // issued by authority_ are accepted and a self-signed one from elsewhere is not.
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {authority_.certificate().der()});
    network_ = UTLNetwork::create("127.0.0.1");
    ASSERT_TRUE(network_);
  }
  // The client is released first, so that it goes away before the settings it was created under
  // are reset and its directory is deleted.
  void TearDown() override {
    network_.reset();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    platform::Container::setRoot({});
    std::filesystem::remove_all(root_);
  }

  // Builds a handler that moves the three completion arguments into the result. It captures the
  // result by reference and counts its calls, so a second completion would overwrite the values
  // but still show up in calls.
  UTLNetworkCompletionHandler into(Result& result) {
    return [&result](auto response, auto data, auto error) {
      result.done = true;
      ++result.calls;
      result.response = std::move(response);
      result.data = std::move(data);
      result.error = std::move(error);
    };
  }
  // Runs the main loop until the handler has filled the result. A failed assertion here returns
  // from this helper and not from the calling test, which is why tests go on to assert the
  // response or the error before they dereference it.
  static void wait(Result& result) { ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return result.done; })); }
  // Runs what is already queued on the main queue (a second completion would be there).
  static void settle() {
    bool marker = false;
    // The main queue runs its blocks in order, so once the marker is set, whatever was queued
    // earlier has run too.
    platform::DispatchQueue::main()->async([&] { marker = true; });
    testsupport::runMainLoopUntil([&] { return marker; });
  }
  // Spells out the directory below the container root where the client keeps the bodies of
  // background uploads. The path is written by hand, so it has to change together with the
  // client's.
  std::string temporaryDirectory() const {
    return root_.string() + "/Library/Application Support/UTL/Network/UTLNetworkTemporaryDirectory";
  }

  std::filesystem::path root_;
  testsupport::TestCertificateAuthority authority_;
  std::shared_ptr<UTLNetwork> network_;
};

TEST_F(NetworkTest, GzipPostSendsTheExactHeadersAndInflatableBody) {
  auto server = testsupport::LoopbackServer::startHTTP();
  server->route("/upload", {.status = 200, .body = "stored"});
  // 5000 equal characters and 17 more make 5017 bytes, which gzip shrinks to a small fraction.
  // That gives the length check at the end a wide margin.
  std::string payload(5000, 'x');
  payload += "measurement batch";
  Result result;
  std::string id = network_->postURL(server->url("/upload"), Data(payload.begin(), payload.end()), nullptr, false,
                                     into(result));
  // The id has the background-upload prefix although this upload is made with the background
  // argument false, so the prefix alone does not tell the two kinds of upload apart.
  EXPECT_TRUE(id.starts_with("com.utl.network.background-upload-")) << id;
  EXPECT_EQ(id.size(), std::string("com.utl.network.background-upload-").size() + 36);
  // The main loop has not run since the call, so the completion is still to come and the upload
  // has to count as in progress. After the wait the same query has to be false.
  EXPECT_TRUE(network_->hasUploadInProgress());
  wait(result);
  EXPECT_FALSE(network_->hasUploadInProgress());
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode(), 200);
  ASSERT_TRUE(result.data);
  EXPECT_EQ(std::string(result.data->begin(), result.data->end()), "stored");
  EXPECT_FALSE(result.error);

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Encoding"), "gzip");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  // The loopback server inflates gzip bodies with its own zlib decoder: what arrives is the payload,
  // and the length on the wire is the compressed one.
  EXPECT_EQ(sent.body, payload);
  // With 5017 bytes of payload the limit is 501, so a body sent uncompressed would fail here.
  EXPECT_LT(std::stoul(sent.header("Content-Length").value_or("0")), payload.size() / 10);
}

// A request made off the caller's queue can complete before the call that made it returns; the
// logger holds the calling thread, after the request started, until the completion has run.
TEST_F(NetworkTest, ARequestThatCompletesBeforeItsCallReturnsLeavesNothingInProgress) {
  // Blocks the thread that logs the chosen message until the completion has run. This forces the
  // order completion first, return second, which would otherwise depend on timing.
  class HoldingLogger : public UTLNetworkLoggerDelegate {
   public:
    void UTLNetwork_logWithLevel(UTLNetworkLogLevel, std::int64_t, const std::string&,
                                 const platform::Array&) override {}
    void UTLNetwork_logWithLevel(UTLNetworkLogLevel, std::int64_t, const std::string&) override {}
    // The download message carries a single value, so it arrives through this overload. The other
    // two have nothing to hold and stay empty.
    void UTLNetwork_logWithLevel(UTLNetworkLogLevel, std::int64_t code, const std::string&,
                                 const platform::Value&) override {
      // Other messages pass straight through. Holding them could block the main thread, whose loop
      // has to run for the answer to arrive.
      if (code != 900001) return;
      std::unique_lock lock(mutex);
      // The wait gives up the mutex while it sleeps, so the completion can take it and set done.
      // The call returns the value of done: true if the completion ran within 30 seconds, or had
      // already run, and false after a time-out.
      held = completed.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    }
    std::mutex mutex;
    std::condition_variable completed;
    bool done = false;
    bool held = false;
  };
  auto logger = std::make_shared<HoldingLogger>();
  network_->setLoggerDelegate(logger);
  auto server = testsupport::LoopbackServer::startHTTP();
  server->route("/config", {.status = 200, .body = "{}"});
  // The completion gets a global queue, so it can run while the calling thread is still held
  // inside getURL.
  auto queue = platform::DispatchQueue::global();
  std::string id;
  // The request is made on a thread of its own because that thread will be blocked, and the main
  // thread must stay free to run its loop.
  std::thread caller([&] {
    id = network_->getURL(server->url("/config"), {}, queue, false, [&](auto, auto, auto) {
      // Setting done under the logger's mutex keeps the change from falling between the logger's
      // check of the flag and its going to sleep, where the notification would be lost.
      std::lock_guard lock(logger->mutex);
      logger->done = true;
      logger->completed.notify_all();
    });
  });
  // The session answers on the main queue, which this thread runs while the caller is held.
  std::atomic<bool> returned = false;
  // Joining the caller from the main thread would stop the main loop and with it the answer. The
  // watcher joins instead and raises a flag the loop can poll, and by then id has been written.
  std::thread watcher([&] {
    caller.join();
    returned = true;
  });
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return returned.load(); }));
  watcher.join();
  // True shows that the completion really ran while getURL had not yet returned. Without it the
  // remaining checks could pass on the ordinary order.
  EXPECT_TRUE(logger->held);
  EXPECT_FALSE(id.empty());
  // A record of the request that was made, or made again, after the completion had cleared it
  // would still be there now.
  EXPECT_FALSE(network_->hasUploadInProgress());
  network_->setLoggerDelegate(nullptr);
}

// No payload gives a body of length 0, not the roughly 20 bytes of header and trailer that gzip
// produces for empty input. The Content-Encoding header is sent all the same.
TEST_F(NetworkTest, EmptyPayloadSendsAnEmptyGzipBody) {
  auto server = testsupport::LoopbackServer::startHTTP();
  server->route("/upload", {.status = 204});
  Result result;
  network_->postURL(server->url("/upload"), {}, nullptr, false, into(result));
  wait(result);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].header("Content-Length"), "0");
  EXPECT_EQ(server->requests()[0].header("Content-Encoding"), "gzip");
  EXPECT_TRUE(server->requests()[0].body.empty());
}

// A request that cannot be built is reported twice over: the call returns an empty id, and the
// handler still gets an error, once. Upload and download behave alike.
TEST_F(NetworkTest, EmptyURLFailsOnceWithCodeOne) {
  Result post;
  Result get;
  EXPECT_EQ(network_->postURL("", {1, 2}, nullptr, false, into(post)), "");
  EXPECT_EQ(network_->getURL("", {}, nullptr, false, into(get)), "");
  wait(post);
  wait(get);
  // Both handlers have run by now. Draining the queue gives a wrongly queued second completion the
  // chance to raise calls to 2.
  settle();
  for (Result* r : {&post, &get}) {
    EXPECT_EQ(r->calls, 1);
    EXPECT_FALSE(r->response);
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->domain, "com.utl.network.ErrorDomain");
    EXPECT_EQ(r->error->code, 1);
    EXPECT_EQ(r->error->userInfo.get("Context").stringValue(), "Failed to create network request");
  }
  EXPECT_FALSE(network_->hasUploadInProgress());
}

// Statuses 300, 301, 302 and 307 come back to the caller as they are, while 303 and 308 lead on to
// the target. A refused redirect is an answer and not an error, and so is a 500, whose body is
// delivered as well.
TEST_F(NetworkTest, RefusedAndFollowedRedirectsAndA500) {
  auto server = testsupport::LoopbackServer::startHTTP();
  server->route("/target", {.status = 200, .body = "arrived"});
  server->route("/broken", {.status = 500, .body = "trouble"});
  struct Case {
    int status;
    bool followed;
  };
  for (const Case& c : {Case{300, false}, Case{301, false}, Case{302, false}, Case{307, false}, Case{303, true},
                        Case{308, true}}) {
    SCOPED_TRACE(c.status);
    // Each status gets a path of its own, such as /moved303, so one server can hold all the
    // redirects side by side.
    std::string path = "/moved" + std::to_string(c.status);
    server->redirect(path, c.status, server->url("/target"));
    Result result;
    network_->getURL(server->url(path), {}, nullptr, false, into(result));
    wait(result);
    ASSERT_TRUE(result.response);
    EXPECT_FALSE(result.error);
    // A followed redirect shows the target's 200. A refused one shows its own status, so the 302
    // case expects 302.
    EXPECT_EQ(result.response->statusCode(), c.followed ? 200 : c.status);
    if (c.followed) {
      ASSERT_TRUE(result.data);
      EXPECT_EQ(std::string(result.data->begin(), result.data->end()), "arrived");
    }
  }
  Result broken;
  network_->getURL(server->url("/broken"), {}, nullptr, false, into(broken));
  wait(broken);
  ASSERT_TRUE(broken.response);
  EXPECT_EQ(broken.response->statusCode(), 500);
  EXPECT_FALSE(broken.error);
  ASSERT_TRUE(broken.data);
  EXPECT_EQ(std::string(broken.data->begin(), broken.data->end()), "trouble");
}

// Both redirects use 308, which the client follows. The Authorization header has to survive a
// redirect within the same server and be dropped on the way to another one, while an ordinary
// header travels along.
TEST_F(NetworkTest, CredentialHeadersStayWithTheirOrigin) {
  auto first = testsupport::LoopbackServer::startHTTP();
  auto second = testsupport::LoopbackServer::startHTTP();
  first->route("/here", {.status = 200});
  second->route("/there", {.status = 200});
  first->redirect("/same", 308, first->url("/here"));
  first->redirect("/away", 308, second->url("/there"));
  platform::HTTPHeaders headers;
  headers.set("Authorization", "Bearer secret-token");
  headers.set("X-Plain", "kept");
  for (const char* path : {"/same", "/away"}) {
    Result result;
    network_->getURL(first->url(path), headers, nullptr, false, into(result));
    wait(result);
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode(), 200);
  }
  auto requests = first->requests();
  // The first server also recorded the requests for /same and /away, so the redirected one is
  // looked up by its target and not by position.
  auto here = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/here"; });
  ASSERT_NE(here, requests.end());
  EXPECT_EQ(here->header("Authorization"), "Bearer secret-token");
  ASSERT_EQ(second->requests().size(), 1u);
  EXPECT_FALSE(second->requests()[0].header("Authorization"));
  // The plain header arriving shows that headers are carried across in general, so the missing
  // credential was taken out on purpose and not lost with the rest.
  EXPECT_EQ(second->requests()[0].header("X-Plain"), "kept");
}

// The same request is made to two HTTPS servers, one with a certificate from the installed
// authority and one with a self-signed certificate. The logged codes tell which way the trust
// decision went: 901006 for the accepted server, 901007 and 901017 for the refused one.
TEST_F(NetworkTest, TrustedAuthorityPassesAndAnUnknownSelfSignedCertificateIsCancelled) {
  auto trusted = testsupport::LoopbackServer::startHTTPS(*authority_.issueServerCertificate());
  trusted->route("/config", {.status = 200, .body = "{}"});
  auto logger = std::make_shared<Logger>();
  network_->setLoggerDelegate(logger);
  Result ok;
  network_->getURL(trusted->url("/config"), {}, nullptr, false, into(ok));
  wait(ok);
  ASSERT_TRUE(ok.response) << (ok.error ? ok.error->description() : "");
  EXPECT_EQ(ok.response->statusCode(), 200);
  EXPECT_NE(std::find(logger->codes.begin(), logger->codes.end(), 901006), logger->codes.end());

  auto stranger = testsupport::LoopbackServer::startHTTPS(*testsupport::TestCertificateAuthority::selfSignedServerCertificate());
  stranger->route("/config", {.status = 200, .body = "{}"});
  // Dropping the codes of the first request means that the checks below can be met only by what
  // the second one logs.
  logger->codes.clear();
  Result refused;
  network_->getURL(stranger->url("/config"), {}, nullptr, false, into(refused));
  wait(refused);
  EXPECT_FALSE(refused.response);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->domain, "NSURLErrorDomain");
  // The connection is given up during the trust check, before any request has reached the server.
  EXPECT_EQ(stranger->requestCount(), 0u);
  EXPECT_NE(std::find(logger->codes.begin(), logger->codes.end(), 901007), logger->codes.end());
  EXPECT_NE(std::find(logger->codes.begin(), logger->codes.end(), 901017), logger->codes.end());
}

// A 5000-byte body against a cap of 1000 fails the whole request: neither a shortened body nor the
// response is handed over. A server that waits 5 seconds against a limit of 0.3 ends with the
// time-out error.
TEST_F(NetworkTest, AnswersPastTheCapAndPastTheTimeOutFail) {
  auto server = testsupport::LoopbackServer::startHTTP();
  server->route("/big", {.status = 200, .body = std::string(5000, 'b')});
  server->route("/slow", {.status = 200, .body = "late", .delaySeconds = 5});
  network_->setMaximumResponseBytes(1000);
  Result big;
  network_->getURL(server->url("/big"), {}, nullptr, false, into(big));
  wait(big);
  EXPECT_FALSE(big.data);
  EXPECT_FALSE(big.response);
  ASSERT_TRUE(big.error);

  // The cap of 1000 is still in force, but the 4-byte body of the slow route is well below it, so
  // the time limit alone decides this case.
  network_->setTimeoutInterval(0.3);
  Result slow;
  network_->getURL(server->url("/slow"), {}, nullptr, false, into(slow));
  wait(slow);
  ASSERT_TRUE(slow.error);
  EXPECT_EQ(slow.error->code, platform::NSURLErrorTimedOut);
}

// The status 200 and the headers arrive, then the connection drops after 100 of 4000 bytes. The
// handler must not receive that 200, because a caller could take it for a complete answer.
// Download and upload are both tried.
TEST_F(NetworkTest, AConnectionLostAfterTheHeadersIsNoAnswer) {
  auto server = testsupport::LoopbackServer::startHTTP();
  server->route("/cut", {.status = 200, .body = std::string(4000, 'c'), .dropAfterBytes = 100});
  for (bool post : {false, true}) {
    Result cut;
    if (post) {
      network_->postURL(server->url("/cut"), Data{1, 2, 3}, nullptr, false, into(cut));
    } else {
      network_->getURL(server->url("/cut"), {}, nullptr, false, into(cut));
    }
    wait(cut);
    EXPECT_FALSE(cut.response) << post;
    ASSERT_TRUE(cut.error) << post;
    EXPECT_EQ(cut.error->code, platform::NSURLErrorNetworkConnectionLost) << post;
  }
}

// With the background argument true the body goes through a file whose name contains the session
// id. The test checks what the server received, the state of the directory and that the file
// disappears.
TEST_F(NetworkTest, BackgroundUploadGoesThroughAPrivateTemporaryFile) {
  auto server = testsupport::LoopbackServer::startHTTP();
  server->route("/upload", {.status = 200});
  Result result;
  std::string id = network_->postURL(server->url("/upload"), {'a', 'b', 'c'}, nullptr, true, into(result));
  ASSERT_FALSE(id.empty());
  wait(result);
  EXPECT_FALSE(result.error);
  // The recorded body is already inflated, so it equals the payload although it was sent as gzip.
  EXPECT_EQ(server->requests().at(0).body, "abc");
  EXPECT_EQ(server->requests().at(0).header("Content-Encoding"), "gzip");
  auto directory = platform::files::attributes(temporaryDirectory());
  ASSERT_TRUE(directory);
  EXPECT_TRUE(directory->isDirectory);
  // Full access for the owner and none for group or others, since payloads are stored in this
  // directory.
  EXPECT_EQ(directory->permissions, 0700u);
  EXPECT_TRUE(platform::files::isExcludedFromBackup(temporaryDirectory()));
  // The file may be deleted after the completion has run, so its absence is polled for and not
  // checked once.
  EXPECT_TRUE(testsupport::runMainLoopUntil(
      [&] { return !platform::files::exists(temporaryDirectory() + "/UTLUpload_temp_" + id); }));
}

// The age of a body is measured against the installed clock, so the test moves that clock and does
// not wait.
TEST_F(NetworkTest, SweepRemovesBodiesOlderThanAnHourOnTheInjectedClock) {
  UTLNetworkURLSession wrapper({});
  ASSERT_TRUE(wrapper.ensureTemporaryDirectoryExists());
  std::string body = wrapper.temporaryFilePathWithSessionID("com.utl.network.background-upload-old");
  ASSERT_TRUE(platform::files::writeAtomically(body, Data{1, 2, 3}));
  EXPECT_EQ(platform::files::attributes(body)->permissions, 0600u);
  double created = platform::files::attributes(body)->creationDate.secondsSince1970;
  // The start time is taken from the file's own creation date. 1800 seconds later the file is half
  // an hour old, and the further 1801 make 3601, one second past the hour.
  auto clock = std::make_shared<platform::ManualClock>(created + 1800);
  platform::Clock::setCurrent(clock);
  wrapper.maybeRemoveTempFilesAtURL(wrapper.networkDirectory(), UTLNetworkURLSession::kTemporaryFileExpiry);
  EXPECT_TRUE(platform::files::exists(body)) << "half an hour old: kept";
  clock->advance(1801);
  wrapper.maybeRemoveTempFilesAtURL(wrapper.networkDirectory(), UTLNetworkURLSession::kTemporaryFileExpiry);
  EXPECT_FALSE(platform::files::exists(body)) << "past the hour: removed";
  // The clock is a static setting that SetUp and TearDown do not touch, so the manual one is taken
  // out here before later tests run.
  platform::Clock::setCurrent(nullptr);
}

// Follows a system completion handler from the wake-up until it is called. Handlers are kept per
// session id in static storage: one wrapper adds the handler here and another one calls it.
TEST_F(NetworkTest, BackgroundWakeUps) {
  int first = 0;
  int second = 0;
  // An id without the client's prefix belongs to some other component, so neither a handler nor a
  // wrapper is kept for it.
  UTLNetwork::handleEventsForBackgroundURLSessionID("com.other.component-1", [&] { ++first; });
  EXPECT_FALSE(UTLNetworkURLSession::hasSystemCompletionHandler("com.other.component-1"));
  EXPECT_FALSE(UTLNetworkURLSession::sessionFromFetcherMapForSessionID("com.other.component-1"));

  const std::string id = "com.utl.network.background-upload-relaunched";
  UTLNetwork::handleEventsForBackgroundURLSessionID(id, [&] { ++first; });
  EXPECT_TRUE(UTLNetworkURLSession::hasSystemCompletionHandler(id));
  // The map holds wrappers weakly: the one made for the wake-up is gone again, a new look-up makes one.
  auto wrapper = UTLNetworkURLSession::fetcherWithSessionIdentifier(id);
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->sessionID(), id);
  // As long as this pointer keeps the wrapper alive, a look-up by id returns the same object.
  EXPECT_EQ(UTLNetworkURLSession::sessionFromFetcherMapForSessionID(id), wrapper);
  EXPECT_FALSE(UTLNetworkURLSession::fetcherWithSessionIdentifier("com.other.component-2"));
  auto logger = std::make_shared<Logger>();
  UTLNetworkURLSession logged(logger);
  // A handler for this id is already stored from the wake-up. The new one takes its place, and the
  // replacement is logged as 901011.
  logged.addSystemCompletionHandler([&] { ++second; }, id);
  EXPECT_EQ(logger->codes, std::vector<std::int64_t>{901011});
  // A null handler and an empty id are both turned away, with 901009 and 901010. The stored
  // handler stays, as the increment of second further down shows.
  logged.addSystemCompletionHandler(nullptr, id);
  logged.addSystemCompletionHandler([] {}, "");
  EXPECT_EQ(logger->codes, (std::vector<std::int64_t>{901011, 901009, 901010}));
  wrapper->callSystemCompletionHandler(id);
  // The handler is awaited on the main loop, so a caller must not count on it having run when
  // callSystemCompletionHandler returns.
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return second == 1; }));
  // The closure for the foreign id also increments first, so zero shows that neither of the two
  // ran.
  EXPECT_EQ(first, 0) << "the first closure was replaced";
  EXPECT_FALSE(UTLNetworkURLSession::hasSystemCompletionHandler(id));
}

// The application delegate of the test, and an interceptor that hands wake-ups to the client.
class WakeRecorder : public platform::ApplicationDelegate {
 public:
  void handleEventsForBackgroundURLSession(platform::Application&, const std::string& id,
                                           std::function<void()> completion) override {
    // Only the id is noted. The completion is left to the interceptor, which passes it to the
    // client.
    heard.push_back(id);
    (void)completion;
  }
  std::vector<std::string> heard;
};

// Plays the part of an app that passes its wake-ups on. The client keeps the completion under the
// session id.
class WakeForwarder : public platform::ApplicationDelegate {
 public:
  void handleEventsForBackgroundURLSession(platform::Application&, const std::string& id,
                                           std::function<void()> completion) override {
    UTLNetwork::handleEventsForBackgroundURLSessionID(id, std::move(completion));
  }
};

// A wake-up sent to the application has to reach its own delegate and the registered interceptor.
// The delegate is set before it is proxied, and the once token is reset first so that proxying
// takes effect even if an earlier test in this process has used it up.
TEST_F(NetworkTest, WakeUpThroughAnInterceptedDelegateReachesBoth) {
  auto app = platform::Application::shared();
  app->reset();
  UTLAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  UTLAppDelegateSwizzler::clearInterceptors();
  auto delegate = std::make_shared<WakeRecorder>();
  app->setDelegate(delegate);
  UTLAppDelegateSwizzler::proxyOriginalDelegate();
  auto forwarder = std::make_shared<WakeForwarder>();
  UTLAppDelegateSwizzler::registerAppDelegateInterceptor(forwarder);

  const std::string id = "com.utl.network.background-upload-through-delegate";
  app->handleEventsForBackgroundURLSession(id, [] {});
  EXPECT_EQ(delegate->heard, std::vector<std::string>{id});
  EXPECT_TRUE(UTLNetworkURLSession::hasSystemCompletionHandler(id));
  // Interceptors, observer and application are shared by the whole process, so they are cleared
  // for the tests that follow.
  UTLAppDelegateSwizzler::clearInterceptors();
  UTLAppDelegateObserver::sharedInstance().reset();
  app->reset();
}

// Without a logger delegate the messages go to the system log. Debug messages are dropped there
// until debug mode is switched on, so 900000 is missing from the expected lines and 900001 is
// present.
TEST_F(NetworkTest, ConsoleFallbackFormatAndLevels) {
  platform::SystemLog::setWritesToStandardError(false);
  platform::SystemLog::startCapture();
  // The values follow the message after a colon, joined by commas, and a null is written as (nil):
  // 4 and null become ": 4, (nil)".
  network_->UTLNetwork_logWithLevel(UTLNetworkLogLevel::Warning, 900002, "Failed to create network request. Code, error",
                                    platform::Array{platform::Value(4), platform::Value::null()});
  network_->UTLNetwork_logWithLevel(UTLNetworkLogLevel::Debug, 900000, "Uploading data. Host", platform::Value("x"));
  network_->UTLNetwork_logWithLevel(UTLNetworkLogLevel::Info, 901019, "");
  network_->setDebugModeEnabled(true);
  network_->UTLNetwork_logWithLevel(UTLNetworkLogLevel::Debug, 900001, "Downloading data. Host", platform::Value("y"));
  std::vector<std::string> device;
  for (const auto& line : platform::SystemLog::capturedLines()) {
    // The capture takes in lines of other facilities too, so it is narrowed down to the client's
    // own.
    if (line.facility == "UTLNetwork") device.push_back(line.text);
  }
  platform::SystemLog::stopCapture();
  platform::SystemLog::setWritesToStandardError(true);
  EXPECT_EQ(device, (std::vector<std::string>{
                        "<Zuderu/Utilities/Network/WARNING> Failed to create network request. Code, error: 4, (nil)",
                        "<Zuderu/Utilities/Network/INFO> (Message was empty)",
                        "<Zuderu/Utilities/Network/DEBUG> Downloading data. Host: y"}));

  auto logger = std::make_shared<Logger>();
  network_->setLoggerDelegate(nullptr);
  // From here on messages go to the delegate, which receives the code that the console lines leave
  // out.
  network_->setLoggerDelegate(logger);
  network_->UTLNetwork_logWithLevel(UTLNetworkLogLevel::Debug, 900000, "to the delegate");
  EXPECT_EQ(logger->codes, std::vector<std::int64_t>{900000});
}

class ReachabilityListener : public UTLNetworkReachabilityDelegate {
 public:
  void reachabilityDidChange() override { ++changes; }
  int changes = 0;
};

// Calls the client's reachability callback directly with four statuses. The two reachable ones
// count as connected, while NotReachable and Unknown do not.
TEST_F(NetworkTest, ReachabilityStatusSetsConnectedAndTellsTheDelegate) {
  auto listener = std::make_shared<ReachabilityListener>();
  network_->setReachabilityDelegate(listener);
  // This checker is not started. It merely serves as the argument the callback requires.
  auto checker = UTLReachabilityChecker::create({}, "127.0.0.1");
  struct Case {
    UTLReachabilityStatus status;
    bool connected;
  };
  for (const Case& c : {Case{UTLReachabilityStatus::ReachableViaWiFi, true}, Case{UTLReachabilityStatus::NotReachable, false},
                        Case{UTLReachabilityStatus::ReachableViaCellular, true}, Case{UTLReachabilityStatus::Unknown, false}}) {
    network_->reachability(*checker, c.status);
    EXPECT_EQ(network_->isNetworkConnected(), c.connected);
  }
  // One notification per call, including the one for Unknown.
  EXPECT_EQ(listener->changes, 4);
}

}  // namespace
