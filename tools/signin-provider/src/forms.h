#pragma once

// Form encoding, HTML escaping and redirect-URI rules of the stand-in provider. Its own code, so that the
// provider checks the client's encoding instead of agreeing with it by construction.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace signinprovider::forms {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Decodes "application/x-www-form-urlencoded" text ("+" is a blank). Nothing when an escape is broken.
std::optional<Fields> decode(std::string_view text);
// Encodes with every byte outside the unreserved set escaped (a blank as "%20").
std::string encode(const Fields& fields);
std::string escape(std::string_view text);
// The first value of the field, or nothing.
std::optional<std::string> find(const Fields& fields, std::string_view name);

std::string html(std::string_view text);

// "127.0.0.1" or "[::1]" loopback redirect with any port and path ("http" only), which native clients may
// use without registering the port.
bool isLoopbackRedirect(std::string_view uri);

}  // namespace signinprovider::forms
