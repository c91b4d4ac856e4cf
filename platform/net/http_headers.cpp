#include "platform/net/http_headers.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace platform {

// Field names are ASCII tokens: folding A-Z here gives what the C locale's tolower gives, without a
// library call per byte (a request's fields are compared many times while it is built).
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return x == y || lower(x) == lower(y); });
}

HTTPHeaders::HTTPHeaders(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) set(name, value);
}

std::vector<HTTPHeaders::Field>::iterator HTTPHeaders::find(std::string_view name) {
  return std::find_if(fields_.begin(), fields_.end(),
                      [name](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

void HTTPHeaders::set(std::string_view name, std::string_view value) {
  auto it = find(name);
  if (it == fields_.end()) {
    fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
  } else {
    it->second.assign(value);
  }
}

void HTTPHeaders::add(std::string_view name, std::string_view value) {
  auto it = find(name);
  if (it == fields_.end()) {
    fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
  } else {
    it->second += ",";
    it->second += value;
  }
}

void HTTPHeaders::remove(std::string_view name) {
  auto it = find(name);
  if (it != fields_.end()) fields_.erase(it);
}

}  // namespace platform
