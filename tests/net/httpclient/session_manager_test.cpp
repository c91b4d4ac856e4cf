/*
 * Drives the two session managers against loopback HTTP and HTTPS servers and checks what reaches
 * the completion handlers, the notification centre and the wire. A test sets up routes, creates a
 * manager and a task, resumes the task and then runs the main loop until a condition holds,
 * because completions are delivered on the main thread. The fixture provides the server, a scratch
 * folder and a recorder that stores a completion in shared state, while NotificationLog files
 * notifications under the address of their task. A log has to exist before the tasks it watches
 * are resumed. The later tests turn to the HTTP manager: base URLs, method shortcuts, pinning
 * rules, copies and archives.
 */
#include "net/httpclient/http_session_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/httpclient/coding.h"
#include "platform/foundation/exception.h"
#include "platform/net/url_error.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/test_certificates.h"

namespace httpclient {
namespace {

using platform::Dictionary;
using platform::Value;
using testsupport::Behaviour;
using testsupport::LoopbackServer;
using testsupport::runMainLoopUntil;

// Data gives its raw bytes and other kinds their description, so a value of the wrong kind shows
// up as a readable mismatch instead of a failed conversion.
std::string text(const Value& v) { return v.isData() ? std::string(v.asData().begin(), v.asData().end()) : v.description(); }

// Records the HTTP client's task notifications in order.
class NotificationLog {
 public:
  NotificationLog() {
    for (const char* name : {HCTaskDidResumeNotification, HCTaskDidSuspendNotification,
                             HCTaskDidCompleteNotification, HCDownloadFileMoveDidSucceedNotification,
                             HCDownloadFileMoveDidFailNotification}) {
      // No sender is given, so notifications of all tasks come in and are told apart later by
      // object. The block captures this, which ties the log to its address: it must not be moved
      // or copied while subscribed.
      tokens_.push_back(platform::NotificationCenter::defaultCenter().addObserverForName(
          name, nullptr, nullptr, [this](const platform::Notification& n) {
            // Notifications are posted from more than one queue while the test thread reads, so
            // each access to entries_ takes the lock.
            std::lock_guard lock(mutex_);
            entries_.push_back({n.name, n.object, n.userInfo});
          }));
    }
  }
  // Unsubscribes before the members go away, since the blocks write to them. The tests declare the
  // log ahead of the manager, so it is destroyed after the manager.
  ~NotificationLog() {
    for (auto token : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(token);
  }
  // Entries keep their objects alive, so no later task can take the address of a logged one.
  struct Entry {
    std::string name;
    std::shared_ptr<void> object;
    Dictionary userInfo;
  };
  // Returns copies made under the lock, so a caller can go on reading while further notifications
  // arrive. Tasks are matched by address alone, and the order of arrival is kept.
  std::vector<Entry> forTask(const void* task) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.object.get() == task) out.push_back(e);
    }
    return out;
  }
  // Takes no lock itself because forTask does, and the mutex is not recursive. Its size serves as
  // the waiting condition in many tests: two for a plain task, three when a file move comes in
  // between.
  std::vector<std::string> namesFor(const void* task) const {
    std::vector<std::string> names;
    for (const auto& e : forTask(task)) names.push_back(e.name);
    return names;
  }
  // The task's notifications but its resume, which goes out on the main queue while the others go out
  // on the session's queue, so that only their own order holds; empty unless it was resumed once.
  std::vector<std::string> namesAfterResumeFor(const void* task) const {
    std::vector<std::string> names = namesFor(task);
    // std::erase removes the matches and returns how many there were. With resume, move and
    // completion logged it returns 1 and leaves move and completion; a task resumed twice gives 2
    // and an empty list, which fails the caller's comparison.
    if (std::erase(names, HCTaskDidResumeNotification) != 1) return {};
    return names;
  }
  // Gives the first match, or an entry with no object and an empty userInfo when there is none. A
  // check that a key is absent would then hold without any notification, so callers compare the
  // names first.
  Entry entryFor(const void* task, const std::string& name) const {
    for (const auto& e : forTask(task)) {
      if (e.name == name) return e;
    }
    return {};
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<platform::ObserverToken> tokens_;
};

// googletest builds a new fixture object for each test, so no server, route or recorded request
// carries over from one test to the next.
class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server_ = LoopbackServer::startHTTP();
    // The process id separates runs in parallel processes. Tests within one process get the same
    // path one after the other, so each depends on TearDown having emptied it.
    dir_ = std::filesystem::temp_directory_path() / ("hc_session_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Outcome {
    // The other fields are overwritten by a second completion, so only this count can reveal one;
    // tests that require a single delivery compare it with 1.
    int calls = 0;
    std::optional<platform::HTTPURLResponse> response;
    Value object;
    std::optional<platform::Error> error;
    bool onMainThread = false;
  };
  HCURLSessionManager::CompletionHandler recorder(std::shared_ptr<Outcome> outcome) {
    // The handler owns a share of the outcome, so a completion that arrives after a test has given
    // up still writes to live memory. No lock is needed as long as completions run on the main
    // thread, which is also the one that polls calls.
    return [outcome](const std::optional<platform::HTTPURLResponse>& r, const Value& o,
                     const std::optional<platform::Error>& e) {
      ++outcome->calls;
      outcome->response = r;
      outcome->object = o;
      outcome->error = e;
      outcome->onMainThread = platform::DispatchQueue::main()->isCurrent();
    };
  }

  std::unique_ptr<LoopbackServer> server_;
  std::filesystem::path dir_;
};

