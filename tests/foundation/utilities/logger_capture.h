// Reads back what the console logger wrote, without sleeping: a forced marker line is written last and
// the main run loop runs until it has reached the system log; the logger's queue keeps lines in order,
// so every line written before the marker has arrived by then.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/utilities/console_logger.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/system_log.h"

namespace utilities_test {

inline constexpr const char* kLoggerFacility = "com.zuderu.utilities.logger";

class LoggerCapture {
 public:
  // Lines written before, still on their way, are left out.
  LoggerCapture() {
    platform::SystemLog::setWritesToStandardError(false);
    platform::SystemLog::startCapture();
    waitForMarker();
    platform::SystemLog::startCapture();
  }
  ~LoggerCapture() {
    platform::SystemLog::stopCapture();
    platform::SystemLog::setWritesToStandardError(true);
  }
  LoggerCapture(const LoggerCapture&) = delete;
  LoggerCapture& operator=(const LoggerCapture&) = delete;

  // The logger's lines since the capture began (markers left out).
  std::vector<platform::LogLine> lines() {
    waitForMarker();
    std::vector<platform::LogLine> lines;
    for (auto& line : platform::SystemLog::capturedLines()) {
      if (line.facility == kLoggerFacility && line.text.find(kMarkerService) == std::string::npos) {
        lines.push_back(std::move(line));
      }
    }
    return lines;
  }

  // The texts of `lines()`.
  std::vector<std::string> texts() {
    std::vector<std::string> texts;
    for (const auto& line : lines()) texts.push_back(line.text);
    return texts;
  }

 private:
  // Writes a marker line and runs the main run loop until it has been captured.
  void waitForMarker() {
    std::string marker = kMarkerText + std::to_string(++markers_);
    utilities::UTLLoggerWriteError(kMarkerService, true, kMarkerCode, marker);
    std::string markerLine = std::string(" - ") + kMarkerService + "[" + kMarkerCode + "] " + marker;
    auto arrived = [&] {
      auto captured = platform::SystemLog::capturedLines();
      return std::any_of(captured.begin(), captured.end(),
                         [&](const platform::LogLine& line) { return line.text.ends_with(markerLine); });
    };
    EXPECT_TRUE(platform::RunLoop::main().runUntil(arrived, kWaitSeconds));
  }

  static constexpr double kWaitSeconds = 10.0;
  static constexpr const char* kMarkerService = "[CaptureMarker]";
  static constexpr const char* kMarkerCode = "I-TST000000";
  static constexpr const char* kMarkerText = "marker ";
  int markers_ = 0;
};

}  // namespace utilities_test
