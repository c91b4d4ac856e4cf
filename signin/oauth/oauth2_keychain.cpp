/*
 * Reads, writes and deletes string passwords as generic-password keychain items and, on top of
 * that, stores, restores and removes one OAuth 2 authentication as a string. The static operations
 * of SGNOAuth2ViewControllerTouch go through the default SGNOAuth2Keychain, with the item name as
 * service and a fixed account. The default store and the sign-in class are process-wide, created
 * on first use and guarded by one mutex. Callers receive their own shared pointer, so replacing
 * either object does not destroy it under a call that is still running.
 */
#include "signin/oauth/oauth2_keychain.h"

#include <mutex>

#include "signin/oauth/oauth2_signin.h"

namespace signin {
namespace {

// Part of the query behind each read, update, add and removal, so a changed value would no longer
// describe items already stored.
constexpr const char* kGenericAttribute = "OAuth";
constexpr const char* kKeyFormatPrefix = "com.zuderu.SGNOAuth.";

// Held only while a pointer is read or replaced, not during calls on the objects. The mutex is not
// recursive, so code that runs under it must not come back to the accessors below.
std::mutex defaultsMutex;
std::shared_ptr<SGNOAuth2Keychain> defaultStore;       // guarded by defaultsMutex
std::shared_ptr<SGNOAuth2SignInClass> currentSignInClass;  // guarded by defaultsMutex

// Writes only on failure: after a success the caller's error keeps whatever it held before, so
// test the return value and not the error.
void setError(platform::Error* error, const char* domain, std::int64_t code) {
  if (error) *error = platform::Error(domain, code);
}

}  // namespace

SGNOAuth2Keychain::SGNOAuth2Keychain(std::optional<platform::Keychain> keychain) : keychain_(std::move(keychain)) {}

platform::Keychain SGNOAuth2Keychain::keychain() const { return keychain_ ? *keychain_ : platform::Keychain::standard(); }

std::shared_ptr<SGNOAuth2Keychain> SGNOAuth2Keychain::defaultKeychain() {
  std::lock_guard lock(defaultsMutex);
  if (!defaultStore) defaultStore = std::make_shared<SGNOAuth2Keychain>();
  return defaultStore;
}

// Null works through the lazy creation in defaultKeychain: the next call there finds no store and
// builds one. The old store may be destroyed here with the lock held, so a derived store's
// destructor must not ask for the default store.
void SGNOAuth2Keychain::setDefaultKeychain(std::shared_ptr<SGNOAuth2Keychain> keychain) {
  std::lock_guard lock(defaultsMutex);
  defaultStore = std::move(keychain);
}

// Reading, removing, updating and adding all start from this query, which is what makes them
// address the same item. Accessibility is left out, so a lookup does not depend on the
// accessibility an item was saved with.
platform::KeychainAttributes SGNOAuth2Keychain::keychainQueryForService(const std::string& service,
                                                                        const std::string& account) {
  platform::KeychainAttributes query;
  query.itemClass = platform::kSecClassGenericPassword;
  query.generic = kGenericAttribute;
  query.account = account;
  query.service = service;
  return query;
}

std::string SGNOAuth2Keychain::keyForService(const std::string& service, const std::string& account) const {
  return kKeyFormatPrefix + service + account;
}

std::optional<std::string> SGNOAuth2Keychain::passwordForService(const std::string& service, const std::string& account,
                                                                 platform::Error* error) const {
  if (service.empty() || account.empty()) {
    setError(error, kSGNOAuthKeychainErrorDomain, kSGNOAuthKeychainErrorBadArguments);
    return std::nullopt;
  }
  platform::KeychainItem item;
  // The keychain's status goes out unchanged as the error code, so a caller can tell a missing
  // item from other failures.
  const std::int32_t status = keychain().copyMatching(keychainQueryForService(service, account), &item);
  if (status != platform::errSecSuccess) {
    setError(error, kSGNOAuthKeychainErrorDomain, status);
    return std::nullopt;
  }
  // An item without bytes counts as no password; no error is set on this path.
  if (item.data.empty()) return std::nullopt;
  return std::string(item.data.begin(), item.data.end());
}

bool SGNOAuth2Keychain::removePasswordForService(const std::string& service, const std::string& account,
                                                 platform::Error* error) const {
  if (service.empty() || account.empty()) {
    setError(error, kSGNOAuthKeychainErrorDomain, kSGNOAuthKeychainErrorBadArguments);
    return false;
  }
  // Any status but success gives false, so removing an item that does not exist is reported as a
  // failure too. Callers that only want it gone ignore the result.
  const std::int32_t status = keychain().remove(keychainQueryForService(service, account));
  if (status != platform::errSecSuccess) {
    setError(error, kSGNOAuthKeychainErrorDomain, status);
    return false;
  }
  return true;
}

bool SGNOAuth2Keychain::setPassword(const std::string& password, const std::string& service,
                                    const std::optional<std::string>& accessibility, const std::string& account,
                                    platform::Error* error) const {
  if (service.empty() || account.empty()) {
    setError(error, kSGNOAuthKeychainErrorDomain, kSGNOAuthKeychainErrorBadArguments);
    return false;
  }
  // Taken once, so that the update and a following add work on the same keychain.
  const platform::Keychain store = keychain();
  const platform::KeychainAttributes query = keychainQueryForService(service, account);
  if (password.empty()) {
    // The caller asked for no password: the item goes.
    (void)store.remove(query);
    setError(error, kSGNOAuthKeychainErrorDomain, kSGNOAuthKeychainErrorBadArguments);
    return false;
  }
  const platform::Data data(password.begin(), password.end());
  platform::KeychainChanges changes;
  changes.data = data;
  changes.accessible = accessibility;
  std::int32_t status = store.update(query, changes);
  // Only a missing item leads to an add. Any other failed update is reported as it is, with no
  // second attempt.
  if (status == platform::errSecItemNotFound) {
    platform::KeychainAttributes attributes = query;
    attributes.accessible = accessibility;
    status = store.add(attributes, data);
  }
  if (status != platform::errSecSuccess) {
    setError(error, kSGNOAuthKeychainErrorDomain, status);
    return false;
  }
  return true;
}

// ---- the sign-in class ----

std::optional<platform::URL> SGNOAuth2SignInClass::zuderuTokenURL() const { return SGNOAuth2SignIn::zuderuTokenURL(); }
std::optional<platform::URL> SGNOAuth2SignInClass::zuderuAuthorizationURL() const {
  return SGNOAuth2SignIn::zuderuAuthorizationURL();
}
std::string SGNOAuth2SignInClass::nativeClientRedirectURI() const { return SGNOAuth2SignIn::nativeClientRedirectURI(); }
void SGNOAuth2SignInClass::revokeTokenForZuderuAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth) const {
  SGNOAuth2SignIn::revokeTokenForZuderuAuthentication(auth);
}

