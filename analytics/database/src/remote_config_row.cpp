/*
 * Stores the remote config in the app metadata row and keeps lists of purchase fingerprints and
 * subscription IDs already seen. Config writes go through updateDataType, so the metadata row must
 * already exist, while the reads query the store directly. The two lists share one insert helper
 * but are trimmed differently: purchases after each new insert, subscriptions only through a
 * separate call.
 */
#include "analytics/base/errors.h"
#include "analytics/database/database.h"
#include "analytics/messages/accessors.h"
#include "platform/dispatch/clock.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

constexpr const char* kRowIDColumn = "rowid";
constexpr const char* kAppMetadataRowID = "1";
constexpr const char* kConfigDataColumn = "remote_config_data";
constexpr const char* kConfigTimestampColumn = "remote_config_timestamp";
// No rowid filter is needed as long as the app metadata table holds its single row.
constexpr const char* kConfigDataQuery = "SELECT remote_config_data FROM app_metadata LIMIT 1";
constexpr const char* kConfigTimestampQuery = "SELECT remote_config_timestamp FROM app_metadata LIMIT 1";
constexpr const char* kPurchaseExistsQuery =
    "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)";
constexpr const char* kSubscriptionExistsQuery =
    "SELECT EXISTS (SELECT 1 FROM subscriptions WHERE subscription_id = ? LIMIT 1)";
// Sorts newest rowid first, skips the number of rows to keep and selects the rest. With rowids 1
// to 1003 and an offset of 1000, rows 3, 2 and 1 are deleted. SQLite accepts OFFSET only after
// LIMIT, and -1 means no limit.
constexpr const char* kPurchaseTrimCondition =
    "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 OFFSET ?)";
constexpr const char* kSubscriptionTrimCondition =
    "rowid IN (SELECT rowid FROM subscriptions ORDER BY rowid DESC LIMIT -1 OFFSET ?)";
constexpr std::int64_t kKeptRows = 1000;
constexpr int kConfigZuderuAppID = 1;

}  // namespace

bool MSRDatabase::updateRemoteConfig(const MSRPBMeasurementConfig* config, Error* error) {
  std::optional<std::vector<std::uint8_t>> bytes;
  if (config) bytes = config->protoBuffer();
  if (!bytes || bytes->empty()) {
    MSRSetOutError(error, 1, "Invalid measurement config data");
    return false;
  }
  // A config without an app ID is refused before anything is written, so the stored config stays
  // as it was.
  auto appID = MSRPBGetString(*config, kConfigZuderuAppID);
  if (!appID || appID->empty()) {
    MSRSetOutError(error, 1, "Missing Zuderu app ID in measurement configuration");
    return false;
  }
  // Data and time go into one record, so the timestamp belongs to the config saved with it.
  MSRRecord row{{kConfigDataColumn, Value(std::move(*bytes))},
                {kConfigTimestampColumn, Value(platform::Clock::current()->now())}};
  return updateDataType(row, kMSRTableAppMetadata, kRowIDColumn, Value(kAppMetadataRowID), error);
}

// Sets the timestamp alone, leaving the config data out of the record.
bool MSRDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, Error* error) {
  return updateDataType(MSRRecord{{kConfigTimestampColumn, Value(timestamp)}}, kMSRTableAppMetadata, kRowIDColumn,
                        Value(kAppMetadataRowID), error);
}

std::shared_ptr<MSRPBMeasurementConfig> MSRDatabase::queryMeasurementConfigWithError(Error* error) {
  auto rows = store_->recordsForQuery(kConfigDataQuery, {}, error);
  if (!rows) return nullptr;
  if (rows->empty()) return nullptr;
  auto it = rows->front().find(kConfigDataColumn);
  // No stored config is an ordinary case: null is returned without setting an error, whereas bytes
  // that fail to parse do set one.
  if (it == rows->front().end() || !it->second.isData() || it->second.asData().empty()) return nullptr;
  auto config = MSRPBMeasurementConfig::initWithBuffer(it->second.asData());
  if (!config) {
    MSRSetOutError(error, 2, "Remote config data is corrupted");
    return nullptr;
  }
  return config;
}

std::optional<double> MSRDatabase::lastRemoteConfigUpdateTimestamp(Error* error) {
  auto number = store_->numberForQuery(kConfigTimestampQuery, {}, error);
  if (!number) return std::nullopt;
  return number->doubleValue();
}

namespace {

// Three outcomes: true for a new row, false for an empty or already known value, and no value when
// the store failed. Callers must not treat the last two alike.
std::optional<bool> insertIfNew(MSRSqliteStore& store, const char* existsQuery, const char* table, const char* column,
                                const std::string& value, Error* error) {
  if (value.empty()) return false;
  auto exists = store.numberForQuery(existsQuery, {Value(value)}, error);
  if (!exists) return std::nullopt;
  if (exists->longLongValue() != 0) return false;
  if (!store.upsertRecord({{column, Value(value)}}, table, error)) return std::nullopt;
  return true;
}

}  // namespace

std::optional<bool> MSRDatabase::insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint, Error* error) {
  auto inserted = insertIfNew(*store_, kPurchaseExistsQuery, kMSRTablePurchaseTransactions, "fingerprint",
                              fingerprint, error);
  // Duplicates and failures return here, so trimming runs only after the table has grown.
  if (!inserted || !*inserted) return inserted;
  if (!store_->deleteRecordsFromTableWithName(kMSRTablePurchaseTransactions, kPurchaseTrimCondition,
                                              {Value(kKeptRows)}, error)) {
    return std::nullopt;
  }
  return true;
}

// Does not trim the table; deleteSubscriptionsOverLimit has to be called for that.
std::optional<bool> MSRDatabase::insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID, Error* error) {
  return insertIfNew(*store_, kSubscriptionExistsQuery, kMSRTableSubscriptions, "subscription_id", subscriptionID,
                     error);
}

std::optional<std::int64_t> MSRDatabase::deleteSubscriptionsOverLimit(Error* error) {
  return store_->deleteRecordsFromTableWithName(kMSRTableSubscriptions, kSubscriptionTrimCondition, {Value(kKeptRows)},
                                                error);
}

}  // namespace analytics
