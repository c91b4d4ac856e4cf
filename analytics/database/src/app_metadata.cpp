/*
 * Keeps the bundle index with its timestamps, and the per-day event counters, as plain in-memory
 * values; nothing here writes them to storage. The counters' increment methods share one rule: a
 * day equal to day_ adds to the running totals, while a different day, earlier or later, restarts
 * them all from just the new event.
 */
#include "analytics/database/app_metadata.h"

#include <cstdint>
#include <limits>

#include "analytics/base/monitor.h"

namespace analytics {
namespace {

constexpr const char* kNegativeIndex = "Failed to create app metadata object. Received negative last bundle index.";
constexpr const char* kIndexOverflow = "Bundle index overflow. Bundle index reset to 0.";

// 32-bit counter arithmetic that wraps instead of overflowing.
std::int32_t add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

std::shared_ptr<MSRAppMetadata> MSRAppMetadata::init(std::int32_t lastBundleIndex, double lastBundleStartTimestamp,
                                                     double lastBundleEndTimestamp) {
  if (lastBundleIndex < 0) {
    MSRMonitor::shared().logWithLevel(2, 4000, kNegativeIndex);
    return nullptr;
  }
  std::shared_ptr<MSRAppMetadata> m(new MSRAppMetadata());
  m->lastBundleIndex_ = lastBundleIndex;
  m->lastBundleStartTimestamp_ = lastBundleStartTimestamp;
  m->lastBundleEndTimestamp_ = lastBundleEndTimestamp;
  return m;
}

void MSRAppMetadata::incrementLastBundleIndex() {
  lastBundleIndex_ = lastBundleIndex_ == std::numeric_limits<std::int32_t>::max() ? 0 : lastBundleIndex_ + 1;
  // With a starting index of 0 or more, adding 1 cannot give 0, so 0 here means the index stood at
  // 2147483647 and has just been reset.
  if (lastBundleIndex_ == 0) MSRMonitor::shared().logWithLevel(5, 4001, kIndexOverflow);
}

void MSRDailyCounts::incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent, bool isConversion) {
  incrementCountsForCurrentDay(day, isPublicEvent, isConversion, 1);
}

// Events grow by n but conversions by at most 1 per call: with n = 3, a public conversion on the
// current day adds 3 to all events, 3 to public events and 1 to conversions.
void MSRDailyCounts::incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent, bool isConversion,
                                                  std::int32_t n) {
  if (day == day_) {
    conversionsCount_ = add(conversionsCount_, isConversion ? 1 : 0);
    allEventsCount_ = add(allEventsCount_, n);
    publicEventsCount_ = add(publicEventsCount_, isPublicEvent ? n : 0);
    return;
  }
  day_ = day;
  conversionsCount_ = isConversion ? 1 : 0;
  allEventsCount_ = n;
  publicEventsCount_ = isPublicEvent ? n : 0;
  errorEventsCount_ = 0;
  realtimeCount_ = 0;
}

// An error event is counted among all events as well, so both totals move together; the public
// count stays as it is unless the day changes.
void MSRDailyCounts::incrementErrorEventsCountForCurrentDay(std::int32_t day) {
  if (day == day_) {
    allEventsCount_ = add(allEventsCount_, 1);
    errorEventsCount_ = add(errorEventsCount_, 1);
    return;
  }
  day_ = day;
  conversionsCount_ = 0;
  allEventsCount_ = 1;
  publicEventsCount_ = 0;
  errorEventsCount_ = 1;
  realtimeCount_ = 0;
}

void MSRDailyCounts::incrementRealtimeCountsForCurrentDay(std::int32_t day) {
  if (day == day_) {
    realtimeCount_ = add(realtimeCount_, 1);
    return;
  }
  day_ = day;
  conversionsCount_ = allEventsCount_ = publicEventsCount_ = errorEventsCount_ = 0;
  realtimeCount_ = 1;
}

// Takes no day, so it lowers the total of whichever day is held, and stops at 0.
void MSRDailyCounts::decrementAllEventsCount() { allEventsCount_ = allEventsCount_ > 0 ? allEventsCount_ - 1 : 0; }

void MSRDailyCounts::resetWithNewDay(std::int32_t day) {
  day_ = day;
  conversionsCount_ = allEventsCount_ = publicEventsCount_ = errorEventsCount_ = realtimeCount_ = 0;
}

}  // namespace analytics
