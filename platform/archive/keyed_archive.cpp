/*
 * Turns a tree of values into a binary property list and back, checking class names against an
 * allowed set on the way in. Both directions recurse: an object's own encode method fills a fresh
 * archiver, and a decoder looked up by class name reads that object's fields from the top of a
 * stack. Errors are held in the archiver or unarchiver during the recursion and reported when the
 * whole call ends. A class must be registered before its objects can be read, but not to write
 * them.
 */
#include "platform/archive/keyed_archive.h"

#include <mutex>

#include "platform/foundation/format.h"
#include "platform/foundation/plist.h"

namespace platform {
namespace {

// The archive: {"$archiver": kArchiverName, "$version": kArchiveVersion, "$top": {"root": <value>}}.
// Plain values are themselves, arrays are arrays of values, and dictionaries, the null object and
// objects are {"$class": <name>, ...}: dictionaries keep their entries under "NS.objects", objects their
// fields under "$fields".
constexpr const char* kArchiverKey = "$archiver";
constexpr const char* kArchiverName = "PLKeyedArchiver";
constexpr const char* kVersionKey = "$version";
constexpr std::int64_t kArchiveVersion = 1;
constexpr const char* kTopKey = "$top";
constexpr const char* kRootKey = "root";
constexpr const char* kClassKey = "$class";
constexpr const char* kFieldsKey = "$fields";
constexpr const char* kObjectsKey = "NS.objects";

constexpr const char* kNotAnArchiveReason = "the data is not a keyed archive";
constexpr const char* kUnexpectedClassReason = "value for key '%@' was of unexpected class '%@'";
constexpr const char* kUnknownClassReason =
    "cannot decode object of class (%@) for key (%@); the class is not registered";
constexpr const char* kNotCodableReason = "cannot archive %@ for key '%@': it is not a secure-coding object";

struct Registry {
  std::mutex mutex;
  std::map<std::string, ArchiveDecoder> decoders;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Returns a copy so that the lock is released before the decoder runs. A decoder that reads a
// nested object comes back here, and the non-recursive mutex must be free by then. An unknown name
// gives an empty function.
ArchiveDecoder decoderFor(const std::string& className) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().decoders.find(className);
  return it == registry().decoders.end() ? ArchiveDecoder() : it->second;
}

Error coderError(std::int64_t code, const std::string& reason) {
  return Error(NSCocoaErrorDomain, code, Dictionary{{std::string(NSDebugDescriptionErrorKey), Value(reason)}});
}

}  // namespace

void registerArchiveClass(const std::string& className, ArchiveDecoder decoder) {
  std::lock_guard lock(registry().mutex);
  registry().decoders[className] = std::move(decoder);
}

std::optional<Data> KeyedArchiver::archivedDataWithRootObject(const Value& root, Error* error) {
  KeyedArchiver archiver;
  // A nil root is skipped by encodeObject, so the archive gets an empty top dictionary, which
  // reads back as nil without an error.
  archiver.encodeObject(root, kRootKey);
  if (archiver.error_) {
    if (error) *error = *archiver.error_;
    return std::nullopt;
  }
  Dictionary archive{{kArchiverKey, Value(kArchiverName)},
                     {kVersionKey, Value(kArchiveVersion)},
                     {kTopKey, Value(std::move(archiver.fields_))}};
  return writePropertyList(Value(std::move(archive)), PropertyListFormat::Binary, error);
}

void KeyedArchiver::encodeObject(const Value& value, const std::string& key) {
  // Once a field has failed, later ones are skipped, so an encodeWithCoder implementation need not
  // check for errors between fields.
  if (value.isNil() || error_) return;
  Value stored = encoded(value, key);
  if (!error_) fields_.set(key, std::move(stored));
}

void KeyedArchiver::encodeInt64(std::int64_t value, const std::string& key) { encodeObject(Value(value), key); }
void KeyedArchiver::encodeBool(bool value, const std::string& key) { encodeObject(Value(value), key); }
void KeyedArchiver::encodeDouble(double value, const std::string& key) { encodeObject(Value(value), key); }

// The key serves only the error text: a bad element deep inside an array is reported under the key
// of the whole field. A nil element reaches the default case and is an error, unlike a nil field,
// which is left out.
Value KeyedArchiver::encoded(const Value& value, const std::string& key) {
  switch (value.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Double:
    case Value::Kind::String:
    case Value::Kind::Data:
    case Value::Kind::Date: return value;
    case Value::Kind::Array: {
      Array elements;
      for (const auto& element : value.asArray()) elements.push_back(encoded(element, key));
      return Value(std::move(elements));
    }
    case Value::Kind::Dictionary: {
      Dictionary entries;
      for (const auto& [entryKey, element] : value.asDictionary()) entries.set(entryKey, encoded(element, key));
      // Entries sit one level down so that their keys cannot be mistaken for the class marker:
      // {"$class": "x"} is stored as {"$class": "NSDictionary", "NS.objects": {"$class": "x"}}.
      return Value(Dictionary{{kClassKey, Value(kArchiveClassDictionary)}, {kObjectsKey, Value(std::move(entries))}});
    }
    case Value::Kind::NullObject: return Value(Dictionary{{kClassKey, Value(kArchiveClassNull)}});
    case Value::Kind::Object:
      if (auto object = value.objectAs<SecureCoding>()) {
        // Each object gets its own archiver, so its field names cannot collide with those of the
        // object around it. An error must be copied out, because the inner archiver ends with this
        // block.
        KeyedArchiver inner;
        object->encodeWithCoder(inner);
        if (inner.error_) {
          error_ = inner.error_;
          return {};
        }
        return Value(
            Dictionary{{kClassKey, Value(object->classNameForCoder())}, {kFieldsKey, Value(std::move(inner.fields_))}});
      }
      [[fallthrough]];
    default: error_ = coderError(NSCoderInvalidValueError, format(kNotCodableReason, value, key)); return {};
  }
}

Value KeyedUnarchiver::unarchivedObjectOfClasses(const std::set<std::string>& classes, const Data& data, Error* error) {
  auto unarchiver = forReadingFromData(data, error);
  return unarchiver ? unarchiver->decodeTopLevelObjectOfClasses(classes, error) : Value();
}

Value KeyedUnarchiver::unarchivedObjectOfClass(const std::string& className, const Data& data, Error* error) {
  return unarchivedObjectOfClasses({className}, data, error);
}

std::unique_ptr<KeyedUnarchiver> KeyedUnarchiver::forReadingFromData(const Data& data, Error* error) {
  Value archive = parsePropertyList(data);
  if (archive[kArchiverKey].asString() != kArchiverName || !archive[kTopKey].isDictionary()) {
    if (error) *error = coderError(NSCoderReadCorruptError, kNotAnArchiveReason);
    return nullptr;
  }
  return std::unique_ptr<KeyedUnarchiver>(new KeyedUnarchiver(archive[kTopKey].asDictionary()));
}

void KeyedUnarchiver::setClass(const std::string& className, const std::string& archivedName) {
  classMap_[archivedName] = className;
}

Value KeyedUnarchiver::decodeTopLevelObjectOfClasses(const std::set<std::string>& classes, Error* error) {
  error_.reset();
  // The stack holds pointers into top_, which must not change during the read. Clearing it
  // afterwards makes later field reads give nil.
  fields_ = {&top_};
  Value root = decodeObjectOfClasses(classes, kRootKey);
  fields_.clear();
  if (error_) {
    if (error) *error = *error_;
    return {};
  }
  return root;
}

const Value& KeyedUnarchiver::field(const std::string& key) const {
  static const Value nil;
  return fields_.empty() ? nil : fields_.back()->get(key);
}

bool KeyedUnarchiver::containsValueForKey(const std::string& key) const { return !field(key).isNil(); }

Value KeyedUnarchiver::decodeObjectOfClasses(const std::set<std::string>& classes, const std::string& key) {
  return error_ ? Value() : decoded(field(key), classes, key);
}

Value KeyedUnarchiver::decodeObjectOfClass(const std::string& className, const std::string& key) {
  return decodeObjectOfClasses({className}, key);
}

// These three reads make no class check and set no error. A decoder that must tell a missing
// number from a stored one asks containsValueForKey first.
std::int64_t KeyedUnarchiver::decodeInt64ForKey(const std::string& key) const { return field(key).integerValue(); }
bool KeyedUnarchiver::decodeBoolForKey(const std::string& key) const { return field(key).boolValue(); }
double KeyedUnarchiver::decodeDoubleForKey(const std::string& key) const { return field(key).doubleValue(); }

std::string KeyedUnarchiver::decodeStringForKey(const std::string& key) {
  return decodeObjectOfClass(kArchiveClassString, key).asString();
}

void KeyedUnarchiver::fail(const std::string& reason) {
  if (!error_) error_ = coderError(NSCoderReadCorruptError, reason);
}

// Checks a value's class before rebuilding it. Containers pass the same set on to their elements,
// so an array of strings needs both NSArray and NSString in `classes`. The fields of an object are
// checked against the sets its decoder passes instead.
Value KeyedUnarchiver::decoded(const Value& encoded, const std::set<std::string>& classes, const std::string& key) {
  auto allowed = [&](const std::string& className) {
    if (classes.contains(className)) return true;
    fail(format(kUnexpectedClassReason, key, className));
    return false;
  };
  switch (encoded.kind()) {
    case Value::Kind::Nil: return {};
    case Value::Kind::String: return allowed(kArchiveClassString) ? encoded : Value();
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Double: return allowed(kArchiveClassNumber) ? encoded : Value();
    case Value::Kind::Data: return allowed(kArchiveClassData) ? encoded : Value();
    case Value::Kind::Date: return allowed(kArchiveClassDate) ? encoded : Value();
    case Value::Kind::Array: {
      if (!allowed(kArchiveClassArray)) return {};
      Array elements;
      for (const auto& element : encoded.asArray()) elements.push_back(decoded(element, classes, key));
      return error_ ? Value() : Value(std::move(elements));
    }
    case Value::Kind::Dictionary: break;
    default: fail(kNotAnArchiveReason); return {};
  }
  const std::string& archivedName = encoded[kClassKey].asString();
  if (archivedName == kArchiveClassNull) return allowed(kArchiveClassNull) ? Value::null() : Value();
  if (archivedName == kArchiveClassDictionary) {
    if (!allowed(kArchiveClassDictionary)) return {};
    Dictionary entries;
    for (const auto& [entryKey, element] : encoded[kObjectsKey].asDictionary()) {
      entries.set(entryKey, decoded(element, classes, key));
    }
    return error_ ? Value() : Value(std::move(entries));
  }
  auto mapped = classMap_.find(archivedName);
  // The mapped name is the one that counts: after setClass("New", "Old"), an object archived as
  // Old needs New in `classes` and a decoder registered for New.
  const std::string& className = mapped == classMap_.end() ? archivedName : mapped->second;
  if (!allowed(className)) return {};
  ArchiveDecoder decoder = decoderFor(className);
  if (!decoder) {
    fail(format(kUnknownClassReason, className, key));
    return {};
  }
  // The push and pop must stay paired around the decoder, which reads its fields through the top
  // of the stack. A nested object pushes its own fields above these and uncovers them again when
  // done.
  fields_.push_back(&encoded[kFieldsKey].asDictionary());
  std::shared_ptr<SecureCoding> object = decoder(*this);
  fields_.pop_back();
  // The object is dropped if any read inside the decoder failed, even when the decoder ignored the
  // failure and returned one.
  return error_ ? Value() : Value(std::move(object));
}

}  // namespace platform
