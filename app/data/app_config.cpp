/*
 * Layers the settings: the defaults of AppConfig, then the bundle's property list, then the
 * environment, where a later non-empty value replaces an earlier one.
 */
#include "app/data/app_config.h"

#include <cstdlib>

#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/files.h"

namespace {

void override(std::string& setting, const platform::Value& value) {
  if (value.isString() && !value.asString().empty()) setting = value.asString();
}

void override(std::string& setting, const char* environmentName) {
  const char* value = std::getenv(environmentName);
  if (value && *value) setting = value;
}

}  // namespace

AppConfig AppConfig::load(const platform::Bundle& bundle) {
  AppConfig config;
  std::string path = bundle.pathForResource(kConfigResource, "plist");
  if (!path.empty()) {
    // A missing or unreadable list is no failure; the defaults stay and the environment still
    // applies.
    if (auto bytes = platform::files::read(path)) {
      platform::Value settings = platform::parsePropertyList(*bytes);
      override(config.catalogueServerURL, settings[kServerURLKey]);
      override(config.signingKey, settings[kSigningKeyKey]);
    }
  }
  override(config.catalogueServerURL, kServerURLEnvironment);
  override(config.signingKey, kSigningKeyEnvironment);
  // A URL ending in "v1" becomes "v1/", while "v1/" stays. back() needs a non-empty string, and
  // neither override stores an empty one.
  if (config.catalogueServerURL.back() != '/') config.catalogueServerURL += '/';
  return config;
}