TEST_F(SessionManagerTest, DataTaskCompletesOnceWithProgressAndNotifications) {
  std::string big(300000, 'x');
  server_->route("/books", Behaviour{.body = R"({"title":"Walden","n":null})", .contentType = "application/json"});
  server_->route("/big", Behaviour{.body = big, .contentType = "application/octet-stream", .trickleBytes = 65536});
  NotificationLog log;
  auto manager = HCURLSessionManager::initWithSessionConfiguration();
  auto outcome = std::make_shared<Outcome>();
  auto task = manager->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/books"))),
                                           nullptr, nullptr, recorder(outcome));
  // The description and the delegate's progress are in place before resume(), so nothing that
  // happens after the start can find the task unregistered.
  EXPECT_EQ(task->taskDescription(), manager->taskDescriptionForSessionTasks());
  EXPECT_TRUE(manager->downloadProgressForTask(task));
  task->resume();
  // Waits for the second notification and not for the handler. The call count is checked right
  // after, so this also requires the handler to have run by the time the completion notification
  // is out.
  ASSERT_TRUE(runMainLoopUntil([&] { return log.namesFor(task.get()).size() == 2; }));
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_TRUE(outcome->onMainThread);
  // A JSON null stays in the dictionary as a null value: by default the serialiser does not drop
  // such keys.
  EXPECT_EQ(outcome->object, Value(Dictionary{{"title", "Walden"}, {"n", Value::null()}}));
  EXPECT_FALSE(outcome->error);
  ASSERT_TRUE(outcome->response);
  EXPECT_EQ(outcome->response->statusCode(), 200);
  // The wait ended at exactly two entries, so both indexes below exist.
  const auto entries = log.forTask(task.get());
  EXPECT_EQ(entries[0].name, HCTaskDidResumeNotification);
  EXPECT_EQ(entries[1].name, HCTaskDidCompleteNotification);
  const auto& info = entries[1].userInfo;
  // Compares pointers: the notification must carry the manager's own serialiser, not an equal one.
  EXPECT_EQ(info[HCTaskCompleteResponseSerializerKey].objectAs<HCHTTPResponseSerializer>(),
            manager->responseSerializer());
  EXPECT_EQ(info[HCTaskCompleteSerializedResponseKey], outcome->object);
  EXPECT_EQ(text(info[HCTaskCompleteResponseDataKey]), R"({"title":"Walden","n":null})");
  EXPECT_FALSE(info.contains(HCTaskCompleteErrorKey));
  EXPECT_FALSE(info.contains(HCTaskCompleteMetricsKey));
  // The delegate is dropped on the delegate queue right after it handed the completion on.
  EXPECT_TRUE(runMainLoopUntil([&] { return !manager->downloadProgressForTask(task); }));

  // Download progress advances in order up to the whole body.
  manager->setResponseSerializer(HCHTTPResponseSerializer::serializer());
  // Filled by the progress block and read only after the completion has been seen, so it goes
  // without a lock.
  std::vector<std::pair<std::int64_t, std::int64_t>> steps;
  auto bigOutcome = std::make_shared<Outcome>();
  auto bigTask = manager->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/big"))),
                                              nullptr,
                                              [&steps](Progress& p) { steps.emplace_back(p.completedUnitCount(), p.totalUnitCount()); },
                                              recorder(bigOutcome));
  bigTask->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return bigOutcome->calls == 1; }));
  // The plain HTTP serialiser hands the body through as data, so all 300000 bytes must come back.
  EXPECT_EQ(text(bigOutcome->object).size(), big.size());
  // Must be an ASSERT, because back() on an empty vector is undefined. The loop below compares
  // neighbours and allows equal ones, so a repeated count is fine and a falling one is not.
  ASSERT_FALSE(steps.empty());
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_LE(steps[i - 1].first, steps[i].first);
  EXPECT_EQ(steps.back().first, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(steps.back().second, static_cast<std::int64_t>(big.size()));
}

// What the task-following views need of the platform: every state and byte-count change, as it happens.
TEST_F(SessionManagerTest, TasksTellObserversOfStateAndByteCountChanges) {
  const std::string body(150000, 'o');
  server_->route("/o", Behaviour{.body = body, .contentType = "application/octet-stream", .trickleBytes = 50000});
  auto manager = HCURLSessionManager::initWithSessionConfiguration();
  manager->setResponseSerializer(HCHTTPResponseSerializer::serializer());
  auto outcome = std::make_shared<Outcome>();
  auto task = manager->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/o"))), nullptr,
                                           nullptr, recorder(outcome));
  // Observers can be called away from the main thread, unlike completions, so the list needs its
  // own lock.
  std::mutex mutex;
  std::vector<std::pair<platform::URLSessionTaskState, std::int64_t>> seen;
  // Added before resume(), otherwise the change to Running could be missed and the first recorded
  // state would be a later one.
  const auto token = task->addChangeObserver([&](platform::URLSessionTask& t) {
    std::lock_guard lock(mutex);
    seen.emplace_back(t.state(), t.countOfBytesReceived());
  });
  task->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls == 1; }));
  // The observer refers to locals by reference, so it is taken off before they go out of scope,
  // and before the lock below is held for the rest of the test.
  task->removeChangeObserver(token);
  std::lock_guard lock(mutex);
  // Three is the least that fits the checks: the start, something in between, and the end. More
  // are allowed, since the number of byte-count changes depends on how the body arrives.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().first, platform::URLSessionTaskState::Running);
  // The last change must carry the final state and the full 150000 bytes together, so an observer
  // needs no further event to show the finished transfer.
  EXPECT_EQ(seen.back(), std::make_pair(platform::URLSessionTaskState::Completed, static_cast<std::int64_t>(body.size())));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].second, seen[i].second);
}

