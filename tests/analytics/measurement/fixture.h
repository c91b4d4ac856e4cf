// Shared set-up of the measurement tests: a fresh container root, a captured monitor, a manual clock,
// a real database file and a remote configuration made from real configuration bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "analytics/base/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "platform/dispatch/clock.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/config/text_config.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics::test {

class MeasurementFixture : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setCurrent(clock);
    MSRPersistedConfig::setRandomSource([] { return std::uint64_t{0}; });
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                           MSRPersistedConfig::initWithSuiteName("com.example.measurement"), nullptr);
    ASSERT_TRUE(db);
    file = db->sqliteStore()->databasePath();
  }
  void TearDown() override {
    MSRRemoteConfig::setCurrent(nullptr);
    db.reset();
    MSRPersistedConfig::setRandomSource(nullptr);
    platform::Clock::setCurrent(nullptr);
  }
  // Installs a configuration with these settings (text-format lines) as the current one.
  void useSettings(const std::string& settings) {
    auto rc = remoteConfigFromText(db, settings);
    ASSERT_TRUE(rc);
    MSRRemoteConfig::setCurrent(rc);
  }
  std::vector<std::int64_t> codes() { return capture.sink->codes(); }
  bool logged(std::int64_t code) {
    for (const auto& line : lines) if (line.code == code) return true;
    // Keep every line taken, also those after a match, so a later question still sees them.
    bool found = false;
    for (const auto& line : capture.sink->take()) {
      lines.push_back(line);
      found = found || line.code == code;
    }
    return found;
  }

  TempRoot root;
  MonitorCapture capture;
  std::vector<MonitorLine> lines;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1700000000.0);
  std::shared_ptr<MSRDatabase> db;
  std::string file;
};

}  // namespace analytics::test
