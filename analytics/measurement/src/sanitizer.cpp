/*
 * Checks event parameters and rewrites them into a sorted dictionary of MSRValue objects within
 * the configured limits. The main pass collects the names to remove and the values to replace,
 * merges both into the input, trims surplus custom parameters and wraps what is still plain.
 * Arrays go through a helper that calls the main pass again for each valid item, with nesting
 * switched on. Problems are recorded as error parameters beside the data, with the earliest one
 * generally kept. A separate check tells whether entries already have the stored form, and another
 * ties a value to its currency.
 */
#include "analytics/measurement/sanitizer.h"

#include <algorithm>
#include <vector>

#include "analytics/base/categories.h"
#include "analytics/base/monitor.h"
#include "analytics/config/remote_config.h"
#include "analytics/values/names.h"
#include "analytics/values/unicode.h"
#include "analytics/values/validator.h"

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Value;

constexpr const char* kBadValueType = "Event parameter value must be of type NSString, NSNumber or NSArray. Type";
constexpr const char* kCurrencyMissing =
    "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code in the currency parameter.";
constexpr const char* kItemCustomParameters = "Item cannot contain custom parameters";
constexpr const char* kTooManyParameters = "Event cannot contain more than %d parameters";
constexpr const char* kEllipsis = "...";
constexpr const char* kValueKey = "value";
constexpr const char* kCurrencyKey = "currency";

// Error codes recorded in "_err".
constexpr std::int64_t kErrInvalidParameterName = 3;
constexpr std::int64_t kErrInvalidParameterValue = 4;
constexpr std::int64_t kErrParameterLimitReached = 5;
constexpr std::int64_t kErrParameterNameIsReserved = 14;
constexpr std::int64_t kErrValueIsNotNumeric = 18;
constexpr std::int64_t kErrCurrencyCodeInvalid = 19;
constexpr std::int64_t kErrCustomParamsInArrayElement = 23;

bool isMSRValue(const Value& v) { return static_cast<bool>(v.objectAs<MSRValue>()); }

// The text must contain "%d": without it the position would be npos and replace would throw.
std::string formatLimit(std::int32_t limit) {
  std::string text = kTooManyParameters;
  auto at = text.find("%d");
  return text.replace(at, 2, std::to_string(limit));
}

}  // namespace

// Orders keys by byte value, so uppercase letters come before "_" and "_" before lowercase
// letters. The sort moves pointers into the input, and entries are copied only once their order is
// known.
Dictionary MSRSortedDictionary(const Dictionary& dictionary) {
  std::vector<const Dictionary::Entry*> entries;
  entries.reserve(dictionary.size());
  for (const auto& e : dictionary) entries.push_back(&e);
  auto byKey = [](auto* a, auto* b) { return a->first < b->first; };
  // Records are kept sorted, so most calls get sorted input: a plain copy is the same dictionary.
  if (std::is_sorted(entries.begin(), entries.end(), byKey)) return dictionary;
  std::sort(entries.begin(), entries.end(), byKey);
  Dictionary out;
  out.reserve(entries.size());
  for (auto* e : entries) out.set(e->first, e->second);
  return out;
}

void MSRWrapPlainParameters(Dictionary& parameters) {
  // Walks the list of keys instead of the entries because the loop body sets and removes entries.
  // A value that cannot be converted is dropped.
  for (const std::string& key : parameters.keys()) {
    const Value& v = parameters.get(key);
    if (isMSRValue(v)) continue;
    if (auto wrapped = MSRValue::valueFromObject(v, true)) {
      parameters.set(key, Value(wrapped));
    } else {
      parameters.remove(key);
    }
  }
}