TEST_F(SessionManagerTest, ErrorsAndSerializerFailuresReachTheCompletion) {
  server_->route("/html", Behaviour{.body = "<p>hi</p>", .contentType = "text/html"});
  server_->route("/big", Behaviour{.body = std::string(100000, 'b'), .contentType = "application/json"});
  NotificationLog log;
  auto manager = HCURLSessionManager::initWithSessionConfiguration();
  auto html = std::make_shared<Outcome>();
  auto task = manager->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/html"))),
                                           nullptr, nullptr, recorder(html));
  task->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return log.namesFor(task.get()).size() == 2; }));
  EXPECT_TRUE(html->object.isNil());
  ASSERT_TRUE(html->error);
  // -1016 is NSURLErrorCannotDecodeContentData. The transfer itself worked; the default JSON
  // serialiser turns down text/html, and its error becomes the task's error in both the handler
  // and the notification.
  EXPECT_EQ(html->error->code, -1016);
  EXPECT_EQ(log.forTask(task.get())[1].userInfo[HCTaskCompleteErrorKey].asError()->code, -1016);

  // A transport failure: no object, the error, and the (empty) data in the notification.
  auto refused = std::make_shared<Outcome>();
  auto kept = task;  // the log is keyed by address: no task may be freed and its address reused
  // An address on the loopback interface needs no name lookup, and nothing is expected to listen
  // on port 1, so the connection fails quickly and without a response.
  task = manager->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString("http://127.0.0.1:1/none")),
                                      nullptr, nullptr, recorder(refused));
  task->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return log.namesFor(task.get()).size() == 2; }));
  EXPECT_EQ(refused->calls, 1);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->domain, "NSURLErrorDomain");
  const auto info = log.forTask(task.get())[1].userInfo;
  EXPECT_TRUE(info[HCTaskCompleteErrorKey].asError());
  EXPECT_TRUE(info[HCTaskCompleteResponseDataKey].isData());

  // A body larger than the manager allows cancels the task with -1103.
  manager->setMaximumBodySize(1000);
  // The body has 100000 bytes against a limit of 1000, so the limit is passed long before the body
  // is complete.
  auto big = std::make_shared<Outcome>();
  task = manager->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/big"))), nullptr,
                                      nullptr, recorder(big));
  task->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return big->calls == 1; }));
  ASSERT_TRUE(big->error);
  // The handler gets the size error and not the cancellation code, although cancelling is how the
  // transfer is stopped.
  EXPECT_EQ(big->error->code, NSURLErrorDataLengthExceedsMaximum);
  EXPECT_TRUE(big->object.isNil());
}

TEST_F(SessionManagerTest, UploadsFromDataFileAndMultipartStream) {
  server_->route("/up", Behaviour{.body = "{}", .contentType = "application/json"});
  auto manager = HCURLSessionManager::initWithSessionConfiguration();
  platform::URLRequest request(platform::URL::URLWithString(server_->url("/up")));
  request.setHTTPMethod("POST");

  const std::string payload(200000, 'u');
  std::vector<std::int64_t> sent;
  auto fromData = std::make_shared<Outcome>();
  // The test keeps no reference to the task after resume(), so the transfer has to be kept alive
  // by the session and the manager until it completes.
  manager->uploadTaskWithRequestFromData(request, platform::Data(payload.begin(), payload.end()),
                                         [&sent](Progress& p) { sent.push_back(p.completedUnitCount()); }, recorder(fromData))
      ->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return fromData->calls == 1; }));
  EXPECT_FALSE(fromData->error);
  ASSERT_FALSE(sent.empty());
  // Progress is cumulative: the counts may repeat but never fall, and the last one is the whole
  // payload of 200000 bytes.
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_EQ(sent.back(), static_cast<std::int64_t>(payload.size()));

  // The temporary stream closes at the end of the statement, which flushes the text before the
  // upload opens the file.
  std::ofstream(dir_ / "body.txt") << "file body";
  auto fromFile = std::make_shared<Outcome>();
  manager->uploadTaskWithRequest(request, platform::URL::fileURLWithPath((dir_ / "body.txt").string()), nullptr,
                                 recorder(fromFile))
      ->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return fromFile->calls == 1; }));
  // A file that does not exist gives a null task instead of one that fails later, so a caller must
  // test the result before calling resume().
  EXPECT_FALSE(manager->uploadTaskWithRequest(request, platform::URL::fileURLWithPath((dir_ / "missing").string()),
                                              nullptr, recorder(fromFile)));

  platform::Error error;
  auto multipart = HCHTTPRequestSerializer::serializer()->multipartFormRequestWithMethod(
      "POST", server_->url("/up"), Value(Dictionary{{"k", "v"}}),
      [](HCMultipartFormData& form) { form.appendPartWithFileData({'d'}, "f", "f.bin", "application/octet-stream"); },
      &error);
  auto streamed = std::make_shared<Outcome>();
  // The body comes from the stream inside the request, so no data or file is passed along as in
  // the two uploads above.
  manager->uploadTaskWithStreamedRequest(*multipart, nullptr, recorder(streamed))->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return streamed->calls == 1; }));
  EXPECT_FALSE(streamed->error);

  const auto requests = server_->requests();
  // Three requests, since the missing file never led to one. Each upload was awaited before the
  // next began, so the indexes follow the order of the calls.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, payload);
  EXPECT_EQ(requests[1].body, "file body");
  ASSERT_EQ(requests[2].formParts.size(), 2u);
  EXPECT_EQ(requests[2].formParts[1].content, "v");
}

TEST_F(SessionManagerTest, StreamedUploadWithoutLengthReportsAnUnknownTotal) {
  server_->route("/up", Behaviour{.body = "{}", .contentType = "application/json"});
  auto manager = HCURLSessionManager::initWithSessionConfiguration();
  std::vector<std::int64_t> totals;
  // Keeps only the last argument, the expected total; the two counts before it are ignored.
  manager->setTaskDidSendBodyDataBlock(
      [&totals](const auto&, const auto&, std::int64_t, std::int64_t, std::int64_t total) { totals.push_back(total); });
  platform::URLRequest request(platform::URL::URLWithString(server_->url("/up")));
  request.setHTTPMethod("POST");
  // The stream holds three bytes, but the request states no length. The total must then be
  // reported as unknown, not as 3 or as the bytes sent so far.
  request.setHTTPBodyStream(platform::InputStream::inputStreamWithData({'a', 'b', 'c'}));
  auto outcome = std::make_shared<Outcome>();
  manager->uploadTaskWithStreamedRequest(request, nullptr, recorder(outcome))->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls == 1; }));
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back(), platform::NSURLSessionTransferSizeUnknown);
}

