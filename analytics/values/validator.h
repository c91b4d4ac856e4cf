// Every rule on the names and values that enter the measurement code. Each check answers a bool,
// writes a failure code through `failureCode` when it is not null (0 first, then 1-14 as below) and
// logs the reason to the monitor (codes 13000-13014). Letters are the Unicode letter categories (no
// combining marks), digits the decimal digits, both from ICU; lengths are code points except the
// emptiness test and the currency code (UTF-16 units). Text that is not valid UTF-8 is refused as not a
// string. Static functions over shared read-only tables; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/value.h"

namespace analytics {

// Failure codes.
enum : std::int64_t {
  kMSRValidationNil = 1,
  kMSRValidationTooLong = 2,
  kMSRValidationInvalidCharacters = 3,
  kMSRValidationReserved = 4,
  kMSRValidationWrongType = 5,
  kMSRValidationNoForwardedSuffix = 6,
  kMSRValidationTooShort = 7,
  kMSRValidationNotNumeric = 8,
  kMSRValidationInvalidCurrency = 9,
  kMSRValidationArrayNotEcommerceEvent = 10,
  kMSRValidationArrayNotItems = 11,
  kMSRValidationArrayTooManyItems = 12,
  kMSRValidationArrayNested = 13,
  kMSRValidationArrayItemNotDictionary = 14,
};

// Kinds: they select the label at the front of the log lines.
enum : std::int64_t {
  kMSRKindEventName = 0,
  kMSRKindEventOrigin = 1,
  kMSRKindEventParameterName = 2,
  kMSRKindEventParameterValue = 3,
  kMSRKindUserPropertyName = 4,
  kMSRKindUserPropertyValue = 5,
  kMSRKindScreenParameterValue = 6,
  kMSRKindConditionalOrigin = 7,
  kMSRKindConditionalName = 8,
  kMSRKindConditionalValue = 9,
};

class MSRDataTypeValidator {
 public:
  MSRDataTypeValidator() = delete;

  static const char* labelForKind(std::int64_t kind);

  // Generic checks. Objects are plain values; "an MSRValue" means a value holding an `MSRValue` object.
  static bool isValidString(const platform::Value& object, std::int32_t minLength, std::int32_t maxLength,
                            std::int64_t kind, std::int64_t* failureCode);
  static bool isValidInternalName(const platform::Value& object, std::int32_t maxLength, std::int64_t kind,
                                  std::int64_t* failureCode);
  static bool isValidPublicName(const platform::Value& object, std::int32_t maxLength, std::int64_t kind,
                                std::int64_t* failureCode);
  static bool isValidValue(const platform::Value& object, std::int32_t minLength, std::int32_t maxLength,
                           std::int64_t kind, std::int64_t* failureCode);
  static bool hasReservedPrefixes(const std::string& name);

  // Specific checks.
  static bool isValidPublicEventName(const platform::Value& name, std::int64_t* failureCode);
  static bool isValidInternalEventName(const platform::Value& name, std::int64_t* failureCode);
  static bool isValidPublicEventParameterName(const platform::Value& name, std::int64_t* failureCode);
  static bool isValidInternalEventParameterName(const platform::Value& name, std::int64_t* failureCode);
  static bool isValidPublicEventParameterValue(const platform::Value& value, std::int64_t* failureCode);
  static bool isValidInternalEventParameterValue(const platform::Value& value, std::int64_t* failureCode);
  static bool isValidInternalEventOrigin(const platform::Value& origin, std::int64_t* failureCode);
  // Nil or empty → 1, no log; "<origin>+tgm" → the origin as an internal name of at most 32 (an empty
  // remainder → 1, no log); no suffix → 6, no log.
  static bool isValidForwardedEventOrigin(const platform::Value& origin, std::int64_t* failureCode);
  static bool isValidPublicUserAttributeName(const platform::Value& name, std::int64_t* failureCode);
  static bool isValidPublicUserAttributeValue(const platform::Value& value, std::int64_t* failureCode);
  static bool isValidInternalUserAttributeName(const platform::Value& name, std::int64_t* failureCode);
  static bool isValidInternalUserAttributeValue(const platform::Value& value, const std::string& name,
                                                std::int64_t* failureCode);
  static bool isValidScreenParameterValue(const platform::Value& value, std::int64_t* failureCode);
  static bool isValidConditionalUserPropertyOrigin(const platform::Value& origin, std::int64_t* failureCode);
  static bool isValidConditionalUserPropertyName(const platform::Value& name, std::int64_t* failureCode);
  static bool isValidConditionalUserPropertyValue(const platform::Value& value, std::int64_t* failureCode);
  static bool isValidNumericValue(const platform::Value& value, std::int64_t* failureCode);
  static bool isValidCurrencyCode(const platform::Value& value, std::int64_t* failureCode);
  // Nested → 13; not an e-commerce event → 10; not named "items" → 11; more than 200 items → 12.
  static bool isValidArrayParamForEvent(const std::string& eventName, const std::string& paramName,
                                        std::int64_t arrayCount, bool isNestedArrayParam, std::int64_t* failureCode);
  static bool isValidArrayParamItem(const platform::Value& item, std::int64_t* failureCode);
};

}  // namespace analytics
