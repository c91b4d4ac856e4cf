// The two times the screen, engagement and ad-exposure reporters measure with: uptime (seconds since
// boot, suspended time included) for engagement and exposure lengths, and clock time (seconds since
// 1970) for session expiry. Both come from the current `platform::Clock`: with the system clock, uptime
// is the kernel's boot-time clock; with another clock (a test's manual clock) its monotonic time. Any
// thread.
#pragma once

namespace analytics {

double MSRCurrentUptime();
double MSRCurrentClockTime();

}  // namespace analytics
