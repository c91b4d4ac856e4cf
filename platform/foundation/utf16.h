// UTF-16 views of UTF-8 text, for the places that count, index or compare in UTF-16 code units as the
// platform's strings do. Invalid UTF-8 bytes and lone surrogates each become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Number of UTF-16 code units of the text.
std::size_t utf16Length(std::string_view utf8) noexcept;

std::u16string toUTF16(std::string_view utf8);
std::string toUTF8(std::u16string_view utf16);

// Appends the UTF-8 encoding of a code point (surrogates and values above U+10FFFF as U+FFFD).
void appendUTF8(std::string& out, char32_t codePoint);

// The text of the UTF-16 range [location, location + length), clamped to the text; a surrogate pair
// cut by the range leaves U+FFFD for its half.
std::string utf16Substring(std::string_view utf8, std::size_t location, std::size_t length);

// Compares by UTF-16 code units, as the platform's literal string comparison does: <0, 0 or >0.
int compareUTF16(std::string_view a, std::string_view b) noexcept;

}  // namespace platform
