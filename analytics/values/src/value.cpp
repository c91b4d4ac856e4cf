/*
 * Wraps plain objects in typed values and builds the records that carry them. The factories test
 * their input, log a refusal and return null, so callers must check the result before use.
 * valueFromObject picks a typed factory from the kind of the object, and the typed factories meet
 * in initWithValueType. MSRUserAttribute joins such a value to a name once the validator has
 * accepted both, then writes them to a protobuf message, while MSRRawEventData ties an event to
 * its row.
 */
#include "analytics/values/value.h"

#include <cmath>
#include <functional>

#include "analytics/base/monitor.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "analytics/values/validator.h"

namespace analytics {
namespace {

constexpr const char* kValueNil = "Cannot create Value type with nil value";
constexpr const char* kValueUnsupported =
    "Cannot create Value type with unsupported value. The Value has to be NSNumber, NSString or NSArray (if "
    "supported). Value";
constexpr const char* kStringNil = "Cannot create String value with nil";
constexpr const char* kStringNotString = "Cannot create String value with non-string value. Value";
constexpr const char* kArrayNil = "Cannot create Array value with nil";
constexpr const char* kArrayNotArray = "Cannot create Array value with non-array value. Value";
constexpr const char* kRawEventInvalidEvent = "Failed to create raw event data. Received invalid raw event.";
constexpr const char* kRawEventInvalidRowID = "Failed to create raw event data. Received invalid row ID. Row ID";

// Multiplying before the xor makes the result depend on order, so arrays with the same items in a
// different order generally hash differently.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return h * 1099511628211ull ^ v; }

}  // namespace

// Nil is refused first, then existing values, strings and numbers are tried, and arrays come last.
// An array with allowArray false falls through to the unsupported message.
std::shared_ptr<MSRValue> MSRValue::valueFromObject(const platform::Value& object, bool allowArray) {
  MSRMonitor& monitor = MSRMonitor::shared();
  if (object.isNil()) {
    monitor.logWithLevel(0, 35000, kValueNil);
    return nullptr;
  }
  // Returns the same instance, not a copy, so the caller shares it with the object passed in.
  if (auto existing = object.objectAs<MSRValue>()) return existing;
  if (object.isString()) return initWithString(object);
  switch (object.kind()) {
    case platform::Value::Kind::Double: return initWithDouble(object.doubleValue());
    // Booleans become int64 values; no separate boolean type survives the wrapping.
    case platform::Value::Kind::Bool:
    case platform::Value::Kind::Int: return initWithInt64(object.longLongValue());
    case platform::Value::Kind::UInt:
      // Keeps the bit pattern: 18446744073709551615 becomes -1.
      return initWithInt64(static_cast<std::int64_t>(object.unsignedLongLongValue()));
    default: break;
  }
  if (object.isArray() && allowArray) return initWithArray(object);
  monitor.logWithLevel(0, 35001, kValueUnsupported, object);
  return nullptr;
}

std::shared_ptr<MSRValue> MSRValue::initWithDouble(double value) {
  return initWithValueType(kDouble, platform::Value(value));
}

std::shared_ptr<MSRValue> MSRValue::initWithInt64(std::int64_t value) {
  return initWithValueType(kInt64, platform::Value(static_cast<long long>(value)));
}

std::shared_ptr<MSRValue> MSRValue::initWithString(const platform::Value& value) {
  if (value.isNil()) {
    MSRMonitor::shared().logWithLevel(0, 35002, kStringNil);
    return nullptr;
  }
  if (!value.isString()) {
    MSRMonitor::shared().logWithLevel(0, 35003, kStringNotString, value);
    return nullptr;
  }
  return initWithValueType(kString, platform::Value(value.asString()));
}

std::shared_ptr<MSRValue> MSRValue::initWithArray(const platform::Value& value) {
  if (value.isNil()) {
    MSRMonitor::shared().logWithLevel(0, 35004, kArrayNil);
    return nullptr;
  }
  if (!value.isArray()) {
    MSRMonitor::shared().logWithLevel(0, 35005, kArrayNotArray, value);
    return nullptr;
  }
  platform::Array items;
  for (const platform::Value& item : value.asArray()) {
    auto v = item.objectAs<MSRValue>();
    // MSRValue items go in as the result of copy(), other items as they are. Items are neither
    // type-checked nor wrapped here.
    items.push_back(v ? platform::Value(v->copy()) : item);
  }
  return initWithValueType(kArray, platform::Value(std::move(items)));
}

std::shared_ptr<MSRValue> MSRValue::initWithValueType(std::int64_t valueType, platform::Value value) {
  return std::shared_ptr<MSRValue>(new MSRValue(valueType, std::move(value)));
}

// The getters do not convert: an int64 value of 5 gives 0.0 here. As 0 is also a legal content,
// test the type first; the string and array getters return nullopt instead.
double MSRValue::doubleValue() const { return isDouble() ? value_.doubleValue() : 0.0; }
std::int64_t MSRValue::int64Value() const { return isInt64() ? value_.longLongValue() : 0; }
std::optional<std::string> MSRValue::stringValue() const {
  if (!isString() || !value_.isString()) return std::nullopt;
  return value_.asString();
}
std::optional<platform::Array> MSRValue::arrayValue() const {
  if (!isArray() || !value_.isArray()) return std::nullopt;
  return value_.asArray();
}

bool MSRValue::isEqual(const platform::Value& other) const {
  auto o = other.objectAs<MSRValue>();
  return o && isEqual(*o);
}

bool MSRValue::isEqual(const MSRValue& other) const {
  // Types must match before contents are compared, so int64 1 and double 1.0 are not equal.
  if (valueType_ != other.valueType_) return false;
  if (value_.isArray() && other.value_.isArray()) {
    const auto& a = value_.asArray();
    const auto& b = other.value_.asArray();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto va = a[i].objectAs<MSRValue>();
      auto vb = b[i].objectAs<MSRValue>();
      // Two MSRValue items are compared by content, so equal values in separate instances match.
      // Other pairs, mixed ones included, use the plain comparison.
      if (va && vb) {
        if (!va->isEqual(*vb)) return false;
      } else if (!(a[i] == b[i])) {
        return false;
      }
    }
    return true;
  }
  return value_ == other.value_;
}

