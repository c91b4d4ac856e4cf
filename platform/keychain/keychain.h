// The keychain: generic-password items identified by service, account and access group, with a generic
// attribute and an accessibility class, kept across processes. Answers are the platform's status codes.
//
// Storage: one file per access group in an owner-only directory ("<container>/Keychains"), each file
// owner-only and replaced atomically. A file's items are sealed with AES-256-GCM under a 256-bit key
// that is not in the container: the desktop keyring holds it when a Secret Service answers, else an
// owner-only file in a separate owner-only folder outside the container (Container::keyDirectory()).
// The directory keeps only the key's identifier. The access group is bound to the sealed bytes, so a
// file moved to another group's name does not open. Nothing here logs.
//
// Damage: a store that does not open under the key (changed bytes, or a key lost for good, as with a
// container copied elsewhere) moves aside to "<file>.damaged"; the operation that found it answers
// errSecDecode, and later ones see the group without those items, so a fresh item can be added. The
// damage is the device's, not that operation's: a sealed note beside the store ("<file>.lost") keeps it,
// so every reader, in this process or a later one, learns through `lostToDamage` that its item went
// with the damaged store, until the item is added, updated or removed again. When the key's place does
// not answer (errSecIO), nothing is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

inline constexpr std::int32_t errSecSuccess = 0;
inline constexpr std::int32_t errSecIO = -36;
inline constexpr std::int32_t errSecParam = -50;
inline constexpr std::int32_t errSecNotAvailable = -25291;
inline constexpr std::int32_t errSecAuthFailed = -25293;
inline constexpr std::int32_t errSecDuplicateItem = -25299;
inline constexpr std::int32_t errSecItemNotFound = -25300;
inline constexpr std::int32_t errSecDecode = -26275;

// Accessibility classes items may carry (stored and matched; every item is readable while the
// process runs).
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly = "AfterFirstUnlockThisDeviceOnly";
inline constexpr const char* kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly = "WhenPasscodeSetThisDeviceOnly";
inline constexpr const char* kSecAttrAccessibleAlwaysThisDeviceOnly = "AlwaysThisDeviceOnly";

// Item classes: generic passwords (addressed by service and account) and keys (addressed by application
// tag and key type). A query without a class looks for generic passwords.
inline constexpr const char* kSecClassGenericPassword = "genp";
inline constexpr const char* kSecClassKey = "keys";
inline constexpr const char* kSecAttrKeyTypeRSA = "42";

// Attributes of an item. As a query, only the attributes that are set take part, and an item matches
// when it has every one of them; as the attributes of a new item, unset ones are empty and an unset
// access group is the keychain's default group.
struct KeychainAttributes {
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<std::string> accessGroup;
  std::optional<std::string> generic;
  std::optional<std::string> accessible;
  std::optional<std::string> itemClass;  // unset: kSecClassGenericPassword
  std::optional<Data> applicationTag;    // keys only
  std::optional<std::string> keyType;    // keys only
  // A new item keeps its account or generic attribute as data (the bytes of the text), as items of
  // older layouts do. A query matches by the bytes whatever the type.
  bool accountIsData{};
  bool genericIsData{};
};

struct KeychainItem {
  std::string service;
  std::string account;
  std::string accessGroup;
  std::string generic;
  std::string accessible;
  Data data;
  std::string itemClass = kSecClassGenericPassword;
  Data applicationTag{};
  std::string keyType{};
  bool accountIsData{};  // the attribute is data, not a string
  bool genericIsData{};
};

// What `update` changes in every matching item (an account or generic attribute written here is a
// string).
struct KeychainChanges {
  std::optional<Data> data{};
  std::optional<std::string> service{};
  std::optional<std::string> account{};
  std::optional<std::string> generic{};
  std::optional<std::string> accessible{};
};

class Keychain {
 public:
  // The application's keychain: the container's keychain directory, with the main bundle's identifier
  // as default access group ("default" without one).
  static Keychain standard();

  // Without `keyDirectory`, the container's key folder.
  Keychain(std::string directory, std::string defaultAccessGroup, std::string keyDirectory = {});

  // errSecDuplicateItem when an item with the same primary key exists: service, account and access
  // group for generic passwords; application tag, key type and access group for keys. errSecAuthFailed
  // for an item that needs a passcode ("when passcode set") on a device without one.
  std::int32_t add(const KeychainAttributes& attributes, const Data& data) const;
  // The first matching item (default group first, then the others by name; in each, oldest first);
  // errSecItemNotFound when none matches.
  std::int32_t copyMatching(const KeychainAttributes& query, KeychainItem* item) const;
  // Changes every matching item; errSecItemNotFound when none matches, errSecDuplicateItem when a change
  // would give two items the same service, account and access group (then nothing changes).
  std::int32_t update(const KeychainAttributes& query, const KeychainChanges& changes) const;
  // Deletes every matching item; errSecItemNotFound when none matches.
  std::int32_t remove(const KeychainAttributes& query) const;
  // Whether the generic password named by `item` (service and account, in its access group or, unset,
  // in any) is missing because a store holding it may have been found damaged, and it has not been
  // added, updated or removed since. False for an item that is there, or when the keychain cannot be
  // read. A store damaged since it was last read is found by this look too (and answers true).
  [[nodiscard]] bool lostToDamage(const KeychainAttributes& item) const;

 private:
  struct Store;
  template <class F>
  std::int32_t withStores(const std::optional<std::string>& accessGroup, F&& body) const;

  std::string directory_;
  std::string defaultAccessGroup_;
  std::string keyDirectory_;
};

}  // namespace platform
