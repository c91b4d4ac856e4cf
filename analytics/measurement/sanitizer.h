// The event parameter sanitiser: turns a caller's parameter dictionary (plain values or `MSRValue`s)
// into the stored form of an event's parameters, name → `MSRValue`. Bad parameters are removed, never
// the whole event; the first problem is recorded as "_err" with "_ev"/"_el" and later ones never
// overwrite it. E-commerce item arrays are cleaned item by item, and custom parameters are trimmed to
// `maxPublicEventParams`, read from `MSRRemoteConfig::current()` at every call.
//
// Order: the input is walked and the result kept in ascending key order, so the "_err" recorded first
// and the bytes the event later encodes are the same on every run.
//
// Free functions without state; any thread. Failures are monitor lines 18014-18017.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/values/value.h"
#include "platform/foundation/value.h"

namespace analytics {

inline constexpr std::int32_t kMSRParameterNameMaxLength = 40;
inline constexpr std::int32_t kMSRInternalParameterValueMaxLength = 256;
inline constexpr std::size_t kMSRArrayItemLimit = 200;

// nullopt for an empty input. `eventName` "" stands for "no event name".
std::optional<platform::Dictionary> MSRSanitizeEventParameters(const platform::Dictionary& parameters,
                                                               const std::string& eventName, bool isPublic,
                                                               bool isNested);
// No event name, public, not nested: the default event parameters.
std::optional<platform::Dictionary> MSRSanitizeDefaultEventParameters(const platform::Dictionary& parameters);

bool MSRIsValidEventParameterName(const platform::Value& name, bool isPublic, platform::Dictionary& errors);

// An array `MSRValue` of the sanitised item dictionaries, or nullptr when the array is refused.
// `failureCode` receives the array check's code (12 when cut to 200 items).
std::shared_ptr<MSRValue> MSRSanitizeArrayParameter(const platform::Array& array, const std::string& parameterName,
                                                    const std::string& eventName, platform::Dictionary& errors,
                                                    bool isNested, bool isPublic, std::int64_t* failureCode);

// Drops the highest-sorting custom keys until at most `limit` remain; internal keys always stay.
void MSRTrimParametersToLimit(platform::Dictionary& parameters, std::size_t limit, bool exemptEcommerce);
void MSRTrimAllParametersToLimit(platform::Dictionary& parameters, std::size_t limit);

// Whether the event may stay a conversion: a non-numeric "value" is removed with "_err" 18, a "value"
// without a valid currency is removed with "_err" 19 (and line 18014).
[[nodiscard]] bool MSRValidateValueAndCurrency(platform::Dictionary& parameters);

// Whether the sanitiser (not public, not nested) would keep these entries exactly as they are, as it
// does for the parameters of a record that was stored: every value an `MSRValue`, every name a plain
// ASCII internal name, every text within the internal length, "_ev" not in need of cutting, the custom
// parameters within the limit. False also for what merely might not hold (say, non-ASCII names): such
// input takes the full sanitiser, so the answer only decides the speed, never the result. Logs nothing.
bool MSRIsStoredForm(const std::vector<platform::Dictionary::Entry>& entries);

// The same entries in ascending key order.
platform::Dictionary MSRSortedDictionary(const platform::Dictionary& dictionary);
// Plain values (the error parameters) wrapped as `MSRValue`s; `MSRValue` entries stay as they are.
void MSRWrapPlainParameters(platform::Dictionary& parameters);

}  // namespace analytics
