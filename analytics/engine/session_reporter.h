// `MSRSessionReporter`: measures how long the user is engaged with the foreground app and decides when a
// new session starts. It logs "_e" (engaged milliseconds in "_et", at most an hour per event), "_s"
// (session ID "_sid" and number "_sno") and "_ab" (app backgrounded) with origin "auto" through the
// installed `MSRAnalyticsHooks`, keeps the session number and last activity time in the persisted
// configuration, publishes "_sid"/"_sno" as internal user properties and runs the "Engagement timer" on
// the main queue, which posts "kMSRSessionReporterEngagementTimerDidFire" and reports engagement at
// least once per interval while the app stays active.
//
// Engagement is measured on uptime, session expiry on the wall clock (both from `uptime.h`). Remote
// settings are read from `MSRRemoteConfig::current()` at each use.
//
// Threads: entry points come from the main thread (application notifications, the timer) and from the
// screen-view reporter's queue (screen changes of "screen_view" events); the reporter's own fields are
// guarded by its mutex, which is never held while events are logged or the timer is touched. Refusals
// are monitor lines (33001, 33004-33008); nothing fails towards the caller.
#pragma once

#include <cstdint>
#include <memory>

#include "analytics/base/persisted_config.h"
#include "analytics/engine/screen.h"
#include "analytics/measurement/event.h"
#include "analytics/support/alarm.h"
#include "analytics/values/value.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSRSessionReporterEngagementTimerDidFire = "kMSRSessionReporterEngagementTimerDidFire";
inline constexpr const char* kMSRUserEngagementEventName = "_e";
inline constexpr const char* kMSRSessionStartEventName = "_s";
inline constexpr const char* kMSRAppBackgroundedEventName = "_ab";
inline constexpr const char* kMSRSessionIDKey = "_sid";
inline constexpr const char* kMSRSessionNumberKey = "_sno";
inline constexpr const char* kMSRFreerideKey = "_fr";
inline constexpr const char* kMSRAppInBackgroundKey = "_aib";
inline constexpr const char* kMSRAutoOrigin = "auto";
inline constexpr const char* kMSREngagementTimerName = "Engagement timer";

class MSRSessionReporter : public std::enable_shared_from_this<MSRSessionReporter> {
 public:
  // Timeout from the remote default, both start uptimes now, the timer made (not scheduled).
  static std::shared_ptr<MSRSessionReporter> initWithPersistedConfig(std::shared_ptr<MSRPersistedConfig> config);
  ~MSRSessionReporter();
  MSRSessionReporter(const MSRSessionReporter&) = delete;
  MSRSessionReporter& operator=(const MSRSessionReporter&) = delete;

  bool isReportingEnabled() const;
  // On while the app is active and the timer idle: the timer is scheduled. Off: the timer is cancelled.
  void setReportingEnabled(bool enabled);
  double timeoutSessionInterval() const;
  // Negative → 0 with 33001.
  void setTimeoutSessionInterval(double seconds);

  bool shouldStartNewSession();
  bool isSessionExpired();
  // False when expired; otherwise the activity time moves to now.
  bool extendSession();

  std::shared_ptr<MSRUserAttribute> sessionIDPropertyWithTimestamp(double timestamp);
  std::shared_ptr<MSRUserAttribute> sessionNumberProperty();

  void logSessionStartEvent();
  void logUserEngagementEvent();
  // The engaged milliseconds reported (0 when inactive or reporting is off).
  std::int64_t logEngagementEventAndReturnTimeWithScreen(const std::shared_ptr<MSRScreen>& screen, bool isRedundant);
  void logAppBackgroundEvent(std::int64_t milliseconds);

  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const std::shared_ptr<MSRScreen>& screen);
  void handleScreenDidChangeFromScreen(const std::shared_ptr<MSRScreen>& previous,
                                       const std::shared_ptr<MSRScreen>& next);

  void rescheduleUserEngagementTimer();
  // Seconds; negative → 0 with 33004.
  double incurredEngagementTime();
  // 0 unless efficient engagement reporting is on; then the free-ride milliseconds, restarting them.
  std::int64_t cutFreerideEngagementTimeMillis();
  void updatePropertiesForNewSessionStart();
  // Nil values clear the properties.
  void setSessionID(const platform::Value& sessionID, const platform::Value& sessionNumber);

  const std::shared_ptr<MSRAlarm>& userEngagementTimer() const { return userEngagementTimer_; }

 private:
  explicit MSRSessionReporter(std::shared_ptr<MSRPersistedConfig> config);

  // Constant after construction.
  const std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  const std::shared_ptr<MSRAlarm> userEngagementTimer_;

  mutable platform::Mutex mutex_;
  double engagementStartUptime_ PL_GUARDED_BY(mutex_) = 0;
  double freerideEngagementStartUptime_ PL_GUARDED_BY(mutex_) = 0;
  bool reportingEnabled_ PL_GUARDED_BY(mutex_) = false;
  double timeoutSessionInterval_ PL_GUARDED_BY(mutex_) = 0;
};

// The engine's session-start event: origin "auto", not public, "_s" at `timestamp` (previous 0) with
// "_sid" = the whole seconds, "_sno" = `sessionNumber` and "_aib" = 1 when in the background. Called on
// the measurement worker queue; touches no reporter state.
std::shared_ptr<MSREvent> MSRReportSessionStart(const platform::Value& sessionNumber, bool appInBackground,
                                                double timestamp);

}  // namespace analytics
