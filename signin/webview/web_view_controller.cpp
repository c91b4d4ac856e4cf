/*
 * Shows a sign-in page inside the application and hands the outcome to a delegate once the page is
 * gone. The controller swaps the cookies as it appears and then loads the address; load decisions
 * and failures travel from the web view through SGNSignInWebView to the controller. An answer, a
 * failure and a cancel meet in completeWithURL, which stores the result and asks for dismissal;
 * the disappearing callbacks then swap the cookies back and deliver it. Both cookie lists are
 * shared by all controllers, so one sign-in must finish disappearing before the next appears.
 */
#include "signin/webview/web_view_controller.h"

#include "platform/net/http_cookie_storage.h"
#include "platform/uikit/bar_items.h"
#include "platform/uikit/window.h"
#include "signin/core/callback_schemes.h"
#include "signin/core/strings.h"

namespace signin {
namespace {

constexpr const char* kSDKVersion = "4.4.0";
constexpr const char* kHTTPS = "https";
constexpr const char* kAppStoreScheme = "itms-apps";
constexpr const char* kAboutBlank = "about:blank";
constexpr const char* kReservedPrompt = " ";
constexpr std::int64_t kURLErrorCancelled = -999;

// The provider's cookies of the last successful web sign-in, and the application's own cookies of the
// sign-in site while the page shows. Main thread only, kept for the run.
std::vector<platform::HTTPCookie>& savedSignInCookies() {
  static std::vector<platform::HTTPCookie> cookies;
  return cookies;
}
std::vector<platform::HTTPCookie>& protectedCookies() {
  static std::vector<platform::HTTPCookie> cookies;
  return cookies;
}

}  // namespace

// ---- the page's view ----

SGNSignInWebView::SGNSignInWebView(const platform::Rect& frame) : View(frame) {}

std::shared_ptr<SGNSignInWebView> SGNSignInWebView::initWithFrame(const platform::Rect& frame) {
  std::shared_ptr<SGNSignInWebView> view(new SGNSignInWebView(frame));
  view->setBackgroundColor(platform::Color::white(1));
  view->webView_ = std::make_shared<platform::WebView>(platform::Rect{});
  // A weak pointer to the view can be taken only once a shared_ptr owns it, so this happens here
  // and not in the constructor.
  view->webView_->setDelegate(std::weak_ptr<platform::WebViewDelegate>(view));
  view->webView_->setBackgroundColor(platform::Color::rgba(0, 0, 0, 0));
  // Only https requests of the page carry the sign-in's headers.
  view->webView_->setRequestDecorator(
      [](platform::URLRequest& request) { (void)SGNSignInWebViewURLProtocol::canInitWithRequest(request); });
  view->spinner_ = std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorView::Style::Medium);
  view->addSubview(view->webView_);
  view->addSubview(view->spinner_);
  return view;
}

void SGNSignInWebView::loadRequest(platform::URLRequest request) { webView_->loadRequest(std::move(request)); }

void SGNSignInWebView::layoutSubviews() {
  View::layoutSubviews();
  webView_->setFrame(platform::Rect{0, 0, bounds().size.width, bounds().size.height});
  // Follows the web view's new frame, so the order of these two lines matters.
  spinner_->setCenter(webView_->center());
}

bool SGNSignInWebView::shouldStartLoadWithRequest(platform::WebView&, const platform::URLRequest& request,
                                                  platform::WebViewNavigationType type) {
  auto delegate = delegate_.lock();
  return !delegate || delegate->signInWebViewShouldStartLoadWithRequest(*this, request, type);
}

void SGNSignInWebView::webViewDidStartLoad(platform::WebView&) {
  spinner_->setHidden(false);
  spinner_->startAnimating();
}

void SGNSignInWebView::webViewDidFinishLoad(platform::WebView&) {
  spinner_->setHidden(true);
  spinner_->stopAnimating();
}

void SGNSignInWebView::didFailLoadWithError(platform::WebView&, const platform::Error& error) {
  // A load replaced by another is not a failure.
  if (error.domain == platform::NSURLErrorDomain && error.code == kURLErrorCancelled) return;
  // Reached by real failures only: a cancelled load has returned above with the spinner untouched,
  // as the load that replaced it may still be running.
  spinner_->setHidden(true);
  spinner_->stopAnimating();
  if (auto delegate = delegate_.lock()) delegate->signInWebViewDidFailLoadWithError(*this, error);
}

// ---- the controller ----

std::shared_ptr<SGNSignInWebViewController> SGNSignInWebViewController::initWithURL(
    platform::URL url, std::weak_ptr<SGNSignInWebViewControllerDelegate> delegate) {
  std::shared_ptr<SGNSignInWebViewController> controller(new SGNSignInWebViewController(std::move(url)));
  controller->delegate_ = std::move(delegate);
  return controller;
}

void SGNSignInWebViewController::purgeCookieCache() { savedSignInCookies().clear(); }
std::vector<platform::HTTPCookie> SGNSignInWebViewController::savedCookies() { return savedSignInCookies(); }

void SGNSignInWebViewURLProtocol::injectHTTPHeaders(platform::URLRequest& request) {
  request.setValue(std::string(kSGNBrowserViewValue), kSGNBrowserViewHeader);
  request.setValue(std::string(kSDKVersion), kSGNIdentitySDKHeader);
  request.setCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
}

bool SGNSignInWebViewURLProtocol::canInitWithRequest(platform::URLRequest& request) {
  // The scheme is lowercased first, so HTTPS matches too; a request with no address, or one over
  // http, passes unmarked.
  if (request.URL() && SGNLowercase(request.URL()->scheme()) == kHTTPS) injectHTTPHeaders(request);
  return false;
}