// Public names must pass the public rules and then the internal ones. A failure is written to
// `errors` only if no error is there yet, so the first bad name is the one reported.
bool MSRIsValidEventParameterName(const Value& name, bool isPublic, Dictionary& errors) {
  std::int64_t failure = 0;
  bool valid = true;
  if (isPublic) valid = MSRDataTypeValidator::isValidPublicEventParameterName(name, &failure);
  if (valid) valid = MSRDataTypeValidator::isValidInternalEventParameterName(name, &failure);
  if (!valid && failure != 0 && !errors.contains(kMSRErrorParameter)) {
    std::int64_t code = failure == kMSRValidationReserved ? kErrParameterNameIsReserved : kErrInvalidParameterName;
    std::string text = name.isString() ? name.asString() : MSRClassNameOf(name);
    bool tooLong = msr_UTF32Length(text) > static_cast<std::size_t>(kMSRParameterNameMaxLength);
    // The name is attached as the error's last argument only when it exceeds the length limit;
    // otherwise that argument is nil.
    MSRSetErrorParametersIfAbsent(errors, code, Value(text), kMSRParameterNameMaxLength,
                                  tooLong ? Value(text) : Value());
  }
  return valid;
}

// Returns null if the array itself is refused. With too many items it is cut to kMSRArrayItemLimit
// and still returned, with `failureCode` set, so a non-null result does not mean there was no
// failure.
std::shared_ptr<MSRValue> MSRSanitizeArrayParameter(const platform::Array& array, const std::string& parameterName,
                                                    const std::string& eventName, Dictionary& errors, bool isNested,
                                                    bool isPublic, std::int64_t* failureCode) {
  std::int64_t failure = 0;
  platform::Array items = array;
  if (!MSRDataTypeValidator::isValidArrayParamForEvent(eventName, parameterName,
                                                       static_cast<std::int64_t>(array.size()), isNested, &failure)) {
    if (failureCode) *failureCode = failure;
    if (failure != kMSRValidationArrayTooManyItems) return nullptr;
    items.resize(kMSRArrayItemLimit);
  }
  platform::Array sanitised;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    if (MSRDataTypeValidator::isValidArrayParamItem(item, nullptr)) {
      // Each item gets its own pass, so errors about its members are stored inside the item and
      // not in `errors`. An empty item gives nullopt and is left out.
      if (auto clean = MSRSanitizeEventParameters(item.asDictionary(), eventName, isPublic, true)) {
        sanitised.push_back(Value(std::move(*clean)));
      }
    } else {
      MSRSetErrorParametersIfAbsent(errors, kErrInvalidParameterValue,
                                    Value(parameterName + "[" + std::to_string(i) + "]"), kMSRParameterNameMaxLength,
                                    Value());
    }
  }
  return MSRValue::initWithArray(Value(std::move(sanitised)));
}

