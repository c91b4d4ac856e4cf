// The answer of an HTTP server: status, header fields and what they say about the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/http_headers.h"
#include "platform/net/url.h"

namespace platform {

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
