/*
 * Checks that the crash message functions and the capture side's console errors reach the core
 * logger with the same tag and message code, by capturing the log and comparing line endings.
 */
#include "services/crash/console/console.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "services/crash/capture/console.h"
#include "tests/foundation/utilities/logger_capture.h"

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  // Matching only the end ignores whatever the logger puts before the tag.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(text); });
}

TEST(CRSConsoleTest, MessagesGoThroughTheCoreLoggerWithTheReporterTagAndCode) {
  utilities_test::LoggerCapture capture;
  crash::CRSLogErrorMessage("Unable to read %@ (%d)", std::string("settings"), 3);
  crash::CRSLogWarningMessage("warned");
  crash::CRSInstallConsoleErrors();
  crash::CRSConsoleError("Unable to malloc in CRSFileInit");
  // Clears the handler installed above so that it does not outlive this test.
  crash::CRSSetConsoleErrorHandler(nullptr);
  const std::vector<std::string> lines = capture.texts();
  EXPECT_TRUE(contains(lines, "[Didezidi/Vadizeridar][I-DUV000000] Unable to read settings (3)"));
  EXPECT_TRUE(contains(lines, "[Didezidi/Vadizeridar][I-DUV000000] warned"));
  EXPECT_TRUE(contains(lines, "[Didezidi/Vadizeridar][I-DUV000000] Unable to malloc in CRSFileInit"));
}

}  // namespace
