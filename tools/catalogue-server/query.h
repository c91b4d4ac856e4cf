#pragma once

// Query decoding as the catalogue server reads a request target: items split at "&", name and value at
// the first "=", then percent-decoded, so an encoded "&", "=", "+" or "#" stays inside its value. A
// literal "+" reads as a space, as in form encoding.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalogue {

struct QueryItem {
  std::string name{};
  std::optional<std::string> value{};  // absent for an item written as a bare name

  bool operator==(const QueryItem&) const = default;
};

// The items in the order of the text, or nothing when a percent escape is malformed.
std::optional<std::vector<QueryItem>> decodeQuery(std::string_view rawQuery);

// The first item with this name, or null.
const QueryItem* findItem(const std::vector<QueryItem>& items, std::string_view name);

}  // namespace catalogue
