/*
 * Listens on a loopback port for the browser's redirect at the end of a sign-in and hands the
 * redirect URL to a handler. open() binds the socket, and start() runs one worker thread that
 * polls for connections and answers them one after another. An accepted redirect goes to the
 * handler on the main queue, while the browser gets a page saying how it went; after a Pending
 * verdict that page waits for settle(). close(), the timeout and the destructor stop the worker
 * through closed_, the wake pipe and the condition variable together.
 */
#include "platform/webkit/loopback_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/dispatch/queue.h"

namespace platform {
namespace {

// What the browser shows for each verdict.
struct Page {
  int status;
  const char* reason;
  const char* title;
  const char* message;
};

// Received and Pending both break out to the neutral page at the end. Pending does not get this
// far from answer(), which first replaces it with the result of awaitOutcome().
Page pageFor(LoopbackVerdict verdict) {
  switch (verdict) {
    case LoopbackVerdict::Received: break;
    case LoopbackVerdict::SignedIn:
      return {200, "OK", "Signed in", "You are signed in. You can close this tab and return to the app."};
    case LoopbackVerdict::AccessDenied:
      return {200, "OK", "Access denied",
              "You did not allow the app to sign you in. You can close this tab and return to the app."};
    case LoopbackVerdict::Failed:
      return {200, "OK", "Sign-in failed",
              "The sign-in could not be completed. You can close this tab and try again in the app."};
    case LoopbackVerdict::Pending: break;
    case LoopbackVerdict::NotAwaited:
      return {400, "Bad Request", "Not the sign-in in progress",
              "This answer does not belong to the sign-in the app is waiting for. The app keeps waiting; "
              "finish the sign-in in the tab it opened."};
  }
  return {200, "OK", "Answer received", "You can close this tab and return to the app."};
}

std::string pageBody(const Page& page) {
  return std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") + page.title +
         "</title></head><body><h1>" + page.title + "</h1><p>" + page.message + "</p></body></html>";
}

constexpr const char* kNotFoundPage = "Not found";
constexpr int kReadTimeoutMilliseconds = 5000;

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a browser that has hung up into an error return instead of a SIGPIPE,
    // which could end the process. send() may take just part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string response(int status, const char* reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

std::shared_ptr<LoopbackReceiver> LoopbackReceiver::open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port. getsockname() below writes the chosen one back into
  // address, where redirectURI() ultimately gets it from.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int pipeFDs[2];
  // pipe2() comes last, so whichever step fails, the socket is the one descriptor left to close.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe2(pipeFDs, O_CLOEXEC) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<LoopbackReceiver>(new LoopbackReceiver(fd, ntohs(address.sin_port), pipeFDs[0], pipeFDs[1]));
}

LoopbackReceiver::LoopbackReceiver(int listenFD, int port, int wakeRead, int wakeWrite)
    : listenFD_(listenFD), port_(port), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

LoopbackReceiver::~LoopbackReceiver() {
  // The flag is set before the wake-ups, so that a worker roused from poll() or from the outcome
  // wait sees it and leaves. The join has to come before the descriptors are closed, because the
  // worker still uses them.
  closed_ = true;
  const char byte = 0;
  (void)!::write(wakeWrite_, &byte, 1);
  wakeOutcomeWait();
  if (worker_.joinable()) worker_.join();
  // The worker closes the socket itself and leaves -1 here, so this applies when start() never
  // launched it.
  if (listenFD_ >= 0) ::close(listenFD_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::string LoopbackReceiver::redirectURI() const {
  return "http://127.0.0.1:" + std::to_string(port_) + kLoopbackCallbackPath;
}

void LoopbackReceiver::start(Handler handler, LoopbackJudge judge) {
  // worker_ stays joinable after serve() has returned, until the destructor joins it, so a
  // receiver can be started once.
  if (worker_.joinable() || closed_) return;
  {
    MutexLock lock(mutex_);
    handler_ = std::move(handler);
  }
  // No lock is needed for the judge: it is stored before the thread that reads it exists.
  judge_ = std::move(judge);
  // The timer holds a weak reference so that it does not keep the receiver alive for the whole
  // timeout. The thread can use a plain this because the destructor joins it.
  std::weak_ptr<LoopbackReceiver> weak = weak_from_this();
  worker_ = std::thread([this] { serve(); });
  DispatchQueue::main()->after(kTimeoutSeconds, [weak] {
    if (auto self = weak.lock()) self->close();
  });
}

void LoopbackReceiver::close() {
  // The exchange lets one caller through. The worker also sets closed_ after an accepted answer,
  // so a timeout that fires later stops here.
  if (closed_.exchange(true)) return;
  const char byte = 0;
  (void)!::write(wakeWrite_, &byte, 1);
  wakeOutcomeWait();
  deliver(std::nullopt);
}

void LoopbackReceiver::settle(LoopbackVerdict outcome) {
  if (outcome == LoopbackVerdict::Pending || outcome == LoopbackVerdict::NotAwaited) return;
  {
    MutexLock lock(mutex_);
    // An outcome counts from the moment answer() has a Pending verdict, and the first one wins;
    // earlier and repeated calls are dropped.
    if (!awaitingOutcome_ || outcome_) return;
    outcome_ = outcome;
  }
  outcomeChanged_.notify_all();
}

void LoopbackReceiver::wakeOutcomeWait() {
  // Taking the lock orders the caller's change before the waiter's next check.
  { MutexLock lock(mutex_); }
  outcomeChanged_.notify_all();
}

LoopbackVerdict LoopbackReceiver::awaitOutcome() {
  // The deadline is computed once, so spurious wake-ups do not lengthen the wait. If it passes, or
  // the receiver closes first, the browser gets the neutral Received page.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kOutcomeWaitSeconds);
  UniqueLock lock(mutex_);
  while (!outcome_ && !closed_) {
    if (outcomeChanged_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return outcome_.value_or(LoopbackVerdict::Received);
}

// Moves the handler out under the lock, so whichever of answer() and close() arrives first makes
// the single call: with the URL, or with nullopt when no answer came.
void LoopbackReceiver::deliver(std::optional<std::string> url) {
  Handler handler;
  {
    MutexLock lock(mutex_);
    handler = std::move(handler_);
    handler_ = nullptr;
  }
  if (!handler) return;
  DispatchQueue::main()->async([handler = std::move(handler), url = std::move(url)] { handler(url); });
}

void LoopbackReceiver::serve() {
  serveUntilDone();
  // Nothing listens on the port from here on: later connections are refused.
  ::close(listenFD_);
  listenFD_ = -1;
}

void LoopbackReceiver::serveUntilDone() {
  while (!closed_) {
    pollfd fds[2] = {{listenFD_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake byte is not read back out of the pipe, so once written it makes each later poll()
    // return at once, here and in answer().
    if (fds[1].revents || closed_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int connection = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const bool done = answer(connection);
    ::close(connection);
    if (done) {
      closed_ = true;
      return;
    }
  }
}

// Returns true when the redirect has been accepted and the worker can stop; false drops this
// connection and keeps listening.
bool LoopbackReceiver::answer(int connection) {
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMilliseconds);
  char buffer[2048];
  // The deadline covers the whole header, not each read, so a client that trickles bytes cannot
  // hold the single worker beyond five seconds here.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaximumRequestBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{connection, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents) return false;
    const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const auto lineEnd = request.find("\r\n");
  const std::string line = request.substr(0, lineEnd);
  // "GET <target> HTTP/1.x"
  const auto firstSpace = line.find(' ');
  const auto secondSpace = firstSpace == std::string::npos ? std::string::npos : line.find(' ', firstSpace + 1);
  if (secondSpace == std::string::npos) {
    sendAll(connection, response(400, "Bad Request", kNotFoundPage));
    return false;
  }
  // For "GET /x?a=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/x?a=1" and the path
  // compared below is "/x".
  const std::string method = line.substr(0, firstSpace);
  const std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string path = target.substr(0, target.find('?'));
  if (method != "GET" || path != kLoopbackCallbackPath || closed_) {
    sendAll(connection, response(404, "Not Found", kNotFoundPage));
    return false;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + target;
  LoopbackVerdict verdict = judge_ ? judge_(url) : LoopbackVerdict::Received;
  // Not the awaited answer (another process may send one first): the right one may still come.
  if (verdict == LoopbackVerdict::NotAwaited) {
    const Page page = pageFor(verdict);
    sendAll(connection, response(page.status, page.reason, pageBody(page)));
    return false;
  }
  if (verdict == LoopbackVerdict::Pending) {
    // This must be set before deliver(): the handler may call settle() as soon as it runs, and
    // settle() ignores outcomes while the flag is false.
    MutexLock lock(mutex_);
    awaitingOutcome_ = true;
  }
  deliver(std::move(url));
  // The browser's connection stays open until the caller knows how the sign-in ended.
  if (verdict == LoopbackVerdict::Pending) verdict = awaitOutcome();
  const Page page = pageFor(verdict);
  sendAll(connection, response(page.status, page.reason, pageBody(page)));
  return true;
}

}  // namespace platform
