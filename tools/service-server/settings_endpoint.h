#pragma once
// The stand-in crash settings endpoint:
//   GET /spi/v2/platforms/<platform>/vov/<app id>/settings?build_version=&display_version=&instance=&source=
// It serves the settings document given for the app ID (a small default otherwise) and checks what the
// client sends: the developer token (the configured one), the app ID header against the path, "Accept:
// application/json", the installation ID header and the four query parameters. A request that fails a
// check is answered 400 and logged with its problems. Answers are switched per app ID: a status (404,
// 503 with "Retry-After", ...), the content type (JSON, HTML, a charset in any case) and a delay.
// The token itself is never logged or printed.
// Threads: public members from any thread; handlers run on the HTTP server's threads.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace serviceserver {

struct SettingsRequest {
  std::string platform;
  std::string appID;  // from the path, decoded
  std::map<std::string, std::string> query;
  std::optional<std::string> installationID;
  std::optional<std::string> userAgent;
  std::vector<std::string> problems;  // empty when every check passed
  int status = 0;
};

struct SettingsBehaviour {
  int status = 200;
  std::optional<std::string> retryAfter;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
};

class SettingsEndpoint {
 public:
  static constexpr const char* kDefaultDeveloperToken = "3c9e1a7f0b5d2e84c6f1a09b7d3e5c2f8a4b6d10";

  explicit SettingsEndpoint(std::string developerToken = kDefaultDeveloperToken);
  void install(httplib::Server& server);

  void setDocument(const std::string& appID, std::string json);
  void setBehaviour(const std::string& appID, SettingsBehaviour behaviour);
  std::vector<SettingsRequest> requests() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  const std::string developerToken_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> documents_;         // guarded by mutex_
  std::map<std::string, SettingsBehaviour> behaviours_;  // guarded by mutex_
  std::vector<SettingsRequest> log_;                     // guarded by mutex_
};

}  // namespace serviceserver
