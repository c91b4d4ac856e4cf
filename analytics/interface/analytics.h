// `MSRAnalytics`: the static front end between the public analytics face (`VUROzudoridi`) and the
// measurement engine (`MSRMeasurement`). It runs the one-time start sequence, owns the three front-end
// queues, checks the arguments of public calls, stamps events with their call time in call order,
// keeps the process-wide switches (collection deactivated / enabled, the log-event interceptor, the
// open-URL listener, the log-event listeners), keeps its bookkeeping in the settings suite
// "MSRAnalyticsSuiteName" and is the entry point of consent changes.
//
// Queues: "MSRAnalyticsQueue" (serial, background priority) carries every engine call made from here;
// "MSRAnalyticsOperationQueue" (one operation at a time, created suspended) holds work queued before the
// start and hands each block on to the serial queue in order once the start unsuspends it;
// "MSRAnalyticsTimestampQueue" is entered synchronously so that reading the time and queueing an event
// happen under one lock (call order and timestamps agree).
//
// Threads: every class operation may be called from any thread; listener, interceptor and open-URL
// state is only touched on the serial queue; `setScreenName` must be called on the main thread.
// Failures: argument faults are monitor lines (250xx) and the call is dropped; invalid public names and
// values become "_err" events instead. Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/measurement.h"
#include "analytics/measurement/event.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"
#include "platform/notifications/notification_center.h"
#include "platform/store/payments.h"
#include "platform/system/application.h"

