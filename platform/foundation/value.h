// The dynamic value of the system: what travels as JSON, property lists, user-defaults entries,
// notification user information and error user information.
//
// Design: a Value is a small tagged variant (24 bytes). Scalars live inline; strings, data, arrays,
// dictionaries and errors are immutable payloads shared through std::shared_ptr<const T>, so copying a
// Value never copies a payload (one reference-count increment) and moving it is three words. To change
// a container, copy it out (`Array a = v.asArray();`), change the copy and wrap it again.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class Value;
class Dictionary;
struct Error;

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

// A point in time: seconds since 1970-01-01 00:00:00 UTC.
struct Date {
  double secondsSince1970 = 0;

  // Seconds between 1970-01-01 and 2001-01-01, the reference date of property lists.
  static constexpr double kReferenceDateSince1970 = 978307200.0;

  friend auto operator<=>(const Date&, const Date&) = default;
};

// The opaque handle kind: anything with identity that must travel inside a Value.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string description() const = 0;
};

class Value {
 public:
  enum class Kind : std::uint8_t {
    Nil,         // nothing (nil): prints "(null)"
    NullObject,  // the distinct null object: prints "<null>"
    Bool,
    Int,   // signed 64-bit
    UInt,  // unsigned 64-bit, only for values above INT64_MAX
    Double,
    String,  // UTF-8
    Data,
    Date,
    Array,
    Dictionary,
    Error,
    Object,
  };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  static Value null() noexcept;  // the null object

  Value(bool v) noexcept : v_(v) {}
  Value(int v) noexcept : v_(std::int64_t{v}) {}
  Value(long v) noexcept : v_(std::int64_t{v}) {}
  Value(long long v) noexcept : v_(std::int64_t{v}) {}
  Value(unsigned v) noexcept : v_(std::int64_t{v}) {}
  // Unsigned numbers that fit a signed 64-bit integer are stored as Int, so a number has one kind
  // whatever type it was made from; UInt holds only the values above INT64_MAX.
  Value(unsigned long v) noexcept : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v) noexcept;
  Value(double v) noexcept : v_(v) {}
  Value(float v) noexcept : v_(double{v}) {}
  Value(const char* v);  // a null pointer gives nil
  Value(std::string_view v);
  Value(std::string v);
  Value(platform::Data v);
  Value(platform::Date v) noexcept : v_(v) {}
  Value(platform::Array v);
  Value(platform::Dictionary v);
  Value(platform::Error v);
  Value(std::shared_ptr<platform::Object> v) noexcept;  // a null pointer gives nil
  template <class T>
  requires std::is_base_of_v<platform::Object, T> Value(std::shared_ptr<T> v)
  noexcept : Value(std::shared_ptr<platform::Object>(std::move(v))) {}
  // Pointers other than C strings would silently become bools.
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>) Value(T*)
  = delete;
  template <class T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value()) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool isNil() const noexcept { return kind() == Kind::Nil; }
  bool isNullObject() const noexcept { return kind() == Kind::NullObject; }
  bool isBool() const noexcept { return kind() == Kind::Bool; }
  bool isNumber() const noexcept;  // Bool, Int, UInt or Double
  bool isInteger() const noexcept { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool isDouble() const noexcept { return kind() == Kind::Double; }
  bool isString() const noexcept { return kind() == Kind::String; }
  bool isData() const noexcept { return kind() == Kind::Data; }
  bool isDate() const noexcept { return kind() == Kind::Date; }
  bool isArray() const noexcept { return kind() == Kind::Array; }
  bool isDictionary() const noexcept { return kind() == Kind::Dictionary; }
  bool isError() const noexcept { return kind() == Kind::Error; }
  bool isObject() const noexcept { return kind() == Kind::Object; }
  // True for everything but nil (the null object included); not the boolValue coercion.
  explicit operator bool() const noexcept { return !isNil(); }

  // Typed access without conversion. A value of another kind yields an empty payload (or null for
  // the pointer forms), never undefined behaviour.
  const std::string& asString() const noexcept;
  const platform::Data& asData() const noexcept;
  platform::Date asDate() const noexcept;  // {0} when not a date
  const platform::Array& asArray() const noexcept;
  const platform::Dictionary& asDictionary() const noexcept;
  const platform::Error* asError() const noexcept;
  std::shared_ptr<platform::Object> asObject() const noexcept;
  template <class T>
  std::shared_ptr<T> objectAs() const noexcept {
    return std::dynamic_pointer_cast<T>(asObject());
  }
  // The same object borrowed: no reference count is taken, so the pointer lives only as long as this
  // value holds it. For hot loops that only read the object.
  template <class T>
  T* objectPointer() const noexcept {
    auto p = std::get_if<std::shared_ptr<platform::Object>>(&v_);
    if (!p || !*p) return nullptr;
    // A final class has no subclasses: its exact type is the only match, which is cheaper to test.
    if constexpr (std::is_final_v<T>) {
      platform::Object& object = **p;
      return typeid(object) == typeid(T) ? static_cast<T*>(p->get()) : nullptr;
    } else {
      return dynamic_cast<T*>(p->get());
    }
  }

  // Dictionary lookup: nil when this is not a dictionary or has no such key.
  const Value& operator[](std::string_view key) const noexcept;
  // Array element: nil when this is not an array or the index is out of range.
  const Value& operator[](std::size_t index) const noexcept;
  const Value& operator[](int index) const noexcept;
  // Element count of an array, dictionary, data or string (bytes); 0 otherwise.
  std::size_t count() const noexcept;

  // Coercions as the platform's numbers and strings answer them.
  // Numbers: conversion of the stored number (integers truncate modulo 2^n, doubles truncate toward
  // zero and saturate, NaN gives 0); bool true is 1.
  // Strings: leading white space, an optional sign, then decimal digits (integers saturate on
  // overflow); doubleValue also reads a fraction and an exponent. boolValue of a string is true when,
  // after white space, an optional sign and leading zeros, it starts with 'Y', 'y', 'T', 't' or a
  // digit 1-9. Every other kind answers 0 / false.
  bool boolValue() const noexcept;
  std::int32_t intValue() const noexcept;
  std::uint32_t unsignedIntValue() const noexcept;
  std::int64_t integerValue() const noexcept;
  std::int64_t longLongValue() const noexcept;
  std::uint64_t unsignedLongLongValue() const noexcept;
  double doubleValue() const noexcept;
  float floatValue() const noexcept;
  // A string answers itself, a number its description; every other kind the empty string.
  std::string stringValue() const;

  // The platform's text for the value: "(null)", "<null>", numbers in decimal (bools "1"/"0",
  // doubles in their shortest exact form), strings as they are, data as
  // "{length = 3, bytes = 0x010203}", dates as "2001-01-01 00:00:00 +0000", arrays and dictionaries
  // in the property-list style (dictionary keys sorted), errors and objects as they describe themselves.
  std::string description() const;

  // Equality as the platform's isEqual: numbers (bools included) compare by numeric value, containers
  // element by element, objects by identity.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  struct NullObjectTag {
    friend bool operator==(NullObjectTag, NullObjectTag) = default;
  };
  std::variant<std::monostate, NullObjectTag, bool, std::int64_t, std::uint64_t, double,
               std::shared_ptr<const std::string>, std::shared_ptr<const platform::Data>, platform::Date,
               std::shared_ptr<const platform::Array>, std::shared_ptr<const platform::Dictionary>,
               std::shared_ptr<const platform::Error>, std::shared_ptr<platform::Object>>
      v_;
};

