// The app's bookkeeping row in memory: `MSRAppMetadata` (index and time span of the last bundle) and
// `MSRDailyCounts` (the per-day event counters). Plain values owned by their caller; the database reads
// and writes them (`MSRDatabase`). Counters wrap through unsigned 32-bit arithmetic, never signed
// overflow; the bundle index wraps from INT32_MAX to 0 (monitor 4001). Not thread-safe; the engine uses
// them on the worker queue.
#pragma once

#include <cstdint>
#include <memory>

namespace analytics {

class MSRAppMetadata {
 public:
  // nullptr for a negative index (monitor 4000).
  static std::shared_ptr<MSRAppMetadata> init(std::int32_t lastBundleIndex, double lastBundleStartTimestamp,
                                              double lastBundleEndTimestamp);
  std::int32_t lastBundleIndex() const { return lastBundleIndex_; }
  double lastBundleStartTimestamp() const { return lastBundleStartTimestamp_; }
  double lastBundleEndTimestamp() const { return lastBundleEndTimestamp_; }
  void setLastBundleStartTimestamp(double v) { lastBundleStartTimestamp_ = v; }
  void setLastBundleEndTimestamp(double v) { lastBundleEndTimestamp_ = v; }
  void incrementLastBundleIndex();

 private:
  MSRAppMetadata() = default;
  std::int32_t lastBundleIndex_ = 0;
  double lastBundleStartTimestamp_ = 0;
  double lastBundleEndTimestamp_ = 0;
};

class MSRDailyCounts {
 public:
  MSRDailyCounts(std::int32_t day, std::int32_t conversionsCount, std::int32_t allEventsCount,
                 std::int32_t publicEventsCount, std::int32_t errorEventsCount, std::int32_t realtimeCount)
      : day_(day),
        conversionsCount_(conversionsCount),
        allEventsCount_(allEventsCount),
        publicEventsCount_(publicEventsCount),
        errorEventsCount_(errorEventsCount),
        realtimeCount_(realtimeCount) {}

  std::int32_t day() const { return day_; }
  std::int32_t conversionsCount() const { return conversionsCount_; }
  std::int32_t allEventsCount() const { return allEventsCount_; }
  std::int32_t publicEventsCount() const { return publicEventsCount_; }
  std::int32_t errorEventsCount() const { return errorEventsCount_; }
  std::int32_t realtimeCount() const { return realtimeCount_; }

  // A new day restarts every counter in the same step; a conversion counts once whatever n is.
  void incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent, bool isConversion);
  void incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent, bool isConversion,
                                    std::int32_t effectiveEventCount);
  void incrementErrorEventsCountForCurrentDay(std::int32_t day);
  void incrementRealtimeCountsForCurrentDay(std::int32_t day);
  // Never below 0.
  void decrementAllEventsCount();
  void resetWithNewDay(std::int32_t day);

 private:
  std::int32_t day_;
  std::int32_t conversionsCount_;
  std::int32_t allEventsCount_;
  std::int32_t publicEventsCount_;
  std::int32_t errorEventsCount_;
  std::int32_t realtimeCount_;
};

}  // namespace analytics
