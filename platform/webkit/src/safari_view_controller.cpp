/*
 * Shows one web address in a WebView under a Done button. Each navigation passes through
 * Navigation, which lets http and https load and hands other URLs to the application, so a page
 * can lead back into the app. done() ends the screen once, stopping the load, dismissing if
 * presented and then telling the delegate.
 */
#include "platform/webkit/safari_view_controller.h"

#include <algorithm>
#include <cctype>

#include "platform/net/url.h"
#include "platform/system/application.h"
#include "platform/uikit/main_thread.h"
#include "platform/webkit/authentication_session.h"

namespace platform {
namespace {

constexpr double kBarHeight = 44;

bool isWeb(const URLRequest& request) {
  if (!request.URL()) return false;
  std::string scheme = request.URL()->scheme();
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

}  // namespace

// Hands app URLs to the application instead of loading them.
class SafariViewController::Navigation : public NavigationDelegate {
 public:
  void decidePolicyForNavigationAction(WebView&, const NavigationAction& action,
                                       std::function<void(NavigationActionPolicy)> decide) override {
    if (isWeb(action.request)) {
      decide(NavigationActionPolicy::Allow);
      return;
    }
    // The web view gets its answer before any application code runs, so its navigation is already
    // settled when the app handles the URL.
    decide(NavigationActionPolicy::Cancel);
    if (!action.request.URL()) return;
    const std::string url = action.request.URL()->absoluteString();
    auto app = Application::shared();
    const auto delegate = app->delegate();
    // What the delegate implements picks the call: an options dictionary if it takes one,
    // otherwise the source application as a plain argument.
    if (delegate && delegate->respondsTo(ApplicationDelegateMethod::openURLWithOptions)) {
      (void)app->handleOpenURL(url, Dictionary{{kApplicationOpenURLOptionsSourceApplicationKey,
                                                Value(std::string(kSafariViewServiceSourceApplication))}});
    } else {
      (void)app->handleOpenURLWithSourceApplication(url, kSafariViewServiceSourceApplication);
    }
  }
};

SafariViewController::SafariViewController(std::string url) : url_(std::move(url)) {}

SafariViewController::~SafariViewController() {
  if (webView_) webView_->stopLoading();
}

void SafariViewController::loadView() {
  auto root = View::make(Rect(0, 0, 390, 844));
  root->setBackgroundColor(Color::whiteColor());
  doneButton_ = Button::withType(ButtonType::System);
  doneButton_->setTitle(std::string(kDoneTitle));
  // The controller holds the button, so a strong capture here would form a cycle and keep both
  // alive.
  std::weak_ptr<ViewController> weak = weak_from_this();
  doneButton_->addTarget(this, [weak](Control&, const Event*) {
    if (auto self = std::static_pointer_cast<SafariViewController>(weak.lock())) self->done();
  }, TouchUpInside);
  root->addSubview(doneButton_);
  webView_ = View::make<WebView>(Rect(0, kBarHeight, 390, 844 - kBarHeight));
  webView_->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
  // WebView reaches its navigation delegate through a weak reference, so this member is what keeps
  // the object alive.
  navigation_ = std::make_shared<Navigation>();
  webView_->setNavigationDelegate(navigation_);
  root->addSubview(webView_);
  setView(root);
  // Loading comes last, with the delegate in place, so the first address is subject to the same
  // scheme check. An address that does not parse leaves the web view empty.
  if (auto target = URL::URLWithString(url_)) webView_->loadRequest(URLRequest(*target));
}

void SafariViewController::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  const Rect bounds = view()->bounds();
  doneButton_->setFrame(Rect(8, 0, 80, kBarHeight));
  // The height is clamped: in bounds 30 high, 30 - 44 would be negative, so the web view gets 0.
  webView_->setFrame(Rect(0, kBarHeight, bounds.width(), std::max(0.0, bounds.height() - kBarHeight)));
}

void SafariViewController::done() {
  requireMainThread("SafariViewController::done");
  if (finished_) return;
  finished_ = true;
  if (webView_) webView_->stopLoading();
  // The closure holds a strong reference, so the controller survives until the dismissal completes
  // and the delegate has been told.
  auto self = std::static_pointer_cast<SafariViewController>(shared_from_this());
  auto tell = [self] {
    if (auto d = self->delegate_.lock()) d->safariViewControllerDidFinish(*self);
  };
  if (presentingViewController()) {
    dismissViewControllerAnimated(true, tell);
  } else {
    tell();
  }
}

}  // namespace platform
