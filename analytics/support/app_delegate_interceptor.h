// `MSRAppDelegateInterceptor`: sees the application delegate's link callbacks for the measurement
// front end (registered with `UTLAppDelegateSwizzler` by `registerInterceptor`). Opened URLs, and the
// link a continued user activity resolves to, go to the installed link handler; the callbacks always
// answer NO so the app's own delegate result stands. Background URL-session events go to `UTLNetwork`.
// The front end installs the link handler and the engine the user-activity resolver; until then links
// are dropped. Callbacks on the main thread; installation from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/thread_annotations.h"
#include "platform/system/application.h"

namespace analytics {

class MSRAppDelegateInterceptor final : public platform::ApplicationDelegate {
 public:
  using LinkHandler = std::function<void(const std::string& url)>;
  using UserActivityResolver = std::function<std::optional<std::string>(const platform::UserActivity&)>;

  static std::shared_ptr<MSRAppDelegateInterceptor> sharedInstance();
  // Registers the shared interceptor; its ID (empty on failure).
  static std::string registerInterceptor();

  void setLinkHandler(LinkHandler handler);
  void setUserActivityResolver(UserActivityResolver resolver);

  bool respondsTo(platform::ApplicationDelegateMethod method) const override;
  bool openURL(platform::Application&, const std::string& url, const platform::Dictionary& options) override;
  bool openURLWithSourceApplication(platform::Application&, const std::string& url, const std::string& sourceApplication,
                                    const platform::Value& annotation) override;
  bool continueUserActivity(platform::Application&, const platform::UserActivity& activity) override;
  void handleEventsForBackgroundURLSession(platform::Application&, const std::string& identifier,
                                           std::function<void()> completionHandler) override;

 private:
  void handOver(const std::string& url) const;
  mutable platform::Mutex mutex_;
  LinkHandler linkHandler_ PL_GUARDED_BY(mutex_);
  UserActivityResolver resolver_ PL_GUARDED_BY(mutex_);
};

}  // namespace analytics
