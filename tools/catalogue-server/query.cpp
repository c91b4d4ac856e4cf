/*
 * Turns the raw query text of a request into a list of items and looks items up by name.
 * decodeQuery cuts the text first and decodes the pieces afterwards through percentDecode; the
 * reverse order would let an escaped "&" split a value. One malformed escape fails the whole
 * query.
 */
#include "tools/catalogue-server/query.h"

#include <algorithm>

namespace catalogue {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%26" gives 2 * 16 + 6 = 38, the "&". An escape cut short by the end of the text, such as "%2",
// is malformed.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c != '%') {
      decoded += c;
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexDigit(text[i + 1]);
      int low = hexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return decoded;
}

}  // namespace

std::optional<std::vector<QueryItem>> decodeQuery(std::string_view rawQuery) {
  std::vector<QueryItem> items;
  if (rawQuery.empty()) return items;
  size_t start = 0;
  // "<=" lets a trailing "&" yield a last item with an empty name. Without a further "&", end is
  // the text's size, so start moves past it and the loop stops.
  while (start <= rawQuery.size()) {
    size_t end = std::min(rawQuery.find('&', start), rawQuery.size());
    std::string_view part = rawQuery.substr(start, end - start);
    size_t equals = part.find('=');
    auto name = percentDecode(part.substr(0, equals));
    if (!name) return std::nullopt;
    QueryItem item{*name, std::nullopt};
    // "b" leaves the value absent, "b=" makes it empty, and "a=b=c" gives "b=c".
    if (equals != std::string_view::npos) {
      item.value = percentDecode(part.substr(equals + 1));
      if (!item.value) return std::nullopt;
    }
    items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

// The pointer leads into `items`, so it is valid only while that vector lives unchanged.
const QueryItem* findItem(const std::vector<QueryItem>& items, std::string_view name) {
  auto found = std::find_if(items.begin(), items.end(), [&](const QueryItem& item) { return item.name == name; });
  return found == items.end() ? nullptr : &*found;
}

}  // namespace catalogue
