/*
 * Runs data, upload and download tasks of a URL session against a loopback server and checks both
 * ends: what the server received and what the caller or delegate was told. A test sets the
 * server's behaviour for a path, starts a task, and runs the main loop with waitFor until the
 * completion arrives there. Results come through an Outcome for tasks with a completion handler
 * and through a RecordingDelegate otherwise. The download tests go on to cut transfers and
 * continue them from resume data, against answers that do or do not fit the partial file.
 */
#include "platform/net/url_session.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/foundation/exception.h"
#include "platform/net/entity_answer.h"
#include "platform/net/url_error.h"
#include "tests/platform/net/session_fixture.h"

namespace platform {
namespace {

using testsupport::Behaviour;

// Takes the result of one task. The handler keeps a pointer to this object, so it must stay where
// it is until the completion has run.
struct Outcome {
  bool done = false;
  std::optional<Data> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;
  // Counts the runs of the handler, so a test can show that it does not run twice.
  int calls = 0;

  URLSession::DataCompletion handler() {
    return [this](std::optional<Data> d, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
      data = std::move(d), response = std::move(r), error = std::move(e);
      ++calls;
      done = true;
    };
  }
};

// A port nothing listens on: bound, then closed.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the system picks a free one, which getsockname then
  // reads back. As listen is not called, connecting to it is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(SessionTest, SendsMethodsHeadersAndBodiesExactly) {
  server_->route("/echo", Behaviour{.status = 201, .headers = {{"X-Answer", "42"}}, .body = "{\"ok\":true}",
                                    .contentType = "application/json; charset=utf-8"});
  auto configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
  // X-Session is also set on the request below, in another case, to show that the request's value
  // wins and that names are compared without regard to case.
  configuration.setHTTPAdditionalHeaders(HTTPHeaders{{"User-Agent", "Pelloran/1.0"}, {"X-Session", "s"}});
  auto session = makeSession(nullptr, configuration);
  struct Case {
    const char* method;
    std::optional<std::string> body;
  };
  // A body of "" differs from no body at all: the first still has its Content-Length checked, as
  // "0". The PUT brings a body of 100,000 bytes.
  for (const Case& c : {Case{"GET", std::nullopt}, Case{"POST", "{\"a\":1}"}, Case{"PUT", std::string(100000, 'p')},
                        Case{"POST", ""}, Case{"DELETE", std::nullopt}}) {
    server_->clearRequests();
    // The escapes and the parameter without a value must reach the server as written: decoding %2F
    // and encoding again could turn it into a plain slash.
    URLRequest request(url("/echo?q=Jane%20Austen&flag&x=%2F"));
    request.setHTTPMethod(c.method);
    request.setValue("application/json", "Content-Type");
    request.setValue("t0ken", "X-USERTOKEN");
    request.setValue("request-wins", "x-session");
    if (c.body) request.setHTTPBody(Data(c.body->begin(), c.body->end()));
    Outcome outcome;
    session->dataTaskWithRequest(request, outcome.handler())->resume();
    ASSERT_TRUE(waitFor([&] { return outcome.done; })) << c.method;
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(text(outcome.data), "{\"ok\":true}");
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode(), 201);
    EXPECT_EQ(outcome.response->valueForHTTPHeaderField("x-answer"), "42");
    EXPECT_EQ(outcome.response->MIMEType(), "application/json");
    EXPECT_EQ(outcome.response->textEncodingName(), "utf-8");
    // The body {"ok":true} is 11 bytes long.
    EXPECT_EQ(outcome.response->expectedContentLength(), 11);

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/echo?q=Jane%20Austen&flag&x=%2F");
    EXPECT_EQ(seen.header("X-USERTOKEN"), "t0ken");
    EXPECT_EQ(seen.header("User-Agent"), "Pelloran/1.0");
    EXPECT_EQ(seen.header("X-Session"), "request-wins");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // curl adds Expect: 100-continue by itself for some request bodies; it must not show here.
    EXPECT_FALSE(seen.header("Expect"));
    EXPECT_EQ(seen.body, c.body.value_or(""));
    if (c.body) {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body->size()));
    }
  }
}

TEST_F(SessionTest, PostWithoutContentTypeSendsNoneAndEmptyPostSendsZeroLength) {
  server_->route("/p", Behaviour{});
  auto session = makeSession();
  URLRequest request(url("/p"));
  request.setHTTPMethod("POST");
  Outcome outcome;
  session->dataTaskWithRequest(request, outcome.handler())->resume();
  ASSERT_TRUE(waitFor([&] { return outcome.done; }));
  const auto seen = server_->requests().at(0);
  // curl would by itself mark a POST as form data, so the absence of the header shows that this
  // default is suppressed.
  EXPECT_FALSE(seen.header("Content-Type"));
  // A POST without a body states its length as 0 rather than leaving it out.
  EXPECT_EQ(seen.header("Content-Length"), "0");
}

