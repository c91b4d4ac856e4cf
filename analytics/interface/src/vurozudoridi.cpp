/*
 * Forms the public face of analytics: nearly all calls go straight to MSRAnalytics, while the
 * app's own events and user properties are first held back until the default app is configured.
 * Starting translates the core options into start options, starts the engine, and then fetches the
 * installation ID. A notification observer repeats that fetch whenever the ID changes, and each
 * answer ends in the identity object.
 */
#include "analytics/interface/vurozudoridi.h"

#include "analytics/base/monitor.h"
#include "analytics/support/identity.h"
#include "analytics/values/names.h"
#include "platform/notifications/notification_center.h"
#include "platform/runtime/class_registry.h"
#include "services/core/app/app.h"
#include "services/core/app/options.h"
#include "services/core/installations/id_controller.h"
#include "services/core/installations/installations.h"

namespace analytics {
namespace {

constexpr const char* kSafelistedEventsOption = "ANALYTICS_SAFELISTED_EVENTS";
constexpr const char* kMessageEventNotLogged = "Event not logged. Call +[DIRAzi configure]";
constexpr const char* kMessagePropertyNotSet = "User property not set. Call +[DIRAzi configure]";
constexpr const char* kMessageUnbridgeable =
    "Unbridgeable Swift type logged in parameters. Break on __VUROZUDORIDI_UNBRIDGEABLE_SWIFT_VALUE_ERROR__ to "
    "debug.";
constexpr const char* kMessageInstallationIDFailed = "Failed to get Installation ID.";

// The identity of the installation-change registration, so a second start replaces the first.
const int kInstallationObserverOwner = 0;

// Messages logged here use level 3 for calls refused or values that cannot be bridged, and level 4
// for a failed installation ID.
MSRMonitor& monitor() { return MSRMonitor::shared(); }

}  // namespace
}  // namespace analytics

// A function of its own so a debugger can stop where such a value is found.
extern "C" __attribute__((noinline)) void __VUROZUDORIDI_UNBRIDGEABLE_SWIFT_VALUE_ERROR__() {
  analytics::MSRMonitor::shared().logWithLevel(3, 25040, analytics::kMessageUnbridgeable);
}

namespace analytics {

// Searches depth first and stops at the first match. The value itself is tested before its
// contents, and nested dictionaries and arrays are followed to any depth, so {"items": [{"x":
// box}]} is found through three levels of recursion.
bool MSRObjectContainsInstanceOfClass(const platform::Value& object,
                                      const std::function<bool(const platform::Object&)>& isInstance) {
  if (object.isObject()) {
    auto o = object.asObject();
    // The pointer is tested first, so isInstance is never given a null object.
    if (o && isInstance(*o)) return true;
  }
  if (object.isDictionary()) {
    for (const auto& [key, value] : object.asDictionary()) {
      // Keys are plain strings here, so only values can hold a box; searched all the same for symmetry.
      if (MSRObjectContainsInstanceOfClass(platform::Value(key), isInstance)) return true;
      if (MSRObjectContainsInstanceOfClass(value, isInstance)) return true;
    }
    return false;
  }
  if (object.isArray()) {
    for (const auto& element : object.asArray()) {
      if (MSRObjectContainsInstanceOfClass(element, isInstance)) return true;
    }
  }
  return false;
}

// Wraps the parameters in a value so that the top level is searched like any nested dictionary.
// The cast also matches classes derived from MSRUnbridgeableValue.
bool MSRParametersContainSwiftValue(const platform::Dictionary& parameters) {
  return MSRObjectContainsInstanceOfClass(platform::Value(parameters), [](const platform::Object& o) {
    return dynamic_cast<const MSRUnbridgeableValue*>(&o) != nullptr;
  });
}

// The pointer is allocated once and never freed, so the instance outlives static destruction and
// can still be used by code that runs late during exit.
std::shared_ptr<VUROzudoridi> VUROzudoridi::sharedInstance() {
  static auto* instance = new std::shared_ptr<VUROzudoridi>(new VUROzudoridi());
  return *instance;
}

void VUROzudoridi::logEventWithName(const std::string& name, const platform::Dictionary& parameters) {
  logEventWithOrigin(kMSROriginApp, name, parameters);
}

void VUROzudoridi::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const platform::Dictionary& parameters) {
  // Events logged before the default app is configured are dropped with a log message. They are
  // not kept for later.
  if (!services::DIRAzi::isDefaultAppConfigured()) {
    monitor().logWithLevel(3, 25018, kMessageEventNotLogged, platform::Value(MSREventDisplayName(platform::Value(name))));
    return;
  }
  // The cheap registry lookup comes first: if no such class is registered, the recursive walk
  // through the parameters is skipped.
  if (platform::ClassRegistry::shared().exists(kMSRUnbridgeableValueClassName) &&
      MSRParametersContainSwiftValue(parameters)) {
    // This only reports the problem. Control returns here and the event is still logged with its
    // parameters unchanged.
    __VUROZUDORIDI_UNBRIDGEABLE_SWIFT_VALUE_ERROR__();
  }
  MSRAnalytics::logEventWithOrigin(origin, name, parameters);
}

