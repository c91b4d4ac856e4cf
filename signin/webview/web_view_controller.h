// The embedded web-view sign-in: `SGNSignInWebViewController` shows the provider's authorisation page
// in a `SGNSignInWebView`, marks every https request of the page with the sign-in's two headers (and a
// reload cache policy) through the web view's decoration hook, asks its delegate which address is the
// answer, loads only https pages (the host shown as prompt), "itms-apps" and about:blank, and hides the
// application's own cookies of the sign-in site while the page shows; the provider's sign-in cookies of
// a successful sign-in are kept for the next one.
// Main thread only. Failures: the delegate hears -1 (cancelled) or -2 (page failed to load, underlying
// error attached) of "SGNSignInWebViewControllerErrorDomain" after the controller disappeared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/net/http_cookie.h"
#include "platform/net/url.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/view_controller.h"
#include "platform/webkit/web_view.h"

namespace signin {

inline constexpr const char* kSGNSignInWebViewControllerErrorDomain = "SGNSignInWebViewControllerErrorDomain";
inline constexpr std::int64_t kSGNSignInWebViewControllerErrorCodeCanceled = -1;
inline constexpr std::int64_t kSGNSignInWebViewControllerErrorCodeLoadFailed = -2;
inline constexpr const char* kSGNBrowserViewHeader = "X-Browser-View";
inline constexpr const char* kSGNBrowserViewValue = "embedded";
inline constexpr const char* kSGNIdentitySDKHeader = "X-Identity-iOS-SDK";

class SGNSignInWebView;

class SGNSignInWebViewDelegate {
 public:
  virtual ~SGNSignInWebViewDelegate() = default;
  virtual bool signInWebViewShouldStartLoadWithRequest(SGNSignInWebView& view, const platform::URLRequest& request,
                                                       platform::WebViewNavigationType type) = 0;
  virtual void signInWebViewDidFailLoadWithError(SGNSignInWebView& view, const platform::Error& error) = 0;
};

// The page's view: the web view with a spinner shown while a page loads.
class SGNSignInWebView : public platform::View, public platform::WebViewDelegate {
 public:
  static std::shared_ptr<SGNSignInWebView> initWithFrame(const platform::Rect& frame);
  void loadRequest(platform::URLRequest request);
  std::shared_ptr<platform::WebView> webView() const { return webView_; }
  std::shared_ptr<platform::ActivityIndicatorView> spinner() const { return spinner_; }
  void setDelegate(std::weak_ptr<SGNSignInWebViewDelegate> delegate) { delegate_ = std::move(delegate); }
  void layoutSubviews() override;

  bool shouldStartLoadWithRequest(platform::WebView&, const platform::URLRequest&, platform::WebViewNavigationType) override;
  void webViewDidStartLoad(platform::WebView&) override;
  void webViewDidFinishLoad(platform::WebView&) override;
  void didFailLoadWithError(platform::WebView&, const platform::Error&) override;

 private:
  explicit SGNSignInWebView(const platform::Rect& frame);
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::ActivityIndicatorView> spinner_;
  std::weak_ptr<SGNSignInWebViewDelegate> delegate_;
};

class SGNSignInWebViewController;

class SGNSignInWebViewControllerDelegate {
 public:
  virtual ~SGNSignInWebViewControllerDelegate() = default;
  virtual bool shouldTreatURLAsAuthResponse(SGNSignInWebViewController&, const platform::URL&) = 0;
  virtual bool shouldKeepLSOCookiesForAuthResponseURL(SGNSignInWebViewController&, const platform::URL&) = 0;
  virtual void signInWebViewControllerNeedsDismissing(SGNSignInWebViewController&) = 0;
  virtual void signInWebViewControllerDidComplete(SGNSignInWebViewController&, const std::optional<platform::URL>& url,
                                                  const std::optional<platform::Error>& error) = 0;
};

// What the page's requests pass through: it marks them and never loads anything itself.
class SGNSignInWebViewURLProtocol {
 public:
  // Marks a request as the sign-in's: the two headers and a cache policy that ignores local data.
  static void injectHTTPHeaders(platform::URLRequest& request);
  // Asked for every request of the page: an https request (scheme in any case) is marked in place. The
  // answer is always false: the request loads as usual.
  static bool canInitWithRequest(platform::URLRequest& request);
};

class SGNSignInWebViewController : public platform::ViewController, public SGNSignInWebViewDelegate {
 public:
  static std::shared_ptr<SGNSignInWebViewController> initWithURL(platform::URL url,
                                                                 std::weak_ptr<SGNSignInWebViewControllerDelegate> delegate);
  // Forgets the provider's sign-in cookies kept from the last web sign-in (sign-out and disconnect).
  static void purgeCookieCache();
  // The saved sign-in cookies (for tests and the next sign-in).
  static std::vector<platform::HTTPCookie> savedCookies();

  const platform::URL& URL() const { return url_; }
  std::shared_ptr<SGNSignInWebView> signInWebView() const { return webView_; }
  void cancel();

  void loadView() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;

  bool signInWebViewShouldStartLoadWithRequest(SGNSignInWebView&, const platform::URLRequest& request,
                                               platform::WebViewNavigationType) override;
  void signInWebViewDidFailLoadWithError(SGNSignInWebView&, const platform::Error& error) override;

 private:
  explicit SGNSignInWebViewController(platform::URL url) : url_(std::move(url)) {}
  void completeWithURL(const std::optional<platform::URL>& url, const std::optional<platform::Error>& error);
  void startProtectingCookies();
  void endProtectingCookies(bool keepSignInCookies);

  platform::URL url_;
  std::weak_ptr<SGNSignInWebViewControllerDelegate> delegate_;
  std::shared_ptr<SGNSignInWebView> webView_;
  std::optional<platform::URL> pendingURL_;
  std::optional<platform::Error> pendingError_;
  bool keepSignInCookies_ = false;
};

}  // namespace signin