TEST_F(SessionManagerTest, DownloadsMoveToTheDestinationOrFailWithTheMoveError) {
  server_->route("/file", Behaviour{.body = "downloaded bytes", .contentType = "application/octet-stream"});
  NotificationLog log;
  auto manager = HCURLSessionManager::initWithSessionConfiguration();
  manager->setResponseSerializer(HCHTTPResponseSerializer::serializer());
  const auto destination = platform::URL::fileURLWithPath((dir_ / "book.bin").string());
  auto outcome = std::make_shared<Outcome>();
  std::optional<platform::HTTPURLResponse> seenResponse;
  // The block chooses where the file goes once the response is known. It captures locals by
  // reference, which holds because the test waits for the task to finish before they go away.
  auto task = manager->downloadTaskWithRequest(
      platform::URLRequest(platform::URL::URLWithString(server_->url("/file"))), nullptr,
      [&](const platform::URL&, const std::optional<platform::HTTPURLResponse>& response) {
        seenResponse = response;
        return std::optional(destination);
      },
      recorder(outcome));
  task->resume();
  // Three entries: the resume, the file move and the completion.
  ASSERT_TRUE(runMainLoopUntil([&] { return log.namesFor(task.get()).size() == 3; }));
  EXPECT_EQ(log.namesAfterResumeFor(task.get()),
            (std::vector<std::string>{HCDownloadFileMoveDidSucceedNotification, HCTaskDidCompleteNotification}));
  // Dereferencing relies on the destination block having run, which the logged file move implies.
  EXPECT_EQ(seenResponse->statusCode(), 200);
  EXPECT_FALSE(outcome->error);
  // A moved download yields the destination's URL string as its result, not the file's contents.
  EXPECT_EQ(outcome->object, Value(destination.absoluteString()));
  std::ifstream in(dir_ / "book.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "downloaded bytes");
  const auto info = log.entryFor(task.get(), HCTaskDidCompleteNotification).userInfo;
  // The path takes the place of the body data in the notification, so a listener finds one or the
  // other key.
  EXPECT_EQ(info[HCTaskCompleteAssetPathKey], Value(destination.absoluteString()));
  EXPECT_FALSE(info.contains(HCTaskCompleteResponseDataKey));

  // A folder that cannot take the file: the move error is the task's error and there is no result.
  std::vector<std::shared_ptr<platform::URLSessionTask>> kept = {task};  // the log is keyed by address
  auto failed = std::make_shared<Outcome>();
  task = manager->downloadTaskWithRequest(
      platform::URLRequest(platform::URL::URLWithString(server_->url("/file"))), nullptr,
      [&](const platform::URL&, const std::optional<platform::HTTPURLResponse>&) {
        // The transfer succeeds and only the move fails, because the parent folder does not exist.
        // That is why the error below has the Cocoa file domain and not the URL one.
        return std::optional(platform::URL::fileURLWithPath("/nonexistent-folder/book.bin"));
      },
      recorder(failed));
  task->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return failed->calls == 1; }));
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->domain, "NSCocoaErrorDomain");
  EXPECT_TRUE(failed->object.isNil());
  // The handler can run before the completion notification is logged, so a second wait is needed
  // before the names are compared.
  ASSERT_TRUE(runMainLoopUntil([&] { return log.namesFor(task.get()).size() == 3; }));
  EXPECT_EQ(log.namesAfterResumeFor(task.get()),
            (std::vector<std::string>{HCDownloadFileMoveDidFailNotification, HCTaskDidCompleteNotification}));
  EXPECT_FALSE(log.entryFor(task.get(), HCTaskDidCompleteNotification).userInfo.contains(HCTaskCompleteAssetPathKey));

  // Without a destination: the serialiser's result for an empty body, and the empty data.
  kept.push_back(task);
  auto plain = std::make_shared<Outcome>();
  task = manager->downloadTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/file"))),
                                          nullptr, nullptr, recorder(plain));
  task->resume();
  // No destination means no move, so two entries are all there will be: resume and completion.
  ASSERT_TRUE(runMainLoopUntil([&] { return log.namesFor(task.get()).size() == 2; }));
  EXPECT_EQ(plain->object, Value(platform::Data()));
  EXPECT_EQ(log.forTask(task.get())[1].userInfo[HCTaskCompleteResponseDataKey], Value(platform::Data()));
}

TEST_F(SessionManagerTest, ResumeAndSuspendNotificationsOnlyForTheManagersOwnTasks) {
  // The task must still be unfinished when it is suspended and cancelled below, so this route may
  // not answer in the meantime.
  server_->route("/slow", Behaviour{.body = "{}", .contentType = "application/json", .held = true});
  NotificationLog log;
  auto one = HCURLSessionManager::initWithSessionConfiguration();
  // With a second manager alive, a notification posted once per manager would show up as more than
  // the three entries expected below.
  auto two = HCURLSessionManager::initWithSessionConfiguration();
  auto outcome = std::make_shared<Outcome>();
  auto task = one->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/slow"))),
                                       nullptr, nullptr, recorder(outcome));
  // A task of another owner (same session, not registered) posts nothing.
  auto foreign = one->session()->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/slow"))));
  foreign->resume();
  // Of the five calls from here on, three leave an entry: the first resume, the first suspend and
  // the cancel, which leads to the completion. The repeated calls change no state and post
  // nothing.
  task->resume();
  task->resume();  // already running: nothing
  task->suspend();
  task->suspend();  // already suspended: nothing
  // Cancelling through the progress object cancels the task.
  one->downloadProgressForTask(task)->cancel();
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls == 1; }));
  // The handler and the notifications travel on different queues, so seeing the one does not mean
  // the others have been logged.
  ASSERT_TRUE(runMainLoopUntil([&] { return log.namesFor(task.get()).size() == 3; }));
  EXPECT_EQ(log.namesFor(task.get()), (std::vector<std::string>{HCTaskDidResumeNotification,
                                                                 HCTaskDidSuspendNotification,
                                                                 HCTaskDidCompleteNotification}));
  ASSERT_TRUE(outcome->error);
  // Cancelling through the progress ends the task like a direct cancel, with the handler still
  // called once and given the cancellation error.
  EXPECT_EQ(outcome->error->code, platform::NSURLErrorCancelled);
  // Ends the request that would otherwise stay open on the server, and gives it a last chance to
  // be logged before the check that nothing was.
  foreign->cancel();
  EXPECT_TRUE(log.forTask(foreign.get()).empty());
  (void)two;
}

