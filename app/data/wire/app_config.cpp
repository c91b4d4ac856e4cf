/*
 * Assembles the catalogue settings in layers: the built-in defaults, then the bundle's property
 * list, then the environment, each later layer replacing only what it validly provides. A missing
 * or unreadable list simply leaves the defaults standing.
 */
#include "app/data/wire/app_config.h"

#include <cstdlib>

#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/files.h"

namespace app {

namespace {

void override(std::string& setting, const platform::Value& value) {
  // An entry that is absent, empty or not text keeps the earlier setting, so a string setting
  // never becomes empty here.
  if (value.isString() && !value.asString().empty()) setting = value.asString();
}

void override(std::string& setting, const char* environmentName) {
  const char* value = std::getenv(environmentName);
  if (value && *value) setting = value;
}

// Positive numbers only: a zero or negative limit would switch the protection off.
void override(long long& setting, const platform::Value& value) {
  // The upper bound keeps the conversion within long long; a fraction such as 0.5 is refused
  // because it would truncate to zero.
  if (value.isNumber() && value.doubleValue() >= 1 && value.doubleValue() < 9e18) setting = value.longLongValue();
}

void override(double& setting, const platform::Value& value) {
  if (value.isNumber() && value.doubleValue() > 0 && value.doubleValue() < 1e9) setting = value.doubleValue();
}

template <class T>
void overrideNumber(T& setting, const char* environmentName) {
  const char* value = std::getenv(environmentName);
  if (!value || !*value) return;
  char* end = nullptr;
  const double number = std::strtod(value, &end);
  // The whole text must be a number: "60s" stops at "s" and is ignored, while "1e6" gives 1000000,
  // still subject to the range checks above.
  if (end && *end == '\0') override(setting, platform::Value(number));
}

}  // namespace

AppConfig AppConfig::load(const platform::Bundle& bundle) {
  AppConfig config;
  std::string path = bundle.pathForResource(kConfigResource, "plist");
  if (!path.empty()) {
    if (auto bytes = platform::files::read(path)) {
      platform::Value settings = platform::parsePropertyList(*bytes);
      override(config.catalogueServerURL, settings[kServerURLKey]);
      override(config.signingKey, settings[kSigningKeyKey]);
      override(config.answerLimit, settings[kAnswerLimitKey]);
      override(config.deadline, settings[kDeadlineKey]);
    }
  }
  override(config.catalogueServerURL, kServerURLEnvironment);
  override(config.signingKey, kSigningKeyEnvironment);
  overrideNumber(config.answerLimit, kAnswerLimitEnvironment);
  overrideNumber(config.deadline, kDeadlineEnvironment);
  // back() needs a non-empty string, which the overrides guarantee by skipping empty values.
  if (config.catalogueServerURL.back() != '/') config.catalogueServerURL += '/';
  return config;
}

}  // namespace app
