/*
 * Reads time through the current platform clock, so a substituted clock drives both functions;
 * only a SystemClock takes uptime from ProcessInfo.
 */
#include "analytics/engine/uptime.h"

#include "platform/dispatch/clock.h"
#include "platform/system/device.h"

namespace analytics {

double MSRCurrentUptime() {
  auto clock = platform::Clock::current();
  if (dynamic_cast<platform::SystemClock*>(clock.get())) return platform::ProcessInfo::systemUptime();
  return clock->monotonic();
}

double MSRCurrentClockTime() { return platform::Clock::current()->now(); }

}  // namespace analytics
