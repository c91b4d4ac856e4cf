/*
 * Runs a web sign-in inside a view controller: the sign-in object decides what to load and when it
 * is over, while the controller supplies the web view, the navigation buttons and the caller's
 * handlers. The first appearance starts the sign-in, which calls back with a request to show; page
 * loads and titles then go to it until it reports an end, which settles the keychain item and
 * reaches the handlers. From appearing to disappearing, the shared cookie storage holds the
 * sign-in's own cookies, so the two swaps must stay paired.
 */
#include <ctime>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/net/http_cookie_storage.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/bar_items.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/window.h"
#include "signin/oauth/oauth2_keychain.h"

namespace signin {
namespace {

constexpr const char* kStopFinished = "finished";
constexpr const char* kStopFailed = "failed";
constexpr const char* kStopCancelled = "cancelled";
// The text is filled by a string replace, not by printf. It must keep its "%s": without one, find
// gives npos and replace throws std::out_of_range.
constexpr const char* kClockPage =
    "<html><body><div align=center><font size='7'>&#x231A; ?<br><i>System Clock Incorrect</i><br>%s</font></div></body></html>";
// Used where the sign-in can fail before the view has finished appearing: a start that fails and
// an early load error.
constexpr double kPopDelaySeconds = 0.5;
constexpr std::int64_t kURLErrorCancelled = -999;

// A web view as a value of notification user information.
class WebViewObject final : public platform::Object {
 public:
  explicit WebViewObject(std::shared_ptr<platform::WebView> view) : view_(std::move(view)) {}
  std::string description() const override { return "<WebView>"; }
  const std::shared_ptr<platform::WebView>& view() const { return view_; }

 private:
  std::shared_ptr<platform::WebView> view_;
};

// Reads the value as Unix seconds, drops the fraction and prints UTC: 0 gives "1970-01-01 00:00:00
// +0000", 25 characters, well within the buffer.
std::string dateText(double seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buffer;
}

}  // namespace

std::shared_ptr<SGNOAuth2ViewControllerTouch> SGNOAuth2ViewControllerTouch::controllerWithScope(
    std::optional<std::string> scope, std::optional<std::string> clientID, std::optional<std::string> clientSecret,
    std::optional<std::string> keychainItemName, CompletionHandler finishedSelector, CompletionHandler completionHandler) {
  auto auth = SGNOAuth2SignIn::standardZuderuAuthenticationForScope(std::move(scope), std::move(clientID), std::move(clientSecret));
  return controllerWithAuthentication(auth, signInClass()->zuderuAuthorizationURL(), std::move(keychainItemName),
                                      std::move(finishedSelector), std::move(completionHandler));
}

std::shared_ptr<SGNOAuth2ViewControllerTouch> SGNOAuth2ViewControllerTouch::controllerWithAuthentication(
    std::shared_ptr<SGNOAuth2Authentication> authentication, std::optional<platform::URL> authorizationURL,
    std::optional<std::string> keychainItemName, CompletionHandler finishedSelector, CompletionHandler completionHandler) {
  std::shared_ptr<SGNOAuth2ViewControllerTouch> controller(new SGNOAuth2ViewControllerTouch());
  // The controller owns the sign-in, which keeps these closures, so a strong pointer here would be
  // a cycle. A running fetch can keep the sign-in alive longer than the controller; the lock then
  // fails and the callback does nothing.
  std::weak_ptr<ViewController> weak = controller;
  auto self = [weak] { return std::static_pointer_cast<SGNOAuth2ViewControllerTouch>(weak.lock()); };
  controller->signIn_ = SGNOAuth2SignIn::initWithAuthentication(
      std::move(authentication), std::move(authorizationURL),
      [self](const std::shared_ptr<SGNOAuth2SignIn>&, const std::optional<platform::URLRequest>& request) {
        if (auto controller = self()) controller->signInDisplayRequest(request);
      },
      [self](const std::shared_ptr<SGNOAuth2SignIn>&, const std::shared_ptr<SGNOAuth2Authentication>& auth,
             const std::optional<platform::Error>& error) {
        if (auto controller = self()) controller->signInFinished(auth, error);
      });
  controller->keychainItemName_ = std::move(keychainItemName);
  controller->finishedSelector_ = std::move(finishedSelector);
  controller->completionHandler_ = std::move(completionHandler);
  return controller;
}

SGNOAuth2ViewControllerTouch::~SGNOAuth2ViewControllerTouch() {
  // The view is null if loadView never ran. The delegate goes first, so stopping the load cannot
  // report back to a controller being destroyed.
  if (webView_) {
    webView_->setDelegate({});
    webView_->stopLoading();
  }
}

void SGNOAuth2ViewControllerTouch::setProperty(const std::string& key, platform::Value value) {
  // A nil value removes the key. The dictionary is made only for the first real value, so removing
  // from an absent one leaves it absent.
  if (value.isNil()) {
    if (properties) properties->remove(key);
    return;
  }
  if (!properties) properties = platform::Dictionary();
  properties->set(key, std::move(value));
}

void SGNOAuth2ViewControllerTouch::loadView() {
  // No interface file in this build: the outlets are made here.
  auto root = std::make_shared<platform::View>(platform::Screen::main().bounds());
  webView_ = std::make_shared<platform::WebView>(root->bounds());
  webView_->setDelegate(std::weak_ptr<platform::WebViewDelegate>(std::static_pointer_cast<SGNOAuth2ViewControllerTouch>(shared_from_this())));
  indicator_ = std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorView::Style::Medium);
  root->addSubview(webView_);
  root->addSubview(indicator_);
  backButton_ = std::make_shared<platform::Button>();
  backButton_->setTitle(std::string("◀"));
  forwardButton_ = std::make_shared<platform::Button>();
  forwardButton_->setTitle(std::string("▶"));
  std::weak_ptr<platform::WebView> weakWeb = webView_;
  backButton_->addTarget(this, [weakWeb](platform::Control&, const platform::Event*) {
    if (auto web = weakWeb.lock()) web->goBack();
  }, platform::TouchUpInside);
  forwardButton_->addTarget(this, [weakWeb](platform::Control&, const platform::Event*) {
    if (auto web = weakWeb.lock()) web->goForward();
  }, platform::TouchUpInside);
  navButtonsView_ = std::make_shared<platform::View>(platform::Rect{0, 0, 60, 30});
  backButton_->setFrame(platform::Rect{0, 0, 30, 30});
  forwardButton_->setFrame(platform::Rect{30, 0, 30, 30});
  navButtonsView_->addSubview(backButton_);
  navButtonsView_->addSubview(forwardButton_);
  setView(root);
  navigationItem().rightBarButtonItems = {platform::BarButtonItem::withCustomView(navButtonsView_)};
  updateButtons();
}

