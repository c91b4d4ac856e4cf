// Property lists in and out, XML and binary (through libplist). Dates keep microseconds, integers keep
// their sign (UInt above INT64_MAX), dictionaries keep their key order. Keyed-archive UIDs read as a
// dictionary {"CF$UID": n}, the form they take in XML.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

// Values as the platform numbers its formats.
enum class PropertyListFormat { OpenStep = 1, XML = 100, Binary = 200 };

// Reads an XML or binary property list (detected from the bytes; `format`, when given, receives which).
// On failure answers nil and sets `error` to {NSCocoaErrorDomain, 3840}; damaged bytes (a NUL in a
// dictionary key, a reference cycle, an offset out of bounds) are such a failure, never an abort.
Value parsePropertyList(std::span<const std::uint8_t> bytes, Error* error = nullptr,
                        PropertyListFormat* format = nullptr);
Value parsePropertyList(std::string_view bytes, Error* error = nullptr, PropertyListFormat* format = nullptr);

// Writes `value` as XML or binary. Nil, the null object, errors and objects cannot be written, nor the
// OpenStep format: answers nullopt and sets `error` to {NSCocoaErrorDomain, 3852}.
std::optional<Data> writePropertyList(const Value& value, PropertyListFormat format, Error* error = nullptr);

}  // namespace platform
