/*
 * Opens the SQLite store, brings its tables up to the declared schema, and reads and writes
 * records on top of it. Opening runs in a fixed order: the store, then the tables, then the single
 * app metadata row that bundle state and daily counts share. The typed methods build records of
 * column names and values and pass them to the generic insert, upsert and update methods, which
 * check their arguments before calling the store. The functions at the end turn event parameter
 * messages into dictionaries and unwrap single values.
 */
#include "analytics/database/database.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "analytics/base/errors.h"
#include "analytics/base/files.h"
#include "analytics/base/monitor.h"
#include "analytics/database/app_metadata.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "platform/dispatch/clock.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

constexpr const char* kInitContext = "Init";
constexpr const char* kResetContext = "Reset";
constexpr const char* kCorruptSuffix = ".corrupt";
constexpr const char* kJournalSuffix = "-journal";

constexpr const char* kIntegerNotNull = "INTEGER NOT NULL";
constexpr const char* kRealNotNull = "REAL NOT NULL";
constexpr const char* kTextNotNull = "TEXT NOT NULL";
constexpr const char* kBlobNotNull = "BLOB NOT NULL";
constexpr const char* kIntegerPrimaryKey = "INTEGER NOT NULL PRIMARY KEY";
constexpr const char* kTextPrimaryKey = "TEXT NOT NULL PRIMARY KEY";
constexpr const char* kInteger = "INTEGER";
constexpr const char* kReal = "REAL";
constexpr const char* kText = "TEXT";
constexpr const char* kBlob = "BLOB";
// Composite key for the two filter tables: a filter_id may repeat under different audiences, but
// each pair of audience_id and filter_id is unique.
constexpr const char* kFilterKey = "(audience_id, filter_id)";

constexpr const char* kRowIDColumn = "rowid";
// App metadata is kept as one row, and the reads and writes here address it by this rowid. The row
// must exist before any update, because updateDataType refuses a missing one.
constexpr const char* kAppMetadataRowID = "1";

// EventParam field IDs by tag: 1 name, 2 string, 3 integer, 5 double, 6 nested.
constexpr int kParamName = 0, kParamString = 1, kParamInt = 2, kParamDouble = 4, kParamNested = 5;

// Replaces just the first "%@"; a format without one comes back unchanged.
std::string withContext(const char* format, const std::string& context) {
  std::string text(format);
  auto at = text.find("%@");
  if (at != std::string::npos) text.replace(at, 2, context);
  return text;
}

// Moves a file the schema could not be brought up to date on aside, with its journal, so it is never
// silently lost; an older aside copy is replaced.
bool moveAside(const std::string& path, Error* error) {
  std::error_code ec;
  std::string aside = path + kCorruptSuffix;
  std::filesystem::remove(aside, ec);
  // A missing database file is not a failure: there is nothing to rename, and the call still goes
  // on to clear the journal and return true.
  if (std::filesystem::exists(path, ec)) {
    std::filesystem::rename(path, aside, ec);
    if (ec) {
      MSRSetOutError(error, 2, ec.message());
      return false;
    }
    ::chmod(aside.c_str(), 0600);
  }
  // The journal is deleted, not renamed. SQLite ties a rollback journal to its database by file
  // name, so one left behind could be applied to the next database created at this path.
  std::filesystem::remove(path + kJournalSuffix, ec);
  return true;
}

// Gives the fallback when the column is absent or holds something other than a number. Larger
// numbers keep their low 32 bits, so a stored 4294967297 reads as 1.
std::int32_t intColumn(const MSRRecord& r, const char* column, std::int32_t fallback) {
  auto it = r.find(column);
  if (it == r.end() || !it->second.isNumber()) return fallback;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->second.longLongValue()));
}

double doubleColumn(const MSRRecord& r, const char* column) {
  auto it = r.find(column);
  return it != r.end() && it->second.isNumber() ? it->second.doubleValue() : 0.0;
}

}  // namespace