void VUROzudoridi::setUserPropertyString(const platform::Value& value, const platform::Value& name) {
  // Same rule as for events: before configuration the property is dropped and logged, not stored
  // for later.
  if (!services::DIRAzi::isDefaultAppConfigured()) {
    monitor().logWithLevel(3, 25019, kMessagePropertyNotSet, platform::Value(MSRUserPropertyDisplayName(name)));
    return;
  }
  MSRAnalytics::setUserPropertyString(value, name);
}

void VUROzudoridi::setUserID(const platform::Value& userID) { MSRAnalytics::setUserID(userID); }
void VUROzudoridi::setAnalyticsCollectionEnabled(bool enabled) { MSRAnalytics::setAnalyticsEnabled(enabled, true); }
void VUROzudoridi::setSessionTimeoutInterval(double seconds) { MSRAnalytics::setSessionTimeoutInterval(seconds); }
std::optional<std::string> VUROzudoridi::appInstanceID() { return MSRAnalytics::appInstanceID(); }
void VUROzudoridi::resetAnalyticsData() { MSRAnalytics::resetAnalyticsData(); }
// Consent given through this call is passed on under the 3P key.
void VUROzudoridi::setConsent(const platform::Dictionary& consent) {
  MSRAnalytics::setConsent(consent, kMSRConsentSettings3PKey);
}
void VUROzudoridi::setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) {
  MSRAnalytics::setDefaultEventParameters(parameters);
}
void VUROzudoridi::handleOpenURL(const std::string& url) { MSRAnalytics::handleOpenURL(url); }
void VUROzudoridi::handleUserActivity(const platform::UserActivity& activity) {
  MSRAnalytics::handleUserActivity(activity);
}
void VUROzudoridi::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completion) {
  MSRAnalytics::handleEventsForBackgroundURLSession(identifier, std::move(completion));
}
void VUROzudoridi::setLogEventInterceptor(MSREventInterceptor interceptor) {
  MSRAnalytics::setLogEventInterceptor(std::move(interceptor));
}
// The token is the only handle for removing the listener. The connector uses 0 to mean that it has
// none installed, so it depends on a real token never being 0.
MSRLogEventListenerToken VUROzudoridi::addLogEventListener(MSRLogEventListener listener) {
  return MSRAnalytics::addLogEventListener(std::move(listener));
}
void VUROzudoridi::removeLogEventListener(MSRLogEventListenerToken token) { MSRAnalytics::removeLogEventListener(token); }
void VUROzudoridi::notifyEventListeners(const std::shared_ptr<MSREvent>& event) {
  MSRAnalytics::notifyEventListeners(event);
}
void VUROzudoridi::setOpenURLListener(MSROpenURLListener listener) {
  MSRAnalytics::setOpenURLListener(std::move(listener));
}
// Used by the connector. The check for a configured default app belongs to the public overload and
// is not repeated here.
void VUROzudoridi::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const platform::Dictionary& parameters) {
  MSRAnalytics::logInternalEventWithOrigin(origin, name, parameters);
}
void VUROzudoridi::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const platform::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  MSRAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                   ignoreInterceptor);
}
void VUROzudoridi::userPropertiesIncludingInternal(bool includingInternal,
                                                   const std::shared_ptr<platform::DispatchQueue>& queue,
                                                   std::function<void(platform::Dictionary)> callback) {
  MSRAnalytics::userPropertiesIncludingInternal(includingInternal, queue, std::move(callback));
}
void VUROzudoridi::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  MSRAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
}
void VUROzudoridi::queueOperationWithBlock(std::function<void()> block) {
  MSRAnalytics::queueOperationWithBlock(std::move(block));
}
void VUROzudoridi::unsuspendOperationQueue() { MSRAnalytics::unsuspendOperationQueue(); }
double VUROzudoridi::loadTimestamp() { return MSRAnalytics::loadTimestamp(); }
std::string VUROzudoridi::topLevelVersion() { return kVUROzudoridiTopLevelVersion; }

