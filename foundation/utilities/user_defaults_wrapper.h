// Preferences of the application's own domain or of a named suite, over the platform's user defaults.
// Only strings, numbers, arrays, dictionaries, dates and data are stored; bad keys and values are
// refused with a warning. Every change asks for one flush to disk 1.0 second later on the main queue, so
// that a burst of writes is flushed once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/timer.h"
#include "platform/foundation/value.h"

namespace utilities {

class UTLUserDefaults {
 public:
  static constexpr double kSynchronizeDelaySeconds = 1.0;

  static std::shared_ptr<UTLUserDefaults> standardUserDefaults();

  // An empty suite name is the application's own domain.
  explicit UTLUserDefaults(const std::string& suiteName = {});
  // Cancels a pending flush.
  ~UTLUserDefaults();
  UTLUserDefaults(const UTLUserDefaults&) = delete;
  UTLUserDefaults& operator=(const UTLUserDefaults&) = delete;

  // Nil for an empty key (with a warning) or an absent value.
  platform::Value objectForKey(const std::string& key) const;
  // A nil object removes the value.
  void setObject(const platform::Value& object, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // The stored object's coercions; 0 / false when absent.
  std::int64_t integerForKey(const std::string& key) const;
  float floatForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  // The stored object as it is, whatever its kind.
  platform::Value stringForKey(const std::string& key) const;
  platform::Value arrayForKey(const std::string& key) const;
  platform::Value dictionaryForKey(const std::string& key) const;

  void setInteger(std::int64_t value, const std::string& key);
  void setFloat(float value, const std::string& key);
  void setDouble(double value, const std::string& key);
  void setBool(bool value, const std::string& key);

  // Writes to disk now (logs an error when that fails).
  void synchronize();
  // Replaces any pending flush with one `kSynchronizeDelaySeconds` from now.
  void scheduleSynchronize();

  bool isPreferenceFileExcluded() const { return isPreferenceFileExcluded_; }
  void setIsPreferenceFileExcluded(bool excluded) { isPreferenceFileExcluded_ = excluded; }

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::DispatchTimer> synchronizeTimer_;
  bool isPreferenceFileExcluded_ = false;
};

}  // namespace utilities
