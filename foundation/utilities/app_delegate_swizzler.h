// Interception of the application delegate's callbacks for service components that must see them (URL
// opening, user-activity continuation, background URL-session events, remote notifications) without the
// application calling them. The delegate object itself is never changed: installation puts a proxy
// record on the application's interposer slot, bound to the delegate object; the application then calls
// the proxy, which calls every registered interceptor and then the delegate's own callback. The record's
// name ("UTL_" + the delegate's class + "-" + a UUID) appears only in log texts.
// Interceptors are held weakly in a table keyed "UTL_<address>"; one that has gone away is removed when a
// notification next visits it. Installation happens once per process until the guards are reset.
// Threads: installation and delegate callbacks on the main thread; the table may be used from any
// thread. Failures are log lines ("I-SWZ" codes), never exceptions or error objects.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/value.h"
#include "platform/system/application.h"

namespace utilities {

// One weak reference to an interceptor.
class UTLZeroingWeakContainer final : public platform::Object {
 public:
  explicit UTLZeroingWeakContainer(std::weak_ptr<void> object) : object_(std::move(object)) {}
  std::shared_ptr<void> object() const { return object_.lock(); }
  std::string description() const override { return "<UTLZeroingWeakContainer>"; }

 private:
  std::weak_ptr<void> object_;
};

class UTLAppDelegateSwizzler {
 public:
  // The interceptor's ID, or empty (a null interceptor logs 1000).
  static std::string registerAppDelegateInterceptor(const std::shared_ptr<platform::ApplicationDelegate>& interceptor);
  static void unregisterAppDelegateInterceptorWithID(const std::string& interceptorID);
  static void proxyOriginalDelegate();
  static void proxyOriginalDelegateIncludingAPNSMethods();
  // The Info.plist switches "DidezidiAppDelegateProxyEnabled" AND "RovuroRivoruruvAppDelegateProxyEnabled":
  // a key disables only when its value is a number (or boolean) that is false.
  static bool isAppDelegateProxyEnabled();
  // Null in an application extension.
  static std::shared_ptr<platform::Application> sharedApplication();
  static std::shared_ptr<platform::ApplicationDelegate> originalDelegate();
  static void clearInterceptors();
  static void resetProxyOriginalDelegateOnceToken();
  static std::string correctAppDelegateProxyKey();
  static std::string correctAlternativeWhenAppDelegateProxyNotCreated();

  // The name of the proxy record made for the current delegate, or empty.
  static std::string proxyClassName();

  // For the scene twin: the class name of an object as its type says, demangled.
  static std::string classNameOf(const std::type_info& type);
  static std::string newUUIDString();
  // "UTL_" followed by the address.
  static std::string interceptorIDFor(const void* object);
};

// Watches the application's delegate: when the proxied delegate is replaced by another object, the
// stored delegate is released and observation ends. The new delegate is not intercepted.
class UTLAppDelegateObserver {
 public:
  static UTLAppDelegateObserver& sharedInstance();
  void observeUIApplication();
  bool isObserving() const;
  // Stops observing; for tests that give each case a fresh application.
  void reset();

 private:
  void delegateChanged(const std::shared_ptr<platform::ApplicationDelegate>& oldDelegate,
                       const std::shared_ptr<platform::ApplicationDelegate>& newDelegate);
  mutable std::mutex mutex_;
  bool isObserving_ = false;  // guarded by mutex_
  std::uint64_t token_ = 0;   // guarded by mutex_
};

}  // namespace utilities
