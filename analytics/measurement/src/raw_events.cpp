#include "analytics/measurement/raw_events.h"

#include "analytics/base/categories.h"
#include "analytics/base/errors.h"
#include "analytics/config/remote_config.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "platform/dispatch/clock.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

constexpr const char* kFingerprintColumn = "metadata_fingerprint";
constexpr const char* kMetadataColumn = "metadata";
constexpr const char* kNameColumn = "name";
constexpr const char* kTimestampColumn = "timestamp";
constexpr const char* kDataColumn = "data";
constexpr const char* kRealtimeColumn = "is_realtime";
constexpr const char* kRowIDColumn = "rowid";

constexpr const char* kEmptyMetadata = "Received empty measurement bundle metadata for getting dictionary representation";
constexpr const char* kEmptyMetadataRow = "Received empty dictionary for getting measurement bundle";
constexpr const char* kEmptyMetadataBlob = "Event metadata should not be empty for getting measurement bundle";
constexpr const char* kEmptyEvent = "Received empty event for inserting in the database";
constexpr const char* kEmptyRawEventData = "Received empty raw event data for getting dictionary representation";
constexpr const char* kOneMetadata = "Only one event metadata should be processed";
constexpr const char* kEmptyRow = "Received empty dictionary for getting raw event data";
constexpr const char* kNoRowID = "Unable to find row ID in the database dictionary";
constexpr const char* kNoData = "Unable to find event data in the database dictionary";
constexpr const char* kNoFingerprint = "Unable to find event metadata in the database dictionary";
constexpr const char* kParseFailed = "Failed to parse event from data";
constexpr const char* kOriginNotString = "Cannot create an event from database. Origin parameter is not a string";
constexpr const char* kParamsFailed = "Failed to parse event params from data";
constexpr const char* kMissingOrigin = "Cannot create an event from database. Missing origin parameter";
constexpr const char* kInitFailed = "Failed to initialize raw event data from dictionary";
constexpr const char* kNegativeAge = "Cannot delete stale raw events given negative time period";

constexpr const char* kIsEmptyQuery = "SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)";
constexpr const char* kContainsRealtimeQuery = "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)";
constexpr const char* kContainsFingerprintQuery =
    "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)";
constexpr const char* kLatestTimeQuery = "SELECT MAX(timestamp) FROM raw_events";
constexpr const char* kNextFingerprintQuery = "SELECT metadata_fingerprint, MIN(rowid) FROM raw_events";
constexpr const char* kEventsQuery =
    "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?";
constexpr const char* kFingerprintCondition = "metadata_fingerprint == ?";
constexpr const char* kUnusedMetadataCondition =
    "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)";
constexpr const char* kMaxRowIDCondition = "rowid <= ?";
constexpr const char* kOverLimitCondition =
    "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)";
constexpr const char* kStaleCondition = "abs(timestamp - cast(? as REAL)) > cast(? as REAL)";

bool isNull(const MSRRecord& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() || it->second.isNil() || it->second.isNullObject();
}

std::optional<Value> number(MSRDatabase& database, const char* query, const platform::Array& values, Error* error) {
  return database.sqliteStore()->numberForQuery(query, values, error);
}

std::optional<bool> flag(MSRDatabase& database, const char* query, const platform::Array& values, Error* error) {
  auto n = number(database, query, values, error);
  if (!n) return std::nullopt;
  return n->longLongValue() != 0;
}

std::shared_ptr<MSRPBMeasurementBundle> metadataFromRecord(const MSRRecord* row, Error* error) {
  if (!row) {
    MSRSetOutError(error, 3, kEmptyMetadataRow);
    return nullptr;
  }
  auto it = row->find(kMetadataColumn);
  if (it == row->end() || !it->second.isData() || it->second.asData().empty()) {
    MSRSetOutError(error, 3, kEmptyMetadataBlob);
    return nullptr;
  }
  return MSRPBMeasurementBundle::initWithBuffer(it->second.asData());
}

}  // namespace

bool insertIfNotExistsRawEventMetadata(MSRDatabase& database, const MSRPBMeasurementBundle& metadata, Error* error) {
  auto bytes = metadata.protoBuffer();
  std::int64_t fingerprint = bytes ? msr_64LSBMD5(*bytes) : 0;
  if (bytes && queryRawEventsMetadataWithFingerprint(database, fingerprint, nullptr)) return true;
  if (!bytes) {
    MSRSetOutError(error, 3, kEmptyMetadata);
    return false;
  }
  MSRRecord row{{kFingerprintColumn, Value(static_cast<long long>(fingerprint))}, {kMetadataColumn, Value(*bytes)}};
  return database.upsertDataType(row, kMSRTableRawEventsMetadata, kFingerprintColumn,
                                 Value(static_cast<long long>(fingerprint)), kMSRRawEventsMetadataRowLimit, error);
}

