/*
 * Keeps the session token in one keychain item with a copy in memory. Construction first moves a
 * token found in the user defaults to the keychain. After that, token() reads the keychain once
 * and answers from memory, while setToken and removeToken change item and copy under the same
 * mutex. An item that cannot be decoded is reported and marks the token lost until setToken stores
 * a new one or removeToken clears the mark.
 */
#include "app/data/wire/session_token_store.h"

#include <utility>

#include "app/data/records/crash_log.h"
#include "platform/defaults/user_defaults.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kTokenDamaged = "Keychain item unreadable, dropped: %@";
constexpr const char* kTokenDamagedText =
    "The session token in the keychain could not be read; it was dropped and a new one will be stored.";
constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

}  // namespace

SessionTokenStore::SessionTokenStore(platform::Keychain keychain, std::string service,
                                     std::shared_ptr<platform::UserDefaults> defaults)
    : keychain_(std::move(keychain)), service_(std::move(service)), defaults_(std::move(defaults)) {
  migrateFromDefaults();
}

platform::KeychainAttributes SessionTokenStore::item() const {
  platform::KeychainAttributes attributes;
  attributes.service = service_;
  attributes.account = kSessionTokenKey;
  return attributes;
}

std::optional<std::string> SessionTokenStore::token() const {
  std::lock_guard lock(cache_->mutex);
  if (!cache_->loaded) {
    cache_->token = readKeychain();
    cache_->loaded = true;
  }
  return cache_->token;
}

std::optional<std::string> SessionTokenStore::readKeychain() const {
  platform::KeychainItem found;
  // Only a decode failure counts as damage; any other failure, a missing item included, reads as
  // no token and is not reported.
  const std::int32_t status = keychain_.copyMatching(item(), &found);
  if (status == platform::errSecDecode) reportDamage();
  if (status != platform::errSecSuccess) return std::nullopt;
  return std::string(found.data.begin(), found.data.end());
}

// The keychain has set the unreadable item aside already: say so once, and remember the token is gone.
void SessionTokenStore::reportDamage() const {
  cache_->lost = true;
  const platform::Error error(kOSStatusErrorDomain, platform::errSecDecode,
                              {{platform::NSLocalizedDescriptionKey, kTokenDamagedText}});
  logLine(__func__, __LINE__, kTokenDamaged, error.localizedDescription());
  services::DZVadizeridar::vadizeridar()->recordError(error);
}

// token() takes the mutex itself and may be the read that discovers the damage, so it runs before
// the lock is taken here.
bool SessionTokenStore::tokenLost() const {
  token();
  std::lock_guard lock(cache_->mutex);
  return cache_->lost && !cache_->token;
}

bool SessionTokenStore::setToken(const std::string& token) const {
  std::lock_guard lock(cache_->mutex);
  platform::Data bytes(token.begin(), token.end());
  platform::KeychainChanges changes;
  changes.data = bytes;
  // An existing item is updated in place; the add below runs only when the keychain reports none,
  // also after a damaged item was dropped.
  std::int32_t status = keychain_.update(item(), changes);
  if (status == platform::errSecDecode) {
    reportDamage();  // set aside by the keychain: the write goes to a fresh item
    status = keychain_.update(item(), changes);
  }
  if (status == platform::errSecItemNotFound) {
    platform::KeychainAttributes attributes = item();
    // The launch tasks may send requests while the device is locked.
    attributes.accessible = platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
    status = keychain_.add(attributes, bytes);
  }
  const bool stored = status == platform::errSecSuccess;
  // After a failed write the next read goes to the keychain again.
  cache_->loaded = stored;
  cache_->token = token;
  if (stored) cache_->lost = false;
  return stored;
}

void SessionTokenStore::removeToken() const {
  std::lock_guard lock(cache_->mutex);
  keychain_.remove(item());
  cache_->loaded = true;
  cache_->lost = false;
  cache_->token.reset();
  // An older value left in the defaults would be picked up by migrateFromDefaults when the next
  // store is created, and the removed token would return.
  defaults_->removeObjectForKey(kSessionTokenKey);
  defaults_->removeObjectForKey(kLegacyUserTokenKey);
}

// The text value is preferred; otherwise the number under kLegacyUserTokenKey becomes decimal
// text, 1234 giving "1234". A token the keychain already holds wins over both, and the defaults
// are then only cleared.
void SessionTokenStore::migrateFromDefaults() const {
  std::optional<std::string> legacy = defaults_->stringForKey(kSessionTokenKey);
  if (!legacy && !defaults_->objectForKey(kLegacyUserTokenKey).isNil()) {
    legacy = std::to_string(defaults_->integerForKey(kLegacyUserTokenKey));
  }
  if (!legacy) return;
  // Kept in the defaults until the keychain holds a token, so a failed move loses nothing.
  if (!readKeychain() && !setToken(*legacy)) return;
  defaults_->removeObjectForKey(kSessionTokenKey);
  defaults_->removeObjectForKey(kLegacyUserTokenKey);
  defaults_->synchronize();
}

}  // namespace app
