// Support functions of the measurement code: the reserved user-property name table, MD5 digests and
// the 64-bit fingerprint taken from them, URL query strings and their parsing, and UTF-32 lengths.
// Pure functions over values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace analytics {

// The ten reserved public user-property names and their internal short names ("user_id" -> "_id").
const platform::Dictionary& MSRInternalUserPropertyNameMap();

std::array<std::uint8_t, 16> msr_MD5Data(const platform::Data& data);
// The last min(n, 8) bytes read as one big-endian number, as a signed 64-bit integer.
std::int64_t msr_64LeastSignificantBits(const platform::Data& data);
// The fingerprint of raw-event metadata: the 64 LSB of the MD5 digest.
std::int64_t msr_64LSBMD5(const platform::Data& data);
// 32 lower-case hexadecimal digits; nullopt for text that is not valid UTF-8.
std::optional<std::string> msr_MD5String(std::string_view text);

// "key=value" pairs in the dictionary's order joined with "&". Keys and values are percent-encoded
// (UTF-8, upper-case hex) except letters, digits, "-._~!$'()*,;:@/?"; "&", "=" and "+" are encoded too
// so that a value holding them cannot split the query.
std::string msr_queryString(const platform::Dictionary& dictionary);
// Pieces from the last to the first, so the first occurrence of a key wins; a piece without "=" is a
// key with the empty value; a part that does not unescape becomes "".
platform::Dictionary msr_dictionaryWithHttpArgumentsString(std::string_view query);
// "+" becomes a space, then percent-decoding; nullopt for an invalid escape or bytes that are not UTF-8.
std::optional<std::string> msr_stringByUnescapingFromURLArgument(std::string_view text);

// Code points of UTF-8 text.
std::size_t msr_UTF32Length(std::string_view text);
// The UTF-32 little-endian form, at most `maxBytes` bytes (whole code units only); returns the bytes
// written.
std::size_t msr_getUTF32Bytes(std::string_view text, std::uint8_t* buffer, std::size_t maxBytes);

}  // namespace analytics
