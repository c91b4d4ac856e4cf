#pragma once

#include <string>
#include <string_view>

namespace catalogue {

// The "X-CHECKSUM" a request must carry: MD5 over the raw query text followed by the key, in lower-case
// hexadecimal without its leading "0" characters.
std::string requestChecksum(std::string_view rawQuery, std::string_view key);

}  // namespace catalogue