// Base columns of each table. ensureAllTables walks this map and looks the others up by its keys,
// so a table named only in the add-on or modified map would never be created or checked.
const std::map<std::string, MSRColumnList>& MSRDatabaseElementaryColumns() {
  static const std::map<std::string, MSRColumnList> tables = {
      {kMSRTableAppMetadata, {{"last_bundle_index", kIntegerNotNull}, {"last_bundle_end_timestamp", kRealNotNull}}},
      {kMSRTableRawEventsMetadata, {{"metadata_fingerprint", kIntegerPrimaryKey}, {"metadata", kBlobNotNull}}},
      {kMSRTableRawEvents,
       {{"name", kTextNotNull}, {"timestamp", kIntegerNotNull}, {"metadata_fingerprint", kIntegerNotNull},
        {"data", kBlobNotNull}}},
      {kMSRTableEvents,
       {{"name", kTextPrimaryKey}, {"lifetime_count", kIntegerNotNull}, {"current_bundle_count", kIntegerNotNull},
        {"last_fire_timestamp", kRealNotNull}}},
      {kMSRTableUserAttributes, {{"name", kTextPrimaryKey}, {"set_timestamp", kRealNotNull}, {"value", kBlobNotNull}}},
      {kMSRTableQueue, {{"data", kBlobNotNull}, {"bundle_end_timestamp", kRealNotNull}}},
      {kMSRTableEventFilters,
       {{"audience_id", kIntegerNotNull}, {"filter_id", kIntegerNotNull}, {"event_name", kTextNotNull},
        {"data", kBlobNotNull}, {kMSRPrimaryKeyConstraint, kFilterKey}}},
      {kMSRTablePropertyFilters,
       {{"audience_id", kIntegerNotNull}, {"filter_id", kIntegerNotNull}, {"property_name", kTextNotNull},
        {"data", kBlobNotNull}, {kMSRPrimaryKeyConstraint, kFilterKey}}},
      {kMSRTableAudienceFilterValues,
       {{"audience_id", kIntegerPrimaryKey}, {"current_results", kBlob}, {"previous_results", kBlob}}},
      {kMSRTablePurchaseTransactions, {{"fingerprint", kTextPrimaryKey}}},
      {kMSRTableSubscriptions, {{"subscription_id", kTextPrimaryKey}}},
      {kMSRTableConditionalProperties,
       {{"name", kTextPrimaryKey}, {"origin", kTextNotNull}, {"value", kBlobNotNull},
        {"creation_timestamp", kRealNotNull}, {"active", kIntegerNotNull}, {"trigger_timeout", kRealNotNull},
        {"triggered_timestamp", kRealNotNull}, {"time_to_live", kRealNotNull}, {"trigger_event_name", kText},
        {"timed_out_event", kBlob}, {"triggered_event", kBlob}, {"expired_event", kBlob}}},
      {kMSRTableMainEventParams,
       {{"event_id", kIntegerPrimaryKey}, {"children_to_process", kIntegerNotNull}, {"main_event", kBlobNotNull}}},
  };
  return tables;
}

// Columns beyond the base set, all declared without NOT NULL, so a row may exist without values
// for them. The first app metadata row is written without a day or daily counts, and dailyCounts
// supplies fallbacks for them. SQLite also refuses to add a NOT NULL column to an existing table
// unless it has a non-null default.
const std::map<std::string, MSRColumnList>& MSRDatabaseAddOnColumns() {
  static const std::map<std::string, MSRColumnList> tables = {
      {kMSRTableAppMetadata,
       {{"last_bundle_start_timestamp", kReal}, {"day", kInteger}, {"daily_conversions_count", kInteger},
        {"daily_events_count", kInteger}, {"daily_public_events_count", kInteger},
        {"daily_error_events_count", kInteger}, {"remote_config_data", kBlob}, {"remote_config_timestamp", kReal},
        {"daily_real_time_conversion_events_count", kInteger}}},
      {kMSRTableEvents,
       {{"last_bundled_timestamp", kReal}, {"last_sampled_complex_event_id", kInteger},
        {"last_sampling_rate", kInteger}, {"last_exempt_from_sampling", kInteger}, {"last_bundled_day", kInteger},
        {"current_session_count", kInteger}}},
      {kMSRTableQueue, {{"is_realtime", kInteger}, {"retry_count", kInteger}}},
      {kMSRTableRawEvents, {{"is_realtime", kInteger}}},
      {kMSRTableUserAttributes, {{"origin", kText}}},
      {kMSRTableEventFilters, {{"session_scoped", kInteger}}},
      {kMSRTablePropertyFilters, {{"session_scoped", kInteger}}},
  };
  return tables;
}

// Overrides of base declarations: the raw events timestamp is INTEGER NOT NULL in the base map and
// REAL NOT NULL here.
const std::map<std::string, std::map<std::string, std::string>>& MSRDatabaseModifiedColumns() {
  static const std::map<std::string, std::map<std::string, std::string>> tables = {
      {kMSRTableRawEvents, {{"timestamp", kRealNotNull}}},
  };
  return tables;
}

