// The callback URL schemes of a client: the client identifier reversed at its dots and lower-cased
// (x.y.z gives z.y.x), and the check that the application registered it among the main bundle's
// "CFBundleURLTypes" (compared without letter case). A plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/net/url.h"

namespace signin {

class SGNSignInCallbackSchemes {
 public:
  // There is no scheme without a client identifier; a missing one gives no schemes at all.
  explicit SGNSignInCallbackSchemes(std::optional<std::string> clientIdentifier);

  const std::optional<std::string>& clientIdentifier() const { return clientIdentifier_; }
  std::optional<std::string> clientIdentifierScheme() const;
  std::vector<std::string> allSchemes() const;
  // The schemes of `allSchemes` the application did not register.
  std::vector<std::string> unsupportedSchemes() const;
  // The URL's scheme, without letter case, is one of `allSchemes`.
  bool URLSchemeIsCallbackScheme(const platform::URL& url) const;

  // Every "CFBundleURLSchemes" entry of every "CFBundleURLTypes" entry of the main bundle, lower-cased.
  static std::vector<std::string> relevantURLSchemes();

 private:
  std::optional<std::string> clientIdentifier_;
};

// ASCII lower case (schemes and identifiers are ASCII).
std::string SGNLowercase(std::string text);

}  // namespace signin
