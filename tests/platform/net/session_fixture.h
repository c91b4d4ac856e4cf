// What the URL session tests share: a delegate that records every event in order on the main queue,
// and a fixture with loopback servers and a session made for them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/net/url_session.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/test_certificates.h"

namespace platform {

// Each callback adds a short text to events, so a test can compare the whole course of a task with
// one list. The fixtures' sessions deliver on the main queue and the tests read the fields between
// turns of the main loop, so nothing here is locked. Handlers are answered before the callback
// returns. Nothing is reset between tasks: a test that reuses a delegate clears events itself or
// counts completions upwards.
class RecordingDelegate : public URLSessionDelegate {
 public:
  std::vector<std::string> events;
  Data received;
  // Holds one running total per callback, unlike events, where repeated reports fold into one
  // entry.
  std::vector<std::int64_t> sentTotals;
  std::vector<std::int64_t> writtenTotals;
  std::string downloadedContent;
  bool downloadedFileExisted = false;
  std::string downloadedPath;
  // The outcome of the latest completion: a success after a failure empties it again, which tests
  // with several tasks on one delegate rely on.
  std::optional<Error> completionError;
  int completions = 0;
  bool invalidated = false;
  bool backgroundEventsFinished = false;
  std::vector<URLAuthenticationChallenge> challenges;

  // Decisions a test may change.
  std::function<std::optional<URLRequest>(const HTTPURLResponse&, URLRequest)> redirectDecision;
  // Left empty, a challenge gets the default handling, so the session's own trust evaluation
  // decides.
  std::function<std::pair<URLSessionAuthChallengeDisposition, std::optional<URLCredential>>(
      const URLAuthenticationChallenge&)>
      challengeDecision;
  URLSessionResponseDisposition responseDisposition = URLSessionResponseDisposition::Allow;

