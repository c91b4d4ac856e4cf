#include "platform/keychain/keychain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "platform/foundation/plist.h"
#include "platform/keychain/src/cipher.h"
#include "platform/keychain/src/key_store.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "platform/system/files.h"

namespace platform {
namespace {

constexpr const char* kDamagedSuffix = ".damaged";
constexpr const char* kLostSuffix = ".lost";
constexpr const char* kLostContextSuffix = "#lost";
constexpr const char* kLockFileName = ".lock";
constexpr const char* kStoreExtension = ".keychain";
constexpr const char* kFallbackAccessGroup = "default";

// Field names inside a sealed store.
constexpr const char* kServiceField = "service";
constexpr const char* kAccountField = "account";
constexpr const char* kGenericField = "generic";
constexpr const char* kAccessibleField = "accessible";
constexpr const char* kDataField = "data";
constexpr const char* kClassField = "class";
constexpr const char* kTagField = "tag";
constexpr const char* kKeyTypeField = "keyType";
constexpr const char* kAccountIsDataField = "accountIsData";
constexpr const char* kGenericIsDataField = "genericIsData";

// Access-group names become file names: letters, digits, "-", "_" and inner "." stay, the rest is %XX.
std::string fileNameForGroup(const std::string& group) {
  std::string name;
  for (size_t i = 0; i < group.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(group[i]);
    if (std::isalnum(c) || c == '-' || c == '_' || (c == '.' && i > 0)) {
      name += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      name += escaped;
    }
  }
  return name + kStoreExtension;
}

std::string groupForFileName(const std::string& file) {
  std::string name = file.substr(0, file.size() - std::string_view(kStoreExtension).size());
  std::string group;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      group += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      group += name[i];
    }
  }
  return group;
}

bool matches(const KeychainItem& item, const KeychainAttributes& query) {
  auto same = [](const std::optional<std::string>& wanted, const std::string& actual) {
    return !wanted || *wanted == actual;
  };
  if (item.itemClass != query.itemClass.value_or(kSecClassGenericPassword)) return false;
  if (query.applicationTag && *query.applicationTag != item.applicationTag) return false;
  if (query.keyType && *query.keyType != item.keyType) return false;
  return same(query.service, item.service) && same(query.account, item.account) &&
         same(query.accessGroup, item.accessGroup) && same(query.generic, item.generic) &&
         same(query.accessible, item.accessible);
}

bool samePrimaryKey(const KeychainItem& a, const KeychainItem& b) {
  if (a.itemClass != b.itemClass) return false;
  if (a.itemClass == kSecClassKey) {
    return a.applicationTag == b.applicationTag && a.keyType == b.keyType && a.accessGroup == b.accessGroup;
  }
  return a.service == b.service && a.account == b.account && a.accessGroup == b.accessGroup;
}

Value encode(const std::vector<KeychainItem>& items) {
  Array array;
  for (const auto& item : items) {
    Dictionary entry{{kServiceField, Value(item.service)},
                     {kAccountField, Value(item.account)},
                     {kGenericField, Value(item.generic)},
                     {kAccessibleField, Value(item.accessible)},
                     {kDataField, Value(item.data)}};
    // Generic passwords keep the layout that stores written before keys existed have.
    if (item.itemClass != kSecClassGenericPassword) {
      entry.set(kClassField, Value(item.itemClass));
      entry.set(kTagField, Value(item.applicationTag));
      entry.set(kKeyTypeField, Value(item.keyType));
    }
    // Only items of the older layout carry the type marks.
    if (item.accountIsData) entry.set(kAccountIsDataField, Value(true));
    if (item.genericIsData) entry.set(kGenericIsDataField, Value(true));
    array.emplace_back(std::move(entry));
  }
  return Value(std::move(array));
}