std::shared_ptr<MSRPBMeasurementBundle> queryRawEventsMetadataWithFingerprint(MSRDatabase& database,
                                                                             std::int64_t fingerprint, Error* error) {
  auto found = database.dataTypesFromTableWithName<std::shared_ptr<MSRPBMeasurementBundle>>(
      kMSRTableRawEventsMetadata, kFingerprintColumn, Value(static_cast<long long>(fingerprint)), error,
      [](const MSRRecord& row, Error* e) -> std::optional<std::shared_ptr<MSRPBMeasurementBundle>> {
        auto bundle = metadataFromRecord(&row, e);
        if (!bundle) return std::nullopt;
        return bundle;
      });
  if (!found || found->empty()) return nullptr;
  return found->front();
}

bool deleteRawEventMetadataWithMetadataFingerprint(MSRDatabase& database, std::int64_t fingerprint, Error* error) {
  return database.sqliteStore()
      ->deleteRecordsFromTableWithName(kMSRTableRawEventsMetadata, kFingerprintCondition,
                                       {Value(static_cast<long long>(fingerprint))}, error)
      .has_value();
}

bool deleteUnusedRawEventsMetadata(MSRDatabase& database, Error* error) {
  return database.sqliteStore()
      ->deleteRecordsFromTableWithName(kMSRTableRawEventsMetadata, kUnusedMetadataCondition, {}, error)
      .has_value();
}

bool insertRawEvent(MSRDatabase& database, const std::shared_ptr<MSREvent>& event, std::int64_t metadataFingerprint,
                    bool isRealtime, Error* error) {
  if (!event) {
    MSRSetOutError(error, 1, kEmptyEvent);
    return false;
  }
  auto data = MSRRawEventData::init(event, 0, metadataFingerprint);
  // The stored form is the Event without its name; the message is ours, so the name is cleared in place.
  std::optional<std::vector<std::uint8_t>> bytes;
  if (data) {
    auto proto = event->protoEvent();
    MSRPBClearField(*proto, kMSRPBEventName);
    bytes = proto->protoBuffer();
  }
  if (!data || !bytes) {
    MSRSetOutError(error, 3, kEmptyRawEventData);
    return false;
  }
  MSRRecord row{{kNameColumn, Value(event->name())},
                {kTimestampColumn, Value(event->timestamp())},
                {kFingerprintColumn, Value(static_cast<long long>(metadataFingerprint))},
                {kDataColumn, Value(std::move(*bytes))},
                {kRealtimeColumn, Value(static_cast<long long>(isRealtime ? 1 : 0))}};
  return database.insertDataType(row, kMSRTableRawEvents, error);
}

std::optional<bool> isRawEventsTableEmpty(MSRDatabase& database, Error* error) {
  return flag(database, kIsEmptyQuery, {}, error);
}

std::optional<bool> containsRealtimeRawEventsWithError(MSRDatabase& database, Error* error) {
  return flag(database, kContainsRealtimeQuery, {}, error);
}

std::optional<bool> containsRawEventWithMetadataFingerprint(MSRDatabase& database, std::int64_t fingerprint,
                                                            Error* error) {
  return flag(database, kContainsFingerprintQuery, {Value(static_cast<long long>(fingerprint))}, error);
}

std::optional<double> queryLatestRawEventTime(MSRDatabase& database, Error* error) {
  auto n = number(database, kLatestTimeQuery, {}, error);
  if (!n) return std::nullopt;
  return n->doubleValue();
}

std::optional<std::int64_t> nextMetadataFingerprintToProcess(MSRDatabase& database, Error* error) {
  auto rows = database.sqliteStore()->recordsForQuery(kNextFingerprintQuery, {}, error);
  if (!rows) return std::nullopt;
  if (rows->size() != 1) {
    MSRSetOutError(error, 2, kOneMetadata);
    return std::nullopt;
  }
  const MSRRecord& row = rows->front();
  if (isNull(row, kFingerprintColumn)) return std::nullopt;
  return row.at(kFingerprintColumn).longLongValue();
}

std::optional<std::vector<std::shared_ptr<MSRRawEventData>>> rawEventsWithMetadataFingerprint(
    MSRDatabase& database, std::int64_t fingerprint, Error* error, const MSRRawEventFilter& filter) {
  MSRSqliteStore::RowFilter rowFilter = [&filter](std::int64_t index, const MSRRecord& row) {
    return !filter || filter(index, row);
  };
  auto rows = database.sqliteStore()->recordsForQuery(
      kEventsQuery, {Value(static_cast<long long>(fingerprint)), Value(static_cast<long long>(kMSRRawEventsReadLimit))},
      error, rowFilter);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<MSRRawEventData>> out;
  for (const MSRRecord& row : *rows) {
    if (auto data = rawEventDataFromDictionary(&row, error)) out.push_back(std::move(data));
  }
  if (!rows->empty() && out.empty()) return std::nullopt;
  return out;
}

