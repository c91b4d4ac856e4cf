// The crash reporter's own persistent values (the stored collection choice, the install UUID and the
// hash of the installation identifier) in one property-list file, "DUVUserDefaults.plist" under
// Application Support/"com.vadizeridar", kept apart from the platform's standard defaults.
//
// Values live in memory; only `synchronize` writes, and only when they changed since the last write
// (atomically: fsync, rename, mode 0600). A directory standing at the file's path is removed at
// set-up; a file that does not read as a dictionary is set aside as "<name>.damaged", logged and read
// as absent. Any thread: values are read and changed on a serial access queue, the file on a serial
// io queue, never both at once. Failures are logged through the console logger, never raised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace platform {
class DispatchQueue;
}

namespace crash {

inline constexpr const char* kCRSUserDefaultsDirectoryName = "com.vadizeridar";
inline constexpr const char* kCRSUserDefaultsFileName = "DUVUserDefaults.plist";
inline constexpr const char* kCRSUserDefaultsAccessQueue = "com.vadizeridar.DUVUserDefaults.access";
inline constexpr const char* kCRSUserDefaultsIOQueue = "com.vadizeridar.DUVUserDefaults.io";

class CRSUserDefaults {
 public:
  // The one shared instance over the container's Application Support directory, made on first use.
  static std::shared_ptr<CRSUserDefaults> standardUserDefaults();
  // An instance over `directory` (tests; the shared instance passes its own).
  explicit CRSUserDefaults(const std::string& directory);

  platform::Value objectForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  std::int64_t integerForKey(const std::string& key) const;

  // A nil object removes the key.
  void setObject(const platform::Value& object, const std::string& key);
  void setString(const std::string& value, const std::string& key);
  void setBool(bool value, const std::string& key);
  void setInteger(std::int64_t value, const std::string& key);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();
  platform::Dictionary dictionaryRepresentation() const;

  // Writes when the values changed since the last write.
  void synchronize();
  // Whether the last `synchronize` wrote.
  bool synchronizeWroteToDisk() const;

  const std::string& fileURL() const { return filePath_; }

 private:
  std::optional<platform::Dictionary> loadDefaults();

  // Constant after construction.
  std::string directoryPath_;
  std::string filePath_;
  std::shared_ptr<platform::DispatchQueue> accessQueue_;
  std::shared_ptr<platform::DispatchQueue> ioQueue_;
  // Touched only on the access queue.
  platform::Dictionary persistedData_;
  platform::Dictionary data_;
  bool synchronizeWroteToDisk_ = false;
};

}  // namespace crash
