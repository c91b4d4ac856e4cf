// An HTTP request: address, method, header fields, body, time-outs and cache policy, and the limits a
// caller that talks to an untrusted peer sets: which header fields are credentials (never sent to
// another origin after a redirect), whether a redirect to another origin is followed at all, the
// largest answer it takes and an overall deadline. A plain value; copy it freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

  // The idle time-out: the longest wait for the next byte.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
  // The overall deadline from the start of the request to its last byte, redirects included; 0 leaves
  // only the session's resource time-out. A server that drips bytes cannot hold the call past it.
  double deadlineInterval() const { return deadlineInterval_; }
  void setDeadlineInterval(double seconds) { deadlineInterval_ = seconds; }
  // The largest answer body taken, in bytes (0: no limit). Checked against an announced length before
  // the body comes and while it is received; a longer answer fails with
  // NSURLErrorDataLengthExceedsMaximum and what came so far is dropped.
  std::int64_t maximumResponseLength() const { return maximumResponseLength_; }
  void setMaximumResponseLength(std::int64_t bytes) { maximumResponseLength_ = bytes; }

  // Header fields that carry a secret of this origin. They, "Authorization", "Proxy-Authorization"
  // and "Cookie", are removed from the request when a redirect leads to another origin (scheme, host
  // or port differ).
  void markCredentialHeaderField(std::string_view field);
  bool isCredentialHeaderField(std::string_view field) const;
  const std::vector<std::string>& credentialHeaderFields() const { return credentialFields_; }
  // False: a redirect to another origin is not followed; the redirect response itself is the answer
  // (as when a delegate declines it). Redirects within the origin are followed as usual.
  bool followsCrossOriginRedirects() const { return followsCrossOriginRedirects_; }
  void setFollowsCrossOriginRedirects(bool follows) { followsCrossOriginRedirects_ = follows; }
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
  double deadlineInterval_ = 0;
  std::int64_t maximumResponseLength_ = 0;
  std::vector<std::string> credentialFields_;
  bool followsCrossOriginRedirects_ = true;
  bool allowsCellularAccess_ = true;
  bool shouldHandleCookies_ = true;
  bool shouldUsePipelining_ = false;
  std::uint64_t networkServiceType_ = 0;
};

}  // namespace platform