// Returns null for an empty name or when any opening step fails. The config is attached only after
// opening succeeds, so code run during opening must not depend on the midnight offset.
std::shared_ptr<MSRDatabase> MSRDatabase::initWithDatabaseName(const std::string& name,
                                                               std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                                               Error* error) {
  if (!MSRCheckOrSetError(!name.empty(), error, 1, "Received empty database name in init")) return nullptr;
  std::string path = MSRApplicationSupportPath(name);
  std::shared_ptr<MSRDatabase> database(new MSRDatabase());
  if (!database->initializeDatabaseResourcesWithContext(kInitContext, path, error)) return nullptr;
  database->persistedConfig_ = std::move(persistedConfig);
  return database;
}

MSRDatabase::~MSRDatabase() = default;

// Shared by first opening and reset; context only changes the log text. The new store replaces
// store_ only once it has opened. The error argument goes to the opening step alone, while table
// and metadata failures are described through the monitor.
bool MSRDatabase::initializeDatabaseResourcesWithContext(const std::string& context, const std::string& path,
                                                         Error* error) {
  path_ = path;
  auto store = MSRSqliteStore::initWithDatabasePath(path, error);
  if (!store) return false;
  store_ = std::move(store);
  MSRMonitor& monitor = MSRMonitor::shared();
  if (!ensureAllTables()) {
    monitor.logWithLevel(1, 12002, withContext("Failed to create or validate required database tables (%@)", context));
    // The connection is closed before the file is renamed, so that no open handle keeps working on
    // the file being set aside.
    store_->closeDatabase();
    Error moveError;
    if (!moveAside(path, &moveError)) {
      monitor.logWithLevel(4, 12003,
                           withContext("Failed to delete old database file after failed validation. Error (%@)", context),
                           Value(moveError));
    }
    return false;
  }
  // Must follow ensureAllTables, since it queries and fills the app metadata table. A failure here
  // leaves the database file in place, unlike a table failure, which moves it aside.
  if (!initializeAppMetadata()) {
    monitor.logWithLevel(1, 12004, withContext("Failed to initialize App Metadata table (%@)", context));
    return false;
  }
  return true;
}

// A false result makes the caller close the store and move the whole file aside, so it is returned
// only when the store supplies an error for a table. The loop stops at the first such table.
bool MSRDatabase::ensureAllTables() {
  const auto& addOns = MSRDatabaseAddOnColumns();
  const auto& modified = MSRDatabaseModifiedColumns();
  for (const auto& [table, elementary] : MSRDatabaseElementaryColumns()) {
    auto a = addOns.find(table);
    auto m = modified.find(table);
    Error error;
    bool ok = store_->ensureTableWithName(table, elementary, a != addOns.end() ? a->second : MSRColumnList{},
                                          m != modified.end() ? m->second : std::map<std::string, std::string>{},
                                          &error);
    if (ok) continue;
    if (error.isSet()) {
      MSRMonitor::shared().logWithLevel(1, 12047, "Failed to ensure table. Table, error", Value(table), Value(error));
      return false;
    }
    // No error object: the result stands as the loop's, but the broken table is named.
    MSRMonitor::shared().logWithLevel(1, 12047, "Failed to ensure table. Table, error", Value(table));
  }
  return true;
}

// Deletes the stored data and then builds an empty database at the same path, again with its first
// metadata row. The attached config is kept. Without a store there is nothing to delete and the
// call fails.
bool MSRDatabase::reset(Error* error) {
  if (!store_ || !store_->closeAndDeleteDatabase()) {
    MSRSetOutError(error, 2, "Failed to delete database data");
    return false;
  }
  return initializeDatabaseResourcesWithContext(kResetContext, path_, error);
}

// The block reports its outcome by its return value. Failure details go to the log and not to the
// caller, so a block that needs to explain itself must log or capture its own error, as
// initializeAppMetadata does.
bool MSRDatabase::performTransaction(const std::function<bool()>& block) {
  Error error;
  if (store_ && store_->performTransactionWithError(&error, block)) return true;
  MSRMonitor::shared().logWithLevel(1, 12056, "Transaction failed. " + error.localizedDescription());
  return false;
}

void MSRDatabase::MSRSetNilBlockError(Error* error) {
  MSRSetOutError(error, 1, "Received nil block to get all data types");
}

void MSRDatabase::MSRSetAllRefusedError(Error* error) {
  MSRSetOutError(error, 2, "Failed to initialize data types from dictionaries");
}

