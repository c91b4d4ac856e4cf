/*
 * Tests the console logger's line format, level filter, forced lines and standard-error output.
 * Tests of settings that can be put back run in this process, where a capture collects the lines
 * and the fixture restores level and version. Debug mode and added standard error last for the
 * whole process, so those tests start a child in the "logger" mode, which applies its arguments,
 * writes four fixed lines and prints what was captured for the parent to compare.
 */
#include "foundation/utilities/console_logger.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "app_store_bundle.h"
#include "child_process.h"
#include "logger_capture.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "tests/platform/system/temporary_container.h"

using platform::LogLevel;
using platform::LogLine;
using utilities::UTLLoggerAddStderr;
using utilities::UTLLoggerArguments;
using utilities::UTLLoggerEnableDebugMode;
using utilities::UTLLoggerFilterMask;
using utilities::UTLLoggerLevelIsLoggable;
using utilities::UTLLoggerSetLevel;
using utilities::UTLLoggerSetVersion;
using utilities::UTLLoggerWrapper;
using utilities::UTLLoggerWrite;
using utilities::UTLLoggerWriteDebug;
using utilities::UTLLoggerWriteError;
using utilities::UTLLoggerWriteInfo;
using utilities::UTLLoggerWriteNotice;
using utilities::UTLLoggerWriteWarning;
using utilities_test::LoggerCapture;

namespace {

// Restored after each test, and also the level a fresh child starts from: its mask is 63, bits 0
// to 5.
constexpr std::int64_t kDefaultLevel = 5;
constexpr const char* kService = "[UTLTest]";

// Levels and masks are process-wide: each test leaves them as it found them.
class ConsoleLoggerTest : public ::testing::Test {
 protected:
  // An App Store bundle made in a test body is already gone when this runs, so level 5 is accepted
  // again.
  void TearDown() override {
    UTLLoggerSetLevel(kDefaultLevel);
    UTLLoggerSetVersion({});
  }

  platform::testing::TemporaryContainer container_;
  LoggerCapture capture_;
};

// Each line is the version, " - ", the service in its brackets, the code in brackets and the
// message. An empty version leaves the line starting with a space.
TEST_F(ConsoleLoggerTest, LinesCarryVersionServiceCodeAndMessage) {
  struct Case {
    std::string version;
    std::string code;
    std::string format;
    // No list and an empty list differ: with an empty list the format is still processed and
    // "100%%" becomes "100%", while without one the text stays raw.
    std::optional<std::vector<platform::FormatArg>> arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "I-COR000001", "plain text", std::nullopt, " - [UTLTest][I-COR000001] plain text"},
      {"8.11.0", "I-COR000002", "count %ld of %@", std::vector<platform::FormatArg>{3L, "four"},
       "8.11.0 - [UTLTest][I-COR000002] count 3 of four"},
      // Without an argument list the format is printed as it is.
      {"8.11.0", "I-COR000003", "100% sure %d", std::nullopt, "8.11.0 - [UTLTest][I-COR000003] 100% sure %d"},
      {"8.11.0", "I-COR000004", "100%% sure", std::vector<platform::FormatArg>{},
       "8.11.0 - [UTLTest][I-COR000004] 100% sure"},
      // Codes are printed unchanged, whatever their shape.
      {"", "not a code", "odd code", std::nullopt, " - [UTLTest][not a code] odd code"},
  };
  for (const auto& c : cases) {
    UTLLoggerSetVersion(c.version);
    // Stays empty for rows without a list, so the logger sees the difference between none and an
    // empty one.
    std::optional<UTLLoggerArguments> arguments;
    if (c.arguments) arguments = UTLLoggerArguments(*c.arguments);
    UTLLoggerWrite(5, kService, false, c.code, c.format, arguments);
  }
  std::vector<LogLine> expected;
  for (const auto& c : cases) expected.push_back({LogLevel::Notice, utilities_test::kLoggerFacility, c.expected});
  EXPECT_EQ(capture_.lines(), expected);
}