namespace analytics {

inline constexpr const char* kMSRAnalyticsSuiteName = "MSRAnalyticsSuiteName";
inline constexpr const char* kMSRAnalyticsQueueName = "MSRAnalyticsQueue";
inline constexpr const char* kMSRAnalyticsOperationQueueName = "MSRAnalyticsOperationQueue";
inline constexpr const char* kMSRAnalyticsTimestampQueueName = "MSRAnalyticsTimestampQueue";
inline constexpr const char* kVUROzudoridiWillStartNotification = "kVUROzudoridiWillStartNotification";
inline constexpr const char* kVUROzudoridiConfigurationSetEnabledNotification =
    "VUROzudoridiConfigurationSetEnabledNotification";

// Start options understood by the start sequence.
inline constexpr const char* kMSRStartOptionConfiguration = "DIDEZIDI_ANALYTICS_CONFIGURATION";
inline constexpr const char* kMSRStartOptionCollectionDeactivated = "DIDEZIDI_ANALYTICS_COLLECTION_DEACTIVATED";
inline constexpr const char* kMSRStartOptionCollectionEnabled = "DIDEZIDI_ANALYTICS_COLLECTION_ENABLED";
inline constexpr const char* kMSRStartOptionLogTag = "app_measurement_log_tag";
inline constexpr const char* kMSRStartOptionSafelistedEvents = "safelisted_events";

// Origins the front end itself names.
inline constexpr const char* kMSROriginApp = "app";
inline constexpr const char* kMSROriginAuto = "auto";
inline constexpr const char* kMSROriginDidezidi = "fa";
inline constexpr const char* kMSROriginDuDid = "am";

// Consent keys of the suite (and of `setConsent`).
inline constexpr const char* kMSRConsentSettingsKey = "consent_settings";
inline constexpr const char* kMSRConsentSettings3PKey = "consent_settings_3p";

// A log-event listener hears every event the engine logged, on the serial queue.
using MSRLogEventListener = std::function<void(const std::shared_ptr<MSREvent>& event)>;
// Identifies one listener registration; 0 is "no token".
using MSRLogEventListenerToken = std::uint64_t;
using MSROpenURLListener = std::function<void(const std::string& url)>;

class MSRAnalytics final : public platform::SKPaymentTransactionObserver,
                           public std::enable_shared_from_this<MSRAnalytics> {
 public:
  // ---- start and queues ----
  static void startWithAppID(const std::string& appID, const std::string& origin, const platform::Dictionary& options);
  static std::shared_ptr<platform::DispatchQueue> queue();
  static void dispatchAsyncOnSerialQueue(std::function<void()> block);
  // Held until the start sequence ends, then dispatched onto the serial queue in order.
  static void queueOperationWithBlock(std::function<void()> block);
  static void unsuspendOperationQueue();
  static bool isCurrentQueueSerialQueue();
  static double loadTimestamp();
  static void setLoadTimestamp(double timestamp);
  static std::shared_ptr<MSRAnalytics> sharedInstance();
  // Whether the start sequence has run in this process (steps 5 onwards).
  static bool didStart();

  // ---- switches ----
  static void setAnalyticsEnabled(bool enabled);
  static void setAnalyticsEnabled(bool enabled, bool persistSetting);
  // nullptr only stops observing.
  static void observeNotificationsForAnalyticsConfiguration(const std::shared_ptr<platform::Object>& configuration);
  static void handleSetEnabled(const platform::Notification& notification);
  static void setSessionTimeoutInterval(double seconds);
  // Main thread only.
  static void setScreenName(const std::optional<std::string>& screenName, const std::optional<std::string>& screenClass);
  static bool collectionEnabled();
  static bool collectionDeactivated();

  // ---- events ----
  static void logEventWithName(const std::string& name, const platform::Dictionary& parameters);
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const platform::Dictionary& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const platform::Dictionary& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                         const platform::Dictionary& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const platform::Dictionary& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const platform::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                 bool ignoreInterceptor);
  static void logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                              platform::Dictionary parameters, double timestamp, bool ignoreEnabled,
                                              bool ignoreInterceptor, platform::Dictionary addedScreenParameters);
  // nullopt clears the defaults.
  static void setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters);

  // ---- user properties ----
  // A nil value removes the property.
  static void setUserPropertyString(const platform::Value& value, const platform::Value& name);
  static void setUserID(const platform::Value& userID);
  static void removeUserAttributeForName(const platform::Value& name);
  static void setUserAttributeNumber(const platform::Value& number, const platform::Value& name);
  static void removeInternalUserAttributeForName(const std::string& name);
  static void userPropertiesIncludingInternal(bool includingInternal,
                                              const std::shared_ptr<platform::DispatchQueue>& queue,
                                              std::function<void(platform::Dictionary)> callback);

  // ---- listeners and links ----
  static void setLogEventInterceptor(MSREventInterceptor interceptor);
  // 0 for an empty listener (25012).
  static MSRLogEventListenerToken addLogEventListener(MSRLogEventListener listener);
  static void removeLogEventListener(MSRLogEventListenerToken token);
  static void notifyEventListeners(const std::shared_ptr<MSREvent>& event);
  static void notifyEventListenersOnSerialQueue(const std::shared_ptr<MSREvent>& event);
  static void setOpenURLListener(MSROpenURLListener listener);
  static void handleOpenURL(const std::string& url);
  static void handleUserActivity(const platform::UserActivity& activity);
  static void handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completion);
  static void createAppDelegateProxy();
  static void maybeEnableRuzUdoroza();

  // ---- identity, reset, consent ----
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  static void setConsent(const platform::Dictionary& consent);
  static void setConsent(const platform::Dictionary& consent, const std::string& key);
  static void loadPersistedConsentSettings();
  static void persistConsentSettings(const platform::Dictionary& settings, std::int64_t source);
  static std::int64_t persistedConsentSource();
  static std::optional<platform::Dictionary> consentSettings1P();
  static std::optional<platform::Dictionary> consentSettings3P();
  static std::optional<platform::Dictionary> consentSettings1PStart();
  static void removeStartUpConsentSettings();
  static platform::Value deferredResetOnDeniedConsent();
  static void removeDeferredResetOnDeniedConsent();
  static void clearConsent();
  static std::int64_t resetRetryCount();
  // Below 1 removes the key.
  static void setResetRetryCount(std::int64_t count);
  static bool needFirstOpenAfterReset();
  static void setNeedFirstOpenAfterReset(bool need);
  static void removeNeedFirstOpenAfterReset();
  static std::optional<std::string> appInstanceIDAfterReset();
  static void setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID);
  static platform::Value deferredAnalyticsCollection();
  static void setDeferredAnalyticsCollection(const platform::Value& value);

  // ---- purchases ----
  static void paymentQueueUpdatedTransactions(const std::vector<platform::SKPaymentTransactionRef>& transactions);

  // ---- instance operations of the shared instance ----
  // For origin "am" a decimal "_aeid" string becomes its integer (else 25024); then the class operation.
  void logInternalEvent(const std::string& origin, const std::string& name, const platform::Dictionary& parameters);
  void setInternalUserProperty(const platform::Value& value, const std::string& name, const std::string& origin);
  void maxUserPropertiesForOrigin(const std::string& origin, const std::shared_ptr<platform::DispatchQueue>& queue,
                                  std::function<void(std::int32_t)> callback);
  void paymentQueueUpdatedTransactions(platform::SKPaymentQueue& queue,
                                       const std::vector<platform::SKPaymentTransactionRef>& transactions) override;

  // Returns the process to "not started": new queues (the operation queue suspended again), switches
  // and listeners cleared, the engine forgotten. Tests only.
  static void resetForTesting();

  MSRAnalytics() = default;
};

// Whether the app is active, as the screen-view reporter knows it.
bool MSRIsAppActive();

// The safelist check of the start options (25034, 25035); one bad element refuses the whole list.
bool MSRValidateSafelistedEvents(const platform::Value& value);

}  // namespace analytics
