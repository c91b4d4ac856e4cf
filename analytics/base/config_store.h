// The settings back ends' common face: a key-value store of property-list values with typed getters,
// removal, clearing and a synchronisation point. Implemented by `MSRUserDefaults` (a preferences
// suite) and `MSRPersistentDictionary` (a property-list file). Thread-safe in both implementations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace analytics {

class MSRConfigStore {
 public:
  virtual ~MSRConfigStore() = default;
  virtual platform::Value objectForKey(const std::string& key) = 0;
  // Typed reads: the value only when it has that kind (nullopt otherwise); numbers 0 / false.
  std::optional<platform::Array> arrayForKey(const std::string& key);
  std::optional<platform::Dictionary> dictionaryForKey(const std::string& key);
  std::optional<std::string> stringForKey(const std::string& key);
  std::int64_t integerForKey(const std::string& key);
  float floatForKey(const std::string& key);
  double doubleForKey(const std::string& key);
  bool boolForKey(const std::string& key);

  // A nil value removes the key.
  virtual void setObject(const platform::Value& value, const std::string& key) = 0;
  void setFloat(float value, const std::string& key) { setObject(platform::Value(value), key); }
  void setDouble(double value, const std::string& key) { setObject(platform::Value(value), key); }
  void setInteger(std::int64_t value, const std::string& key) { setObject(platform::Value(value), key); }
  void setBool(bool value, const std::string& key) { setObject(platform::Value(value), key); }
  virtual void removeObjectForKey(const std::string& key) = 0;
  virtual void clearAllData() = 0;
  virtual bool synchronize() = 0;
};

}  // namespace analytics