// nullopt is returned only for empty input. If each parameter is removed, the result holds just
// the recorded errors and may be an empty dictionary.
std::optional<Dictionary> MSRSanitizeEventParameters(const Dictionary& parameters, const std::string& eventName,
                                                     bool isPublic, bool isNested) {
  if (parameters.empty()) return std::nullopt;
  Dictionary input = MSRSortedDictionary(parameters);
  std::vector<std::string> removed;
  Dictionary replacements;
  for (const auto& [key, raw] : input) {
    std::int64_t failure = 0;
    bool remove = false;
    bool alreadyReplaced = false;
    Value keyValue(key);
    std::shared_ptr<MSRValue> value;
    if (!MSRIsValidEventParameterName(keyValue, isPublic, replacements)) {
      remove = true;
    } else if (!(value = MSRValue::valueFromObject(raw, true))) {
      MSRMonitor::shared().logWithLevel(3, 18015, kBadValueType, Value(MSRClassNameOf(raw)));
      remove = true;
    } else if (isPublic && !MSRDataTypeValidator::isValidPublicEventParameterValue(Value(value), &failure)) {
      remove = true;
    } else if (key == kMSRErrorValueParameter) {
      // An over-long "_ev" is cut, unless it already is a cut one (256 code points and the ellipsis).
      if (auto text = value->stringValue()) {
        std::size_t length = msr_UTF32Length(*text);
        // An already cut text has 256 + 3 = 259 code points and ends in the ellipsis. Accepting it
        // keeps a second pass from cutting it again.
        bool alreadyCut = length == static_cast<std::size_t>(kMSRInternalParameterValueMaxLength) + 3 &&
                          text->size() >= 3 && text->compare(text->size() - 3, 3, kEllipsis) == 0;
        if (length > static_cast<std::size_t>(kMSRInternalParameterValueMaxLength) && !alreadyCut) {
          Dictionary cut;
          MSRAddErrorValueParameters(cut, Value(*text), kMSRInternalParameterValueMaxLength, Value(*text));
          for (const auto& [k, v] : cut) replacements.set(k, v);
          // Keeps the end of the loop from overwriting the cut text with the full one.
          alreadyReplaced = true;
        }
      }
    } else if (!MSRDataTypeValidator::isValidInternalEventParameterValue(Value(value), &failure)) {
      remove = true;
    } else if (value->isArray() && !isMSRValue(raw)) {
      // Arrays that arrive already as an `MSRValue` were built by this code and keep their items unchecked.
      auto array = MSRSanitizeArrayParameter(raw.asArray(), key, eventName, replacements, isNested, isPublic, &failure);
      if (!array) {
        remove = true;
      } else {
        value = array;
      }
    }
    if (remove && failure == kMSRValidationTooLong && !replacements.contains(kMSRErrorParameter)) {
      MSRSetErrorParametersIfAbsent(replacements, kErrInvalidParameterValue, keyValue, kMSRParameterNameMaxLength,
                                    value ? value->value() : Value());
    }
    // Also covers arrays that were shortened but kept, so the loss of items is recorded even
    // though the parameter stays.
    if (value && value->isArray() && failure != 0) {
      MSRSetErrorForValidationFailure(replacements, failure, key, eventName);
    }
    if (remove) {
      removed.push_back(key);
    } else if (!alreadyReplaced && !isMSRValue(raw)) {
      replacements.set(key, Value(value));
    }
  }

  Dictionary result;
  bool allRemoved = removed.size() == input.size();
  if (allRemoved) {
    result = replacements;
  } else if (removed.empty() && replacements.empty()) {
    result = input;
  } else {
    for (const auto& [key, value] : input) {
      if (std::find(removed.begin(), removed.end(), key) == removed.end()) result.set(key, value);
    }
    // Replacements go in last, so they win over an input entry with the same key.
    for (const auto& [key, value] : replacements) result.set(key, value);
  }

  if (!allRemoved) {
    if (isNested) {
      // Items may hold no custom parameters beyond the ecommerce names, so the limit is 0 here.
      // The error code is added after trimming, as a record of what was taken out.
      if (MSRCountCustomParameters(result, true) > 0) {
        MSRTrimParametersToLimit(result, 0, true);
        MSRSetErrorCodeIfAbsent(result, kErrCustomParamsInArrayElement);
        MSRMonitor::shared().logWithLevel(0, 18016, kItemCustomParameters);
      }
    } else {
      std::int32_t limit = MSRRemoteConfig::current()->maxPublicEventParams();
      // A negative configured limit counts as 0; without the clamp, the cast to an unsigned type
      // would turn it into a huge limit.
      if (MSRCountCustomParameters(result, false) > static_cast<std::size_t>(std::max(limit, 0))) {
        MSRTrimParametersToLimit(result, static_cast<std::size_t>(std::max(limit, 0)), false);
        MSRSetErrorCodeIfAbsent(result, kErrParameterLimitReached);
        MSRMonitor::shared().logWithLevel(1, 18017, formatLimit(limit));
      }
    }
  }
  // Error entries may still be plain, so wrapping comes after the last of them is added. Sorting
  // follows because merging and error codes can disturb the order.
  MSRWrapPlainParameters(result);
  return MSRSortedDictionary(result);
}

namespace {

bool isPlainNameByte(unsigned char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// At most `limit` code points of well-formed UTF-8; decided without decoding when the bytes are few.
bool fitsInternalLength(const std::string& text, std::size_t limit) {
  // A code point takes at least one byte, so short ASCII text fits without decoding. Short
  // non-ASCII text is still decoded to confirm that it is well formed. Longer text may fit too:
  // 300 bytes of two-byte characters are 150 code points.
  if (text.size() <= limit) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return true;
  }
  auto points = MSRDecodeUTF8(text);
  return points && points->size() <= limit;
}

}  // namespace