std::shared_ptr<MSRRawEventData> rawEventDataFromDictionary(const MSRRecord* row, Error* error) {
  if (!row) {
    MSRSetOutError(error, 1, kEmptyRow);
    return nullptr;
  }
  if (isNull(*row, kRowIDColumn)) {
    MSRSetOutError(error, 1, kNoRowID);
    return nullptr;
  }
  if (isNull(*row, kDataColumn)) {
    MSRSetOutError(error, 1, kNoData);
    return nullptr;
  }
  if (isNull(*row, kFingerprintColumn)) {
    MSRSetOutError(error, 1, kNoFingerprint);
    return nullptr;
  }
  std::int64_t rowID = row->at(kRowIDColumn).longLongValue();
  std::int64_t fingerprint = row->at(kFingerprintColumn).longLongValue();
  const Value& data = row->at(kDataColumn);
  auto proto = data.isData() ? MSRPBEvent::initWithBuffer(data.asData()) : nullptr;
  if (!proto) {
    MSRSetOutError(error, 3, kParseFailed);
    return nullptr;
  }
  std::string name = isNull(*row, kNameColumn) ? std::string() : row->at(kNameColumn).stringValue();
  double timestamp = isNull(*row, kTimestampColumn) ? 0 : row->at(kTimestampColumn).doubleValue();
  double previous = static_cast<double>(MSRPBGetInt64(*proto, kMSRPBEventPreviousTimestamp)) / 1000.0;

  std::string origin;
  platform::Dictionary parameters;
  // The decoded message is ours and read once: its parameters are taken, not copied.
  auto params = MSRPBTakeMessages<MSRPBEventParam>(*proto, kMSRPBEventParams);
  for (const auto& param : params.value_or(std::vector<std::shared_ptr<MSRPBEventParam>>{})) {
    if (!param) continue;
    auto key = MSRPBGetString(*param, kMSRPBParamName);
    if (key && *key == kMSROriginParameter) {
      auto text = MSRPBHasField(*param, kMSRPBParamString) ? MSRPBGetString(*param, kMSRPBParamString) : std::nullopt;
      if (!text) {
        MSRSetOutError(error, 2, kOriginNotString);
        return nullptr;
      }
      origin = *text;
      continue;
    }
    auto converted = MSREventParametersFromProto(param.get(), false, nullptr);
    const Value* value = converted && key ? converted->find(*key) : nullptr;
    if (!value) {
      MSRSetOutError(error, 2, kParamsFailed);
      return nullptr;
    }
    parameters.set(*key, *value);  // a later parameter of the same name replaces an earlier one
  }
  if (origin.empty()) {
    MSRSetOutError(error, 2, kMissingOrigin);
    return nullptr;
  }
  auto event = MSREvent::init(origin, false, name, timestamp, previous, parameters);
  auto record = event ? MSRRawEventData::init(event, rowID, fingerprint) : nullptr;
  if (!record) {
    MSRSetOutError(error, 2, kInitFailed);
    return nullptr;
  }
  return record;
}

bool deleteRawEventsWithMaxRowID(MSRDatabase& database, std::int64_t maxRowID, Error* error) {
  return database.sqliteStore()
      ->deleteRecordsFromTableWithName(kMSRTableRawEvents, kMaxRowIDCondition, {Value(static_cast<long long>(maxRowID))},
                                       error)
      .has_value();
}

std::optional<std::int64_t> deleteRawEventsOverAbsoluteLimit(MSRDatabase& database, Error* error) {
  // A limit of 0 gives OFFSET -1, which SQLite reads as no offset: every row goes.
  std::int64_t limit = MSRRemoteConfig::current()->maxEventsStored();
  return database.sqliteStore()->deleteRecordsFromTableWithName(kMSRTableRawEvents, kOverLimitCondition,
                                                                {Value(static_cast<long long>(limit - 1))}, error);
}

bool deleteStaleRawEventsDataOlderThanMaxAge(MSRDatabase& database, double maxAge, Error* error) {
  if (maxAge < 0) {
    MSRSetOutError(error, 1, kNegativeAge);
    return false;
  }
  double now = platform::Clock::current()->now();
  auto deleted = database.sqliteStore()->deleteRecordsFromTableWithName(kMSRTableRawEvents, kStaleCondition,
                                                                       {Value(now), Value(maxAge)}, error);
  if (!deleted) return false;
  if (*deleted == 0) return true;
  return deleteUnusedRawEventsMetadata(database, error);
}

}  // namespace analytics