std::optional<std::vector<MSRRecord>> MSRDatabase::allRecordsFromTable(const std::string& table, std::int64_t limit,
                                                                       Error* error) {
  // SQL parameters can stand for values but not for table names, so the name is joined into the
  // text and must pass this check first.
  if (!MSRSqliteStore::isValidIdentifier(table)) {
    MSRSetOutError(error, 1, "Received invalid identifier");
    return std::nullopt;
  }
  // rowid is named explicitly because * leaves out SQLite's implicit rowid. Rows come back in
  // ascending rowid order, and a negative limit means no limit in SQLite.
  return store_->recordsForQuery("SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(limit),
                                 {}, error);
}

// Arguments, including whether the caller has a conversion block, are checked before the query, so
// a call that could not use the rows never reads them.
std::optional<std::vector<MSRRecord>> MSRDatabase::keyedRecordsFromTable(const std::string& table,
                                                                         const std::string& column,
                                                                         const Value& value, bool hasBlock,
                                                                         Error* error) {
  if (!MSRCheckOrSetError(!table.empty(), error, 1, "Received empty table name to create data type from table") ||
      !MSRCheckOrSetError(!column.empty(), error, 1, "Received empty column name to create data type from table") ||
      !MSRCheckObjectOrSetError(value, error, 1, "Received nil column value to create data type from table") ||
      !MSRCheckOrSetError(hasBlock, error, 2, "Received nil block to create data type from table")) {
    return std::nullopt;
  }
  if (!MSRSqliteStore::isValidIdentifier(table) || !MSRSqliteStore::isValidIdentifier(column)) {
    MSRSetOutError(error, 1, "Received invalid identifier");
    return std::nullopt;
  }
  // The value is bound to the placeholder; only the two checked identifiers become part of the SQL
  // text.
  return store_->recordsForQuery("SELECT rowid, * FROM " + table + " WHERE " + column + " = ?", {value}, error);
}

// Applies no row limit; callers that need the table bounded go through upsertDataType.
bool MSRDatabase::insertDataType(const std::optional<MSRRecord>& record, const std::string& table, Error* error) {
  if (!MSRCheckOrSetError(!table.empty(), error, 1, "Received empty table name for inserting") ||
      !MSRCheckOrSetError(record.has_value(), error, 2, "Failed to insert empty record")) {
    return false;
  }
  return store_->upsertRecord(*record, table, error);
}

// The limit applies only to new keys. With tableLimit 100, a new key is accepted at 99 rows and
// refused at 100, while a key already present is still written at 100. A count that cannot be read
// fails the call instead of being taken as 0.
bool MSRDatabase::upsertDataType(const std::optional<MSRRecord>& record, const std::string& table,
                                 const std::string& column, const Value& value, std::int64_t tableLimit, Error* error) {
  if (!MSRCheckOrSetError(record.has_value(), error, 1, "Received empty data type to upsert") ||
      !MSRCheckOrSetError(!table.empty(), error, 1, "Received empty table name for checking upsert")) {
    return false;
  }
  auto keyed = store_->rowCountForTableWithName(table, column, value, error);
  if (!keyed) return false;
  // A replacement never needs the table's size.
  if (*keyed > 0) return store_->upsertRecord(*record, table, error);
  auto all = store_->rowCountForTableWithName(table, error);
  if (!all) return false;
  if (*all < tableLimit) return store_->upsertRecord(*record, table, error);
  MSRSetOutError(error, 2, "Failed to insert data type. Table is full");
  return false;
}

bool MSRDatabase::updateDataType(const std::optional<MSRRecord>& record, const std::string& table,
                                 const std::string& column, const Value& value, Error* error) {
  if (!MSRCheckOrSetError(record.has_value(), error, 1, "Received empty data type to update") ||
      !MSRCheckOrSetError(!table.empty(), error, 1, "Received empty table name for updating")) {
    return false;
  }
  // An SQL UPDATE that matches no row still succeeds, so the row is counted first to turn a
  // missing item into an error.
  auto keyed = store_->rowCountForTableWithName(table, column, value, error);
  if (!keyed) return false;
  if (*keyed == 0) {
    MSRSetOutError(error, 2, "Failed to update record. Item doesn't exist");
    return false;
  }
  return store_->updateRecord(*record, table, column, value, error);
}

// ---- app metadata and daily counts ----