TEST_F(SessionTest, DataTaskDelegateEventsArriveInOrderOnce) {
  const auto body = patternBody(300'000);
  // The 300,000 bytes leave in five pieces, four of 65,536 and one of 37,856, so the body can
  // arrive in several callbacks, which the delegate folds into one "data".
  server_->route("/big", Behaviour{.body = body, .trickleBytes = 65536, .trickleIntervalSeconds = 0.01});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate);
  auto task = session->dataTaskWithURL(url("/big"));
  // A new task does nothing until it is resumed.
  EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
  task->resume();
  EXPECT_EQ(task->state(), URLSessionTaskState::Running);
  ASSERT_TRUE(waitFor([&] { return delegate->completions > 0; }));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"response 200", "data", "complete"}));
  // Compared inside EXPECT_TRUE so that a failure does not print both long bodies.
  EXPECT_TRUE(std::string(delegate->received.begin(), delegate->received.end()) == body);
  EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
  EXPECT_EQ(task->countOfBytesReceived(), 300'000);
  EXPECT_EQ(task->countOfBytesExpectedToReceive(), 300'000);
  EXPECT_EQ(task->progress().fractionCompleted(), 1.0);
  EXPECT_EQ(task->response()->statusCode(), 200);
  EXPECT_GT(task->taskIdentifier(), 0u);
  // The second task is not started; it is made just to compare identifiers within one session.
  EXPECT_NE(session->dataTaskWithURL(url("/big"))->taskIdentifier(), task->taskIdentifier());
}

TEST_F(SessionTest, ResponseRefusedByTheDelegateCancelsTheTask) {
  server_->route("/r", Behaviour{.body = "body"});
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->responseDisposition = URLSessionResponseDisposition::Cancel;
  auto session = makeSession(delegate);
  session->dataTaskWithURL(url("/r"))->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions > 0; }));
  // The delegate's refusal ends the task as cancelled, and no data event follows although the
  // server had a body to send.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"response 200", "complete -999"}));
  EXPECT_TRUE(delegate->received.empty());
}

TEST_F(SessionTest, UploadsFromDataFileAndStreamWithOrderedProgress) {
  server_->route("/up", Behaviour{.body = "stored"});
  const auto payload = patternBody(1'000'000);
  const auto file = std::filesystem::temp_directory_path() / ("upload-" + std::to_string(getpid()) + ".bin");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any upload reads it.
  std::ofstream(file, std::ios::binary) << payload;
  enum class Source { Data, File, Stream };
  for (Source source : {Source::Data, Source::File, Source::Stream}) {
    server_->clearRequests();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = makeSession(delegate);
    URLRequest request(url("/up"));
    request.setHTTPMethod("PUT");
    std::shared_ptr<URLSessionUploadTask> task;
    if (source == Source::Data) {
      task = session->uploadTaskWithRequest(request, Data(payload.begin(), payload.end()));
    } else if (source == Source::File) {
      task = session->uploadTaskWithRequest(request, URL::fileURLWithPath(file.string()));
    } else {
      // The stream is made anew in its round, as it can be read through only once.
      request.setHTTPBodyStream(InputStream::inputStreamWithFileAtPath(file.string()));
      task = session->uploadTaskWithStreamedRequest(request);
    }
    ASSERT_TRUE(task);
    task->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completions > 0; }));
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"sent", "response 200", "data", "complete"}));
    EXPECT_TRUE(std::is_sorted(delegate->sentTotals.begin(), delegate->sentTotals.end()));
    // The last report must reach the full size; with the sorted check above, progress does not run
    // backwards or stop early.
    EXPECT_EQ(delegate->sentTotals.back(), 1'000'000);
    EXPECT_EQ(task->countOfBytesSent(), 1'000'000);
    const auto seen = server_->requests().at(0);
    EXPECT_TRUE(seen.body == payload);
    // The length of a stream is not known beforehand, so its body goes out chunked, while data and
    // file uploads need no transfer encoding.
    EXPECT_EQ(seen.header("Transfer-Encoding").has_value(), source == Source::Stream);
  }
  // A file that cannot be read gives no task at all, instead of one that fails later.
  EXPECT_FALSE(makeSession()->uploadTaskWithRequest(URLRequest(url("/up")), URL::fileURLWithPath("/nonexistent/x")));
  std::filesystem::remove(file);
}

TEST_F(SessionTest, DownloadTaskWritesAFileThatLivesForTheCallback) {
  const auto body = patternBody(2'000'000);
  server_->route("/file.mp3", Behaviour{.body = body, .trickleBytes = 262144, .trickleIntervalSeconds = 0.005});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate);
  auto task = session->downloadTaskWithURL(url("/file.mp3"));
  task->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions > 0; }));
  // A download reports neither a response nor data to the delegate: its bytes show up as written
  // totals and in the file.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"written", "finished-downloading", "complete"}));
  EXPECT_TRUE(std::is_sorted(delegate->writtenTotals.begin(), delegate->writtenTotals.end()));
  EXPECT_EQ(delegate->writtenTotals.back(), 2'000'000);
  EXPECT_TRUE(delegate->downloadedFileExisted);
  EXPECT_TRUE(delegate->downloadedContent == body);
  // The file is removed after the callback that hands it over, so a delegate that wants to keep it
  // must move or copy it there.
  EXPECT_FALSE(std::filesystem::exists(delegate->downloadedPath));
}