// Recurses through containers. std::hash promises repeatable results only within one run of the
// program.
std::uint64_t MSRHashOfValue(const platform::Value& value) {
  using K = platform::Value::Kind;
  switch (value.kind()) {
    case K::Bool:
    case K::Int: return std::hash<long long>{}(value.longLongValue());
    case K::UInt: return std::hash<unsigned long long>{}(value.unsignedLongLongValue());
    case K::Double: return std::hash<double>{}(value.doubleValue());
    case K::String: return std::hash<std::string>{}(value.asString());
    case K::Array: {
      std::uint64_t h = 14695981039346656037ull;
      for (const auto& item : value.asArray()) h = mix(h, MSRHashOfValue(item));
      return h;
    }
    case K::Dictionary: {
      std::uint64_t h = value.asDictionary().size();
      // Addition gives the same sum in whatever order the entries are visited; the initial size
      // brings in the entry count.
      for (const auto& [k, v] : value.asDictionary()) h += std::hash<std::string>{}(k) ^ MSRHashOfValue(v);
      return h;
    }
    case K::Object:
      // Hashes by content, in step with isEqual, which also compares nested values by content.
      // Other objects share the hash 0, which is a collision and not a claim of equality.
      if (auto v = value.objectAs<MSRValue>()) return v->hash();
      return 0;
    default: return 0;
  }
}

std::uint64_t MSRValue::hash() const {
  // Mixes in the type because isEqual tells types apart.
  return MSRHashOfValue(value_) ^ (static_cast<std::uint64_t>(valueType_) * 31u);
}