void SGNSignInWebViewController::loadView() {
  webView_ = SGNSignInWebView::initWithFrame(platform::Screen::main().bounds());
  // Needs a controller already owned by a shared_ptr, as initWithURL makes it; shared_from_this
  // fails otherwise.
  webView_->setDelegate(std::weak_ptr<SGNSignInWebViewDelegate>(
      std::static_pointer_cast<SGNSignInWebViewController>(shared_from_this())));
  setView(webView_);
  navigationItem().prompt = kReservedPrompt;
  navigationItem().title = SGNSignInStrings::signInWithZuderuString();
  // The controller's own navigation item holds the button, so a strong capture would be a cycle
  // that keeps the controller alive.
  std::weak_ptr<ViewController> weak = weak_from_this();
  navigationItem().setLeftBarButtonItem(platform::BarButtonItem::withTitle(
      SGNSignInStrings::promoActionCancelString(), platform::BarButtonItemStyle::Plain, [weak](platform::BarButtonItem&) {
        if (auto self = std::static_pointer_cast<SGNSignInWebViewController>(weak.lock())) self->cancel();
      }));
}

void SGNSignInWebViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  // Must come before viewDidAppear sends the request, or the page would be asked for with the
  // application's cookies.
  startProtectingCookies();
}

void SGNSignInWebViewController::viewDidAppear(bool animated) {
  ViewController::viewDidAppear(animated);
  platform::URLRequest request(url_);
  SGNSignInWebViewURLProtocol::injectHTTPHeaders(request);
  webView_->loadRequest(std::move(request));
}

void SGNSignInWebViewController::viewWillDisappear(bool animated) {
  ViewController::viewWillDisappear(animated);
  // Cookies are kept only after completeWithURL stored an answer the delegate agreed to; without
  // any completion the flag is still false.
  endProtectingCookies(!pendingError_ && keepSignInCookies_);
}

void SGNSignInWebViewController::viewDidDisappear(bool animated) {
  ViewController::viewDidDisappear(animated);
  if (auto delegate = delegate_.lock()) delegate->signInWebViewControllerDidComplete(*this, pendingURL_, pendingError_);
}

bool SGNSignInWebViewController::signInWebViewShouldStartLoadWithRequest(SGNSignInWebView&, const platform::URLRequest& request,
                                                                         platform::WebViewNavigationType) {
  if (!request.URL()) return false;
  const platform::URL& url = *request.URL();
  auto delegate = delegate_.lock();
  // Asked before the scheme rules, so an answer whose scheme they refuse is still caught; the
  // answer itself is not loaded.
  if (delegate && delegate->shouldTreatURLAsAuthResponse(*this, url)) {
    completeWithURL(url, std::nullopt);
    return false;
  }
  const std::string scheme = SGNLowercase(url.scheme());
  if (scheme == kHTTPS) {
    navigationItem().prompt = url.host();
    return true;
  }
  if (scheme == kAppStoreScheme) return true;
  return url.absoluteString() == kAboutBlank;
}

void SGNSignInWebViewController::signInWebViewDidFailLoadWithError(SGNSignInWebView&, const platform::Error& error) {
  completeWithURL(std::nullopt, platform::Error(kSGNSignInWebViewControllerErrorDomain, kSGNSignInWebViewControllerErrorCodeLoadFailed,
                                                platform::Dictionary{{platform::NSUnderlyingErrorKey, platform::Value(error)}}));
}

void SGNSignInWebViewController::cancel() {
  completeWithURL(std::nullopt, platform::Error(kSGNSignInWebViewControllerErrorDomain, kSGNSignInWebViewControllerErrorCodeCanceled));
}

void SGNSignInWebViewController::completeWithURL(const std::optional<platform::URL>& url,
                                                 const std::optional<platform::Error>& error) {
  // Stored before the dismissal is asked for, because viewWillDisappear and viewDidDisappear read
  // these fields and the delegate may dismiss at once.
  pendingURL_ = url;
  pendingError_ = error;
  auto delegate = delegate_.lock();
  // With no address, as after a cancel, the delegate is not asked and the flag becomes false.
  keepSignInCookies_ = delegate && url && delegate->shouldKeepLSOCookiesForAuthResponseURL(*this, *url);
  if (delegate) delegate->signInWebViewControllerNeedsDismissing(*this);
}

void SGNSignInWebViewController::startProtectingCookies() {
  auto storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  // The application's cookies are set aside before the saved ones enter, or both would be taken
  // for the application's. Example: the storage holds A, and P is saved from last time; afterwards
  // the storage holds P, A is set aside and the saved list is empty. P outlives this sign-in only
  // if endProtectingCookies saves it again.
  protectedCookies() = storage->cookiesForURL(url_);
  for (const auto& cookie : protectedCookies()) storage->deleteCookie(cookie);
  for (const auto& cookie : savedSignInCookies()) storage->setCookie(cookie);
  savedSignInCookies().clear();
}

void SGNSignInWebViewController::endProtectingCookies(bool keepSignInCookies) {
  auto storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  // Copy first, delete second, restore last: an earlier deletion would leave nothing to keep, and
  // an earlier restore would lose the application's cookies to the deletion. In the same example,
  // keeping ends with P saved and A in the storage; not keeping ends with A alone.
  if (keepSignInCookies) savedSignInCookies() = storage->cookiesForURL(url_);
  for (const auto& cookie : storage->cookiesForURL(url_)) storage->deleteCookie(cookie);
  for (const auto& cookie : protectedCookies()) storage->setCookie(cookie);
  protectedCookies().clear();
}

}  // namespace signin
