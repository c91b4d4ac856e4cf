// Remote measurement configurations written as protobuf text, for the analytics tests: one "settings"
// line, the configuration bytes protoc encodes from text (the app ID line first), an editing program
// appended to such bytes, and a remote configuration over a test's own store that has read them.
//
// Any thread. A step that fails is reported as a test failure and answers empty or null; the caller
// asserts on the answer where it cannot go on without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"

namespace analytics::test {

inline constexpr const char* kTestAppID = "1:123:ios:abc";
// The bundle identifier the configurations made here are told about.
inline constexpr const char* kTestConfigBundleID = "com.example.app";

// One "settings" entry of a measurement configuration, in text format.
std::string setting(const std::string& key, const std::string& value);

// A measurement configuration's bytes: `appID`'s line, then `lines` (text format), encoded by protoc.
std::vector<std::uint8_t> configBytes(const std::string& lines, const std::string& appID = kTestAppID);

// Appends `program` to configuration bytes as one more editing program (field 9, length-delimited).
void appendEditingProgram(std::vector<std::uint8_t>& config, const std::vector<std::uint8_t>& program);

// A remote configuration of `appID` over `database` (enabled, for `kTestConfigBundleID`) that has read
// the configuration `lines`; null when it could not be made or refused the bytes. Not made current.
std::shared_ptr<MSRRemoteConfig> remoteConfigFromText(const std::shared_ptr<MSRDatabase>& database,
                                                      const std::string& lines,
                                                      const std::string& appID = kTestAppID);

}  // namespace analytics::test