void SGNOAuth2ViewControllerTouch::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  if (webView_ && indicator_) indicator_->setCenter(webView_->center());
}

// Exchanges the whole content of the shared storage: with A and B stored and C passed in, C
// remains and A and B are returned. Accepting is set to Always meanwhile, because a policy of
// Never would drop the cookies being set; the caller's policy is put back at the end.
std::vector<platform::HTTPCookie> SGNOAuth2ViewControllerTouch::swapBrowserCookies(const std::vector<platform::HTTPCookie>& cookies) {
  auto storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  const auto policy = storage->cookieAcceptPolicy();
  storage->setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy::Always);
  auto previous = storage->cookies();
  for (const auto& cookie : previous) storage->deleteCookie(cookie);
  for (const auto& cookie : cookies) storage->setCookie(cookie);
  storage->setCookieAcceptPolicy(policy);
  return previous;
}

void SGNOAuth2ViewControllerTouch::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  // Posted before the swap, so observers still find the system's cookies in the storage; the
  // matching notification in viewWillDisappear comes after the swap back for the same reason.
  platform::NotificationCenter::defaultCenter().post(kSGNOAuth2CookiesWillSwapOut, shared_from_this());
  systemCookies_ = swapBrowserCookies(signInCookies_);
  // Coming back after being covered only swaps the cookies in again; the sign-in is started once.
  if (viewShown_) return;
  viewShown_ = true;
  if (!signIn_->startSigningIn()) {
    std::weak_ptr<ViewController> weak = weak_from_this();
    platform::DispatchQueue::main()->after(kPopDelaySeconds, [weak] {
      if (auto self = std::static_pointer_cast<SGNOAuth2ViewControllerTouch>(weak.lock())) self->popView();
    });
  }
  auto storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  // Under Never the sign-in pages could keep no cookies. The old policy is remembered only in this
  // case, so an empty savedPolicy_ means there is nothing to restore.
  if (storage->cookieAcceptPolicy() == platform::HTTPCookieAcceptPolicy::Never) {
    savedPolicy_ = platform::HTTPCookieAcceptPolicy::Never;
    storage->setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain);
  }
}

