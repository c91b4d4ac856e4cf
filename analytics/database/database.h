// `MSRDatabase`: the measurement database, one SQLite file ("zuderu-app-measurement.sql" under the
// measurement folder) with thirteen tables. It opens and checks the file, brings every table to the
// current schema (add-on columns, raw_events.timestamp INTEGER → REAL), resets, runs transactions and
// offers the generic typed row operations (with the per-table row limits) through which every table is
// read and written as records; the app metadata row and daily counts live here too (`app_metadata.h`).
// A file whose tables cannot be created or brought up to date is moved aside as "<name>.corrupt"
// (never silently lost) and creation fails; the next creation starts on an empty file. Used only on
// the measurement worker queue; no lock of its own. Failures: nullptr / false with an error in the
// measurement domain and monitor lines 12002-12006, 12047, 12056.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/persisted_config.h"
#include "analytics/database/sqlite_store.h"
#include "analytics/messages/message.h"
#include "analytics/values/value.h"

namespace analytics {

class MSRAppMetadata;
class MSRDailyCounts;

inline constexpr const char* kMSRDatabaseFileName = "zuderu-app-measurement.sql";

// Table names.
inline constexpr const char* kMSRTableAppMetadata = "app_metadata";
inline constexpr const char* kMSRTableRawEventsMetadata = "raw_events_metadata";
inline constexpr const char* kMSRTableRawEvents = "raw_events";
inline constexpr const char* kMSRTableEvents = "events";
inline constexpr const char* kMSRTableUserAttributes = "user_attributes";
inline constexpr const char* kMSRTableQueue = "queue";
inline constexpr const char* kMSRTableEventFilters = "event_filters";
inline constexpr const char* kMSRTablePropertyFilters = "property_filters";
inline constexpr const char* kMSRTableAudienceFilterValues = "audience_filter_values";
inline constexpr const char* kMSRTablePurchaseTransactions = "purchase_transactions";
inline constexpr const char* kMSRTableSubscriptions = "subscriptions";
inline constexpr const char* kMSRTableConditionalProperties = "conditional_properties";
inline constexpr const char* kMSRTableMainEventParams = "main_event_params";

// Row limits of the upserting tables.
inline constexpr std::int64_t kMSRAppMetadataRowLimit = 1, kMSRRawEventsMetadataRowLimit = 100000,
                              kMSREventsRowLimit = 1000, kMSRUserAttributesRowLimit = 1000,
                              kMSRConditionalPropertiesRowLimit = 1000;

// The schema: elementary and add-on column lists per table, and the modified columns.
const std::map<std::string, MSRColumnList>& MSRDatabaseElementaryColumns();
const std::map<std::string, MSRColumnList>& MSRDatabaseAddOnColumns();
const std::map<std::string, std::map<std::string, std::string>>& MSRDatabaseModifiedColumns();

class MSRDatabase {
 public:
  template <class T>
  using DataTypeBlock = std::function<std::optional<T>(const MSRRecord& record, platform::Error* error)>;

  // Empty name → code 1 "Received empty database name in init". The file is
  // `MSRApplicationSupportPath(name)`.
  static std::shared_ptr<MSRDatabase> initWithDatabaseName(const std::string& name,
                                                           std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                                           platform::Error* error);
  ~MSRDatabase();

  // "Init" or "Reset" as the context word of the log lines.
  [[nodiscard]] bool initializeDatabaseResourcesWithContext(const std::string& context, const std::string& path,
                                                            platform::Error* error);
  [[nodiscard]] bool ensureAllTables();
  [[nodiscard]] bool reset(platform::Error* error);
  // An exclusive transaction; a failure is logged (12056) and answered false.
  [[nodiscard]] bool performTransaction(const std::function<bool()>& block);

