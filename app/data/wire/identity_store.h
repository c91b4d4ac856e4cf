// Who the device is on the catalogue server: its server user, that user's session token, the account it
// is signed in to (or none), and what a switch of user still owes the records after the switch. All of
// it is ONE keychain item (service = the bundle identifier, account "IDENTITY"), written in one atomic
// replacement of the keychain's file, so a process killed at any moment leaves the old identity or the
// new one whole, never a user of one with the account of another. The token is a secret: it never goes
// to the user-defaults file. The identity is kept in memory once read; only this store changes the item.
//
// Older installations kept these apart: "UID" and "GID" in the user defaults, the token in the keychain
// item "SESSION_TOKEN" (or, older still, in the user defaults under "SESSION_TOKEN" or "USERTOKEN").
// They are read once, when the store is created, into the one item, and then removed. Each of them
// reached the file on its own, so such a device may hold a half-written identity; the reading:
// - no "UID" and no "GID": no user;
// - "GID" without "UID": no user, and the records on the device are an account's whose server user is
//   not known: they leave the device at the open (`leaving` = kUnknownUser), kept for no one;
// - "UID" and "GID": that user, signed in to that account (a token the keychain cannot read: no user,
//   and the records of that user leave the device at the open);
// - "UID" without "GID" where the last sign-out had begun for that user ("SET_ASIDE_UID" names it): the
//   sign-out ends (no user; the account's records leave at the next open, see `leaving`);
// - "UID" without "GID" otherwise: the anonymous user, as the older layout itself read it. Its records
//   go to the account at its first sign-in. An account sign-in torn between its "UID" and its "GID"
//   would read the same, but that needed the defaults' file to be written between two consecutive
//   changes in memory and the process to end before the next write; reading every anonymous listener
//   as such an account set their records aside for no one at their first sign-in.
//
// A keychain item that cannot be read (damaged, or sealed under a key this machine does not have, met
// here or first by another reader of the keychain) is reported once (a log line and a recorded error through the crash reporter), dropped by the keychain,
// and the identity counts as lost until a new one is stored: the device then registers or signs in
// again instead of sending a token that means nothing. Lost is never "nobody": the user whose records
// the device holds is not known any more, so they leave the device first (`leaving`, for the older
// layout's user when its values say who, else kUnknownUser, kept for no one), noted in the new item so
// a process ended before that does it at the next open.
// A keychain that does not answer at all (its key's place or its files cannot be read) is not "nobody"
// either: the identity is `unavailable` for the run; no user is registered and the records stay.
// A write that fails (a read-only or full file system) answers false and keeps the earlier item whole.
//
// Threads: any; one mutex guards the cached value and the writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/thread_annotations.h"
#include "platform/keychain/keychain.h"

namespace platform {
class UserDefaults;
}

namespace app {

struct Identity {
  // Stands for a server user that is not known (an account whose identifier was lost).
  static constexpr std::int64_t kUnknownUser = -1;

  std::int64_t uid = 0;  // 0: no user
  std::string token;
  std::optional<std::string> account;  // the Zuderu e-mail address or Apple label signed in to
  // What names that account for good (the sign-in service and its own identifier for it); items of
  // earlier builds had none, and named it by `account`.
  std::optional<std::string> accountKey;
  // Whose records and waiting changes are the device user's: a number this device issued when it got
  // the user (never the server's, which a server that forgets its users hands out again), so that
  // another user with the same server number never owns them. Items of earlier builds, and the older
  // layout, had none: their owner is their server user, as their records' and changes' was. 0: no user.
  std::int64_t owner = 0;
  // The owner each account signed in here had, by what names it for good (accountKey): an account that
  // signs in again owns what it left here, whatever label it shows or server user the server gives it
  // now. Kept across sign-outs. Entries of earlier builds are by e-mail or label (taken over, and
  // removed, by the first account that signs in under it), and so is the previous version's set-aside
  // account, which the user defaults named ("SET_ASIDE_ACCOUNT", its server user "SET_ASIDE_UID" as its
  // owner): mapped here once, at the first open of this build, and its note then moved (see
  // kSetAsideOwnerKey), so that no later read finds an owner by a label again.
  std::map<std::string, std::int64_t> owners;
  // Owed to the records after the switch that wrote this identity, done again at the next open when the
  // process ended first: the owner of the anonymous user whose waiting changes go to `owner` (with
  // `adopt`, its records become its waiting changes first), and whether `owner`'s own waiting changes
  // come back onto the records (its history then comes again from its start).
  std::int64_t handOverFrom = 0;
  bool adopt = false;
  bool bringBack = false;
  // The owner whose records must leave the device before anything else (its sign-out had begun).
  std::int64_t leaving = 0;

