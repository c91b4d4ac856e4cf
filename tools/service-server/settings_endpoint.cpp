#include "tools/service-server/settings_endpoint.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "tools/service-server/request_body.h"

namespace serviceserver {
namespace {

constexpr const char* kSettingsPattern = R"(/spi/v2/platforms/([^/]+)/vov/([^/]+)/settings)";
constexpr const char* kDefaultDocument =
    R"({"settings_version":3,"cache_duration":86400,"features":{"collect_reports":true,"collect_logged_exceptions":true,"collect_metric_kit":false},"session":{"log_buffer_size":64000,"max_custom_exception_events":8,"max_custom_key_value_pairs":64},"app":{},"legacy":{}})";
const char* const kQueryParameters[] = {"build_version", "display_version", "instance", "source"};

}  // namespace

SettingsEndpoint::SettingsEndpoint(std::string developerToken) : developerToken_(std::move(developerToken)) {}

void SettingsEndpoint::install(httplib::Server& server) {
  server.Get(kSettingsPattern, [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); });
}

void SettingsEndpoint::setDocument(const std::string& appID, std::string json) {
  std::lock_guard lock(mutex_);
  documents_[appID] = std::move(json);
}

void SettingsEndpoint::setBehaviour(const std::string& appID, SettingsBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviours_[appID] = std::move(behaviour);
}

std::vector<SettingsRequest> SettingsEndpoint::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void SettingsEndpoint::handle(const httplib::Request& request, httplib::Response& response) {
  SettingsRequest logged;
  logged.platform = request.matches[1];
  logged.appID = httplib::detail::decode_url(request.matches[2], false);
  for (const auto& [name, value] : request.params) logged.query[name] = value;
  logged.installationID = headerOf(request, "X-Vadizeridar-Installation-ID");
  logged.userAgent = headerOf(request, "User-Agent");
  if (headerOf(request, "X-Vadizeridar-Developer-Token") != developerToken_) {
    logged.problems.push_back("developer token missing or wrong");
  }
  if (headerOf(request, "X-Vadizeridar-Zuderu-App-Id") != logged.appID) {
    logged.problems.push_back("app ID header does not match the path");
  }
  if (headerOf(request, "Accept") != std::string("application/json")) logged.problems.push_back("Accept is not JSON");
  if (!logged.installationID || logged.installationID->empty()) logged.problems.push_back("no installation ID");
  for (const char* name : kQueryParameters) {
    if (!request.has_param(name)) logged.problems.push_back(std::string("no query parameter ") + name);
  }

  SettingsBehaviour behaviour;
  std::string document = kDefaultDocument;
  {
    std::lock_guard lock(mutex_);
    if (auto found = behaviours_.find(logged.appID); found != behaviours_.end()) behaviour = found->second;
    if (auto found = documents_.find(logged.appID); found != documents_.end()) document = found->second;
  }
  if (behaviour.delay.count() > 0) std::this_thread::sleep_for(behaviour.delay);
  if (!logged.problems.empty()) {
    logged.status = 400;
    response.status = 400;
    response.set_content(nlohmann::json{{"problems", logged.problems}}.dump(), "application/json");
  } else if (behaviour.status != 200) {
    logged.status = behaviour.status;
    response.status = behaviour.status;
    if (behaviour.retryAfter) response.set_header("Retry-After", *behaviour.retryAfter);
    response.set_content(nlohmann::json{{"error", behaviour.status}}.dump(), behaviour.contentType);
  } else {
    logged.status = 200;
    response.status = 200;
    response.set_content(document, behaviour.contentType);
  }
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(logged));
}

}  // namespace serviceserver
