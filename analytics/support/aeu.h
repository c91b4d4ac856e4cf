// Environment probes of the measurement library (`MSRAEU`) and the console line sink of its monitor
// (`MSRASLLogger`). The probes read the main bundle and the configured device facts; the store
// installation answer is worked out once per process (`resetForTesting` forgets it). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace analytics {

class MSRAEU {
 public:
  // The main bundle's store receipt path (its sandbox receipt when only that exists); nothing when the
  // information dictionary turns the check off.
  static std::optional<std::string> appStoreRURL();
  // Installed from the store: a non-empty store receipt that is no sandbox receipt, not on a simulator.
  static bool isFAS();
  // The receipt is a sandbox receipt.
  static bool isASRS();
  // Running on a simulator (a configured model of "x86_64" or "i386").
  static bool isNOD();
  static std::string deviceModel();
  static std::string systemVersion();
  // Running inside an app extension.
  static bool isAEX();
  static void resetForTesting();
};

class MSRASLLogger {
 public:
  virtual ~MSRASLLogger() = default;
  // One console line: level by `UTLLoggerLevelFromLogLevel`, service `logTag`, code "I-ACS%06ld";
  // level 7 is written whatever the console threshold. The message is never a format.
  virtual void logMessage(const std::string& message, const std::string& logTag, std::int64_t messageCode,
                          std::int64_t logLevel);
  // Monitor levels 0-8 → console levels 3,3,3,4,4,4,5,7,7; any other level 4.
  static std::int64_t UTLLoggerLevelFromLogLevel(std::int64_t logLevel);
};

}  // namespace analytics
