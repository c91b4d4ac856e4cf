// Keyed archives: objects and plain values written as a binary property list that records the class
// name of every object, and read back only as the classes the reader allows.
//
// Plain values (strings, numbers, dates, data, arrays, dictionaries, the null object) archive as
// themselves under the class names below. Objects archive through `SecureCoding`: they name their class
// and write their fields by key; reading makes them again through the function registered for their
// class name. An unarchiver can map an archived class name to another registered class, for archives
// written by older code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

inline constexpr const char* kArchiveClassString = "NSString";
inline constexpr const char* kArchiveClassNumber = "NSNumber";
inline constexpr const char* kArchiveClassDate = "NSDate";
inline constexpr const char* kArchiveClassData = "NSData";
inline constexpr const char* kArchiveClassArray = "NSArray";
inline constexpr const char* kArchiveClassDictionary = "NSDictionary";
inline constexpr const char* kArchiveClassNull = "NSNull";

// Codes of archive errors (domain NSCocoaErrorDomain).
inline constexpr std::int64_t NSCoderReadCorruptError = 4864;
inline constexpr std::int64_t NSCoderInvalidValueError = 4866;

class KeyedArchiver;
class KeyedUnarchiver;

class SecureCoding : public Object {
 public:
  // The class name written into archives.
  virtual std::string classNameForCoder() const = 0;
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

// Makes an object of a registered class from its fields; null when the fields do not make one.
using ArchiveDecoder = std::function<std::shared_ptr<SecureCoding>(KeyedUnarchiver& coder)>;
// Registers (or replaces) how objects of `className` are read.
void registerArchiveClass(const std::string& className, ArchiveDecoder decoder);

class KeyedArchiver {
 public:
  // The archive of `root` (nil archives as no root). Errors and objects that are not SecureCoding
  // cannot be archived: nullopt with an NSCoderInvalidValueError.
  static std::optional<Data> archivedDataWithRootObject(const Value& root, Error* error = nullptr);

  // For `encodeWithCoder`. Nil values are not written, so they read back as absent.
  void encodeObject(const Value& value, const std::string& key);
  void encodeInt64(std::int64_t value, const std::string& key);
  void encodeBool(bool value, const std::string& key);
  void encodeDouble(double value, const std::string& key);

 private:
  KeyedArchiver() = default;
  Value encoded(const Value& value, const std::string& key);

  Dictionary fields_;
  std::optional<Error> error_;
};

class KeyedUnarchiver {
 public:
  // The root object, when it and everything inside it is of one of `classes`; else nil with an
  // NSCoderReadCorruptError (also for bytes that are no archive).
  static Value unarchivedObjectOfClasses(const std::set<std::string>& classes, const Data& data,
                                         Error* error = nullptr);
  static Value unarchivedObjectOfClass(const std::string& className, const Data& data, Error* error = nullptr);

  // An unarchiver over `data` for reading with class-name mappings; null with an error when the bytes
  // are no archive.
  static std::unique_ptr<KeyedUnarchiver> forReadingFromData(const Data& data, Error* error = nullptr);
  // Reads objects archived as `archivedName` as objects of the registered class `className`.
  void setClass(const std::string& className, const std::string& archivedName);
  Value decodeTopLevelObjectOfClasses(const std::set<std::string>& classes, Error* error = nullptr);

  // For the registered decoders, reading the fields of the object being made. A value of a class not
  // in `classes` reads as nil and fails the whole read.
  bool containsValueForKey(const std::string& key) const;
  Value decodeObjectOfClasses(const std::set<std::string>& classes, const std::string& key);
  Value decodeObjectOfClass(const std::string& className, const std::string& key);
  template <class T>
  std::shared_ptr<T> decodeObjectOfClass(const std::string& className, const std::string& key) {
    return decodeObjectOfClass(className, key).objectAs<T>();
  }
  std::int64_t decodeInt64ForKey(const std::string& key) const;
  bool decodeBoolForKey(const std::string& key) const;
  double decodeDoubleForKey(const std::string& key) const;
  std::string decodeStringForKey(const std::string& key);

 private:
  explicit KeyedUnarchiver(Dictionary top) : top_(std::move(top)) {}
  Value decoded(const Value& encoded, const std::set<std::string>& classes, const std::string& key);
  void fail(const std::string& reason);
  const Value& field(const std::string& key) const;

  Dictionary top_;
  std::map<std::string, std::string> classMap_;  // archived name -> class name
  std::vector<const Dictionary*> fields_;        // of the objects being made, innermost last
  std::optional<Error> error_;
};

}  // namespace platform
