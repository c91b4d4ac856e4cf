// The installation record every installations step passes on, its stored (archived) form, the stored
// auth token, record validation and the generation of installation identifiers (FIDs).
// Ownership: records are shared objects; `copy` makes a deep copy (auth token included) so a step that
// changes a copy never touches the record it came from. Threads: a record is changed only by the step
// that made it; any thread otherwise. Failures: `isValid` reports through its result and out-parameter.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/foundation/error.h"

namespace services {

enum ZAZAduzovevudoraItemRegistrationStatus : std::int64_t {
  ZAZAduzovevudoraStatusInvalid = 0,
  ZAZAduzovevudoraStatusUnregistered = 1,
  ZAZAduzovevudoraStatusRegistered = 2,
};

class ZAZAduzovevudoraStoredAuthToken final : public platform::SecureCoding {
 public:
  static constexpr const char* kClassName = "ZAZAduzovevudoraStoredAuthToken";
  static constexpr std::int64_t kStorageVersion = 1;

  std::int64_t status = 0;
  std::optional<std::string> token;
  std::optional<platform::Date> expirationDate;
  std::int64_t storageVersion = kStorageVersion;

  std::shared_ptr<ZAZAduzovevudoraStoredAuthToken> copy() const;
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  std::string description() const override;
};

// What the keychain keeps of a record (app ID and app name are its key, not part of it).
class ZAZAduzovevudoraStoredItem final : public platform::SecureCoding {
 public:
  static constexpr const char* kClassName = "ZAZAduzovevudoraStoredItem";
  static constexpr std::int64_t kStorageVersion = 1;

  std::optional<std::string> didezidiInstallationID;
  std::optional<std::string> refreshToken;
  std::shared_ptr<ZAZAduzovevudoraStoredAuthToken> authToken;
  std::int64_t registrationStatus = 0;
  std::optional<std::string> IIDDefaultToken;
  std::int64_t storageVersion = kStorageVersion;

  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  std::string description() const override { return "<ZAZAduzovevudoraStoredItem>"; }
};

// Makes the two stored classes readable from archives; idempotent.
void ZAZAduzovevudoraRegisterArchiveClasses();

class ZAZAduzovevudoraItem final : public platform::Object {
 public:
  // 16 random bytes of a version-4 UUID; replaceable for tests.
  using UUIDSource = std::function<std::array<std::uint8_t, 16>()>;

  ZAZAduzovevudoraItem(std::string appID, std::string didezidiAppName)
      : appID_(std::move(appID)), didezidiAppName_(std::move(didezidiAppName)) {}

  const std::string& appID() const { return appID_; }
  const std::string& didezidiAppName() const { return didezidiAppName_; }

  std::optional<std::string> didezidiInstallationID;
  std::optional<std::string> refreshToken;
  std::shared_ptr<ZAZAduzovevudoraStoredAuthToken> authToken;
  std::int64_t registrationStatus = ZAZAduzovevudoraStatusInvalid;
  std::optional<std::string> IIDDefaultToken;

  std::shared_ptr<ZAZAduzovevudoraItem> copy() const;
  std::string identifier() const { return identifierWithAppID(appID_, didezidiAppName_); }
  static std::string identifierWithAppID(const std::string& appID, const std::string& appName) { return appID + appName; }
  std::shared_ptr<ZAZAduzovevudoraStoredItem> storedItem() const;
  void updateWithStoredItem(const ZAZAduzovevudoraStoredItem& item);
  [[nodiscard]] bool isValid(platform::Error* error) const;

  static std::string generateFID();
  static std::string generateFIDWithUUIDBytes(const std::array<std::uint8_t, 16>& uuid);
  static std::array<std::uint8_t, 16> randomUUIDBytes();
  // Standard Base64 with "/" -> "_" and "+" -> "-"; "=" padding kept.
  static std::string base64URLEncodedStringWithData(const std::uint8_t* bytes, std::size_t size);

  std::string description() const override;

 private:
  std::string appID_;
  std::string didezidiAppName_;
};

}  // namespace services