// A read-only test that must not be looser than the sanitiser on what it checks. False does not
// mean the entries are invalid, only that the full pass has to decide.
bool MSRIsStoredForm(const std::vector<Dictionary::Entry>& entries) {
  std::size_t custom = 0;
  for (const auto& [key, raw] : entries) {
    // The length is compared in bytes, which equals characters here because the loop below admits
    // only ASCII.
    if (key.empty() || key.size() > static_cast<std::size_t>(kMSRParameterNameMaxLength)) return false;
    for (char c : key) {
      if (!isPlainNameByte(static_cast<unsigned char>(c))) return false;
    }
    const MSRValue* value = raw.objectPointer<MSRValue>();
    if (!value) return false;
    if (value->isString() && value->value().isString()) {
      // Beyond the limit a text is removed, or cut when it is "_ev" (which may also be kept when it
      // already is a cut one): all of that is the sanitiser's to decide.
      if (!fitsInternalLength(value->value().asString(), kMSRInternalParameterValueMaxLength)) return false;
    } else if (value->isString()) {
      return false;
    }
    // Each name without a leading underscore counts as custom, ecommerce names included, as in the
    // top-level limit of the sanitiser.
    if (key[0] != '_') ++custom;
  }
  std::int32_t limit = MSRRemoteConfig::current()->maxPublicEventParams();
  return custom <= static_cast<std::size_t>(std::max(limit, 0));
}

std::optional<Dictionary> MSRSanitizeDefaultEventParameters(const Dictionary& parameters) {
  return MSRSanitizeEventParameters(parameters, "", true, false);
}

// Removes names from the end of the byte order until the count fits: with custom names a, b and c
// and a limit of 2, c goes. The two tests in the loop have to match what MSRCountCustomParameters
// counts, or `count` would drift from the real number.
void MSRTrimParametersToLimit(Dictionary& parameters, std::size_t limit, bool exemptEcommerce) {
  std::size_t count = MSRCountCustomParameters(parameters, exemptEcommerce);
  if (count <= limit) return;
  std::vector<std::string> keys = parameters.keys();
  std::sort(keys.begin(), keys.end());
  for (auto it = keys.rbegin(); it != keys.rend() && count > limit; ++it) {
    if (!MSRIsPublicName(Value(*it))) continue;
    if (exemptEcommerce && MSRIsEcommerceParameterName(*it)) continue;
    parameters.remove(*it);
    --count;
  }
}

// Ecommerce names count and can be removed here, but names that MSRIsPublicName rejects are still
// kept.
void MSRTrimAllParametersToLimit(Dictionary& parameters, std::size_t limit) {
  MSRTrimParametersToLimit(parameters, limit, false);
}

// Returns true when there is no value, whatever the currency holds. Otherwise the value must be
// numeric and the currency code valid, or the value is removed and an error recorded.
bool MSRValidateValueAndCurrency(Dictionary& parameters) {
  const Value* value = parameters.find(kValueKey);
  if (!value) return true;
  if (!MSRDataTypeValidator::isValidNumericValue(*value, nullptr)) {
    parameters.remove(kValueKey);
    MSRSetErrorParametersIfAbsent(parameters, kErrValueIsNotNumeric, Value(kValueKey),
                                  kMSRInternalParameterValueMaxLength, Value());
    return false;
  }
  if (!MSRDataTypeValidator::isValidCurrencyCode(parameters.get(kCurrencyKey), nullptr)) {
    MSRMonitor::shared().logWithLevel(3, 18014, kCurrencyMissing);
    // Only the value is dropped. The error names the currency parameter, since that is the one
    // that failed, and the currency entry itself stays.
    parameters.remove(kValueKey);
    MSRSetErrorParametersIfAbsent(parameters, kErrCurrencyCodeInvalid, Value(kCurrencyKey),
                                  kMSRInternalParameterValueMaxLength, Value());
    return false;
  }
  return true;
}

}  // namespace analytics
