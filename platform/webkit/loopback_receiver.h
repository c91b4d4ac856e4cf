// The one-shot loopback receiver of the desktop authentication session: an HTTP listener on 127.0.0.1
// (ephemeral port) that takes the browser's redirect to "http://127.0.0.1:<port>/oauth2callback?..." and
// turns it into the callback URL.
//
// Safety: it listens on the loopback address only, where any local process may reach it too. Each
// request for its path is shown to the caller's judge, which says whether it is the awaited answer and
// what it says (access denied, failed, or a code whose exchange is still to come): the URL goes to the
// handler, the browser gets a short page saying so and the receiver closes. For an answer whose outcome
// is still to come the page waits, with the browser's connection held, until the caller says how the
// sign-in ended (`settle`), or for at most kOutcomeWaitSeconds, so the person never reads "signed in" of
// a sign-in that then fails. A request the judge does not await is answered with an error
// page and the receiver keeps waiting; other paths are answered 404. It also closes on `close` or when
// kTimeoutSeconds pass on the current clock. It never logs the query, which holds the authorisation
// code. Requests are read with a size and time limit.
//
// Threads: a worker thread serves the socket and runs the judge; the handler runs on the main queue, at
// most once; `settle` and `close` may come from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/thread_annotations.h"

namespace platform {

inline constexpr const char* kLoopbackCallbackPath = "/oauth2callback";

// What the caller makes of a request that reached the callback path.
enum class LoopbackVerdict {
  Received,      // taken; the page makes no claim about the outcome (the verdict when there is no judge)
  SignedIn,      // taken; the page says the person is signed in
  AccessDenied,  // taken; the page says the person denied access
  Failed,        // taken; the page says the sign-in failed
  Pending,       // taken; the outcome is still to come: the page waits for `settle`
  NotAwaited,    // not the answer the caller waits for: an error page, and the receiver keeps waiting
};
// Judges a request by its callback URL ("http://127.0.0.1:<port>/oauth2callback?..."). Runs on the
// receiver's thread: it may look only at the URL and at values it holds.
using LoopbackJudge = std::function<LoopbackVerdict(const std::string& callbackURL)>;

class LoopbackReceiver : public std::enable_shared_from_this<LoopbackReceiver> {
 public:
  static constexpr double kTimeoutSeconds = 600;
  static constexpr std::size_t kMaximumRequestBytes = 16 * 1024;
  // How long the page of a Pending answer waits for `settle`; then it sends the person back to the app.
  static constexpr int kOutcomeWaitSeconds = 60;
  // Called with the callback URL, or nothing when the receiver closed first (timeout or `close`).
  using Handler = std::function<void(std::optional<std::string> callbackURL)>;

  // Null when no loopback port could be opened.
  static std::shared_ptr<LoopbackReceiver> open();
  ~LoopbackReceiver();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/oauth2callback"
  std::string redirectURI() const;
  // Starts serving (once; later calls do nothing); `handler` runs once on the main queue with the first
  // request `judge` takes (without a judge, the first request for the path). Starts the timeout.
  void start(Handler handler, LoopbackJudge judge = nullptr);
  void close();
  bool isClosed() const { return closed_.load(); }
  // How the sign-in that a Pending answer began ended (SignedIn, AccessDenied or Failed): the page the
  // browser waits for says so. Only the first call after such an answer counts; without one waiting it
  // does nothing.
  void settle(LoopbackVerdict outcome);

 private:
  LoopbackReceiver(int listenFD, int port, int wakeRead, int wakeWrite);
  void serve();
  void serveUntilDone();
  // True when the connection carried an answer the judge took (the receiver is then done).
  bool answer(int connection);
  void deliver(std::optional<std::string> url);
  // Waits for `settle` (or the closing, or the time limit); Received when no outcome came.
  LoopbackVerdict awaitOutcome();
  void wakeOutcomeWait();

  int listenFD_;
  int port_;
  int wakeRead_, wakeWrite_;
  std::atomic<bool> closed_{false};
  Mutex mutex_;
  Handler handler_ PL_GUARDED_BY(mutex_);
  bool awaitingOutcome_ PL_GUARDED_BY(mutex_) = false;
  std::optional<LoopbackVerdict> outcome_ PL_GUARDED_BY(mutex_);
  std::condition_variable_any outcomeChanged_;
  // Set before the worker starts, then read by the worker alone.
  LoopbackJudge judge_;
  std::thread worker_;
};

}  // namespace platform
