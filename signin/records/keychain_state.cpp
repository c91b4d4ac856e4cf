#include "signin/records/keychain_state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include "net/fetcher/url_arguments.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/keychain.h"
#include "platform/system/bundle.h"
#include "signin/oauth/oauth2_keychain.h"

namespace signin {
namespace {

constexpr const char* kNil = "(null)";
constexpr const char* kHostedDomainPrefix = "-hd=";
constexpr std::uint64_t kVerifierModulus = 100000000;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::string::size_type start = 0;
  while (true) {
    auto found = text.find(separator, start);
    parts.push_back(text.substr(start, found == std::string::npos ? std::string::npos : found - start));
    if (found == std::string::npos) break;
    start = found + 1;
  }
  return parts;
}

// Removes one item of the password store; an item that was not there counts as removed.
bool removeItem(const std::string& service, const std::string& account) {
  platform::Error error;
  return SGNOAuth2Keychain::defaultKeychain()->removePasswordForService(service, account, &error) ||
         error.code == platform::errSecItemNotFound;
}

}  // namespace

std::optional<std::string> SGNSignInKeychainState::stringFromKeychain(const std::string& name) {
  return SGNOAuth2Keychain::defaultKeychain()->passwordForService(name, kSGNKeychainAccount);
}

bool SGNSignInKeychainState::save(const std::string& value, const std::string& name) {
  return SGNOAuth2Keychain::defaultKeychain()->setPassword(value, name, std::nullopt, kSGNKeychainAccount);
}

bool SGNSignInKeychainState::removeKeychain(const std::string& name) { return removeItem(name, kSGNKeychainAccount); }

std::string SGNSignInKeychainState::fingerprint(const std::optional<std::string>& clientID, const std::string& scopeString,
                                                const std::optional<std::string>& hostedDomain) {
  std::string bundleID = platform::Bundle::mainBundle()->bundleIdentifier();
  std::string result = (bundleID.empty() ? std::string(kNil) : bundleID) + "-" + clientID.value_or(kNil) + "-" + scopeString;
  if (hostedDomain) result += kHostedDomainPrefix + *hostedDomain;
  return result;
}

bool SGNSignInKeychainState::saveFingerprint(const std::string& fingerprint) {
  return save(fingerprint, kSGNFingerprintKeychainName);
}

bool SGNSignInKeychainState::matchesSavedFingerprint(const std::string& fingerprint) {
  return stringFromKeychain(kSGNFingerprintKeychainName) == std::optional<std::string>(fingerprint);
}

bool SGNSignInKeychainState::saveEMMSupport(const std::optional<std::string>& support) {
  if (!support) {
    // A support value left behind is replaced or removed again at the next dispatch.
    (void)removeKeychain(kSGNEMMSupportKeychainName);
    return true;
  }
  return save(*support, kSGNEMMSupportKeychainName);
}

std::optional<std::string> SGNSignInKeychainState::savedEMMSupport() { return stringFromKeychain(kSGNEMMSupportKeychainName); }

std::string SGNSignInKeychainState::randomString() {
  std::uint8_t bytes[8];
  std::uint64_t value = 0;
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    std::memcpy(&value, bytes, sizeof value);
  } else {
    // The secure source failed: the system's own random device.
    std::random_device device;
    value = (static_cast<std::uint64_t>(device()) << 32) | device();
  }
  return std::to_string(value % kVerifierModulus);
}

bool SGNSignInKeychainState::generateVerifier() { return save(randomString(), kSGNVerifierKeychainName); }

std::vector<std::string> SGNSignInKeychainState::getEscapedKeychainNames() {
  auto stored = stringFromKeychain(kSGNSavedKeychainNamesKeychainName);
  return stored ? split(*stored, '&') : std::vector<std::string>();
}

bool SGNSignInKeychainState::setEscapedKeychainNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += '&';
    joined += name;
  }
  return save(joined, kSGNSavedKeychainNamesKeychainName);
}

void SGNSignInKeychainState::addSavedKeychainName(const std::string& name) {
  const std::string escaped = fetcher::hf_stringByEscapingForURLArgument(name);
  auto names = getEscapedKeychainNames();
  if (std::find(names.begin(), names.end(), escaped) != names.end()) return;
  names.push_back(escaped);
  (void)setEscapedKeychainNames(names);
}

bool SGNSignInKeychainState::clearSavedKeychainNames() { return removeKeychain(kSGNSavedKeychainNamesKeychainName); }

bool SGNSignInKeychainState::isFreshInstall() {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  if (defaults->boolForKey(kSGNAppHasRunBeforeKey)) return false;
  defaults->setBool(true, kSGNAppHasRunBeforeKey);
  (void)defaults->synchronize();
  return true;
}

bool SGNSignInKeychainState::removeAllKeychainEntries(const std::optional<std::string>& currentKeychainName) {
  // The current authorisation is what a relaunch signs in with, so it goes last: a removal that fails
  // before it leaves the sign-in where it was (signed in, and restored at the next launch), never half
  // signed out.
  bool removed = true;
  for (const auto& escaped : getEscapedKeychainNames()) {
    auto name = fetcher::hf_stringByUnescapingFromURLArgument(escaped);
    if (!name || name->empty() || name == currentKeychainName) continue;
    removed = removeItem(*name, kSGNOAuth2KeychainAccount) && removed;
    removed = removeKeychain(*name + kSGNAdditionalParametersSuffix) && removed;
  }
  if (!removed) return false;
  if (currentKeychainName) {
    const std::string parametersName = *currentKeychainName + kSGNAdditionalParametersSuffix;
    const auto parameters = stringFromKeychain(parametersName);
    if (!removeKeychain(parametersName)) return false;
    if (!removeItem(*currentKeychainName, kSGNOAuth2KeychainAccount)) {
      // Still signed in: the authorisation is restored with the parameters it was saved with (best
      // effort; the keychain has just failed).
      if (parameters) (void)save(*parameters, parametersName);
      return false;
    }
  }
  // Every authorisation is gone. Without a current name (the fresh-install wipe) the list is all a
  // later try has to go by, so its removal counts; after a sign-out a list left behind names only
  // items that are gone, which a later removal finds missing, and the sign-out has happened.
  const bool listRemoved = clearSavedKeychainNames();
  return listRemoved || currentKeychainName.has_value();
}

}  // namespace signin
