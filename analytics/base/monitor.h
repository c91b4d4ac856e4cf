// The measurement monitor's face: every diagnostic of the measurement storage and message code goes
// through `MSRMonitor::shared()` as level, numeric code, message and up to three context values. The
// monitor applies the level rules and forwards to a replaceable sink; the default sink writes the
// console line through the console logger, the engine installs its own (health sampling, debug
// switches) through `setSink`. Thread-safe; never fails towards the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace analytics {

class MSRMonitorSink {
 public:
  virtual ~MSRMonitorSink() = default;
  // `writeToConsole` and `monitorable` are the monitor's level rules applied to `level`.
  virtual void log(std::int64_t level, std::int64_t code, const std::string& message,
                   const platform::Array& contexts, bool writeToConsole, bool monitorable) = 0;
  virtual bool isDebugModeEnabled() const { return false; }
};

// Writes "<LEVEL> <message>[: <context>, ...]" under the code "I-ACS%06ld" to the console logger.
class MSRConsoleMonitorSink final : public MSRMonitorSink {
 public:
  void log(std::int64_t level, std::int64_t code, const std::string& message, const platform::Array& contexts,
           bool writeToConsole, bool monitorable) override;
};

class MSRMonitor {
 public:
  static MSRMonitor& shared();

  // nullptr restores the console sink.
  void setSink(std::shared_ptr<MSRMonitorSink> sink);

  void logWithLevel(std::int64_t level, std::int64_t code, const std::string& message);
  void logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                    const platform::Value& context);
  void logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                    const platform::Value& context1, const platform::Value& context2);
  void logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                    const platform::Value& context1, const platform::Value& context2,
                    const platform::Value& context3);
  // A nil context is passed on as the null object.
  void logWithLevelContexts(std::int64_t level, std::int64_t code, const std::string& message,
                            platform::Array contexts);
  bool isDebugModeEnabled() const;

  // Level rules: 0-2 "ERROR", 3-5 "WARNING", 6 "NOTICE", 7 "DEBUG" (others "UNKNOWN"); 2, 5 and above 8
  // silent; 1, 2, 4, 5 and above 8 monitorable.
  static const char* levelName(std::int64_t level);
  static bool isSilent(std::int64_t level);
  static bool isMonitorable(std::int64_t level);
  // "I-ACS%06ld"
  static std::string codeText(std::int64_t code);

 private:
  MSRMonitor();
  std::shared_ptr<MSRMonitorSink> sink() const;
  mutable platform::Mutex mutex_;
  std::shared_ptr<MSRMonitorSink> sink_ PL_GUARDED_BY(mutex_);
};

}  // namespace analytics