std::shared_ptr<SGNOAuth2SignInClass> SGNOAuth2ViewControllerTouch::signInClass() {
  std::lock_guard lock(defaultsMutex);
  if (!currentSignInClass) currentSignInClass = std::make_shared<SGNOAuth2SignInClass>();
  return currentSignInClass;
}

// Null empties the slot, and the next signInClass call fills it with a plain SGNOAuth2SignInClass.
void SGNOAuth2ViewControllerTouch::setSignInClass(std::shared_ptr<SGNOAuth2SignInClass> signInClass) {
  std::lock_guard lock(defaultsMutex);
  currentSignInClass = std::move(signInClass);
}

void SGNOAuth2ViewControllerTouch::revokeTokenForZuderuAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth) {
  // The lock is released when signInClass returns, so an override may itself use the accessors
  // above.
  signInClass()->revokeTokenForZuderuAuthentication(auth);
}

// ---- one authentication in the keychain ----

std::shared_ptr<SGNOAuth2Authentication> SGNOAuth2ViewControllerTouch::authForZuderuFromKeychainForName(
    const std::string& keychainItemName, std::optional<std::string> clientID, std::optional<std::string> clientSecret,
    platform::Error* error) {
  // Held for both endpoint calls, so a replacement on another thread cannot mix the token URL of
  // one class with the redirect URI of another.
  auto signIn = signInClass();
  auto auth = SGNOAuth2Authentication::authenticationWithServiceProvider(
      std::string(kSGNOAuth2ServiceProviderZuderu), signIn->zuderuTokenURL(), signIn->nativeClientRedirectURI(),
      std::move(clientID), std::move(clientSecret));
  (void)authorizeFromKeychainForName(keychainItemName, auth, error);
  return auth;
}

bool SGNOAuth2ViewControllerTouch::authorizeFromKeychainForName(const std::string& keychainItemName,
                                                                const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                                                platform::Error* error) {
  // Cleared before the lookup, so when nothing is found the authentication is left without an
  // access token instead of keeping an old one. The pointer must not be null.
  auth->setAccessToken(std::nullopt);
  auto password = SGNOAuth2Keychain::defaultKeychain()->passwordForService(keychainItemName, kSGNOAuth2KeychainAccount, error);
  if (!password) return false;
  auth->setKeysForResponseString(*password);
  return true;
}

bool SGNOAuth2ViewControllerTouch::removeAuthFromKeychainForName(const std::string& keychainItemName) {
  return SGNOAuth2Keychain::defaultKeychain()->removePasswordForService(keychainItemName, kSGNOAuth2KeychainAccount);
}

bool SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(const std::string& keychainItemName,
                                                               const std::optional<std::string>& accessibility,
                                                               const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                                               platform::Error* error) {
  auto store = SGNOAuth2Keychain::defaultKeychain();
  // A null authentication is handled like one that cannot authorise: the stored item is removed.
  if (auth && auth->canAuthorizeNow()) {
    // Written in place: a failed write keeps the earlier item rather than signing the user out.
    return store->setPassword(auth->persistenceResponseString(), keychainItemName,
                              accessibility.value_or(platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly),
                              kSGNOAuth2KeychainAccount, error);
  }
  (void)store->removePasswordForService(keychainItemName, kSGNOAuth2KeychainAccount);
  // The caller gets this error whatever the removal returned, since the removal's own result is
  // dropped.
  setError(error, kSGNOAuth2ErrorDomain, kSGNOAuth2ErrorTokenUnavailable);
  return false;
}

}  // namespace signin
