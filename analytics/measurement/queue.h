// The upload queue: finished bundles wait in table "queue", gzip-compressed, with their end time, the
// real-time flag and the number of failed uploads, until an upload succeeds. Reads inflate and decode
// and write the retry count back into the bundle (field ID 35); the selection takes the oldest bundles
// within a count and an uncompressed-size budget; the age-based clean-up (at most once per interval on
// the injectable clock) also sweeps stale raw events.
//
// Operations of `MSRDatabase`, written as free functions over it. Worker queue only. Failures: false /
// nullopt with an error in the measurement domain; monitor lines 12016, 12018, 12054 only. A row that
// does not decode never blocks the head of the queue: the selection skips it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/database/database.h"
#include "analytics/messages/message.h"

namespace analytics {

// MeasurementBundle field IDs used here.
inline constexpr int kMSRPBBundleEndTimestamp = 5, kMSRPBBundleAppID = 14, kMSRPBBundleRetryCount = 35;
inline constexpr std::int64_t kMSRMaxRetryCount = 2147483647;

// A queued bundle and its row.
struct MSRQueuedBundle {
  std::shared_ptr<MSRPBMeasurementBundle> bundle;
  std::int64_t rowID = 0;
};

std::optional<bool> isQueuedBundleTableEmpty(MSRDatabase& database, platform::Error* error);
std::optional<bool> containsRealtimeBundlesWithError(MSRDatabase& database, platform::Error* error);
std::optional<double> queryLatestBundleTime(MSRDatabase& database, platform::Error* error);

// Refuses an empty encoding, an empty app ID or an end time below 1 ms before anything is written.
[[nodiscard]] bool insertBundle(MSRDatabase& database, const MSRPBMeasurementBundle& bundle, bool isRealtime,
                                platform::Error* error);
// Oldest end time first; the first decoded bundle is always taken, the selection stops at the first
// that does not fit the uncompressed budget.
std::optional<std::vector<MSRQueuedBundle>> queryBundlesWithCountLimit(MSRDatabase& database, std::int64_t countLimit,
                                                                       std::int64_t sizeLimit, platform::Error* error);
std::optional<std::vector<MSRQueuedBundle>> queryBundlesWithRowIDs(MSRDatabase& database,
                                                                   const std::vector<std::int64_t>& rowIDs,
                                                                   platform::Error* error);
[[nodiscard]] bool deleteBundlesWithRowIDs(MSRDatabase& database, const std::vector<std::int64_t>& rowIDs,
                                           platform::Error* error);
// +1 up to the ceiling; logs 12054 when some bundle already holds it.
[[nodiscard]] bool incrementRetryCounterForBundlesWithIDs(MSRDatabase& database,
                                                          const std::vector<std::int64_t>& rowIDs,
                                                          platform::Error* error);
// true when the clean-up ran, false when it was not due, nullopt on failure.
std::optional<bool> maybeDeleteStaleData(MSRDatabase& database, platform::Error* error);
[[nodiscard]] bool deleteStaleBundlesOlderThanMaxAge(MSRDatabase& database, double maxAge, platform::Error* error);

// "rowid IN (?,?,…)"; empty → code 3.
std::optional<std::string> MSRRowIDCondition(const std::vector<std::int64_t>& rowIDs, platform::Error* error);
// A queue row back as a bundle; nullopt with the reason, or without an error when the row has no rowid.
std::optional<MSRQueuedBundle> MSRQueuedBundleFromRow(const MSRRecord* row, platform::Error* error);

}  // namespace analytics
