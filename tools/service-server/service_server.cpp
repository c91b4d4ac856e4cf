#include "tools/service-server/service_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace serviceserver {
namespace {

constexpr const char* kCreatePattern = R"(/v1/projects/([^/]+)/installations/)";
constexpr const char* kTokenPattern = R"(/v1/projects/([^/]+)/installations/([^/]+)/authTokens:generate)";
constexpr const char* kDeletePattern = R"(/v1/projects/([^/]+)/installations/([^/]+)/)";
constexpr const char* kAPIKeyHeader = "X-Goog-Api-Key";
constexpr const char* kAuthorizationHeader = "Authorization";
constexpr const char* kMigrationHeader = "x-goog-fis-ios-iid-migration-auth";
constexpr const char* kAuthorizationPrefix = "FIS_v2 ";
constexpr const char* kJSON = "application/json";
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string errorBody(int status, const std::string& message) {
  return nlohmann::json{{"error", {{"code", status}, {"message", message}}}}.dump();
}

std::string randomText(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
  std::string text;
  for (unsigned char b : bytes) text += kAlphabet[b & 63];
  return text;
}

}  // namespace

std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

ServiceServer::ServiceServer(ServerOptions options)
    : options_(std::move(options)),
      server_(std::make_unique<httplib::Server>()),
      uploads_(std::make_unique<UploadEndpoint>(options_.apiKey)),
      crashSettings_(std::make_unique<SettingsEndpoint>()),
      experiments_(std::make_unique<ExperimentEndpoint>()),
      measurement_(std::make_unique<MeasurementEndpoint>()),
      deepLinks_(std::make_unique<DeepLinkEndpoint>()) {
  // Idle connections close soon, so that stopping never waits long on a client that keeps one open.
  server_->set_keep_alive_timeout(1);
  // Headers and body are two writes: without this the body waits for the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  server_->Post(kTokenPattern, [this](const httplib::Request& q, httplib::Response& r) { handle("token", q, r); });
  server_->Post(kCreatePattern, [this](const httplib::Request& q, httplib::Response& r) { handle("create", q, r); });
  server_->Delete(kDeletePattern, [this](const httplib::Request& q, httplib::Response& r) { handle("delete", q, r); });
  uploads_->install(*server_);
  crashSettings_->install(*server_);
  experiments_->install(*server_);
  measurement_->install(*server_);
  deepLinks_->install(*server_);
  // Every answer sent, whichever endpoint gave it, also the library's own for a path no route takes.
  if (options_.accessLog) {
    server_->set_logger([log = options_.accessLog](const httplib::Request& request, const httplib::Response& response) {
      log(request.method, request.path, response.status);
    });
  }
  server_->set_error_handler([this](const httplib::Request& q, httplib::Response& r) {
    if (r.status == 404 && r.body.empty()) {
      std::lock_guard lock(mutex_);
      log_.push_back({"", q.method, q.path, {q.headers.begin(), q.headers.end()}, q.body, 404,
                      std::chrono::steady_clock::now()});
    }
  });
}

ServiceServer::~ServiceServer() { stop(); }

int ServiceServer::start() {
  // Address reuse only: the library's default also shares the port with another listener, which would
  // let a second server start on a port in use and split the requests with the first.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  errno = 0;
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    const std::string reason = errno != 0 ? std::string(": ") + std::strerror(errno) : std::string();
    throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + reason);
  }
  listenEnded_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listenEnded_ = true;
  });
  while (!server_->is_running() && !listenEnded_) std::this_thread::yield();
  return port_;
}

void ServiceServer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ServiceServer::baseURL() const { return "http://" + options_.host + ":" + std::to_string(port_); }

void ServiceServer::setBehaviour(const std::string& route, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviours_[route] = std::move(behaviour);
  failuresAnswered_[route] = 0;
}

void ServiceServer::clearBehaviours() {
  std::lock_guard lock(mutex_);
  behaviours_.clear();
  failuresAnswered_.clear();
}

std::vector<LoggedRequest> ServiceServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoggedRequest> ServiceServer::requests(const std::string& route) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> found;
  for (const auto& entry : log_) {
    if (entry.route == route) found.push_back(entry);
  }
  return found;
}

void ServiceServer::clearRequests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::optional<Installation> ServiceServer::installation(const std::string& fid) const {
  std::lock_guard lock(mutex_);
  auto found = installations_.find(fid);
  if (found == installations_.end()) return std::nullopt;
  return found->second;
}

void ServiceServer::forgetInstallation(const std::string& fid) {
  std::lock_guard lock(mutex_);
  installations_.erase(fid);
}

std::vector<std::string> ServiceServer::issuedAuthTokens() const {
  std::lock_guard lock(mutex_);
  return authTokens_;
}

std::string ServiceServer::newToken(const char* prefix) { return std::string(prefix) + randomText(32); }

