// Value records of the measurement code: `MSRValue` (the typed value of every parameter, user property
// and comparison operand: double, int64, string or array), `MSRUserAttribute` (one user property),
// `MSRRawEventData` (an event with its raw-event row ID and metadata fingerprint) and `MSRFilterResult`
// (one audience's encoded results). Records are immutable once built, held by shared_ptr and may be
// passed between threads freely. Failed constructions answer nullptr after one monitor line (codes
// 35000-35005, 28000-28001, or the validator's); nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/messages/message.h"
#include "platform/foundation/value.h"

namespace analytics {

class MSREvent;  // the event record, defined by the event layer

class MSRValue final : public platform::Object {
 public:
  enum : std::int64_t { kDouble = 0, kInt64 = 1, kString = 2, kArray = 3 };

  // nil → 35000; an `MSRValue` object → that same object; a string; a number (made from a floating
  // type → double, every other kind including bools → int64, unsigned values above the signed range
  // wrap); an array when allowed; anything else → 35001.
  static std::shared_ptr<MSRValue> valueFromObject(const platform::Value& object, bool allowArray = false);
  static std::shared_ptr<MSRValue> initWithDouble(double value);
  static std::shared_ptr<MSRValue> initWithInt64(std::int64_t value);
  // nil → 35002, not a string → 35003.
  static std::shared_ptr<MSRValue> initWithString(const platform::Value& value);
  // nil → 35004, not an array → 35005. The items are copied.
  static std::shared_ptr<MSRValue> initWithArray(const platform::Value& value);
  // Stores both without any check.
  static std::shared_ptr<MSRValue> initWithValueType(std::int64_t valueType, platform::Value value);

  std::int64_t valueType() const { return valueType_; }
  const platform::Value& value() const { return value_; }
  bool isDouble() const { return valueType_ == kDouble; }
  bool isInt64() const { return valueType_ == kInt64; }
  bool isString() const { return valueType_ == kString; }
  bool isArray() const { return valueType_ == kArray; }
  // No conversion between types: an int64 value reads 0.0 here.
  double doubleValue() const;
  std::int64_t int64Value() const;
  std::optional<std::string> stringValue() const;
  std::optional<platform::Array> arrayValue() const;

  std::string description() const override { return value_.description(); }
  // Same type, same (shared) held value.
  std::shared_ptr<MSRValue> copy() const { return initWithValueType(valueType_, value_); }
  // True only for another `MSRValue` of the same type holding an equal value: int64 1 ≠ double 1.0.
  bool isEqual(const platform::Value& other) const;
  bool isEqual(const MSRValue& other) const;
  // hash(held) XOR (type × 31), unsigned 64-bit.
  std::uint64_t hash() const;

 private:
  MSRValue(std::int64_t type, platform::Value value) : valueType_(type), value_(std::move(value)) {}
  std::int64_t valueType_;
  platform::Value value_;
};

// The hash of a held value: numbers by value, strings by content, arrays item by item (`MSRValue`
// items by their own hash).
std::uint64_t MSRHashOfValue(const platform::Value& value);

class MSRUserAttribute final : public platform::Object {
 public:
  // nullptr unless the name passes the internal user-property name check and the value the internal
  // value check (the validator logs why). The origin is not checked.
  static std::shared_ptr<MSRUserAttribute> init(const std::string& origin, const std::string& name,
                                                std::shared_ptr<MSRValue> value, double lastSetTimestamp);
  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  const std::shared_ptr<MSRValue>& value() const { return value_; }
  double lastSetTimestamp() const { return lastSetTimestamp_; }
  // Not empty and not starting with "_".
  bool isPublic() const;
  // Name (1), the value by type (double 5, int64 3, string 2; an array sets none) and the set time in
  // ms, truncated (0). The origin is not written.
  std::shared_ptr<MSRPBUserAttribute> protoUserAttribute() const;
  std::string description() const override;

 private:
  MSRUserAttribute() = default;
  std::string origin_;
  std::string name_;
  std::shared_ptr<MSRValue> value_;
  double lastSetTimestamp_ = 0;
};

class MSRRawEventData final : public platform::Object {
 public:
  // nil event → 28000; negative row ID → 28001 (0 means "not stored yet" and is accepted).
  static std::shared_ptr<MSRRawEventData> init(std::shared_ptr<MSREvent> rawEvent, std::int64_t rowID,
                                               std::int64_t metadataFingerprint);
  const std::shared_ptr<MSREvent>& rawEvent() const { return rawEvent_; }
  std::int64_t rowID() const { return rowID_; }
  std::int64_t metadataFingerprint() const { return metadataFingerprint_; }
  std::string description() const override;

 private:
  MSRRawEventData() = default;
  std::shared_ptr<MSREvent> rawEvent_;
  std::int64_t rowID_ = 0;
  std::int64_t metadataFingerprint_ = 0;
};

class MSRFilterResult final : public platform::Object {
 public:
  MSRFilterResult(std::int32_t audienceID, std::optional<platform::Data> currentResults,
                  std::optional<platform::Data> previousResults)
      : audienceID_(audienceID), currentResults_(std::move(currentResults)), previousResults_(std::move(previousResults)) {}
  std::int32_t audienceID() const { return audienceID_; }
  const std::optional<platform::Data>& currentResults() const { return currentResults_; }
  const std::optional<platform::Data>& previousResults() const { return previousResults_; }
  std::string description() const override;

 private:
  std::int32_t audienceID_;
  std::optional<platform::Data> currentResults_;
  std::optional<platform::Data> previousResults_;
};

}  // namespace analytics
