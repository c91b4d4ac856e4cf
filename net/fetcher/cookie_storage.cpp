/*
 * Keeps cookies in a vector behind one mutex and filters them for each request. Writes funnel into
 * setCookieLocked, which applies the accept policy and replaces a cookie of the same identity; the
 * overload taking a URL first drops cookies that the sending host may not set. Reads hand out
 * copies, so callers never hold references into the jar. The mutex is not recursive: methods
 * ending in Locked expect it to be held already, while the public ones take it themselves and must
 * not be called with it held.
 */
#include "net/fetcher/cookie_storage.h"

#include <algorithm>
#include <cctype>

#include "platform/dispatch/clock.h"
#include "platform/net/http_headers.h"

namespace fetcher {
namespace {

constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kLoopbackIPv6 = "::1";
constexpr std::string_view kLoopbackIPv4 = "127.0.0.1";
constexpr std::string_view kLocalhostLocal = "localhost.local";
constexpr std::string_view kHTTPS = "https";

// The lambda takes unsigned char because std::tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool sameIdentity(const platform::HTTPCookie& a, const platform::HTTPCookie& b) {
  return a.name() == b.name() && a.domain() == b.domain() && a.path() == b.path();
}

}  // namespace

bool HFIsLocalhostName(std::string_view host) {
  return platform::equalsIgnoringCase(host, kLocalhost) || host == kLoopbackIPv6 || host == kLoopbackIPv4;
}

bool HFSessionCookieStorage::hasCookieExpired(const platform::HTTPCookie& cookie) {
  std::optional<platform::Date> expiry = cookie.expiresDate();
  if (!expiry) {
    const auto properties = cookie.properties();
    if (const auto* value = properties.find(platform::NSHTTPCookieExpires); value && value->isDate()) {
      expiry = value->asDate();
    }
  }
  // A cookie with no expiry from either source never expires here, and one expiring exactly now is
  // still kept.
  return expiry && expiry->secondsSince1970 < platform::Clock::current()->now();
}

std::vector<platform::HTTPCookie> HFSessionCookieStorage::cookies() {
  std::lock_guard lock(mutex_);
  return cookies_;
}

void HFSessionCookieStorage::setCookieLocked(const platform::HTTPCookie& cookie) {
  if (policy_ == platform::HTTPCookieAcceptPolicy::Never) return;
  if (cookie.name().empty() || cookie.domain().empty() || cookie.path().empty()) return;
  // Erasing before the expiry check lets an already expired cookie act as a deletion. Storing a
  // new A into [A, B] gives [B, A].
  std::erase_if(cookies_, [&](const auto& stored) { return sameIdentity(stored, cookie); });
  if (!hasCookieExpired(cookie)) cookies_.push_back(cookie);
}

void HFSessionCookieStorage::setCookie(const platform::HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  setCookieLocked(cookie);
}

void HFSessionCookieStorage::setCookies(const std::vector<platform::HTTPCookie>& cookies) {
  std::lock_guard lock(mutex_);
  removeExpiredCookiesLocked();
  for (const auto& cookie : cookies) setCookieLocked(cookie);
}

void HFSessionCookieStorage::setCookies(const std::vector<platform::HTTPCookie>& cookies,
                                        const std::optional<platform::URL>& url,
                                        const std::optional<platform::URL>& mainDocumentURL) {
  // The policy is read under a lock that is released at once, since setCookies below locks again.
  // setCookieLocked rechecks for Never, so a switch to it in between still holds.
  const auto policy = cookieAcceptPolicy();
  if (policy == platform::HTTPCookieAcceptPolicy::Never) return;
  if (policy == platform::HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain) {
    if (!mainDocumentURL || mainDocumentURL->host().empty() || !url) return;
    if (!url->host().ends_with(mainDocumentURL->host())) return;
  }
  if (!url) {
    setCookies(cookies);
    return;
  }
  // Only cookies the sending host may set (its own domain or one that covers it).
  std::vector<platform::HTTPCookie> allowed;
  const std::string host = lower(url->host());
  for (const auto& cookie : cookies) {
    if (!host.empty() && platform::cookieDomainMatches(host, lower(cookie.domain()))) allowed.push_back(cookie);
  }
  setCookies(allowed);
}

void HFSessionCookieStorage::deleteCookie(const platform::HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  // Erasing one match is enough, because setCookieLocked keeps at most one cookie per identity.
  const auto it = std::find_if(cookies_.begin(), cookies_.end(), [&](const auto& c) { return sameIdentity(c, cookie); });
  if (it != cookies_.end()) cookies_.erase(it);
}

void HFSessionCookieStorage::removeAllCookies() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

std::optional<platform::HTTPCookie> HFSessionCookieStorage::cookieMatchingCookie(const platform::HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  for (const auto& stored : cookies_) {
    if (sameIdentity(stored, cookie)) return stored;
  }
  return std::nullopt;
}

void HFSessionCookieStorage::removeExpiredCookiesLocked() {
  // Walking backwards keeps the indexes still to be visited valid, as an erase shifts only later
  // elements.
  for (auto i = cookies_.size(); i-- > 0;) {
    if (hasCookieExpired(cookies_[i])) cookies_.erase(cookies_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::vector<platform::HTTPCookie> HFSessionCookieStorage::cookiesForURL(const platform::URL& url) {
  std::lock_guard lock(mutex_);
  removeExpiredCookiesLocked();
  const std::string host = lower(url.host());
  const std::string path = url.path();
  const bool secureScheme = platform::equalsIgnoringCase(url.scheme(), kHTTPS);
  const bool localHost = HFIsLocalhostName(host);
  const std::string dottedHost = host.empty() ? std::string() : "." + host;
  std::vector<platform::HTTPCookie> result;
  for (const auto& cookie : cookies_) {
    const std::string domain = lower(cookie.domain());
    bool domainMatches = false;
    if (localHost) {
      domainMatches = HFIsLocalhostName(domain) || domain == kLocalhostLocal;
    } else if (!dottedHost.empty()) {
      const std::string dottedDomain = domain.starts_with('.') ? domain : "." + domain;
      domainMatches = dottedHost.ends_with(dottedDomain);
    }
    if (!domainMatches) continue;
    if (cookie.path() != "/" && !path.starts_with(cookie.path())) continue;
    if (cookie.isSecure() && !secureScheme) continue;
    result.push_back(cookie);
  }
  return result;
}

platform::HTTPCookieAcceptPolicy HFSessionCookieStorage::cookieAcceptPolicy() {
  std::lock_guard lock(mutex_);
  return policy_;
}

void HFSessionCookieStorage::setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy policy) {
  std::lock_guard lock(mutex_);
  // Affects later stores only; cookies already held stay and are still returned by cookiesForURL,
  // even under Never.
  policy_ = policy;
}

}  // namespace fetcher
