/*
 * Checks that opened links reach the handler set on the shared MSRAppDelegateInterceptor while the
 * app's own delegate still decides the answer. One test registers the interceptor, proxies the
 * app's delegate and opens a URL through the application; the other calls the interceptor's
 * callbacks directly. Interceptor, application and swizzler state is shared between tests, so the
 * fixture undoes the handlers, the registration and the proxying after each one.
 */
#include "analytics/support/app_delegate_interceptor.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/utilities/app_delegate_swizzler.h"

using utilities::UTLAppDelegateSwizzler;

namespace analytics {
namespace {

// Answers true, whereas the interceptor's callbacks answer false, so a true result from the
// application must come from this delegate.
class AppDelegate final : public platform::ApplicationDelegate {
 public:
  bool openURL(platform::Application&, const std::string& url, const platform::Dictionary&) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

class InterceptorTest : public testing::Test {
 protected:
  // The link handlers capture the test object and must be gone before it is destroyed. The id
  // stays empty in a test that registers nothing, and then there is nothing to unregister.
  void TearDown() override {
    auto interceptor = MSRAppDelegateInterceptor::sharedInstance();
    interceptor->setLinkHandler(nullptr);
    interceptor->setUserActivityResolver(nullptr);
    if (!id_.empty()) UTLAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(id_);
    platform::Application::shared()->reset();
    UTLAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  }
  std::string id_;
  std::vector<std::string> links_;
};

TEST_F(InterceptorTest, OpenedLinksReachTheFrontEndAndTheAppsAnswerStands) {
  auto app = platform::Application::shared();
  auto delegate = std::make_shared<AppDelegate>();
  app->setDelegate(delegate);
  auto interceptor = MSRAppDelegateInterceptor::sharedInstance();
  interceptor->setLinkHandler([this](const std::string& url) { links_.push_back(url); });
  id_ = MSRAppDelegateInterceptor::registerInterceptor();
  ASSERT_FALSE(id_.empty());
  UTLAppDelegateSwizzler::proxyOriginalDelegate();

  EXPECT_TRUE(app->handleOpenURL("app://open?utm_campaign=spring"));
  // One entry in each list shows that the link was delivered once to both sides, not diverted from
  // the app.
  EXPECT_EQ(links_, (std::vector<std::string>{"app://open?utm_campaign=spring"}));
  EXPECT_EQ(delegate->opened, (std::vector<std::string>{"app://open?utm_campaign=spring"}));
}

TEST_F(InterceptorTest, CallbacksAnswerNoAndUserActivitiesNeedAResolvedLink) {
  auto& app = *platform::Application::shared();
  auto interceptor = MSRAppDelegateInterceptor::sharedInstance();
  EXPECT_FALSE(interceptor->openURL(app, "app://dropped", {}));  // no handler yet: dropped
  interceptor->setLinkHandler([this](const std::string& url) { links_.push_back(url); });
  EXPECT_FALSE(interceptor->openURLWithSourceApplication(app, "app://a", "com.other", platform::Value()));
  platform::UserActivity activity{.activityType = "browsing", .webpageURL = "https://example.test/x"};
  EXPECT_FALSE(interceptor->continueUserActivity(app, activity));  // no resolver: nothing
  interceptor->setUserActivityResolver([](const platform::UserActivity& a) -> std::optional<std::string> {
    return a.webpageURL.empty() ? std::nullopt : std::optional<std::string>(a.webpageURL);
  });
  EXPECT_FALSE(interceptor->continueUserActivity(app, activity));
  // Without a web page URL the resolver returns nullopt, so this call adds no link and the list
  // below ends with the previous activity's URL.
  EXPECT_FALSE(interceptor->continueUserActivity(app, platform::UserActivity{.activityType = "browsing"}));
  EXPECT_EQ(links_, (std::vector<std::string>{"app://a", "https://example.test/x"}));
  EXPECT_TRUE(interceptor->respondsTo(platform::ApplicationDelegateMethod::openURLWithSourceApplication));
  EXPECT_FALSE(interceptor->respondsTo(platform::ApplicationDelegateMethod::didReceiveRemoteNotification));
}

}  // namespace
}  // namespace analytics
