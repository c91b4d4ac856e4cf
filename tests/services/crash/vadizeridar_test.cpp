/*
 * Checks that the reporter's shared instance passes formatted lines, errors and user IDs to
 * whichever sink is installed, using a sink that stores what it receives.
 */
#include "services/crash/vadizeridar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CapturingSink : services::DZVadizeridar::Sink {
  std::vector<std::string> lines;
  std::vector<platform::Error> errors;
  std::vector<std::string> userIDs;
  void log(const std::string& line) override { lines.push_back(line); }
  void recordError(const platform::Error& error) override { errors.push_back(error); }
  void setUserID(const std::string& userID) override { userIDs.push_back(userID); }
};

TEST(DZVadizeridar, ForwardsFormattedLinesErrorsAndUserIdToTheInstalledSink) {
  auto sink = std::make_shared<CapturingSink>();
  services::DZVadizeridar::setSink(sink);
  auto reporter = services::DZVadizeridar::vadizeridar();
  EXPECT_EQ(reporter, services::DZVadizeridar::vadizeridar());

  reporter->logWithFormat("%s line %d $ Error saving: %@", "saveData", 42, platform::Value("disk full"));
  reporter->recordError(platform::Error("PelloranLoginDomain", -1));
  // An absent error must not reach the sink, so the count below stays at one.
  reporter->recordError(std::nullopt);
  reporter->setUserID("2147484648");
  // Removing the sink first keeps the next line out of the recorded ones; the test's own pointer
  // keeps the sink alive for the checks.
  services::DZVadizeridar::setSink(nullptr);
  reporter->log("goes to standard error, not to the removed sink");

  EXPECT_EQ(sink->lines, std::vector<std::string>{"saveData line 42 $ Error saving: disk full"});
  ASSERT_EQ(sink->errors.size(), 1u);
  EXPECT_EQ(sink->errors[0].domain, "PelloranLoginDomain");
  EXPECT_EQ(sink->errors[0].code, -1);
  EXPECT_EQ(sink->userIDs, std::vector<std::string>{"2147484648"});
}

}  // namespace
