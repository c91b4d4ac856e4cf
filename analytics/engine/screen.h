// `MSRScreen`: one screen the user looked at (name, class, instance ID), with the two flags that say
// where it came from (named by the app, or from a "screen_view" event) and the event's time. Screens
// are compared by identity: the reporter asks "is this the same screen object", not "equal texts".
// A copy keeps name, class and instance ID only. The parameter builders turn a screen into the
// "_sn"/"_sc"/"_si" (or previous "_pn"/"_pc"/"_pi") parameters of events. Screens are immutable apart
// from the flags and the timestamp, which are set before the screen is shared; any thread may read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSRScreenViewEventName = "_vs";
inline constexpr const char* kMSRScreenNameKey = "_sn";
inline constexpr const char* kMSRScreenClassKey = "_sc";
inline constexpr const char* kMSRScreenInstanceIDKey = "_si";
inline constexpr const char* kMSRPreviousScreenNameKey = "_pn";
inline constexpr const char* kMSRPreviousScreenClassKey = "_pc";
inline constexpr const char* kMSRPreviousScreenInstanceIDKey = "_pi";
inline constexpr const char* kMSREngagementTimeKey = "_et";
inline constexpr const char* kMSRManualScreenTrackingKey = "_mst";
inline constexpr std::size_t kMSRScreenValueMaxLength = 100;

class MSRScreen {
 public:
  MSRScreen(std::optional<std::string> name, std::optional<std::string> className, std::int64_t instanceID)
      : name_(std::move(name)), className_(std::move(className)), instanceID_(instanceID) {}

  static std::shared_ptr<MSRScreen> initWithName(std::optional<std::string> name, std::optional<std::string> className,
                                                 std::int64_t instanceID) {
    return std::make_shared<MSRScreen>(std::move(name), std::move(className), instanceID);
  }
  // Name, class and instance ID; flags cleared, timestamp 0.
  std::shared_ptr<MSRScreen> copy() const { return initWithName(name_, className_, instanceID_); }

  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& className() const { return className_; }
  std::int64_t instanceID() const { return instanceID_; }
  bool isManuallySet() const { return isManuallySet_; }
  void setManuallySet(bool v) { isManuallySet_ = v; }
  bool isManuallyTracked() const { return isManuallyTracked_; }
  void setManuallyTracked(bool v) { isManuallyTracked_ = v; }
  double eventTimestamp() const { return eventTimestamp_; }
  void setEventTimestamp(double v) { eventTimestamp_ = v; }

 private:
  bool isManuallySet_ = false;
  bool isManuallyTracked_ = false;
  std::optional<std::string> name_;
  std::optional<std::string> className_;
  std::int64_t instanceID_ = 0;
  double eventTimestamp_ = 0;
};

// "_si" always; an empty or missing class logs 31014, an invalid one 31015 with the validator's code and
// ends there; a valid class gives "_sc", then a valid name "_sn". Nothing for a null screen.
platform::Dictionary MSRScreenParameters(const std::shared_ptr<MSRScreen>& screen);
// "_pi" always, "_pc" for a non-empty valid class, "_pn" for a valid name; no monitor lines of its own.
platform::Dictionary MSRPreviousScreenParameters(const std::shared_ptr<MSRScreen>& screen);

}  // namespace analytics
