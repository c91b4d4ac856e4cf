#pragma once

// The stand-in server of the service components, on a loopback address over HTTP. It is built route by
// route: each service adds its routes with its own readers of what clients send. So far:
//   installations API
//     POST   /v1/projects/<project>/installations/                          "create"
//     POST   /v1/projects/<project>/installations/<fid>/authTokens:generate "token"
//     DELETE /v1/projects/<project>/installations/<fid>/                    "delete"
// It checks the API key on every request and, for "token" and "delete", the refresh token it issued to
// that installation ("Authorization: FIS_v2 <refresh token>"); it hands out FIDs (the one sent, or
// another when switched), refresh and auth tokens with "expiresIn", and logs every request. Tests switch
// per-route behaviours: a status, failures before success, a delay, malformed JSON, missing members.
//   event upload: see upload_endpoint.h (its own files, reached through `uploads()`).
//   crash settings: see settings_endpoint.h (reached through `crashSettings()`).
//   experiment fetch: see experiment_endpoint.h (reached through `experiments()`).
//   measurement upload and configuration: see measurement_endpoint.h (reached through `measurement()`).
//   deferred deep link: see deep_link_endpoint.h (reached through `deepLinks()`).
// Nothing secret is written to the console.
// Threads: every public member may be called from any thread; handlers run on the server's threads.
// Failures: start() throws std::runtime_error when the address cannot be bound.

#include <atomic>
#include <chrono>
#include <cstdint>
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

#include "tools/service-server/deep_link_endpoint.h"
#include "tools/service-server/experiment_endpoint.h"
#include "tools/service-server/measurement_endpoint.h"
#include "tools/service-server/settings_endpoint.h"
#include "tools/service-server/upload_endpoint.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace serviceserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // The API key every request must carry in "X-Goog-Api-Key".
  std::string apiKey = "AIzaPelloranStandInKey0123456789abcdefg";
  std::chrono::seconds authTokenLifetime{604800};
  // Told the method, the path without its query and the status of every answer, whichever endpoint gave
  // it, also a 404 for a path none takes (never a header or a body). Called on the server's threads.
  std::function<void(const std::string& method, const std::string& path, int status)> accessLog{};
};

// What a route does instead of (or before) its work.
struct Behaviour {
  int status = 0;                  // answer this status (with a small JSON error body) when not 0
  int failuresBeforeSuccess = -1;  // with status: answer it this many times, then work; -1: always
  std::chrono::milliseconds delay{0};
  bool malformedJSON = false;      // a 200 whose body is not JSON
  std::set<std::string> missingMembers{};  // members left out of a 200 answer ("fid", "refreshToken",
                                           // "authToken", "token", "expiresIn")
  bool assignNewFID = false;       // "create": answer another FID than the one sent
  std::optional<std::string> expiresIn{};  // "create"/"token": this "expiresIn" text instead
};

struct LoggedRequest {
  std::string route;  // "create", "token", "delete", "" (unknown)
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  int status = 0;
  std::chrono::steady_clock::time_point received;

  std::optional<std::string> header(const std::string& name) const;  // name without letter case
};

struct Installation {
  std::string projectID;
  std::string appID;
  std::string fid;
  std::string refreshToken;
  std::string migrationToken;  // the legacy token sent on create, if any
};

class ServiceServer {
 public:
  explicit ServiceServer(ServerOptions options = {});
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  int start();
  void stop();
  int port() const { return port_; }
  std::string baseURL() const;  // "http://<host>:<port>"

  void setBehaviour(const std::string& route, Behaviour behaviour);
  void clearBehaviours();
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(const std::string& route) const;
  void clearRequests();
  std::optional<Installation> installation(const std::string& fid) const;
  // Forgets an installation, as if the server had lost it.
  void forgetInstallation(const std::string& fid);
  // The auth tokens issued so far, newest last.
  std::vector<std::string> issuedAuthTokens() const;
  // The event upload endpoint (same API key as the installations API).
  UploadEndpoint& uploads() { return *uploads_; }
  // The crash settings endpoint.
  SettingsEndpoint& crashSettings() { return *crashSettings_; }
  // The experiment endpoint.
  ExperimentEndpoint& experiments() { return *experiments_; }
  // The measurement upload and configuration endpoints.
  MeasurementEndpoint& measurement() { return *measurement_; }
  // The deferred deep-link endpoint.
  DeepLinkEndpoint& deepLinks() { return *deepLinks_; }

 private:
  struct Answer {
    int status;
    std::string body;
  };
  void handle(const std::string& route, const httplib::Request& request, httplib::Response& response);
  Answer create(const httplib::Request& request, const Behaviour& behaviour);
  Answer token(const httplib::Request& request, const Behaviour& behaviour);
  Answer remove(const httplib::Request& request);
  std::optional<Answer> checkRefreshToken(const httplib::Request& request, const std::string& fid);
  std::string newToken(const char* prefix);
  std::string newFID();

  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<UploadEndpoint> uploads_;
  std::unique_ptr<SettingsEndpoint> crashSettings_;
  std::unique_ptr<ExperimentEndpoint> experiments_;
  std::unique_ptr<MeasurementEndpoint> measurement_;
  std::unique_ptr<DeepLinkEndpoint> deepLinks_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> listenEnded_{false};

  mutable std::mutex mutex_;
  std::map<std::string, Behaviour> behaviours_;      // guarded by mutex_
  std::map<std::string, int> failuresAnswered_;      // guarded by mutex_
  std::vector<LoggedRequest> log_;                   // guarded by mutex_
  std::map<std::string, Installation> installations_;  // guarded by mutex_, by FID
  std::vector<std::string> authTokens_;              // guarded by mutex_
  std::uint64_t counter_ = 0;                        // guarded by mutex_
};

}  // namespace serviceserver
