#include "app/data/wire/identity_store.h"

#include <utility>

#include "app/data/records/crash_log.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/json.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kIdentityDamaged = "Keychain item unreadable, dropped: %@";
constexpr const char* kIdentityDamagedText =
    "The stored identity in the keychain could not be read; it was dropped and a new one will be stored.";
constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
constexpr const char* kIdentityNotStored = "Keychain write failed (status %@): the identity was not stored";
constexpr const char* kIdentityUnavailable = "Keychain unreadable (status %@): the stored identity is not known this run";

// The item's bytes: one JSON object. Numbers of 64 bits travel as decimal text.
platform::Data encode(const Identity& identity) {
  platform::Dictionary fields{{"uid", std::to_string(identity.uid)}};
  // No user, no session: the item then keeps only what outlives the users (their owners).
  if (identity.uid != 0 || !identity.token.empty()) fields.set("token", identity.token);
  if (identity.account) fields.set("account", *identity.account);
  if (identity.accountKey) fields.set("accountKey", *identity.accountKey);
  if (identity.handOverFrom != 0) fields.set("handOverFrom", std::to_string(identity.handOverFrom));
  if (identity.adopt) fields.set("adopt", true);
  if (identity.bringBack) fields.set("bringBack", true);
  if (identity.leaving != 0) fields.set("leaving", std::to_string(identity.leaving));
  if (identity.owner != 0) fields.set("owner", std::to_string(identity.owner));
  if (!identity.owners.empty()) {
    platform::Dictionary owners;
    for (const auto& [account, owner] : identity.owners) owners.set(account, std::to_string(owner));
    fields.set("owners", std::move(owners));
  }
  const std::string text = platform::writeJSON(platform::Value(std::move(fields))).value_or("{}");
  return platform::Data(text.begin(), text.end());
}

std::int64_t number(const platform::Value& value) {
  if (!value.isString()) return 0;
  try {
    return std::stoll(value.asString());
  } catch (...) {
    return 0;
  }
}

std::optional<Identity> decode(const platform::Data& bytes) {
  const platform::Value fields = platform::parseJSON(bytes);
  if (!fields.isDictionary()) return std::nullopt;
  Identity identity;
  identity.uid = number(fields["uid"]);
  if (fields["token"].isString()) identity.token = fields["token"].asString();
  if (fields["account"].isString()) identity.account = fields["account"].asString();
  if (fields["accountKey"].isString()) identity.accountKey = fields["accountKey"].asString();
  // An earlier build marked the older layout's anonymous user "unconfirmed"; it is read as anonymous
  // now, as that layout meant it (see the header), so the field is not read.
  identity.handOverFrom = number(fields["handOverFrom"]);
  identity.adopt = fields["adopt"].boolValue();
  identity.bringBack = fields["bringBack"].boolValue();
  identity.leaving = number(fields["leaving"]);
  // Written before owners were issued here: the server user was the owner.
  identity.owner = fields["owner"].isString() ? number(fields["owner"]) : identity.uid;
  if (fields["owners"].isDictionary()) {
    for (const auto& [account, owner] : fields["owners"].asDictionary()) {
      if (const std::int64_t value = number(owner); value != 0) identity.owners[account] = value;
    }
  }
  if (identity.account && identity.owner != 0) identity.owners.try_emplace(*identity.key(), identity.owner);
  return identity;
}

}  // namespace

IdentityStore::IdentityStore(platform::Keychain keychain, std::string service,
                             std::shared_ptr<platform::UserDefaults> defaults)
    : keychain_(std::move(keychain)), service_(std::move(service)), defaults_(std::move(defaults)) {
  migrateFromOlderLayout();
  moveSetAsideNote();
}

platform::KeychainAttributes IdentityStore::item(const char* account) const {
  platform::KeychainAttributes attributes;
  attributes.service = service_;
  attributes.account = account;
  return attributes;
}

std::optional<Identity> IdentityStore::readKeychain(bool* damaged) const {
  platform::KeychainItem found;
  std::int32_t status = keychain_.copyMatching(item(kIdentityItem), &found);
  // Damage another reader of the keychain met first (the analytics reads its own item early, on its
  // queue) took this item along just the same.
  if (status == platform::errSecItemNotFound && keychain_.lostToDamage(item(kIdentityItem))) {
    status = platform::errSecDecode;
  }
  if (status == platform::errSecDecode) {
    reportDamage();
    if (damaged) *damaged = true;
  } else if (status != platform::errSecSuccess && status != platform::errSecItemNotFound) {
    // Neither an item nor its absence: who the device is stays unknown for this run.
    if (!cache_->unavailable) {
      logLine(__func__, __LINE__, kIdentityUnavailable, static_cast<long long>(status));
    }
    cache_->unavailable = true;
  }
  if (status != platform::errSecSuccess) return std::nullopt;
  auto identity = decode(found.data);
  // Bytes that open but say nothing readable are as damaged as bytes that do not open.
  if (!identity) {
    keychain_.remove(item(kIdentityItem));
    reportDamage();
    if (damaged) *damaged = true;
  }
  return identity;
}

