/*
 * Keeps measurement bundles in a SQLite queue table as gzip-compressed messages and hands them
 * back for upload. insertBundle validates a bundle, lets maybeDeleteStaleData clear old rows, then
 * compresses and upserts it. Both query functions rebuild bundles through MSRQueuedBundleFromRow,
 * and the row IDs they return are what the delete and retry functions take. Bundles carry their
 * end time in milliseconds, while the table and the clock comparisons use seconds.
 */
#include "analytics/measurement/queue.h"

#include <cmath>

#include "analytics/base/errors.h"
#include "analytics/base/monitor.h"
#include "analytics/config/remote_config.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/messages/accessors.h"
#include "foundation/utilities/gzip.h"
#include "platform/dispatch/clock.h"

using utilities::utl_dataByGzippingData;
using utilities::utl_dataByInflatingGzippedData;

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

constexpr const char* kDataColumn = "data";
constexpr const char* kEndColumn = "bundle_end_timestamp";
constexpr const char* kRealtimeColumn = "is_realtime";
constexpr const char* kRetryColumn = "retry_count";
constexpr const char* kRowIDColumn = "rowid";

constexpr const char* kIsEmptyQuery = "SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)";
constexpr const char* kContainsRealtimeQuery = "SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)";
constexpr const char* kLatestQuery = "SELECT MAX(bundle_end_timestamp) FROM queue";
// Oldest bundles come first, so when a limit cuts the batch short, the newer ones wait.
constexpr const char* kSelectQuery =
    "SELECT rowid, data, retry_count FROM queue ORDER BY bundle_end_timestamp ASC LIMIT ?";
constexpr const char* kSelectByIDsQuery = "SELECT rowid, data, retry_count FROM queue WHERE ";
constexpr const char* kAtCeilingQuery = "SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)";
// Appended after a row ID condition, so its value has to be bound after the IDs.
constexpr const char* kBelowCeiling = " AND retry_count < ?";
// The distance is absolute, so timestamps too far in the future count as stale too. With now at
// 1000 and a limit of 100, rows at 850 and 1150 match, while one at exactly 900 stays. The casts
// make the comparison numeric.
constexpr const char* kStaleCondition = "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)";

constexpr const char* kNilBundle = "Failed to insert nil bundle";
constexpr const char* kNoAppID = "Failed to insert bundle without App ID";
constexpr const char* kNoTimestamp = "Failed to insert bundle without valid timestamp";
constexpr const char* kOutsideSpan = "Storing bundle outside of the max uploading time span";
constexpr const char* kCompressFailed = "Failed to compress bundle";
constexpr const char* kSaving = "Saving bundle. size (bytes)";
constexpr const char* kEmptyRow = "Cannot process empty rowData";
constexpr const char* kEmptyData = "Cannot decompress an empty bundle data";
constexpr const char* kParseFailed = "Unable to parse bundle from decompressed data";
constexpr const char* kEmptyIDs = "Received empty row IDs to process";
constexpr const char* kIncrementFailed = "Failed to increment retry counter";
constexpr const char* kRetriesAtLimit = "The number of upload retries exceeds the limit. Will remain unchanged.";
constexpr const char* kNegativeAge = "Cannot delete stale bundles after negative time period";

// Supplies the values for the placeholders of MSRRowIDCondition; both must be given the same list
// so that the counts agree.
platform::Array idValues(const std::vector<std::int64_t>& ids) {
  platform::Array out;
  for (std::int64_t id : ids) out.push_back(Value(static_cast<long long>(id)));
  return out;
}

// Keeps a failed query (nullopt) apart from an answer of no (false).
std::optional<bool> flag(MSRDatabase& database, const char* query, const platform::Array& values, Error* error) {
  auto n = database.sqliteStore()->numberForQuery(query, values, error);
  if (!n) return std::nullopt;
  return n->longLongValue() != 0;
}

bool isNull(const MSRRecord& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() || it->second.isNil() || it->second.isNullObject();
}

}  // namespace

// Produces placeholders only, one per ID: three IDs give "rowid IN (?,?,?)". An empty list is
// refused, so callers stop before running a statement that selects nothing.
std::optional<std::string> MSRRowIDCondition(const std::vector<std::int64_t>& rowIDs, Error* error) {
  // Row IDs are typed here, so the "not a number" refusal cannot arise.
  if (rowIDs.empty()) {
    MSRSetOutError(error, 3, kEmptyIDs);
    return std::nullopt;
  }
  std::string marks;
  for (std::size_t i = 0; i < rowIDs.size(); ++i) marks += i ? ",?" : "?";
  return "rowid IN (" + marks + ")";
}

