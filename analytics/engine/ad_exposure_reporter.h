// `MSRAdExposureReporter`: measures how long ad units are on screen. An advertising library marks a
// unit's start and end (`beginAdUnitExposure`, `endAdUnitExposure`); the reporter keeps one start time
// per unit (at most 100 units) and one for the time any ad is on screen, and logs "_xu" per unit (with
// "_ai") and "_xa" overall, both with "_xt" (milliseconds, only above 999) and the screen parameters of
// the screen the exposure happened on, origin "am", through the installed `MSRAnalyticsHooks`. Open
// exposures are cut at every screen change, engagement-timer tick and resign-active, and restart when
// the app becomes active again. Times are uptime seconds (`uptime.h`).
//
// Threads: begin and end may come from any thread; begin is queued, end and the state handlers run
// synchronously on the serial queue "MSRAdExposureReporter", which alone touches the unit tables. No
// block on that queue calls back into the screen-view reporter's queue. Refusals are monitor lines
// (1000-1011); nothing fails towards the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "analytics/engine/screen.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSRAdUnitExposureEventName = "_xu";
inline constexpr const char* kMSRAdExposureEventName = "_xa";
inline constexpr const char* kMSRAdUnitIDKey = "_ai";
inline constexpr const char* kMSRExposureTimeKey = "_xt";
inline constexpr const char* kMSRAdOrigin = "am";
inline constexpr const char* kMSRAdExposureReporterQueueName = "MSRAdExposureReporter";
inline constexpr std::size_t kMSRMaxTrackedAdUnits = 100;

class MSRAdExposureReporter : public std::enable_shared_from_this<MSRAdExposureReporter> {
 public:
  static std::shared_ptr<MSRAdExposureReporter> sharedInstance();
  // A fresh shared instance (the old one stops observing); for tests.
  static void resetSharedInstanceForTesting();
  ~MSRAdExposureReporter();
  MSRAdExposureReporter(const MSRAdExposureReporter&) = delete;
  MSRAdExposureReporter& operator=(const MSRAdExposureReporter&) = delete;

  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  void setReportingEnabled(bool enabled) { reportingEnabled_ = enabled; }

  void beginAdUnitExposure(const std::string& adUnitID);
  void endAdUnitExposure(const std::string& adUnitID);

  // From the screen-view reporter.
  void handleScreenDidChangeFromScreen(const std::shared_ptr<MSRScreen>& previous,
                                       const std::shared_ptr<MSRScreen>& next);
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const std::shared_ptr<MSRScreen>& screen);
  // The engagement timer's notification.
  void handleEngagementTimer();

  // Cuts every open exposure now with these screen parameters.
  void logExposureEventsWithScreenParameters(const platform::Dictionary& screenParameters);

 private:
  MSRAdExposureReporter();
  void logExposureEventsOnSerialQueue(double endTime, const platform::Dictionary& screenParameters);
  void logAdExposureEventOnSerialQueue(double endTime, const platform::Dictionary& screenParameters);
  void logAdUnitExposureEventOnSerialQueue(const std::string& adUnitID, double endTime,
                                           const platform::Dictionary& screenParameters);
  void updateStartTimesOnSerialQueue(double time);

  const std::shared_ptr<platform::DispatchQueue> queue_;
  // Touched only on queue_.
  std::map<std::string, std::int64_t> adUnitCounts_;
  std::map<std::string, double> adUnitStartTimes_;
  double adExposureStartTime_ = 0;
  std::atomic<bool> reportingEnabled_{true};
};

}  // namespace analytics
