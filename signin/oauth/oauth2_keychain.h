// The sign-in's password store over the platform keychain: one string password per (service, account)
// generic-password item with the generic attribute "OAuth", and the three operations that keep one
// OAuth 2 authentication as its persistence string (class operations of SGNOAuth2ViewControllerTouch).
//
// Ownership: one process-wide default store (`defaultKeychain`, replaceable). Threads: any; calls run
// synchronously. Failures: NO / nothing plus an error of domain "com.zuderu.SGNOAuthKeychain" whose code
// is the keychain status (-25300 not found, ...) or -1301 for a missing argument; saving an
// authentication that cannot authorise gives "com.zuderu.SGNOAuth2" -1003. Passwords are never logged;
// the platform keychain keeps them sealed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/keychain/keychain.h"
#include "signin/oauth/oauth2_authentication.h"

namespace signin {

inline constexpr const char* kSGNOAuthKeychainErrorDomain = "com.zuderu.SGNOAuthKeychain";
inline constexpr std::int64_t kSGNOAuthKeychainErrorBadArguments = -1301;
inline constexpr const char* kSGNOAuth2KeychainAccount = "OAuth";

class SGNOAuth2Keychain {
 public:
  // Over `keychain`, or the application's keychain (taken at each call) when none is given.
  explicit SGNOAuth2Keychain(std::optional<platform::Keychain> keychain = std::nullopt);

  static std::shared_ptr<SGNOAuth2Keychain> defaultKeychain();
  // Null goes back to a store over the application's keychain.
  static void setDefaultKeychain(std::shared_ptr<SGNOAuth2Keychain> keychain);

  static platform::KeychainAttributes keychainQueryForService(const std::string& service, const std::string& account);
  // "com.zuderu.SGNOAuth.<service><account>".
  std::string keyForService(const std::string& service, const std::string& account) const;

  std::optional<std::string> passwordForService(const std::string& service, const std::string& account,
                                                platform::Error* error = nullptr) const;
  [[nodiscard]] bool removePasswordForService(const std::string& service, const std::string& account,
                                              platform::Error* error = nullptr) const;
  // Replaces the item's password in place (or adds the item), so a failed write keeps the earlier
  // password. An empty password removes the item and reports -1301.
  [[nodiscard]] bool setPassword(const std::string& password, const std::string& service,
                                 const std::optional<std::string>& accessibility, const std::string& account,
                                 platform::Error* error = nullptr) const;

 private:
  platform::Keychain keychain() const;
  std::optional<platform::Keychain> keychain_;
};

// The class that supplies the provider's endpoints for stored authentications and revokes them.
class SGNOAuth2SignInClass {
 public:
  virtual ~SGNOAuth2SignInClass() = default;
  virtual std::optional<platform::URL> zuderuTokenURL() const;
  virtual std::string nativeClientRedirectURI() const;
  virtual void revokeTokenForZuderuAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth) const;
};

// The keychain side of the embedded OAuth 2 view controller.
class SGNOAuth2ViewControllerTouch {
 public:
  // Always an authentication (without tokens when nothing is stored); the error tells why nothing loaded.
  static std::shared_ptr<SGNOAuth2Authentication> authForZuderuFromKeychainForName(
      const std::string& keychainItemName, std::optional<std::string> clientID, std::optional<std::string> clientSecret,
      platform::Error* error = nullptr);
  // Clears the access token and merges the stored item; YES when one was found.
  static bool authorizeFromKeychainForName(const std::string& keychainItemName,
                                           const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                           platform::Error* error = nullptr);
  static bool removeAuthFromKeychainForName(const std::string& keychainItemName);
  // Without an accessibility: "after first unlock, this device only". An authentication that cannot
  // authorise removes the item and reports -1003.
  static bool saveParamsToKeychainForName(const std::string& keychainItemName,
                                          const std::optional<std::string>& accessibility,
                                          const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                          platform::Error* error = nullptr);
  static bool saveParamsToKeychainForName(const std::string& keychainItemName,
                                          const std::shared_ptr<SGNOAuth2Authentication>& auth) {
    return saveParamsToKeychainForName(keychainItemName, std::nullopt, auth, nullptr);
  }

  static std::shared_ptr<SGNOAuth2SignInClass> signInClass();
  // Null goes back to the OAuth 2 sign-in controller's endpoints.
  static void setSignInClass(std::shared_ptr<SGNOAuth2SignInClass> signInClass);
  static void revokeTokenForZuderuAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth);
};

}  // namespace signin
