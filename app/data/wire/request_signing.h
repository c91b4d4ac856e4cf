// The catalogue request checksum ("X-CHECKSUM"): MD5 over the query text exactly as sent, followed by
// the signing key, in lower-case hexadecimal with every leading "0" removed. MD5 is what the server
// checks; the key itself never leaves the device.
#pragma once

#include <string>
#include <string_view>

namespace app {

std::string requestChecksum(std::string_view query, std::string_view signingKey);
// The same text written into `out` without an allocation; answers its length (at most 32).
std::size_t writeRequestChecksum(std::string_view query, std::string_view signingKey, char (&out)[32]);

}  // namespace app
