/*
 * Looks up texts with the key as fallback, and turns UTF-8 into one of three encodings, giving up
 * on the whole text when one character does not fit.
 */
#include "net/httpclient/localized.h"

#include "platform/system/bundle.h"

namespace httpclient {

std::string HCLocalizedString(const std::string& key) {
  auto bundle = platform::Bundle::mainBundle();
  // Without a main bundle the key itself serves as the text.
  if (!bundle) return key;
  return bundle->localizedStringForKey(key, "", kHCNetworkingTable);
}

std::optional<platform::Data> encodeString(std::string_view text, unsigned long encoding) {
  if (encoding == NSUTF8StringEncoding) return platform::Data(text.begin(), text.end());
  if (encoding != NSASCIIStringEncoding && encoding != NSISOLatin1StringEncoding) return std::nullopt;
  const char32_t limit = encoding == NSASCIIStringEncoding ? 0x7F : 0xFF;
  platform::Data out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t code = 0;
    std::size_t length = 1;
    if (c < 0x80) {
      code = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      // The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9: one byte in Latin-1, but above 0x7F and so
      // refused for ASCII.
      code = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      length = 2;
    } else {
      return std::nullopt;  // three- and four-byte sequences lie above U+07FF: beyond both sets
    }
    if (code > limit) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(code));
    i += length;
  }
  return out;
}

}  // namespace httpclient
