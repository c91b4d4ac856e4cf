// What this layer needs from the analytics front end, which sits above it: the front end installs its
// implementation of `MSRAnalyticsHooks` at start; until then (and in tests that install none) the
// defaults answer "nothing happened": no event logged, no interface, "" for consent signals, storage
// not denied, load time 0. `MSRPEvent` is the plain event the event-editing runtime shares with the
// engine. Installation and reads are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace analytics {

struct MSRPEvent {
  std::string name;
  double timestamp = 0;             // seconds since 1970
  platform::Dictionary parameters;  // plain values
};

class MSRAnalyticsHooks {
 public:
  virtual ~MSRAnalyticsHooks() = default;
  virtual void logInternalEvent(const std::string& origin, const std::string& name,
                                const platform::Dictionary& parameters, std::optional<double> timestamp) {
    (void)origin, (void)name, (void)parameters, (void)timestamp;
  }
  // A nil value clears the property.
  virtual void setInternalUserProperty(const std::string& name, const platform::Value& value,
                                       const std::string& origin) {
    (void)name, (void)value, (void)origin;
  }
  virtual bool isAnalyticsInterfacePresent() const { return false; }
  virtual std::string consentSignals() const { return ""; }
  virtual bool isAnalyticsStorageDenied() const { return false; }
  virtual double loadTimestamp() const { return 0; }

  // The installed hooks, or the do-nothing defaults; nullptr restores the defaults.
  static std::shared_ptr<MSRAnalyticsHooks> current();
  static void install(std::shared_ptr<MSRAnalyticsHooks> hooks);
};

}  // namespace analytics
