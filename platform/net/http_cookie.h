// HTTP cookies: records, the Set-Cookie parser and the Cookie request header.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/net/http_headers.h"
#include "platform/net/url.h"

namespace platform {

// Keys of a cookie's properties dictionary.
inline constexpr std::string_view NSHTTPCookieName = "Name";
inline constexpr std::string_view NSHTTPCookieValue = "Value";
inline constexpr std::string_view NSHTTPCookieDomain = "Domain";
inline constexpr std::string_view NSHTTPCookiePath = "Path";
inline constexpr std::string_view NSHTTPCookieExpires = "Expires";
inline constexpr std::string_view NSHTTPCookieMaximumAge = "Max-Age";
inline constexpr std::string_view NSHTTPCookieSecure = "Secure";
inline constexpr std::string_view NSHTTPCookieHTTPOnly = "HttpOnly";
inline constexpr std::string_view NSHTTPCookieOriginURL = "OriginURL";

class HTTPCookie {
 public:
  // Needs a name, a value, a path and a domain (or an origin URL whose host becomes the domain);
  // "Expires" (a date) or "Max-Age" (seconds from now) make it persistent.
  static std::optional<HTTPCookie> cookieWithProperties(const Dictionary& properties);
  // Every cookie of the response's "Set-Cookie" fields that the URL may set: a cookie whose Domain
  // attribute does not domain-match the URL's host (another site, a bare top-level name, an IP address
  // other than the host itself) is refused. Without a Domain attribute the cookie is for the host only.
  static std::vector<HTTPCookie> cookiesWithResponseHeaderFields(const HTTPHeaders& headers, const URL& url);
  // {"Cookie": "a=1; b=2"}, empty when there are no cookies.
  static HTTPHeaders requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies);

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  // A domain cookie's domain starts with "."; a host-only cookie's is the host itself.
  const std::string& domain() const { return domain_; }
  const std::string& path() const { return path_; }
  const std::optional<Date>& expiresDate() const { return expiresDate_; }
  bool isSessionOnly() const { return !expiresDate_.has_value(); }
  bool isSecure() const { return secure_; }
  bool isHTTPOnly() const { return httpOnly_; }
  Dictionary properties() const;

  // Whether the cookie goes with a request to the URL at wall time `now`.
  bool matchesURL(const URL& url) const;
  bool isExpired(double now) const;
  // Same name, domain (without letter case) and path.
  bool isSameCookie(const HTTPCookie& other) const;

  friend bool operator==(const HTTPCookie&, const HTTPCookie&) = default;

 private:
  std::string name_;
  std::string value_;
  std::string domain_;
  std::string path_;
  std::optional<Date> expiresDate_;
  bool secure_ = false;
  bool httpOnly_ = false;
};

// Whether a cookie domain ("example.com" or ".example.com") covers the host.
bool cookieDomainMatches(std::string_view host, std::string_view domain);

}  // namespace platform
