/*
 * Builds the typed reads on the single untyped read that each back end implements: a getter
 * fetches the value once, tests its kind and only then converts it. The numeric getters return the
 * same result for a missing key as for a stored zero, so a caller that must tell them apart has to
 * use `objectForKey`.
 */
#include "analytics/base/config_store.h"

namespace analytics {

std::optional<platform::Array> MSRConfigStore::arrayForKey(const std::string& key) {
  platform::Value v = objectForKey(key);
  if (!v.isArray()) return std::nullopt;
  return v.asArray();
}

std::optional<platform::Dictionary> MSRConfigStore::dictionaryForKey(const std::string& key) {
  platform::Value v = objectForKey(key);
  if (!v.isDictionary()) return std::nullopt;
  return v.asDictionary();
}

std::optional<std::string> MSRConfigStore::stringForKey(const std::string& key) {
  platform::Value v = objectForKey(key);
  if (!v.isString()) return std::nullopt;
  return v.asString();
}

std::int64_t MSRConfigStore::integerForKey(const std::string& key) {
  platform::Value v = objectForKey(key);
  return v.isNumber() ? v.integerValue() : 0;
}

float MSRConfigStore::floatForKey(const std::string& key) {
  platform::Value v = objectForKey(key);
  return v.isNumber() ? v.floatValue() : 0.0f;
}

double MSRConfigStore::doubleForKey(const std::string& key) {
  platform::Value v = objectForKey(key);
  return v.isNumber() ? v.doubleValue() : 0.0;
}

bool MSRConfigStore::boolForKey(const std::string& key) {
  platform::Value v = objectForKey(key);
  // The kind test comes first, so `boolValue` is asked only of numbers.
  return v.isNumber() && v.boolValue();
}

}  // namespace analytics
