// Remote measurement settings for the support tests: a configuration message with the given settings
// (written as protocol-buffer bytes here, read by the configuration's own decoder), stored in a
// measurement database under the current container and installed as `MSRRemoteConfig::current()`
// until the object goes away. One setting: `RemoteSettings s("measurement.attmas_gate", "1");`.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"

namespace analytics::supporttest {

class RemoteSettings {
 public:
  using Settings = std::map<std::string, std::string>;
  RemoteSettings(const std::string& name, const std::string& value) : RemoteSettings(Settings{{name, value}}) {}
  explicit RemoteSettings(const std::map<std::string, std::string>& settings) {
    static int databaseNumber = 0;
    const std::string suffix = std::to_string(++databaseNumber);
    database_ = MSRDatabase::initWithDatabaseName("support-settings-" + suffix + ".sql",
                                                  MSRPersistedConfig::initWithSuiteName("support.settings." + suffix),
                                                  nullptr);
    EXPECT_TRUE(database_);
    MSRRemoteConfigFacts facts;
    facts.bundleIdentifier = "com.example.app";
    facts.libraryVersion = 80901;
    facts.isEnabled = [] { return true; };
    // The configuration is read and replaced off the main thread, as the engine's worker does it.
    std::async(std::launch::async, [&] { load(facts, settings); }).get();
    if (config_) MSRRemoteConfig::setCurrent(config_);
  }
  ~RemoteSettings() { MSRRemoteConfig::setCurrent(nullptr); }
  RemoteSettings(const RemoteSettings&) = delete;
  RemoteSettings& operator=(const RemoteSettings&) = delete;

  const std::shared_ptr<MSRRemoteConfig>& config() const { return config_; }

 private:
  static constexpr const char* kAppID = "1:123456789:ios:abcdef";

  void load(const MSRRemoteConfigFacts& facts, const Settings& settings) {
    config_ = MSRRemoteConfig::init(kAppID, database_, nullptr, facts);
    EXPECT_TRUE(config_);
    if (!config_) return;
    std::vector<std::uint8_t> bytes;
    putString(bytes, 2, kAppID);  // zuderu_app_id
    for (const auto& [name, value] : settings) {
      std::vector<std::uint8_t> setting;
      putString(setting, 1, name);
      putString(setting, 2, value);
      putBytes(bytes, 4, setting);  // settings
    }
    EXPECT_TRUE(config_->updateMeasurementConfig(MSRPBMeasurementConfig::initWithBuffer(bytes)));
  }

  static void putVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  static void putBytes(std::vector<std::uint8_t>& out, int field, const std::vector<std::uint8_t>& bytes) {
    putVarint(out, static_cast<std::uint64_t>(field) << 3 | 2);
    putVarint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  static void putString(std::vector<std::uint8_t>& out, int field, const std::string& text) {
    putBytes(out, field, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  std::shared_ptr<MSRDatabase> database_;
  std::shared_ptr<MSRRemoteConfig> config_;
};

}  // namespace analytics::supporttest
