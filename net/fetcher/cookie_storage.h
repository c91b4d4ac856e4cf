// HFSessionCookieStorage: the fetcher's in-memory cookie jar, used in place of the process-wide jar by
// fetchers that have none of their own. Cookies are kept in the order stored and identified by name,
// domain and path compared exactly (letter case counts); expired cookies are dropped as they are met.
//
// Thread-safe: every operation holds the jar's own lock. Nothing fails: refused cookies are ignored.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/http_cookie_storage.h"
#include "platform/net/url.h"

namespace fetcher {

// "localhost" in any letter case, "::1" or "127.0.0.1".
bool HFIsLocalhostName(std::string_view host);

class HFSessionCookieStorage : public platform::HTTPCookieStorage {
 public:
  HFSessionCookieStorage() = default;

  std::vector<platform::HTTPCookie> cookies() override;
  // Ignored under the "never" policy, or when the name, domain or path is empty. Replaces the stored
  // namesake (the new one goes to the end); an expired cookie only removes its namesake.
  void setCookie(const platform::HTTPCookie& cookie) override;
  // Removes expired cookies, then stores each in order.
  void setCookies(const std::vector<platform::HTTPCookie>& cookies);
  // Cookies received from `url`: stored as the policy allows ("only from the main document's domain":
  // when `url`'s host ends with the main document's host). A cookie whose domain does not cover
  // `url`'s host is refused whatever the policy, so one host cannot plant cookies for another.
  void setCookies(const std::vector<platform::HTTPCookie>& cookies, const std::optional<platform::URL>& url,
                  const std::optional<platform::URL>& mainDocumentURL) override;
  void deleteCookie(const platform::HTTPCookie& cookie) override;
  void removeAllCookies() override;
  // The cookies for a request to the URL in stored order; empty (the platform's nil) when none applies.
  std::vector<platform::HTTPCookie> cookiesForURL(const platform::URL& url) override;
  std::optional<platform::HTTPCookie> cookieMatchingCookie(const platform::HTTPCookie& cookie);
  static bool hasCookieExpired(const platform::HTTPCookie& cookie);

  platform::HTTPCookieAcceptPolicy cookieAcceptPolicy() override;
  void setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy policy) override;

 private:
  void removeExpiredCookiesLocked();
  void setCookieLocked(const platform::HTTPCookie& cookie);

  std::mutex mutex_;
  std::vector<platform::HTTPCookie> cookies_;                                     // guarded by mutex_
  platform::HTTPCookieAcceptPolicy policy_ = platform::HTTPCookieAcceptPolicy::Always;  // guarded by mutex_
};

}  // namespace fetcher
