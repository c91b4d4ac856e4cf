/*
 * Computes when the next upload is due and how an alarm should be set for it, purely from the
 * values passed in. MSRNextUploadingTime yields a time, or 0 for no upload, and MSRDecideAlarm
 * turns a nonzero time into a delay.
 */
#include "analytics/engine/upload_schedule.h"

#include <algorithm>
#include <cmath>

namespace analytics {

double MSRNextUploadingTime(const MSRUploadTimingInputs& in) {
  const double latest = in.latestDataTimestamp;
  if (std::fabs(latest) < kMSRScheduleEpsilon) return 0;
  const bool realtime = in.debugMode || in.realtime;
  const double interval = realtime ? in.realtimeUploadInterval : in.uploadInterval;
  const double now = in.now;
  const double success = in.lastSuccessfulUpload;
  const double failure = in.lastFailedUpload;
  // The newest data time, never in the future.
  const double dataTime = now - std::fabs(latest - now);

  double base = std::fabs(now - success) < interval ? success + interval : dataTime + in.initialUploadDelay;
  if (failure >= dataTime) {
    // An upload failed after the newest data: the retry times double from the base.
    double step = in.retryTime;
    // With base 100, step 10 and failure at 125, the candidates are 110 and 130, and 130 is
    // returned. Once the retries run out, the result is 0.
    for (std::int32_t k = 0; k < in.retryCount; ++k) {
      base += step;
      if (base > failure) return base;
      step *= 2;
    }
    return 0;
  }
  if (in.debugMode) return std::min(base, dataTime + in.debugUploadInterval);
  return base;
}

MSRAlarmDecision MSRDecideAlarm(double uploadTime, double now, double lastBackoff, double backoffPeriod,
                                double existingFireTime) {
  MSRAlarmDecision decision;
  double t = uploadTime;
  if (std::fabs(lastBackoff) > kMSRScheduleEpsilon && now - lastBackoff < backoffPeriod) {
    t = std::max(t, lastBackoff + backoffPeriod);
  }
  decision.uploadTime = t;
  // An alarm firing no later than t is kept, so repeated scheduling does not postpone it.
  if (existingFireTime != 0 && existingFireTime <= t) {
    decision.keepExistingAlarm = true;
    decision.delay = existingFireTime - now;
    return decision;
  }
  double delay = t - now;
  if (std::fabs(delay) < kMSRScheduleEpsilon) delay = 0.001;
  decision.delay = delay;
  return decision;
}

}  // namespace analytics
