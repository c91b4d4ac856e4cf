/*
 * Escapes and unescapes URL text byte by byte. A URLCharacterSet is a 128-bit table saying which
 * ASCII characters may stand as they are; the component sets are built on first use from shared
 * groups of characters and then reused. percentEncode consults such a set, while percentDecode
 * needs none and finally checks that the decoded bytes are valid UTF-8.
 */
#include "platform/net/percent_encoding.h"

namespace platform {
namespace {

constexpr std::string_view kAlphaNumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUnreservedMarks = "-._~";
constexpr std::string_view kSubDelimiters = "!$&'()*+,;=";

URLCharacterSet unreservedAndSubDelimiters() {
  return URLCharacterSet(kAlphaNumeric).adding(kUnreservedMarks).adding(kSubDelimiters);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads each lead byte for the number of continuation bytes, then gathers the code point six bits
// at a time. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
bool isValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // `i + extra` is the index of the last byte needed, so a sequence cut short at the end is
    // refused before it is read.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The minimum for each length rejects overlong forms: C0 AF decodes to 0x2F, below 0x80.
    // Surrogates and values above 0x10FFFF are invalid as well.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

URLCharacterSet::URLCharacterSet(std::string_view characters) {
  for (char c : characters) {
    // The cast and the bound keep bytes above 127 away from bitset::set, which throws for a
    // position out of range.
    if (static_cast<unsigned char>(c) < 128) bits_.set(static_cast<unsigned char>(c));
  }
}

URLCharacterSet URLCharacterSet::removing(std::string_view characters) const {
  URLCharacterSet result = *this;
  for (char c : characters) {
    if (static_cast<unsigned char>(c) < 128) result.bits_.reset(static_cast<unsigned char>(c));
  }
  return result;
}

URLCharacterSet URLCharacterSet::adding(std::string_view characters) const {
  URLCharacterSet result = *this;
  result.bits_ |= URLCharacterSet(characters).bits_;
  return result;
}

const URLCharacterSet& URLCharacterSet::URLUserAllowed() {
  static const URLCharacterSet set = unreservedAndSubDelimiters();
  return set;
}

const URLCharacterSet& URLCharacterSet::URLPasswordAllowed() { return URLUserAllowed(); }

const URLCharacterSet& URLCharacterSet::URLHostAllowed() {
  static const URLCharacterSet set = unreservedAndSubDelimiters().adding(":[]");
  return set;
}

const URLCharacterSet& URLCharacterSet::URLPathAllowed() {
  static const URLCharacterSet set = unreservedAndSubDelimiters().removing(";").adding(":@/");
  return set;
}

const URLCharacterSet& URLCharacterSet::URLQueryAllowed() {
  static const URLCharacterSet set = unreservedAndSubDelimiters().adding(":@/?");
  return set;
}

const URLCharacterSet& URLCharacterSet::URLFragmentAllowed() { return URLQueryAllowed(); }

// No component set contains "%", so with them "100%" becomes "100%25" and text that is already
// encoded gets encoded again.
std::string percentEncode(std::string_view text, const URLCharacterSet& allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (allowed.contains(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must exist, so "%4" at the end is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter A. A "+" is not an escape and stays a plus.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked only once all is decoded, because one character may span several escapes, as in
  // "%C3%A9".
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

}  // namespace platform
