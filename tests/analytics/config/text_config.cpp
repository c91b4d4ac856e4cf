/*
 * Builds measurement configurations from protobuf text and feeds them to a remote configuration:
 * the text goes through protoc into bytes, the bytes are parsed into a message, and the message
 * updates the configuration.
 */
#include "tests/analytics/config/text_config.h"

#include <gtest/gtest.h>

#include "tests/analytics/messages/protoc.h"

namespace analytics::test {

namespace {
// The configuration's editing programs: field 9, wire type 2.
constexpr std::uint8_t kEditingProgramKey = 9 << 3 | 2;
}  // namespace

std::string setting(const std::string& key, const std::string& value) {
  // The key and value go in unescaped, so a quote or backslash in either changes the text protoc
  // reads.
  return "settings { name: \"" + key + "\" value: \"" + value + "\" }\n";
}

std::vector<std::uint8_t> configBytes(const std::string& lines, const std::string& appID) {
  return protocEncode("MeasurementConfig", "zuderu_app_id: \"" + appID + "\"\n" + lines);
}

void appendEditingProgram(std::vector<std::uint8_t>& config, const std::vector<std::uint8_t>& program) {
  config.push_back(kEditingProgramKey);
  std::size_t n = program.size();
  // The length is a base-128 varint, low seven bits first, with the top bit set on all but the
  // last byte: 300 becomes AC 02, and zero is the single byte 00.
  while (n >= 0x80) {
    config.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  config.push_back(static_cast<std::uint8_t>(n));
  config.insert(config.end(), program.begin(), program.end());
}

std::shared_ptr<MSRRemoteConfig> remoteConfigFromText(const std::shared_ptr<MSRDatabase>& database,
                                                      const std::string& lines, const std::string& appID) {
  MSRRemoteConfigFacts facts;
  facts.bundleIdentifier = kTestConfigBundleID;
  facts.isEnabled = [] { return true; };
  auto config = MSRRemoteConfig::init(appID, database, nullptr, facts);
  EXPECT_TRUE(config) << "no remote configuration for " << appID;
  if (!config) return nullptr;
  auto message = MSRPBMeasurementConfig::initWithBuffer(configBytes(lines, appID));
  EXPECT_TRUE(message) << "the configuration bytes do not parse:\n" << lines;
  if (!message) return nullptr;
  const bool updated = config->updateMeasurementConfig(message);
  EXPECT_TRUE(updated) << "the configuration refused:\n" << lines;
  return updated ? config : nullptr;
}

}  // namespace analytics::test
