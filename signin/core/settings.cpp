/*
 * Keeps one process-wide settings value, filled from the environment on first use or put in place
 * by setCurrent, and derives the server addresses from it. Callers of current get a copy made
 * under the mutex, so their set stays whole while another thread replaces the shared one. Two
 * calls may see different sets.
 */
#include "signin/core/settings.h"

#include <cstdlib>
#include <mutex>

#include "platform/net/url.h"

namespace signin {
namespace {

constexpr const char* kTokenPath = "/token";
constexpr const char* kConfigurationPath = "/identity/sdk/config/ios/v";

std::mutex settingsMutex;
std::optional<SGNSignInSettings> currentSettings;  // guarded by settingsMutex

std::string withoutTrailingSlashes(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

SGNSignInSettings SGNSignInSettings::fromEnvironment() {
  SGNSignInSettings settings;
  // A variable set to empty text counts as unset. The scope prefix and the device-policy schemes
  // keep their defaults either way.
  if (const char* base = std::getenv(kProviderEnvironment); base && *base) {
    std::string origin = withoutTrailingSlashes(base);
    settings.authorizationOrigin = origin;
    settings.tokenOrigin = origin;
    settings.userInfoOrigin = origin;
    settings.configurationPrefix = origin + kConfigurationPath;
    // An origin that does not parse or has no host is still used for the origins above, but
    // providerDomain keeps its default.
    if (auto url = platform::URL::URLWithString(origin); url && !url->host().empty()) {
      settings.providerDomain = url->host();
    }
  }
  return settings;
}

SGNSignInSettings SGNSignInSettings::current() {
  std::lock_guard lock(settingsMutex);
  // fromEnvironment runs with settingsMutex held, so it must not call current: one thread cannot
  // lock a std::mutex twice.
  if (!currentSettings) currentSettings = fromEnvironment();
  return *currentSettings;
}

void SGNSignInSettings::setCurrent(std::optional<SGNSignInSettings> settings) {
  std::lock_guard lock(settingsMutex);
  currentSettings = std::move(settings);
}

std::string SGNSignInPreferences::zuderuAuthorizationURL() {
  return withoutTrailingSlashes(SGNSignInSettings::current().authorizationOrigin);
}
std::string SGNSignInPreferences::zuderuTokenServerURL() {
  // Stripped here as well because setCurrent stores origins as given; "host/" would otherwise make
  // zuderuTokenURL answer "host//token".
  return withoutTrailingSlashes(SGNSignInSettings::current().tokenOrigin);
}
std::string SGNSignInPreferences::zuderuUserInfoServerURL() {
  return withoutTrailingSlashes(SGNSignInSettings::current().userInfoOrigin);
}
std::string SGNSignInPreferences::zuderuTokenURL() { return zuderuTokenServerURL() + kTokenPath; }

}  // namespace signin
