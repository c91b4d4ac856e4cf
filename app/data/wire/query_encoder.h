// The one source of catalogue query text. Every name and value is percent-encoded with the URL query
// set minus "&", "=", "+" and "#", so text a listener types can never end an item, start a new one or
// read as a space on the server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/url.h"

namespace app {

// Items in order as name=value joined by "&"; an item without a value is the bare name. `extraBytes`
// is room kept for items appended afterwards, so that appending them does not grow the text again.
std::string encodeQuery(const std::vector<platform::URLQueryItem>& items, std::size_t extraBytes = 0);
// Appends one more item with a value to a query, as encodeQuery writes it ("&" first once anything has
// been written).
void appendQueryItem(std::string& query, std::string_view name, std::string_view value);

}  // namespace app