std::optional<std::vector<KeychainItem>> decode(const Value& stored, const std::string& group) {
  if (!stored.isArray()) return std::nullopt;
  std::vector<KeychainItem> items;
  for (const auto& entry : stored.asArray()) {
    if (!entry.isDictionary()) return std::nullopt;
    KeychainItem item{entry[kServiceField].asString(), entry[kAccountField].asString(), group,
                      entry[kGenericField].asString(), entry[kAccessibleField].asString(), entry[kDataField].asData()};
    if (entry[kClassField].isString()) {
      item.itemClass = entry[kClassField].asString();
      item.applicationTag = entry[kTagField].asData();
      item.keyType = entry[kKeyTypeField].asString();
    }
    item.accountIsData = entry[kAccountIsDataField].boolValue();
    item.genericIsData = entry[kGenericIsDataField].boolValue();
    items.push_back(std::move(item));
  }
  return items;
}

// The items (service, account) written or removed since a group's store was found damaged; sealed like
// the store, so no name is in the clear.
using ItemNames = std::set<std::pair<std::string, std::string>>;

bool writeLostNote(const keychain_cipher::Key& key, const std::string& group, const std::string& path,
                   const ItemNames& settled) {
  Array array;
  for (const auto& [service, account] : settled) array.emplace_back(Array{Value(service), Value(account)});
  auto plain = writePropertyList(Value(std::move(array)), PropertyListFormat::Binary);
  if (!plain) return false;
  auto sealed = keychain_cipher::seal(key, *plain, group + kLostContextSuffix);
  keychain_cipher::wipe(*plain);
  return sealed && files::writeAtomically(path + kLostSuffix, *sealed);
}

// Nothing when no damage was noted; a note that does not open settles nothing (every item counts lost).
// A note that is there but cannot be read now says nothing either way: `unreadable` is set.
std::optional<ItemNames> readLostNote(const keychain_cipher::Key& key, const std::string& group,
                                      const std::string& path, bool* unreadable) {
  Error error;
  auto sealed = files::read(path + kLostSuffix, &error);
  if (!sealed) {
    *unreadable = error.code != files::NSFileReadNoSuchFileError;
    return std::nullopt;
  }
  ItemNames settled;
  auto plain = keychain_cipher::open(key, *sealed, group + kLostContextSuffix);
  if (!plain) return settled;
  const Value names = parsePropertyList(*plain);
  keychain_cipher::wipe(*plain);
  if (!names.isArray()) return settled;
  for (const auto& pair : names.asArray()) {
    if (pair.isArray() && pair.asArray().size() == 2) {
      settled.emplace(pair.asArray()[0].asString(), pair.asArray()[1].asString());
    }
  }
  return settled;
}

// Keeps a store that does not open for a person to look at, out of the keychain's way, and notes that its
// items are lost, for every reader to learn (not only the one that met the damage). The note comes first:
// a store moved without it would read as a group that never had the items.
std::int32_t setAside(const keychain_cipher::Key& key, const std::string& group, const std::string& path) {
  if (!writeLostNote(key, group, path, {})) return errSecIO;
  ::rename(path.c_str(), (path + kDamagedSuffix).c_str());
  return errSecDecode;
}

std::mutex& processMutex() {
  static std::mutex m;
  return m;
}

