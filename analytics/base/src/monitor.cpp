/*
 * Routes log messages from the whole process to one replaceable sink. The logWithLevel overloads
 * gather their context values into an array for logWithLevelContexts, which works out two flags
 * from the level and passes everything to the sink. The default sink prints to the console and
 * ignores the second flag.
 */
#include "analytics/base/monitor.h"

#include <cstdio>

#include "foundation/utilities/console_logger.h"

using utilities::UTLLoggerWrite;

namespace analytics {
namespace {

constexpr std::string_view kConsoleService = "[Measurement]";
// Padded to six digits: code 1 becomes I-ACS000001 and 26001 becomes I-ACS026001.
constexpr const char* kCodeFormat = "I-ACS%06ld";

// The console logger's levels: 3 error, 4 warning, 5 notice, 7 debug.
std::int64_t consoleLevel(std::int64_t level) {
  if (level <= 2) return 3;
  if (level <= 5) return 4;
  if (level == 6) return 5;
  return 7;
}

}  // namespace

void MSRConsoleMonitorSink::log(std::int64_t level, std::int64_t code, const std::string& message,
                                const platform::Array& contexts, bool writeToConsole, bool) {
  // Messages at silent levels still arrive here and are dropped at this point.
  if (!writeToConsole) return;
  std::string line = std::string(MSRMonitor::levelName(level)) + " " + message;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    // Contexts follow the message as "message: a, b".
    line += (i == 0 ? ": " : ", ");
    line += contexts[i].description();
  }
  UTLLoggerWrite(consoleLevel(level), kConsoleService, false, MSRMonitor::codeText(code), line, std::nullopt);
}

MSRMonitor::MSRMonitor() : sink_(std::make_shared<MSRConsoleMonitorSink>()) {}

MSRMonitor& MSRMonitor::shared() {
  static MSRMonitor* monitor = new MSRMonitor();  // lives for the process; used from any thread at exit
  return *monitor;
}

void MSRMonitor::setSink(std::shared_ptr<MSRMonitorSink> sink) {
  platform::MutexLock lock(mutex_);
  // Null restores the console sink, so sink() has an object to return.
  sink_ = sink ? std::move(sink) : std::make_shared<MSRConsoleMonitorSink>();
}

std::shared_ptr<MSRMonitorSink> MSRMonitor::sink() const {
  // The lock covers only the copying of the pointer. The sink's own log call runs without it, so a
  // sink may use the monitor itself, and one replaced meanwhile lives until its call ends.
  platform::MutexLock lock(mutex_);
  return sink_;
}

void MSRMonitor::logWithLevel(std::int64_t level, std::int64_t code, const std::string& message) {
  logWithLevelContexts(level, code, message, {});
}
void MSRMonitor::logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                              const platform::Value& context) {
  logWithLevelContexts(level, code, message, {context});
}
void MSRMonitor::logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                              const platform::Value& context1, const platform::Value& context2) {
  logWithLevelContexts(level, code, message, {context1, context2});
}
void MSRMonitor::logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                              const platform::Value& context1, const platform::Value& context2,
                              const platform::Value& context3) {
  logWithLevelContexts(level, code, message, {context1, context2, context3});
}

void MSRMonitor::logWithLevelContexts(std::int64_t level, std::int64_t code, const std::string& message,
                                      platform::Array contexts) {
  for (platform::Value& c : contexts) {
    // Nil entries become explicit null values, so each context keeps its place in the list.
    if (c.isNil()) c = platform::Value::null();
  }
  sink()->log(level, code, message, contexts, !isSilent(level), isMonitorable(level));
}

bool MSRMonitor::isDebugModeEnabled() const { return sink()->isDebugModeEnabled(); }

const char* MSRMonitor::levelName(std::int64_t level) {
  if (level >= 0 && level <= 2) return "ERROR";
  if (level >= 3 && level <= 5) return "WARNING";
  if (level == 6) return "NOTICE";
  if (level == 7) return "DEBUG";
  return "UNKNOWN";
}

// Silent levels are kept off the console but still reach the sink. Level 2 is one of them,
// although levelName calls it ERROR just like level 1.
bool MSRMonitor::isSilent(std::int64_t level) { return level == 2 || level == 5 || level > 8; }

// Every silent level is monitorable too; 1 and 4 are monitorable and also printed.
bool MSRMonitor::isMonitorable(std::int64_t level) {
  return level == 1 || level == 2 || level == 4 || level == 5 || level > 8;
}

std::string MSRMonitor::codeText(std::int64_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, kCodeFormat, static_cast<long>(code));
  return buf;
}

}  // namespace analytics
