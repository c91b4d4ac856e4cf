// `MSRMonitorBackend`: the measurement monitor's engine behind `MSRMonitor::shared()` (install it with
// `MSRMonitor::setSink`). Prints loggable lines through an `MSRASLLogger`, keeps the one-entry
// "health" reservoir sample of monitorable messages (persisted in the suite
// "com.zuderu.vov.measurement.monitor") and owns the debug and verbose switches read from the launch
// arguments and the standard store. Console output and every sample access run on the serial queue
// "MSRMonitorQueue"; `monitoringDataForDispatch` and `clearMonitoringData` block the caller on it (never
// call them from that queue). Logging never blocks and never fails towards the caller. Create with
// `create`: queued work holds the backend weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/base/exception_context.h"
#include "analytics/base/monitor.h"
#include "analytics/base/user_defaults.h"
#include "analytics/support/aeu.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace analytics {

class MSRNumericUtil {
 public:
  // 8 bytes from the system's secure generator; 0 (and a level-5 log, code 26004) when it fails.
  static std::int64_t randomInt64();
};

// The health sample: absent, or [encoded context, population, key, first-insertion date]. Used only on
// the monitor queue.
class MSRMonitoringSampledData {
 public:
  // Keeps the array only when it has exactly four elements of types string, number, string, date.
  explicit MSRMonitoringSampledData(const platform::Array& array = {});
  static bool isValidUserDefaultsArrayEntry(const platform::Array& array);
  // `loggedAt` is when the message was logged (the queue may run the insert later); it becomes the
  // entry's time only for the first message of a period.
  void insertOrUpdateSampledData(const std::string& key, const std::string& encodedContext, platform::Date loggedAt);
  // The dispatch string for a finished period (the entry is dropped), "0:" for an empty period after a
  // dispatch more than a period ago, otherwise nothing.
  std::optional<std::string> monitoringDataForDispatch(double samplePeriod, double lastSampledTimestamp);
  platform::Array sampledData() const { return data_; }
  static platform::Array sampledDataEntry(const std::string& key, platform::Date timestamp,
                                          const std::string& context, std::int32_t population);
  static std::string monitoringURLParam(const std::string& key, std::int32_t population,
                                        const std::string& context);

 private:
  platform::Array data_;
};

class MSRMonitorBackend final : public MSRMonitorSink, public std::enable_shared_from_this<MSRMonitorBackend> {
 public:
  static constexpr const char* kDefaultLogTag = "<VerUravavezive>";

  // Level 6 and a new console sink.
  static std::shared_ptr<MSRMonitorBackend> create(std::int64_t libraryVersion);
  static std::shared_ptr<MSRMonitorBackend> create(std::int64_t logLevel, std::shared_ptr<MSRASLLogger> logger,
                                                   std::int64_t libraryVersion);
  ~MSRMonitorBackend() override;

  void log(std::int64_t level, std::int64_t code, const std::string& message, const platform::Array& contexts,
           bool writeToConsole, bool monitorable) override;
  bool isDebugModeEnabled() const override;
  bool isVerboseLoggingEnabled() const;
  bool deferToDZLogger() const;
  std::int64_t logLevel() const;

  // Plain logging entries (a nil context becomes the null object).
  void logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                    platform::Array contexts = {});

  void setLogLevel(std::int64_t level);
  void setDebugModeEnabled(bool enabled);
  void setVerboseLoggingEnabled(bool enabled);
  void setEncodeContexts(bool encode);
  bool encodeContexts() const;
  void setLogTag(std::string tag);
  std::string logTag() const;

  // Synchronously on the monitor queue.
  std::optional<std::string> monitoringDataForDispatch(double samplePeriod, double lastSampledTimestamp);
  void clearMonitoringData();
  // Waits for the work queued so far (tests and orderly shutdown).
  void flush();

  static const char* logLevelDescription(std::int64_t level);  // nullptr for levels without a name
  static std::string encodedStringWithContextArray(const platform::Array& contexts, bool insertSpaces);
  static std::string encodedStringWithContextObject(const platform::Value& context);
  static std::string stringWithLogMessage(const std::optional<std::string>& message, std::int64_t level,
                                          const platform::Array& contexts, bool encodeContexts);
  // The innermost framework symbol (one containing "MSR", any case) of the exception's call stack from
  // its third frame on, else its name; nothing for no exception.
  static std::optional<std::string> lastMSRSymbolFromException(const MSRExceptionContext* exception);
  static std::string monitoringDataKey(const std::string& message, std::int64_t level, std::int64_t libraryVersion);

  bool isLoggableLevel(std::int64_t level) const;

 private:
  MSRMonitorBackend(std::int64_t logLevel, std::shared_ptr<MSRASLLogger> logger, std::int64_t libraryVersion);
  void start();
  void applyConsoleLevel(std::int64_t consoleLevel);
  void logToConsole(std::int64_t code, std::string text, std::int64_t level);
  void loadMonitoringDataOnMonitorQueue();
  void saveMonitoringDataOnMonitorQueue();
  void migrateMonitorDataOnMonitorQueue();

  const std::shared_ptr<MSRASLLogger> logger_;
  const std::int64_t libraryVersion_;
  const std::shared_ptr<platform::DispatchQueue> monitorQueue_;
  const std::shared_ptr<MSRUserDefaults> monitorUserDefaults_;
  MSRMonitoringSampledData sampledData_;  // only on monitorQueue_

  mutable platform::Mutex mutex_;
  std::int64_t logLevel_ PL_GUARDED_BY(mutex_);
  bool deferToDZLogger_ PL_GUARDED_BY(mutex_) = false;
  bool debugModeEnabled_ PL_GUARDED_BY(mutex_) = false;
  bool verboseLoggingEnabled_ PL_GUARDED_BY(mutex_) = false;
  bool encodeContexts_ PL_GUARDED_BY(mutex_) = false;
  std::string logTag_ PL_GUARDED_BY(mutex_) = kDefaultLogTag;
};

}  // namespace analytics