// Each level function has to reach the system log at its matching level, with its arguments
// formatted in.
TEST_F(ConsoleLoggerTest, LevelFunctionsWriteAtTheirLevels) {
  // The default of 5 would drop the info and debug lines, so the filter is opened fully first.
  UTLLoggerSetLevel(7);
  UTLLoggerWriteError(kService, false, "I-TST000003", "error %d", 3);
  UTLLoggerWriteWarning(kService, false, "I-TST000004", "warning %d", 4);
  UTLLoggerWriteNotice(kService, false, "I-TST000005", "notice %d", 5);
  UTLLoggerWriteInfo(kService, false, "I-TST000006", "info %d", 6);
  UTLLoggerWriteDebug(kService, false, "I-TST000007", "debug %d", 7);
  // Level 6 has to arrive as Info, and "%@" stays in the text because no argument list is given.
  UTLLoggerWrapper::logWithLevel(6, kService, "I-TST000008", "wrapped %@", std::nullopt);
  std::vector<LogLine> expected = {
      {LogLevel::Error, utilities_test::kLoggerFacility, " - [UTLTest][I-TST000003] error 3"},
      {LogLevel::Warning, utilities_test::kLoggerFacility, " - [UTLTest][I-TST000004] warning 4"},
      {LogLevel::Notice, utilities_test::kLoggerFacility, " - [UTLTest][I-TST000005] notice 5"},
      {LogLevel::Info, utilities_test::kLoggerFacility, " - [UTLTest][I-TST000006] info 6"},
      {LogLevel::Debug, utilities_test::kLoggerFacility, " - [UTLTest][I-TST000007] debug 7"},
      {LogLevel::Info, utilities_test::kLoggerFacility, " - [UTLTest][I-TST000008] wrapped %@"},
  };
  EXPECT_EQ(capture_.lines(), expected);
}

// Tries all 25 pairs of set and written level from 3 to 7. A smaller number is more severe, so a
// line passes when its level is not above the one set.
TEST_F(ConsoleLoggerTest, EachLevelSetsTheFilterMaskAndWhatIsWritten) {
  for (std::int64_t level = 3; level <= 7; ++level) {
    SCOPED_TRACE(level);
    UTLLoggerSetLevel(level);
    // The mask has a bit for each level from 0 up to the one set: level 3 gives 15, level 5 gives
    // 63 and level 7 gives 255.
    EXPECT_EQ(UTLLoggerFilterMask(), (std::int64_t{1} << (level + 1)) - 1);
    for (std::int64_t written = 3; written <= 7; ++written) {
      EXPECT_EQ(UTLLoggerLevelIsLoggable(written), written <= level) << written;
      UTLLoggerWrite(written, kService, false, "I-TST000000", "at " + std::to_string(level), UTLLoggerArguments{});
    }
  }
  // Rebuilds the lines that should pass, in writing order: one at level 3, two at level 4 and so
  // on to five at level 7, 15 in all.
  std::vector<std::string> expected;
  for (std::int64_t level = 3; level <= 7; ++level) {
    for (std::int64_t written = 3; written <= level; ++written) {
      expected.push_back(" - [UTLTest][I-TST000000] at " + std::to_string(level));
    }
  }
  EXPECT_EQ(capture_.texts(), expected);
}

// Uses 2 and 8, the values just outside the accepted range of 3 to 7.
TEST_F(ConsoleLoggerTest, AnInvalidLevelIsReportedAndChangesNothing) {
  UTLLoggerSetLevel(4);
  UTLLoggerSetLevel(2);
  UTLLoggerSetLevel(8);
  // 31 is the mask of level 4, so both refused calls left the earlier level in place. Their
  // reports are errors, which level 4 lets through.
  EXPECT_EQ(UTLLoggerFilterMask(), 31);
  EXPECT_FALSE(UTLLoggerLevelIsLoggable(5));
  std::vector<LogLine> expected = {
      {LogLevel::Error, utilities_test::kLoggerFacility, " - [UTLLogger][I-COR000023] Invalid logger level, 2"},
      {LogLevel::Error, utilities_test::kLoggerFacility, " - [UTLLogger][I-COR000023] Invalid logger level, 8"},
  };
  EXPECT_EQ(capture_.lines(), expected);
}

// Writes each pair of levels twice, so a forced line can be compared with the same line unforced:
// 25 forced ones and the 15 that pass by level should arrive.
TEST_F(ConsoleLoggerTest, AForcedLineIsWrittenWhateverTheLevel) {
  // At every level set, each level written with and without forcing: the unforced ones meet the level
  // and the client's filter, the forced ones are written all the same.
  std::vector<std::string> expected;
  for (std::int64_t level = 3; level <= 7; ++level) {
    UTLLoggerSetLevel(level);
    ASSERT_EQ(UTLLoggerFilterMask(), (std::int64_t{1} << (level + 1)) - 1);
    for (std::int64_t written = 3; written <= 7; ++written) {
      for (bool force : {false, true}) {
        const std::string text = "level " + std::to_string(written) + " at " + std::to_string(level) +
                                 (force ? " forced" : "");
        UTLLoggerWrite(written, kService, force, "I-TST000001", text, std::nullopt);
        if (force || written <= level) expected.push_back(" - [UTLTest][I-TST000001] " + text);
      }
    }
  }
  // Levels the system log does not have never reach it, forced or not.
  for (std::int64_t level : {-1, 8, 64}) UTLLoggerWrite(level, kService, true, "I-TST000002", "odd", std::nullopt);
  // The three odd levels add nothing to the expected list, although they were written with force.
  EXPECT_EQ(capture_.texts(), expected);
}