std::optional<MSRQueuedBundle> MSRQueuedBundleFromRow(const MSRRecord* row, Error* error) {
  if (!row || row->empty()) {
    MSRSetOutError(error, 3, kEmptyRow);
    return std::nullopt;
  }
  auto data = row->find(kDataColumn);
  if (data == row->end() || !data->second.isData() || data->second.asData().empty()) {
    MSRSetOutError(error, 3, kEmptyData);
    return std::nullopt;
  }
  // Inflation reports into its own error object, whose description is then passed on under this
  // module's error code.
  Error inflateError;
  auto inflated = utl_dataByInflatingGzippedData(data->second.asData(), &inflateError);
  if (!inflated || inflated->empty()) {
    MSRSetOutError(error, 2, inflateError.localizedDescription());
    return std::nullopt;
  }
  auto bundle = MSRPBMeasurementBundle::initWithBuffer(*inflated);
  if (!bundle) {
    MSRSetOutError(error, 2, kParseFailed);
    return std::nullopt;
  }
  // The column overrides the count inside the message. Retries are counted by raising the column
  // alone, so the compressed message still holds the count from when it was inserted. A column
  // value below 1 leaves the message as it is.
  if (!isNull(*row, kRetryColumn)) {
    std::int64_t retries = row->at(kRetryColumn).longLongValue();
    if (retries >= 1) MSRPBSetInt32(*bundle, kMSRPBBundleRetryCount, static_cast<std::int32_t>(retries));
  }
  // A bundle without a row ID could not be deleted or have its retries counted later, so it is not
  // returned.
  if (isNull(*row, kRowIDColumn)) return std::nullopt;
  return MSRQueuedBundle{bundle, row->at(kRowIDColumn).longLongValue()};
}

std::optional<bool> isQueuedBundleTableEmpty(MSRDatabase& database, Error* error) {
  return flag(database, kIsEmptyQuery, {}, error);
}

std::optional<bool> containsRealtimeBundlesWithError(MSRDatabase& database, Error* error) {
  return flag(database, kContainsRealtimeQuery, {}, error);
}

// The result is in seconds. On an empty queue MAX yields one row holding NULL, not zero rows.
std::optional<double> queryLatestBundleTime(MSRDatabase& database, Error* error) {
  auto n = database.sqliteStore()->numberForQuery(kLatestQuery, {}, error);
  if (!n) return std::nullopt;
  return n->doubleValue();
}

// The checks run before the cleanup and the compression, so a refused bundle causes no change to
// the database.
bool insertBundle(MSRDatabase& database, const MSRPBMeasurementBundle& bundle, bool isRealtime, Error* error) {
  auto bytes = bundle.protoBuffer();
  if (!bytes || bytes->empty()) {
    MSRSetOutError(error, 1, kNilBundle);
    return false;
  }
  if (MSRPBGetString(bundle, kMSRPBBundleAppID).value_or("").empty()) {
    MSRSetOutError(error, 1, kNoAppID);
    return false;
  }
  std::int64_t endMillis = MSRPBGetInt64(bundle, kMSRPBBundleEndTimestamp);
  // Covers negative times as well as zero.
  if (endMillis < 1) {
    MSRSetOutError(error, 1, kNoTimestamp);
    return false;
  }
  // Only nullopt, a failed cleanup, blocks the insertion. A result of false means that no cleanup
  // was due, and the insertion goes on.
  if (!maybeDeleteStaleData(database, error).has_value()) return false;
  double end = static_cast<double>(endMillis) / 1000.0;
  double now = platform::Clock::current()->now();
  // This only logs; the bundle is still stored. The cleanup uses the same limit, so a later run
  // can remove it.
  if (std::fabs(now - end) > MSRRemoteConfig::current()->maxQueueTime()) {
    MSRMonitor::shared().logWithLevel(4, 12016, kOutsideSpan);
  }
  auto compressed = utl_dataByGzippingData(*bytes, nullptr);
  if (!compressed || compressed->empty()) {
    MSRSetOutError(error, 2, kCompressFailed);
    return false;
  }
  MSRMonitor::shared().logWithLevel(7, 12018, kSaving, Value(std::to_string(compressed->size())));
  // The retry count is copied from the bundle, so one that already has retries does not start
  // again at zero.
  MSRRecord row{{kEndColumn, Value(end)},
                {kDataColumn, Value(std::move(*compressed))},
                {kRealtimeColumn, Value(static_cast<long long>(isRealtime ? 1 : 0))},
                {kRetryColumn, Value(static_cast<long long>(MSRPBGetInt32(bundle, kMSRPBBundleRetryCount)))}};
  return database.sqliteStore()->upsertRecord(row, kMSRTableQueue, error);
}