TEST_F(SessionManagerTest, ServerTrustAndChallengeHandlerResults) {
  testsupport::TestCertificateAuthority authority;
  auto certificate = authority.issueServerCertificate();
  auto tls = LoopbackServer::startHTTPS(*certificate);
  tls->route("/secure", Behaviour{.body = R"({"ok":true})", .contentType = "application/json"});
  auto selfSigned = testsupport::TestCertificateAuthority::selfSignedServerCertificate();
  auto untrusted = LoopbackServer::startHTTPS(*selfSigned);
  untrusted->route("/secure", Behaviour{.body = "{}", .contentType = "application/json"});

  auto configuration = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
  // Makes the test authority trusted for sessions built from this configuration, so it comes
  // before the managers are created. The self-signed certificate has no such anchor and stays
  // untrusted.
  configuration.setAdditionalTrustedCertificates({authority.certificate().der()});
  auto run = [&](HCURLSessionManager& manager, const std::string& url) {
    auto outcome = std::make_shared<Outcome>();
    manager.dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(url)), nullptr, nullptr,
                                recorder(outcome))
        ->resume();
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this lambda has to
    // return the outcome. The caller's own checks then fail if nothing arrived.
    EXPECT_TRUE(runMainLoopUntil([&] { return outcome->calls == 1; }));
    return outcome;
  };

  auto manager = HCURLSessionManager::initWithSessionConfiguration(configuration);
  EXPECT_EQ(run(*manager, tls->url("/secure"))->object, Value(Dictionary{{"ok", true}}));
  auto refused = run(*manager, untrusted->url("/secure"));
  ASSERT_TRUE(refused->error);
  // -1202 is NSURLErrorServerCertificateUntrusted, the code for a refused certificate, where a
  // plain cancellation would hide the reason. The text names the host taken from the URL.
  EXPECT_EQ(refused->error->code, -1202);
  EXPECT_EQ(refused->error->localizedDescription(),
            "The certificate for this server is invalid. You might be connecting to a server that is pretending to be "
            "“127.0.0.1” which could put your confidential information at risk.");
  EXPECT_TRUE(refused->error->userInfo[platform::NSURLErrorFailingURLPeerTrustErrorKey].objectAs<platform::ServerTrust>());
  // The refusal happens during the TLS handshake, so no HTTP request, and none of its headers, may
  // reach the server.
  EXPECT_EQ(untrusted->requestCount(), 0u);

  // The handler's answers.
  int handlerAsked = 0;
  struct Case {
    const char* name;
    std::function<Value(const platform::URLAuthenticationChallenge&,
                        platform::URLSessionDelegate::ChallengeHandler)>
        answer;
    bool succeeds;
    // Compared only when succeeds is false; the rows that succeed leave it at 0.
    std::int64_t errorCode;
  };
  // A number is read as a challenge disposition: 1 passes the decision to the security policy,
  // which accepts the trusted authority, and 2 cancels. An error goes to the completion unchanged,
  // here with code 9. After nil the manager must leave the handler alone, since the last row has
  // called it already and a challenge may be answered only once.
  const Case cases[] = {
      {"number 1 asks the policy (trusted)", [](auto&, auto) { return Value(1); }, true, 0},
      {"number 2 cancels", [](auto&, auto) { return Value(2); }, false, platform::NSURLErrorCancelled},
      {"an error is the task's error", [](auto&, auto) { return Value(platform::Error("test.refused", 9)); }, false, 9},
      {"a credential for the trust", [](const platform::URLAuthenticationChallenge& c, auto) {
         return Value(std::make_shared<HCCredential>(platform::URLCredential::credentialForTrust(c.protectionSpace.serverTrust)));
       }, true, 0},
      {"nil: the handler answers itself",
       [](auto&, platform::URLSessionDelegate::ChallengeHandler handler) {
         handler(platform::URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
         return Value();
       },
       true, 0},
  };
  for (const auto& c : cases) {
    // A new manager for each row brings a new session, so no connection accepted in one row can be
    // reused in the next without a challenge.
    auto m = HCURLSessionManager::initWithSessionConfiguration(configuration);
    m->setAuthenticationChallengeHandler(
        [&c, &handlerAsked](const auto&, const auto&, const platform::URLAuthenticationChallenge& challenge,
                           platform::URLSessionDelegate::ChallengeHandler handler) {
          ++handlerAsked;
          return c.answer(challenge, handler);
        });
    auto outcome = run(*m, tls->url("/secure"));
    EXPECT_EQ(!outcome->error, c.succeeds) << c.name;
    if (!c.succeeds) {
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->code, c.errorCode) << c.name;
    }
  }
  // Five rows, five questions: the handler is asked once per connection, also when its answer is a
  // refusal.
  EXPECT_EQ(handlerAsked, 5);

  // An answer of another kind raises.
  auto m = HCURLSessionManager::initWithSessionConfiguration(configuration);
  m->setAuthenticationChallengeHandler([](auto&, auto&, auto&, auto) { return Value("yes"); });
  // The challenge is made by hand and delivered by a direct call, so the exception is raised on
  // this thread, where the test can catch it. The completion argument can be null because the
  // raise comes before any answer is given.
  platform::URLAuthenticationChallenge challenge;
  challenge.protectionSpace.authenticationMethod = std::string(platform::NSURLAuthenticationMethodServerTrust);
  try {
    m->didReceiveChallenge(m->session(), nullptr, challenge, nullptr);
    FAIL();
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "Invalid Return Value");
    EXPECT_EQ(e.reason(),
              "The return value from the authentication challenge handler must be nil, an NSError, an NSURLCredential "
              "or an NSNumber.");
  }
}

TEST_F(SessionManagerTest, ServerTrustErrorText) {
  const auto url = platform::URL::URLWithString("https://books.example/a");
  // Without a trust object the error is still complete, but the peer trust key is left out of
  // userInfo instead of being stored with a null value.
  const auto error = HCURLSessionManager::serverTrustErrorForServerTrust(nullptr, url);
  EXPECT_EQ(error.domain, "NSURLErrorDomain");
  EXPECT_EQ(error.code, -1202);
  // Only the host goes into the message; the full URL with its path is kept under the failing URL
  // key.
  EXPECT_NE(error.localizedDescription().find("“books.example”"), std::string::npos);
  EXPECT_EQ(error.userInfo[platform::NSURLErrorFailingURLStringErrorKey], Value("https://books.example/a"));
  EXPECT_FALSE(error.userInfo.contains(platform::NSURLErrorFailingURLPeerTrustErrorKey));
}

