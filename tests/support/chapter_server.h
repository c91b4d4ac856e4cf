// One chapter file on 127.0.0.1 whose answers the test breaks: it cuts a transfer at a byte, lets one go
// silent, refuses, ignores If-Range, goes away altogether (connections refused) and changes the file. It
// answers ranges as HTTP says ("Range: bytes=<n>-": a 206 of the rest, unless If-Range names another
// version of the file or a weak tag, which gets the whole new file with 200) and records each request's Range and
// If-Range, so a test can check that only missing bytes were asked, naming the version they continue.
// Any thread; the server runs on threads of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

namespace testsupport {

class ChapterServer {
 public:
  static constexpr const char* kPath = "/chapter.wav";

  // One version of the file: its bytes and its entity tag (quoted, as sent in "ETag"; W/"..." for a weak
  // one).
  struct Version {
    std::string body;
    std::string entityTag;
  };

  // How requests are answered from the moment it is set on.
  struct Answer {
    // A refusal of every request with this status (403, 503, ...), instead of the file.
    std::optional<int> refusal;
    // A 206 of the rest of the current file for any range, whatever If-Range names.
    bool ignoresIfRange = false;
    // A 206 that starts this many bytes after the first byte asked for (it would leave a gap).
    std::size_t skipsAhead = 0;
    // The connection closes once the file's bytes before this offset were sent.
    std::optional<std::size_t> cutAt;
    // The bytes before this offset are sent, then nothing (the connection held open) until the answer
    // changes, release() is called or the server stops; the connection then closes.
    std::optional<std::size_t> stallAt;
    // The request is held without a word of answer, as `stallAt`.
    bool silent = false;
  };

  // What one request asked for and got.
  struct Request {
    std::optional<std::string> range;
    std::optional<std::string> ifRange;
    int status = 0;     // 0: no answer (silent)
    std::size_t from = 0;  // the file's offset its body started at
    std::string entityTag;  // of the version answered
  };

  // Serves the file at `path`.
  explicit ChapterServer(Version version, std::string path = kPath);
  ~ChapterServer();
  ChapterServer(const ChapterServer&) = delete;
  ChapterServer& operator=(const ChapterServer&) = delete;

  std::string url() const;
  // The file changes on the server.
  void setVersion(Version version);
  void setAnswer(Answer answer);
  // Ends the stalls and silences under way (their connections close).
  void release();
  // Unreachable: the server stops listening (connections are refused); reachable again on the same port.
  void setReachable(bool reachable);

  std::vector<Request> requests() const;
  std::size_t requestCount() const;

 private:
  void listen();
  void stopListening();
  void handle(const httplib::Request& request, httplib::Response& response);
  // Waits until the answer changes, release() or the end; under mutex_.
  void waitForChange(std::unique_lock<std::mutex>& lock, std::uint64_t generation);

  const std::string path_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Version version_;
  Answer answer_;
  std::uint64_t generation_ = 0;  // counts answer changes and releases
  bool stopping_ = false;
  std::vector<Request> requests_;
};

}  // namespace testsupport
