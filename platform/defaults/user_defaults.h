// User defaults: the standard domain of the application and named suites. Each domain is one binary
// property list, "<container>/Library/Preferences/<name>.plist" (the standard domain is named after the
// main bundle's identifier), written atomically and owner-only. Lookups go through the stored values,
// then the global values ("AppleLanguages", "AppleLocale" from the device), then the registration
// domain. A file that does not read as a dictionary (damaged) moves aside to "<file>.damaged", one
// error line goes to the system log, and the domain starts empty.
//
// Every instance of one domain in a process shares one state, and all operations are safe from any
// thread. Changes are in memory at once and reach the file shortly after on a background queue (and at
// process exit, or at the orderly end after a quit); `synchronize` writes pending changes now, or reads
// what another process wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

inline constexpr const char* kAppleLanguagesKey = "AppleLanguages";
inline constexpr const char* kAppleLocaleKey = "AppleLocale";

class UserDefaults {
 public:
  static std::shared_ptr<UserDefaults> standardUserDefaults();
  // Writes pending changes and forgets the standard instance and every domain's state, so the next use
  // starts from the files of the current container (tests switch containers with it).
  static void resetStandardUserDefaults();

  // The suite `suiteName`; an empty name is the application's own domain.
  explicit UserDefaults(const std::string& suiteName = {});
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // Nil when absent.
  Value objectForKey(const std::string& key) const;
  // Stores a property-list value (string, number, date, data, array, dictionary); nil removes the key.
  // Any other value raises "NSInvalidArgumentException".
  void setObject(const Value& value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // Foundation's coercions: numbers and number strings convert ("12" is 12, "YES" is true); absent
  // or other values are 0 / false.
  std::int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  float floatForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  // A string, or a number's text; nullopt otherwise.
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<Array> arrayForKey(const std::string& key) const;
  std::optional<Dictionary> dictionaryForKey(const std::string& key) const;
  std::optional<Data> dataForKey(const std::string& key) const;
  // An array whose elements are all strings; nullopt otherwise.
  std::optional<std::vector<std::string>> stringArrayForKey(const std::string& key) const;

  void setInteger(std::int64_t value, const std::string& key);
  void setDouble(double value, const std::string& key);
  void setFloat(float value, const std::string& key);
  void setBool(bool value, const std::string& key);

  // Values used when nothing is stored under their keys; never written to disk.
  void registerDefaults(const Dictionary& defaults);

  // Every key visible through this object with its value.
  Dictionary dictionaryRepresentation() const;

  // The stored values of the domain `name` ("" is the application's own), and their removal (the
  // domain's file is deleted).
  Dictionary persistentDomainForName(const std::string& name) const;
  void removePersistentDomainForName(const std::string& name);

  // Writes pending changes now; with none, reads the file again in case another process changed it.
  // Answers false when the file could not be written.
  bool synchronize();

  struct Domain;

 private:
  std::shared_ptr<Domain> domain_;
};

}  // namespace platform
