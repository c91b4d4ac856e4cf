// The settings a URL session is made with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/net/http_cookie_storage.h"
#include "platform/net/http_headers.h"
#include "platform/net/url_request.h"

namespace platform {

class URLCache;

class URLSessionConfiguration {
 public:
  // Persistent cookies in the shared store.
  static URLSessionConfiguration defaultSessionConfiguration();
  // Nothing shared: a cookie store of its own that lives as long as the configuration's sessions.
  static URLSessionConfiguration ephemeralSessionConfiguration();
  // A session whose download tasks outlive the process: a session made later with the same identifier
  // (and the same background directory) takes them over.
  static URLSessionConfiguration backgroundSessionConfigurationWithIdentifier(std::string identifier);

  // The transport settings every new configuration starts with: whether plain "http" may be used and
  // which certificates (DER or PEM) are trusted as anchors besides the system's authorities. The
  // application sets them once at launch; tests add their own authority here.
  static void setDefaultTransportSecurity(bool allowsInsecureHTTP, std::vector<Data> additionalTrustedCertificates);

  const std::optional<std::string>& identifier() const { return identifier_; }

  // Longest silence (seconds) before a task fails with "timed out"; a request's own shorter
  // time-out wins.
  double timeoutIntervalForRequest() const { return timeoutIntervalForRequest_; }
  void setTimeoutIntervalForRequest(double seconds) { timeoutIntervalForRequest_ = seconds; }
  // Longest life of a task.
  double timeoutIntervalForResource() const { return timeoutIntervalForResource_; }
  void setTimeoutIntervalForResource(double seconds) { timeoutIntervalForResource_ = seconds; }
  URLRequestCachePolicy requestCachePolicy() const { return requestCachePolicy_; }
  void setRequestCachePolicy(URLRequestCachePolicy policy) { requestCachePolicy_ = policy; }
  // Sent with every request that does not set the same field itself.
  const HTTPHeaders& HTTPAdditionalHeaders() const { return additionalHeaders_; }
  void setHTTPAdditionalHeaders(HTTPHeaders headers) { additionalHeaders_ = std::move(headers); }
  bool allowsCellularAccess() const { return allowsCellularAccess_; }
  void setAllowsCellularAccess(bool allowed) { allowsCellularAccess_ = allowed; }
  bool HTTPShouldSetCookies() const { return shouldSetCookies_; }
  void setHTTPShouldSetCookies(bool set) { shouldSetCookies_ = set; }
  platform::HTTPCookieAcceptPolicy HTTPCookieAcceptPolicy() const { return cookieAcceptPolicy_; }
  void setHTTPCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy policy) { cookieAcceptPolicy_ = policy; }
  // Nothing stores no cookies and sends none.
  const std::shared_ptr<platform::HTTPCookieStorage>& HTTPCookieStorage() const { return cookieStorage_; }
  void setHTTPCookieStorage(std::shared_ptr<platform::HTTPCookieStorage> storage) { cookieStorage_ = std::move(storage); }
  int HTTPMaximumConnectionsPerHost() const { return maximumConnectionsPerHost_; }
  void setHTTPMaximumConnectionsPerHost(int count) { maximumConnectionsPerHost_ = count; }

  // Whether GET data tasks and download tasks serve "data:" and "file:" URLs in-process (status 200,
  // MIME type and length synthesised). Off by default, and never for a redirect target: such URLs
  // then fail with NSURLErrorUnsupportedURL.
  bool servesLocalURLs() const { return servesLocalURLs_; }
  void setServesLocalURLs(bool serves) { servesLocalURLs_ = serves; }

  // Where GET answers are kept and served from (see url_cache.h); none keeps nothing.
  const std::shared_ptr<platform::URLCache>& URLCache() const { return urlCache_; }
  void setURLCache(std::shared_ptr<platform::URLCache> cache) { urlCache_ = std::move(cache); }

  bool allowsInsecureHTTP() const { return allowsInsecureHTTP_; }
  void setAllowsInsecureHTTP(bool allowed) { allowsInsecureHTTP_ = allowed; }
  const std::vector<Data>& additionalTrustedCertificates() const { return additionalTrustedCertificates_; }
  void setAdditionalTrustedCertificates(std::vector<Data> certificates);

  // Where a background session keeps its tasks and files: "<dir>/<identifier>". Empty means
  // "<container root>/Library/URLSessions", the root platform::Container answers (a root set for the
  // process, $PELLORAN_HOME, or the user's data directory).
  const std::string& backgroundDirectory() const { return backgroundDirectory_; }
  void setBackgroundDirectory(std::string directory) { backgroundDirectory_ = std::move(directory); }
  std::string resolvedBackgroundDirectory() const;

 private:
  URLSessionConfiguration();

  std::optional<std::string> identifier_;
  double timeoutIntervalForRequest_ = 60.0;
  double timeoutIntervalForResource_ = 7 * 24 * 3600.0;
  URLRequestCachePolicy requestCachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
  HTTPHeaders additionalHeaders_;
  bool allowsCellularAccess_ = true;
  bool shouldSetCookies_ = true;
  platform::HTTPCookieAcceptPolicy cookieAcceptPolicy_ = platform::HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain;
  std::shared_ptr<platform::HTTPCookieStorage> cookieStorage_;
  int maximumConnectionsPerHost_ = 6;
  bool allowsInsecureHTTP_ = false;
  bool servesLocalURLs_ = false;
  std::vector<Data> additionalTrustedCertificates_;  // DER
  std::string backgroundDirectory_;
  std::shared_ptr<platform::URLCache> urlCache_;
};

}  // namespace platform