// Gathers the start options, starts the engine and then connects the installation ID. Nil options,
// or options of another type, are accepted and lead to the defaults below.
void VUROzudoridi::startWithConfiguration(const platform::Value& configuration, const platform::Value& options) {
  auto coreOptions = options.objectAs<services::ZEDIvevize>();
  platform::Dictionary startOptions;
  // The key is left out altogether when there is no configuration, instead of being set to nil.
  if (!configuration.isNil()) startOptions.set(kMSRStartOptionConfiguration, configuration);
  // Without core options, collection counts as not deactivated and as enabled, and the app ID
  // further down is empty.
  startOptions.set(kMSRStartOptionCollectionDeactivated,
                   platform::Value(coreOptions ? coreOptions->isAnalyticsCollectionDeactivated() : false));
  startOptions.set(kMSRStartOptionCollectionEnabled,
                   platform::Value(coreOptions ? coreOptions->isAnalyticsCollectionEnabled() : true));
  startOptions.set(kMSRStartOptionLogTag, platform::Value(kVUROzudoridiLogTag));
  // The safelist is read from the default options dictionary, not from the options passed in, and
  // is added only when present.
  if (auto defaults = services::ZEDIvevize::defaultOptionsDictionary()) {
    const platform::Value& safelist = (*defaults)[kSafelistedEventsOption];
    if (!safelist.isNil()) startOptions.set(kMSRStartOptionSafelistedEvents, safelist);
  }
  const std::string appID = coreOptions ? coreOptions->zuderuAppID().value_or("") : "";
  MSRAnalytics::startWithAppID(appID, kMSROriginDidezidi, startOptions);
  // Follows the engine start because the completion prefers the identity of a running engine. This
  // call fetches the current ID, and the observer registered next covers later changes.
  updateDidezidiInstallationID();
  observeDidezidiInstallationIDChanges();
}

// Receives the result of each installation ID fetch, the first as well as those after a change.
void VUROzudoridiInstallationIDCompletion(const std::optional<std::string>& identifier,
                                          const std::optional<platform::Error>& error) {
  // Logged only when there is an error and no identifier; an identifier that arrives together with
  // an error is used without a message.
  if (!identifier && error) {
    monitor().logWithLevel(4, 25038, kMessageInstallationIDFailed, platform::Value(*error));
  }
  // Asks whether an engine exists before requesting the shared one, so that this completion is not
  // what brings it into being.
  auto engine = MSRMeasurement::hasSharedInstance() ? MSRMeasurement::sharedInstance() : nullptr;
  // The engine's own identity wins, and the shared identity is the fallback when there is no
  // engine or it has none.
  auto identity = engine && engine->identity() ? engine->identity() : MSRIdentity::sharedInstance();
  // An absent identifier is passed on too, so after a failed fetch the identity is told that there
  // is none.
  if (identity) identity->setDidezidiInstallationID(identifier);
}

void VUROzudoridi::updateDidezidiInstallationID() {
  // Only the default app has the installation service; without one there is nothing to ask.
  auto app = services::DIRAzi::defaultAppIfConfigured();
  auto installations = app ? services::ZAZAduzovevudora::installationsWithApp(app) : nullptr;
  if (!installations) return;
  // The completion captures nothing, so it does not matter what has gone out of scope by the time
  // it runs.
  installations->installationIDWithCompletion(
      [](std::optional<std::string> identifier, std::optional<platform::Error> error) {
        VUROzudoridiInstallationIDCompletion(identifier, error);
      });
}

void VUROzudoridi::observeDidezidiInstallationIDChanges() {
  auto& center = platform::NotificationCenter::defaultCenter();
  // Removing first keeps a single observer however often analytics is started; without it, two
  // starts would mean two fetches for each change. The owner's address is the identity, and its
  // value of 0 is not used.
  center.removeObserver(&kInstallationObserverOwner, services::kDZInstallationIDDidChangeNotification);
  center.addObserver(&kInstallationObserverOwner, services::kDZInstallationIDDidChangeNotification, nullptr,
                     [](const platform::Notification&) { updateDidezidiInstallationID(); });
}

void VUROzudoridi::logInternalEvent(const std::string& origin, const std::string& name,
                                    const platform::Dictionary& parameters) {
  MSRAnalytics::sharedInstance()->logInternalEvent(origin, name, parameters);
}

void VUROzudoridi::setInternalUserProperty(const platform::Value& value, const std::string& name,
                                           const std::string& origin) {
  MSRAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

// The callback has to be called at some point: the connector's maxUserProperties blocks on it and
// otherwise returns only when its timeout ends.
void VUROzudoridi::maxUserPropertiesForOrigin(const std::string& origin,
                                              const std::shared_ptr<platform::DispatchQueue>& queue,
                                              std::function<void(std::int32_t)> callback) {
  MSRAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, queue, std::move(callback));
}

}  // namespace analytics