TEST_F(SessionTest, DownloadWithCompletionHandler) {
  server_->route("/f", Behaviour{.body = "contents"});
  auto session = makeSession();
  bool done = false;
  std::string content;
  std::string path;
  session
      ->downloadTaskWithURL(url("/f"),
                            [&](std::optional<URL> location, std::optional<HTTPURLResponse> response, std::optional<Error> error) {
                              // A failed assertion leaves only this lambda; done then stays false
                              // and the wait below reports the failure.
                              ASSERT_TRUE(location);
                              ASSERT_FALSE(error);
                              EXPECT_EQ(response->statusCode(), 200);
                              path = location->path();
                              std::ifstream in(path, std::ios::binary);
                              content.assign(std::istreambuf_iterator<char>(in), {});
                              done = true;
                            })
      ->resume();
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_EQ(content, "contents");
  // The file goes only after the handler has returned, possibly later than done was seen, so this
  // waits instead of checking once.
  ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(path); }));
}

TEST_F(SessionTest, CancelEndsWithCancelledOnce) {
  server_->route("/slow", Behaviour{.body = "late", .delaySeconds = 30});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate);
  auto running = session->dataTaskWithURL(url("/slow"));
  running->resume();
  // Once the server has the request, the transfer is under way, and the answer is still up to 30
  // seconds off. The cancel therefore meets a running task.
  ASSERT_TRUE(waitFor([&] { return server_->requestCount() == 1; }));
  running->cancel();
  // The worker may finish the cancelled transfer before this line runs; it never goes back to running.
  EXPECT_TRUE(running->state() == URLSessionTaskState::Canceling ||
              running->state() == URLSessionTaskState::Completed);
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 1; }));
  EXPECT_EQ(delegate->completionError->domain, "NSURLErrorDomain");
  EXPECT_EQ(delegate->completionError->code, -999);
  EXPECT_EQ(running->state(), URLSessionTaskState::Completed);

  Outcome outcome;
  auto neverStarted = session->dataTaskWithRequest(URLRequest(url("/slow")), outcome.handler());
  // A task that was not resumed still owes its caller a completion, so cancelling it must call the
  // handler too.
  neverStarted->cancel();
  ASSERT_TRUE(waitFor([&] { return outcome.done; }));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, -999);
  EXPECT_FALSE(outcome.data);
  // Cancelling a completed task must change nothing. The wait is expected to run out: 0.2 seconds
  // pass without a second completion on either side.
  running->cancel();
  EXPECT_FALSE(waitFor([&] { return delegate->completions > 1 || outcome.calls > 1; }, 0.2));
}

TEST_F(SessionTest, TransportFailuresMapToURLErrors) {
  server_->route("/hang", Behaviour{.body = "x", .delaySeconds = 30});
  // The connection closes after 5,000 of the 100,000 bytes, so the transfer ends short of its
  // length and counts as a lost connection.
  server_->route("/drop", Behaviour{.body = patternBody(100000), .dropAfterBytes = 5000});
  auto session = makeSession();
  struct Case {
    std::string url;
    double timeout;
    std::int64_t code;
  };
  // Only the second case is meant to reach its time-out, 0.3 seconds against a delay of 30. The
  // others have 60 seconds, so they fail for their own reason first.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort()) + "/", 60, NSURLErrorCannotConnectToHost},
      {server_->url("/hang"), 0.3, NSURLErrorTimedOut},
      {server_->url("/drop"), 60, NSURLErrorNetworkConnectionLost},
      {"ftp://127.0.0.1/file", 60, NSURLErrorUnsupportedURL},
  };
  for (const auto& c : cases) {
    URLRequest request(URL::URLWithString(c.url));
    request.setTimeoutInterval(c.timeout);
    Outcome outcome;
    session->dataTaskWithRequest(request, outcome.handler())->resume();
    ASSERT_TRUE(waitFor([&] { return outcome.done; })) << c.url;
    ASSERT_TRUE(outcome.error) << c.url;
    EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
    EXPECT_EQ(outcome.error->code, c.code) << c.url;
    // The error names the URL as the caller wrote it, which lets a handler shared by several tasks
    // tell which one failed.
    EXPECT_EQ(outcome.error->userInfo["NSErrorFailingURLStringKey"].stringValue(), c.url);
  }
}

