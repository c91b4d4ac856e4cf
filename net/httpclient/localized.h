// Texts of the HTTP client from the main bundle's string table "HCNetworking" (the English text is the
// key and stands when there is no translation), and the string encodings the serialisers write.
// Thread-safe; never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace httpclient {

inline constexpr const char* kHCNetworkingTable = "HCNetworking";

// `key` from the table "HCNetworking" of the main bundle; the key itself when missing.
std::string HCLocalizedString(const std::string& key);

// String encodings, numbered as the platform numbers them.
inline constexpr unsigned long NSASCIIStringEncoding = 1;
inline constexpr unsigned long NSUTF8StringEncoding = 4;
inline constexpr unsigned long NSISOLatin1StringEncoding = 5;

// The bytes of UTF-8 `text` in `encoding`; nothing when a character has no encoding there or the
// encoding is not one of the three above.
std::optional<platform::Data> encodeString(std::string_view text, unsigned long encoding);

}  // namespace httpclient
