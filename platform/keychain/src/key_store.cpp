#include "platform/keychain/src/key_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/system/files.h"

namespace platform::keychain_key {
namespace {

constexpr const char* kIdentifierFile = "keychain.id";
constexpr const char* kLegacyKeyFile = "keychain.key";
constexpr const char* kKeyExtension = ".key";
constexpr const char* kFileBackend = "file";
constexpr const char* kSecretServiceBackend = "secret-service";
// "file" or "secret-service" forces the place; unset, the keyring is used when it answers.
constexpr const char* kBackendVariable = "PELLORAN_KEY_STORE";
constexpr const char* kSessionBusVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kSchemaName = "org.pelloran.Keychain";
constexpr const char* kKeyIdAttribute = "key-id";
constexpr const char* kKeyLabel = "Pelloran keychain key";
constexpr std::size_t kIdentifierBytes = 16;

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema made{};
    made.name = kSchemaName;
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {kKeyIdAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &value;
}

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<keychain_cipher::Key> fromHex(const std::string& text) {
  keychain_cipher::Key key;
  if (text.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(value);
  }
  return key;
}

bool isIdentifier(const std::string& id) {
  return id.size() == kIdentifierBytes * 2 &&
         id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Whether the keyring is the place to use now.
bool secretServiceWanted() {
  const char* forced = std::getenv(kBackendVariable);
  if (forced && std::strcmp(forced, kFileBackend) == 0) return false;
  if (forced && std::strcmp(forced, kSecretServiceBackend) == 0) return true;
  const char* bus = std::getenv(kSessionBusVariable);
  if (!bus || !*bus) return false;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error) g_error_free(error);
  if (!service) return false;
  g_object_unref(service);
  return true;
}

// --- the keyring ---

enum class Lookup { Found, Missing, Unavailable };

Lookup lookupSecret(const std::string& id, keychain_cipher::Key* key) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, kKeyIdAttribute, id.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    return Lookup::Unavailable;
  }
  if (!secret) return Lookup::Missing;
  auto found = fromHex(secret);
  secret_password_free(secret);
  if (!found) return Lookup::Missing;
  *key = *found;
  OPENSSL_cleanse(found->data(), found->size());
  return Lookup::Found;
}

bool storeSecret(const std::string& id, const keychain_cipher::Key& key) {
  std::string text = hex(key.data(), key.size());
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kKeyLabel, text.c_str(),
                                                     nullptr, &error, kKeyIdAttribute, id.c_str(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (error) g_error_free(error);
  return stored;
}

void forgetSecret(const std::string& id) {
  secret_password_clear_sync(schema(), nullptr, nullptr, kKeyIdAttribute, id.c_str(), nullptr);
}

// --- the key folder ---

std::string keyPath(const std::string& keyDirectory, const std::string& id) { return keyDirectory + "/" + id + kKeyExtension; }

Lookup lookupFile(const std::string& keyDirectory, const std::string& id, keychain_cipher::Key* key) {
  auto bytes = files::read(keyPath(keyDirectory, id));
  if (!bytes) return files::exists(keyPath(keyDirectory, id)) ? Lookup::Unavailable : Lookup::Missing;
  const bool whole = bytes->size() == key->size();
  if (whole) std::copy(bytes->begin(), bytes->end(), key->begin());
  keychain_cipher::wipe(*bytes);
  return whole ? Lookup::Found : Lookup::Missing;
}

// Creates `path` with `bytes` unless it exists; false when it existed (`existed` then says so) or could
// not be made.
bool createExclusively(const std::string& path, const std::uint8_t* bytes, std::size_t size, bool* existed = nullptr) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, files::kFileMode);
  if (fd < 0 && existed) *existed = errno == EEXIST;
  if (fd < 0) return false;
  bool written = ::fchmod(fd, files::kFileMode) == 0 && ::write(fd, bytes, size) == static_cast<ssize_t>(size) &&
                 ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written) ::unlink(path.c_str());
  return written;
}

bool storeFile(const std::string& keyDirectory, const std::string& id, const keychain_cipher::Key& key) {
  if (!files::createDirectory(keyDirectory, true)) return false;
  ::chmod(keyDirectory.c_str(), files::kDirectoryMode);
  files::setExcludedFromBackup(keyDirectory, true);
  return createExclusively(keyPath(keyDirectory, id), key.data(), key.size());
}

// --- the identifier beside the stores ---

struct Identifier {
  std::string backend;
  std::string id;
};

// What the identifier file says: a file that is there but cannot be read now is neither missing nor
// damaged, and settles nothing.
enum class Recorded { Found, Missing, Damaged, Unreadable };

bool missingFile(const Error& error) { return error.code == files::NSFileReadNoSuchFileError; }