// The keychain has set the unreadable item aside already: say so once, and remember the identity is gone.
void IdentityStore::reportDamage() const {
  cache_->lost = true;
  cache_->foundDamaged = true;
  const platform::Error error(kOSStatusErrorDomain, platform::errSecDecode,
                              {{platform::NSLocalizedDescriptionKey, kIdentityDamagedText}});
  logLine(__func__, __LINE__, kIdentityDamaged, error.localizedDescription());
  services::DZVadizeridar::vadizeridar()->recordError(error);
}

Identity IdentityStore::identity() const {
  platform::MutexLock lock(cache_->mutex);
  if (!cache_->loaded) {
    bool damaged = false;
    cache_->identity = readKeychain(&damaged).value_or(Identity{});
    // Found damaged after the open (another process's write): the records leave as at the open.
    if (damaged) cache_->identity.leaving = Identity::kUnknownUser;
    cache_->loaded = true;
    cache_->kept = !damaged && !cache_->unavailable;
  }
  return cache_->identity;
}

void IdentityStore::adoptSetAsideAccount(Identity& identity) const {
  const auto account = defaults_->stringForKey(kLegacySetAsideAccountKey);
  const std::int64_t owner = defaults_->integerForKey(kLegacySetAsideUIDKey);
  // Only the previous version's note names its account by a server user (positive); a number this
  // device issued (negative) is already an owner it knows by what names the account for good.
  if (!account || owner <= 0) return;
  for (const auto& [name, noted] : identity.owners) {
    if (noted == owner) return;
  }
  identity.owners.try_emplace(*account, owner);
}

void IdentityStore::moveSetAsideNote() const {
  const bool legacy = !defaults_->objectForKey(kLegacySetAsideUIDKey).isNil() ||
                      !defaults_->objectForKey(kLegacySetAsideAccountKey).isNil();
  if (!legacy || unavailable()) return;
  const auto account = defaults_->stringForKey(kLegacySetAsideAccountKey);
  const std::int64_t owner = defaults_->integerForKey(kLegacySetAsideUIDKey);
  // Mapped once, in the item, before the note that named it goes: a process ended in between reads the
  // note again at the next open and finds the mapping made.
  Identity current = identity();
  Identity mapped = current;
  adoptSetAsideAccount(mapped);
  if (!(mapped == current) && !store(mapped)) return;
  // What stays is only the note the screens show ("its changes wait"), under keys nothing reads as a
  // mapping of a label to an owner.
  if (account && owner != 0) {
    defaults_->setInteger(owner, kSetAsideOwnerKey);
    defaults_->setObject(*account, kSetAsideNameKey);
  }
  defaults_->removeObjectForKey(kLegacySetAsideUIDKey);
  defaults_->removeObjectForKey(kLegacySetAsideAccountKey);
  static_cast<void>(defaults_->synchronize());
}

bool IdentityStore::lost() const {
  identity();
  platform::MutexLock lock(cache_->mutex);
  return cache_->lost && cache_->identity.uid == 0;
}

bool IdentityStore::unavailable() const {
  identity();
  platform::MutexLock lock(cache_->mutex);
  return cache_->unavailable;
}

bool IdentityStore::foundDamaged() const {
  identity();
  platform::MutexLock lock(cache_->mutex);
  return cache_->foundDamaged;
}

bool IdentityStore::store(const Identity& identity) const { return write(identity, false); }

bool IdentityStore::storeSwitch(const Identity& identity) const { return write(identity, true); }

bool IdentityStore::write(const Identity& identity, bool keepOnFailure) const {
  platform::MutexLock lock(cache_->mutex);
  // Unchanged: nothing to write (a write that cannot land would only report a failure that changed
  // nothing).
  if (cache_->loaded && cache_->kept && identity == cache_->identity) return true;
  std::int32_t status = platform::errSecSuccess;
  if (identity == Identity{}) {
    status = keychain_.remove(item(kIdentityItem));
    if (status == platform::errSecItemNotFound || status == platform::errSecDecode) status = platform::errSecSuccess;
  } else {
    platform::KeychainChanges changes;
    changes.data = encode(identity);
    status = keychain_.update(item(kIdentityItem), changes);
    if (status == platform::errSecDecode) {
      reportDamage();  // set aside by the keychain: the write goes to a fresh item
      status = keychain_.update(item(kIdentityItem), changes);
    }
    if (status == platform::errSecItemNotFound) {
      platform::KeychainAttributes attributes = item(kIdentityItem);
      // The launch tasks may send requests while the device is locked.
      attributes.accessible = platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
      status = keychain_.add(attributes, *changes.data);
    }
  }
  const bool stored = status == platform::errSecSuccess;
  if (!stored) logLine(__func__, __LINE__, kIdentityNotStored, static_cast<long long>(status));
  if (!stored && keepOnFailure) return false;
  // A failed write keeps the new identity for this run (the keychain keeps the earlier one whole).
  cache_->loaded = true;
  cache_->identity = identity;
  cache_->kept = stored;
  if (stored) cache_->lost = false;
  return stored;
}

