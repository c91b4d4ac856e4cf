/*
 * Turns name/value items into one URL query string in their given order, escaping each name and
 * value separately so that the separators stay unambiguous.
 */
#include "app/data/query_encoder.h"

#include <algorithm>

#include "platform/net/percent_encoding.h"

namespace {

const platform::URLCharacterSet& queryItemAllowed() {
  // Left bare, "&" or "=" inside a value would read as a separator, and many servers decode "+" as
  // a space.
  static const platform::URLCharacterSet allowed = platform::URLCharacterSet::URLQueryAllowed().removing("&=+#");
  return allowed;
}

// Most names and values need no escape; those are copied without a temporary.
void appendEncoded(std::string& query, std::string_view text) {
  const auto& allowed = queryItemAllowed();
  if (std::all_of(text.begin(), text.end(), [&](char c) { return allowed.contains(static_cast<unsigned char>(c)); })) {
    query += text;
  } else {
    query += platform::percentEncode(text, allowed);
  }
}

}  // namespace

std::string encodeQuery(const std::vector<platform::URLQueryItem>& items) {
  std::size_t plainSize = 0;
  // Two extra for "=" and "&", one without a value; escapes may still outgrow this.
  for (const auto& item : items) plainSize += item.name.size() + (item.value ? item.value->size() + 2 : 1);
  std::string query;
  query.reserve(plainSize);
  for (const auto& item : items) {
    if (!query.empty()) query += '&';
    appendEncoded(query, item.name);
    // An empty value still gives "name=", an absent one just "name".
    if (item.value) {
      query += '=';
      appendEncoded(query, *item.value);
    }
  }
  return query;
}