std::int32_t MSRDatabase::currentDay() const {
  // Without a config, days change at midnight UTC, assuming the clock counts from the Unix epoch.
  double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0.0;
  // The offset moves the day boundary: at 176400 seconds with an offset of 7200, 169200 / 86400 is
  // about 1.96, giving day 1, where no offset would give day 2. floor, unlike a plain cast, also
  // rounds negative times down, so one second before zero is day -1.
  double day = std::floor((platform::Clock::current()->now() - offset) / 86400.0);
  return static_cast<std::int32_t>(day);
}

// Looks for the row and creates it within one transaction. An existing row is left untouched,
// which keeps the bundle index across launches.
bool MSRDatabase::initializeAppMetadata() {
  return performTransaction([this] {
    Error error;
    auto existing = queryAppMetadata(&error);
    // Null alone means there is no row yet; null with an error means the read failed, and writing
    // a zeroed row then could replace real data.
    if (!existing && error.isSet()) {
      MSRMonitor::shared().logWithLevel(1, 12005, "Failed to query app metadata");
      return false;
    }
    if (existing) return true;
    auto metadata = MSRAppMetadata::init(0, 0, 0);
    MSRRecord row{{kRowIDColumn, Value(kAppMetadataRowID)},
                  {"last_bundle_index", Value(metadata->lastBundleIndex())},
                  {"last_bundle_start_timestamp", Value(metadata->lastBundleStartTimestamp())},
                  {"last_bundle_end_timestamp", Value(metadata->lastBundleEndTimestamp())}};
    Error upsertError;
    if (!upsertDataType(row, kMSRTableAppMetadata, kRowIDColumn, Value(kAppMetadataRowID), kMSRAppMetadataRowLimit,
                        &upsertError)) {
      MSRMonitor::shared().logWithLevel(1, 12006, "Unable to update the app metadata. Error", Value(upsertError));
      return false;
    }
    return true;
  });
}