  bool anonymous() const { return uid != 0 && !account; }
  // What the signed-in account is known by here, or nothing.
  std::optional<std::string> key() const { return accountKey ? accountKey : account; }
  bool owesRecords() const { return handOverFrom != 0 || bringBack || leaving != 0; }
  bool operator==(const Identity&) const = default;
};

class IdentityStore {
 public:
  static constexpr const char* kIdentityItem = "IDENTITY";
  // The older layout's names.
  static constexpr const char* kLegacyTokenItem = "SESSION_TOKEN";
  static constexpr const char* kLegacySessionTokenKey = "SESSION_TOKEN";
  static constexpr const char* kLegacyUserTokenKey = "USERTOKEN";
  static constexpr const char* kLegacyUIDKey = "UID";
  static constexpr const char* kLegacyGIDKey = "GID";
  static constexpr const char* kLegacySetAsideUIDKey = "SET_ASIDE_UID";
  static constexpr const char* kLegacySetAsideAccountKey = "SET_ASIDE_ACCOUNT";
  // The note of the last account signed out here whose changes wait (user defaults): its owner, and the
  // e-mail or label it showed, for the screens only. Never read as a mapping of a label to an owner.
  static constexpr const char* kSetAsideOwnerKey = "SET_ASIDE_OWNER";
  static constexpr const char* kSetAsideNameKey = "SET_ASIDE_NAME";

  IdentityStore(platform::Keychain keychain, std::string service, std::shared_ptr<platform::UserDefaults> defaults);

  // The stored identity (uid 0 when there is none).
  Identity identity() const;
  // Replaces the stored identity in one write; a uid of 0 with nothing owed removes the item. False
  // when the keychain could not store it (the earlier one is kept there, and read again next time).
  // The identity the keychain holds already (as this store read or wrote it) is not written again.
  [[nodiscard]] bool store(const Identity& identity) const;
  // As `store`, for a switch of user the caller undoes when it fails: a failed write leaves the
  // identity in memory as it was (`store` keeps the new one for the run).
  [[nodiscard]] bool storeSwitch(const Identity& identity) const;
  // Whether the stored identity was found damaged and dropped, with no new one stored since.
  bool lost() const;
  // Whether the keychain could not be read at all: nothing is known of the identity this run.
  bool unavailable() const;
  // Whether this run found the stored identity damaged (at the open, or since).
  bool foundDamaged() const;

 private:
  void migrateFromOlderLayout() const;
  // The previous version's set-aside account (its note names a server user), when no owner is noted
  // for it, owns what it left here: mapped under its label.
  void adoptSetAsideAccount(Identity& identity) const;
  // The set-aside note of the older keys: mapped once into the item (adoptSetAsideAccount), then moved
  // to kSetAsideOwnerKey / kSetAsideNameKey and removed, durably.
  void moveSetAsideNote() const;
  platform::KeychainAttributes item(const char* account) const;
  std::optional<Identity> readKeychain(bool* damaged) const PL_REQUIRES(cache_->mutex);
  bool write(const Identity& identity, bool keepOnFailure) const;
  void reportDamage() const PL_REQUIRES(cache_->mutex);

  struct Cache {
    platform::Mutex mutex;
    bool loaded PL_GUARDED_BY(mutex) = false;
    bool kept PL_GUARDED_BY(mutex) = false;  // `identity` is what the keychain holds
    bool lost PL_GUARDED_BY(mutex) = false;
    bool unavailable PL_GUARDED_BY(mutex) = false;
    bool foundDamaged PL_GUARDED_BY(mutex) = false;
    Identity identity PL_GUARDED_BY(mutex);
  };

  platform::Keychain keychain_;
  std::string service_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<Cache> cache_ = std::make_unique<Cache>();
};

}  // namespace app
