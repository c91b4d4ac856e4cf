/*
 * Keeps cookies in memory, takes new ones as the accept policy allows, and picks those that go
 * with a request. One mutex guards both the list and the policy, and lists are handed out as
 * copies. Expired cookies are purged when the list is read, not by a timer. The calls that take a
 * task reduce to the URL of its current request and go through the same paths as the others.
 */
#include "platform/net/http_cookie_storage.h"

#include <algorithm>

#include "platform/dispatch/clock.h"
#include "platform/net/url_session_task.h"

namespace platform {

std::shared_ptr<HTTPCookieStorage> HTTPCookieStorage::sharedHTTPCookieStorage() {
  static const auto shared = std::make_shared<HTTPCookieStorage>();
  return shared;
}

// The caller must already hold mutex_.
void HTTPCookieStorage::removeExpiredLocked(double now) {
  std::erase_if(cookies_, [now](const HTTPCookie& c) { return c.isExpired(now); });
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() {
  std::lock_guard lock(mutex_);
  removeExpiredLocked(Clock::current()->now());
  return cookies_;
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  if (policy_ == HTTPCookieAcceptPolicy::Never) return;
  // Removing the namesake first keeps one cookie per name, domain and path; a replacement moves to
  // the end of the list.
  std::erase_if(cookies_, [&](const HTTPCookie& c) { return c.isSameCookie(cookie); });
  // An expired cookie only deletes its namesake.
  if (!cookie.isExpired(Clock::current()->now())) cookies_.push_back(cookie);
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  std::erase_if(cookies_, [&](const HTTPCookie& c) { return c.isSameCookie(cookie); });
}

void HTTPCookieStorage::removeAllCookies() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(const URL& url) {
  std::lock_guard lock(mutex_);
  removeExpiredLocked(Clock::current()->now());
  std::vector<HTTPCookie> matching;
  std::copy_if(cookies_.begin(), cookies_.end(), std::back_inserter(matching),
               [&](const HTTPCookie& c) { return c.matchesURL(url); });
  // Longer paths come first, so a cookie for /docs precedes one for /. The stable sort leaves
  // equal lengths in stored order.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const HTTPCookie& a, const HTTPCookie& b) { return a.path().size() > b.path().size(); });
  return matching;
}

void HTTPCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies, const std::optional<URL>& url,
                                   const std::optional<URL>& mainDocumentURL) {
  // The lock is released between this read and each setCookie, so another thread may see part of
  // the batch; setCookie tests for Never again.
  const auto policy = cookieAcceptPolicy();
  if (policy == HTTPCookieAcceptPolicy::Never) return;
  // The answering host must be the main document's host or lie below it: example.com admits
  // img.example.com, not the reverse. If either URL is missing, the whole batch is refused.
  if (policy == HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain &&
      (!url || !mainDocumentURL || mainDocumentURL->host().empty() ||
       !cookieDomainMatches(url->host(), mainDocumentURL->host()))) {
    return;
  }
  for (const auto& cookie : cookies) setCookie(cookie);
}

void HTTPCookieStorage::storeCookies(const std::vector<HTTPCookie>& cookies, const URLSessionTask& task) {
  const auto& request = task.currentRequest();
  setCookies(cookies, request ? request->URL() : std::nullopt, std::nullopt);
}

void HTTPCookieStorage::getCookiesForTask(const URLSessionTask& task,
                                          const std::function<void(std::vector<HTTPCookie>)>& completionHandler) {
  if (!completionHandler) return;
  const auto& request = task.currentRequest();
  // The handler runs before this call returns, after cookiesForURL has released the lock, so it
  // may call the storage again.
  completionHandler(request && request->URL() ? cookiesForURL(*request->URL()) : std::vector<HTTPCookie>{});
}

HTTPCookieAcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() {
  std::lock_guard lock(mutex_);
  return policy_;
}

void HTTPCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
  std::lock_guard lock(mutex_);
  policy_ = policy;
}

}  // namespace platform
