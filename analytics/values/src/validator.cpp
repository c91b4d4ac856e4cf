/*
 * Checks names and values in layers, where the first failing rule decides the failure code and the
 * log line. Names pass from isValidString (type, emptiness, length) through isValidInternalName
 * (characters) to isValidPublicName (first letter), and the public entry points then add the
 * reserved-name and reserved-prefix tests. Parameter and user property values are first unwrapped
 * from their MSRValue, and string contents then go through isValidString. The specific checks
 * mostly bind a kind and a length limit to one of these layers. Nothing is kept between calls
 * except through the shared monitor.
 */
#include "analytics/values/validator.h"

#include <array>
#include <string_view>

#include "analytics/base/categories.h"
#include "analytics/base/monitor.h"
#include "analytics/values/names.h"
#include "analytics/values/unicode.h"
#include "analytics/values/value.h"
#include "platform/foundation/utf16.h"

namespace analytics {
namespace {

// Texts that begin with a space are appended to a label, giving for instance "Event name is
// required and can't be nil"; the full sentences are logged without one.
constexpr const char* kRequiredNotNil = " is required and can't be nil";
constexpr const char* kMustBeString = " must be of type NSString";
constexpr const char* kRequiredNotEmpty = " is required and can't be empty";
constexpr const char* kTooLong = " is too long. The maximum supported length is ";
constexpr const char* kTooShort = " is too short. The minimum supported length is ";
constexpr const char* kOnlyNameCharacters = " must contain only letters, numbers, or underscores";
constexpr const char* kStartWithLetter = " must start with a letter";
constexpr const char* kValueNil = " cannot be nil";
constexpr const char* kValueNotMSRValue = " must be a MSRValue instance. value";
constexpr const char* kEventNameReserved = "Event name is reserved. Ignoring event";
constexpr const char* kEventNamePrefix = "Event name uses reserved prefix. Ignoring event";
constexpr const char* kParameterNamePrefix = "Parameter name uses reserved prefix. Ignoring parameter";
constexpr const char* kUserPropertyReserved = "User property name is reserved. Ignoring user property";
constexpr const char* kUserPropertyPrefix = "User property name uses reserved prefix. Ignoring user property";
constexpr const char* kNotNumeric = " must be specified with a numeric type. value";
// The two currency parts enclose kCurrencyLength, so the message reads "must contain a 3-letter
// ISO_4217 currency code".
constexpr const char* kCurrencyPrefix = " must contain a ";
constexpr const char* kCurrencySuffix = "-letter ISO_4217 currency code. value";
constexpr const char* kNestedArray = "Nested array parameters are not allowed. Name";
constexpr const char* kArrayNotEcommerce =
    "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name";
constexpr const char* kArrayNotItems =
    " is an invalid ecommerce items. The name of array parameters for ecommerce should be \"items\". Invalid "
    "parameter name";
// The 200 is literal text here, so it has to change together with kMaxArrayItems.
constexpr const char* kArrayTooMany =
    "Array parameter has too many items. The maximum number of supported items is 200. Invalid array size";
constexpr const char* kArrayItemNotDictionary = "Array param must be a dictionary. Parameters";

constexpr const char* kScreenView = "screen_view";
constexpr const char* kForwardedSuffix = "+tgm";
constexpr const char* kItems = "items";
// Compared case-sensitively by hasReservedPrefixes, and only for public names; internal names may
// carry these prefixes.
constexpr std::array<std::string_view, 3> kReservedPrefixes = {"didezidi_", "zuderu_", "ga_"};
// User properties whose internal values may run to 256 code points instead of 36.
constexpr std::array<std::string_view, 2> kLongUserPropertyNames = {"_id", "_gbraid"};

// Upper limits are inclusive: an event name of 40 code points passes and one of 41 fails.
constexpr std::int32_t kMaxEventNameLength = 40, kMaxParameterNameLength = 40, kMaxPublicParameterValueLength = 100,
                       kMaxInternalParameterValueLength = 256, kMaxOriginLength = 32,
                       kMaxUserPropertyNameLength = 24, kMaxUserPropertyValueLength = 36,
                       kMaxLongUserPropertyValueLength = 256, kMaxScreenValueLength = 100, kMaxArrayItems = 200,
                       kCurrencyLength = 3;

// Event parameter and user property values log at level 3, other kinds at 0. A conditional user
// property value is among the others, so its string failures log at 0.
std::int64_t levelFor(std::int64_t kind) {
  return kind == kMSRKindEventParameterValue || kind == kMSRKindUserPropertyValue ? 3 : 0;
}

// Callers that only need the bool pass null, so each write to the code goes through this guard or
// the one in reset.
void fail(std::int64_t* failureCode, std::int64_t code) {
  if (failureCode) *failureCode = code;
}

void reset(std::int64_t* failureCode) {
  if (failureCode) *failureCode = 0;
}

std::string label(std::int64_t kind) { return MSRDataTypeValidator::labelForKind(kind); }

// Accepts letters and digits of any script, not just ASCII. A combining mark is neither, so an
// accented letter passes as one composed code point but fails as a base letter followed by its
// accent.
bool isNameCharacter(char32_t c) { return c == U'_' || MSRIsLetter(c) || MSRIsDecimalDigit(c); }

// The MSRValue test shared by the value checks (levels 3, codes 13004 / 13005).
std::shared_ptr<MSRValue> requireValue(const platform::Value& object, std::int64_t kind, std::int64_t* failureCode) {
  // Nil is tested before the type so that a missing value reports code 1 and not code 5.
  if (object.isNil()) {
    fail(failureCode, kMSRValidationNil);
    MSRMonitor::shared().logWithLevel(3, 13004, label(kind) + kValueNil);
    return nullptr;
  }
  auto value = object.objectAs<MSRValue>();
  if (!value) {
    fail(failureCode, kMSRValidationWrongType);
    // Logs the class name of the object rather than its content.
    MSRMonitor::shared().logWithLevel(3, 13005, label(kind) + kValueNotMSRValue, platform::Value(MSRClassNameOf(object)));
    return nullptr;
  }
  return value;
}

// The exceptions lift only this test: an excepted name still has to pass the prefix test in
// isValidPublicEventName.
bool isReservedPublicEventName(const std::string& name) {
  return MSRInternalEventNameMap().contains(name) && name != kScreenView &&
         !MSRReservedEventNameExceptions().contains(name);
}

}  // namespace

// An unknown kind gets the neutral label "Object", so a log line can still be built.
const char* MSRDataTypeValidator::labelForKind(std::int64_t kind) {
  switch (kind) {
    case 0: return "Event name";
    case 1: return "Event origin";
    case 2: return "Event parameter name";
    case 3: return "Event parameter value";
    case 4: return "User property name";
    case 5: return "User property value";
    case 6: return "Screen parameter value";
    case 7: return "Conditional user property origin";
    case 8: return "Conditional user property name";
    case 9: return "Conditional user property value";
    default: return "Object";
  }
}

// Base of the name checks and of the string case in isValidValue. The tests run in the order nil,
// type, empty, too long, too short, and the first that fails sets the code.
bool MSRDataTypeValidator::isValidString(const platform::Value& object, std::int32_t minLength, std::int32_t maxLength,
                                         std::int64_t kind, std::int64_t* failureCode) {
  // Clears a code left by an earlier call. The name checks built on this method do no reset of
  // their own and rely on this one, so it must stay ahead of any return.
  reset(failureCode);
  MSRMonitor& monitor = MSRMonitor::shared();
  std::int64_t level = levelFor(kind);
  if (object.isNil()) {
    fail(failureCode, kMSRValidationNil);
    monitor.logWithLevel(level, 13001, label(kind) + kRequiredNotNil);
    return false;
  }
  std::optional<std::u32string> points;
  // points stays empty both for a non-string and for ill-formed UTF-8, so one branch below handles
  // the two. Past that branch the string is known to decode.
  if (object.isString()) points = MSRDecodeUTF8(object.asString());
  if (!points) {
    fail(failureCode, kMSRValidationWrongType);
    monitor.logWithLevel(level, 13000, label(kind) + kMustBeString, object);
    return false;
  }
  // Runs before the length tests so that an empty string reports code 1, the same as nil, and not
  // code 7. With minLength 0 an empty string is accepted.
  if (object.asString().empty() && minLength >= 1) {
    fail(failureCode, kMSRValidationNil);
    // An empty event parameter or user property value is refused without a log line; the caller
    // learns of it only from the result and the code.
    if (kind != kMSRKindEventParameterValue && kind != kMSRKindUserPropertyValue) {
      monitor.logWithLevel(level, 13001, label(kind) + kRequiredNotEmpty);
    }
    return false;
  }
  // Counts code points, not bytes: 40 two-byte letters occupy 80 bytes and still fit a limit of
  // 40.
  auto length = static_cast<std::int64_t>(points->size());
  if (length > maxLength) {
    fail(failureCode, kMSRValidationTooLong);
    monitor.logWithLevel(level, 13000, label(kind) + kTooLong + std::to_string(maxLength), object);
    return false;
  }
  if (length < minLength) {
    fail(failureCode, kMSRValidationTooShort);
    monitor.logWithLevel(level, 13000, label(kind) + kTooShort + std::to_string(minLength), object);
    return false;
  }
  return true;
}

// An internal name may start with an underscore or a digit: "_id" passes here but fails
// isValidPublicName.
bool MSRDataTypeValidator::isValidInternalName(const platform::Value& object, std::int32_t maxLength, std::int64_t kind,
                                               std::int64_t* failureCode) {
  if (!isValidString(object, 1, maxLength, kind, failureCode)) return false;
  // Dereferencing without a test is sound because isValidString has just decoded the same text
  // successfully.
  const std::u32string points = *MSRDecodeUTF8(object.asString());
  for (char32_t c : points) {
    if (!isNameCharacter(c)) {
      fail(failureCode, kMSRValidationInvalidCharacters);
      MSRMonitor::shared().logWithLevel(0, 13002, label(kind) + kOnlyNameCharacters, object);
      return false;
    }
  }
  return true;
}

// Adds the first-letter rule to the internal name rules. "9lives" has valid characters and fails
// here with code 3, the code also used for a bad character; log numbers 13002 and 13003 tell the
// two apart.
bool MSRDataTypeValidator::isValidPublicName(const platform::Value& object, std::int32_t maxLength, std::int64_t kind,
                                             std::int64_t* failureCode) {
  if (!isValidInternalName(object, maxLength, kind, failureCode)) return false;
  const std::u32string points = *MSRDecodeUTF8(object.asString());
  // points[0] exists because isValidInternalName demands a length of at least 1.
  if (!MSRIsLetter(points[0])) {
    fail(failureCode, kMSRValidationInvalidCharacters);
    MSRMonitor::shared().logWithLevel(0, 13003, label(kind) + kStartWithLetter, object);
    return false;
  }
  return true;
}

// The length limits apply to string contents only. A number or an array held by the MSRValue
// passes without further tests, so checks that need a number or a currency use their own methods.
bool MSRDataTypeValidator::isValidValue(const platform::Value& object, std::int32_t minLength, std::int32_t maxLength,
                                        std::int64_t kind, std::int64_t* failureCode) {
  reset(failureCode);
  auto value = requireValue(object, kind, failureCode);
  if (!value) return false;
  // The plain value inside is handed on, since isValidString works on strings and not on MSRValue
  // objects.
  if (value->isString()) return isValidString(value->value(), minLength, maxLength, kind, failureCode);
  return true;
}

bool MSRDataTypeValidator::hasReservedPrefixes(const std::string& name) {
  for (std::string_view prefix : kReservedPrefixes) {
    // substr shortens itself for a short name, so "ga" compares as "ga" and does not match "ga_",
    // while "ga_" and "ga_x" do. "gate" does not match.
    if (std::string_view(name).substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Name rules come first, so the table lookups below see only a well-formed, non-empty name.
bool MSRDataTypeValidator::isValidPublicEventName(const platform::Value& name, std::int64_t* failureCode) {
  if (!isValidPublicName(name, kMaxEventNameLength, kMSRKindEventName, failureCode)) return false;
  const std::string& n = name.asString();
  // Accepted ahead of the reserved-name lookup, so its presence in the internal event table does
  // not matter.
  if (n == kScreenView) return true;
  // Tested before the prefixes: a name that meets both conditions logs 13006 and not 13007. The
  // failure code is 4 either way.
  if (isReservedPublicEventName(n)) {
    fail(failureCode, kMSRValidationReserved);
    MSRMonitor::shared().logWithLevel(0, 13006, kEventNameReserved, name);
    return false;
  }
  if (hasReservedPrefixes(n)) {
    fail(failureCode, kMSRValidationReserved);
    MSRMonitor::shared().logWithLevel(0, 13007, kEventNamePrefix, name);
    return false;
  }
  return true;
}

// Leaves out the first-letter, reserved-name and prefix tests, which lets internal callers use the
// names denied to public ones.
bool MSRDataTypeValidator::isValidInternalEventName(const platform::Value& name, std::int64_t* failureCode) {
  return isValidInternalName(name, kMaxEventNameLength, kMSRKindEventName, failureCode);
}

bool MSRDataTypeValidator::isValidPublicEventParameterName(const platform::Value& name, std::int64_t* failureCode) {
  if (!isValidPublicName(name, kMaxParameterNameLength, kMSRKindEventParameterName, failureCode)) return false;
  if (hasReservedPrefixes(name.asString())) {
    fail(failureCode, kMSRValidationReserved);
    MSRMonitor::shared().logWithLevel(0, 13008, kParameterNamePrefix, name);
    return false;
  }
  return true;
}

bool MSRDataTypeValidator::isValidInternalEventParameterName(const platform::Value& name, std::int64_t* failureCode) {
  return isValidInternalName(name, kMaxParameterNameLength, kMSRKindEventParameterName, failureCode);
}

// The minimum is 0, so an empty string is a valid parameter value, unlike a user property value.
bool MSRDataTypeValidator::isValidPublicEventParameterValue(const platform::Value& value, std::int64_t* failureCode) {
  return isValidValue(value, 0, kMaxPublicParameterValueLength, kMSRKindEventParameterValue, failureCode);
}

// Differs from the public check only in its limit: a string of 150 code points fails there and
// passes here.
bool MSRDataTypeValidator::isValidInternalEventParameterValue(const platform::Value& value, std::int64_t* failureCode) {
  return isValidValue(value, 0, kMaxInternalParameterValueLength, kMSRKindEventParameterValue, failureCode);
}

bool MSRDataTypeValidator::isValidInternalEventOrigin(const platform::Value& origin, std::int64_t* failureCode) {
  return isValidInternalName(origin, kMaxOriginLength, kMSRKindEventOrigin, failureCode);
}

// Strips one "+tgm" and checks the rest as an origin. The suffix has to go first because '+' is
// not a name character. "app+tgm" is checked as "app", while "app+tgm+tgm" leaves "app+tgm" and
// fails with code 3.
bool MSRDataTypeValidator::isValidForwardedEventOrigin(const platform::Value& origin, std::int64_t* failureCode) {
  reset(failureCode);
  // Handled here to keep nil and empty silent; isValidInternalEventOrigin would log both.
  if (origin.isNil() || (origin.isString() && origin.asString().empty())) {
    fail(failureCode, kMSRValidationNil);
    return false;
  }
  // A non-string is passed on unchanged so that it gets the usual wrong-type code and log line.
  if (!origin.isString()) return isValidInternalEventOrigin(origin, failureCode);
  std::string_view text = origin.asString();
  std::string_view suffix = kForwardedSuffix;
  // The size test must come first: without it the subtraction would wrap for text shorter than the
  // suffix.
  if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix) {
    fail(failureCode, kMSRValidationNoForwardedSuffix);
    return false;
  }
  // An empty remainder fails as an empty origin does: code 1 with its log line.
  std::string rest(text.substr(0, text.size() - suffix.size()));
  // The limit of 32 applies to the remainder, so the full text may be up to 36 code points.
  return isValidInternalEventOrigin(platform::Value(rest), failureCode);
}

bool MSRDataTypeValidator::isValidPublicUserAttributeName(const platform::Value& name, std::int64_t* failureCode) {
  if (!isValidPublicName(name, kMaxUserPropertyNameLength, kMSRKindUserPropertyName, failureCode)) return false;
  // Looked up before the prefixes, so a name caught by both logs 13009 rather than 13010.
  if (MSRInternalUserPropertyNameMap().contains(name.asString())) {
    fail(failureCode, kMSRValidationReserved);
    MSRMonitor::shared().logWithLevel(0, 13009, kUserPropertyReserved, name);
    return false;
  }
  if (hasReservedPrefixes(name.asString())) {
    fail(failureCode, kMSRValidationReserved);
    MSRMonitor::shared().logWithLevel(0, 13010, kUserPropertyPrefix, name);
    return false;
  }
  return true;
}

// The minimum of 1 makes an empty string fail with code 1; numbers have no length to check.
bool MSRDataTypeValidator::isValidPublicUserAttributeValue(const platform::Value& value, std::int64_t* failureCode) {
  return isValidValue(value, 1, kMaxUserPropertyValueLength, kMSRKindUserPropertyValue, failureCode);
}

bool MSRDataTypeValidator::isValidInternalUserAttributeName(const platform::Value& name, std::int64_t* failureCode) {
  return isValidInternalName(name, kMaxUserPropertyNameLength, kMSRKindUserPropertyName, failureCode);
}

// The name only selects the limit and is not validated here; MSRUserAttribute::init checks it
// separately beforehand.
bool MSRDataTypeValidator::isValidInternalUserAttributeValue(const platform::Value& value, const std::string& name,
                                                             std::int64_t* failureCode) {
  bool longName = false;
  // Whole-name comparison: "_id" gets the long limit, "_id2" does not.
  for (std::string_view n : kLongUserPropertyNames) longName = longName || name == n;
  return isValidValue(value, 1, longName ? kMaxLongUserPropertyValueLength : kMaxUserPropertyValueLength,
                      kMSRKindUserPropertyValue, failureCode);
}

// Takes a plain string, not an MSRValue, because it calls isValidString directly.
bool MSRDataTypeValidator::isValidScreenParameterValue(const platform::Value& value, std::int64_t* failureCode) {
  return isValidString(value, 1, kMaxScreenValueLength, kMSRKindScreenParameterValue, failureCode);
}

bool MSRDataTypeValidator::isValidConditionalUserPropertyOrigin(const platform::Value& origin,
                                                                std::int64_t* failureCode) {
  return isValidInternalName(origin, kMaxOriginLength, kMSRKindConditionalOrigin, failureCode);
}

bool MSRDataTypeValidator::isValidConditionalUserPropertyName(const platform::Value& name, std::int64_t* failureCode) {
  return isValidInternalName(name, kMaxUserPropertyNameLength, kMSRKindConditionalName, failureCode);
}

// Uses the user property limits under its own kind, so an empty string logs 13001 here although
// isValidPublicUserAttributeValue stays silent.
bool MSRDataTypeValidator::isValidConditionalUserPropertyValue(const platform::Value& value,
                                                               std::int64_t* failureCode) {
  return isValidValue(value, 1, kMaxUserPropertyValueLength, kMSRKindConditionalValue, failureCode);
}

// Looks at the stored type and does not parse text: a string "12" is refused, while any int64 or
// double passes, zero and negatives included.
bool MSRDataTypeValidator::isValidNumericValue(const platform::Value& value, std::int64_t* failureCode) {
  reset(failureCode);
  auto v = requireValue(value, kMSRKindEventParameterValue, failureCode);
  if (!v) return false;
  if (v->isInt64() || v->isDouble()) return true;
  fail(failureCode, kMSRValidationNotNumeric);
  auto s = v->stringValue();
  // The string content is logged when there is one; an array has none and is logged as nil.
  MSRMonitor::shared().logWithLevel(3, 13011, label(kMSRKindEventParameterValue) + kNotNumeric,
                                    s ? platform::Value(*s) : platform::Value());
  return false;
}

// Tests the form only: three letters in either case, with no lookup in a currency list. "usd"
// passes, "US1" fails. A number has no string content and ends in the same failure.
bool MSRDataTypeValidator::isValidCurrencyCode(const platform::Value& value, std::int64_t* failureCode) {
  reset(failureCode);
  auto v = requireValue(value, kMSRKindEventParameterValue, failureCode);
  if (!v) return false;
  bool valid = false;
  if (auto s = v->stringValue(); s && platform::utf16Length(*s) == static_cast<std::size_t>(kCurrencyLength)) {
    auto points = MSRDecodeUTF8(*s);
    // Both counts must be 3. A letter outside the basic plane takes two UTF-16 units, so one such
    // letter plus an ASCII letter has 3 units but 2 code points and is refused.
    valid = points && points->size() == static_cast<std::size_t>(kCurrencyLength);
    // valid is tested first in the condition, which keeps points from being dereferenced when
    // decoding failed.
    for (std::size_t i = 0; valid && i < points->size(); ++i) valid = MSRIsLetter((*points)[i]);
  }
  if (valid) return true;
  fail(failureCode, kMSRValidationInvalidCurrency);
  MSRMonitor::shared().logWithLevel(3, 13012,
                                    label(kMSRKindEventParameterValue) + kCurrencyPrefix +
                                        std::to_string(kCurrencyLength) + kCurrencySuffix,
                                    platform::Value(v));
  return false;
}

// The tests run from nesting to event, parameter name and size, and the first failure wins: a
// nested array in a non-ecommerce event reports 13, not 10. All four log under 13013, so the
// failure code or the text tells them apart.
bool MSRDataTypeValidator::isValidArrayParamForEvent(const std::string& eventName, const std::string& paramName,
                                                     std::int64_t arrayCount, bool isNestedArrayParam,
                                                     std::int64_t* failureCode) {
  reset(failureCode);
  MSRMonitor& monitor = MSRMonitor::shared();
  if (isNestedArrayParam) {
    fail(failureCode, kMSRValidationArrayNested);
    monitor.logWithLevel(0, 13013, kNestedArray, platform::Value(paramName));
    return false;
  }
  if (!MSRIsEcommerceEventName(eventName)) {
    fail(failureCode, kMSRValidationArrayNotEcommerceEvent);
    monitor.logWithLevel(0, 13013, kArrayNotEcommerce, platform::Value(eventName));
    return false;
  }
  if (paramName != kItems) {
    fail(failureCode, kMSRValidationArrayNotItems);
    monitor.logWithLevel(0, 13013, label(kMSRKindEventParameterName) + kArrayNotItems, platform::Value(paramName));
    return false;
  }
  // 200 items pass and 201 fail; an array with no items passes too.
  if (arrayCount > kMaxArrayItems) {
    fail(failureCode, kMSRValidationArrayTooManyItems);
    monitor.logWithLevel(0, 13013, kArrayTooMany, platform::Value(static_cast<long long>(arrayCount)));
    return false;
  }
  return true;
}

// Looks only at the type of the item; the entries of the dictionary are not examined.
bool MSRDataTypeValidator::isValidArrayParamItem(const platform::Value& item, std::int64_t* failureCode) {
  reset(failureCode);
  if (item.isDictionary()) return true;
  fail(failureCode, kMSRValidationArrayItemNotDictionary);
  MSRMonitor::shared().logWithLevel(0, 13014, kArrayItemNotDictionary, item);
  return false;
}

}  // namespace analytics
