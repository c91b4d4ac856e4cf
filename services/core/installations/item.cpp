/*
 * Converts an installation record between its working form and the archived form kept in the
 * keychain, checks it, and generates new identifiers. On the way out, storedItem() gathers the
 * fields and encodeWithCoder writes them under fixed keys. On the way in, the static initWithCoder
 * functions rebuild the objects and updateWithStoredItem copies them into a record that already
 * has its app ID and name. The archive classes have to be registered before an archive is read.
 * Identifier generation is a separate path: random UUID bytes, a prefix byte, then url-safe Base64
 * cut to a fixed length.
 */
#include "services/core/installations/item.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <mutex>
#include <vector>

#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "services/core/app/logger.h"
#include "services/core/installations/errors.h"

namespace services {
namespace {

// These keys are part of the stored format. Encoder and decoder must agree on them, and after a
// rename the field would no longer be found in records already saved.
constexpr const char* kFIDKey = "didezidiInstallationID";
constexpr const char* kRefreshTokenKey = "refreshToken";
constexpr const char* kAuthTokenKey = "authToken";
constexpr const char* kRegistrationStatusKey = "registrationStatus";
constexpr const char* kIIDDefaultTokenKey = "IIDDefaultToken";
constexpr const char* kStorageVersionKey = "storageVersion";
constexpr const char* kStatusKey = "status";
constexpr const char* kTokenKey = "token";
constexpr const char* kExpirationDateKey = "expirationDate";

constexpr const char* kItemNewerVersionCode = "I-FIS003000";
constexpr const char* kItemNewerVersionFormat =
    "ZAZAduzovevudoraStoredItem was encoded by a newer coder version %ld. Current coder version is %ld. Some "
    "installation data may be lost.";
constexpr const char* kTokenNewerVersionCode = "I-FIS004000";
constexpr const char* kTokenNewerVersionFormat =
    "ZAZAduzovevudoraStoredAuthToken was encoded by a newer coder version %ld. Current coder version is %ld. Some auth "
    "token data may be lost.";

constexpr const char* kValidationFormat = "ZAZAduzovevudoraItem validation errors: %@";
constexpr const char* kEmptyAppID = "`appID` must not be empty";
constexpr const char* kEmptyAppName = "`didezidiAppName` must not be empty";
constexpr const char* kEmptyFID = "`didezidiInstallationID` must not be empty";
constexpr const char* kInvalidStatus = "invalid `registrationStatus`";
constexpr const char* kNoRefreshToken = "registered installation must have non-empty `refreshToken`";
constexpr const char* kNoAuthToken = "registered installation must have non-empty `authToken.token`";
constexpr const char* kNoExpiration = "registered installation must have non-empty `authToken.expirationDate`";

// 17 bytes encode to 24 Base64 characters, the last of them padding. 22 characters carry 132 of
// the 136 bits, so the padding and the final four bits fall away.
constexpr std::size_t kFIDLength = 22;

// A value that is not a string becomes nullopt instead of an error, so a damaged field costs only
// that field. An empty string stays an empty string, which is why empty() tests for both.
std::optional<std::string> optionalString(const platform::Value& value) {
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

bool empty(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

// Fields are copied by hand, so a new one needs a line here. storageVersion is not copied and
// starts at its default, the current version.
std::shared_ptr<ZAZAduzovevudoraStoredAuthToken> ZAZAduzovevudoraStoredAuthToken::copy() const {
  auto other = std::make_shared<ZAZAduzovevudoraStoredAuthToken>();
  other->status = status;
  other->token = token;
  other->expirationDate = expirationDate;
  return other;
}

void ZAZAduzovevudoraStoredAuthToken::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeInt64(status, kStatusKey);
  coder.encodeObject(platform::Value(token), kTokenKey);
  coder.encodeObject(expirationDate ? platform::Value(*expirationDate) : platform::Value(), kExpirationDateKey);
  // Writes the class constant, not the storageVersion member, so the archive names the format this
  // code produces.
  coder.encodeInt64(kStorageVersion, kStorageVersionKey);
}

std::shared_ptr<platform::SecureCoding> ZAZAduzovevudoraStoredAuthToken::initWithCoder(
    platform::KeyedUnarchiver& coder) {
  auto token = std::make_shared<ZAZAduzovevudoraStoredAuthToken>();
  std::int64_t version = coder.decodeInt64ForKey(kStorageVersionKey);
  // A newer version is only logged, and decoding goes on with the keys known here. With
  // kStorageVersion at 1, a stored 2 warns and a stored 1 passes silently.
  if (version > kStorageVersion) {
    DZLogWarningMessage(kZAZAduzovevudoraService, kTokenNewerVersionCode, kTokenNewerVersionFormat,
                        static_cast<long>(version), static_cast<long>(kStorageVersion));
  }
  token->status = coder.decodeInt64ForKey(kStatusKey);
  token->token = optionalString(coder.decodeObjectOfClass(platform::kArchiveClassString, kTokenKey));
  platform::Value date = coder.decodeObjectOfClass(platform::kArchiveClassDate, kExpirationDateKey);
  // Without a date the member stays unset, and isValid then refuses a registered record that holds
  // this token.
  if (date.isDate()) token->expirationDate = date.asDate();
  return token;
}

std::string ZAZAduzovevudoraStoredAuthToken::description() const {
  // The token is a credential: never part of a description.
  return platform::format("<ZAZAduzovevudoraStoredAuthToken status %ld>", static_cast<long>(status));
}

void ZAZAduzovevudoraStoredItem::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(platform::Value(didezidiInstallationID), kFIDKey);
  coder.encodeObject(platform::Value(refreshToken), kRefreshTokenKey);
  // The token is archived as a nested object with its own keys and version number.
  coder.encodeObject(authToken ? platform::Value(authToken) : platform::Value(), kAuthTokenKey);
  coder.encodeInt64(registrationStatus, kRegistrationStatusKey);
  coder.encodeObject(platform::Value(IIDDefaultToken), kIIDDefaultTokenKey);
  coder.encodeInt64(kStorageVersion, kStorageVersionKey);
}

std::shared_ptr<platform::SecureCoding> ZAZAduzovevudoraStoredItem::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto item = std::make_shared<ZAZAduzovevudoraStoredItem>();
  std::int64_t version = coder.decodeInt64ForKey(kStorageVersionKey);
  if (version > kStorageVersion) {
    DZLogWarningMessage(kZAZAduzovevudoraService, kItemNewerVersionCode, kItemNewerVersionFormat,
                        static_cast<long>(version), static_cast<long>(kStorageVersion));
  }
  item->didezidiInstallationID = optionalString(coder.decodeObjectOfClass(platform::kArchiveClassString, kFIDKey));
  item->refreshToken = optionalString(coder.decodeObjectOfClass(platform::kArchiveClassString, kRefreshTokenKey));
  // The nested token is requested by its own class name, so that name has to be registered as well
  // as the item's.
  item->authToken =
      coder.decodeObjectOfClass<ZAZAduzovevudoraStoredAuthToken>(ZAZAduzovevudoraStoredAuthToken::kClassName,
                                                                 kAuthTokenKey);
  item->registrationStatus = coder.decodeInt64ForKey(kRegistrationStatusKey);
  item->IIDDefaultToken =
      optionalString(coder.decodeObjectOfClass(platform::kArchiveClassString, kIIDDefaultTokenKey));
  return item;
}

void ZAZAduzovevudoraRegisterArchiveClasses() {
  // call_once allows calls from several threads: a second caller waits until the first
  // registration is complete, then skips it.
  static std::once_flag once;
  std::call_once(once, [] {
    platform::registerArchiveClass(ZAZAduzovevudoraStoredItem::kClassName, &ZAZAduzovevudoraStoredItem::initWithCoder);
    platform::registerArchiveClass(ZAZAduzovevudoraStoredAuthToken::kClassName,
                                   &ZAZAduzovevudoraStoredAuthToken::initWithCoder);
  });
}

std::shared_ptr<ZAZAduzovevudoraItem> ZAZAduzovevudoraItem::copy() const {
  auto other = std::make_shared<ZAZAduzovevudoraItem>(appID_, didezidiAppName_);
  other->didezidiInstallationID = didezidiInstallationID;
  other->refreshToken = refreshToken;
  other->authToken = authToken ? authToken->copy() : nullptr;
  other->registrationStatus = registrationStatus;
  other->IIDDefaultToken = IIDDefaultToken;
  return other;
}

std::shared_ptr<ZAZAduzovevudoraStoredItem> ZAZAduzovevudoraItem::storedItem() const {
  auto stored = std::make_shared<ZAZAduzovevudoraStoredItem>();
  stored->didezidiInstallationID = didezidiInstallationID;
  stored->refreshToken = refreshToken;
  // Unlike copy(), this shares the token object with the record, so a change to the token before
  // encoding shows up in the archive.
  stored->authToken = authToken;
  stored->registrationStatus = registrationStatus;
  stored->IIDDefaultToken = IIDDefaultToken;
  return stored;
}

// Overwrites all five stored fields, absent values included, so none of them keeps its previous
// content. The token object is shared with the stored item afterwards.
void ZAZAduzovevudoraItem::updateWithStoredItem(const ZAZAduzovevudoraStoredItem& item) {
  didezidiInstallationID = item.didezidiInstallationID;
  refreshToken = item.refreshToken;
  authToken = item.authToken;
  registrationStatus = item.registrationStatus;
  IIDDefaultToken = item.IIDDefaultToken;
}

bool ZAZAduzovevudoraItem::isValid(platform::Error* error) const {
  // Problems are collected instead of stopping at the first, so one error lists them all. A
  // registered record without an auth token adds two: one for the token, one for its date.
  std::vector<std::string> problems;
  if (appID_.empty()) problems.emplace_back(kEmptyAppID);
  if (didezidiAppName_.empty()) problems.emplace_back(kEmptyAppName);
  if (empty(didezidiInstallationID)) problems.emplace_back(kEmptyFID);
  if (registrationStatus == ZAZAduzovevudoraStatusInvalid) problems.emplace_back(kInvalidStatus);
  // An unregistered record (status 1) passes with just app ID, app name and FID. For a registered
  // one the expiration date must exist, but whether it has passed is not checked here.
  if (registrationStatus == ZAZAduzovevudoraStatusRegistered) {
    if (empty(refreshToken)) problems.emplace_back(kNoRefreshToken);
    if (!authToken || empty(authToken->token)) problems.emplace_back(kNoAuthToken);
    if (!authToken || !authToken->expirationDate) problems.emplace_back(kNoExpiration);
  }
  if (problems.empty()) return true;
  // A caller that passes null gets only the result.
  if (error) {
    std::string joined;
    for (const auto& problem : problems) joined += (joined.empty() ? "" : ", ") + problem;
    *error = ZAZAduzovevudoraErrorUtil::installationsErrorWithCode(ZAZAduzovevudoraErrorCodeUnknown,
                                                                   platform::format(kValidationFormat, joined), nullptr);
  }
  return false;
}

std::array<std::uint8_t, 16> ZAZAduzovevudoraItem::randomUUIDBytes() {
  std::array<std::uint8_t, 16> bytes{};
  // RAND_bytes returns 1 only on success. Going on after a failure could leave the array
  // zero-filled and give the same FID each time.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    platform::raise("RuntimeException", "no random bytes for a UUID");
  }
  // These two steps fix six bits and leave 122 random ones. For example, 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string ZAZAduzovevudoraItem::generateFID() { return generateFIDWithUUIDBytes(randomUUIDBytes()); }

// Byte 0 takes the high bits 0111 and the low four bits of the last UUID byte; the UUID follows
// unchanged. The cut to 22 characters drops those same four bits at the end, so no UUID bit is
// lost. With uuid[15] = 0x3A the first byte is 0x7A, its top six bits are 30, and the FID starts
// with "e". The prefix limits the first character to c, d, e or f.
std::string ZAZAduzovevudoraItem::generateFIDWithUUIDBytes(const std::array<std::uint8_t, 16>& uuid) {
  std::array<std::uint8_t, 17> bytes{};
  bytes[0] = static_cast<std::uint8_t>(0x70 | (uuid[15] & 0x0F));
  std::copy(uuid.begin(), uuid.end(), bytes.begin() + 1);
  return base64URLEncodedStringWithData(bytes.data(), bytes.size()).substr(0, kFIDLength);
}

std::string ZAZAduzovevudoraItem::base64URLEncodedStringWithData(const std::uint8_t* bytes, std::size_t size) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes plus a
  // terminating NUL, hence the extra byte: 17 bytes need 4 * 6 + 1 = 25. Its return value leaves
  // out the NUL, so the resize cuts the text to 24.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  for (char& c : out) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  return out;
}

// Shows the FID and the status but none of the three tokens. A field added here appears wherever
// the description is printed.
std::string ZAZAduzovevudoraItem::description() const {
  return platform::format("<ZAZAduzovevudoraItem %@%@ FID %@ status %ld>", appID_, didezidiAppName_,
                          platform::Value(didezidiInstallationID), static_cast<long>(registrationStatus));
}

}  // namespace services
