// A cookie jar: the process's shared one, or one a session configuration is given.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/http_cookie.h"

namespace platform {

class URLSessionTask;

enum class HTTPCookieAcceptPolicy { Always = 0, Never = 1, OnlyFromMainDocumentDomain = 2 };

class HTTPCookieStorage {
 public:
  virtual ~HTTPCookieStorage() = default;

  static std::shared_ptr<HTTPCookieStorage> sharedHTTPCookieStorage();

  // Every stored cookie, in the order stored.
  virtual std::vector<HTTPCookie> cookies();
  // Stores the cookie, replacing one with the same name, domain and path (unless the policy is Never).
  virtual void setCookie(const HTTPCookie& cookie);
  virtual void deleteCookie(const HTTPCookie& cookie);
  virtual void removeAllCookies();
  // The unexpired cookies for a request to the URL, longest path first.
  virtual std::vector<HTTPCookie> cookiesForURL(const URL& url);
  // Stores cookies received from the URL as the policy allows: with OnlyFromMainDocumentDomain only
  // when the URL's host is within the main document's host.
  virtual void setCookies(const std::vector<HTTPCookie>& cookies, const std::optional<URL>& url,
                          const std::optional<URL>& mainDocumentURL);
  virtual void storeCookies(const std::vector<HTTPCookie>& cookies, const URLSessionTask& task);
  virtual void getCookiesForTask(const URLSessionTask& task,
                                 const std::function<void(std::vector<HTTPCookie>)>& completionHandler);

  virtual HTTPCookieAcceptPolicy cookieAcceptPolicy();
  virtual void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);

 private:
  void removeExpiredLocked(double now);

  std::mutex mutex_;
  std::vector<HTTPCookie> cookies_;
  HTTPCookieAcceptPolicy policy_ = HTTPCookieAcceptPolicy::Always;
};

}  // namespace platform