void SGNOAuth2ViewControllerTouch::viewDidAppear(bool animated) {
  ViewController::viewDidAppear(animated);
  viewAppeared_ = true;
}

void SGNOAuth2ViewControllerTouch::signInDisplayRequest(const std::optional<platform::URLRequest>& request) {
  if (!request) {
    popView();
    return;
  }
  // Forces loadView to run, since the web view and the indicator used below are made there.
  view();
  const double now = platform::Clock::current()->now();
  // With a clock far behind, server certificates look not yet valid and the page could not load.
  // This path does not set request_, so webViewDidFinishLoad does not go on to the authorisation
  // page.
  if (now < kSGNOAuth2EarliestPlausibleClock) {
    std::string page = kClockPage;
    page.replace(page.find("%s"), 2, dateText(now));
    webView_->loadHTMLString(page, std::nullopt);
    return;
  }
  request_ = request;
  // The initial page goes first and webViewDidFinishLoad then loads request_. Here only a
  // showsIndicator_ of 1 starts the indicator; without an initial page, every value but -1 does.
  if (initialHTML_) {
    if (showsIndicator_ == 1) indicator_->startAnimating();
    webView_->loadHTMLString(*initialHTML_, std::nullopt);
    return;
  }
  if (showsIndicator_ == -1) {
    indicator_->stopAnimating();
    indicator_->setHidden(true);
  } else {
    indicator_->startAnimating();
  }
  webView_->loadRequest(*request);
}

bool SGNOAuth2ViewControllerTouch::shouldStartLoadWithRequest(platform::WebView&, const platform::URLRequest& request,
                                                              platform::WebViewNavigationType) {
  // Once the answer has been caught, or the sign-in cancelled, later loads pass without asking the
  // sign-in again.
  if (finalRedirect_) return true;
  if (signIn_->requestRedirectedToRequest(request)) {
    finalRedirect_ = true;
    return false;
  }
  return true;
}

void SGNOAuth2ViewControllerTouch::announceLoading(bool loading, const char* stopKind) {
  // Only changes are posted: two starts followed by one finish give one started and one stopped
  // notification, and a stop with no announced start gives none.
  if (loading == loadingAnnounced_) return;
  loadingAnnounced_ = loading;
  platform::Dictionary userInfo{{kSGNOAuth2WebViewKey, platform::Value(std::make_shared<WebViewObject>(webView_))}};
  if (!loading) userInfo.set(kSGNOAuth2WebViewStopKindKey, platform::Value(stopKind));
  platform::NotificationCenter::defaultCenter().post(loading ? kSGNOAuth2WebViewStartedLoading : kSGNOAuth2WebViewStoppedLoading,
                                                     shared_from_this(), userInfo);
}

void SGNOAuth2ViewControllerTouch::webViewDidStartLoad(platform::WebView&) {
  announceLoading(true, nullptr);
  updateButtons();
}

void SGNOAuth2ViewControllerTouch::webViewDidFinishLoad(platform::WebView& view) {
  announceLoading(false, kStopFinished);
  const std::string title = view.title();
  if (!title.empty()) (void)signIn_->titleChanged(title, view.URL());
  // True only for the end of the initial page. Clearing initialHTML_ before loading makes the next
  // finish fall through to the code below instead of loading the request again.
  if (initialHTML_ && request_) {
    initialHTML_.reset();
    webView_->loadRequest(*request_);
    return;
  }
  indicator_->stopAnimating();
  indicator_->setHidden(true);
  (void)signIn_->cookiesChanged();
  updateButtons();
}

