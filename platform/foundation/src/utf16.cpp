/*
 * Converts text between UTF-8 and UTF-16, and measures, cuts and compares UTF-8 text in UTF-16
 * units. All reading of UTF-8 goes through decodeUTF8 and all writing through appendUTF8, so the
 * functions agree on which input becomes U+FFFD. utf16Substring converts the whole text and back,
 * while utf16Length and compareUTF16 decode in place without allocating.
 */
#include "platform/foundation/utf16.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i] and advances i; an invalid or truncated sequence, an overlong
// form or an encoded surrogate consumes one byte and yields U+FFFD.
char32_t decodeUTF8(std::string_view text, std::size_t& i) noexcept {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t length;
  char32_t cp;
  // The smallest code point that needs this length; C0 80 decodes to 0, below 0x80, and is refused
  // as overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + length > text.size()) {
    // Only the lead byte is consumed, so E2 82 at the end of the text gives two U+FFFD, one per
    // byte.
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Resuming at the next byte keeps valid text after a broken lead: E2 41 42 gives U+FFFD,
      // 'A', 'B'.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

}  // namespace

std::size_t utf16Length(std::string_view utf8) noexcept {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;
      ++units;
      continue;
    }
    units += decodeUTF8(utf8, i) >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::u16string toUTF16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, as no sequence yields more units than it has bytes (four bytes give two
  // units).
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = decodeUTF8(utf8, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600; its top ten bits 0x3D and low ten bits 0x200 give the pair D83D
      // DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string toUTF8(std::u16string_view utf16) {
  std::string out;
  // Only a starting size: one unit can need up to three bytes.
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t unit = utf16[i];
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    // The bound is tested before the next unit is read, so a high surrogate at the end counts as
    // lone.
    if (high && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else {
      appendUTF8(out, unit);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

std::string utf16Substring(std::string_view utf8, std::size_t location, std::size_t length) {
  std::u16string units = toUTF16(utf8);
  // substr throws when location is past the end; it clamps length by itself.
  if (location >= units.size()) return {};
  return toUTF8(std::u16string_view(units).substr(location, length));
}

int compareUTF16(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  // Walk code points; UTF-16 order differs from code-point order only where a supplementary character
  // (surrogates D800-DFFF) meets one of E000-FFFF.
  auto key = [](char32_t cp) -> char32_t { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; };
  while (i < a.size() && j < b.size()) {
    char32_t ca = decodeUTF8(a, i);
    char32_t cb = decodeUTF8(b, j);
    // Malformed bytes decode to U+FFFD, so texts with different bytes can compare equal.
    if (ca == cb) continue;
    // The key is the first UTF-16 unit: U+1F600 gives D83D and sorts before U+FF5E, though its
    // code point is larger.
    char32_t ka = key(ca);
    char32_t kb = key(cb);
    if (ka != kb) return ka < kb ? -1 : 1;
    // Same high surrogate: the low surrogates order as the code points do.
    return ca < cb ? -1 : 1;
  }
  // With a common prefix the longer text sorts last.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace platform
