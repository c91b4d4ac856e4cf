// The catalogue session token is a secret: it lives in the keychain (service = the bundle identifier,
// account "SESSION_TOKEN"), never in the user-defaults file. Older installations kept it in the user
// defaults under "SESSION_TOKEN" (text) or "USERTOKEN" (a number); such a token is moved into the
// keychain once, when the store is created, and removed from the defaults. Every request reads the
// token, so it is kept in memory once read; only this store changes the keychain item.
//
// A keychain item that cannot be read (damaged, or sealed under a key this machine does not have) is
// reported once (a log line and a recorded error through the crash reporter), dropped by the keychain,
// and the token counts as lost until a new one is stored: the account then registers or signs in again
// instead of sending a token that means nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain/keychain.h"

namespace platform {
class UserDefaults;
}

namespace app {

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
  // Whether the stored token was found damaged and dropped, with no new one stored since.
  bool tokenLost() const;

 private:
  void migrateFromDefaults() const;
  platform::KeychainAttributes item() const;
  std::optional<std::string> readKeychain() const;
  void reportDamage() const;

  struct Cache {
    std::mutex mutex;
    bool loaded = false;
    bool lost = false;
    std::optional<std::string> token;
  };

  platform::Keychain keychain_;
  std::string service_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<Cache> cache_ = std::make_unique<Cache>();
};

}  // namespace app
