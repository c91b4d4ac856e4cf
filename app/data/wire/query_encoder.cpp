#include "app/data/wire/query_encoder.h"

#include <array>

#include "platform/net/percent_encoding.h"

namespace app {

namespace {

// The allowed set as a byte table: one load per byte.
using ByteTable = std::array<bool, 256>;
const ByteTable& queryItemAllowed() {
  static const ByteTable allowed = [] {
    const auto set = platform::URLCharacterSet::URLQueryAllowed().removing("&=+#");
    ByteTable table{};
    for (int c = 0; c < 256; ++c) table[c] = set.contains(static_cast<unsigned char>(c));
    return table;
  }();
  return allowed;
}

// Runs of allowed bytes are copied whole; each other byte becomes "%XX", as percentEncode writes it.
void appendEncoded(std::string& query, std::string_view text, const ByteTable& allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Most names and values need no escape: one branch-free pass finds out, and they are copied whole.
  bool plain = true;
  for (const char c : text) plain &= allowed[static_cast<unsigned char>(c)];
  if (plain) {
    query.append(text);
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (allowed[c]) continue;
    query.append(text, run, i - run);
    query += '%';
    query += kHex[c >> 4];
    query += kHex[c & 0x0F];
    run = i + 1;
  }
  query.append(text, run, std::string_view::npos);
}

}  // namespace

std::string encodeQuery(const std::vector<platform::URLQueryItem>& items, std::size_t extraBytes) {
  std::size_t plainSize = extraBytes;
  for (const auto& item : items) plainSize += item.name.size() + (item.value ? item.value->size() + 2 : 1);
  const auto& allowed = queryItemAllowed();
  std::string query;
  query.reserve(plainSize);
  for (const auto& item : items) {
    if (!query.empty()) query += '&';
    appendEncoded(query, item.name, allowed);
    if (item.value) {
      query += '=';
      appendEncoded(query, *item.value, allowed);
    }
  }
  return query;
}

void appendQueryItem(std::string& query, std::string_view name, std::string_view value) {
  const auto& allowed = queryItemAllowed();
  if (!query.empty()) query += '&';
  appendEncoded(query, name, allowed);
  query += '=';
  appendEncoded(query, value, allowed);
}

}  // namespace app