void IdentityStore::migrateFromOlderLayout() const {
  bool damaged = false;
  bool stored = false;
  {
    platform::MutexLock lock(cache_->mutex);
    stored = readKeychain(&damaged).has_value();
  }
  const bool legacyLeft = !defaults_->objectForKey(kLegacyUIDKey).isNil() ||
                          !defaults_->objectForKey(kLegacyGIDKey).isNil() ||
                          !defaults_->objectForKey(kLegacySessionTokenKey).isNil() ||
                          !defaults_->objectForKey(kLegacyUserTokenKey).isNil();
  if (damaged) {
    // Who the device was is gone with the item: its records leave before anything else, kept for the
    // older layout's user when its values name one (they are that user's: the new item was written
    // from them at the same open), else for no one. The older values go once that is noted.
    Identity leaving;
    const std::int64_t uid = defaults_->integerForKey(kLegacyUIDKey);
    leaving.leaving = uid != 0 ? uid : Identity::kUnknownUser;
    adoptSetAsideAccount(leaving);
    if (!store(leaving)) return;
    if (!legacyLeft) return;
  }
  platform::KeychainItem legacyItem;
  std::int32_t legacyStatus = keychain_.copyMatching(item(kLegacyTokenItem), &legacyItem);
  if (legacyStatus == platform::errSecItemNotFound && legacyLeft && keychain_.lostToDamage(item(kLegacyTokenItem))) {
    legacyStatus = platform::errSecDecode;
  }
  if (!legacyLeft && legacyStatus == platform::errSecItemNotFound) return;
  // A store that was written already wins: what is left of the older layout is only removed (the
  // process ended between the write and the removal).
  if (!stored && !damaged) {
    std::optional<std::string> token;
    if (legacyStatus == platform::errSecSuccess) {
      token = std::string(legacyItem.data.begin(), legacyItem.data.end());
    } else if (auto text = defaults_->stringForKey(kLegacySessionTokenKey)) {
      token = *text;
    } else if (!defaults_->objectForKey(kLegacyUserTokenKey).isNil()) {
      token = std::to_string(defaults_->integerForKey(kLegacyUserTokenKey));
    }
    const std::int64_t uid = defaults_->integerForKey(kLegacyUIDKey);
    Identity identity;
    // A token the keychain could not read is not replaced by "0": the user is had again.
    if (uid != 0 && legacyStatus != platform::errSecDecode) {
      identity.uid = uid;
      // Its records and changes were kept under the server user.
      identity.owner = uid;
      // An identifier without any token reads as the old numeric token would: "0".
      identity.token = token.value_or("0");
      identity.account = defaults_->stringForKey(kLegacyGIDKey);
      if (identity.account) identity.owners[*identity.account] = uid;
      if (!identity.account && defaults_->integerForKey(kLegacySetAsideUIDKey) == uid) {
        // Its sign-out had begun: it ends, and its records leave at the open.
        identity = Identity{};
        identity.leaving = uid;
      }
    }
    // An account without its server user: its records leave, since no user they could go to is known.
    if (uid == 0 && defaults_->stringForKey(kLegacyGIDKey)) identity.leaving = Identity::kUnknownUser;
    // A user whose token cannot be read is had again; its records leave, kept for it.
    if (uid != 0 && legacyStatus == platform::errSecDecode) identity.leaving = uid;
    if (legacyStatus == platform::errSecDecode) {
      platform::MutexLock lock(cache_->mutex);
      reportDamage();
    }
    adoptSetAsideAccount(identity);
    // Kept in the older layout until the new item holds it, so a failed move loses nothing.
    if (!(identity == Identity{}) && !store(identity)) return;
  }
  keychain_.remove(item(kLegacyTokenItem));
  for (const char* key : {kLegacyUIDKey, kLegacyGIDKey, kLegacySessionTokenKey, kLegacyUserTokenKey}) {
    defaults_->removeObjectForKey(key);
  }
  static_cast<void>(defaults_->synchronize());
}

}  // namespace app