// In an App Store installation, asking for 5, 6 or 7 must leave the filter at level 4, while a
// stricter level still takes effect.
TEST_F(ConsoleLoggerTest, AnAppStoreInstallationIsNeverMoreVerboseThanWarnings) {
  // Lies in this test's own container to give the bundle a path not read before, and stays alive
  // for the whole body because its destructor takes the main bundle away.
  utilities_test::AppStoreBundle bundle(container_.root() + "/Store.bundle");
  UTLLoggerSetLevel(4);
  for (std::int64_t level : {5, 6, 7}) {
    UTLLoggerSetLevel(level);
    EXPECT_EQ(UTLLoggerFilterMask(), 31) << level;
    EXPECT_FALSE(UTLLoggerLevelIsLoggable(5)) << level;
  }
  // Level 3 is stricter than warnings, so it is accepted and the mask shrinks from 31 to 15.
  UTLLoggerSetLevel(3);
  EXPECT_EQ(UTLLoggerFilterMask(), 15);
  EXPECT_FALSE(UTLLoggerLevelIsLoggable(4));
}

// Compares the complete list, so a lost or doubled line fails the test just as a swapped one does.
TEST_F(ConsoleLoggerTest, LinesFromOneThreadKeepTheirOrder) {
  constexpr int kLines = 200;
  std::thread writer([] {
    for (int i = 0; i < kLines; ++i) UTLLoggerWriteError(kService, false, "I-TST000000", "line %d", i);
  });
  // The join ensures that all 200 writes have been made before the lines are read.
  writer.join();
  std::vector<std::string> expected;
  for (int i = 0; i < kLines; ++i) expected.push_back(" - [UTLTest][I-TST000000] line " + std::to_string(i));
  EXPECT_EQ(capture_.texts(), expected);
}

// ---- A fresh process for what lasts the whole process: debug mode and the set-up ----

constexpr const char* kDebugEnabledArgument = "-DZDebugEnabled";
constexpr const char* kForceStderrArgument = "-DZLoggerForceSTDERR";
constexpr const char* kAppStoreArgument = "--app-store";
// The system log's own standard-error output left on, as in a run that captures nothing.
constexpr const char* kSystemLogStderrArgument = "--system-log-stderr";
constexpr const char* kSystemVersionArgument = "--system-version=";
// A level set after the launch arguments were applied.
constexpr const char* kLevelArgument = "--level=";

// What the child runs. It must exist before the test program starts, hence an object at namespace
// scope. The bundle and the system version are put in place before the first logger call, then
// come debug mode and standard error, and a level is set last; the tests below rely on that order.
// Captured lines go to standard output, so the parent can check them apart from standard error.
const utilities_test::ChildMode loggerChild("logger", [] {
  // Declared outside the condition so that the bundle, once made, lasts until the mode has
  // finished.
  std::unique_ptr<utilities_test::AppStoreBundle> bundle;
  if (utilities_test::childHasArgument(kAppStoreArgument)) {
    bundle = std::make_unique<utilities_test::AppStoreBundle>(platform::Container::root() + "/Store.bundle");
  }
  for (const auto& argument : utilities_test::childArguments()) {
    if (!argument.starts_with(kSystemVersionArgument)) continue;
    // Starts from the current device so that only the system version changes.
    platform::DeviceInfo device = platform::DeviceInfo::current();
    device.systemVersion = argument.substr(std::string_view(kSystemVersionArgument).size());
    platform::DeviceInfo::setCurrent(device);
  }
  LoggerCapture capture;
  if (utilities_test::childHasArgument(kSystemLogStderrArgument)) platform::SystemLog::setWritesToStandardError(true);
  // What the core's logger front does with its launch arguments.
  if (utilities_test::childHasArgument(kDebugEnabledArgument)) UTLLoggerEnableDebugMode();
  if (utilities_test::childHasArgument(kForceStderrArgument)) UTLLoggerAddStderr();
  // Runs after debug mode has been switched on, which is how the parent shows that a later level
  // does not switch it off.
  for (const auto& argument : utilities_test::childArguments()) {
    if (!argument.starts_with(kLevelArgument)) continue;
    UTLLoggerSetLevel(std::stoll(argument.substr(std::string_view(kLevelArgument).size())));
  }
  // Level 7 is the strictest question to ask: it is loggable only with debug output open. The bool
  // prints as 0 or 1, which the expected strings rely on.
  std::cout << "mask " << UTLLoggerFilterMask() << " loggable " << UTLLoggerLevelIsLoggable(7) << "\n";
  UTLLoggerWriteDebug("[Child]", false, "I-TST000007", "debug line");
  UTLLoggerWriteInfo("[Child]", false, "I-TST000006", "info line");
  UTLLoggerWriteNotice("[Child]", false, "I-TST000005", "notice line");
  UTLLoggerWriteDebug("[Child]", true, "I-TST000008", "forced debug line");
  // The level's number goes directly before the text, and with no version set the text starts with
  // " - ", giving lines such as "5 - [Child]...".
  for (const auto& line : capture.lines()) std::cout << static_cast<int>(line.level) << line.text << "\n";
  return 0;
});

