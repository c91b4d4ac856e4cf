// Where the service components' servers are, and the limits of talking to them: read once from
// "ServiceEndpoints.plist" in the main bundle, with the environment variable PELLORAN_SERVICES_URL
// overriding every origin (local runs and tests point it at the stand-in service server). Origins are
// scheme, host and optional port, with no trailing slash. Later services add their own entries.
// Threads: `current()` may be called from any thread; `setCurrent` is for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {
class Bundle;
}

namespace services {

struct ServiceEndpoints {
  static constexpr const char* kResource = "ServiceEndpoints";
  static constexpr const char* kInstallationsOriginKey = "InstallationsOrigin";
  static constexpr const char* kExperimentsOriginKey = "ExperimentsOrigin";
  static constexpr const char* kMeasurementOriginKey = "MeasurementOrigin";
  static constexpr const char* kAnswerLimitKey = "ServiceAnswerLimit";
  static constexpr const char* kDeadlineKey = "ServiceRequestDeadline";
  static constexpr const char* kOriginEnvironment = "PELLORAN_SERVICES_URL";

  static constexpr const char* kDefaultInstallationsOrigin = "https://installations.services.pelloran.example";
  // The analytics service's collection host, where the experiment client posts "/sdk-exp".
  static constexpr const char* kDefaultExperimentsOrigin = "https://app-measurement.zuderu.com";
  // The measurement service: bundle uploads ("/a") and the measurement configuration ("/config/app/").
  static constexpr const char* kDefaultMeasurementOrigin = "https://app-measurement.zuderu.com";
  static constexpr std::int64_t kDefaultAnswerLimit = 64 * 1024;
  static constexpr double kDefaultDeadline = 60;

  std::string installationsOrigin = kDefaultInstallationsOrigin;
  std::string experimentsOrigin = kDefaultExperimentsOrigin;
  std::string measurementOrigin = kDefaultMeasurementOrigin;
  // The largest answer taken from a service server and the overall deadline of one request.
  std::int64_t answerLimit = kDefaultAnswerLimit;
  double deadline = kDefaultDeadline;

  // The defaults, then the bundle's file, then the environment.
  static ServiceEndpoints load(const platform::Bundle& bundle);
  // Loaded from the main bundle on first use.
  static ServiceEndpoints current();
  static void setCurrent(std::optional<ServiceEndpoints> endpoints);
};

}  // namespace services
