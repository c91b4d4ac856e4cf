// The answer of an HTTP server: status, header fields and what they say about the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http_headers.h"
#include "platform/net/url.h"

namespace platform {

// One satisfied range of a partial answer ("Content-Range: bytes first-last/total"): bytes `first` to
// `last` of the whole, both included; `total` is nothing when the server does not know it ("*").
// A parsed range always holds first <= last < INT64_MAX (so last + 1 and length() never overflow) and
// last < total when the total is known.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> total;

  std::int64_t length() const { return last - first + 1; }
  // The length of the whole file these bytes end: the total, or with "*" the byte after `last`.
  std::int64_t end() const { return total.value_or(last + 1); }
  bool operator==(const ContentRange&) const = default;
};

// `value` read as a Content-Range of satisfied bytes; nothing when it does not read as one, or when its
// numbers do not fit each other or a 64-bit length (an unsatisfied "bytes */total" is nothing too).
std::optional<ContentRange> parseContentRange(std::string_view value);
// `value` read as the Content-Range of a 416 answer, "bytes */<complete length>": the complete length;
// nothing for any other form.
std::optional<std::int64_t> parseUnsatisfiedRange(std::string_view value);

class HTTPURLResponse {
 public:
  // The value of expectedContentLength when the length is unknown.
  static constexpr std::int64_t kUnknownLength = -1;

  HTTPURLResponse(platform::URL url, int statusCode, HTTPHeaders headers);

  const platform::URL& URL() const { return url_; }
  int statusCode() const { return statusCode_; }
  const HTTPHeaders& allHeaderFields() const { return headers_; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const { return headers_.value(name); }
  // From "Content-Type", lower-cased, without parameters; nothing when absent.
  const std::optional<std::string>& MIMEType() const { return mimeType_; }
  // The "charset" parameter of "Content-Type", lower-cased; nothing when absent.
  const std::optional<std::string>& textEncodingName() const { return textEncodingName_; }
  // "Content-Length", or kUnknownLength.
  std::int64_t expectedContentLength() const { return expectedContentLength_; }
  // "Content-Range" read by parseContentRange; nothing when absent or unreadable.
  std::optional<ContentRange> contentRange() const;
  // "Content-Range" read by parseUnsatisfiedRange; nothing when absent or of another form.
  std::optional<std::int64_t> unsatisfiedRangeLength() const;
  // The "filename" of "Content-Disposition", else the URL's last path component, else "Unknown".
  std::string suggestedFilename() const;

  // The standard reason phrase of a status code, lower-case as the platform shows it
  // ("not found"); "server error" / "client error" / ... for codes it does not name.
  static std::string localizedStringForStatusCode(int statusCode);

 private:
  platform::URL url_;
  int statusCode_;
  HTTPHeaders headers_;
  std::optional<std::string> mimeType_;
  std::optional<std::string> textEncodingName_;
  std::int64_t expectedContentLength_ = kUnknownLength;
};

}  // namespace platform
