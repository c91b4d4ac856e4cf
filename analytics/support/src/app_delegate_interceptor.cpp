/*
 * Receives application delegate calls and passes links and background session events on. URLs from
 * both openURL forms go straight to handOver, while a user activity first goes through the
 * resolver, which may turn it into a link. The link handler and the resolver are shared state
 * guarded by mutex_, and both can be replaced at any time. Background session events bypass that
 * state and go to UTLNetwork.
 */
#include "analytics/support/app_delegate_interceptor.h"

#include "foundation/utilities/app_delegate_swizzler.h"
#include "foundation/utilities/network.h"

using utilities::UTLAppDelegateSwizzler;
using utilities::UTLNetwork;

namespace analytics {

std::shared_ptr<MSRAppDelegateInterceptor> MSRAppDelegateInterceptor::sharedInstance() {
  static const std::shared_ptr<MSRAppDelegateInterceptor> instance = std::make_shared<MSRAppDelegateInterceptor>();
  return instance;
}

std::string MSRAppDelegateInterceptor::registerInterceptor() {
  return UTLAppDelegateSwizzler::registerAppDelegateInterceptor(sharedInstance());
}

void MSRAppDelegateInterceptor::setLinkHandler(LinkHandler handler) {
  platform::MutexLock lock(mutex_);
  linkHandler_ = std::move(handler);
}

void MSRAppDelegateInterceptor::setUserActivityResolver(UserActivityResolver resolver) {
  platform::MutexLock lock(mutex_);
  resolver_ = std::move(resolver);
}

bool MSRAppDelegateInterceptor::respondsTo(platform::ApplicationDelegateMethod method) const {
  using M = platform::ApplicationDelegateMethod;
  // These four are the delegate methods implemented below, so a new one has to be added here as
  // well.
  return method == M::openURLWithOptions || method == M::openURLWithSourceApplication ||
         method == M::continueUserActivity || method == M::handleEventsForBackgroundURLSession;
}

void MSRAppDelegateInterceptor::handOver(const std::string& url) const {
  LinkHandler handler;
  {
    platform::MutexLock lock(mutex_);
    // The copy is taken under the lock and called outside it, so a handler may call setLinkHandler
    // without blocking on mutex_.
    handler = linkHandler_;
  }
  if (handler) handler(url);
}

bool MSRAppDelegateInterceptor::openURL(platform::Application&, const std::string& url, const platform::Dictionary&) {
  handOver(url);
  // The result is false whether or not a handler took the link.
  return false;
}

bool MSRAppDelegateInterceptor::openURLWithSourceApplication(platform::Application&, const std::string& url,
                                                             const std::string&, const platform::Value&) {
  handOver(url);
  return false;
}

bool MSRAppDelegateInterceptor::continueUserActivity(platform::Application&, const platform::UserActivity& activity) {
  UserActivityResolver resolver;
  {
    platform::MutexLock lock(mutex_);
    resolver = resolver_;
  }
  if (!resolver) return false;
  std::optional<std::string> link = resolver(activity);
  // A missing or empty link never reaches the handler.
  if (link && !link->empty()) handOver(*link);
  return false;
}

void MSRAppDelegateInterceptor::handleEventsForBackgroundURLSession(platform::Application&,
                                                                    const std::string& identifier,
                                                                    std::function<void()> completionHandler) {
  UTLNetwork::handleEventsForBackgroundURLSessionID(identifier, std::move(completionHandler));
}

}  // namespace analytics