std::string ServiceServer::newFID() {
  // Another well-formed identifier: 22 url-safe characters beginning with "f".
  std::string fid = "f";  // appended: GCC 12 misreads a literal + temporary text at -O3
  fid += randomText(21);
  return fid;
}

void ServiceServer::handle(const std::string& route, const httplib::Request& request, httplib::Response& response) {
  Behaviour behaviour;
  bool fail = false;
  {
    std::lock_guard lock(mutex_);
    auto found = behaviours_.find(route);
    if (found != behaviours_.end()) {
      behaviour = found->second;
      if (behaviour.status != 0) {
        int& answered = failuresAnswered_[route];
        if (behaviour.failuresBeforeSuccess < 0 || answered < behaviour.failuresBeforeSuccess) {
          fail = true;
          ++answered;
        }
      }
    }
  }
  if (behaviour.delay.count() > 0) std::this_thread::sleep_for(behaviour.delay);

  Answer answer{500, errorBody(500, "internal")};
  if (request.get_header_value(kAPIKeyHeader) != options_.apiKey) {
    answer = {403, errorBody(403, "API key not valid.")};
  } else if (fail) {
    answer = {behaviour.status, errorBody(behaviour.status, "switched failure")};
  } else if (route == "create") {
    answer = create(request, behaviour);
  } else if (route == "token") {
    answer = token(request, behaviour);
  } else if (route == "delete") {
    answer = remove(request);
  }
  if (answer.status == 200 && behaviour.malformedJSON) answer.body = "<html>not json</html>";
  response.status = answer.status;
  response.set_content(answer.body, kJSON);
  {
    std::lock_guard lock(mutex_);
    log_.push_back({route, request.method, request.path, {request.headers.begin(), request.headers.end()},
                     request.body, answer.status, std::chrono::steady_clock::now()});
  }
}

ServiceServer::Answer ServiceServer::create(const httplib::Request& request, const Behaviour& behaviour) {
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("fid") || !body["fid"].is_string() || !body.contains("appId") ||
      !body["appId"].is_string() || body.value("authVersion", "") != "FIS_v2") {
    return {400, errorBody(400, "Invalid create request.")};
  }
  Installation installation;
  installation.projectID = request.matches[1];
  installation.appID = body["appId"];
  installation.fid = body["fid"];
  if (installation.fid.empty() || behaviour.assignNewFID) installation.fid = newFID();
  installation.refreshToken = newToken("r1.");
  installation.migrationToken = request.get_header_value(kMigrationHeader);
  std::string authToken = newToken("a1.");
  {
    std::lock_guard lock(mutex_);
    installations_[installation.fid] = installation;
    authTokens_.push_back(authToken);
  }
  std::string expiresIn = behaviour.expiresIn.value_or(std::to_string(options_.authTokenLifetime.count()) + "s");
  nlohmann::json token{{"token", authToken}, {"expiresIn", expiresIn}};
  nlohmann::json answer{{"name", "projects/" + installation.projectID + "/installations/" + installation.fid},
                        {"fid", installation.fid},
                        {"refreshToken", installation.refreshToken},
                        {"authToken", token}};
  for (const auto& member : behaviour.missingMembers) {
    answer.erase(member);
    if (answer.contains("authToken")) answer["authToken"].erase(member);
  }
  return {200, answer.dump()};
}

std::optional<ServiceServer::Answer> ServiceServer::checkRefreshToken(const httplib::Request& request,
                                                                      const std::string& fid) {
  std::string authorization = request.get_header_value(kAuthorizationHeader);
  std::lock_guard lock(mutex_);
  auto found = installations_.find(fid);
  if (found == installations_.end()) return Answer{404, errorBody(404, "Installation not found.")};
  if (authorization != kAuthorizationPrefix + found->second.refreshToken) {
    return Answer{401, errorBody(401, "Request had invalid authentication credentials.")};
  }
  return std::nullopt;
}

ServiceServer::Answer ServiceServer::token(const httplib::Request& request, const Behaviour& behaviour) {
  std::string fid = request.matches[2];
  if (auto refused = checkRefreshToken(request, fid)) return *refused;
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("installation") || !body["installation"].is_object()) {
    return {400, errorBody(400, "Invalid token request.")};
  }
  std::string authToken = newToken("a1.");
  {
    std::lock_guard lock(mutex_);
    authTokens_.push_back(authToken);
  }
  nlohmann::json answer{{"token", authToken},
                        {"expiresIn", behaviour.expiresIn.value_or(std::to_string(options_.authTokenLifetime.count()) + "s")}};
  for (const auto& member : behaviour.missingMembers) answer.erase(member);
  return {200, answer.dump()};
}

ServiceServer::Answer ServiceServer::remove(const httplib::Request& request) {
  std::string fid = request.matches[2];
  if (auto refused = checkRefreshToken(request, fid)) return *refused;
  std::lock_guard lock(mutex_);
  installations_.erase(fid);
  return {200, "{}"};
}

}  // namespace serviceserver
