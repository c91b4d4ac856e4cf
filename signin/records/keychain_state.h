// The sign-in's small keychain items beside the stored authorisation (account "ZuderuPlus" of the
// password store): the fingerprint of the request in flight, its verifier, the managed-device support
// value, the list of keychain names authorisations were saved under, and each one's additional
// token-request parameters (name + "~~atrp"); plus the fresh-install rule keyed on the user-defaults
// flag "SGN_AppHasRunBefore". The platform keychain seals every item.
// Any thread (calls are synchronous). Saves and removals answer whether they worked; an item that was
// not there counts as removed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace signin {

inline constexpr const char* kSGNKeychainAccount = "ZuderuPlus";
inline constexpr const char* kSGNFingerprintKeychainName = "fingerprint";
inline constexpr const char* kSGNVerifierKeychainName = "verifier";
inline constexpr const char* kSGNEMMSupportKeychainName = "emmSupport";
// The request's "state" and PKCE code verifier, beside the verifier; each used once.
inline constexpr const char* kSGNStateKeychainName = "state";
inline constexpr const char* kSGNCodeVerifierKeychainName = "codeVerifier";
inline constexpr const char* kSGNSavedKeychainNamesKeychainName = "saved-keychain";
inline constexpr const char* kSGNAdditionalParametersSuffix = "~~atrp";
inline constexpr const char* kSGNAppHasRunBeforeKey = "SGN_AppHasRunBefore";

class SGNSignInKeychainState {
 public:
  static std::optional<std::string> stringFromKeychain(const std::string& name);
  [[nodiscard]] static bool save(const std::string& value, const std::string& name);
  [[nodiscard]] static bool removeKeychain(const std::string& name);

  // "<bundle identifier>-<client identifier>-<scopes>", with "-hd=<domain>" for a hosted domain.
  static std::string fingerprint(const std::optional<std::string>& clientID, const std::string& scopeString,
                                 const std::optional<std::string>& hostedDomain);
  [[nodiscard]] static bool saveFingerprint(const std::string& fingerprint);
  static bool matchesSavedFingerprint(const std::string& fingerprint);

  // Nothing removes the item (and counts as success).
  [[nodiscard]] static bool saveEMMSupport(const std::optional<std::string>& support);
  static std::optional<std::string> savedEMMSupport();

  // A random 64-bit value (OpenSSL) modulo 10^8, in decimal: 1 to 8 digits, no leading zero.
  static std::string randomString();
  // Makes a verifier and stores it; whether that worked.
  [[nodiscard]] static bool generateVerifier();

  static std::vector<std::string> getEscapedKeychainNames();
  [[nodiscard]] static bool setEscapedKeychainNames(const std::vector<std::string>& names);
  static void addSavedKeychainName(const std::string& name);
  [[nodiscard]] static bool clearSavedKeychainNames();

  // True once per installation: the first call after the defaults flag was missing (it is then set).
  static bool isFreshInstall();
  // Every saved name's authorisation and parameters item, then the parameters item and the
  // authorisation under `currentKeychainName`, then the saved list; fingerprint, verifier and support
  // stay. The current authorisation goes last and only once everything before it is gone, so a failure
  // leaves it (and its parameters) in place and the saved list with it, for a later call. The answer is
  // whether the sign-in's authorisations are gone: with a current name, a saved list that cannot be
  // removed after them does not count (it names only missing items); without one (the fresh-install
  // wipe) it does.
  [[nodiscard]] static bool removeAllKeychainEntries(const std::optional<std::string>& currentKeychainName);
};

}  // namespace signin
