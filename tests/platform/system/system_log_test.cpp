/*
 * Checks that a log capture keeps each line's level, facility, text and order, and that writers on
 * several threads lose none. The fixture starts a capture before each test and stops it after, so
 * a test can write and then read the captured lines straight away.
 */
#include "platform/system/system_log.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

class SystemLogTest : public ::testing::Test {
 protected:
  // The settings are static and outlast a test, so TearDown has to undo both.
  void SetUp() override {
    SystemLog::setWritesToStandardError(false);
    SystemLog::startCapture();
  }
  void TearDown() override {
    SystemLog::stopCapture();
    SystemLog::setWritesToStandardError(true);
  }
};

TEST_F(SystemLogTest, CapturesLevelFacilityAndTextInOrder) {
  SystemLog::write(LogLevel::Error, "[UTLReachability]", "I-REA902002 Failed to start reachability handle");
  SystemLog::write(LogLevel::Debug, "<VerUravavezive>", "second");
  EXPECT_EQ(
      SystemLog::capturedLines(),
      (std::vector<LogLine>{{LogLevel::Error, "[UTLReachability]", "I-REA902002 Failed to start reachability handle"},
                            {LogLevel::Debug, "<VerUravavezive>", "second"}}));

  SystemLog::startCapture();  // a new capture starts empty
  EXPECT_TRUE(SystemLog::capturedLines().empty());
  SystemLog::stopCapture();
  SystemLog::write(LogLevel::Info, "x", "not kept");
  EXPECT_TRUE(SystemLog::capturedLines().empty());
}

TEST_F(SystemLogTest, ConcurrentWritersLoseNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) SystemLog::write(LogLevel::Notice, "writer", std::to_string(t * kLines + i));
    });
  }
  for (auto& writer : writers) writer.join();
  auto lines = SystemLog::capturedLines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::vector<bool> seen(kThreads * kLines);
  // Thread t writes t * 200 + i, so thread 3's sixth line is 605 and no two threads share a
  // number. With 1600 lines and all 1600 slots seen, each number came exactly once.
  for (const auto& line : lines) seen.at(std::stoul(line.text)) = true;
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
}

}  // namespace
}  // namespace platform