  // Records ordered by rowid (the query selects rowid before all columns); objects the block refuses
  // are skipped.
  template <class T>
  std::optional<std::vector<T>> allDataTypesFromTableWithName(const std::string& table, std::int64_t tableLimit,
                                                              platform::Error* error, const DataTypeBlock<T>& block) {
    if (!block) {
      MSRSetNilBlockError(error);
      return std::nullopt;
    }
    auto records = allRecordsFromTable(table, tableLimit, error);
    if (!records) return std::nullopt;
    std::vector<T> out;
    for (const auto& r : *records) {
      if (auto object = block(r, error)) out.push_back(std::move(*object));
    }
    return out;
  }
  // Records whose key column equals the value. Records came back but the block refused all: code 2.
  template <class T>
  std::optional<std::vector<T>> dataTypesFromTableWithName(const std::string& table, const std::string& column,
                                                           const platform::Value& value, platform::Error* error,
                                                           const DataTypeBlock<T>& block) {
    auto records = keyedRecordsFromTable(table, column, value, static_cast<bool>(block), error);
    if (!records) return std::nullopt;
    std::vector<T> out;
    for (const auto& r : *records) {
      if (auto object = block(r, error)) out.push_back(std::move(*object));
    }
    if (!records->empty() && out.empty()) {
      MSRSetAllRefusedError(error);
      return std::nullopt;
    }
    return out;
  }
  [[nodiscard]] bool insertDataType(const std::optional<MSRRecord>& record, const std::string& table,
                                    platform::Error* error);
  // Replaces a row with the key, or adds one while the table holds fewer rows than the limit.
  [[nodiscard]] bool upsertDataType(const std::optional<MSRRecord>& record, const std::string& table,
                                    const std::string& column, const platform::Value& value, std::int64_t tableLimit,
                                    platform::Error* error);
  // Sets the record's columns on the row with the key; code 2 when there is none.
  [[nodiscard]] bool updateDataType(const std::optional<MSRRecord>& record, const std::string& table,
                                    const std::string& column, const platform::Value& value, platform::Error* error);

  // App metadata and daily counts (row 1 of app_metadata).
  [[nodiscard]] bool initializeAppMetadata();
  std::shared_ptr<MSRAppMetadata> queryAppMetadata(platform::Error* error);
  [[nodiscard]] bool updateAppMetadata(const std::shared_ptr<MSRAppMetadata>& metadata, platform::Error* error);
  std::shared_ptr<MSRDailyCounts> dailyCounts(platform::Error* error);
  [[nodiscard]] bool updateDailyCounts(const std::shared_ptr<MSRDailyCounts>& counts, platform::Error* error);
  // The stored measurement configuration (row 1 of app_metadata). Storing needs a non-empty Zuderu app
  // ID (code 1) and sets the fetch time to now; a stored blob that does not decode is code 2 "Remote
  // config data is corrupted"; nothing stored gives nullptr / nullopt without an error.
  [[nodiscard]] bool updateRemoteConfig(const MSRPBMeasurementConfig* config, platform::Error* error);
  [[nodiscard]] bool updateRemoteConfigSuccessfulTimestamp(double timestamp, platform::Error* error);
  std::shared_ptr<MSRPBMeasurementConfig> queryMeasurementConfigWithError(platform::Error* error);
  std::optional<double> lastRemoteConfigUpdateTimestamp(platform::Error* error);

  // Already-reported purchases and subscriptions: true for new and stored, false for empty or known,
  // nullopt (with the error) when the look-up or the write failed. Purchases keep their newest 1000.
  std::optional<bool> insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint, platform::Error* error);
  std::optional<bool> insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID, platform::Error* error);
  // Keeps the newest 1000 subscription IDs; the number deleted.
  std::optional<std::int64_t> deleteSubscriptionsOverLimit(platform::Error* error);

  // floor((now − midnight offset) / 86400) on the current clock.
  std::int32_t currentDay() const;

  MSRSqliteStore* sqliteStore() const { return store_.get(); }
  const std::shared_ptr<MSRPersistedConfig>& persistedConfig() const { return persistedConfig_; }

 private:
  MSRDatabase() = default;
  std::optional<std::vector<MSRRecord>> allRecordsFromTable(const std::string& table, std::int64_t limit,
                                                            platform::Error* error);
  std::optional<std::vector<MSRRecord>> keyedRecordsFromTable(const std::string& table, const std::string& column,
                                                              const platform::Value& value, bool hasBlock,
                                                              platform::Error* error);
  static void MSRSetNilBlockError(platform::Error* error);
  static void MSRSetAllRefusedError(platform::Error* error);

  std::shared_ptr<MSRSqliteStore> store_;
  std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  std::string path_;
};

// A stored event parameter back as {name: MSRValue}; a list parameter as {name: MSRValue of an array of
// dictionaries}, one level of nesting only. Codes: 1 no message or (not nested) no name, 2 no value.
std::optional<platform::Dictionary> MSREventParametersFromProto(const MSRPBEventParam* parameter, bool nested,
                                                                platform::Error* error);
// Text for a string value, a double for a double, else a 64-bit integer.
platform::Value MSRObjectFromValue(const MSRValue& value);

}  // namespace analytics
