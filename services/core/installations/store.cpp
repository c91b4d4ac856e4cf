/*
 * Runs the storage operations as promises, so that failures reach the caller as rejections. For
 * current records the marker in user defaults is the gate: a lookup checks it first and then reads
 * the keychain, while saving and removing change the keychain first and the marker only after that
 * has succeeded. Marker work goes through one serial queue per store. The legacy classes work on a
 * property list and the keychain directly. Queued work captures copies or shared pointers instead
 * of the calling object, so that object may be gone before the promise settles.
 */
#include "services/core/installations/store.h"

#include <openssl/sha.h>

#include <array>

#include "foundation/utilities/keychain_utils.h"
#include "platform/archive/keyed_archive.h"
#include "platform/foundation/format.h"
#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "services/core/installations/errors.h"

using promises::PRMPromise;
using utilities::UTLKeychainStorage;
using utilities::UTLKeychainUtils;
using utilities::UTLUserDefaults;

namespace services {
namespace {

constexpr const char* kDeleteFunction = "SecItemDelete";
constexpr const char* kTokenKey = "token";
constexpr const char* kDefaultTokenServiceFormat = "%@:%@";
// With sender ID "123" the service name becomes "123:*".
constexpr const char* kDefaultTokenScope = "*";
constexpr const char* kNoLegacyIdentifier = "No legacy instance identifier";
// Eight bytes encode to 12 Base64 characters, one of them padding, which leaves the 11 characters
// of a legacy identifier.
constexpr std::size_t kLegacyIdentifierBytes = 8;

std::shared_ptr<platform::DispatchQueue> utilityQueue() {
  return platform::DispatchQueue::global(platform::QueuePriority::Utility);
}

// Takes the characters without a terminating NUL; an extra byte would make it a different key tag.
platform::Data utf8(const std::string& text) { return platform::Data(text.begin(), text.end()); }

}  // namespace

// ---- ZAZAduzovevudoraStore ----

ZAZAduzovevudoraStore::ZAZAduzovevudoraStore(std::shared_ptr<UTLKeychainStorage> secureStorage,
                                             std::optional<std::string> accessGroup)
    : secureStorage_(std::move(secureStorage)),
      accessGroup_(std::move(accessGroup)),
      queue_(platform::DispatchQueue::serial(kQueueLabel)),
      userDefaults_(std::make_shared<UTLUserDefaults>(accessGroup_.value_or(kDefaultSuiteName))) {
  // Has to happen before the first lookup, which decodes records by these class names.
  // Constructing several stores is fine, since the registration runs once.
  ZAZAduzovevudoraRegisterArchiveClasses();
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraStore::installationForAppID(const std::string& appID,
                                                                       const std::string& appName) {
  std::string identifier = ZAZAduzovevudoraItem::identifierWithAppID(appID, appName);
  auto storage = secureStorage_;
  auto accessGroup = accessGroup_;
  // A missing marker rejects here and skips both steps below, so a keychain record without a
  // marker is never read.
  return installationExistsForAppID(appID, appName)
      ->then([storage, identifier, accessGroup](const platform::Value&) {
        // The value returned is itself a promise, so the next step waits for the keychain read and
        // receives the decoded object.
        return platform::Value(
            storage->getObjectForKey(identifier, ZAZAduzovevudoraStoredItem::kClassName, accessGroup));
      })
      ->then([appID, appName](const platform::Value& stored) -> platform::Value {
        auto record = stored.objectAs<ZAZAduzovevudoraStoredItem>();
        // A marker can exist without a usable record, for example when a removal deleted the
        // record but ended before clearing the marker. The caller then gets the same error as for
        // a missing marker.
        if (!record) return ZAZAduzovevudoraErrorUtil::installationItemNotFoundForAppID(appID, appName);
        auto item = std::make_shared<ZAZAduzovevudoraItem>(appID, appName);
        item->updateWithStoredItem(*record);
        return platform::Value(item);
      });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraStore::saveInstallation(const std::shared_ptr<ZAZAduzovevudoraItem>& item) {
  std::string identifier = item->identifier();
  auto defaults = userDefaults_;
  // The marker is set only once the keychain write has succeeded. In the opposite order, a failed
  // first save would leave a marker with no record behind it.
  return secureStorage_->setObject(platform::Value(item->storedItem()), identifier, accessGroup_)
      ->then(queue_, [defaults, identifier](const platform::Value&) {
        defaults->setBool(true, identifier);
        return platform::Value::null();
      });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraStore::removeInstallationForAppID(const std::string& appID,
                                                                             const std::string& appName) {
  std::string identifier = ZAZAduzovevudoraItem::identifierWithAppID(appID, appName);
  auto defaults = userDefaults_;
  // The record goes first. If its removal fails, the marker stays, so the installation can still
  // be found and removed again.
  return secureStorage_->removeObjectForKey(identifier, accessGroup_)
      ->then(queue_, [defaults, identifier](const platform::Value&) {
        defaults->removeObjectForKey(identifier);
        return platform::Value::null();
      });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraStore::installationExistsForAppID(const std::string& appID,
                                                                             const std::string& appName) {
  std::string identifier = ZAZAduzovevudoraItem::identifierWithAppID(appID, appName);
  auto defaults = userDefaults_;
  return PRMPromise::do_(queue_, [defaults, identifier, appID, appName]() -> platform::Value {
    // Only the presence of an entry counts, not its value. The keychain is not consulted, so
    // success means that a marker exists, not that the record can be read.
    if (defaults->objectForKey(identifier).isNil()) {
      return ZAZAduzovevudoraErrorUtil::installationItemNotFoundForAppID(appID, appName);
    }
    return platform::Value::null();
  });
}

// Changes the marker alone and leaves the keychain record as it is. The identifier must be the
// joined form that identifierWithAppID returns, or the lookups will not see the marker.
std::shared_ptr<PRMPromise> ZAZAduzovevudoraStore::setInstallationExists(bool exists, const std::string& identifier) {
  auto defaults = userDefaults_;
  return PRMPromise::do_(queue_, [defaults, identifier, exists] {
    if (exists) {
      defaults->setBool(true, identifier);
    } else {
      // Storing false would not do, because installationExistsForAppID accepts any entry that is
      // not nil.
      defaults->removeObjectForKey(identifier);
    }
    return platform::Value::null();
  });
}

// ---- ZAZAduzovevudoraIIDStore ----

ZAZAduzovevudoraIIDStore::ZAZAduzovevudoraIIDStore()
    : ZAZAduzovevudoraIIDStore(platform::Keychain::standard(), platform::Bundle::mainBundle()->bundleIdentifier(),
                               platform::Container::applicationSupportDirectory() + "/" + kPlistFolder + "/" +
                                   kPlistName) {}

ZAZAduzovevudoraIIDStore::ZAZAduzovevudoraIIDStore(platform::Keychain keychain, std::string bundleIdentifier,
                                                   std::string plistPath)
    : keychain_(std::move(keychain)), bundleIdentifier_(std::move(bundleIdentifier)), plistPath_(std::move(plistPath)) {}

// Lookup and deletion share this query, so a key found under a tag is matched by the same
// attributes when it is deleted.
platform::KeychainAttributes ZAZAduzovevudoraIIDStore::keyPairQueryWithTag(const std::string& tag) const {
  platform::KeychainAttributes query;
  query.itemClass = platform::kSecClassKey;
  query.keyType = platform::kSecAttrKeyTypeRSA;
  query.applicationTag = utf8(tag);
  return query;
}

bool ZAZAduzovevudoraIIDStore::hasPlistIIDFlag() const {
  auto bytes = platform::files::read(plistPath_);
  // An unreadable file counts as having no flag, and so does content that is not a dictionary.
  // Only the presence of the key is tested, not the value under it.
  if (!bytes) return false;
  platform::Value plist = platform::parsePropertyList(*bytes);
  return plist.isDictionary() && plist.asDictionary().contains(kFlagKey);
}

std::optional<platform::Data> ZAZAduzovevudoraIIDStore::IIDPublicKeyData() const {
  // Without a bundle identifier no legacy tag can be formed.
  if (bundleIdentifier_.empty()) return std::nullopt;
  platform::KeychainItem item;
  // Any status other than success is treated as no key, so existingIID cannot tell a keychain
  // failure from a missing key.
  if (keychain_.copyMatching(keyPairQueryWithTag(kPublicTagPrefix + bundleIdentifier_), &item) !=
      platform::errSecSuccess) {
    return std::nullopt;
  }
  return item.data;
}

std::string ZAZAduzovevudoraIIDStore::IIDWithPublicKeyData(const platform::Data& data) {
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(data.data(), data.size(), digest.data());
  // Forces the high four bits to 0111 and keeps the low four: 0xA5 becomes 0x75, and the text then
  // starts with "d". Generated FIDs carry the same prefix, but there it is an added byte, while
  // here it replaces four bits of the digest.
  digest[0] = static_cast<std::uint8_t>(0x70 | (digest[0] & 0x0F));
  std::string text = ZAZAduzovevudoraItem::base64URLEncodedStringWithData(digest.data(), kLegacyIdentifierBytes);
  std::erase(text, '=');
  return text;
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIIDStore::existingIID() {
  // The queued work holds its own copy of this store, because the private methods it calls need
  // the keychain, the bundle identifier and the path.
  auto self = std::make_shared<ZAZAduzovevudoraIIDStore>(*this);
  return PRMPromise::do_(utilityQueue(),
                         [self]() -> platform::Value {
                           // The flag is checked before the keychain, so a key pair left behind
                           // without its flag does not count as a legacy identifier.
                           if (!self->hasPlistIIDFlag()) {
                             return ZAZAduzovevudoraErrorUtil::installationsErrorWithCode(
                                 ZAZAduzovevudoraErrorCodeUnknown, std::string(kNoLegacyIdentifier), nullptr);
                           }
                           auto key = self->IIDPublicKeyData();
                           if (!key) {
                             return ZAZAduzovevudoraErrorUtil::installationsErrorWithCode(
                                 ZAZAduzovevudoraErrorCodeUnknown, std::string(kNoLegacyIdentifier), nullptr);
                           }
                           return platform::Value(IIDWithPublicKeyData(*key));
                         })
      ->validate([](const platform::Value& value) { return value.isString() && !value.asString().empty(); });
}

std::optional<platform::Error> ZAZAduzovevudoraIIDStore::deleteIIDFlagFromPlist() const {
  // No file means there is no flag to delete, which counts as success. A file that exists but
  // cannot be read is a failure.
  if (!platform::files::exists(plistPath_)) return std::nullopt;
  platform::Error error;
  auto bytes = platform::files::read(plistPath_, &error);
  if (!bytes) return error;
  platform::Value plist = platform::parsePropertyList(*bytes, &error);
  if (!plist.isDictionary()) return error;
  // Works on the whole dictionary so that the other entries are written back along with the
  // change. The output is XML, whatever format was read.
  platform::Dictionary dictionary = plist.asDictionary();
  dictionary.remove(kFlagKey);
  auto written = platform::writePropertyList(platform::Value(std::move(dictionary)), platform::PropertyListFormat::XML,
                                             &error);
  if (!written || !platform::files::writeAtomically(plistPath_, *written, &error)) return error;
  return std::nullopt;
}

std::optional<platform::Error> ZAZAduzovevudoraIIDStore::deleteKeychainKeyWithTagPrefix(
    const std::string& prefix) const {
  if (bundleIdentifier_.empty()) return std::nullopt;
  std::int32_t status = keychain_.remove(keyPairQueryWithTag(prefix + bundleIdentifier_));
  // An item that is already gone counts as deleted, so a deletion repeated after a partial failure
  // does not stop here.
  if (status == platform::errSecSuccess || status == platform::errSecItemNotFound) return std::nullopt;
  return ZAZAduzovevudoraErrorUtil::keychainErrorWithFunction(kDeleteFunction, status);
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIIDStore::deleteExistingIID() {
  auto self = std::make_shared<ZAZAduzovevudoraIIDStore>(*this);
  return PRMPromise::do_(utilityQueue(), [self]() -> platform::Value {
    // The flag goes first: once it is removed, existingIID reports no identifier even if deleting
    // a key fails afterwards. The first error ends the sequence and leaves the later items in
    // place.
    if (auto error = self->deleteIIDFlagFromPlist()) return *error;
    if (auto error = self->deleteKeychainKeyWithTagPrefix(kPublicTagPrefix)) return *error;
    if (auto error = self->deleteKeychainKeyWithTagPrefix(kPrivateTagPrefix)) return *error;
    return platform::Value::null();
  });
}

// ---- ZAZAduzovevudoraIIDTokenStore ----

std::shared_ptr<platform::SecureCoding> ZAZAduzovevudoraIIDTokenInfo::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto info = std::make_shared<ZAZAduzovevudoraIIDTokenInfo>();
  platform::Value token = coder.decodeObjectOfClass(platform::kArchiveClassString, kTokenKey);
  // Anything but a string leaves the token unset, which existingIIDDefaultToken reports as
  // corrupted data.
  if (token.isString()) info->token = token.asString();
  return info;
}

ZAZAduzovevudoraIIDTokenStore::ZAZAduzovevudoraIIDTokenStore(std::string ZCMSenderID)
    : ZAZAduzovevudoraIIDTokenStore(std::move(ZCMSenderID), platform::Bundle::mainBundle()->bundleIdentifier()) {}

ZAZAduzovevudoraIIDTokenStore::ZAZAduzovevudoraIIDTokenStore(std::string ZCMSenderID, std::string bundleIdentifier)
    : ZCMSenderID_(std::move(ZCMSenderID)), bundleIdentifier_(std::move(bundleIdentifier)) {
  // The other constructor delegates to this one, so the class is registered whichever of the two
  // is used, and before existingIIDDefaultToken can decode an archive.
  static std::once_flag once;
  std::call_once(once, [] {
    platform::registerArchiveClass(ZAZAduzovevudoraIIDTokenInfo::kClassName, &ZAZAduzovevudoraIIDTokenInfo::initWithCoder);
  });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIIDTokenStore::existingIIDDefaultToken() {
  platform::KeychainAttributes query;
  query.generic = kGenericAttribute;
  // Without a bundle identifier the account is left unset instead of being matched against an
  // empty string.
  if (!bundleIdentifier_.empty()) query.account = bundleIdentifier_;
  query.service = platform::format(kDefaultTokenServiceFormat, ZCMSenderID_, kDefaultTokenScope);
  return PRMPromise::do_(utilityQueue(), [query]() -> platform::Value {
    std::optional<platform::Error> error;
    auto data = UTLKeychainUtils::getItemWithQuery(query, &error);
    // A reported error is passed on unchanged, while neither error nor data becomes the
    // corrupted-data error.
    if (error) return *error;
    if (!data) return ZAZAduzovevudoraErrorUtil::corruptedIIDTokenData();
    platform::Error archiveError;
    auto unarchiver = platform::KeyedUnarchiver::forReadingFromData(*data, &archiveError);
    if (!unarchiver) return archiveError;
    // The archive refers to the class by its legacy name. This maps it to the local class and has
    // to come before decoding, which accepts only the local name.
    unarchiver->setClass(ZAZAduzovevudoraIIDTokenInfo::kClassName, ZAZAduzovevudoraIIDTokenInfo::kArchivedClassName);
    auto info = unarchiver->decodeTopLevelObjectOfClasses({ZAZAduzovevudoraIIDTokenInfo::kClassName}, &archiveError)
                    .objectAs<ZAZAduzovevudoraIIDTokenInfo>();
    // Covers an object of the wrong type as well as an absent or empty token, so a fulfilled
    // promise carries a non-empty string.
    if (!info || !info->token || info->token->empty()) return ZAZAduzovevudoraErrorUtil::corruptedIIDTokenData();
    return platform::Value(*info->token);
  });
}

}  // namespace services
