// When the next measurement upload should run: the upload time from the newest queued data, the
// last success and failure and the retry schedule, and the alarm decision that adds the server's
// back-off and keeps an alarm that already fires early enough. Pure functions over values the engine
// reads from its store, persisted configuration and remote configuration; any thread; nothing fails.
#pragma once

#include <cstdint>

namespace analytics {

// The double epsilon the schedule treats as "no time".
inline constexpr double kMSRScheduleEpsilon = 2.220446049250313e-16;

struct MSRUploadTimingInputs {
  double now = 0;
  double latestDataTimestamp = 0;  // max(newest bundle, newest raw event); 0 when none
  bool realtime = false;           // a real-time bundle or raw event is queued
  bool debugMode = false;
  double lastSuccessfulUpload = 0;
  double lastFailedUpload = 0;
  double uploadInterval = 3600;
  double realtimeUploadInterval = 10;
  double debugUploadInterval = 1;
  double initialUploadDelay = 15;
  double retryTime = 1800;
  std::int32_t retryCount = 6;
};

// Seconds since 1970 of the next upload; 0 for none (no data, or every retry after the newest data
// already failed).
double MSRNextUploadingTime(const MSRUploadTimingInputs& in);

// What `updateSchedule` does with the alarm once it has an upload time.
struct MSRAlarmDecision {
  bool keepExistingAlarm = false;  // an alarm already fires at or before the upload time
  double uploadTime = 0;           // after the back-off
  double delay = 0;                // seconds from now to set the alarm for (never 0)
};

// `existingFireTime` 0 means no alarm is set. A back-off stored at `lastBackoff` pushes the upload to
// lastBackoff + backoffPeriod while that period has not passed.
MSRAlarmDecision MSRDecideAlarm(double uploadTime, double now, double lastBackoff, double backoffPeriod,
                                double existingFireTime);

}  // namespace analytics
