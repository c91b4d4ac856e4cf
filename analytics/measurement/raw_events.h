// The measurement database's raw events and their metadata: every stored event is one row of
// "raw_events" (name and time in columns, the Event message without its name in "data", the metadata
// fingerprint, the real-time flag); the metadata-only bundle shared by many events is one row of
// "raw_events_metadata" keyed by the fingerprint (MD5 bytes 8-15, big-endian, as a signed int64).
// Reads are bounded (1000 events per call, an optional filter that ends the read early); the table is
// kept under `maxEventsStored` and stale rows (in either direction from now on the injectable clock)
// are swept.
//
// These are operations of `MSRDatabase`, written as free functions over it. Worker queue only (the
// database has no lock). Failures: false / nullptr / nullopt with an error in the measurement domain;
// nothing is logged here. A number answer that is nullopt with the error untouched means "NULL": an
// empty table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/database/database.h"
#include "analytics/measurement/event.h"
#include "analytics/values/value.h"

namespace analytics {

inline constexpr std::int64_t kMSRRawEventsReadLimit = 1000;

// Metadata.
[[nodiscard]] bool insertIfNotExistsRawEventMetadata(MSRDatabase& database, const MSRPBMeasurementBundle& metadata,
                                                     platform::Error* error);
std::shared_ptr<MSRPBMeasurementBundle> queryRawEventsMetadataWithFingerprint(MSRDatabase& database,
                                                                             std::int64_t fingerprint,
                                                                             platform::Error* error);
[[nodiscard]] bool deleteRawEventMetadataWithMetadataFingerprint(MSRDatabase& database, std::int64_t fingerprint,
                                                                 platform::Error* error);
[[nodiscard]] bool deleteUnusedRawEventsMetadata(MSRDatabase& database, platform::Error* error);

// Raw events.
[[nodiscard]] bool insertRawEvent(MSRDatabase& database, const std::shared_ptr<MSREvent>& event,
                                  std::int64_t metadataFingerprint, bool isRealtime, platform::Error* error);
std::optional<bool> isRawEventsTableEmpty(MSRDatabase& database, platform::Error* error);
std::optional<bool> containsRealtimeRawEventsWithError(MSRDatabase& database, platform::Error* error);
std::optional<bool> containsRawEventWithMetadataFingerprint(MSRDatabase& database, std::int64_t fingerprint,
                                                            platform::Error* error);
std::optional<double> queryLatestRawEventTime(MSRDatabase& database, platform::Error* error);
// The fingerprint of the oldest stored event.
std::optional<std::int64_t> nextMetadataFingerprintToProcess(MSRDatabase& database, platform::Error* error);

// Receives the 0-based row index and the row; the first false ends the read (that row is not kept).
using MSRRawEventFilter = std::function<bool(std::int64_t index, const MSRRecord& row)>;
// Up to 1000 events of the fingerprint in rowid order; rows that do not convert are dropped; nullopt
// when rows were kept but none converted. An empty filter keeps every row.
std::optional<std::vector<std::shared_ptr<MSRRawEventData>>> rawEventsWithMetadataFingerprint(
    MSRDatabase& database, std::int64_t fingerprint, platform::Error* error, const MSRRawEventFilter& filter);
std::shared_ptr<MSRRawEventData> rawEventDataFromDictionary(const MSRRecord* row, platform::Error* error);

[[nodiscard]] bool deleteRawEventsWithMaxRowID(MSRDatabase& database, std::int64_t maxRowID, platform::Error* error);
// Keeps the `maxEventsStored` − 1 newest rows (room for the event about to be written); the number deleted.
std::optional<std::int64_t> deleteRawEventsOverAbsoluteLimit(MSRDatabase& database, platform::Error* error);
[[nodiscard]] bool deleteStaleRawEventsDataOlderThanMaxAge(MSRDatabase& database, double maxAge,
                                                           platform::Error* error);

}  // namespace analytics
