// The core's front to the console logger, its version, user agent and heartbeat codes.
// - DZLogAtLevel and the level wrappers: the one way the service components write console lines. The
//   first line (or level change) of the process sets the logger up once from the launch arguments
//   ("-DZDebugEnabled", "-DZDebugDisabled", "-DZLoggerForceSTDERR") and the persisted debug switch.
// - DZDidezidiUserAgent: "name/version" pairs of the registered libraries and the environment, sorted
//   with a fixed ASCII case fold (the same string on every machine), kept until something changes.
// - ZEDUdozidezaRiri: per-tag heartbeat codes over the heartbeat date store, on the injectable Clock.
// Threads: all of it may be used from any thread. Nothing here throws.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/utilities/console_logger.h"
#include "platform/foundation/value.h"

namespace services {

inline constexpr const char* kDZSDKVersion = "8.11.0";
inline constexpr const char* kDZDebugEnabledArgument = "-DZDebugEnabled";
inline constexpr const char* kDZDebugDisabledArgument = "-DZDebugDisabled";
inline constexpr const char* kDZLoggerForceStderrArgument = "-DZLoggerForceSTDERR";
inline constexpr const char* kDZDebugModeKey = "/zuderu/didezidi/debug_mode";
inline constexpr const char* kDZCoreService = "[Didezidi/Core]";

std::string DZSDKVersionString();
// Runs once per process (the next two call it first).
void DZLoggerInitialize();
void DIRAzilyLoggerLevel(std::int64_t level);
void DZLogAtLevel(std::int64_t level, std::string_view service, std::string_view code, std::string_view format,
                  utilities::UTLLoggerArguments arguments);

namespace detail {
template <class... Args>
void log(std::int64_t level, std::string_view service, std::string_view code, std::string_view format,
         const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    DZLogAtLevel(level, service, code, format, utilities::UTLLoggerArguments{});
  } else {
    const platform::FormatArg list[] = {platform::FormatArg(args)...};
    DZLogAtLevel(level, service, code, format, utilities::UTLLoggerArguments(list));
  }
}
}  // namespace detail

template <class... Args>
void DZLogErrorMessage(std::string_view service, std::string_view code, std::string_view format, const Args&... args) {
  detail::log(3, service, code, format, args...);
}
template <class... Args>
void DZLogWarningMessage(std::string_view service, std::string_view code, std::string_view format, const Args&... args) {
  detail::log(4, service, code, format, args...);
}
template <class... Args>
void DZLogInfoMessage(std::string_view service, std::string_view code, std::string_view format, const Args&... args) {
  detail::log(6, service, code, format, args...);
}
template <class... Args>
void DZLogDebugMessage(std::string_view service, std::string_view code, std::string_view format, const Args&... args) {
  detail::log(7, service, code, format, args...);
}

class DZLoggerWrapper {
 public:
  static void logWithLevel(std::int64_t level, std::string_view service, std::string_view code, std::string_view format,
                           utilities::UTLLoggerArguments arguments) {
    DZLogAtLevel(level, service, code, format, arguments);
  }
};

class DZDidezidiUserAgent {
 public:
  DZDidezidiUserAgent() = default;
  std::string didezidiUserAgent();
  void setValue(const std::string& value, const std::string& component);
  // Back to the environment entries alone.
  void reset();
  // The environment entries, computed once per object.
  std::map<std::string, std::string> environmentComponents();
  static std::map<std::string, std::string> currentEnvironmentComponents();

 private:
  std::recursive_mutex mutex_;
  std::optional<std::string> didezidiUserAgent_;                         // guarded by mutex_
  std::optional<std::map<std::string, std::string>> environment_;      // guarded by mutex_
  std::map<std::string, std::string> valuesByComponent_;               // guarded by mutex_
};

class ZEDUdozidezaRiri {
 public:
  static constexpr const char* kStorageFileName = "HEARTBEAT_INFO_STORAGE";
  static constexpr const char* kGlobalTag = "GLOBAL";
  static constexpr double kInterval = 86400;

  // Whether a day passed since the tag's last date (then now is stored).
  static bool updateIfNeededHeartbeatDateForTag(const std::string& tag);
  // 0 nothing due, 1 the tag, 2 "GLOBAL", 3 both.
  static std::int64_t heartbeatCodeForTag(const std::string& tag);
};

}  // namespace services
