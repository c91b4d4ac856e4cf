// `MSRKeychainWrapper`: short string values kept as generic-password items of the platform keychain
// (`platform::Keychain::standard()`), keyed by identifier and app ID (service = app ID, account and
// generic attribute = identifier, readable always on this device only), so that they survive the
// application's removal and re-installation. Items of an older layout, whose account and generic
// attributes were data, are rewritten as strings once per process, for the first identifier read.
// Class operations, any thread; callers serialise their own use of one item. Failures become false or
// nothing; nothing is logged (the values are never written to a log).
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "platform/keychain/keychain.h"

namespace analytics {

class MSRKeychainWrapper {
 public:
  // nullopt when either argument is empty.
  static std::optional<platform::KeychainAttributes> searchDirectoryForIdentifier(const std::string& identifier,
                                                                                  const std::string& appID);
  static std::optional<platform::Data> keychainDataWithIdentifier(const std::string& identifier,
                                                                  const std::string& appID);
  // Runs the once-per-process migration first; empty or missing data gives nullopt.
  static std::optional<std::string> keychainValueWithIdentifier(const std::string& identifier,
                                                                const std::string& appID);
  // `value` must be a non-empty string: updates the existing item or adds one.
  [[nodiscard]] static bool upsertKeychainValue(const platform::Value& value, const std::string& identifier,
                                                const std::string& appID);
  static void deleteKeychainValueWithIdentifier(const std::string& identifier, const std::string& appID);
  // The item exists with a non-string account or generic attribute.
  static bool isMigrationNeededForIdentifier(const std::string& identifier, const std::string& appID);
  static void migrateKeychainDataToStringWithIdentifier(const std::string& identifier, const std::string& appID);
};

}  // namespace analytics