TEST_F(SessionManagerTest, RedirectBlockCannotCarryCredentialsToAnotherOrigin) {
  // A second server listens on its own port, and a different port is enough to make a different
  // origin.
  auto other = LoopbackServer::startHTTP();
  other->route("/target", Behaviour{.body = "{}", .contentType = "application/json"});
  server_->redirect("/hop", 302, other->url("/target"));
  auto manager = HCURLSessionManager::initWithSessionConfiguration();
  manager->setTaskWillPerformHTTPRedirectionBlock(
      [](const auto&, const auto&, const platform::HTTPURLResponse&, const platform::URLRequest& proposed) {
        platform::URLRequest rewritten = proposed;
        // The block puts the credential back on purpose. The header has to be dropped after the
        // block has returned, or its rewritten request would carry it across.
        rewritten.setValue(std::string("Basic c2VjcmV0"), "Authorization");
        rewritten.setValue(std::string("yes"), "X-Rewritten");
        return std::optional(rewritten);
      });
  platform::URLRequest request(platform::URL::URLWithString(server_->url("/hop")));
  // The first request carries the header too, so the check covers both ways it could reach the
  // other server: copied from the original or added by the block.
  request.setValue(std::string("Basic c2VjcmV0"), "Authorization");
  auto outcome = std::make_shared<Outcome>();
  manager->dataTaskWithRequest(request, nullptr, nullptr, recorder(outcome))->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls == 1; }));
  ASSERT_EQ(other->requestCount(), 1u);
  // This marker proves that the rewritten request is the one that was sent, so the missing
  // Authorization is not explained by the block having been ignored.
  EXPECT_EQ(other->requests()[0].header("X-Rewritten"), "yes");
  EXPECT_FALSE(other->requests()[0].header("Authorization"));
}

TEST_F(SessionManagerTest, TasksListsInvalidationAndReset) {
  server_->route("/slow", Behaviour{.body = "{}", .contentType = "application/json", .delaySeconds = 0.3});
  auto manager = HCURLSessionManager::initWithSessionConfiguration();
  auto outcome = std::make_shared<Outcome>();
  auto task = manager->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/slow"))),
                                           nullptr, nullptr, recorder(outcome));
  auto download = manager->downloadTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/slow"))),
                                                   nullptr, nullptr, nullptr);
  // Tasks are listed by kind even before they are resumed: one data task, no upload and one
  // download make the two.
  EXPECT_EQ(manager->tasks().size(), 2u);
  EXPECT_EQ(manager->dataTasks().size(), 1u);
  EXPECT_EQ(manager->uploadTasks().size(), 0u);
  EXPECT_EQ(manager->downloadTasks().size(), 1u);

  // Listing tasks from the manager's own delegate queue would wait forever: it raises instead.
  std::string raised;  // written on the delegate queue before `raisedSet` is
  // Set last in the block below. The atomic store and load order the two threads, so once the main
  // thread reads true, the string is fully written.
  std::atomic<bool> raisedSet{false};
  manager->setTaskDidCompleteBlock([&](const auto&, const auto&, const auto&) {
    try {
      (void)manager->tasks();
    } catch (const platform::Exception& e) {
      raised = e.name();
    }
    raisedSet = true;
  });
  task->resume();
  // The handler runs on the main thread and the block on the delegate queue, so neither one
  // implies the other and both are awaited.
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls == 1 && raisedSet; }));
  EXPECT_EQ(raised, "NSInternalInconsistencyException");
  // The block refers to locals of this test and would be called again for the tasks cancelled
  // further down.
  manager->setTaskDidCompleteBlock(nullptr);

  // A data task replaced by a download task keeps its delegate.
  auto progress = manager->downloadProgressForTask(download);
  // Made directly on the session, so the manager does not know it: it has no delegate or
  // description until the call to didBecomeDownloadTask.
  auto replacement = manager->session()->downloadTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/slow"))));
  auto dataTask = manager->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/slow"))),
                                               nullptr, nullptr, nullptr);
  auto dataProgress = manager->downloadProgressForTask(dataTask);
  // Calls the delegate method directly in place of the platform. The delegate is moved, not
  // copied: the old task loses its progress and the new one has the very same progress object.
  manager->didBecomeDownloadTask(manager->session(), dataTask, replacement);
  EXPECT_FALSE(manager->downloadProgressForTask(dataTask));
  EXPECT_EQ(manager->downloadProgressForTask(replacement), dataProgress);
  EXPECT_EQ(replacement->taskDescription(), manager->taskDescriptionForSessionTasks());

  std::atomic<int> invalidated{0};
  // Installed before the invalidation, because the callback comes later on the delegate queue; the
  // counter is atomic for that reason.
  manager->setSessionDidBecomeInvalidBlock([&](const auto&, const auto&) { ++invalidated; });
  // Holding the old session keeps its address in use, so the comparison of pointers below cannot
  // be misled by a new session placed at the same address.
  auto old = manager->session();
  manager->invalidateSessionCancelingTasks(true, true);
  ASSERT_TRUE(runMainLoopUntil([&] { return invalidated == 1; }));
  // The manager stays usable after the reset: the new task lives in a new session, and the
  // unfinished ones went with the old session, so the list below holds just this one.
  auto fresh = manager->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url("/slow"))),
                                            nullptr, nullptr, nullptr);
  EXPECT_NE(manager->session(), old);
  EXPECT_EQ(manager->tasks().size(), 1u);
  EXPECT_EQ(manager->copy()->sessionConfiguration().timeoutIntervalForRequest(),
            manager->sessionConfiguration().timeoutIntervalForRequest());
  (void)fresh;
}

// --- the HTTP session manager ------------------------------------------------------------------------