  void didBecomeInvalidWithError(const SessionPtr&, const std::optional<Error>&) override {
    events.push_back("invalid");
    invalidated = true;
  }
  void didFinishEventsForBackgroundURLSession(const SessionPtr&) override {
    events.push_back("background-events-finished");
    backgroundEventsFinished = true;
  }
  void didReceiveChallenge(const SessionPtr&, const TaskPtr&, const URLAuthenticationChallenge& challenge,
                           ChallengeHandler handler) override {
    events.push_back("challenge");
    challenges.push_back(challenge);
    if (challengeDecision) {
      auto [disposition, credential] = challengeDecision(challenge);
      handler(disposition, credential);
    } else {
      handler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
  }
  void willPerformHTTPRedirection(const SessionPtr&, const TaskPtr&, const HTTPURLResponse& response, URLRequest request,
                                  std::function<void(std::optional<URLRequest>)> handler) override {
    events.push_back("redirect " + std::to_string(response.statusCode()));
    // With no decision set, the proposed request is followed unchanged; a decision that answers
    // nullopt refuses the redirect.
    handler(redirectDecision ? redirectDecision(response, std::move(request)) : std::optional(std::move(request)));
  }
  void didSendBodyData(const SessionPtr&, const TaskPtr&, std::int64_t, std::int64_t total, std::int64_t) override {
    // How often progress is reported depends on timing, so reports in a row count as one event. A
    // body sent again after a redirect still gives a second "sent", because "redirect 307" stands
    // between.
    if (events.empty() || events.back() != "sent") events.push_back("sent");
    sentTotals.push_back(total);
  }
  void didCompleteWithError(const SessionPtr&, const TaskPtr&, const std::optional<Error>& error) override {
    events.push_back(error ? "complete " + std::to_string(error->code) : "complete");
    completionError = error;
    ++completions;
  }
  void didReceiveResponse(const SessionPtr&, const DataTaskPtr&, const HTTPURLResponse& response,
                          std::function<void(URLSessionResponseDisposition)> handler) override {
    events.push_back("response " + std::to_string(response.statusCode()));
    handler(responseDisposition);
  }
  void didReceiveData(const SessionPtr&, const DataTaskPtr&, const Data& data) override {
    if (events.empty() || events.back() != "data") events.push_back("data");
    received.insert(received.end(), data.begin(), data.end());
  }
  void didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&, const URL& location) override {
    events.push_back("finished-downloading");
    downloadedPath = location.path();
    // The file has to be looked at and read inside the callback: the download tests expect it to
    // be gone afterwards.
    downloadedFileExisted = std::filesystem::exists(downloadedPath);
    std::ifstream in(downloadedPath, std::ios::binary);
    downloadedContent.assign(std::istreambuf_iterator<char>(in), {});
  }
  void didWriteData(const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t total, std::int64_t) override {
    if (events.empty() || events.back() != "written") events.push_back("written");
    writtenTotals.push_back(total);
  }
  void didResumeAtOffset(const SessionPtr&, const DownloadTaskPtr&, std::int64_t offset, std::int64_t expected) override {
    events.push_back("resumed " + std::to_string(offset) + "/" + std::to_string(expected));
  }
};

// A body of `size` bytes that shows where a byte came from.
inline std::string patternBody(std::size_t size) {
  std::string body(size, '\0');
  // The letters repeat after 26 bytes, and the i / 251 term shifts them by one more at each
  // multiple of 251. Byte 250 is 'i' (1750 % 26 = 8) and byte 251 is 'q' (1758 % 26 = 16), where
  // the plain pattern would give 'p'. A piece put at a wrong offset is thus likely to show.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

// Absent and empty data both give an empty string; a test that must tell them apart looks at the
// optional itself.
inline std::string text(const std::optional<Data>& data) { return data ? std::string(data->begin(), data->end()) : ""; }

// Invalidates the sessions and runs the main loop until each is gone: a session lives until its
// worker stopped and every event it queued on the main queue ran.
inline void invalidateAndWait(std::vector<std::shared_ptr<URLSession>>& sessions) {
  // The weak pointers are taken before the list is cleared, as they are what shows later that a
  // session has gone.
  std::vector<std::weak_ptr<URLSession>> weak(sessions.begin(), sessions.end());
  for (auto& session : sessions) session->invalidateAndCancel();
  // Drops the list's references. A caller that still holds a shared_ptr of its own keeps its
  // session alive and the wait below fails, so it must reset that pointer first.
  sessions.clear();
  EXPECT_TRUE(testsupport::runMainLoopUntil(
      [&] { return std::all_of(weak.begin(), weak.end(), [](const auto& w) { return w.expired(); }); }));
}

class SessionTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so server_ still exists while the sessions end.
  void TearDown() override { invalidateAndWait(sessions_); }

  // A session for plain http on the loopback server, delivering on the main queue.
  std::shared_ptr<URLSession> makeSession(std::shared_ptr<URLSessionDelegate> delegate = nullptr,
                                          std::optional<URLSessionConfiguration> configuration = std::nullopt) {
    auto config = configuration.value_or(URLSessionConfiguration::ephemeralSessionConfiguration());
    // Also overrides a configuration passed in, so a test of the refusal of plain http has to make
    // its session without this helper.
    config.setAllowsInsecureHTTP(true);
    auto session = URLSession::sessionWithConfiguration(config, std::move(delegate), DispatchQueue::main());
    sessions_.push_back(session);
    return session;
  }

  // Answers false when the time runs out, which tests also use with a short bound to show that
  // something does not happen.
  static bool waitFor(const std::function<bool()>& condition, double seconds = testsupport::kDefaultWaitSeconds) {
    return testsupport::runMainLoopUntil(condition, seconds);
  }

  // The path must make a valid URL, since the result is dereferenced unchecked.
  URL url(const std::string& pathAndQuery) const { return *URL::URLWithString(server_->url(pathAndQuery)); }

  std::unique_ptr<testsupport::LoopbackServer> server_ = testsupport::LoopbackServer::startHTTP();
  std::vector<std::shared_ptr<URLSession>> sessions_;
};

}  // namespace platform
