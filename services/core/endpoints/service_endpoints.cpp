/*
 * Works out where the service servers are and how long and how much to talk to them. Settings are
 * built in layers, each replacing values of the one before: the built-in defaults, the bundle's
 * property list, then one environment variable. The result is cached in a process-wide optional
 * guarded by a single mutex, and callers receive copies, so replacing the cached value leaves
 * settings already handed out unchanged.
 */
#include "services/core/endpoints/service_endpoints.h"

#include <cstdlib>
#include <mutex>

#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/files.h"

namespace services {
namespace {

std::string withoutTrailingSlash(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// Function-local statics are constructed on first call, so the mutex and the cache below work even
// when used during the static initialization of another file.
std::mutex& currentMutex() {
  static std::mutex m;
  return m;
}

std::optional<ServiceEndpoints>& currentEndpoints() {
  static std::optional<ServiceEndpoints> endpoints;
  return endpoints;
}

}  // namespace

ServiceEndpoints ServiceEndpoints::load(const platform::Bundle& bundle) {
  ServiceEndpoints endpoints;
  std::string path = bundle.pathForResource(kResource, "plist");
  if (!path.empty()) {
    // A file that cannot be read leaves the defaults standing. Each entry below is checked
    // separately, so one entry of the wrong type does not discard the others.
    if (auto bytes = platform::files::read(path)) {
      platform::Value settings = platform::parsePropertyList(*bytes);
      const platform::Value& origin = settings[kInstallationsOriginKey];
      if (origin.isString() && !origin.asString().empty()) endpoints.installationsOrigin = origin.asString();
      const platform::Value& experiments = settings[kExperimentsOriginKey];
      if (experiments.isString() && !experiments.asString().empty()) {
        endpoints.experimentsOrigin = experiments.asString();
      }
      const platform::Value& measurement = settings[kMeasurementOriginKey];
      if (measurement.isString() && !measurement.asString().empty()) {
        endpoints.measurementOrigin = measurement.asString();
      }
      // Positive values only: zero would switch the protection off.
      const platform::Value& limit = settings[kAnswerLimitKey];
      // The range is tested on the double before conversion, which keeps the value well inside 64
      // bits; NaN fails the comparisons, so the default stays.
      if (limit.isNumber() && limit.doubleValue() >= 1 && limit.doubleValue() < 1e12) {
        endpoints.answerLimit = limit.longLongValue();
      }
      const platform::Value& deadline = settings[kDeadlineKey];
      if (deadline.isNumber() && deadline.doubleValue() > 0 && deadline.doubleValue() < 1e6) {
        endpoints.deadline = deadline.doubleValue();
      }
    }
  }
  // An empty variable counts as unset. This comes after the file so that the environment wins.
  if (const char* origin = std::getenv(kOriginEnvironment); origin && *origin) {
    endpoints.installationsOrigin = origin;
    endpoints.experimentsOrigin = origin;
    endpoints.measurementOrigin = origin;
  }
  // Trimming comes last so that it covers values from all three layers.
  endpoints.installationsOrigin = withoutTrailingSlash(endpoints.installationsOrigin);
  endpoints.experimentsOrigin = withoutTrailingSlash(endpoints.experimentsOrigin);
  endpoints.measurementOrigin = withoutTrailingSlash(endpoints.measurementOrigin);
  return endpoints;
}

ServiceEndpoints ServiceEndpoints::current() {
  // The lock is held while loading, so concurrent first callers load once. The mutex is not
  // recursive: `load` must not call `current()`.
  std::lock_guard lock(currentMutex());
  if (!currentEndpoints()) currentEndpoints() = load(*platform::Bundle::mainBundle());
  return *currentEndpoints();
}

// Passing nothing empties the cache, and the next `current()` loads afresh.
void ServiceEndpoints::setCurrent(std::optional<ServiceEndpoints> endpoints) {
  std::lock_guard lock(currentMutex());
  if (endpoints) {
    endpoints->installationsOrigin = withoutTrailingSlash(endpoints->installationsOrigin);
    endpoints->experimentsOrigin = withoutTrailingSlash(endpoints->experimentsOrigin);
    endpoints->measurementOrigin = withoutTrailingSlash(endpoints->measurementOrigin);
  }
  currentEndpoints() = std::move(endpoints);
}

}  // namespace services