TEST_F(SessionManagerTest, BaseURLsResolveRelativePaths) {
  struct Case {
    const char* base;
    const char* path;
    std::string expectedTarget;
  };
  server_->route("/api/items", Behaviour{.body = "[]", .contentType = "application/json"});
  server_->route("/items", Behaviour{.body = "[]", .contentType = "application/json"});
  // A base path without a final slash gets one. Otherwise "items" would replace the last segment
  // and "/api" would lead to "/items" instead of "/api/items". A path that starts with a slash
  // replaces the whole base path by the usual URL rules, so the last row ends at "/items".
  const Case cases[] = {
      {"/api", "items", "/api/items"},
      {"/api/", "items", "/api/items"},
      {"", "items", "/items"},
      {"/api", "/items", "/items"},
  };
  for (const auto& c : cases) {
    auto manager = HCHTTPSessionManager::initWithBaseURL(platform::URL::URLWithString(server_->baseURL() + c.base));
    // Cleared for each row, so that the count of 1 and index 0 refer to this row's request.
    server_->clearRequests();
    bool done = false;
    // Success and failure both end the wait, because the row is judged by the target the server
    // recorded and not by the result.
    manager->GET(c.path, Value(), {}, nullptr, [&](auto&, auto&) { done = true; }, [&](auto&, auto&) { done = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return done; })) << c.base;
    ASSERT_EQ(server_->requestCount(), 1u);
    EXPECT_EQ(server_->requests()[0].target, c.expectedTarget) << c.base << " + " << c.path;
  }
  EXPECT_EQ(HCHTTPSessionManager::initWithBaseURL(platform::URL::URLWithString("http://h"))->baseURL()->absoluteString(),
            "http://h");
  EXPECT_EQ(HCHTTPSessionManager::initWithBaseURL(platform::URL::URLWithString("http://h/api"))->baseURL()->absoluteString(),
            "http://h/api/");
  // An absolute URL string ignores the base.
  auto manager = HCHTTPSessionManager::initWithBaseURL(platform::URL::URLWithString("http://nowhere.invalid/api"));
  server_->clearRequests();
  bool done = false;
  // The base has a host under .invalid, a reserved name that does not resolve, so reaching the
  // local server shows that the base was not used. There is no failure block here; a failed
  // request would leave done false and fail the wait.
  manager->GET(server_->url("/items"), Value(), {}, nullptr, [&](auto&, auto&) { done = true; }, nullptr);
  ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
  EXPECT_EQ(server_->requests().at(0).target, "/items");
}

TEST_F(SessionManagerTest, MethodConveniences) {
  server_->route("/r", Behaviour{.body = R"({"v":1})", .contentType = "application/json"});
  auto manager = HCHTTPSessionManager::initWithBaseURL(platform::URL::URLWithString(server_->baseURL()));
  // A default header for the requests this serialiser builds. The GET below overrides it with its
  // own headers argument, while the POST passes none and keeps "serializer".
  manager->requestSerializer()->setValue(std::string("serializer"), "X-Who");
  std::vector<std::string> seen;
  // Records the method and the parsed body together, so an entry also shows that the response was
  // decoded.
  auto success = [&](const std::shared_ptr<platform::URLSessionDataTask>& task, const Value& object) {
    seen.push_back(task->originalRequest()->HTTPMethod() + " " + object.description());
  };
  auto failure = [&](const std::shared_ptr<platform::URLSessionDataTask>&, const platform::Error& e) {
    seen.push_back("failure " + std::to_string(e.code));
  };
  const HCHTTPSessionManager::Headers headers = {{"X-Who", "caller"}};
  EXPECT_TRUE(manager->GET("r", Value(Dictionary{{"q", 1}}), headers, nullptr, success, failure));
  // HEAD has no body to hand over, so its success block receives the task alone and its entry is
  // just the method.
  EXPECT_TRUE(manager->HEAD("r", Value(), {}, [&](const auto& task) { seen.push_back(task->originalRequest()->HTTPMethod()); }, failure));
  EXPECT_TRUE(manager->POST("r", Value(Dictionary{{"a", "b"}}), {}, nullptr, success, failure));
  EXPECT_TRUE(manager->PUT("r", Value(), {}, success, failure));
  EXPECT_TRUE(manager->PATCH("r", Value(), {}, success, failure));
  EXPECT_TRUE(manager->DELETE("r", Value(Dictionary{{"id", 2}}), {}, success, failure));
  auto upload = manager->POST(
      "r", Value(Dictionary{{"k", "v"}}), {},
      [](HCMultipartFormData& form) { form.appendPartWithFormData({'x'}, "x"); }, nullptr, success, failure);
  ASSERT_TRUE(upload);
  // The shortcuts return a task that has already been started, so the caller does not call
  // resume().
  EXPECT_NE(upload->state(), platform::URLSessionTaskState::Suspended);
  ASSERT_TRUE(runMainLoopUntil([&] { return seen.size() == 7; }));
  // The seven tasks run side by side and may finish in any order, so the results are sorted before
  // being compared with an alphabetical list.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"DELETE {\n    v = 1;\n}", "GET {\n    v = 1;\n}", "HEAD", "PATCH {\n    v = 1;\n}",
                                            "POST {\n    v = 1;\n}", "POST {\n    v = 1;\n}", "PUT {\n    v = 1;\n}"}));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 7u);
  std::map<std::string, testsupport::RecordedRequest> byMethod;
  // The form POST and the multipart POST share a method name; the suffix gives the second one its
  // own key, or one would overwrite the other.
  for (const auto& r : requests) byMethod[r.method + (r.formParts.empty() ? "" : "-multipart")] = r;
  // GET and DELETE carry their parameters in the query string, as in "/r?q=1" and "/r?id=2", while
  // POST sends them in the body as "a=b".
  EXPECT_EQ(byMethod["GET"].target, "/r?q=1");
  EXPECT_EQ(byMethod["GET"].header("X-Who"), "caller");
  EXPECT_EQ(byMethod["POST"].header("X-Who"), "serializer");
  EXPECT_EQ(byMethod["POST"].body, "a=b");
  EXPECT_EQ(byMethod["DELETE"].target, "/r?id=2");
  EXPECT_EQ(byMethod["POST-multipart"].formParts.size(), 2u);

  // A serialiser failure: failure with no task, asynchronously; nothing when there is no failure block.
  manager->setRequestSerializer(HCJSONRequestSerializer::serializer());
  bool failed = false;
  std::shared_ptr<platform::URLSessionDataTask> failedTask;
  // JSON has no date type, so the parameters cannot be encoded. No request is built, and the
  // returned task is null.
  EXPECT_FALSE(manager->POST("r", Value(Dictionary{{"d", platform::Date{0}}}), {}, nullptr, success,
                             [&](const auto& task, const platform::Error& e) {
                               failed = true;
                               failedTask = task;
                               EXPECT_EQ(e.code, -1016);
                             }));
  // The failure block must not have run inside the call. It is first seen once the main loop runs,
  // so a caller can finish its own setup after the call returns.
  EXPECT_FALSE(failed);
  ASSERT_TRUE(runMainLoopUntil([&] { return failed; }));
  EXPECT_FALSE(failedTask);
  EXPECT_FALSE(manager->POST("r", Value(Dictionary{{"d", platform::Date{0}}}), {}, nullptr, success, nullptr));
  // Still the seven requests from before: neither of the two failed calls sent anything.
  EXPECT_EQ(server_->requestCount(), 7u);
}

