/*
 * Lets lower layers reach the front end without depending on it: two stateless adapters override
 * the hook and engine interfaces and pass each call to MSRAnalytics, the consent settings or the
 * class registry. Nothing is cached, so each answer reflects the moment of the call.
 * MSRInstallFrontEndFaces puts both in place before it runs the engine's own install step.
 */
#include "analytics/interface/src/front_end_faces.h"

#include <mutex>

#include "analytics/interface/analytics.h"
#include "analytics/support/consent_settings.h"
#include "platform/runtime/class_registry.h"

namespace analytics {
namespace {
constexpr const char* kInterfaceClassName = "VUROzudoridi";
}  // namespace

void MSRFrontEndHooks::logInternalEvent(const std::string& origin, const std::string& name,
                                        const platform::Dictionary& parameters, std::optional<double> timestamp) {
  // Tests whether a time was given, not its value, so a timestamp of 0 is still passed on
  // explicitly. Without one, the overload that takes no time is used.
  if (timestamp) {
    MSRAnalytics::logInternalEventWithOrigin(origin, name, *timestamp, parameters);
  } else {
    MSRAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  }
}

void MSRFrontEndHooks::setInternalUserProperty(const std::string& name, const platform::Value& value,
                                               const std::string& origin) {
  // The argument order changes here: the hook takes name, value, origin, while the front end takes
  // value, name, origin.
  MSRAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

bool MSRFrontEndHooks::isAnalyticsInterfacePresent() const {
  // Looked up by name on each call, so the answer can turn from false to true once the class has
  // been registered.
  return platform::ClassRegistry::shared().exists(kInterfaceClassName);
}

std::string MSRFrontEndHooks::consentSignals() const {
  // Absent signals become an empty string, so a caller cannot tell the two apart.
  return MSRConsentSettingsUtil::consentSignals().value_or("");
}

bool MSRFrontEndHooks::isAnalyticsStorageDenied() const { return MSRConsentSettingsUtil::isAnalyticsStorageDenied(); }

double MSRFrontEndHooks::loadTimestamp() const { return MSRAnalytics::loadTimestamp(); }

platform::Value MSRSuiteFrontEnd::deferredAnalyticsCollection() { return MSRAnalytics::deferredAnalyticsCollection(); }
void MSRSuiteFrontEnd::setDeferredAnalyticsCollection(const platform::Value& value) {
  MSRAnalytics::setDeferredAnalyticsCollection(value);
}
bool MSRSuiteFrontEnd::needFirstOpenAfterReset() { return MSRAnalytics::needFirstOpenAfterReset(); }
void MSRSuiteFrontEnd::removeNeedFirstOpenAfterReset() { MSRAnalytics::removeNeedFirstOpenAfterReset(); }
std::optional<platform::Dictionary> MSRSuiteFrontEnd::consentSettings1PStart() {
  return MSRAnalytics::consentSettings1PStart();
}
void MSRSuiteFrontEnd::removeConsentSettings1PStart() { MSRAnalytics::removeStartUpConsentSettings(); }
platform::Value MSRSuiteFrontEnd::deferredResetOnDeniedConsent() { return MSRAnalytics::deferredResetOnDeniedConsent(); }
void MSRSuiteFrontEnd::removeDeferredResetOnDeniedConsent() { MSRAnalytics::removeDeferredResetOnDeniedConsent(); }
std::int64_t MSRSuiteFrontEnd::resetRetryCount() { return MSRAnalytics::resetRetryCount(); }
void MSRSuiteFrontEnd::setResetRetryCount(std::int64_t count) { MSRAnalytics::setResetRetryCount(count); }
std::optional<std::string> MSRSuiteFrontEnd::appInstanceIDAfterReset() { return MSRAnalytics::appInstanceIDAfterReset(); }
void MSRSuiteFrontEnd::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  MSRAnalytics::setAppInstanceIDAfterReset(appInstanceID);
}
std::optional<platform::Dictionary> MSRSuiteFrontEnd::consentSettings3P() { return MSRAnalytics::consentSettings3P(); }
void MSRSuiteFrontEnd::clearConsent() { MSRAnalytics::clearConsent(); }
void MSRSuiteFrontEnd::persistConsentSettings(const platform::Dictionary& settings, std::int64_t source) {
  MSRAnalytics::persistConsentSettings(settings, source);
}
double MSRSuiteFrontEnd::loadTimestamp() { return MSRAnalytics::loadTimestamp(); }
void MSRSuiteFrontEnd::notifyEventListeners(const std::shared_ptr<MSREvent>& event) {
  MSRAnalytics::notifyEventListeners(event);
}

void MSRInstallFrontEndFaces() {
  MSRAnalyticsHooks::install(std::make_shared<MSRFrontEndHooks>());
  MSRMeasurement::setDefaultFrontEnd(std::make_shared<MSRSuiteFrontEnd>());
  // Only the engine step is limited to one run. A repeated call hands over two fresh adapters,
  // which is harmless because they have no fields, and skips the install. Threads that arrive
  // during the first run wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { MSRMeasurement::install(); });
}

}  // namespace analytics
