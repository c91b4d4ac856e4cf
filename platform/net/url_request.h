// An HTTP request: address, method, header fields, body, time-out and cache policy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/foundation/value.h"
#include "platform/net/http_headers.h"
#include "platform/net/input_stream.h"
#include "platform/net/url.h"

namespace platform {

enum class URLRequestCachePolicy {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
  ReloadIgnoringLocalAndRemoteCacheData = 4,
  ReloadRevalidatingCacheData = 5,
};

class URLRequest {
 public:
  static constexpr double kDefaultTimeoutInterval = 60.0;

  URLRequest() = default;
  explicit URLRequest(std::optional<platform::URL> url,
                      URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
                      double timeoutInterval = kDefaultTimeoutInterval)
      : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

  const std::optional<platform::URL>& URL() const { return url_; }
  void setURL(std::optional<platform::URL> url) { url_ = std::move(url); }
  // "GET" unless set.
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }

  const HTTPHeaders& allHTTPHeaderFields() const { return headers_; }
  void setAllHTTPHeaderFields(HTTPHeaders headers) { headers_ = std::move(headers); }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const { return headers_.value(name); }
  // Sets (replaces) the field; nothing removes it.
  void setValue(const std::optional<std::string>& value, std::string_view field);
  void addValue(std::string_view value, std::string_view field) { headers_.add(field, value); }

  // The body: bytes, a file or a stream, whichever was set last.
  const std::optional<Data>& HTTPBody() const { return body_; }
  void setHTTPBody(std::optional<Data> body);
  const std::optional<std::string>& HTTPBodyFile() const { return bodyFile_; }
  void setHTTPBodyFile(std::optional<std::string> path);
  const std::shared_ptr<InputStream>& HTTPBodyStream() const { return bodyStream_; }
  void setHTTPBodyStream(std::shared_ptr<InputStream> stream);

  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
  URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }
  bool allowsCellularAccess() const { return allowsCellularAccess_; }
  void setAllowsCellularAccess(bool allowed) { allowsCellularAccess_ = allowed; }
  bool HTTPShouldHandleCookies() const { return shouldHandleCookies_; }
  void setHTTPShouldHandleCookies(bool handle) { shouldHandleCookies_ = handle; }
  // Recorded for callers that set them; the transfer neither pipelines nor classifies its traffic.
  bool HTTPShouldUsePipelining() const { return shouldUsePipelining_; }
  void setHTTPShouldUsePipelining(bool pipelining) { shouldUsePipelining_ = pipelining; }
  std::uint64_t networkServiceType() const { return networkServiceType_; }
  void setNetworkServiceType(std::uint64_t type) { networkServiceType_ = type; }

 private:
  std::optional<platform::URL> url_;
  std::string method_ = "GET";
  HTTPHeaders headers_;
  std::optional<Data> body_;
  std::optional<std::string> bodyFile_;
  std::shared_ptr<InputStream> bodyStream_;
  URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
  double timeoutInterval_ = kDefaultTimeoutInterval;
  bool allowsCellularAccess_ = true;
  bool shouldHandleCookies_ = true;
  bool shouldUsePipelining_ = false;
  std::uint64_t networkServiceType_ = 0;
};

}  // namespace platform
