// The embedded web-view sign-in against the stand-in provider: the page loads with the sign-in's headers,
// a person approves, the answer address is taken without loading it, the application's cookies of the
// site are hidden while the page shows and come back after; navigation rules; cancel and load failure.

#include <utility>

#include "platform/net/http_cookie_storage.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/window.h"
#include "signin/core/callback_schemes.h"
#include "signin/webview/web_view_controller.h"
#include "tests/signin/oauth/oauth_fixture.h"

namespace signin::testing {
namespace {

// The delegate both answers the controller's questions and keeps the outcome, so a test can run
// the main loop until a completion arrives and then look at what was reported.
struct Recorder : SGNSignInWebViewControllerDelegate {
  std::shared_ptr<platform::ViewController> presenter;
  int completions = 0;
  std::optional<platform::URL> url;
  std::optional<platform::Error> error;
  bool shouldTreatURLAsAuthResponse(SGNSignInWebViewController&, const platform::URL& u) override {
    // An answer address is recognised by its scheme alone, compared with the one derived from the
    // client ID; the provider's http pages do not match.
    return u.scheme() == SGNSignInCallbackSchemes(std::string(kClientID)).clientIdentifierScheme();
  }
  bool shouldKeepLSOCookiesForAuthResponseURL(SGNSignInWebViewController&, const platform::URL& u) override {
    // A URL without a query answers false before the search, so the absent value is not
    // dereferenced.
    return u.query() && u.query()->find("code=") != std::string::npos;
  }
  void signInWebViewControllerNeedsDismissing(SGNSignInWebViewController&) override {
    // The dismissal goes through the presenting controller, so `presenter` must be set before a
    // sign-in can end; `SetUp` does that.
    presenter->dismissViewControllerAnimated(false);
  }
  void signInWebViewControllerDidComplete(SGNSignInWebViewController&, const std::optional<platform::URL>& u,
                                          const std::optional<platform::Error>& e) override {
    // The tests poll this count. The two values below are overwritten by each completion, empty
    // ones included, so they describe the latest one.
    ++completions;
    url = u;
    error = e;
  }
};

class WebViewSignInTest : public OAuthTest {
 protected:
  void SetUp() override {
    OAuthTest::SetUp();
    window_ = std::make_shared<platform::Window>(platform::Screen::main().bounds());
    root_ = std::make_shared<platform::ViewController>();
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
    recorder_->presenter = root_;
  }
  void TearDown() override {
    window_.reset();
    // This storage is shared by the whole process: a cookie left here would still be there for the
    // next test, and the approval test expects exactly one for the site.
    platform::HTTPCookieStorage::sharedHTTPCookieStorage()->removeAllCookies();
    SGNSignInWebViewController::purgeCookieCache();
    OAuthTest::TearDown();
  }
  std::string authorizationURL() const {
    // The redirect address is a URL inside another URL's query, so it is encoded to keep its own
    // separators out of the outer address.
    return provider_->baseURL() + "/o/oauth2/v2/auth?client_id=" + kClientID + "&redirect_uri=" +
           SGNOAuth2Authentication::encodedOAuthValueForString(signinprovider::Client{kClientID}.customSchemeRedirectURI()) +
           "&response_type=code&scope=email&state=s1";
  }
  std::shared_ptr<SGNSignInWebViewController> show(const std::string& url) {
    // `url` must parse, as the result is dereferenced unchecked.
    auto controller = SGNSignInWebViewController::initWithURL(*platform::URL::URLWithString(url), recorder_);
    root_->presentViewController(std::make_shared<platform::NavigationController>(controller), false);
    return controller;
  }

  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<platform::ViewController> root_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(WebViewSignInTest, ApprovalIsTakenWithHeadersAndTheApplicationsCookiesComeBack) {
  auto storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  auto site = *platform::URL::URLWithString(provider_->baseURL() + "/");
  // The domain is the bare host without the provider's port, and the path is the root, so the
  // cookie applies to `site`.
  auto appCookie = platform::HTTPCookie::cookieWithProperties(
      platform::Dictionary{{"Name", "app"}, {"Value", "1"}, {"Path", "/"}, {"Domain", "127.0.0.1"}});
  ASSERT_TRUE(appCookie);
  storage->setCookie(*appCookie);

  auto controller = show(authorizationURL());
  // The view may not exist yet, hence the null test; finding the button shows that the page has
  // arrived and been parsed.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    auto view = controller->signInWebView();
    return view && view->webView()->page().findButton("Allow");
  }, 30));
  // This has to be checked before the form is submitted, because completion brings the cookie
  // back.
  EXPECT_TRUE(storage->cookiesForURL(site).empty()) << "the application's cookie is set aside";
  EXPECT_EQ(controller->navigationItem().prompt, "127.0.0.1");
  EXPECT_EQ(controller->navigationItem().title, "Sign in with Zuderu");
  auto web = controller->signInWebView()->webView();
  ASSERT_TRUE(web->fillField("account", kSubject));
  ASSERT_TRUE(web->submitForm("Allow"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder_->completions > 0; }));
  EXPECT_FALSE(recorder_->error);
  ASSERT_TRUE(recorder_->url);
  EXPECT_NE(recorder_->url->absoluteString().find("code="), std::string::npos);
  // Exactly one cookie means both that the application's own is back and that the sign-in left
  // none of its own in this storage.
  auto cookies = storage->cookiesForURL(site);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name(), "app");

  // The first endpoint is reached by the initial load and the second by submitting the form, so
  // the headers are shown to survive a navigation made from within the page.
  for (const char* endpoint : {"auth", "decision"}) {
    auto requests = provider_->requests(endpoint);
    ASSERT_FALSE(requests.empty()) << endpoint;
    EXPECT_EQ(requests[0].header("X-Browser-View"), "embedded") << endpoint;
    EXPECT_EQ(requests[0].header("X-Identity-iOS-SDK"), "4.4.0") << endpoint;
  }
}

