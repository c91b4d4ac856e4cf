// Where the sign-in talks to: the account provider's origins, its scope prefix and the domain whose
// authorisation pages make the OAuth 2 sign-in ask for the user's e-mail. These are settings, not code:
// `SGNSignInSettings::current()` answers the defaults, or with $PELLORAN_SIGNIN_URL set every origin is
// that URL (the stand-in provider of tests and `scripts/run`). `SGNSignInPreferences` answers the
// origins as the sign-in reads them. Any thread; `setCurrent` replaces the whole set at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace signin {

struct SGNSignInSettings {
  static constexpr const char* kProviderEnvironment = "PELLORAN_SIGNIN_URL";

  // Origins: scheme, host and optional port, no trailing "/".
  std::string authorizationOrigin = "https://accounts.signin.pelloran.example";
  std::string tokenOrigin = "https://oauth2.signin.pelloran.example";
  std::string userInfoOrigin = "https://api.signin.pelloran.example";
  // Full scopes are this prefix and a name ("userinfo.email").
  std::string scopePrefix = "https://api.signin.pelloran.example/auth/";
  // Authorisation hosts in this domain (the host itself or a subdomain) are the provider's own.
  std::string providerDomain = "signin.pelloran.example";
  // The runtime configuration's address prefix; the version and the query follow it.
  std::string configurationPrefix = "https://sdkconfig.signin.pelloran.example/identity/sdk/config/ios/v";
  // Schemes of device-policy apps a managed-device answer may send the person to, besides https.
  std::vector<std::string> devicePolicySchemes;

  // The defaults; with $PELLORAN_SIGNIN_URL set, the three origins are that URL, the configuration
  // prefix is that URL with the configuration path, and the provider domain is its host.
  static SGNSignInSettings fromEnvironment();
  static SGNSignInSettings current();
  // Nothing goes back to `fromEnvironment()` on the next `current()`.
  static void setCurrent(std::optional<SGNSignInSettings> settings);
};

class SGNSignInPreferences {
 public:
  static std::string zuderuAuthorizationURL();
  static std::string zuderuTokenServerURL();
  static std::string zuderuUserInfoServerURL();
  // The token server origin and "/token".
  static std::string zuderuTokenURL();
};

}  // namespace signin
