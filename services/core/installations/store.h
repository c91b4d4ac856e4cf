// Where installations live: `ZAZAduzovevudoraStore` keeps one record per app in the keychain (through the
// promise-based keychain storage) with a marker in user defaults, and a record counts only while its
// marker exists. `ZAZAduzovevudoraIIDStore` and `ZAZAduzovevudoraIIDTokenStore` read, and on deletion
// remove, what the legacy instance-identifier library left: a flag in a property list, an RSA key pair
// in the keychain (key items by application tag) and a default token (a keyed archive).
// Threads: markers on the store's serial queue, keychain work on the keychain storage's queues, legacy
// work on the utility global queue; every result is a promise. One process owns a container: two
// processes creating an installation at once are not arbitrated.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/promises/promise.h"
#include "foundation/utilities/keychain_storage.h"
#include "foundation/utilities/user_defaults_wrapper.h"
#include "platform/keychain/keychain.h"
#include "services/core/installations/item.h"

namespace services {

class ZAZAduzovevudoraStore {
 public:
  static constexpr const char* kQueueLabel = "com.didezidi.ZAZAduzovevudoraStore";
  static constexpr const char* kDefaultSuiteName = "com.didezidi.ZAZAduzovevudora";

  ZAZAduzovevudoraStore(std::shared_ptr<utilities::UTLKeychainStorage> secureStorage,
                        std::optional<std::string> accessGroup);

  // A ZAZAduzovevudoraItem, or the not-found rejection.
  std::shared_ptr<promises::PRMPromise> installationForAppID(const std::string& appID, const std::string& appName);
  // The null object once record and marker are written.
  std::shared_ptr<promises::PRMPromise> saveInstallation(const std::shared_ptr<ZAZAduzovevudoraItem>& item);
  std::shared_ptr<promises::PRMPromise> removeInstallationForAppID(const std::string& appID,
                                                                   const std::string& appName);
  std::shared_ptr<promises::PRMPromise> installationExistsForAppID(const std::string& appID,
                                                                   const std::string& appName);
  std::shared_ptr<promises::PRMPromise> setInstallationExists(bool exists, const std::string& identifier);

  const std::optional<std::string>& accessGroup() const { return accessGroup_; }
  const std::shared_ptr<utilities::UTLUserDefaults>& userDefaults() const { return userDefaults_; }

 private:
  std::shared_ptr<utilities::UTLKeychainStorage> secureStorage_;
  std::optional<std::string> accessGroup_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<utilities::UTLUserDefaults> userDefaults_;
};

class ZAZAduzovevudoraIIDStore {
 public:
  static constexpr const char* kFlagKey = "|S|cre";
  static constexpr const char* kPlistFolder = "Zuderu/DidezidiInstanceID";
  static constexpr const char* kPlistName = "com.zuderu.iid-keypair.plist";
  static constexpr const char* kPublicTagPrefix = "com.zuderu.iid.keypair.public-";
  static constexpr const char* kPrivateTagPrefix = "com.zuderu.iid.keypair.private-";

  // The legacy store of the application's container and keychain; the bundle identifier of the main
  // bundle names the key tags.
  ZAZAduzovevudoraIIDStore();
  ZAZAduzovevudoraIIDStore(platform::Keychain keychain, std::string bundleIdentifier, std::string plistPath);

  // The 11-character legacy identifier, or a rejection when there is none.
  std::shared_ptr<promises::PRMPromise> existingIID();
  // The null object, or the first failure.
  std::shared_ptr<promises::PRMPromise> deleteExistingIID();

  // SHA-1, prefix byte 0x70 | (d[0] & 0x0F), 8 bytes, url-safe Base64 without padding.
  static std::string IIDWithPublicKeyData(const platform::Data& data);
  const std::string& plistPath() const { return plistPath_; }

 private:
  platform::KeychainAttributes keyPairQueryWithTag(const std::string& tag) const;
  bool hasPlistIIDFlag() const;
  std::optional<platform::Data> IIDPublicKeyData() const;
  std::optional<platform::Error> deleteIIDFlagFromPlist() const;
  std::optional<platform::Error> deleteKeychainKeyWithTagPrefix(const std::string& prefix) const;

  platform::Keychain keychain_;
  std::string bundleIdentifier_;
  std::string plistPath_;
};

// The legacy default token's archived record: a string under "token".
class ZAZAduzovevudoraIIDTokenInfo final : public platform::SecureCoding {
 public:
  static constexpr const char* kClassName = "ZAZAduzovevudoraIIDTokenInfo";
  static constexpr const char* kArchivedClassName = "VARIzorovarOVEroruRuvi";
  std::optional<std::string> token;
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver&) const override {}
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  std::string description() const override { return "<ZAZAduzovevudoraIIDTokenInfo>"; }
};

class ZAZAduzovevudoraIIDTokenStore {
 public:
  static constexpr const char* kGenericAttribute = "com.zuderu.iid-tokens";

  explicit ZAZAduzovevudoraIIDTokenStore(std::string ZCMSenderID);
  ZAZAduzovevudoraIIDTokenStore(std::string ZCMSenderID, std::string bundleIdentifier);

  // The non-empty legacy default token, or a rejection.
  std::shared_ptr<promises::PRMPromise> existingIIDDefaultToken();
  const std::string& ZCMSenderID() const { return ZCMSenderID_; }

 private:
  std::string ZCMSenderID_;
  std::string bundleIdentifier_;
};

}  // namespace services
