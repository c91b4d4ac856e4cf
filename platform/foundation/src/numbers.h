// Number <-> text conversions shared by the coercions, descriptions, formatting and JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::numbers {

// The shortest text that reads back as the same double, in the style of "%.17g": fixed notation for
// decimal exponents -4..16, else "1e+20"; "inf", "-inf", "nan" for the non-finite values.
std::string describeDouble(double value);

// Leading white space (newlines and the Unicode spaces included), an optional sign, decimal digits;
// the rest is ignored. Saturates at min/max; no digits gives 0.
std::int64_t parseInteger(std::string_view text, std::int64_t min, std::int64_t max) noexcept;
// As parseInteger, saturating at UINT64_MAX; a minus sign negates modulo 2^64.
std::uint64_t parseUnsigned(std::string_view text) noexcept;
// As parseInteger, then an optional fraction and exponent. Overflow gives +-infinity, underflow 0.
double parseDouble(std::string_view text) noexcept;
// After white space, an optional sign and leading zeros, 'Y', 'y', 'T', 't' or a digit 1-9.
bool parseBool(std::string_view text) noexcept;

// Double to integer without undefined behaviour: truncates toward zero, saturates, NaN gives 0.
std::int64_t saturatingInt64(double value) noexcept;
std::int32_t saturatingInt32(double value) noexcept;

}  // namespace platform::numbers
