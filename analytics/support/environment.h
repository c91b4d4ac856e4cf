// Small services of the measurement library: `MSREnvironmentInfo` (device model, OS version, preferred
// language, time-zone offset from the configured device facts), the stored deep link kept in a
// settings store, and `MSRBackwardCompatibilityUtil`, which switches an older measurement library off
// when it is present (looked up by name). Thread-safe; failures are logged (14000, 14001) and answered
// with nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/base/config_store.h"
#include "analytics/config/remote_config.h"

namespace analytics {

class MSREnvironmentInfo {
 public:
  static MSREnvironmentInfo& sharedInstance();
  // Worked out once; an empty model logs 14000.
  std::string deviceModel();
  std::string deviceOSVersion() const;
  // The first preferred language, lower-cased; nothing (and 14001) without one.
  std::optional<std::string> userDefaultLanguage() const;
  // East of GMT positive, truncated.
  std::int32_t timeZoneOffsetMinutes() const;
};

inline constexpr const char* kMSRDeepLinkKey = "/zuderu/measurement/deep_link";
inline constexpr const char* kMSRDeepLinkTimestampKey = "/zuderu/measurement/deep_link_timestamp_seconds";

void MSRStoreDeepLink(MSRConfigStore& store, const std::string& link);
void MSRClearStoredDeepLink(MSRConfigStore& store);
// False without a stored time; a time more than `ttl` in the future also counts as older.
bool MSRIsStoredDeepLinkOlderThan(MSRConfigStore& store, double ttl);
// Clears the link in the standard store when it is older than the configuration's attribution-cache
// lifetime; whether it did.
bool MSRExpireStoredDeepLink(MSRRemoteConfig& remoteConfig);

class MSRBackwardCompatibilityUtil {
 public:
  // Switches the older library's shared instance off; whether one existed.
  static bool disableDORArovuvavodi();
};

}  // namespace analytics