TEST_F(SessionTest, PlainHTTPNeedsTheConfigurationsPermission) {
  // Made without the fixture's helper, which would grant the permission whose absence is tested.
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(), nullptr,
                                                      DispatchQueue::main());
  // Entered by hand so that the tear-down ends this session as well.
  sessions_.push_back(session);
  Outcome outcome;
  session->dataTaskWithRequest(URLRequest(url("/x")), outcome.handler())->resume();
  ASSERT_TRUE(waitFor([&] { return outcome.done; }));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, NSURLErrorAppTransportSecurityRequiresSecureConnection);
  // The refusal comes before anything is sent, so the server saw no request.
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(SessionTest, RedirectsAreDecidedByTheDelegate) {
  server_->route("/target", Behaviour{.body = "arrived"});
  for (int status : {301, 302, 303, 307, 308}) {
    server_->clearRequests();
    server_->redirect("/from", status, "/target?s=" + std::to_string(status));
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = makeSession(delegate);
    URLRequest request(url("/from"));
    request.setHTTPMethod("POST");
    request.setHTTPBody(Data{'b', 'o', 'd', 'y'});
    request.setValue("secret", "Authorization");
    auto task = session->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completions > 0; }));
    // 307 and 308 repeat the request as it was; 301, 302 and 303 turn this POST into a GET without
    // a body.
    const bool keepsMethod = status == 307 || status == 308;
    std::vector<std::string> expected = {"sent", "redirect " + std::to_string(status)};
    // The body goes out a second time only if the method is kept. For 307 the list is sent,
    // redirect 307, sent, response 200, data, complete; for 302 the second sent is missing.
    if (keepsMethod) expected.push_back("sent");
    expected.insert(expected.end(), {"response 200", "data", "complete"});
    EXPECT_EQ(delegate->events, expected);
    // The redirect's own body does not reach the delegate when the redirect is followed.
    EXPECT_EQ(std::string(delegate->received.begin(), delegate->received.end()), "arrived");
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, keepsMethod ? "POST" : "GET") << status;
    EXPECT_EQ(requests[1].body, keepsMethod ? "body" : "") << status;
    EXPECT_EQ(requests[1].target, "/target?s=" + std::to_string(status));
    EXPECT_EQ(requests[1].header("Authorization"), "secret");  // same server
    // currentRequest moves on with the redirect while originalRequest stays what the caller asked
    // for.
    EXPECT_EQ(task->currentRequest()->URL()->absoluteString(), server_->url("/target?s=" + std::to_string(status)));
    EXPECT_EQ(task->originalRequest()->URL()->absoluteString(), server_->url("/from"));
  }
}

TEST_F(SessionTest, ARefusedRedirectDeliversTheRedirectResponse) {
  server_->redirect("/from", 302, "/elsewhere");
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->redirectDecision = [](const HTTPURLResponse&, URLRequest) { return std::nullopt; };
  auto session = makeSession(delegate);
  session->dataTaskWithURL(url("/from"))->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions > 0; }));
  // A refused redirect is no error: the 302 itself becomes the answer, delivered with its body,
  // and the task completes normally.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"redirect 302", "response 302", "data", "complete"}));
  EXPECT_EQ(std::string(delegate->received.begin(), delegate->received.end()), "redirecting");
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(SessionTest, RedirectLoopsEndWithTooManyRedirects) {
  server_->redirect("/loop", 302, "/loop");
  auto session = makeSession();
  Outcome outcome;
  session->dataTaskWithRequest(URLRequest(url("/loop")), outcome.handler())->resume();
  ASSERT_TRUE(waitFor([&] { return outcome.done; }));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, NSURLErrorHTTPTooManyRedirects);
  // The first request and 16 followed redirects make 17; the next redirect ends the task.
  EXPECT_EQ(server_->requestCount(), 17u);
}

TEST_F(SessionTest, CrossServerRedirectDropsCredentials) {
  // Both servers are on the loopback address and differ only in their port, so a different port is
  // enough to count as another server.
  auto other = testsupport::LoopbackServer::startHTTP();
  other->route("/t", Behaviour{.body = "ok"});
  server_->redirect("/from", 302, other->url("/t"));
  auto session = makeSession();
  URLRequest request(url("/from"));
  request.setValue("secret", "Authorization");
  Outcome outcome;
  session->dataTaskWithRequest(request, outcome.handler())->resume();
  ASSERT_TRUE(waitFor([&] { return outcome.done; }));
  EXPECT_EQ(text(outcome.data), "ok");
  // The header set for the first server must not travel to the second, whereas a redirect on the
  // same server keeps it.
  EXPECT_FALSE(other->requests().at(0).header("Authorization"));
}

