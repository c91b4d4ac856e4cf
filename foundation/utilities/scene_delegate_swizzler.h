// The scene twin of the application-delegate interception: once started, every scene that connects gets
// a proxy record on its interposer slot, bound to its delegate object, whose `openURLContexts` calls the
// registered scene interceptors and then the delegate's own `openURLContexts` (when it has one). A
// delegate object that already has a record keeps it (a second scene with the same delegate shares it).
// Interceptors are held weakly under "UTL_<address>" in a table of their own.
// Threads: the connect notification and the scene's calls arrive on the main thread; the table may be
// used from any thread. Failures are "I-SWZ" log lines.
#pragma once

#include <memory>
#include <string>

#include "platform/notifications/notification_center.h"
#include "platform/system/scene.h"

namespace utilities {

class UTLSceneDelegateSwizzler {
 public:
  static std::string registerSceneDelegateInterceptor(const std::shared_ptr<platform::SceneDelegate>& interceptor);
  static void unregisterSceneDelegateInterceptorWithID(const std::string& interceptorID);
  // Once per process and only with the switch on: watches "UISceneWillConnectNotification".
  static void proxyOriginalSceneDelegate();
  static bool isSceneDelegateProxyEnabled();
  static void handleSceneWillConnectToNotification(const platform::Notification& notification);
  static void proxySceneDelegateIfNeeded(const std::shared_ptr<platform::Scene>& scene);
  static std::string correctSceneDelegateProxyKey();
  static void clearInterceptors();
  static std::size_t interceptorCount();
  // The proxy record's name for this delegate object, or empty; for tests.
  static std::string proxyClassNameFor(const std::shared_ptr<platform::SceneDelegate>& delegate);
  // Forgets the once-only guard and the records made so far; for tests.
  static void reset();
};

}  // namespace utilities
