// The measurement naming vocabulary: the fixed name tables (built once, immutable), the name
// predicates, the error parameters with which refused input is recorded ("_err", "_ev", "_el") or
// reported as an internal "_err" event, and the display names used in log lines. Tables keep their
// listed order; the inverse event map takes the first public name of an internal one in that order
// ("_cmp" → "didezidi_campaign"). Error parameters are plain values (int64 code, string, int64
// length); never overwritten once present. The "_err" event goes through `MSRAnalyticsHooks`: with no
// analytics interface installed nothing is sent and nothing fails. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSRErrorParameter = "_err";
inline constexpr const char* kMSRErrorValueParameter = "_ev";
inline constexpr const char* kMSRErrorLengthParameter = "_el";
inline constexpr const char* kMSRErrorEventName = "_err";

// Public → internal (33 entries), its inverse, the one reserved name an app may still log, the error
// code names (24) and public → internal parameter names (54).
const platform::Dictionary& MSRInternalEventNameMap();
const platform::Dictionary& MSRPublicEventNameMap();
const platform::Dictionary& MSRReservedEventNameExceptions();
const platform::Dictionary& MSRErrorCodeNames();  // keys are the decimal codes
const platform::Dictionary& MSRInternalParameterNameMap();

// A non-empty string not starting with "_"; "" → 18003, a non-string → 18002 (both NO).
bool MSRIsPublicName(const platform::Value& name);
bool MSRIsNonErrorEventName(const std::string& name);
bool MSRIsEcommerceEventName(const std::string& name);
bool MSRIsEcommerceParameterName(const std::string& name);
bool MSRIsPurchaseEventName(const std::string& name);
bool MSRHasScreenParameters(const platform::Dictionary& parameters);
platform::Dictionary MSRScreenParametersFromParameters(const platform::Dictionary& parameters);
std::size_t MSRCountCustomParameters(const platform::Dictionary& parameters, bool exemptEcommerce);

void MSRSetErrorCodeIfAbsent(platform::Dictionary& parameters, std::int64_t code);
void MSRSetErrorParametersIfAbsent(platform::Dictionary& parameters, std::int64_t code, const platform::Value& name,
                                   std::int32_t maxLength, const platform::Value& value);
// "_ev" = the name (a non-string: its class name; nil: "(nil)") cut to maxLength code points + "...";
// "_el" = the value's length (code points of a string, items of an array, else 0) when a value is given.
void MSRAddErrorValueParameters(platform::Dictionary& parameters, const platform::Value& name, std::int32_t maxLength,
                                const platform::Value& value);
// Array-parameter failures: 10 → 21 (event name), 11 → 20, 12 → 17, 13 → 22 (parameter name).
void MSRSetErrorForValidationFailure(platform::Dictionary& parameters, std::int64_t arrayFailureCode,
                                     const std::string& parameterName, const std::string& eventName);
void MSRLogErrorEvent(std::int64_t code);
void MSRLogErrorEventWithValue(std::int64_t code, const platform::Value& name, std::int32_t maxLength,
                               const platform::Value& value);

// Display names, expanded only in debug mode and with the analytics interface present.
std::string MSRDisplayName(const platform::Value& name, const platform::Dictionary& publicToInternal);
std::string MSREventDisplayName(const platform::Value& name);
std::string MSRParameterDisplayName(const platform::Value& name);
std::string MSRUserPropertyDisplayName(const platform::Value& name);
std::string MSRParametersDescription(const platform::Value& parameters);

// The class name used in log contexts for a plain value ("NSString", "NSNumber", "MSRValue", ...).
std::string MSRClassNameOf(const platform::Value& value);

}  // namespace analytics