TEST_F(SessionTest, CancelProducesResumeDataThatContinuesWithARange) {
  const auto body = patternBody(400'000);
  // Eight pieces of 50,000 bytes, 0.05 seconds apart, leave time to cancel after the second one
  // and well before the end.
  server_->route("/book.mp3", Behaviour{.body = body, .trickleBytes = 50'000, .trickleIntervalSeconds = 0.05,
                                        .supportsRanges = true});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate);
  auto task = session->downloadTaskWithURL(url("/book.mp3"));
  task->resume();
  ASSERT_TRUE(waitFor([&] { return !delegate->writtenTotals.empty() && delegate->writtenTotals.back() >= 100'000; }));
  std::optional<Data> resumeData;
  bool answered = false;
  task->cancelByProducingResumeData([&](std::optional<Data> data) {
    resumeData = std::move(data);
    answered = true;
  });
  // The resume data and the task's completion are waited for together, so the test does not depend
  // on which comes first.
  ASSERT_TRUE(waitFor([&] { return answered && delegate->completions == 1; }));
  ASSERT_TRUE(resumeData);
  EXPECT_EQ(delegate->completionError->code, -999);
  // The same kind of resume data also travels in the error, for callers that learn of the cancel
  // only through the delegate.
  EXPECT_TRUE(delegate->completionError->userInfo[NSURLSessionDownloadTaskResumeData].isData());
  // Read after the completion, when no more bytes can be written, so this is the length of the
  // partial file.
  const auto offset = delegate->writtenTotals.back();

  // Cleared so that the first event seen below belongs to the resumed task.
  delegate->events.clear();
  auto resumed = session->downloadTaskWithResumeData(*resumeData);
  ASSERT_TRUE(resumed);
  resumed->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 2; }));
  EXPECT_EQ(delegate->events.front(), "resumed " + std::to_string(offset) + "/400000");
  EXPECT_TRUE(delegate->downloadedContent == body);
  const auto last = server_->requests().back();
  EXPECT_EQ(last.header("Range"), "bytes=" + std::to_string(offset) + "-");
  // If-Range ties the range to the validator of the first answer: a server whose file has changed
  // then sends the whole file instead of a piece that does not fit.
  EXPECT_EQ(last.header("If-Range"), "\"etag\"");
  // Bytes that are no resume data give no task, not one that fails later.
  EXPECT_FALSE(session->downloadTaskWithResumeData(Data{'x'}));
}

// An error page answering a resumed download (here a 503 to its range) is that download's whole answer,
// handed over in a file of its own: the partial file stays, and the same resume data continues from it
// once the server answers again.
TEST_F(SessionTest, AnErrorPageAnsweringARangeLeavesThePartForTheSameResumeData) {
  const auto body = patternBody(200'000);
  // The server closes after 80,000 of 200,000 bytes, which fails the first download and leaves
  // resume data for byte 80,000.
  server_->route("/book.mp3", Behaviour{.body = body, .dropAfterBytes = 80'000, .supportsRanges = true});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate);
  session->downloadTaskWithURL(url("/book.mp3"))->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 1; }));
  ASSERT_TRUE(delegate->completionError);
  // Kept as a value of its own, because the next completion overwrites the delegate's error and
  // this data is used twice.
  const Value resumeData = delegate->completionError->userInfo[NSURLSessionDownloadTaskResumeData];
  ASSERT_TRUE(resumeData.isData());

  const testsupport::ExactAnswer busy{503, {{"Content-Type", "text/html"}}, "<html>Busy</html>"};
  server_->route("/book.mp3", Behaviour{.status = 503, .rangeAnswer = busy});
  session->downloadTaskWithResumeData(resumeData.asData())->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 2; }));
  // The delegate gets just the error page, with none of the 80,000 bytes in front of it.
  EXPECT_EQ(delegate->downloadedContent, "<html>Busy</html>");

  // The server offers the whole file with ranges again, so the second attempt can succeed.
  server_->route("/book.mp3", Behaviour{.body = body, .supportsRanges = true});
  auto again = session->downloadTaskWithResumeData(resumeData.asData());
  ASSERT_TRUE(again) << "the part is still there";
  again->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 3; }));
  EXPECT_FALSE(delegate->completionError);
  EXPECT_TRUE(delegate->downloadedContent == body);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Equal ranges show that the length of the error page was not added to the offset.
  EXPECT_EQ(requests[1].header("Range"), requests[2].header("Range"));
  EXPECT_EQ(requests[2].header("Range"), "bytes=80000-");
}