void SGNOAuth2ViewControllerTouch::didFailLoadWithError(platform::WebView&, const platform::Error& error) {
  announceLoading(false, kStopFailed);
  // A cancelled load, such as one replaced by a newer load, is no failure of the sign-in. Before
  // the view has appeared the report is delayed, because ending the sign-in can close a view still
  // in transition.
  if (viewAppeared_) {
    if (error.domain == platform::NSURLErrorDomain && error.code == kURLErrorCancelled) return;
    (void)signIn_->loadFailedWithError(error);
    return;
  }
  std::weak_ptr<ViewController> weak = weak_from_this();
  platform::DispatchQueue::main()->after(kPopDelaySeconds, [weak, error] {
    if (auto self = std::static_pointer_cast<SGNOAuth2ViewControllerTouch>(weak.lock())) (void)self->signIn_->loadFailedWithError(error);
  });
}

void SGNOAuth2ViewControllerTouch::updateButtons() {
  if (!webView_) return;
  backButton_->setEnabled(webView_->canGoBack());
  forwardButton_->setEnabled(webView_->canGoForward());
}

void SGNOAuth2ViewControllerTouch::popView() {
  auto* navigation = navigationController();
  // Without a block, only the top controller may pop; otherwise the navigation controller would
  // remove some other screen. This check also ensures that navigation is not null in the else
  // branch below.
  if (!popViewBlock_ && (!navigation || navigation->topViewController().get() != this)) return;
  // A hidden view marks one already closed by the last line of this method, so a second call does
  // nothing.
  if (!isViewLoaded() || view()->isHidden()) return;
  // Set before the pop, because viewWillDisappear would otherwise take it for the user closing the
  // window and call windowWasClosed.
  dismissedSelf_ = true;
  if (popViewBlock_) {
    auto block = std::move(popViewBlock_);
    popViewBlock_ = nullptr;
    block();
  } else {
    navigation->popViewControllerAnimated(true);
  }
  view()->setHidden(true);
}

void SGNOAuth2ViewControllerTouch::viewWillDisappear(bool animated) {
  ViewController::viewWillDisappear(animated);
  bool covered = true;
  // The parents are checked too, since dismissing an enclosing navigation controller also closes
  // this view. If none is leaving, the view is merely covered and the sign-in goes on.
  for (ViewController* controller = this; controller; controller = controller->parentViewController()) {
    if (controller->isBeingDismissed() || controller->isMovingFromParentViewController()) covered = false;
  }
  if (!covered) {
    if (!dismissedSelf_) {
      // The first call does nothing if a load is already announced; otherwise it supplies the
      // start. Either way observers get a stop of kind "cancelled".
      announceLoading(true, nullptr);
      announceLoading(false, kStopCancelled);
      signIn_->windowWasClosed();
      popViewBlock_ = nullptr;
    }
    // Applies whether the user or popView closed the view; while it is only covered, the relaxed
    // policy stays.
    if (savedPolicy_) {
      platform::HTTPCookieStorage::sharedHTTPCookieStorage()->setCookieAcceptPolicy(*savedPolicy_);
      savedPolicy_.reset();
    }
  }
  signInCookies_ = swapBrowserCookies(systemCookies_);
  platform::NotificationCenter::defaultCenter().post(kSGNOAuth2CookiesDidSwapIn, shared_from_this());
}

void SGNOAuth2ViewControllerTouch::signInFinished(const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                                  const std::optional<platform::Error>& error) {
  if (finished_) return;
  finished_ = true;
  // An error leaves the stored item as it was. A finish without error saves a usable
  // authentication, or removes the item if there is none.
  if (!error && keychainItemName_ && !keychainItemName_->empty()) {
    if (auth && auth->canAuthorizeNow()) {
      (void)saveParamsToKeychainForName(*keychainItemName_, accessibility_, auth);
    } else {
      (void)removeAuthFromKeychainForName(*keychainItemName_);
    }
  }
  // Both handlers leave the members before either runs, so whatever they do to this controller
  // cannot call them again. A moved-from handler has no defined state, hence the explicit nulls.
  auto selector = std::move(finishedSelector_);
  auto completion = std::move(completionHandler_);
  finishedSelector_ = nullptr;
  completionHandler_ = nullptr;
  if (selector) selector(*this, auth, error);
  if (completion) completion(*this, auth, error);
}

void SGNOAuth2ViewControllerTouch::cancelSigningIn() {
  // Set before the sign-in is cancelled, so a finish reported from there is dropped: no handler
  // runs and the keychain is not touched.
  finished_ = true;
  finishedSelector_ = nullptr;
  completionHandler_ = nullptr;
  signIn_->cancelSigningIn();
  finalRedirect_ = true;
}

}  // namespace signin
