/*
 * Stores text values as generic password items, keyed by an identifier and an app ID. The
 * operations share one search query, and an empty identifier or app ID yields no query, which ends
 * them before the keychain is touched. Reading a value first gives an item with raw-data
 * attributes its chance to be rewritten; writing reads the current value, so it passes through the
 * same step. Keychain errors reach callers only as an empty optional or false, or not at all.
 */
#include "analytics/support/keychain_wrapper.h"

#include <mutex>

namespace analytics {
namespace {

platform::Data bytesOf(const std::string& text) { return platform::Data(text.begin(), text.end()); }

}  // namespace

std::optional<platform::KeychainAttributes> MSRKeychainWrapper::searchDirectoryForIdentifier(
    const std::string& identifier, const std::string& appID) {
  if (identifier.empty() || appID.empty()) return std::nullopt;
  platform::KeychainAttributes query;
  query.itemClass = platform::kSecClassGenericPassword;
  query.service = appID;
  query.generic = identifier;
  query.account = identifier;
  return query;
}

std::optional<platform::Data> MSRKeychainWrapper::keychainDataWithIdentifier(const std::string& identifier,
                                                                             const std::string& appID) {
  std::optional<platform::KeychainAttributes> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return std::nullopt;
  platform::KeychainItem item;
  if (platform::Keychain::standard().copyMatching(*query, &item) != platform::errSecSuccess) return std::nullopt;
  return item.data;
}

std::optional<std::string> MSRKeychainWrapper::keychainValueWithIdentifier(const std::string& identifier,
                                                                           const std::string& appID) {
  // Older items are rewritten once per process, for the first identifier asked for.
  static std::once_flag migrated;
  // Threads that arrive during the rewrite wait here until it ends, so the read below does not
  // overlap with it.
  std::call_once(migrated, [&] { migrateKeychainDataToStringWithIdentifier(identifier, appID); });
  std::optional<platform::Data> data = keychainDataWithIdentifier(identifier, appID);
  if (!data || data->empty()) return std::nullopt;
  return std::string(data->begin(), data->end());
}

bool MSRKeychainWrapper::upsertKeychainValue(const platform::Value& value, const std::string& identifier,
                                             const std::string& appID) {
  // Empty strings are refused because the read side treats empty data as no value.
  if (!value.isString() || value.asString().empty()) return false;
  std::optional<platform::KeychainAttributes> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return false;
  const platform::Data data = bytesOf(value.asString());
  query->accessible = platform::kSecAttrAccessibleAlwaysThisDeviceOnly;
  const platform::Keychain keychain = platform::Keychain::standard();
  // The read chooses between update and add, since the keychain refuses to add an item that
  // already exists. It builds its own query, without the accessibility attribute set above.
  std::optional<std::string> current = keychainValueWithIdentifier(identifier, appID);
  std::int32_t status;
  if (current && !current->empty()) {
    // The matching query keeps the accessibility attribute, so only an item written this way is changed.
    status = keychain.update(*query, {.data = data});
  } else {
    status = keychain.add(*query, data);
  }
  return status == platform::errSecSuccess;
}

void MSRKeychainWrapper::deleteKeychainValueWithIdentifier(const std::string& identifier, const std::string& appID) {
  std::optional<platform::KeychainAttributes> query = searchDirectoryForIdentifier(identifier, appID);
  // The result is dropped, so a missing item and a failed removal look the same to the caller.
  if (query) (void)platform::Keychain::standard().remove(*query);
}

bool MSRKeychainWrapper::isMigrationNeededForIdentifier(const std::string& identifier, const std::string& appID) {
  std::optional<platform::KeychainAttributes> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return false;
  platform::KeychainItem item;
  if (platform::Keychain::standard().copyMatching(*query, &item) != platform::errSecSuccess) return false;
  // One attribute held as raw data is enough to call for a rewrite. A missing item or a failed
  // read has already returned false.
  return item.accountIsData || item.genericIsData;
}

void MSRKeychainWrapper::migrateKeychainDataToStringWithIdentifier(const std::string& identifier,
                                                                   const std::string& appID) {
  if (!isMigrationNeededForIdentifier(identifier, appID)) return;
  std::optional<platform::Data> data = keychainDataWithIdentifier(identifier, appID);
  if (!data || data->empty()) return;
  // This query cannot be empty: isMigrationNeededForIdentifier built the same one from the same
  // arguments before it returned true. The update names only the account and generic attributes,
  // now as strings, and not the item's data.
  std::optional<platform::KeychainAttributes> query = searchDirectoryForIdentifier(identifier, appID);
  // Failures leave the item as it was; the next process tries again.
  (void)platform::Keychain::standard().update(*query, {.account = identifier, .generic = identifier});
}

}  // namespace analytics