// A resumed download appends only the rest of its partial file. Any other part (another range, none,
// one that does not read or does not fit, a body longer or shorter than its range) is not appended: the
// download starts again from the first byte, once, without a range. A whole answer replaces the part.
// A 416 that names the part's own length ("bytes */<length>") and no other validator says the part is
// already whole (its transfer ended before its end was recorded): the download ends with it, asking
// nothing more; any other 416 starts again too. Either way the file handed over is the entity, byte for
// byte.
TEST_F(SessionTest, AResumedDownloadAppendsOnlyThePartThatContinuesItsFile) {
  // The cut is exactly half: bytes 0 to 66171 are on disk and bytes 66172 to 132343 are missing,
  // 66,172 on either side.
  constexpr std::size_t kWhole = 132'344;
  constexpr std::size_t kCut = 66'172;
  const std::string body = patternBody(kWhole);
  const std::string rest = body.substr(kCut);
  const std::string tag = "\"v1\"";
  using Fields = std::vector<std::pair<std::string, std::string>>;
  auto range = [](const std::string& value) { return Fields{{"Content-Range", value}}; };
  // Builds a 416 answer, with an ETag only if one is given, so that a case can leave the validator
  // out, repeat it or contradict it.
  auto refusal = [&](const std::string& value, const std::string& validator = {}) {
    Fields fields{{"Content-Range", value}};
    if (!validator.empty()) fields.emplace_back("ETag", validator);
    return testsupport::ExactAnswer{416, fields, "<html>Requested range not satisfiable</html>"};
  };
  struct Case {
    const char* what;
    testsupport::ExactAnswer answer;
    // Whether a second request, without a range, is expected after the answer to the first.
    bool startsAgain;
    std::size_t partial = kCut;  // the bytes the earlier transfer left
  };
  // Near the 64-bit limit the arithmetic itself is tested. The range
  // 9223372036854775800-9223372036854775806 does hold 7 bytes, as "abcdefg" does, so only its
  // start gives it away. A last byte of 9223372036854775807 is the largest signed 64-bit value, so
  // adding 1 to get a length would overflow. A total of 99999999999999999999 does not fit 64 bits
  // at all.
  const Case cases[] = {
      {"416 for a part that is already whole", refusal("bytes */132344"), false, kWhole},
      {"416 for a whole part, naming its validator", refusal("bytes */132344", tag), false, kWhole},
      {"416 for a whole part, naming another validator", refusal("bytes */132344", "\"v2\""), true, kWhole},
      {"416 naming another length", refusal("bytes */132345"), true, kWhole},
      {"416 naming the whole length for a shorter part", refusal("bytes */132344"), true},
      {"416 without a Content-Range", {416, {}, "no"}, true, kWhole},
      {"416 with a satisfied range", refusal("bytes 0-132343/132344"), true, kWhole},
      {"the rest", {206, range("bytes 66172-132343/132344"), rest}, false},
      {"the rest of an unknown total", {206, range("bytes 66172-132343/*"), rest}, false},
      {"the rest without a length", {206, range("bytes 66172-132343/*"), rest, true}, false},
      {"the whole with 200", {200, {}, body}, false},
      {"the first half", {206, range("bytes 0-66171/132344"), body.substr(0, kCut)}, true},
      {"no Content-Range", {206, {}, rest}, true},
      {"an unreadable Content-Range", {206, range("bytes 66172-end/132344"), rest}, true},
      {"another unit", {206, range("items 66172-132343/132344"), rest}, true},
      {"an unknown total and a shorter body", {206, range("bytes 66172-132343/*"), rest.substr(0, 26'000)}, true},
      {"an unknown total and a longer body without a length", {206, range("bytes 66172-132343/*"), rest + "tail", true},
       true},
      {"an unknown total and a shorter body without a length",
       {206, range("bytes 66172-132343/*"), rest.substr(0, 26'000), true}, true},
      {"a range past its total", {206, range("bytes 66172-132343/100000"), rest}, true},
      {"a total past 64 bits", {206, range("bytes 66172-132343/99999999999999999999"), rest}, true},
      {"a first byte near the 64-bit end", {206, range("bytes 9223372036854775800-9223372036854775806/*"), "abcdefg"},
       true},
      {"a last byte at the 64-bit end", {206, range("bytes 66172-9223372036854775807/*"), rest}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier transfer that the server cut leaves the partial file (a whole one when the connection
    // went before the announced end, which was one byte more).
    server_->route("/chapter.wav", Behaviour{.headers = {{"ETag", tag}},
                                             .body = c.partial == kWhole ? body + "!" : body,
                                             .dropAfterBytes = c.partial});
    // A new delegate for each case starts the completions at 0, so the numbers 1 and 2 below mean
    // the cut transfer and the resumed one.
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = makeSession(delegate);
    session->downloadTaskWithURL(url("/chapter.wav"))->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completions == 1; }));
    ASSERT_TRUE(delegate->completionError);
    const Value resumeData = delegate->completionError->userInfo[NSURLSessionDownloadTaskResumeData];
    ASSERT_TRUE(resumeData.isData());

    // The case's answer goes to the request with a range; a request without one gets the whole
    // body, which is how a fresh start can succeed.
    server_->route("/chapter.wav", Behaviour{.headers = {{"ETag", tag}}, .body = body, .rangeAnswer = c.answer});
    // From here on only the resumed download's requests are counted.
    server_->clearRequests();
    delegate->events.clear();
    auto resumed = session->downloadTaskWithResumeData(resumeData.asData());
    ASSERT_TRUE(resumed);
    resumed->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completions == 2; }));
    // Starting again is hidden from the caller: there is one completion for the resumed task,
    // without an error.
    EXPECT_FALSE(delegate->completionError);
    EXPECT_TRUE(delegate->downloadedFileExisted);
    EXPECT_EQ(delegate->downloadedContent.size(), kWhole);
    EXPECT_TRUE(delegate->downloadedContent == body);
    EXPECT_FALSE(std::filesystem::exists(delegate->downloadedPath));

    const auto requests = server_->requests();
    // One request means that the first answer was enough; two means a refused part followed by one
    // fresh start, not a series of tries.
    ASSERT_EQ(requests.size(), c.startsAgain ? 2u : 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(c.partial) + "-");
    EXPECT_EQ(requests[0].header("If-Range"), tag);
    if (c.startsAgain) {
      // The second request must carry neither header, or the server could answer with the same
      // unusable part again.
      EXPECT_FALSE(requests[1].header("Range"));
      EXPECT_FALSE(requests[1].header("If-Range"));
    }
    // A part refused by its headers is never reported as resumed (a body is counted only as it comes).
    const bool appended = !c.startsAgain && c.answer.status == 206;
    if (!c.answer.chunked) {
      EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), "resumed 66172/132344"), appended ? 1 : 0);
    }
    // The test's own pointer has to go before the wait, which lasts until the session is
    // destroyed. Ending it here keeps one case's worker from running into the next.
    session.reset();
    invalidateAndWait(sessions_);
  }
}

