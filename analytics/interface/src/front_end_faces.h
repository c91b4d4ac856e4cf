// The faces the front end lends the layers below it: the analytics hooks (internal events and user
// properties from the engine's reporters, interface presence, consent signals, the load time) and the
// engine's stored marks kept in the front end's settings suite. Installed by the start sequence before
// anything else runs; installing again is harmless. Any thread.
#pragma once

#include <memory>

#include "analytics/base/hooks.h"
#include "analytics/engine/measurement.h"

namespace analytics {

class MSRFrontEndHooks final : public MSRAnalyticsHooks {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name, const platform::Dictionary& parameters,
                        std::optional<double> timestamp) override;
  void setInternalUserProperty(const std::string& name, const platform::Value& value,
                               const std::string& origin) override;
  bool isAnalyticsInterfacePresent() const override;
  std::string consentSignals() const override;
  bool isAnalyticsStorageDenied() const override;
  double loadTimestamp() const override;
};

// The engine's marks read from and written to "MSRAnalyticsSuiteName" through `MSRAnalytics`.
class MSRSuiteFrontEnd final : public MSRMeasurementFrontEnd {
 public:
  platform::Value deferredAnalyticsCollection() override;
  void setDeferredAnalyticsCollection(const platform::Value& value) override;
  bool needFirstOpenAfterReset() override;
  void removeNeedFirstOpenAfterReset() override;
  std::optional<platform::Dictionary> consentSettings1PStart() override;
  void removeConsentSettings1PStart() override;
  platform::Value deferredResetOnDeniedConsent() override;
  void removeDeferredResetOnDeniedConsent() override;
  std::int64_t resetRetryCount() override;
  void setResetRetryCount(std::int64_t count) override;
  std::optional<std::string> appInstanceIDAfterReset() override;
  void setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) override;
  std::optional<platform::Dictionary> consentSettings3P() override;
  void clearConsent() override;
  void persistConsentSettings(const platform::Dictionary& settings, std::int64_t source) override;
  double loadTimestamp() override;
  void notifyEventListeners(const std::shared_ptr<MSREvent>& event) override;
};

// Installs both faces (the hooks first) and runs the engine's class-load step once per process.
void MSRInstallFrontEndFaces();

}  // namespace analytics
