// Strict UTF-8 decoding and the character classes of the measurement name rules: letters are the
// Unicode letter categories (Lu, Ll, Lt, Lm, Lo; no combining marks), digits the decimal digits (Nd),
// both from ICU. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace analytics {

// nullopt for bytes that are not well-formed UTF-8 (overlong forms, surrogates and values above
// U+10FFFF included).
std::optional<std::u32string> MSRDecodeUTF8(std::string_view text);
std::string MSREncodeUTF8(std::u32string_view text);
bool MSRIsLetter(char32_t c);
bool MSRIsDecimalDigit(char32_t c);

}  // namespace analytics
