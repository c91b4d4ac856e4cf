#include "foundation/utilities/console_logger.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "foundation/utilities/environment_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/system/system_log.h"

namespace utilities {

namespace {

constexpr const char* kFacility = "com.zuderu.utilities.logger";
constexpr const char* kQueueLabel = "UTLLoggingClientQueue";
constexpr const char* kLineFormat = "%@ - %@[%@] %@";

constexpr const char* kLoggerService = "[UTLLogger]";
constexpr const char* kInvalidLevelCode = "I-COR000023";
constexpr const char* kInvalidLevelMessage = "Invalid logger level, %ld";

constexpr std::int64_t kErrorLevel = 3;
constexpr std::int64_t kNoticeLevel = 5;
constexpr std::int64_t kDebugLevel = 7;
// Systems before this major version showed the system log on standard error themselves.
constexpr int kFirstMajorVersionWithoutStderr = 10;
// The system log's levels run from 0 (emergency) to 7 (debug).
constexpr std::int64_t kLowestLevel = 0;

std::int64_t filterMaskUpTo(std::int64_t level) { return (std::int64_t{1} << (level + 1)) - 1; }

// Whether the client's filter lets a line of `level` through, as the system log's client filters.
bool passesFilter(std::int64_t mask, std::int64_t level) {
  return level >= kLowestLevel && level <= kDebugLevel && ((mask >> level) & 1) != 0;
}

// Standard error as a further output. The platform's system log has one standard-error output for
// the whole process, which it may already write every line to: turning that on, rather than printing
// a second copy here, gives exactly one line per message.
void addStandardError() { platform::SystemLog::setWritesToStandardError(true); }

struct Logger {
  // The system-log client's own settings; touched only on the logging queue.
  struct Client {
    std::int64_t filterMask = 0;
  };

  std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::serial(kQueueLabel);
  Client client;

  // Read on every caller's thread without a lock.
  std::atomic<std::int64_t> maximumLevel{kNoticeLevel};
  std::atomic<bool> debugMode{false};

  std::mutex versionMutex;
  std::string version;
};

Logger& logger() {
  static Logger* const instance = [] {
    auto* made = new Logger();
    int majorVersion = platform::Value(UTLAppEnvironmentUtil::systemVersion()).intValue();
    if (majorVersion < kFirstMajorVersionWithoutStderr) addStandardError();
    made->client.filterMask = filterMaskUpTo(kNoticeLevel);
    return made;
  }();
  return *instance;
}

std::string currentVersion(Logger& state) {
  std::lock_guard lock(state.versionMutex);
  return state.version;
}

}  // namespace

void UTLLoggerSetUpOnce() { logger(); }

void UTLLoggerAddStderr() {
  Logger& state = logger();
  state.queue->async([] { addStandardError(); });
}

void UTLLoggerEnableDebugMode() {
  Logger& state = logger();
  if (UTLAppEnvironmentUtil::isFromAppStore()) return;
  state.debugMode = true;
  state.maximumLevel = kDebugLevel;
  // Every level is written in debug mode, so the client's filter opens to every level too.
  state.queue->async([&state] { state.client.filterMask = filterMaskUpTo(kDebugLevel); });
}

void UTLLoggerSetLevel(std::int64_t level) {
  if (level < kErrorLevel || level > kDebugLevel) {
    UTLLoggerWriteError(kLoggerService, false, kInvalidLevelCode, kInvalidLevelMessage, level);
    return;
  }
  Logger& state = logger();
  // An App Store installation is never made more verbose than warnings this way.
  if (level >= kNoticeLevel && UTLAppEnvironmentUtil::isFromAppStore()) return;
  state.maximumLevel = level;
  state.queue->async([&state, level] { state.client.filterMask = filterMaskUpTo(level); });
}

bool UTLLoggerLevelIsLoggable(std::int64_t level) {
  Logger& state = logger();
  return state.debugMode || level <= state.maximumLevel;
}

void UTLLoggerSetVersion(std::string version) {
  Logger& state = logger();
  std::lock_guard lock(state.versionMutex);
  state.version = std::move(version);
}

std::int64_t UTLLoggerFilterMask() {
  Logger& state = logger();
  return state.queue->sync([&state] { return state.client.filterMask; });
}

void UTLLoggerWrite(std::int64_t level, std::string_view service, bool force, std::string_view code,
                    std::string_view format, std::optional<UTLLoggerArguments> arguments) {
  Logger& state = logger();
  if (level > state.maximumLevel && !state.debugMode && !force) return;
  std::string message = arguments ? platform::formatArgs(format, *arguments) : std::string(format);
  std::string line = platform::format(kLineFormat, currentVersion(state), service, code, message);
  // A forced line, and every line while debug mode is on, is written whatever the level: it passes the
  // client's filter as well as the level test above. Other lines meet the filter as the level changes
  // queued before them left it.
  const bool whateverTheLevel = force || state.debugMode;
  state.queue->async([&state, level, whateverTheLevel, line = std::move(line)] {
    if (!passesFilter(whateverTheLevel ? filterMaskUpTo(kDebugLevel) : state.client.filterMask, level)) return;
    platform::SystemLog::write(static_cast<platform::LogLevel>(level), kFacility, line);
  });
}

void UTLLoggerWrapper::logWithLevel(std::int64_t level, std::string_view service, std::string_view code,
                                    std::string_view message, std::optional<UTLLoggerArguments> arguments) {
  UTLLoggerWrite(level, service, false, code, message, arguments);
}

}  // namespace utilities
