// JSON in and out. Numbers keep the kind they were written with: integers read as Int (UInt above
// INT64_MAX), numbers with a fraction or an exponent as Double, and a Double is written with a fraction
// ("3.0"), so a round trip never turns one into the other. JSON null is the null object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

// Reading options (bit values as the platform's).
inline constexpr unsigned JSONReadingFragmentsAllowed = 1u << 2;  // a top level other than array/object

// Writing options (bit values as the platform's).
inline constexpr unsigned JSONWritingPrettyPrinted = 1u << 0;  // two-space indent, "key" : value
inline constexpr unsigned JSONWritingSortedKeys = 1u << 1;
inline constexpr unsigned JSONWritingFragmentsAllowed = 1u << 2;
inline constexpr unsigned JSONWritingWithoutEscapingSlashes = 1u << 3;  // else "/" is written "\/"

// Deepest nesting of arrays and objects the reader accepts; deeper input is a parse error.
inline constexpr std::size_t kJSONMaxDepth = 512;

// Parses UTF-8 JSON text. On failure answers nil and, when `error` is given, sets it to
// {NSCocoaErrorDomain, 3840} with the reason under NSDebugDescriptionErrorKey.
Value parseJSON(std::string_view text, unsigned options = 0, Error* error = nullptr);
inline Value parseJSON(const Data& data, unsigned options = 0, Error* error = nullptr) {
  return parseJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), options, error);
}

// Whether `value` can be written: the null object, bools, numbers (finite), strings, arrays and
// dictionaries of those; at the top level only an array or a dictionary.
bool isValidJSONObject(const Value& value);

// Writes `value` as UTF-8 JSON. Nil, data, dates, errors, objects and non-finite numbers cannot be
// written: answers nullopt and sets `error` to {NSCocoaErrorDomain, 3852} with the reason.
std::optional<std::string> writeJSON(const Value& value, unsigned options = 0, Error* error = nullptr);

}  // namespace platform
