// Request helpers the endpoints share: optional headers and gzip bodies. Inflating is bounded so a
// hostile body cannot make the server allocate without limit. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace httplib {
struct Request;
}

namespace serviceserver {

// The header's value, or nothing when the request has none (an empty value is still a value).
std::optional<std::string> headerOf(const httplib::Request& request, const char* name);

// True when the body starts with the gzip magic bytes.
bool isGzip(const std::string& body);

// The inflated body; nothing when it is not a whole gzip stream or inflates beyond `maxBytes`.
std::optional<std::string> gunzip(const std::string& body, std::size_t maxBytes);

std::string gzip(const std::string& data);

}  // namespace serviceserver