// The leading digit is the level the line was captured at, so a comparison covers the level as
// well as the text.
constexpr const char* kDebugLine = "7 - [Child][I-TST000007] debug line\n";
constexpr const char* kInfoLine = "6 - [Child][I-TST000006] info line\n";
constexpr const char* kNoticeLine = "5 - [Child][I-TST000005] notice line\n";
constexpr const char* kForcedDebugLine = "7 - [Child][I-TST000008] forced debug line\n";

class ConsoleLoggerProcessTest : public ::testing::Test {
 protected:
  // Starts a fresh child for each call, so no setting leaks from one row to the next. A failing
  // exit status shows the child's standard error as the reason.
  utilities_test::ChildResult run(const std::vector<std::string>& arguments) {
    auto result = utilities_test::runChild("logger", arguments, container_.root());
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    return result;
  }

  platform::testing::TemporaryContainer container_;
};

// Compares the child's whole output, so lines that should have been dropped count as much as those
// written. The forced debug line is expected in every row.
TEST_F(ConsoleLoggerProcessTest, DebugModeWritesEveryLevelWhateverLevelIsSetLater) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // With debug mode on, this level brings the mask down to 15, yet level 7 still counts as
  // loggable and all four lines appear. In an App Store installation the debug argument has no
  // effect: the mask stays at the default 63.
  const std::string level3 = std::string(kLevelArgument) + "3";
  const std::vector<Case> cases = {
      {{}, std::string("mask 63 loggable 0\n") + kNoticeLine + kForcedDebugLine},
      {{level3}, std::string("mask 15 loggable 0\n") + kForcedDebugLine},
      // Debug mode opens the client's filter to every level.
      {{kDebugEnabledArgument}, std::string("mask 255 loggable 1\n") + kDebugLine + kInfoLine + kNoticeLine +
                                    kForcedDebugLine},
      // A level set afterwards narrows the filter, yet nothing turns debug mode off.
      {{kDebugEnabledArgument, level3},
       std::string("mask 15 loggable 1\n") + kDebugLine + kInfoLine + kNoticeLine + kForcedDebugLine},
      {{kDebugEnabledArgument, kAppStoreArgument},
       std::string("mask 63 loggable 0\n") + kNoticeLine + kForcedDebugLine},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& argument : c.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(run(c.arguments).output, c.expected);
  }
}

// Counts one known line on the child's standard error under each mix of the three things that can
// send it there; however many apply, one copy is expected.
TEST_F(ConsoleLoggerProcessTest, StandardErrorShowsEachLineOnceBeforeVersionTenOrWhenAdded) {
  // Leaves out the level digit, which the child adds only in its printout on standard output.
  const std::string line = " - [Child][I-TST000005] notice line\n";
  auto occurrences = [&](const std::string& errors) {
    int found = 0;
    // Searches on from just past the last match, so a second copy is counted and not hidden behind
    // the first.
    for (auto at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1)) ++found;
    return found;
  };
  struct Case {
    std::vector<std::string> arguments;
    int lines;
  };
  // Without arguments nothing is shown. Version 9.3 is below ten and brings the line out by
  // itself, and the last row joins all three causes.
  const std::vector<Case> cases = {
      {{}, 0},
      {{std::string(kSystemVersionArgument) + "9.3"}, 1},
      {{kForceStderrArgument}, 1},
      // The system log already writes there: adding standard error prints no second copy.
      {{kSystemLogStderrArgument}, 1},
      {{kSystemLogStderrArgument, kForceStderrArgument}, 1},
      {{kSystemLogStderrArgument, kForceStderrArgument, std::string(kSystemVersionArgument) + "9.3"}, 1},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& argument : c.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(occurrences(run(c.arguments).errors), c.lines);
  }
  // A line the filter drops reaches standard error neither.
  EXPECT_EQ(run({kSystemLogStderrArgument, kForceStderrArgument}).errors.find("info line"), std::string::npos);
}

}  // namespace
