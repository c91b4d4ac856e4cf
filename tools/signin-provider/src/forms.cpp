/*
 * Turns URL-encoded form text into an ordered list of name and value pairs and back, escapes text
 * for HTML, and tests redirect URIs against two loopback hosts. Decoding splits the text before it
 * unescapes the pieces, and encoding escapes before it joins, so an "&" or "=" inside a value
 * survives both ways. No state is kept between calls, and a broken escape comes back as an empty
 * optional, not as an exception.
 */
#include "tools/signin-provider/src/forms.h"

#include <cctype>

namespace signinprovider::forms {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two digits must follow the sign: "%4" has size 2 and is refused, while "%41" gives 4 * 16
      // + 1 = 65, an "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<Fields> decode(std::string_view text) {
  Fields fields;
  size_t start = 0;
  // After the last piece start becomes size + 1, which ends the loop. Empty pieces are skipped, so
  // "a=1&&b=2" gives two fields and empty text gives an empty list, not a failure.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t equals = pair.find('=');
      // Only the first "=" splits, so "a=b=c" has the value "b=c". Without one, equals is npos:
      // the whole piece is the name and the value is empty.
      auto name = unescape(pair.substr(0, equals));
      auto value = unescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
      if (!name || !value) return std::nullopt;
      fields.emplace_back(std::move(*name), std::move(*value));
    }
    start = end + 1;
  }
  return fields;
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and c >> 4 must stay within 0
  // to 15 to index kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Even a field with empty name and value adds its "=", so out is empty only before the first
    // field.
    if (!out.empty()) out.push_back('&');
    out += escape(name) + "=" + escape(value);
  }
  return out;
}

std::optional<std::string> find(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string html(std::string_view text) {
  std::string out;
  // A single pass over the input, so the "&" of an inserted entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool isLoopbackRedirect(std::string_view uri) {
  for (std::string_view host : {std::string_view("http://127.0.0.1"), std::string_view("http://[::1]")}) {
    if (!uri.starts_with(host)) continue;
    std::string_view rest = uri.substr(host.size());
    // An optional port, then the path (or nothing).
    if (!rest.empty() && rest.front() == ':') {
      size_t digits = 1;
      while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
      // The count includes the colon: 1 means no digit followed it, and 6 means five digits, the
      // longest port accepted.
      if (digits == 1 || digits > 6) return false;
      rest = rest.substr(digits);
    }
    return rest.empty() || rest.front() == '/' || rest.front() == '?';
  }
  return false;
}

}  // namespace signinprovider::forms
