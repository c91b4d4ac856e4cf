// The one-shot loopback receiver of the desktop authentication session: an HTTP listener on 127.0.0.1
// (ephemeral port) that takes the browser's redirect to "http://127.0.0.1:<port>/oauth2callback?..." and
// turns it into the callback URL.
//
// Safety: it listens on the loopback address only; it accepts exactly one request for its path (other
// paths are answered 404 and it keeps waiting), answers that one with a short "you can close this tab"
// page, and closes; it also closes on `close` or when kTimeoutSeconds pass on the current clock. It never
// logs the query, which holds the authorisation code. Requests are read with a size and time limit.
//
// Threads: a worker thread serves the socket; the handler runs on the main queue, at most once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/thread_annotations.h"

namespace platform {

inline constexpr const char* kLoopbackCallbackPath = "/oauth2callback";

class LoopbackReceiver : public std::enable_shared_from_this<LoopbackReceiver> {
 public:
  static constexpr double kTimeoutSeconds = 600;
  static constexpr std::size_t kMaximumRequestBytes = 16 * 1024;
  // Called with the callback URL, or nothing when the receiver closed first (timeout or `close`).
  using Handler = std::function<void(std::optional<std::string> callbackURL)>;

  // Null when no loopback port could be opened.
  static std::shared_ptr<LoopbackReceiver> open();
  ~LoopbackReceiver();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/oauth2callback"
  std::string redirectURI() const;
  // Starts serving (once; later calls do nothing); `handler` runs once on the main queue. Starts the
  // timeout.
  void start(Handler handler);
  void close();
  bool isClosed() const { return closed_.load(); }

 private:
  LoopbackReceiver(int listenFD, int port, int wakeRead, int wakeWrite);
  void serve();
  void serveUntilDone();
  // True when the connection carried the callback (the receiver is then done).
  bool answer(int connection);
  void deliver(std::optional<std::string> url);

  int listenFD_;
  int port_;
  int wakeRead_, wakeWrite_;
  std::atomic<bool> closed_{false};
  Mutex mutex_;
  Handler handler_ PL_GUARDED_BY(mutex_);
  std::thread worker_;
};

}  // namespace platform
