/*
 * Builds Values, reads their payloads back by kind and compares them. Constructors move strings,
 * containers and errors into shared const objects, and the typed accessors fetch them with get_if,
 * falling back to a permanent empty instance on a kind mismatch. The subscripts and count() rest
 * on those accessors, which lets lookups be chained through absent entries. Equality sends numbers
 * to numbersEqual before it looks at kinds.
 */
#include "platform/foundation/value.h"

#include <limits>

#include "platform/foundation/error.h"

namespace platform {
namespace {

// The empty answers of lookups are never destroyed: threads still running while the process exits may
// look a key up after static destructors ran.
template <typename T>
const T& empty() {
  // One instance for each T, made on first use; initialisation of a function-local static is
  // thread-safe.
  static const T* const value = new T();
  return *value;
}

}  // namespace

Value Value::null() noexcept {
  Value v;
  v.v_ = NullObjectTag{};
  return v;
}

Value::Value(unsigned long long v) noexcept {
  // 9223372036854775807 is stored as Int, and one more as UInt.
  if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    v_ = static_cast<std::int64_t>(v);
  } else {
    v_ = std::uint64_t{v};
  }
}

Value::Value(const char* v) {
  // Constructing a std::string from a null pointer is undefined, so null leaves v_ in its default
  // nil state.
  if (v) v_ = std::make_shared<const std::string>(v);
}
// The viewed characters are copied here; the overloads below take their argument by value and move
// it into the payload.
Value::Value(std::string_view v) : v_(std::make_shared<const std::string>(v)) {}
Value::Value(std::string v) : v_(std::make_shared<const std::string>(std::move(v))) {}
Value::Value(platform::Data v) : v_(std::make_shared<const platform::Data>(std::move(v))) {}
Value::Value(platform::Array v) : v_(std::make_shared<const platform::Array>(std::move(v))) {}
Value::Value(platform::Dictionary v) : v_(std::make_shared<const platform::Dictionary>(std::move(v))) {}
Value::Value(platform::Error v) : v_(std::make_shared<const platform::Error>(std::move(v))) {}
Value::Value(std::shared_ptr<platform::Object> v) noexcept {
  if (v) v_ = std::move(v);
}

bool Value::isNumber() const noexcept {
  // kind() is the variant's index cast to Kind, so the enumerators and the alternatives of v_ must
  // keep the same order; changing one alone would shift every answer.
  switch (kind()) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::UInt:
    case Kind::Double:
      return true;
    default:
      return false;
  }
}

const std::string& Value::asString() const noexcept {
  auto p = std::get_if<std::shared_ptr<const std::string>>(&v_);
  // The reference points into the shared payload, so it lasts only while some Value still holds
  // that payload.
  return p ? **p : empty<std::string>();
}

const Data& Value::asData() const noexcept {
  auto p = std::get_if<std::shared_ptr<const platform::Data>>(&v_);
  return p ? **p : empty<Data>();
}

Date Value::asDate() const noexcept {
  auto p = std::get_if<platform::Date>(&v_);
  return p ? *p : platform::Date{};
}

const Array& Value::asArray() const noexcept {
  auto p = std::get_if<std::shared_ptr<const platform::Array>>(&v_);
  return p ? **p : empty<Array>();
}

const Dictionary& Value::asDictionary() const noexcept {
  auto p = std::get_if<std::shared_ptr<const platform::Dictionary>>(&v_);
  return p ? **p : empty<Dictionary>();
}

const Error* Value::asError() const noexcept {
  auto p = std::get_if<std::shared_ptr<const platform::Error>>(&v_);
  // Borrowed: the pointer does not keep the error alive.
  return p ? p->get() : nullptr;
}

std::shared_ptr<Object> Value::asObject() const noexcept {
  auto p = std::get_if<std::shared_ptr<platform::Object>>(&v_);
  // Copies the shared pointer, so the caller becomes a co-owner of the object.
  return p ? *p : nullptr;
}

const Value& Value::operator[](std::string_view key) const noexcept { return asDictionary().get(key); }

const Value& Value::operator[](std::size_t index) const noexcept {
  const Array& array = asArray();
  return index < array.size() ? array[index] : empty<Value>();
}

const Value& Value::operator[](int index) const noexcept {
  return index < 0 ? empty<Value>() : (*this)[static_cast<std::size_t>(index)];
}

std::size_t Value::count() const noexcept {
  switch (kind()) {
    case Kind::String:
      // Bytes, not characters: a two-byte "é" counts 2. utf16Length gives the count in UTF-16
      // units.
      return asString().size();
    case Kind::Data:
      return asData().size();
    case Kind::Array:
      return asArray().size();
    case Kind::Dictionary:
      return asDictionary().size();
    default:
      return 0;
  }
}

namespace {

// Numbers compare by value across their kinds, as the platform's numbers do.
bool numbersEqual(const Value& a, const Value& b) noexcept {
  // Bools count as integral here. Both arguments must already be numbers.
  auto integral = [](const Value& v) { return v.kind() != Value::Kind::Double; };
  if (integral(a) && integral(b)) {
    // The signs are compared separately because the unsigned conversion wraps: Int -1 and UInt
    // 18446744073709551615 give the same 64 bits but are not equal.
    bool aNegative = a.kind() == Value::Kind::Int && a.longLongValue() < 0;
    bool bNegative = b.kind() == Value::Kind::Int && b.longLongValue() < 0;
    return aNegative == bNegative && a.unsignedLongLongValue() == b.unsignedLongLongValue();
  }
  // With a double on either side both are compared as doubles, so Int 1 equals 1.0 and NaN equals
  // nothing, itself included.
  return a.doubleValue() == b.doubleValue();
}

}  // namespace

bool operator==(const Value& a, const Value& b) noexcept {
  // Must precede the kind test, since true, 1 and 1.0 have different kinds yet compare equal.
  if (a.isNumber() && b.isNumber()) return numbersEqual(a, b);
  if (a.kind() != b.kind()) return false;
  using Kind = Value::Kind;
  switch (a.kind()) {
    case Kind::Nil:
    case Kind::NullObject:
      return true;
    case Kind::String:
      return a.asString() == b.asString();
    case Kind::Data:
      return a.asData() == b.asData();
    case Kind::Date:
      return a.asDate() == b.asDate();
    case Kind::Array:
      // Vector equality calls this operator again for each pair of elements, so nested arrays are
      // compared in depth.
      return a.asArray() == b.asArray();
    case Kind::Dictionary:
      return a.asDictionary() == b.asDictionary();
    case Kind::Error:
      return *a.asError() == *b.asError();
    case Kind::Object:
      return a.asObject() == b.asObject();
    // The numeric kinds do not get here; two numbers were answered at the top.
    default:
      return false;
  }
}

}  // namespace platform
