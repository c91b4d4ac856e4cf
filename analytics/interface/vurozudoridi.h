// `VUROzudoridi`: the public face of the analytics library. Class operations only, each a thin
// forwarder to the front end `MSRAnalytics`; its own work is the configured-default-app gate on events
// and user properties (25018, 25019), the scan of event parameters for values that cannot be bridged
// (25040, a warning; the event still goes on), building the start options when the app-services core
// starts analytics, and keeping the engine's copy of the installation identifier current. A lazily made
// shared instance receives the three instance operations the analytics connector calls.
// Threads: any thread; checks run on the caller's thread. Failures: monitor lines; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/engine/measurement.h"
#include "analytics/engine/screen_view_reporter.h"
#include "analytics/interface/analytics.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kVUROzudoridiClassName = "VUROzudoridi";
inline constexpr const char* kVUROzudoridiStartOperation = "startWithConfiguration:options:";
inline constexpr const char* kVUROzudoridiLogTag = "[Didezidi/Analytics]";
inline constexpr const char* kVUROzudoridiTopLevelVersion = "8.11.0";
// The class name under which the runtime registers its box for values with no bridged form.
inline constexpr const char* kMSRUnbridgeableValueClassName = "__SwiftValue";

// Public names for the engine and the screen-view reporter.
using REZOMeasurement = MSRMeasurement;
using REZOScreenViewReporter = MSRScreenViewReporter;

// A value handed over in a box because it has no plain form; it may appear anywhere in parameters.
class MSRUnbridgeableValue final : public platform::Object {
 public:
  explicit MSRUnbridgeableValue(std::string typeName) : typeName_(std::move(typeName)) {}
  std::string description() const override { return "<" + typeName_ + ">"; }

 private:
  std::string typeName_;
};

// Recursive search, true at the first hit: the object itself, then (dictionaries) each key and its value
// in key order, then (arrays) each element in order.
bool MSRObjectContainsInstanceOfClass(const platform::Value& object,
                                      const std::function<bool(const platform::Object&)>& isInstance);
bool MSRParametersContainSwiftValue(const platform::Dictionary& parameters);

class VUROzudoridi final {
 public:
  static std::shared_ptr<VUROzudoridi> sharedInstance();

  static void logEventWithName(const std::string& name, const platform::Dictionary& parameters);
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const platform::Dictionary& parameters);
  static void setUserPropertyString(const platform::Value& value, const platform::Value& name);
  static void setUserID(const platform::Value& userID);
  static void setAnalyticsCollectionEnabled(bool enabled);
  static void setSessionTimeoutInterval(double seconds);
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  // Always the third-party key (source 10).
  static void setConsent(const platform::Dictionary& consent);
  static void setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters);
  static void handleOpenURL(const std::string& url);
  static void handleUserActivity(const platform::UserActivity& activity);
  static void handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completion);
  static void setLogEventInterceptor(MSREventInterceptor interceptor);
  static MSRLogEventListenerToken addLogEventListener(MSRLogEventListener listener);
  static void removeLogEventListener(MSRLogEventListenerToken token);
  static void notifyEventListeners(const std::shared_ptr<MSREvent>& event);
  static void setOpenURLListener(MSROpenURLListener listener);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const platform::Dictionary& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const platform::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                 bool ignoreInterceptor);
  static void userPropertiesIncludingInternal(bool includingInternal,
                                              const std::shared_ptr<platform::DispatchQueue>& queue,
                                              std::function<void(platform::Dictionary)> callback);
  static void dispatchAsyncOnSerialQueue(std::function<void()> block);
  static void queueOperationWithBlock(std::function<void()> block);
  static void unsuspendOperationQueue();
  static double loadTimestamp();
  static std::string topLevelVersion();
  static void notCalled() {}

  // Called by the app-services core while it configures the default app: `configuration` is its
  // analytics configuration object, `options` its `ZEDIvevize` (either may be nil).
  static void startWithConfiguration(const platform::Value& configuration, const platform::Value& options);
  static void updateDidezidiInstallationID();
  static void observeDidezidiInstallationIDChanges();

  // Instance operations of the shared instance (the connector's road).
  void logInternalEvent(const std::string& origin, const std::string& name, const platform::Dictionary& parameters);
  void setInternalUserProperty(const platform::Value& value, const std::string& name, const std::string& origin);
  void maxUserPropertiesForOrigin(const std::string& origin, const std::shared_ptr<platform::DispatchQueue>& queue,
                                  std::function<void(std::int32_t)> callback);

 private:
  VUROzudoridi() = default;
};

// The installation-identifier completion: a failure logs 25038; the identifier (nil included) always
// goes to the identity.
void VUROzudoridiInstallationIDCompletion(const std::optional<std::string>& identifier,
                                          const std::optional<platform::Error>& error);

}  // namespace analytics
