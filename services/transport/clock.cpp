/*
 * Takes snapshots of the present moment and compares, hashes and archives them. A snapshot mixes
 * two sources: wall time comes from the injectable clock, the boot time straight from the system's
 * clocks, and the uptime is the difference between the two. Ordering looks at the boot time first
 * and at wall time only within one boot.
 */
#include "services/transport/clock.h"

#include <time.h>

#include <cmath>
#include <functional>

#include "platform/dispatch/clock.h"
#include "platform/foundation/format.h"

namespace services {
namespace {

// Writing and reading share these keys; changing one makes that field of existing archives
// unreadable.
constexpr const char* kTimeMillisKey = "TLMClockTimeMillis";
constexpr const char* kTimezoneOffsetKey = "TLMClockTimezoneOffsetSeconds";
constexpr const char* kBootTimeKey = "TLMClockKernelBootTime";
constexpr const char* kUptimeKey = "TLMClockUptime";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr int kMaxBootTimeReads = 16;

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kNanosPerSecond + t.tv_nsec; }

// Rounds down, so -0.5 becomes second -1, where a plain cast would give 0. Answers 0 when the
// local time can't be worked out.
std::int64_t timezoneOffsetAt(double secondsSince1970) {
  time_t seconds = static_cast<time_t>(std::floor(secondsSince1970));
  tm local{};
  if (!localtime_r(&seconds, &local)) return 0;
  return local.tm_gmtoff;
}

}  // namespace

// Wall time minus time since boot: 1000.4 s and 400.1 s give 600.3 s, returned as 600,000,000,000
// ns.
std::int64_t TLMClock::systemKernelBootTimeNanoseconds() {
  timespec real{};
  timespec sinceBoot{};
  if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return 0;
  // Whole seconds: the two readings are a few nanoseconds apart and the wall clock is slewed, so finer
  // values would make two snapshots of one boot look like two boots.
  double boot = static_cast<double>(nanoseconds(real) - nanoseconds(sinceBoot)) / kNanosPerSecond;
  return static_cast<std::int64_t>(std::llround(boot)) * kNanosPerSecond;
}

std::shared_ptr<TLMClock> TLMClock::snapshot() {
  auto clock = platform::Clock::current();
  std::int64_t boot = systemKernelBootTimeNanoseconds();
  double now = clock->now();
  // Accepts a time only when the boot time read before and after it agrees, so a wall clock set in
  // between can't pair values from two settings. The limit ends the loop if the boot time keeps
  // moving; the last pair is then used.
  for (int i = 0; i < kMaxBootTimeReads; ++i) {
    now = clock->now();
    std::int64_t again = systemKernelBootTimeNanoseconds();
    if (again == boot) break;
    boot = again;
  }
  std::int64_t nowNanos = static_cast<std::int64_t>(now * kNanosPerSecond);
  // An unknown boot time gives uptime 0 instead of the whole time since 1970. An injected time
  // before the boot gives a negative uptime.
  std::int64_t uptime = boot ? nowNanos - boot : 0;
  return std::make_shared<TLMClock>(static_cast<std::int64_t>(now * 1000), timezoneOffsetAt(now), boot, uptime);
}

// Moves only the wall time: 5000 ms asked for at 20000 gives 25000. Boot time stays that of now,
// so the result still compares as the same boot.
std::shared_ptr<TLMClock> TLMClock::clockSnapshotInTheFuture(std::uint64_t millisInTheFuture) {
  auto now = snapshot();
  return std::make_shared<TLMClock>(now->timeMillis_ + static_cast<std::int64_t>(millisInTheFuture),
                                    now->timezoneOffsetSeconds_, now->kernelBootTimeNanoseconds_,
                                    now->uptimeNanoseconds_);
}

bool TLMClock::isAfter(const TLMClock& other) const {
  if (kernelBootTimeNanoseconds_ != other.kernelBootTimeNanoseconds_) {
    return other.kernelBootTimeNanoseconds_ < kernelBootTimeNanoseconds_;
  }
  return timeMillis_ + timezoneOffsetSeconds_ > other.timeMillis_ + other.timezoneOffsetSeconds_;
}

std::size_t TLMClock::hash() const {
  std::hash<std::int64_t> h;
  return h(timeMillis_) ^ h(timezoneOffsetSeconds_) ^ h(kernelBootTimeNanoseconds_) ^ h(uptimeNanoseconds_);
}

void TLMClock::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeInt64(timeMillis_, kTimeMillisKey);
  coder.encodeInt64(timezoneOffsetSeconds_, kTimezoneOffsetKey);
  coder.encodeInt64(kernelBootTimeNanoseconds_, kBootTimeKey);
  coder.encodeInt64(uptimeNanoseconds_, kUptimeKey);
}

std::shared_ptr<platform::SecureCoding> TLMClock::initWithCoder(platform::KeyedUnarchiver& coder) {
  return std::make_shared<TLMClock>(coder.decodeInt64ForKey(kTimeMillisKey), coder.decodeInt64ForKey(kTimezoneOffsetKey),
                                    coder.decodeInt64ForKey(kBootTimeKey), coder.decodeInt64ForKey(kUptimeKey));
}

std::string TLMClock::description() const {
  return platform::format("<TLMClock time %lld ms, zone %lld s, boot %lld ns, uptime %lld ns>",
                          static_cast<long long>(timeMillis_), static_cast<long long>(timezoneOffsetSeconds_),
                          static_cast<long long>(kernelBootTimeNanoseconds_), static_cast<long long>(uptimeNanoseconds_));
}

}  // namespace services