// A dictionary with string keys that keeps its keys in insertion order. Replacing the value of an
// existing key keeps the key's place. Lookups are linear for small dictionaries and hashed above
// kIndexThreshold entries.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  // One entry of a literal: Dictionary{{"key", 1}, {NSLocalizedDescriptionKey, "text"}}.
  struct Item {
    std::string_view key;
    Value value;
  };

  Dictionary() = default;
  Dictionary(std::initializer_list<Item> items);
  // The entries in their order, as if set one after another (a later duplicate key replaces the
  // earlier value in the earlier place), with the lookup index built once.
  explicit Dictionary(std::vector<Entry> entries);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  // The value under key, or null when absent.
  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The value under key, or nil when absent.
  const Value& get(std::string_view key) const noexcept;
  const Value& operator[](std::string_view key) const noexcept { return get(key); }

  // Stores value under key: replaces in place when the key exists, else appends.
  void set(std::string_view key, Value value);
  // Removes key; answers whether it was there.
  bool remove(std::string_view key);
  void clear() noexcept;
  void reserve(std::size_t n) { entries_.reserve(n); }

  std::vector<std::string> keys() const;
  std::vector<Value> values() const;

  // The property-list style text, keys sorted: "{\n    key = value;\n}".
  std::string description() const;

  friend bool operator==(const Dictionary& a, const Dictionary& b) noexcept;

  static constexpr std::size_t kIndexThreshold = 8;

 private:
  std::ptrdiff_t indexOf(std::string_view key) const noexcept;
  void rebuildIndex();
  void indexInsert(std::size_t position) noexcept;

  std::vector<Entry> entries_;
  // Open-addressing table of positions in entries_ (position + 1; 0 is an empty slot), a power of two
  // at least twice the entry count; only kept above kIndexThreshold entries. A flat table copies and
  // frees in one allocation, which matters for the many small dictionaries that are copied around.
  std::vector<std::uint32_t> index_;
};

// The platform's texts of the payload kinds, as Value::description() gives them.
std::string description(const Array& array);
std::string description(const Data& data);
std::string description(Date date);

}  // namespace platform
