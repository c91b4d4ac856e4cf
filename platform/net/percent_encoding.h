// Percent-encoding of URL components (RFC 3986) with the platform's allowed-character sets.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A set of ASCII characters that may stand unescaped in some URL component. Bytes outside ASCII are
// never members: they are always escaped.
class URLCharacterSet {
 public:
  URLCharacterSet() = default;
  explicit URLCharacterSet(std::string_view characters);

  // The sets of the components, as the platform defines them.
  static const URLCharacterSet& URLUserAllowed();      // unreserved and sub-delimiters
  static const URLCharacterSet& URLPasswordAllowed();  // the same as the user set
  static const URLCharacterSet& URLHostAllowed();      // unreserved, sub-delimiters, ":", "[", "]"
  static const URLCharacterSet& URLPathAllowed();      // unreserved, sub-delimiters but ";", ":", "@", "/"
  static const URLCharacterSet& URLQueryAllowed();     // unreserved, sub-delimiters, ":", "@", "/", "?"
  static const URLCharacterSet& URLFragmentAllowed();  // the same as the query set

  bool contains(unsigned char c) const { return c < 128 && bits_.test(c); }
  URLCharacterSet removing(std::string_view characters) const;
  URLCharacterSet adding(std::string_view characters) const;

 private:
  std::bitset<128> bits_;
};

// Every byte of the UTF-8 text that is not in `allowed` becomes "%" and two upper-case hex digits.
std::string percentEncode(std::string_view text, const URLCharacterSet& allowed);

// Replaces every "%XX" with its byte. Nothing (nullopt) when an escape is malformed or the result is
// not valid UTF-8, as the platform's stringByRemovingPercentEncoding answers nil.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace platform