std::shared_ptr<MSRUserAttribute> MSRUserAttribute::init(const std::string& origin, const std::string& name,
                                                         std::shared_ptr<MSRValue> value, double lastSetTimestamp) {
  if (!MSRDataTypeValidator::isValidInternalUserAttributeName(platform::Value(name), nullptr)) return nullptr;
  // A null value is passed as nil, which the validator refuses. An attribute returned from here
  // therefore holds a value, and protoUserAttribute and description dereference value_ without a
  // test.
  if (!MSRDataTypeValidator::isValidInternalUserAttributeValue(value ? platform::Value(value) : platform::Value(),
                                                               name, nullptr)) {
    return nullptr;
  }
  std::shared_ptr<MSRUserAttribute> a(new MSRUserAttribute());
  a->origin_ = origin;
  a->name_ = name;
  a->value_ = std::move(value);
  a->lastSetTimestamp_ = lastSetTimestamp;
  return a;
}

// Internal names may begin with an underscore, as "_id" does, while public names must begin with a
// letter, so the first character decides.
bool MSRUserAttribute::isPublic() const { return !name_.empty() && name_[0] != '_'; }

// One value field at most is set, chosen by the stored type; name and timestamp are written in
// each case.
std::shared_ptr<MSRPBUserAttribute> MSRUserAttribute::protoUserAttribute() const {
  auto msg = MSRPBUserAttribute::initWithMessageInfo();
  MSRPBSetString(*msg, kMSRPBAttributeName, name_);
  if (value_->isDouble()) {
    MSRPBSetDouble(*msg, kMSRPBAttributeDouble, value_->doubleValue());
  } else if (value_->isInt64()) {
    MSRPBSetInt64(*msg, kMSRPBAttributeInt, value_->int64Value());
  } else if (auto s = value_->stringValue()) {
    MSRPBSetString(*msg, kMSRPBAttributeString, *s);
  }
  // Seconds become whole milliseconds, with the fraction cut towards zero: 1.2345 gives 1234.
  double ms = std::trunc(lastSetTimestamp_ * 1000.0);
  constexpr double kLimit = 9223372036854775808.0;
  // Casting NaN or an out-of-range double to an integer is undefined, so those cases are settled
  // first. INT64_MAX has no exact double, hence the test against 2^63 with >=; -2^63 is exact and
  // may be cast, hence the strict < on the lower side.
  std::int64_t millis = std::isnan(ms) ? 0 : ms >= kLimit ? INT64_MAX : ms < -kLimit ? INT64_MIN : static_cast<std::int64_t>(ms);
  MSRPBSetInt64(*msg, kMSRPBAttributeTimestamp, millis);
  return msg;
}

std::string MSRUserAttribute::description() const {
  return "<MSRUserAttribute origin: " + origin_ + ", name: " + name_ + ", value: " + value_->description() + ">";
}

// Shares ownership of the event and does not copy it.
std::shared_ptr<MSRRawEventData> MSRRawEventData::init(std::shared_ptr<MSREvent> rawEvent, std::int64_t rowID,
                                                       std::int64_t metadataFingerprint) {
  if (!rawEvent) {
    MSRMonitor::shared().logWithLevel(4, 28000, kRawEventInvalidEvent);
    return nullptr;
  }
  // Row 0 is accepted; only negative IDs are refused.
  if (rowID < 0) {
    MSRMonitor::shared().logWithLevel(4, 28001, kRawEventInvalidRowID, platform::Value(static_cast<long long>(rowID)));
    return nullptr;
  }
  std::shared_ptr<MSRRawEventData> d(new MSRRawEventData());
  d->rawEvent_ = std::move(rawEvent);
  d->rowID_ = rowID;
  d->metadataFingerprint_ = metadataFingerprint;
  return d;
}

std::string MSRRawEventData::description() const {
  return "<MSRRawEventData rowID: " + std::to_string(rowID_) + ", fingerprint: " + std::to_string(metadataFingerprint_) +
         ">";
}

std::string MSRFilterResult::description() const {
  return "<MSRFilterResult audienceID: " + std::to_string(audienceID_) + ">";
}

}  // namespace analytics
