#pragma once

// The stand-in catalogue server: plain HTTP on a loopback address, every catalogue endpoint at
// "/api/<name>", checked as the real server checks it (checksum over the raw query with the key, the
// identification headers, the timestamp, and the user's session token), answered from a CatalogueState.
// Chapter audio is served from "/files/<path>" (with Range), "/slow/<path>" (paced, with Range),
// both with an ETag that If-Range may name, "/drop/<path>"
// (cut after half the bytes) and "/cut/<path>" (half the bytes, no length announced, ended as if
// complete); generated covers and portraits from "/pictures/" (pictures.h); any other path answers
// 404. Tests switch per-endpoint failures on and read
// the log of every request received.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/catalogue-server/catalogue_state.h"
#include "tools/catalogue-server/query.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace catalogue {

struct ServerOptions {
  static constexpr const char* kDefaultSigningKey = "Mk4TzR8vQp1LwN6cYx3E";

  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string signingKey = kDefaultSigningKey;
  // Pace of the "/slow/" route.
  size_t slowChunkBytes = 4096;
  std::chrono::milliseconds slowChunkPause{20};
  // Off only for the round-trip benchmark's baseline: every answer would wait for a delayed ACK.
  bool tcpNoDelay = true;
  // Told the method, the path without its query, and the status of every answer, whatever the route
  // (never a query, header or body: the user's identifier, session token and checksum travel there).
  // Called on the server's threads.
  std::function<void(const std::string& method, const std::string& path, int status)> accessLog{};
};

// What an endpoint does instead of answering normally. When a failure applies, the endpoint's own work
// is not done (nothing is stored or changed).
enum class Failure {
  none,
  drop,         // sends the headers and half the answer, then closes the connection
  http500,      // HTTP 500 with {"msg":"error","error":errorCode,"message_key":errorMessage}
  notJson,      // HTTP 200 with an HTML page
  badGateway,   // HTTP 502 with the HTML page a proxy shows while the server behind it is down
  errorAnswer,  // HTTP 200 with {"msg":"error","error":errorCode,"message_key":errorMessage}
  rawBody,      // HTTP 200 with rawBody as it is (answers the catalogue would never build)
};

struct Behaviour {
  std::chrono::milliseconds delay{0};  // before answering, whatever the answer
  Failure failure = Failure::none;
  int errorCode = 500;
  int httpStatus = 500;  // the status Failure::http500 answers with (a 4xx refusal, say)
  std::string errorMessage = "Internal server error";
  std::string rawBody{};
  // Holds the answer until the test calls release() for the endpoint (or the server stops); the call is
  // logged as it arrives, as with a delay.
  bool held = false;
  // Makes the answer as the call arrives (from the state as it is then) and holds it on its way back
  // until release(), as a slow network would: an answer that speaks for an earlier moment.
  bool heldAnswer = false;
  int skip = 0;    // requests answered normally before the behaviour starts
  int times = -1;  // requests it applies to once started; -1: all
};

struct LoggedRequest {
  std::string method{};
  std::string path{};
  std::string endpoint{};  // empty for file routes
  std::string rawQuery{};  // exactly as received, without "?"
  std::vector<QueryItem> items{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  int status = 0;         // HTTP status sent; 0 while the call is still being answered (held by a delay)
  std::string refusal{};  // why the checks refused the request; empty when accepted

  // The header's value (name compared without letter case), or nothing.
  std::optional<std::string> header(const std::string& name) const;
  const QueryItem* item(const std::string& name) const { return findItem(items, name); }
};

class CatalogueServer {
 public:
  explicit CatalogueServer(std::shared_ptr<CatalogueState> state = std::make_shared<CatalogueState>(),
                           ServerOptions options = {});
  ~CatalogueServer();
  CatalogueServer(const CatalogueServer&) = delete;
  CatalogueServer& operator=(const CatalogueServer&) = delete;

  // Binds and serves on a thread of its own; returns the port. Throws std::runtime_error when the
  // address cannot be bound.
  int start();
  // Stops serving; waits for requests in progress (delays are cut short).
  void stop();

  int port() const { return port_; }
  std::string baseUrl() const;  // "http://<host>:<port>"
  CatalogueState& state() { return *state_; }

  void setBehaviour(const std::string& endpoint, Behaviour behaviour);
  void clearBehaviours();
  // Lets every held call of the endpoint (now and later) be answered.
  void release(const std::string& endpoint);

  // Audio served under "/files/<path>" (and the slow and drop routes); path without the leading "/",
  // compared with the request's path after its percent escapes are decoded.
  void setFile(const std::string& path, std::string bytes, std::string contentType = "audio/wav");

  // Calls in the order they were logged: once answered, or on arrival for a call a delay holds back.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(const std::string& endpoint) const;
  void clearRequests();
  // Waits until the log holds at least `count` calls of the endpoint (a held call is logged as it
  // arrives); false when the time runs out first. For callers without a run loop to turn.
  bool waitForRequests(const std::string& endpoint, size_t count, std::chrono::milliseconds timeout);

 private:
  struct File {
    std::string bytes;
    std::string contentType;
    std::string entityTag;  // quoted, as sent in "ETag"
  };

  void handleApi(const httplib::Request& request, httplib::Response& response);
  void handleFile(const httplib::Request& request, httplib::Response& response, const std::string& route);
  // Generated pictures (pictures.h), logged like files.
  void handlePicture(const httplib::Request& request, httplib::Response& response);
  // Why the request fails the server's checks, or empty; sets the caller when the session matches.
  std::string checkRequest(const LoggedRequest& request, std::optional<User>& caller) const;
  std::optional<Behaviour> takeBehaviour(const std::string& endpoint);
  // Waits for the delay; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds delay);
  // Logs the call; the entry stays the server's, so its status can be set once the answer goes out.
  std::shared_ptr<LoggedRequest> record(LoggedRequest entry);
  void answered(const std::shared_ptr<LoggedRequest>& logged, int status);

  std::shared_ptr<CatalogueState> state_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  std::condition_variable logged_;
  bool stopped_ = false;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, int> behaviourCounts_;  // requests seen per endpoint since its behaviour was set
  std::set<std::string> released_;               // endpoints whose held calls may be answered
  std::map<std::string, File> files_;
  std::vector<std::shared_ptr<LoggedRequest>> log_;
};

}  // namespace catalogue
