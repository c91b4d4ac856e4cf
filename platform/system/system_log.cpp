/*
 * Sends log lines to two optional places, an in-memory capture and standard error, both switched
 * in one shared Sink. The SystemLog functions hold the Sink's mutex throughout, so a switch never
 * changes in the middle of a line and captured lines keep the printed order.
 */
#include "platform/system/system_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

namespace platform {
namespace {

// "<Error>", "<Warning>", ... as the system log labels its levels.
const char* label(LogLevel level) {
  switch (level) {
    case LogLevel::Emergency: return "Emergency";
    case LogLevel::Alert: return "Alert";
    case LogLevel::Critical: return "Critical";
    case LogLevel::Error: return "Error";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Notice: return "Notice";
    case LogLevel::Info: return "Info";
    case LogLevel::Debug: return "Debug";
  }
  // Reached only when a number outside the enum was cast to LogLevel.
  return "Unknown";
}

struct Sink {
  std::mutex mutex;
  bool toStandardError = true;
  std::optional<std::vector<LogLine>> capture;
};

Sink& sink() {
  // Never deleted, so code that logs while static objects are destroyed at exit still finds a live
  // sink.
  static auto* s = new Sink();
  return *s;
}

}  // namespace

void SystemLog::write(LogLevel level, const std::string& facility, const std::string& text) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.capture) s.capture->push_back({level, facility, text});
  if (s.toStandardError) {
    std::fprintf(stderr, "%s[%d] <%s> %s: %s\n", program_invocation_short_name, static_cast<int>(::getpid()),
                 label(level), facility.c_str(), text.c_str());
  }
}

void SystemLog::startCapture() {
  std::lock_guard lock(sink().mutex);
  // Also restarts a running capture, dropping its lines.
  sink().capture.emplace();
}

void SystemLog::stopCapture() {
  std::lock_guard lock(sink().mutex);
  sink().capture.reset();
}

std::vector<LogLine> SystemLog::capturedLines() {
  std::lock_guard lock(sink().mutex);
  // A copy, empty when no capture runs; read the lines before stopCapture discards them.
  return sink().capture.value_or(std::vector<LogLine>{});
}

void SystemLog::setWritesToStandardError(bool on) {
  std::lock_guard lock(sink().mutex);
  sink().toStandardError = on;
}

}  // namespace platform