TEST_F(WebViewSignInTest, NavigationRulesCancelAndLoadFailure) {
  // The load is meant to fail at the connection, as nothing is expected to listen on port 1; no
  // provider answer is involved.
  auto controller = show("https://127.0.0.1:1/unreachable");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder_->completions > 0; }));
  ASSERT_TRUE(recorder_->error);
  EXPECT_EQ(recorder_->error->domain, kSGNSignInWebViewControllerErrorDomain);
  EXPECT_EQ(recorder_->error->code, kSGNSignInWebViewControllerErrorCodeLoadFailed);
  EXPECT_TRUE(recorder_->error->underlyingError());

  controller = show(authorizationURL());
  auto view = controller->signInWebView();
  struct Row {
    std::string url;
    bool loads;
  };
  // The method is asked directly, so none of these addresses is really loaded. The rows pair near
  // misses: an upper-case scheme is accepted like a lower-case one, while about:blank passes only
  // without a fragment.
  for (const Row& row : {Row{"https://accounts.example/next", true}, Row{"HTTPS://accounts.example/", true},
                         Row{"http://accounts.example/", false}, Row{"javascript:alert(1)", false},
                         Row{"about:blank", true}, Row{"about:blank#x", false}, Row{"itms-apps://app/1", true},
                         Row{"file:///etc/passwd", false}}) {
    EXPECT_EQ(controller->signInWebViewShouldStartLoadWithRequest(*view, platform::URLRequest(platform::URL::URLWithString(row.url)),
                                                                  platform::WebViewNavigationType::LinkClicked),
              row.loads)
        << row.url;
  }
  // The decision alone updates the prompt. The later itms-apps row was allowed too, yet its host,
  // "app", did not replace this one.
  EXPECT_EQ(controller->navigationItem().prompt, "accounts.example");
  platform::URLRequest marked(platform::URL::URLWithString("https://a.example/"));
  SGNSignInWebViewURLProtocol::injectHTTPHeaders(marked);
  EXPECT_EQ(marked.cachePolicy(), platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  // Only https requests are marked, and the protocol never takes a load itself.
  for (const auto& [url, isMarked] : {std::pair{"HTTPS://a.example/", true}, std::pair{"http://a.example/", false}}) {
    platform::URLRequest request(platform::URL::URLWithString(url));
    // The call has a side effect: it answers false for both addresses but leaves the header on the
    // https request, so the header is read after it.
    EXPECT_FALSE(SGNSignInWebViewURLProtocol::canInitWithRequest(request)) << url;
    EXPECT_EQ(request.valueForHTTPHeaderField(kSGNBrowserViewHeader).has_value(), isMarked) << url;
  }

  // The failed load already counted, so without this reset the wait below would end at once and
  // the checks would read the old error.
  recorder_->completions = 0;
  controller->navigationItem().leftBarButtonItem();
  controller->cancel();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder_->completions > 0; }));
  EXPECT_EQ(recorder_->error->code, kSGNSignInWebViewControllerErrorCodeCanceled);
  EXPECT_FALSE(recorder_->url);
}

}  // namespace
}  // namespace signin::testing
