/*
 * Turns the header fields of an HTTP answer into typed facts: MIME type, charset, body length,
 * byte range and a file name. The constructor reads Content-Type and Content-Length once and keeps
 * the results, while Content-Range and Content-Disposition are read from the stored headers on
 * each call. Range parsing goes through afterBytesUnit, which strips the unit, and then decimal,
 * which accepts plain digits only. A header that does not parse raises no error: the caller gets
 * nothing, the unknown length or a fallback name.
 */
#include "platform/net/http_url_response.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>

namespace platform {
namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kContentLength = "Content-Length";
constexpr std::string_view kContentDisposition = "Content-Disposition";
constexpr std::string_view kContentRange = "Content-Range";
constexpr std::string_view kBytesUnit = "bytes";
constexpr std::string_view kUnknownFilename = "Unknown";

// The casts matter: std::isspace is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lowercased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string unquoted(std::string s) {
  // The size check stops a lone quote from counting as both the opening and the closing one. Only
  // one outer pair is removed, and backslash escapes inside stay as they are.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The value of `name` among the ";"-separated parameters of a header value.
std::optional<std::string> headerParameter(std::string_view header, std::string_view name) {
  // Starting at the first ";" skips the main value, so only what follows it can match. In
  // `text/html; charset="UTF-8"` the part is ` charset="UTF-8"`, which trims and unquotes to
  // UTF-8.
  std::size_t start = header.find(';');
  while (start != std::string_view::npos) {
    const auto end = header.find(';', start + 1);
    const auto part = header.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    const auto equals = part.find('=');
    if (equals != std::string_view::npos && equalsIgnoringCase(trimmed(part.substr(0, equals)), name)) {
      return unquoted(trimmed(part.substr(equals + 1)));
    }
    // After the last parameter `end` is npos, which ends the loop.
    start = end;
  }
  return std::nullopt;
}

// A run of decimal digits only (no sign, no space) that fits in 64 bits.
std::optional<std::int64_t> decimal(std::string_view text) {
  // The digit check is needed because from_chars would accept a leading minus. Empty text is
  // tested apart, since all_of is true for an empty range.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits that exceed 64 bits make from_chars report an error, so an overflowing number is
  // refused and not clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What follows "bytes " in a Content-Range value (trimmed, the unit matched without regard to case).
std::optional<std::string> afterBytesUnit(std::string_view value) {
  std::string text = trimmed(value);
  const std::string_view unit = std::string_view(text).substr(0, kBytesUnit.size());
  // The length test comes first so that indexing the character after the unit stays in bounds.
  // "Bytes 0-99/200" passes and leaves "0-99/200".
  if (text.size() <= kBytesUnit.size() || !equalsIgnoringCase(unit, kBytesUnit) || text[kBytesUnit.size()] != ' ') {
    return std::nullopt;
  }
  return text.substr(kBytesUnit.size() + 1);
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  const auto text = afterBytesUnit(value);
  if (!text) return std::nullopt;
  // `rest` is only a view into `text`, so `text` has to stay alive until parsing ends.
  std::string_view rest(*text);
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = decimal(rest.substr(0, dash));
  const auto last = decimal(rest.substr(dash + 1, slash - dash - 1));
  const std::string_view totalText = rest.substr(slash + 1);
  if (!first || !last || *first > *last || *last == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  // "200-299/1000" gives first 200, last 299 and total 1000, a length of 100. "200-299/299" is
  // refused, because the last offset must lie below the total.
  if (totalText != "*") {
    range.total = decimal(totalText);
    if (!range.total || *last >= *range.total) return std::nullopt;
  }
  return range;
}

std::optional<std::int64_t> parseUnsatisfiedRange(std::string_view value) {
  const auto text = afterBytesUnit(value);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  if (!rest.starts_with("*/")) return std::nullopt;
  return decimal(rest.substr(2));
}

// The body reads the member `headers_`, as the parameter has already been moved from. "Text/HTML;
// Charset=UTF-8" is stored as "text/html" and "utf-8".
HTTPURLResponse::HTTPURLResponse(platform::URL url, int statusCode, HTTPHeaders headers)
    : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headers)) {
  if (auto type = headers_.value(kContentType)) {
    auto mime = lowercased(trimmed(std::string_view(*type).substr(0, type->find(';'))));
    // A value such as "; charset=utf-8" has no type before the ";", so the MIME type stays unset
    // although the charset is still read.
    if (!mime.empty()) mimeType_ = std::move(mime);
    if (auto charset = headerParameter(*type, "charset")) textEncodingName_ = lowercased(*charset);
  }
  if (auto length = headers_.value(kContentLength)) {
    const auto text = trimmed(*length);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one non-negative number. Repeated fields joined by HTTPHeaders::add,
    // such as "10,10", leave the length at kUnknownLength.
    if (ec == std::errc() && end == text.data() + text.size() && value >= 0) expectedContentLength_ = value;
  }
}

std::optional<ContentRange> HTTPURLResponse::contentRange() const {
  const auto value = headers_.value(kContentRange);
  return value ? parseContentRange(*value) : std::nullopt;
}

std::optional<std::int64_t> HTTPURLResponse::unsatisfiedRangeLength() const {
  const auto value = headers_.value(kContentRange);
  return value ? parseUnsatisfiedRange(*value) : std::nullopt;
}

std::string HTTPURLResponse::suggestedFilename() const {
  if (auto disposition = headers_.value(kContentDisposition)) {
    // An empty filename parameter counts as absent and falls through to the URL.
    if (auto name = headerParameter(*disposition, "filename"); name && !name->empty()) return *name;
  }
  auto last = url_.lastPathComponent();
  if (!last.empty() && last != "/") return last;
  return std::string(kUnknownFilename);
}

std::string HTTPURLResponse::localizedStringForStatusCode(int statusCode) {
  // Built once, on the first call; the views point at string literals, which live as long as the
  // process.
  static const std::map<int, std::string_view> kTexts = {
      {100, "continue"},
      {101, "switching protocols"},
      {200, "no error"},
      {201, "created"},
      {202, "accepted"},
      {203, "non-authoritative information"},
      {204, "no content"},
      {205, "reset content"},
      {206, "partial content"},
      {300, "multiple choices"},
      {301, "moved permanently"},
      {302, "found"},
      {303, "see other"},
      {304, "not modified"},
      {305, "needs proxy"},
      {307, "temporarily redirected"},
      {308, "permanently redirected"},
      {400, "bad request"},
      {401, "unauthorized"},
      {402, "payment required"},
      {403, "forbidden"},
      {404, "not found"},
      {405, "method not allowed"},
      {406, "unacceptable"},
      {407, "proxy authentication required"},
      {408, "request timed out"},
      {409, "conflict"},
      {410, "no longer exists"},
      {411, "length required"},
      {412, "precondition failed"},
      {413, "request too large"},
      {414, "requested URL too long"},
      {415, "unsupported media type"},
      {416, "requested range not satisfiable"},
      {417, "expectation failed"},
      {500, "internal server error"},
      {501, "unimplemented"},
      {502, "bad gateway"},
      {503, "service unavailable"},
      {504, "gateway timed out"},
      {505, "unsupported version"},
  };
  if (auto it = kTexts.find(statusCode); it != kTexts.end()) return std::string(it->second);
  // Integer division picks the class: 418 is not in the table, 418 / 100 is 4, so it reads "client
  // error". Codes outside 100 to 599 end in the default.
  switch (statusCode / 100) {
    case 1: return "informational";
    case 2: return "success";
    case 3: return "redirected";
    case 4: return "client error";
    case 5: return "server error";
    default: return "server error";
  }
}

}  // namespace platform
