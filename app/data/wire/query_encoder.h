// The one source of catalogue query text. Every name and value is percent-encoded with the URL query
// set minus "&", "=", "+" and "#", so text a listener types can never end an item, start a new one or
// read as a space on the server.
#pragma once

#include <string>
#include <vector>

#include "platform/net/url.h"

namespace app {

// Items in order as name=value joined by "&"; an item without a value is the bare name.
std::string encodeQuery(const std::vector<platform::URLQueryItem>& items);

}  // namespace app
