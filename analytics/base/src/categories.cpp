/*
 * Turns text and bytes into the forms that measurement code compares, stores or sends. One strict
 * UTF-8 decoder underlies the text functions: it checks input before hashing, checks unescaped
 * query text, and supplies the code points that are counted or written as UTF-32. The fingerprint
 * path takes an MD5 digest and folds its last eight bytes into an integer. Query building and
 * query parsing mirror each other, with escapes decoded only after the text has been split.
 * Nothing mutable is shared between calls.
 */
#include "analytics/base/categories.h"

#include <openssl/evp.h>

#include <vector>

namespace analytics {
namespace {

// Decodes UTF-8 into code points; false for malformed input.
bool decodeUTF8(std::string_view s, std::vector<char32_t>* out) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // fails instead of reading past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest code point, which rejects overlong forms: C0 80 decodes to 0,
    // below 0x80. Surrogates and values above 0x10FFFF are refused as well.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // A null `out` makes this a pure validity check.
    if (out) out->push_back(cp);
    i += len;
  }
  return true;
}

bool keptInQuery(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$'()*,;:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (keptInQuery(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Built on the first call and kept for the program's run, so the returned reference stays valid.
const platform::Dictionary& MSRInternalUserPropertyNameMap() {
  static const platform::Dictionary map = {
      {"didezidi_last_notification", "_ln"}, {"first_open_after_install", "_fi"},
      {"first_open_time", "_fot"},           {"ga_session_id", "_sid"},
      {"ga_session_number", "_sno"},         {"last_advertising_id_reset", "_lair"},
      {"last_deep_link_referrer", "_ldl"},   {"lifetime_user_engagement", "_lte"},
      {"session_user_engagement", "_se"},    {"user_id", "_id"},
  };
  return map;
}

std::array<std::uint8_t, 16> msr_MD5Data(const platform::Data& data) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

// Shorter input uses all its bytes: 01 02 gives 258, and empty input gives 0. With eight or more
// bytes the result is negative when the top bit of the first byte used is set.
std::int64_t msr_64LeastSignificantBits(const platform::Data& data) {
  std::size_t start = data.size() > 8 ? data.size() - 8 : 0;
  std::uint64_t value = 0;
  for (std::size_t i = start; i < data.size(); ++i) value = (value << 8) | data[i];
  return static_cast<std::int64_t>(value);
}

std::int64_t msr_64LSBMD5(const platform::Data& data) {
  auto digest = msr_MD5Data(data);
  return msr_64LeastSignificantBits(platform::Data(digest.begin(), digest.end()));
}

std::optional<std::string> msr_MD5String(std::string_view text) {
  if (!decodeUTF8(text, nullptr)) return std::nullopt;
  auto digest = msr_MD5Data(platform::Data(text.begin(), text.end()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string msr_queryString(const platform::Dictionary& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) {
    // Even an empty key with an empty value adds "=", so a non-empty `out` reliably means that a
    // pair came before.
    if (!out.empty()) out += '&';
    out += percentEncode(key) + "=" + percentEncode(value.description());
  }
  return out;
}

std::optional<std::string> msr_stringByUnescapingFromURLArgument(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must be present: "%41" passes with i = 0 and size 3, while "%4" is
      // refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  // Validated only once complete, because an escape yields a single byte and a character may need
  // several, as in "%C3%A9".
  if (!decodeUTF8(out, nullptr)) return std::nullopt;
  return out;
}

platform::Dictionary msr_dictionaryWithHttpArgumentsString(std::string_view query) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t amp = query.find('&', start);
    pieces.push_back(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  platform::Dictionary out;
  // Walking backwards lets an earlier piece overwrite a later one: "a=1&a=2" sets 2, then 1.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it->empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c".
    std::size_t eq = it->find('=');
    std::string_view key = it->substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : it->substr(eq + 1);
    out.set(msr_stringByUnescapingFromURLArgument(key).value_or(""),
            msr_stringByUnescapingFromURLArgument(value).value_or(""));
  }
  return out;
}

// Malformed text counts as 0, the same as empty text.
std::size_t msr_UTF32Length(std::string_view text) {
  std::vector<char32_t> cps;
  if (!decodeUTF8(text, &cps)) return 0;
  return cps.size();
}

std::size_t msr_getUTF32Bytes(std::string_view text, std::uint8_t* buffer, std::size_t maxBytes) {
  std::vector<char32_t> cps;
  if (!buffer || !decodeUTF8(text, &cps)) return 0;
  std::size_t written = 0;
  for (char32_t cp : cps) {
    // Stops before a code unit that would not fit: with `maxBytes` 10, two units are written and 8
    // is returned.
    if (written + 4 > maxBytes) break;
    for (int k = 0; k < 4; ++k) buffer[written++] = static_cast<std::uint8_t>(cp >> (8 * k));
  }
  return written;
}

}  // namespace analytics
