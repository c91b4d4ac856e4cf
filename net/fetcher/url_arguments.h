// Form-style argument strings ("k=v&k2=v2", as in URL queries and form bodies): escaping one argument,
// building a string from a dictionary and parsing one back. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace fetcher {

// UTF-8 bytes of everything but ASCII letters, digits, "-", ".", "_" and "~" become "%XX" (upper-case
// hex); a space is "%20", never "+".
std::string hf_stringByEscapingForURLArgument(std::string_view text);
// "+" is read as a space first, then "%XX" escapes are decoded; nothing when the bytes are not UTF-8
// or an escape is malformed.
std::optional<std::string> hf_stringByUnescapingFromURLArgument(std::string_view text);

// The dictionary as "key=value" pairs in its order, joined by "&"; values are written through their
// description. An empty dictionary gives "".
std::string hf_httpArgumentsString(const platform::Dictionary& arguments);
// The arguments of the string: empty pieces skipped, a piece without "=" has the empty value, a key or
// value that does not unescape is "", and of repeated keys the first occurrence wins.
platform::Dictionary hf_dictionaryWithHttpArgumentsString(std::string_view argumentsString);

}  // namespace fetcher
