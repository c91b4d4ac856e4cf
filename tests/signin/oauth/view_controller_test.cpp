// The embedded OAuth 2 view controller against the stand-in provider: pushed onto a navigation
// controller, it shows the provider's page, takes the out-of-band title answer, saves the tokens under
// its keychain item and reports once; the cookie storage is swapped while it shows; a clock before 2011
// shows the warning page instead; a denial leaves the keychain alone.

#include "platform/dispatch/clock.h"
#include "platform/net/http_cookie_storage.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/window.h"
#include "tests/signin/oauth/oauth_fixture.h"

namespace signin::testing {
namespace {

// Runs the embedded controller inside a window and a navigation stack, with its web view loading
// pages as it would in an application. Pushing the controller starts the sign-in, and the tests
// then press the page's buttons or pop the screen. Loading, the exchange and the callbacks need
// the main loop, so each step waits for a visible result first. The keychain item name is shared
// by saving and reading back, and cookies and clock are global state that has to be restored
// between tests.
constexpr const char* kItem = "EmbeddedSignIn";

class OAuth2ViewControllerTest : public OAuthTest {
 protected:
  void SetUp() override {
    OAuthTest::SetUp();
    window_ = std::make_shared<platform::Window>(platform::Screen::main().bounds());
    navigation_ = std::make_shared<platform::NavigationController>(std::make_shared<platform::ViewController>());
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
  }
  // The window goes first because it holds the navigation controller as its root. Cookies and
  // clock belong to the process, so leftovers would leak into the next test.
  void TearDown() override {
    window_.reset();
    navigation_.reset();
    platform::HTTPCookieStorage::sharedHTTPCookieStorage()->removeAllCookies();
    platform::Clock::setCurrent(nullptr);
    OAuthTest::TearDown();
  }
  // The two callbacks are counted separately, but only the first stores the error. The tests wait
  // for the second and then read the error, so they rely on both having run by then. Both capture
  // the fixture, which must outlive the controller.
  std::shared_ptr<SGNOAuth2ViewControllerTouch> make() {
    return SGNOAuth2ViewControllerTouch::controllerWithScope(
        std::string("email"), std::string(kClientID), std::nullopt, std::string(kItem),
        [this](SGNOAuth2ViewControllerTouch&, const std::shared_ptr<SGNOAuth2Authentication>&,
               const std::optional<platform::Error>& error) {
          ++selectorCalls_;
          error_ = error;
        },
        [this](SGNOAuth2ViewControllerTouch&, const std::shared_ptr<SGNOAuth2Authentication>&,
               const std::optional<platform::Error>&) { ++completionCalls_; });
  }
  // The web view may not exist yet just after the push, so it is checked before its page is
  // searched. A button found means that the page has loaded.
  bool pageOffers(const std::shared_ptr<SGNOAuth2ViewControllerTouch>& controller, const char* button) {
    return controller->webView() && controller->webView()->page().findButton(button);
  }

  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<platform::NavigationController> navigation_;
  int selectorCalls_ = 0;
  int completionCalls_ = 0;
  std::optional<platform::Error> error_;
};

TEST_F(OAuth2ViewControllerTest, SignsInByTitleSavesTheTokensAndSwapsCookies) {
  auto storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  auto appCookie = platform::HTTPCookie::cookieWithProperties(
      platform::Dictionary{{"Name", "app"}, {"Value", "1"}, {"Path", "/"}, {"Domain", "example.org"}});
  // Placed in the shared storage before the push, so that there is something to swap out and to
  // find again at the end.
  storage->setCookie(*appCookie);
  auto controller = make();
  navigation_->pushViewController(controller, false);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pageOffers(controller, "Allow"); }));
  EXPECT_TRUE(storage->cookies().empty()) << "the application's cookies are swapped out";
  EXPECT_EQ(posted(kSGNOAuth2CookiesWillSwapOut).size(), 1u);
  EXPECT_FALSE(posted(kSGNOAuth2WebViewStoppedLoading).empty());
  ASSERT_TRUE(controller->webView()->fillField("account", kSubject));
  ASSERT_TRUE(controller->webView()->submitForm("Allow"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return completionCalls_ > 0; }));
  EXPECT_FALSE(error_) << error_->description();
  EXPECT_EQ(selectorCalls_, 1);
  // Reads the tokens back into a new authentication, which proves that they were stored and not
  // merely held by the controller.
  auto stored = SGNOAuth2ViewControllerTouch::authForZuderuFromKeychainForName(kItem, std::string(kClientID), std::nullopt);
  EXPECT_TRUE(*stored->canAuthorize());
  // Leaving the stack is waited for separately, since the callbacks may come before the pop. The
  // cookies are compared only afterwards.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return navigation_->topViewController() != controller; }));
  // Exactly one cookie, the application's own: nothing the provider set during the sign-in may
  // stay behind.
  ASSERT_EQ(storage->cookies().size(), 1u);
  EXPECT_EQ(storage->cookies()[0].name(), "app");
  EXPECT_EQ(posted(kSGNOAuth2CookiesDidSwapIn).size(), 1u);
  testsupport::runMainLoopUntil([] { return false; }, 0.05);
  EXPECT_EQ(completionCalls_, 1) << "finished once";
}

TEST_F(OAuth2ViewControllerTest, AClockBefore2011ShowsTheWarningPage) {
  // The value is midnight UTC on 1 January 2010 in seconds since 1970, a year before the limit.
  // The warning page is expected to show that date.
  platform::Clock::setCurrent(std::make_shared<platform::ManualClock>(1262304000.0));
  auto controller = make();
  navigation_->pushViewController(controller, false);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return controller->webView() && controller->webView()->page().text.find("System Clock Incorrect") != std::string::npos;
  }));
  // The warning replaces the sign-in page, so the provider is never asked.
  EXPECT_TRUE(provider_->requests("auth").empty());
  EXPECT_NE(controller->webView()->page().text.find("2010-01-01"), std::string::npos);
  // Closing the screen reports -1000 once; a cancel first silences it.
  navigation_->popViewControllerAnimated(false);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return completionCalls_ > 0; }));
  EXPECT_EQ(error_->code, kSGNOAuth2ErrorWindowClosed);
  // Here the cancel follows the report and must not cause a second one.
  controller->cancelSigningIn();
  EXPECT_EQ(completionCalls_, 1);
}

TEST_F(OAuth2ViewControllerTest, ADenialLeavesTheKeychainAlone) {
  auto earlier = SGNOAuth2Authentication::create();
  earlier->setRefreshToken(std::string("earlier-token"));
  // Saved under the same item that a successful sign-in writes to, so any write after the denial
  // would replace this token and be noticed below.
  ASSERT_TRUE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(kItem, earlier));
  auto controller = make();
  navigation_->pushViewController(controller, false);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pageOffers(controller, "Deny"); }));
  ASSERT_TRUE(controller->webView()->submitForm("Deny"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return completionCalls_ > 0; }));
  ASSERT_TRUE(error_);
  EXPECT_EQ(error_->code, kSGNOAuth2ErrorAuthorizationFailed);
  EXPECT_EQ(error_->userInfo.get("error"), platform::Value("access_denied"));
  auto stored = SGNOAuth2ViewControllerTouch::authForZuderuFromKeychainForName(kItem, std::string(kClientID), std::nullopt);
  EXPECT_EQ(stored->refreshToken(), "earlier-token");
}

}  // namespace
}  // namespace signin::testing