// A part that continues the file but stops short of the total its range names is taken for what it
// holds, as a stream takes it: the download ends cut, in the server's words, with resume data that asks
// for the rest after it, and the file handed over at the end is the entity, byte for byte.
TEST_F(SessionTest, APartThatStopsShortOfItsTotalIsKeptAndTheRestAskedForAfterIt) {
  constexpr std::size_t kWhole = 132'344;
  constexpr std::size_t kCut = 66'172;
  // The first part runs from byte 66172 to 100000, which is 33,829 bytes, and brings the file to
  // 100,001. The second brings the remaining 32,343, for 132,344 in all.
  constexpr std::size_t kShort = 100'001;
  const std::string body = patternBody(kWhole);
  const std::string tag = "\"v1\"";
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate);
  // The first transfer is cut by the connection; the next one ends by itself, at the end of the
  // range it announced.
  server_->route("/chapter.wav", Behaviour{.headers = {{"ETag", tag}}, .body = body, .dropAfterBytes = kCut});
  session->downloadTaskWithURL(url("/chapter.wav"))->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 1; }));
  ASSERT_TRUE(delegate->completionError);
  Value resumeData = delegate->completionError->userInfo[NSURLSessionDownloadTaskResumeData];
  ASSERT_TRUE(resumeData.isData());

  server_->route("/chapter.wav",
                 Behaviour{.headers = {{"ETag", tag}},
                           .body = body,
                           .rangeAnswer = testsupport::ExactAnswer{
                               206, {{"Content-Range", "bytes 66172-100000/132344"}, {"ETag", tag}},
                               body.substr(kCut, kShort - kCut)}});
  server_->clearRequests();
  session->downloadTaskWithResumeData(resumeData.asData())->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 2; }));
  ASSERT_TRUE(delegate->completionError);
  // The body matches its own range, so no connection was lost: the fault lies in the answer, and
  // the error has to say so.
  EXPECT_TRUE(isAnswerFaultError(*delegate->completionError));
  EXPECT_EQ(delegate->completionError->localizedDescription(),
            "The server's answer ended at byte 100001 of the 132344 it announced.");
  // This replaces the earlier resume data, which would ask from byte 66172 again and fetch the
  // kept 33,829 bytes a second time.
  resumeData = delegate->completionError->userInfo[NSURLSessionDownloadTaskResumeData];
  ASSERT_TRUE(resumeData.isData());

  server_->route("/chapter.wav",
                 Behaviour{.headers = {{"ETag", tag}},
                           .body = body,
                           .rangeAnswer = testsupport::ExactAnswer{
                               206, {{"Content-Range", "bytes 100001-132343/132344"}, {"ETag", tag}},
                               body.substr(kShort)}});
  server_->clearRequests();
  session->downloadTaskWithResumeData(resumeData.asData())->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 3; }));
  EXPECT_FALSE(delegate->completionError);
  EXPECT_TRUE(delegate->downloadedContent == body);
  const auto requests = server_->requests();
  // A single request starting at byte 100001 shows that the short part was kept and the download
  // did not begin again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(kShort) + "-");
  session.reset();
  invalidateAndWait(sessions_);
}

TEST_F(SessionTest, SuspendHoldsTheTransferUntilResumed) {
  const auto body = patternBody(200'000);
  // Ten pieces 0.01 seconds apart take about 0.1 seconds, so a transfer that was not really held
  // would finish within the 0.3 seconds waited below.
  server_->route("/s", Behaviour{.body = body, .trickleBytes = 20'000, .trickleIntervalSeconds = 0.01});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate);
  auto task = session->dataTaskWithURL(url("/s"));
  task->resume();
  ASSERT_TRUE(waitFor([&] { return !delegate->received.empty(); }));
  task->suspend();
  EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
  // Running out of time is the expected result here.
  EXPECT_FALSE(waitFor([&] { return delegate->completions > 0; }, 0.3));
  task->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions > 0; }));
  // Nothing may be lost or doubled across the pause.
  EXPECT_TRUE(std::string(delegate->received.begin(), delegate->received.end()) == body);
  EXPECT_FALSE(delegate->completionError);
}

