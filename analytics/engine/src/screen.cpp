/*
 * Turns a screen into event parameters, under one set of keys for the current screen and another
 * for the previous one. Both public functions share a builder, which validates the class and name
 * and logs problems for the current screen alone.
 */
#include "analytics/engine/screen.h"

#include "analytics/base/monitor.h"
#include "analytics/values/validator.h"

namespace analytics {

namespace {

constexpr const char* kEmptyClassMessage = "Screen class name is empty";
constexpr const char* kInvalidClassMessage = "Screen class name is invalid. Error code";

platform::Dictionary buildParameters(const std::shared_ptr<MSRScreen>& screen, const char* idKey, const char* classKey,
                                     const char* nameKey, bool withMessages) {
  platform::Dictionary parameters;
  // No screen gives an empty dictionary, not an error.
  if (!screen) return parameters;
  parameters.set(idKey, platform::Value(screen->instanceID()));
  const auto& className = screen->className();
  // This logs but does not return; an empty class still goes through the validator below.
  if (withMessages && (!className || className->empty())) {
    MSRMonitor::shared().logWithLevel(3, 31014, kEmptyClassMessage);
  }
  if (className) {
    std::int64_t failure = 0;
    if (!MSRDataTypeValidator::isValidScreenParameterValue(platform::Value(*className), &failure)) {
      if (withMessages) MSRMonitor::shared().logWithLevel(3, 31015, kInvalidClassMessage, platform::Value(failure));
      // An invalid class ends the build early, so the result holds the instance ID alone and the
      // name is not looked at.
      return parameters;
    }
    parameters.set(classKey, platform::Value(*className));
  }
  // An invalid name is left out without a log entry, whatever withMessages says.
  if (screen->name() && MSRDataTypeValidator::isValidScreenParameterValue(platform::Value(*screen->name()), nullptr)) {
    parameters.set(nameKey, platform::Value(*screen->name()));
  }
  return parameters;
}

}  // namespace

platform::Dictionary MSRScreenParameters(const std::shared_ptr<MSRScreen>& screen) {
  return buildParameters(screen, kMSRScreenInstanceIDKey, kMSRScreenClassKey, kMSRScreenNameKey, true);
}

platform::Dictionary MSRPreviousScreenParameters(const std::shared_ptr<MSRScreen>& screen) {
  return buildParameters(screen, kMSRPreviousScreenInstanceIDKey, kMSRPreviousScreenClassKey,
                         kMSRPreviousScreenNameKey, false);
}

}  // namespace analytics