TEST_F(SessionManagerTest, PinningNeedsAnHTTPSBase) {
  // The pin set may be empty here, because the manager's check is about the pinning mode and the
  // scheme of the base URL.
  auto pinning = HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate, {});
  // The empty string stands for a manager without any base URL, which has to be refused in the
  // same way as a plain http one.
  for (const char* base : {"http://h/api", ""}) {
    auto manager = *base ? HCHTTPSessionManager::initWithBaseURL(platform::URL::URLWithString(base))
                         : HCHTTPSessionManager::manager();
    try {
      manager->setSecurityPolicy(pinning);
      FAIL() << base;
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "Invalid Security Policy");
      EXPECT_EQ(e.reason(),
                "A security policy configured with `HCSSLPinningModeCertificate` can only be applied on a manager with "
                "a secure base URL (i.e. https)");
    }
    // The refused policy must not have been stored before the exception was raised, so the manager
    // keeps working with its former one.
    EXPECT_NE(manager->securityPolicy(), pinning);
    manager->setSecurityPolicy(HCSecurityPolicy::defaultPolicy());  // mode 0 is fine anywhere
  }
  auto secure = HCHTTPSessionManager::initWithBaseURL(platform::URL::URLWithString("https://h/api"));
  secure->setSecurityPolicy(pinning);
  EXPECT_EQ(secure->securityPolicy(), pinning);
  EXPECT_EQ(HCSSLPinningModeName(1), "HCSSLPinningModePublicKey");
  EXPECT_EQ(HCSSLPinningModeName(9), "Unknown Pinning Mode");

  // copy() is declared to return a more general type; the cast shows that the copy is again an
  // HTTP manager and keeps its base URL.
  auto copy = std::dynamic_pointer_cast<HCHTTPSessionManager>(secure->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->baseURL()->absoluteString(), "https://h/api/");
  // The pointers differ while the mode agrees, so policy and serialisers are copied and not
  // shared. Changing them on the copy leaves the original alone.
  EXPECT_NE(copy->securityPolicy(), pinning);
  EXPECT_EQ(copy->securityPolicy()->SSLPinningMode(), HCSSLPinningModeCertificate);
  EXPECT_NE(copy->requestSerializer(), secure->requestSerializer());
}

TEST_F(SessionManagerTest, ArchivedManagersComeBackWithTheirSettings) {
  HCRegisterArchiveClasses();
  auto manager = HCHTTPSessionManager::initWithBaseURL(platform::URL::URLWithString("https://books.example/api"));
  auto request = HCJSONRequestSerializer::serializer();
  request->setValue(std::string("v9"), "X-Client");
  manager->setRequestSerializer(request);
  auto json = HCJSONResponseSerializer::serializer();
  // Set to a value other than the default and placed inside a compound serialiser, so the archive
  // has to keep a setting two levels below the manager.
  json->setRemovesKeysWithNullValues(true);
  manager->setResponseSerializer(HCCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
      {std::shared_ptr<HCHTTPResponseSerializer>(json)}));
  // Accepted only because the base URL is https; with a plain http base this call would raise.
  manager->setSecurityPolicy(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModePublicKey, {}));

  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(Value(manager));
  ASSERT_TRUE(archive);
  platform::Error error;
  // Only the manager's class is named, yet its serialisers and policy must be decoded with it.
  auto decoded = platform::KeyedUnarchiver::unarchivedObjectOfClasses({HCHTTPSessionManager::kClassName}, *archive, &error)
                     .objectAs<HCHTTPSessionManager>();
  ASSERT_TRUE(decoded) << error.description();
  EXPECT_NE(decoded, manager);
  // The slash was added when the manager was created and must be there exactly once after
  // decoding.
  EXPECT_EQ(decoded->baseURL()->absoluteString(), "https://books.example/api/");
  auto decodedRequest = std::dynamic_pointer_cast<HCJSONRequestSerializer>(decoded->requestSerializer());
  ASSERT_TRUE(decodedRequest);
  EXPECT_EQ(decodedRequest->valueForHTTPHeaderField("X-Client"), "v9");
  auto compound = std::dynamic_pointer_cast<HCCompoundResponseSerializer>(decoded->responseSerializer());
  ASSERT_TRUE(compound);
  ASSERT_EQ(compound->responseSerializers().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<HCJSONResponseSerializer>(compound->responseSerializers()[0])->removesKeysWithNullValues());
  EXPECT_EQ(decoded->securityPolicy()->SSLPinningMode(), HCSSLPinningModePublicKey);
  // Without an identifier the decoded configuration does not describe a background session.
  EXPECT_FALSE(decoded->sessionConfiguration().identifier());

  // The plain manager is archived under a class name of its own, so it gets a separate round trip.
  auto plain = platform::KeyedArchiver::archivedDataWithRootObject(Value(HCURLSessionManager::initWithSessionConfiguration()));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(platform::KeyedUnarchiver::unarchivedObjectOfClasses({HCURLSessionManager::kClassName}, *plain)
                  .objectAs<HCURLSessionManager>());
}

}  // namespace
}  // namespace httpclient