TEST_F(SessionTest, CookiesAreStoredAndSent) {
  server_->route("/login", Behaviour{.headers = {{"Set-Cookie", "session=abc; Path=/"},
                                                 {"Set-Cookie", "evil=1; Domain=other.example"}}});
  server_->route("/next", Behaviour{});
  auto session = makeSession();
  Outcome first, second;
  session->dataTaskWithRequest(URLRequest(url("/login")), first.handler())->resume();
  ASSERT_TRUE(waitFor([&] { return first.done; }));
  session->dataTaskWithRequest(URLRequest(url("/next")), second.handler())->resume();
  ASSERT_TRUE(waitFor([&] { return second.done; }));
  EXPECT_EQ(server_->requests().at(1).header("Cookie"), "session=abc");
  // Looks into the storage as well, since a wrongly kept cookie would not show in a request to
  // this host.
  EXPECT_EQ(session->configuration().HTTPCookieStorage()->cookies().size(), 1u);
}

TEST_F(SessionTest, InvalidationFinishesTasksThenTellsTheDelegate) {
  // The delay keeps the task unfinished while the session is being invalidated.
  server_->route("/a", Behaviour{.body = "a", .delaySeconds = 0.1});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate);
  session->dataTaskWithURL(url("/a"))->resume();
  session->finishTasksAndInvalidate();
  // New tasks are refused with an exception at once, although the running one may still finish.
  EXPECT_THROW(session->dataTaskWithURL(url("/a")), Exception);
  ASSERT_TRUE(waitFor([&] { return delegate->invalidated; }));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"response 200", "data", "complete", "invalid"}));
  // The session lets go of its delegate after telling it, which also breaks a cycle if the
  // delegate holds the session.
  EXPECT_FALSE(session->delegate());

  server_->route("/slow", Behaviour{.body = "x", .delaySeconds = 30});
  auto second = std::make_shared<RecordingDelegate>();
  auto cancelled = makeSession(second);
  cancelled->dataTaskWithURL(url("/slow"))->resume();
  // The request to /a was the first, so a count of 2 means the slow one has arrived.
  ASSERT_TRUE(waitFor([&] { return server_->requestCount() == 2; }));
  cancelled->invalidateAndCancel();
  ASSERT_TRUE(waitFor([&] { return second->invalidated; }));
  // The running task gets its cancelled completion before the session reports its end, so the
  // delegate hears of no task after "invalid".
  EXPECT_EQ(second->events, (std::vector<std::string>{"complete -999", "invalid"}));
}

TEST_F(SessionTest, GetTasksListsTheUnfinishedOnes) {
  server_->route("/slow", Behaviour{.body = "x", .delaySeconds = 30});
  auto session = makeSession();
  // Not resumed on purpose: a task that has yet to start counts as unfinished too.
  auto data = session->dataTaskWithURL(url("/slow"));
  auto download = session->downloadTaskWithURL(url("/slow"));
  download->resume();
  // 99 stands for no answer yet, as 0 would be a possible result and could not be told from it.
  std::size_t dataCount = 99, downloadCount = 99;
  session->getTasksWithCompletionHandler([&](auto d, auto, auto dl) {
    dataCount = d.size();
    downloadCount = dl.size();
  });
  ASSERT_TRUE(waitFor([&] { return dataCount != 99; }));
  EXPECT_EQ(dataCount, 1u);
  EXPECT_EQ(downloadCount, 1u);
}

TEST_F(SessionTest, SynchronousSendOnTheSharedSession) {
  // The shared session follows the process's transport settings.
  URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  server_->route("/sync", Behaviour{.status = 404, .body = "missing"});
  std::optional<HTTPURLResponse> response;
  Error error;
  // The call returns with the result, so no waitFor is needed.
  auto data = URLConnection::sendSynchronousRequest(URLRequest(url("/sync")), &response, &error);
  EXPECT_EQ(text(data), "missing");
  EXPECT_EQ(response->statusCode(), 404);
  // A 404 is an answer and not a transport failure, so the error stays at code 0 and the body is
  // returned.
  EXPECT_EQ(error.code, 0);

  URLRequest refused(URL::URLWithString("http://127.0.0.1:" + std::to_string(closedPort()) + "/"));
  // The same response and error are passed again; here the missing data marks the failure and the
  // error gives its cause.
  data = URLConnection::sendSynchronousRequest(refused, &response, &error);
  EXPECT_FALSE(data);
  EXPECT_EQ(error.code, NSURLErrorCannotConnectToHost);
  // Puts the process-wide default back, so that later tests again start from a refusal of plain
  // http.
  URLSessionConfiguration::setDefaultTransportSecurity(false, {});
}

}  // namespace
}  // namespace platform
