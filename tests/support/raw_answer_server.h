// An HTTP server on 127.0.0.1 that answers exactly the bytes a test scripts, for answers no well-behaved
// server library would send: a Content-Length that disagrees with the body or the range, a body cut
// where the test says, a Content-Range that cannot be read. Each connection carries one request and is
// closed after its answer. Every request is recorded as it arrived, with whether it has the form a client
// must send (an HTTP/1.1 GET with a Host field).
// Any thread; the server runs on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class RawAnswerServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool wellFormed = false;
    // The first value of the field, whatever the letter case of its name.
    std::optional<std::string> header(const std::string& name) const;
  };
  // What one request gets: the status line and header fields (each line without its CRLF; the server
  // adds "Connection: close" and the empty line), then the body's bytes; the connection then closes,
  // whatever length the head announced.
  // With `dripHead`, the head never ends: after its lines, one more header line goes every 100 ms until
  // the client closes the connection (or the server stops), and no body is sent.
  struct Answer {
    std::vector<std::string> head;
    std::string body;
    bool dripHead = false;
  };
  using Script = std::function<Answer(const Request& request, std::size_t index)>;

  explicit RawAnswerServer(Script script);
  ~RawAnswerServer();
  RawAnswerServer(const RawAnswerServer&) = delete;
  RawAnswerServer& operator=(const RawAnswerServer&) = delete;

  std::string url(const std::string& path) const;
  std::vector<Request> requests() const;
  void clearRequests();

 private:
  void serve();
  void answer(int connection);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace testsupport
