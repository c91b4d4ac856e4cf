// The one place console lines go: each line has a level (the system log's numbers), a facility (the
// writer's service or subsystem name) and its text. Lines are written to standard error; tests start a
// capture and read back exactly what was written.
#pragma once

#include <string>
#include <vector>

namespace platform {

enum class LogLevel : int {
  Emergency = 0,
  Alert = 1,
  Critical = 2,
  Error = 3,
  Warning = 4,
  Notice = 5,
  Info = 6,
  Debug = 7,
};

struct LogLine {
  LogLevel level;
  std::string facility;
  std::string text;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

class SystemLog {
 public:
  // Thread-safe; lines from concurrent writers never interleave.
  static void write(LogLevel level, const std::string& facility, const std::string& text);

  // Keeps every line written from now on, until `stopCapture`; a new capture starts empty.
  static void startCapture();
  static void stopCapture();
  static std::vector<LogLine> capturedLines();

  // Standard error is on by default; tests that capture may turn it off to keep their output short.
  static void setWritesToStandardError(bool on);
};

}  // namespace platform