// Null covers both a failed read and an absent row, so callers must look at error to tell them
// apart.
std::shared_ptr<MSRAppMetadata> MSRDatabase::queryAppMetadata(Error* error) {
  auto rows = dataTypesFromTableWithName<std::shared_ptr<MSRAppMetadata>>(
      kMSRTableAppMetadata, kRowIDColumn, Value(kAppMetadataRowID), error,
      [](const MSRRecord& r, Error*) -> std::optional<std::shared_ptr<MSRAppMetadata>> {
        auto m = MSRAppMetadata::init(intColumn(r, "last_bundle_index", 0), doubleColumn(r, "last_bundle_start_timestamp"),
                                      doubleColumn(r, "last_bundle_end_timestamp"));
        // init refuses a negative index, so a row holding one yields no object.
        if (!m) return std::nullopt;
        return m;
      });
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

// Names only the bundle columns. Daily counts and remote config sit in the same row but are
// written through their own methods.
bool MSRDatabase::updateAppMetadata(const std::shared_ptr<MSRAppMetadata>& m, Error* error) {
  if (!m) {
    MSRSetOutError(error, 3, "Received empty app metadata for getting dictionary representation");
    return false;
  }
  MSRRecord row{{kRowIDColumn, Value(kAppMetadataRowID)},
                {"last_bundle_index", Value(m->lastBundleIndex())},
                {"last_bundle_start_timestamp", Value(m->lastBundleStartTimestamp())},
                {"last_bundle_end_timestamp", Value(m->lastBundleEndTimestamp())}};
  return updateDataType(row, kMSRTableAppMetadata, kRowIDColumn, Value(kAppMetadataRowID), error);
}

// A row with no day yet reads as today with missing counts as 0. A stored older day is returned as
// it is; the counts restart only when an increment or reset is given the new day.
std::shared_ptr<MSRDailyCounts> MSRDatabase::dailyCounts(Error* error) {
  std::int32_t today = currentDay();
  auto rows = dataTypesFromTableWithName<std::shared_ptr<MSRDailyCounts>>(
      kMSRTableAppMetadata, kRowIDColumn, Value(kAppMetadataRowID), error,
      [today](const MSRRecord& r, Error*) -> std::optional<std::shared_ptr<MSRDailyCounts>> {
        return std::make_shared<MSRDailyCounts>(
            intColumn(r, "day", today), intColumn(r, "daily_conversions_count", 0), intColumn(r, "daily_events_count", 0),
            intColumn(r, "daily_public_events_count", 0), intColumn(r, "daily_error_events_count", 0),
            intColumn(r, "daily_real_time_conversion_events_count", 0));
      });
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

bool MSRDatabase::updateDailyCounts(const std::shared_ptr<MSRDailyCounts>& c, Error* error) {
  if (!c) {
    MSRSetOutError(error, 3, "Received empty daily counts for getting dictionary representation");
    return false;
  }
  MSRRecord row{{"day", Value(c->day())},
                {"daily_conversions_count", Value(c->conversionsCount())},
                {"daily_events_count", Value(c->allEventsCount())},
                {"daily_public_events_count", Value(c->publicEventsCount())},
                {"daily_error_events_count", Value(c->errorEventsCount())},
                {"daily_real_time_conversion_events_count", Value(c->realtimeCount())}};
  return updateDataType(row, kMSRTableAppMetadata, kRowIDColumn, Value(kAppMetadataRowID), error);
}

// ---- parameters ----

std::optional<platform::Dictionary> MSREventParametersFromProto(const MSRPBEventParam* p, bool nested, Error* error) {
  // A top-level parameter becomes a dictionary with one entry under its own name, which must not
  // be empty. If it has children, each becomes one dictionary in an array: "items" with a child
  // holding id "A" and qty 2 gives {"items": [{"id": "A", "qty": 2}]}. With nested set, the name
  // may be empty, and a child list is merged into one dictionary. Scalars are tried first, in the
  // order string, integer, double, so children count only when no scalar was used.
  if (!p) {
    MSRSetOutError(error, 1, "Failed to parse empty event params data");
    return std::nullopt;
  }
  auto name = MSRPBGetString(*p, kParamName);
  if (!nested && (!name || name->empty())) {
    MSRSetOutError(error, 1, "Event parameter name is empty");
    return std::nullopt;
  }
  std::string key = name.value_or("");
  platform::Dictionary result;
  if (MSRPBHasField(*p, kParamString)) {
    // A string field that is present but yields no string does not end the search; the later kinds
    // are still tried.
    if (auto s = MSRPBGetString(*p, kParamString)) {
      result.set(key, Value(MSRValue::initWithString(Value(*s))));
      return result;
    }
  }
  if (MSRPBHasField(*p, kParamInt)) {
    result.set(key, Value(MSRValue::initWithInt64(MSRPBGetInt64(*p, kParamInt))));
    return result;
  }
  if (MSRPBHasField(*p, kParamDouble)) {
    result.set(key, Value(MSRValue::initWithDouble(MSRPBGetDouble(*p, kParamDouble))));
    return result;
  }
  auto children = MSRPBGetArray<MSRPBEventParam>(*p, kParamNested).value_or(platform::Array{});
  if (!children.empty()) {
    if (!nested) {
      platform::Array items;
      for (const auto& c : children) {
        auto child = c.objectAs<MSRPBEventParam>();
        // A child that fails to parse is left out without failing the parameter, so the array may
        // end up shorter than the child list, or empty.
        if (auto d = MSREventParametersFromProto(child.get(), true, nullptr)) items.push_back(Value(std::move(*d)));
      }
      result.set(key, Value(MSRValue::initWithArray(Value(std::move(items)))));
      return result;
    }
    for (const auto& c : children) {
      auto child = c.objectAs<MSRPBEventParam>();
      if (!child) continue;
      auto childName = MSRPBGetString(*child, kParamName);
      if (!childName || childName->empty()) continue;  // a nameless member contributes nothing
      // Only one level of nesting survives: a member holding members is dropped.
      if (!MSRPBHasField(*child, kParamString) && !MSRPBHasField(*child, kParamInt) &&
          !MSRPBHasField(*child, kParamDouble)) {
        continue;
      }
      auto d = MSREventParametersFromProto(child.get(), true, nullptr);
      // The scalar check above looks at presence only. A member whose string cannot be read may
      // fall through to its own children and return their keys, so the result is used only if its
      // first key is this member's name.
      if (!d || d->empty() || d->begin()->first != *childName) continue;
      result.set(*childName, d->begin()->second);
    }
    // May be empty when every member was dropped; the caller's array then holds an empty
    // dictionary in that position.
    return result;
  }
  MSRSetOutError(error, 2, "Failed to parse invalid event params data");
  return std::nullopt;
}

// Tries string, then double; whatever remains is read as a 64-bit integer, with no further type
// check.
Value MSRObjectFromValue(const MSRValue& value) {
  if (auto s = value.stringValue()) return Value(*s);
  if (value.isDouble()) return Value(value.doubleValue());
  return Value(static_cast<long long>(value.int64Value()));
}

}  // namespace analytics
