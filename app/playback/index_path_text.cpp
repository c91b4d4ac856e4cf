/*
 * Writes index paths as dotted decimal text and reads them back. A path of one or more indexes
 * survives the round trip while each index fits a signed 32-bit integer; the empty path does not,
 * since its text reads back as [0].
 */
#include "app/playback/index_path_text.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace app {

namespace {

std::int32_t intValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // One past the largest 32-bit value, which is also the magnitude of the smallest: "9999999999"
  // gives 2147483647 and "-9999999999" gives -2147483648.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping after each digit keeps the 64-bit sum from overflowing, however long the number.
    if (value > kLimit) value = kLimit;
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(value >= kLimit ? kLimit - 1 : value);
}

}  // namespace

std::string toString(const platform::ContentIndexPath& indexPath) {
  std::string text;
  for (std::size_t i = 0; i < indexPath.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(indexPath[i]);
  }
  return text;
}

platform::ContentIndexPath fromString(std::string_view text) {
  platform::ContentIndexPath path;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A negative index wraps as it does when a signed number becomes an unsigned index.
    path.push_back(static_cast<std::size_t>(static_cast<std::int64_t>(intValue(piece))));
    // Leaving only after the push keeps a trailing empty piece: "3." gives [3, 0].
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return path;
}

}  // namespace app
