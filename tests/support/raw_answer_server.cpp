/*
 * Answers raw sockets with the bytes a script returns, one connection after another on a single
 * thread. serve() polls the listener and passes each accepted connection to answer(), which reads
 * the head, records the parsed request, asks the script and sends the result. An answer that drips
 * or a client that stalls therefore keeps later clients waiting. requests_ is shared with the
 * test's thread under mutex_, while the atomic stopping_ ends the loops.
 */
#include "tests/support/raw_answer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testsupport {
namespace {

// Bounds how long the server waits for a request's head on a connection that sends nothing.
constexpr int kHeadWaitMilliseconds = 10000;
// Also bounds how long an idle accept loop takes to notice stopping_.
constexpr int kAcceptPollMilliseconds = 50;
// Between the lines of a head that never ends.
constexpr int kDripMilliseconds = 100;

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a connection closed
// by the client an error return instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> RawAnswerServer::Request::header(const std::string& name) const {
  for (const auto& [field, value] : headers) {
    if (sameName(field, name)) return value;
  }
  return std::nullopt;
}

RawAnswerServer::RawAnswerServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero, so the system picks a free one; getsockname() below reads it back
  // for url().
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the raw answer server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawAnswerServer::~RawAnswerServer() {
  stopping_ = true;
  // Joined before the listener is closed, so serve() never polls a closed descriptor. An answer in
  // progress is finished or times out first.
  thread_.join();
  ::close(listener_);
}

std::string RawAnswerServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RawAnswerServer::Request> RawAnswerServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Also restarts the index given to the script at 0.
void RawAnswerServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void RawAnswerServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, kAcceptPollMilliseconds) <= 0) continue;
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void RawAnswerServer::answer(int connection) {
  std::string head;
  char buffer[4096];
  // The head may arrive in pieces, so the search covers everything read so far. A client that
  // closes or stays silent before the empty line is dropped without a record.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd readable{connection, POLLIN, 0};
    if (::poll(&readable, 1, kHeadWaitMilliseconds) <= 0) return;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  head.resize(head.find("\r\n\r\n"));
  Request request;
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto firstSpace = requestLine.find(' ');
  const auto secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = requestLine.substr(0, firstSpace);
  // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from 4.
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // The last line has no CRLF left after the resize, so its search gives npos: the line runs to
  // the end of the head and the loop stops.
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of spaces only the search gives npos, and the erase empties it.
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  // What any client of these tests must send.
  request.wellFormed = request.method == "GET" && request.header("Host") && requestLine.ends_with(" HTTP/1.1");
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = requests_.size();
    requests_.push_back(request);
  }
  // Called without the lock, so the script may call requests() itself; the current request is
  // already in there.
  const Answer scripted = script_(request, index);
  std::string bytes;
  for (const auto& line : scripted.head) bytes += line + "\r\n";
  if (scripted.dripHead) {
    if (!sendAll(connection, bytes)) return;
    for (int line = 0; !stopping_; ++line) {
      // Waits a drip's length, or until the client has closed its side (readable, nothing to read).
      pollfd closed{connection, POLLIN, 0};
      if (::poll(&closed, 1, kDripMilliseconds) > 0 && ::recv(connection, buffer, sizeof buffer, 0) <= 0) return;
      if (!sendAll(connection, "X-Still-Coming: " + std::to_string(line) + "\r\n")) return;
    }
    return;
  }
  bytes += "Connection: close\r\n\r\n";
  bytes += scripted.body;
  sendAll(connection, bytes);
  ::shutdown(connection, SHUT_WR);
}

}  // namespace testsupport
