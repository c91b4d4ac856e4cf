// Text measurement behind one function, so the drawing layer's measurement replaces it in one place.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/foundation/utf16.h"
#include "platform/uikit/control.h"

namespace platform {

namespace {

// Character count in code points (UTF-8 continuation bytes do not count).
std::size_t codePoints(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

double advance(const FontSpec& f) { return f.pointSize * (f.weight >= 0.3 ? 0.62 : 0.58); }
double lineHeight(const FontSpec& f) { return std::ceil(f.pointSize * 1.17); }

}  // namespace

Size measureText(const std::string& text, const FontSpec& font, double maxWidth, int numberOfLines) {
  if (text.empty()) return {0, 0};
  const double a = advance(font);
  std::vector<double> lines;
  std::istringstream paragraphs(text);
  std::string paragraph;
  while (std::getline(paragraphs, paragraph)) {
    if (maxWidth <= 0) {
      lines.push_back(a * codePoints(paragraph));
      continue;
    }
    double width = 0;
    std::istringstream words(paragraph);
    std::string word;
    bool any = false;
    while (words >> word) {
      const double w = a * codePoints(word);
      const double withSpace = width > 0 ? width + a + w : w;
      if (withSpace > maxWidth && width > 0) {
        lines.push_back(width);
        width = std::min(w, maxWidth);
      } else {
        width = std::min(withSpace, maxWidth);
      }
      any = true;
    }
    lines.push_back(any ? width : 0);
  }
  if (numberOfLines > 0 && lines.size() > static_cast<std::size_t>(numberOfLines)) lines.resize(numberOfLines);
  const double widest = lines.empty() ? 0 : *std::max_element(lines.begin(), lines.end());
  return {std::ceil(widest), lineHeight(font) * static_cast<double>(std::max<std::size_t>(1, lines.size()))};
}

}  // namespace platform
