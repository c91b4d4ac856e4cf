// The catalogue session token is a secret: it lives in the keychain (service = the bundle identifier,
// account "SESSION_TOKEN"), never in the user-defaults file. Older installations kept it in the user
// defaults under "SESSION_TOKEN" (text) or "USERTOKEN" (a number); such a token is moved into the
// keychain once, when the store is created, and removed from the defaults. Every request reads the
// token, so it is kept in memory once read; only this store changes the keychain item.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain/keychain.h"

namespace platform {
class UserDefaults;
}

class SessionTokenStore {
 public:
  static constexpr const char* kSessionTokenKey = "SESSION_TOKEN";
  static constexpr const char* kLegacyUserTokenKey = "USERTOKEN";

  SessionTokenStore(platform::Keychain keychain, std::string service, std::shared_ptr<platform::UserDefaults> defaults);

  std::optional<std::string> token() const;
  // False when the keychain could not store it.
  bool setToken(const std::string& token) const;
  // Removes the token wherever it is kept.
  void removeToken() const;

 private:
  void migrateFromDefaults() const;
  platform::KeychainAttributes item() const;
  std::optional<std::string> readKeychain() const;

  struct Cache {
    std::mutex mutex;
    bool loaded = false;
    std::optional<std::string> token;
  };

  platform::Keychain keychain_;
  std::string service_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<Cache> cache_ = std::make_unique<Cache>();
};