// Holds the directory's lock file, so that processes sharing the keychain take turns. On a keychain
// that cannot be written (a read-only mount, a folder made immutable) the file opens for reading and the
// lock is shared: its items still read, and a write then fails as the file system does.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, files::kFileMode)) {
    int mode = LOCK_EX;
    if (fd_ < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      mode = LOCK_SH;
    }
    if (fd_ >= 0 && ::flock(fd_, mode) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

struct Keychain::Store {
  std::string group;
  std::string path;
  std::vector<KeychainItem> items;
  bool changed = false;
  // Since its store was found damaged: the items written or removed (nothing: no damage noted).
  std::optional<ItemNames> settledSinceDamage{};
  // The generic passwords this operation writes or removes, to settle in the note.
  ItemNames settling{};

  void settle(const KeychainItem& item) {
    if (item.itemClass == kSecClassGenericPassword) settling.emplace(item.service, item.account);
  }
};

Keychain Keychain::standard() {
  std::string group = Bundle::mainBundle()->bundleIdentifier();
  return Keychain(Container::keychainDirectory(), group.empty() ? kFallbackAccessGroup : group);
}

Keychain::Keychain(std::string directory, std::string defaultAccessGroup, std::string keyDirectory)
    : directory_(std::move(directory)),
      defaultAccessGroup_(std::move(defaultAccessGroup)),
      keyDirectory_(keyDirectory.empty() ? Container::keyDirectory() : std::move(keyDirectory)) {}

// Runs `body` over the stores of `accessGroup` (all groups when unset, the default first) and, when it
// answers success, seals back the stores it changed.
template <class F>
std::int32_t Keychain::withStores(const std::optional<std::string>& accessGroup, F&& body) const {
  std::lock_guard processLock(processMutex());
  if (!files::createDirectory(directory_, true)) return errSecIO;
  FileLock fileLock(directory_ + "/" + kLockFileName);
  if (!fileLock.held()) return errSecIO;
  auto found = keychain_key::keyFor(directory_, keyDirectory_);
  if (!found.key) return errSecIO;
  if (found.outcome == keychain_key::Outcome::Replaced) {
    // No store made under the lost key opens again.
    for (const auto& file : files::contentsOfDirectory(directory_).value_or(std::vector<std::string>{})) {
      if (file.ends_with(kStoreExtension)) {
        static_cast<void>(setAside(*found.key, groupForFileName(file), directory_ + "/" + file));
      }
    }
    return errSecDecode;
  }
  const auto& key = found.key;

  std::vector<std::string> groups{accessGroup.value_or(defaultAccessGroup_)};
  if (!accessGroup) {
    for (const auto& file : files::contentsOfDirectory(directory_).value_or(std::vector<std::string>{})) {
      if (!file.ends_with(kStoreExtension)) continue;
      std::string group = groupForFileName(file);
      if (group != defaultAccessGroup_) groups.push_back(std::move(group));
    }
  }

  std::vector<Store> stores;
  for (auto& group : groups) {
    Store store{group, directory_ + "/" + fileNameForGroup(group), {}, false};
    if (files::exists(store.path)) {
      auto sealed = files::read(store.path);
      if (!sealed) return errSecIO;
      auto plain = keychain_cipher::open(*key, *sealed, group);
      if (!plain) return setAside(*key, group, store.path);
      auto items = decode(parsePropertyList(*plain), group);
      keychain_cipher::wipe(*plain);
      if (!items) return setAside(*key, group, store.path);
      store.items = std::move(*items);
    }
    bool noteUnreadable = false;
    store.settledSinceDamage = readLostNote(*key, group, store.path, &noteUnreadable);
    if (noteUnreadable) return errSecIO;
    stores.push_back(std::move(store));
  }

  std::int32_t status = body(stores);
  // Only a removal settles an item it did not find.
  if (status != errSecSuccess && status != errSecItemNotFound) return status;
  for (const auto& store : stores) {
    if (!store.changed || status != errSecSuccess) continue;
    auto plain = writePropertyList(encode(store.items), PropertyListFormat::Binary);
    if (!plain) return errSecIO;
    auto sealed = keychain_cipher::seal(*key, *plain, store.group);
    keychain_cipher::wipe(*plain);
    if (!sealed || !files::writeAtomically(store.path, *sealed)) return errSecIO;
  }
  // Settled after the items landed: a note that cannot be written keeps them counted lost, the safe side.
  for (auto& store : stores) {
    if (!store.settledSinceDamage || store.settling.empty()) continue;
    const std::size_t before = store.settledSinceDamage->size();
    store.settledSinceDamage->insert(store.settling.begin(), store.settling.end());
    if (store.settledSinceDamage->size() != before) {
      static_cast<void>(writeLostNote(*key, store.group, store.path, *store.settledSinceDamage));
    }
  }
  return status;
}

std::int32_t Keychain::add(const KeychainAttributes& attributes, const Data& data) const {
  // An item bound to the passcode cannot exist on a device without one.
  if (attributes.accessible == std::optional<std::string>(kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly) &&
      !DeviceInfo::current().hasPasscode) {
    return errSecAuthFailed;
  }
  KeychainItem item{attributes.service.value_or(""),
                    attributes.account.value_or(""),
                    attributes.accessGroup.value_or(defaultAccessGroup_),
                    attributes.generic.value_or(""),
                    attributes.accessible.value_or(""),
                    data,
                    attributes.itemClass.value_or(kSecClassGenericPassword),
                    attributes.applicationTag.value_or(Data{}),
                    attributes.keyType.value_or(""),
                    attributes.accountIsData,
                    attributes.genericIsData};
  return withStores(item.accessGroup, [&](std::vector<Store>& stores) {
    auto& items = stores.front().items;
    if (std::any_of(items.begin(), items.end(),
                    [&](const KeychainItem& other) { return samePrimaryKey(other, item); })) {
      return errSecDuplicateItem;
    }
    items.push_back(item);
    stores.front().changed = true;
    stores.front().settle(item);
    return errSecSuccess;
  });
}

std::int32_t Keychain::copyMatching(const KeychainAttributes& query, KeychainItem* item) const {
  std::optional<KeychainItem> found;
  std::int32_t status = withStores(query.accessGroup, [&](std::vector<Store>& stores) {
    for (const auto& store : stores) {
      for (const auto& candidate : store.items) {
        if (matches(candidate, query)) {
          found = candidate;
          return errSecSuccess;
        }
      }
    }
    return errSecItemNotFound;
  });
  if (status == errSecSuccess && item) *item = std::move(*found);
  return status;
}

std::int32_t Keychain::update(const KeychainAttributes& query, const KeychainChanges& changes) const {
  if (changes.accessible == std::optional<std::string>(kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly) &&
      !DeviceInfo::current().hasPasscode) {
    return errSecAuthFailed;
  }
  return withStores(query.accessGroup, [&](std::vector<Store>& stores) {
    bool any = false;
    for (auto& store : stores) {
      for (auto& item : store.items) {
        if (!matches(item, query)) continue;
        any = store.changed = true;
        store.settle(item);
        if (changes.data) item.data = *changes.data;
        if (changes.service) item.service = *changes.service;
        if (changes.account) {
          item.account = *changes.account;
          item.accountIsData = false;
        }
        if (changes.generic) {
          item.generic = *changes.generic;
          item.genericIsData = false;
        }
        if (changes.accessible) item.accessible = *changes.accessible;
        store.settle(item);
      }
      for (size_t i = 0; i < store.items.size(); ++i) {
        for (size_t j = i + 1; j < store.items.size(); ++j) {
          if (samePrimaryKey(store.items[i], store.items[j])) return errSecDuplicateItem;
        }
      }
    }
    return any ? errSecSuccess : errSecItemNotFound;
  });
}

std::int32_t Keychain::remove(const KeychainAttributes& query) const {
  return withStores(query.accessGroup, [&](std::vector<Store>& stores) {
    size_t removed = 0;
    for (auto& store : stores) {
      size_t count = std::erase_if(store.items, [&](const KeychainItem& item) {
        if (!matches(item, query)) return false;
        store.settle(item);
        return true;
      });
      store.changed = count > 0;
      removed += count;
      // A named item removed is settled whether it was there or not: its reader has let it go.
      if (query.service && query.account && query.itemClass.value_or(kSecClassGenericPassword) == kSecClassGenericPassword &&
          (!query.accessGroup || *query.accessGroup == store.group)) {
        store.settling.emplace(*query.service, *query.account);
      }
    }
    return removed ? errSecSuccess : errSecItemNotFound;
  });
}

bool Keychain::lostToDamage(const KeychainAttributes& item) const {
  if (!item.service || !item.account || item.itemClass.value_or(kSecClassGenericPassword) != kSecClassGenericPassword) {
    return false;
  }
  const std::pair<std::string, std::string> name{*item.service, *item.account};
  const std::int32_t status = withStores(item.accessGroup, [&](std::vector<Store>& stores) {
    for (const auto& store : stores) {
      for (const auto& candidate : store.items) {
        if (matches(candidate, item)) return errSecItemNotFound;  // there: not lost
      }
    }
    for (const auto& store : stores) {
      if (store.settledSinceDamage && store.settledSinceDamage->count(name) == 0) return errSecSuccess;
    }
    return errSecItemNotFound;
  });
  // Found damaged just now, by this very look: lost as well.
  return status == errSecSuccess || status == errSecDecode;
}

}  // namespace platform
