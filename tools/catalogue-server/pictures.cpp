/*
 * Answers picture requests with PNG files drawn on the spot, and rewrites a catalogue's picture
 * links so that they lead back to this server. answerPicture takes a path apart into a seed, a
 * side length and a shape, and hands these to drawPicture, which fills raw pixel rows, packs them
 * with zlib and wraps them in PNG chunks. pointPicturesAt builds the addresses whose tail
 * answerPicture reads, so both sides must agree on the folder names, the ".png" ending and the
 * escaping of names. No picture is kept between calls.
 */
#include "tools/catalogue-server/pictures.h"

#include <zlib.h>

#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <vector>

namespace catalogue {

namespace {

constexpr const char* kNotImageBody = "<html><body>this is not a picture</body></html>";
constexpr const char* kSizeSuffix = "=s";

// PNG stores integers with the high byte first, whatever the machine's own order: 200 becomes 00
// 00 00 C8.
void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length counts the data alone, while the checksum also covers the four type letters, so
// letters and data are joined before it is computed. Empty data is valid, as for IEND. `kind` must
// point to at least four characters.
void chunk(std::string& png, const char* kind, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(kind, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// Lenient: a "%" not followed by two hex digits stays as it is, so "%41" becomes "A" but "50%"
// stays "50%". A "+" is left alone too.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Works byte by byte, so a UTF-8 letter outside ASCII becomes several escapes. Escaping "=" keeps
// a name that contains "=s" from being read as a size suffix.
std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string drawPicture(const std::string& seed, int pixels, bool portrait) {
  const std::size_t h = std::hash<std::string>{}(seed);
  // Each channel lies between 60 and 209, so the background stays darker than the 245 used for the
  // light shapes.
  const std::uint8_t r = 60 + h % 150, g = 60 + (h >> 8) % 150, b = 60 + (h >> 16) % 150;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(pixels) * (pixels * 3 + 1));
  const double c = pixels / 2.0;
  for (int y = 0; y < pixels; ++y) {
    // A PNG row starts with its filter type, 0 for unfiltered bytes. This is the extra 1 in the
    // reserve above: at 200 pixels a row takes 601 bytes.
    raw.push_back(0);
    for (int x = 0; x < pixels; ++x) {
      bool light = false;
      const double dx = x + 0.5 - c;
      if (portrait) {
        // Two circles, tested at pixel centres. At 200 pixels the head is centred at height 80
        // with radius 36, and the shoulders are the top of a circle centred below the edge, at 210
        // with radius 80.
        const double head = dx * dx + (y + 0.5 - pixels * 0.4) * (y + 0.5 - pixels * 0.4);
        const double body = dx * dx + (y + 0.5 - pixels * 1.05) * (y + 0.5 - pixels * 1.05);
        light = head < (pixels * 0.18) * (pixels * 0.18) || body < (pixels * 0.4) * (pixels * 0.4);
      } else {
        light = x > pixels / 8 && y > pixels / 3 && y < pixels / 2;  // a title band beside the spine
      }
      raw.push_back(static_cast<char>(light ? 245 : r));
      raw.push_back(static_cast<char>(light ? 245 : g));
      raw.push_back(static_cast<char>(light ? 245 : b));
    }
  }
  // The bound is the worst case; compress replaces it with the real length, and the resize drops
  // the unused tail, which would otherwise end up inside IDAT.
  uLongf packedSize = compressBound(raw.size());
  std::string packed(packedSize, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(packedSize);
  std::string header;
  put32(header, static_cast<std::uint32_t>(pixels));
  put32(header, static_cast<std::uint32_t>(pixels));
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

PictureAnswer answerPicture(const std::string& path) {
  if (path == "notimage") return {200, "image/png", kNotImageBody};
  std::string name = path;
  int pixels = kPictureNaturalPixels;
  // "covers/1001.png=s132" yields 132 pixels and leaves "covers/1001.png". The last "=s" counts,
  // and the limit of six digits keeps the number within an int. "=s5000" is cut to 1024.
  if (auto suffix = name.rfind(kSizeSuffix); suffix != std::string::npos) {
    const std::string digits = name.substr(suffix + 2);
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return {};
    }
    const int asked = std::atoi(digits.c_str());
    pixels = asked == 0 ? kPictureNaturalPixels : std::min(asked, kPictureLargestPixels);
    name.resize(suffix);
  }
  const std::string ext = ".png";
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return {};
  name.resize(name.size() - ext.size());
  bool portrait = false;
  if (name.rfind("covers/", 0) == 0) {
    name.erase(0, 7);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return {};
  } else if (name.rfind("people/", 0) == 0) {
    // Decoded before the slash test, so that an escaped slash is refused as well as a plain one.
    name = percentDecoded(name.substr(7));
    if (name.empty() || name.find('/') != std::string::npos) return {};
    portrait = true;
  } else {
    return {};
  }
  return {200, "image/png", drawPicture(name, pixels, portrait)};
}

std::string coverAddress(const std::string& baseUrl, long long bookId) {
  return baseUrl + kPicturesRoute + "covers/" + std::to_string(bookId) + ".png";
}

std::string portraitAddress(const std::string& baseUrl, const std::string& name) {
  return baseUrl + kPicturesRoute + "people/" + percentEncoded(name) + ".png";
}

void pointPicturesAt(Catalogue& catalogue, const std::string& baseUrl) {
  for (auto& book : catalogue.books) book.coverUrl = coverAddress(baseUrl, static_cast<long long>(book.id));
  for (auto* people : {&catalogue.authors, &catalogue.readers}) {
    for (auto& person : *people) {
      // An empty image marks a person without a picture and has to stay empty. The new address is
      // built from the name, not from the old link.
      if (!person.image.empty()) person.image = portraitAddress(baseUrl, person.name);
    }
  }
}

}  // namespace catalogue