Recorded readIdentifier(const std::string& keychainDirectory, Identifier* identifier) {
  Error error;
  auto bytes = files::read(keychainDirectory + "/" + kIdentifierFile, &error);
  if (!bytes) return missingFile(error) ? Recorded::Missing : Recorded::Unreadable;
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto colon = text.find(':');
  if (colon == std::string::npos) return Recorded::Damaged;
  *identifier = Identifier{text.substr(0, colon), text.substr(colon + 1)};
  if ((identifier->backend != kFileBackend && identifier->backend != kSecretServiceBackend) ||
      !isIdentifier(identifier->id)) {
    return Recorded::Damaged;  // the key cannot be found through it
  }
  return Recorded::Found;
}

// The older keychain's key: none when there is no such file; `unreadable` when it is there but cannot
// be read now (its stores would be lost under a new key).
std::optional<keychain_cipher::Key> legacyKey(const std::string& keychainDirectory, bool* unreadable) {
  Error error;
  auto bytes = files::read(keychainDirectory + "/" + kLegacyKeyFile, &error);
  if (!bytes) {
    *unreadable = !missingFile(error);
    return std::nullopt;
  }
  std::optional<keychain_cipher::Key> key;
  if (bytes->size() == keychain_cipher::Key().size()) {
    key.emplace();
    std::copy(bytes->begin(), bytes->end(), key->begin());
  }
  keychain_cipher::wipe(*bytes);
  return key;
}

Result lookUp(const std::string& keychainDirectory, const std::string& keyDirectory, bool mayCreate);

// Makes a key (the older keychain's, when there is one), puts it in its place and records where.
Result createKey(const std::string& keychainDirectory, const std::string& keyDirectory, Outcome outcome) {
  std::uint8_t random[kIdentifierBytes];
  keychain_cipher::Key key;
  if (RAND_bytes(random, sizeof random) != 1 || RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return {};
  bool legacyUnreadable = false;
  if (auto legacy = legacyKey(keychainDirectory, &legacyUnreadable)) key = *legacy;
  if (legacyUnreadable) {
    OPENSSL_cleanse(key.data(), key.size());
    return {};
  }
  Identifier identifier{secretServiceWanted() ? kSecretServiceBackend : kFileBackend, hex(random, sizeof random)};
  const bool stored = identifier.backend == kSecretServiceBackend ? storeSecret(identifier.id, key)
                                                                  : storeFile(keyDirectory, identifier.id, key);
  if (!stored) return {};
  const std::string record = identifier.backend + ":" + identifier.id + "\n";
  const std::string idPath = keychainDirectory + "/" + kIdentifierFile;
  bool recordedMeanwhile = false;
  if (!createExclusively(idPath, reinterpret_cast<const std::uint8_t*>(record.data()), record.size(),
                         &recordedMeanwhile)) {
    if (identifier.backend == kSecretServiceBackend) {
      forgetSecret(identifier.id);
    } else {
      ::unlink(keyPath(keyDirectory, identifier.id).c_str());
    }
    OPENSSL_cleanse(key.data(), key.size());
    // Another process recorded its key first: that one is the key. It is looked up once, never made
    // again: a record that is there yet cannot be used now leaves the key unavailable, not a loop.
    return recordedMeanwhile ? lookUp(keychainDirectory, keyDirectory, false) : Result{};
  }
  ::unlink((keychainDirectory + "/" + kLegacyKeyFile).c_str());
  Result result{outcome, key};
  OPENSSL_cleanse(key.data(), key.size());
  return result;
}

Result lookUp(const std::string& keychainDirectory, const std::string& keyDirectory, bool mayCreate) {
  Identifier identifier;
  const Recorded recorded = readIdentifier(keychainDirectory, &identifier);
  // Unreadable now is not gone: no new key is made over it, and the stores stay as they are.
  if (recorded == Recorded::Unreadable) return {};
  if (recorded == Recorded::Missing) {
    return mayCreate ? createKey(keychainDirectory, keyDirectory, Outcome::Ready) : Result{};
  }
  keychain_cipher::Key key;
  Lookup lookup = Lookup::Missing;
  if (recorded == Recorded::Found && identifier.backend == kSecretServiceBackend) {
    lookup = secretServiceWanted() ? lookupSecret(identifier.id, &key) : Lookup::Unavailable;
  } else if (recorded == Recorded::Found && identifier.backend == kFileBackend) {
    lookup = lookupFile(keyDirectory, identifier.id, &key);
  }
  if (lookup == Lookup::Unavailable) return {};
  if (lookup == Lookup::Found) {
    Result result{Outcome::Ready, key};
    OPENSSL_cleanse(key.data(), key.size());
    return result;
  }
  if (!mayCreate) return {};
  // The key is gone (another machine, another user, a lost key folder): the stores stay sealed.
  if (::unlink((keychainDirectory + "/" + kIdentifierFile).c_str()) != 0 && errno != ENOENT) return {};
  return createKey(keychainDirectory, keyDirectory, Outcome::Replaced);
}

}  // namespace

Result keyFor(const std::string& keychainDirectory, const std::string& keyDirectory) {
  return lookUp(keychainDirectory, keyDirectory, true);
}

}  // namespace platform::keychain_key
