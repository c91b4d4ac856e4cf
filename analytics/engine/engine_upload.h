// Where the engine's measurement service is: uploads go to its "/a" and the configuration comes from its
// "/config/app/". The origin (scheme, host, optional port) is a service endpoint setting; only https, or
// plain http to a loopback host, is ever contacted: anything else is logged (23225) and replaced by the
// default. Pure functions over the setting; any thread; nothing fails.
#pragma once

#include <string>

namespace analytics {

inline constexpr const char* kMSRMeasurementDefaultOrigin = "https://app-measurement.zuderu.com";

// The service endpoints' measurement origin.
std::string MSRDefaultMeasurementOrigin();
// `origin` without a trailing slash when it is acceptable, else the default origin (logged).
std::string MSRAcceptedMeasurementOrigin(const std::string& origin);
// The host the network component watches for reachability ("" when the origin has none).
std::string MSRMeasurementOriginHost(const std::string& origin);

}  // namespace analytics
