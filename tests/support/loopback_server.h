// HTTP and HTTPS servers on 127.0.0.1 (ephemeral port) for tests: they log every request exactly as
// received and answer each path with the behaviour the test gave it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/recorded.h"

namespace httplib {
class Server;
}

namespace testsupport {

class TestCertificate;

// One part of a "multipart/form-data" body, as the server's own parser read it.
struct RecordedFormPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent: path and query, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for multipart bodies: the server parses those into formParts
  std::vector<RecordedFormPart> formParts;  // ordered by field name

  // The first value of the header, whatever the letter case of the name.
  std::optional<std::string> header(std::string_view name) const;
};

// A server's requests; reading one it did not record fails the test (tests/support/recorded.h).
using RecordedRequests = Recorded<RecordedRequest>;

// An answer sent exactly as given: the library neither cuts the body to a range asked for nor writes
// its own Content-Range.
struct ExactAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // the body without a Content-Length
};

// How the server answers one path (every method, any query).
struct Behaviour {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "text/plain";
  // Wait this long before answering.
  double delaySeconds = 0;
  // Send the headers (with the full Content-Length) and this many body bytes, then close the connection.
  std::optional<std::size_t> dropAfterBytes;
  // Send the body in pieces of this size with a pause between them (a server that stops answering:
  // one piece, then a pause longer than the test).
  std::size_t trickleBytes = 0;
  double trickleIntervalSeconds = 0;
  // Answer a Range request with 206 and the slice, unless an If-Range names another entity tag; every
  // answer carries ETag "\"etag\"" and Accept-Ranges.
  bool supportsRanges = false;
  // Instead of `body`: this many filler bytes made while sending (never held whole), with a
  // Content-Length when `announceLength`, chunked otherwise. A hostile server's endless answer.
  std::size_t generatedBytes = 0;
  bool announceLength = true;
  // Hold the answer until the test calls release() for the path (or the server stops).
  bool held = false;
  // A request that asks for a range (carries "Range") gets this instead: a server that answers ranges
  // wrongly. Others get the answer above.
  std::optional<ExactAnswer> rangeAnswer;
};

class LoopbackServer {
 public:
  static std::unique_ptr<LoopbackServer> startHTTP();
  // Serves with the certificate (its authority is what clients must trust).
  static std::unique_ptr<LoopbackServer> startHTTPS(const TestCertificate& certificate);
  ~LoopbackServer();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string baseURL() const;
  // The base URL followed by the path (and query), e.g. url("/a?b=1").
  std::string url(std::string_view pathAndQuery) const;

  // Unknown paths answer 404 "not found".
  void route(const std::string& path, Behaviour behaviour);
  // A redirect answer with the status and a Location header.
  void redirect(const std::string& path, int status, const std::string& location);

  // Filler bytes of `generatedBytes` answers handed to the connection so far.
  std::size_t generatedBytesSent() const { return generatedSent_.load(); }

  // Lets every held request of the path (now and later) answer.
  void release(const std::string& path);
  RecordedRequests requests() const;
  std::size_t requestCount() const;
  void clearRequests();

 private:
  LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme);
  void handle(const void* request, void* response);
  bool waitOrStop(double seconds);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};
  std::atomic<std::size_t> generatedSent_{0};

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Behaviour> routes_;
  std::set<std::string> released_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testsupport
