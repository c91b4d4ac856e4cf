// The number coercions of Value, as the platform's numbers and strings answer them.
#include <cmath>
#include <limits>

#include "platform/foundation/src/numbers.h"
#include "platform/foundation/value.h"

namespace platform {

using Limits64 = std::numeric_limits<std::int64_t>;

bool Value::boolValue() const noexcept {
  switch (kind()) {
    case Kind::Bool:
      return std::get<bool>(v_);
    case Kind::Int:
      return std::get<std::int64_t>(v_) != 0;
    case Kind::UInt:
      return true;  // only values above INT64_MAX are stored as UInt
    case Kind::Double:
      return std::get<double>(v_) != 0;  // NaN too is non-zero
    case Kind::String:
      return numbers::parseBool(asString());
    default:
      // Nil, the null object, data, dates and containers are false, even a non-empty array.
      return false;
  }
}

std::int64_t Value::longLongValue() const noexcept {
  switch (kind()) {
    case Kind::Bool:
      return std::get<bool>(v_) ? 1 : 0;
    case Kind::Int:
      return std::get<std::int64_t>(v_);
    case Kind::UInt:
      // Wraps rather than saturates: 18446744073709551615 comes out as -1.
      return static_cast<std::int64_t>(std::get<std::uint64_t>(v_));
    case Kind::Double:
      // A plain cast would be undefined for NaN or for a double outside the 64-bit range.
      return numbers::saturatingInt64(std::get<double>(v_));
    case Kind::String:
      return numbers::parseInteger(asString(), Limits64::min(), Limits64::max());
    default:
      return 0;
  }
}

std::int64_t Value::integerValue() const noexcept { return longLongValue(); }

// Doubles and strings are converted against the 32-bit range directly; going through longLongValue
// would keep just the low bits, turning the double 4294967297.0 into 1.
std::int32_t Value::intValue() const noexcept {
  switch (kind()) {
    case Kind::Double:
      return numbers::saturatingInt32(std::get<double>(v_));
    case Kind::String:
      return static_cast<std::int32_t>(numbers::parseInteger(asString(), std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
    default:
      // Integers keep their low 32 bits: 4294967297 gives 1 and 2147483648 gives -2147483648.
      return static_cast<std::int32_t>(longLongValue());
  }
}

std::uint64_t Value::unsignedLongLongValue() const noexcept {
  switch (kind()) {
    case Kind::UInt:
      return std::get<std::uint64_t>(v_);
    case Kind::String:
      return numbers::parseUnsigned(asString());
    default:
      // Negative numbers wrap modulo 2^64, so Int -1 gives 18446744073709551615. Doubles come this
      // way too, and so are converted as signed first.
      return static_cast<std::uint64_t>(longLongValue());
  }
}

// Cuts strings to their low 32 bits as well, where intValue parses them with 32-bit bounds.
std::uint32_t Value::unsignedIntValue() const noexcept { return static_cast<std::uint32_t>(unsignedLongLongValue()); }

double Value::doubleValue() const noexcept {
  switch (kind()) {
    case Kind::Bool:
      return std::get<bool>(v_) ? 1 : 0;
    case Kind::Int:
      // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::UInt:
      return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::Double:
      return std::get<double>(v_);
    case Kind::String:
      return numbers::parseDouble(asString());
    default:
      return 0;
  }
}

float Value::floatValue() const noexcept {
  double value = doubleValue();
  // Out-of-range conversion to float is undefined; the platform's answer is infinity.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  // NaN and infinities skip the range check above and stay what they are in the cast.
  return static_cast<float>(value);
}

// Kinds that are neither text nor number give an empty string, so the result can't tell nil from
// empty text.
std::string Value::stringValue() const {
  if (isString()) return asString();
  if (isNumber()) return description();
  return {};
}

}  // namespace platform