// The size limit applies to the uncompressed message. With a limit of 100 and sizes 60, 30 and 20,
// the first two are returned, since the third would make 110. A first bundle of 150 is returned
// alone, so an oversized one cannot block the queue.
std::optional<std::vector<MSRQueuedBundle>> queryBundlesWithCountLimit(MSRDatabase& database, std::int64_t countLimit,
                                                                       std::int64_t sizeLimit, Error* error) {
  auto rows = database.sqliteStore()->recordsForQuery(kSelectQuery, {Value(static_cast<long long>(countLimit))}, error);
  if (!rows) return std::nullopt;
  std::vector<MSRQueuedBundle> out;
  std::int64_t total = 0;
  for (const MSRRecord& row : *rows) {
    auto queued = MSRQueuedBundleFromRow(&row, nullptr);
    // Unreadable rows are skipped and stay in the table, yet they have already used up part of the
    // count limit.
    if (!queued) continue;
    auto bytes = queued->bundle->protoBuffer();
    auto size = static_cast<std::int64_t>(bytes ? bytes->size() : 0);
    if (!out.empty() && total + size > sizeLimit) break;
    out.push_back(std::move(*queued));
    total += size;
    if (total > sizeLimit) break;
  }
  return out;
}

// The bundles follow the order the database yields, not that of rowIDs, and there may be fewer of
// them: unknown IDs and unreadable rows are left out without an error.
std::optional<std::vector<MSRQueuedBundle>> queryBundlesWithRowIDs(MSRDatabase& database,
                                                                   const std::vector<std::int64_t>& rowIDs,
                                                                   Error* error) {
  auto condition = MSRRowIDCondition(rowIDs, error);
  if (!condition) return std::nullopt;
  // One cached statement per distinct ID count; the count is bounded by the upload's bundle limit.
  auto rows = database.sqliteStore()->recordsForQuery(kSelectByIDsQuery + *condition, idValues(rowIDs), error);
  if (!rows) return std::nullopt;
  std::vector<MSRQueuedBundle> out;
  for (const MSRRecord& row : *rows) {
    if (auto queued = MSRQueuedBundleFromRow(&row, nullptr)) out.push_back(std::move(*queued));
  }
  return out;
}

bool deleteBundlesWithRowIDs(MSRDatabase& database, const std::vector<std::int64_t>& rowIDs, Error* error) {
  auto condition = MSRRowIDCondition(rowIDs, error);
  if (!condition) return false;
  return database.sqliteStore()->deleteRecordsFromTableWithName(kMSRTableQueue, *condition, idValues(rowIDs), error)
      .has_value();
}

bool incrementRetryCounterForBundlesWithIDs(MSRDatabase& database, const std::vector<std::int64_t>& rowIDs,
                                            Error* error) {
  if (rowIDs.empty()) {
    MSRSetOutError(error, 1, kIncrementFailed);
    return false;
  }
  // Looks at the whole queue, not just the given IDs, and serves only for logging; if the check
  // itself fails, the increment still goes ahead.
  if (flag(database, kAtCeilingQuery, {Value(static_cast<long long>(kMSRMaxRetryCount))}, nullptr).value_or(false)) {
    MSRMonitor::shared().logWithLevel(1, 12054, kRetriesAtLimit);
  }
  auto condition = MSRRowIDCondition(rowIDs, error);
  if (!condition) return false;
  platform::Array values = idValues(rowIDs);
  // The ceiling goes last to match "rowid IN (?,?) AND retry_count < ?". For IDs 3 and 9 the
  // values are 3, 9 and the maximum, and a row already at the maximum keeps its count.
  values.push_back(Value(static_cast<long long>(kMSRMaxRetryCount)));
  return database.sqliteStore()->increaseColumn(kRetryColumn, 1, kMSRTableQueue, *condition + kBelowCeiling, values,
                                                error);
}

// Returns false when the interval has not yet passed, true after a cleanup and nullopt when a
// delete failed.
std::optional<bool> maybeDeleteStaleData(MSRDatabase& database, Error* error) {
  double now = platform::Clock::current()->now();
  auto& config = database.persistedConfig();
  // Without a stored config the last run counts as time 0, and the new time is not saved either,
  // so the next call compares with 0 again.
  double last = config ? config->lastDeleteStaleBundlesTimestamp() : 0;
  auto remote = MSRRemoteConfig::current();
  if (std::fabs(now - last) <= remote->databaseDeleteStaleBundlesInterval()) return false;
  double age = remote->maxQueueTime();
  if (!deleteStaleRawEventsDataOlderThanMaxAge(database, age, error)) return std::nullopt;
  if (!deleteStaleBundlesOlderThanMaxAge(database, age, error)) return std::nullopt;
  // Saved after both deletes have succeeded, so a failed cleanup is tried again on the next call
  // instead of waiting for another interval.
  if (config) config->setLastDeleteStaleBundlesTimestamp(now);
  return true;
}

bool deleteStaleBundlesOlderThanMaxAge(MSRDatabase& database, double maxAge, Error* error) {
  // An absolute distance is greater than any negative limit, so without this check a negative age
  // would match every row that has a timestamp.
  if (maxAge < 0) {
    MSRSetOutError(error, 1, kNegativeAge);
    return false;
  }
  double now = platform::Clock::current()->now();
  return database.sqliteStore()
      ->deleteRecordsFromTableWithName(kMSRTableQueue, kStaleCondition, {Value(now), Value(maxAge)}, error)
      .has_value();
}

}  // namespace analytics
