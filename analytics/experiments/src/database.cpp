#include "analytics/experiments/database.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "analytics/base/errors.h"
#include "analytics/base/files.h"
#include "analytics/bundle/experiments.h"
#include "analytics/messages/accessors.h"

namespace analytics {
namespace {

constexpr const char* kColumnSDKName = "sdk_name";
constexpr const char* kColumnSnapshotProto = "snapshotProto";
constexpr const char* kColumnTimestamp = "timestamp";
// A commit is one append to the write-ahead log and one flush of it (FULL keeps every commit durable):
// an activation, one transaction, costs one flush instead of a rollback journal's four or five.
constexpr const char* kWriteAheadLogSQL = "PRAGMA journal_mode=WAL";
// SQLite records the WAL mode in the file, but this setting belongs to the connection, so it has
// to be issued after each open.
constexpr const char* kDurableCommitsSQL = "PRAGMA synchronous=FULL";
// The log's files beside the store: they go wherever the store goes, or an old log would be replayed
// into the file made in its place.
constexpr const char* kLogSuffixes[] = {"-wal", "-shm"};
constexpr const char* kColumnManuallyActivated = "manually_activated";
constexpr const char* kContextInit = "Init";
constexpr const char* kContextReset = "Reset";
constexpr const char* kCorruptSuffix = ".corrupt";

constexpr const char* kInvalidPath = "Cannot initialize the database with invalid path";
constexpr const char* kOpenFailed = "Failed to open database (%@)";
constexpr const char* kValidationFailed = "Failed to create or validate required database tables (%@)";
constexpr const char* kDeleteAfterValidationFailed =
    "Failed to delete old database file after failed validation. Error (%@)";
constexpr const char* kEnsureTableFailed = "Failed to ensure table. Table, error";
constexpr const char* kDeleteDataFailed = "Failed to delete database data";
constexpr const char* kReinitFailed = "Cannot re-initialize the database";
constexpr const char* kTransactionFailed = "Transaction failed. %@";
constexpr const char* kNilPendingSnapshot = "Received nil pending snapshot";
constexpr const char* kEmptySDKName = "Received empty SDK Name";
constexpr const char* kInvalidStoredSnapshot = "Received an invalid snapshot from database";

// The bound is inclusive: with a timestamp of 100, a pending row dated 90 or 100 matches, while
// one dated 120, saved in the meantime, stays pending.
constexpr const char* kPendingForSDKUpTo = "sdk_name = ? AND timestamp <= ?";
constexpr const char* kActivatedUpTo = "timestamp <= ?";
// NOT covers the whole comparison, so with 1 bound the query takes rows whose flag is 0. A NULL
// flag makes the comparison NULL, and such a row is not returned.
constexpr const char* kAutomaticPendingQuery =
    "SELECT rowid,* FROM pending_snapshot_table WHERE NOT manually_activated = ? ORDER BY rowid";

// "%@" of a message filled with one text.
std::string fill(const char* format, const std::string& text) {
  // Fills the first placeholder and leaves a message without one unchanged: kOpenFailed with
  // "Init" becomes "Failed to open database (Init)".
  std::string message(format);
  auto at = message.find("%@");
  if (at != std::string::npos) message.replace(at, 2, text);
  return message;
}

// Never destroyed: the experiment worker may still be resetting the store while the process exits.
const MSRColumnList& columns() {
  // The primary key allows one row per SDK in each table, so a newer snapshot has to replace the
  // older one. The last column may be NULL because activation writes its rows without it.
  static const auto* list = new MSRColumnList{{kColumnSDKName, "TEXT NOT NULL PRIMARY KEY"},
                                              {kColumnSnapshotProto, "BLOB NOT NULL"},
                                              {kColumnTimestamp, "REAL NOT NULL"},
                                              {kColumnManuallyActivated, "INTEGER"}};
  return *list;
}

// Decodes the blob, then takes the timestamp and the manual flag from their own columns. A
// missing, non-binary or undecodable blob gives null; a missing timestamp or a non-numeric flag
// leaves that field as decoding set it.
std::shared_ptr<MSRESnapshot> snapshotFromRow(const MSRRecord& row) {
  auto blob = row.find(kColumnSnapshotProto);
  if (blob == row.end() || !blob->second.isData()) return nullptr;
  // Its experiments keep their stored bytes: an activation writes them again without encoding.
  auto snapshot = MSRESnapshot::initWithEncodedProtobuf(blob->second.asData());
  if (!snapshot) return nullptr;
  if (auto t = row.find(kColumnTimestamp); t != row.end()) snapshot->setTimestamp(t->second.doubleValue());
  if (auto m = row.find(kColumnManuallyActivated); m != row.end() && m->second.isNumber()) {
    snapshot->setManuallyActivated(m->second.boolValue());
  }
  return snapshot;
}

}  // namespace

std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> MSREDatabaseSnapshotsFromRows(
    const std::vector<MSRRecord>& rows) {
  std::vector<std::shared_ptr<MSRESnapshot>> snapshots;
  snapshots.reserve(rows.size());
  // One unreadable row fails the whole conversion, so a caller never mistakes a shortened list for
  // a complete one. No rows gives an empty list, which is a success.
  for (const auto& row : rows) {
    auto snapshot = snapshotFromRow(row);
    if (!snapshot) return std::nullopt;
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

std::shared_ptr<MSREDatabase> MSREDatabase::initWithPath(const std::string& path) {
  if (path.empty()) {
    MSREMonitorShared().logWithLevel(1, 810000, kInvalidPath);
    return nullptr;
  }
  std::shared_ptr<MSREDatabase> database(new MSREDatabase());
  if (!database->initializeDatabaseResourcesWithContext(kContextInit, path)) return nullptr;
  return database;
}

// Serves the first open and reset() alike; context only labels the log messages. True means
// sqliteStore_ is open with its tables in place, false means it is null. The path is recorded
// before the open, so reset() still knows it after a failure.
bool MSREDatabase::initializeDatabaseResourcesWithContext(const std::string& context, const std::string& path) {
  MSREMonitor& monitor = MSREMonitorShared();
  path_ = path;
  platform::Error error;
  sqliteStore_ = MSRSqliteStore::initWithDatabasePath(path, &error);
  if (!sqliteStore_) {
    monitor.logWithLevel(1, 810001, fill(kOpenFailed, context), platform::Value(error));
    return false;
  }
  // The wrapper's record reads take SELECTs only, and the pragmas answer rows, so they go to SQLite
  // itself. Should SQLite refuse the log, the default rollback journal stays, as durable and slower.
  for (const char* pragma : {kWriteAheadLogSQL, kDurableCommitsSQL}) {
    (void)sqlite3_exec(sqliteStore_->sqliteHandle(), pragma, nullptr, nullptr, nullptr);
  }
  if (!ensureAllTables()) {
    monitor.logWithLevel(1, 810002, fill(kValidationFailed, context));
    // The store is closed before its file is moved, so that no open connection goes on using the
    // file under its new name.
    sqliteStore_->closeDatabase();
    sqliteStore_.reset();
    // Kept once beside the store for a person to look at; the next open starts from an empty file.
    if (!MSRMoveItemAtPath(path, path + kCorruptSuffix, true)) {
      platform::Error deleteError;
      if (!MSRDeleteFileAtPath(path, &deleteError) && deleteError.isSet()) {
        monitor.logWithLevel(4, 810003, fill(kDeleteAfterValidationFailed, context), platform::Value(deleteError));
      }
    }
    removeLogFiles(path);
    return false;
  }
  return true;
}

void MSREDatabase::removeLogFiles(const std::string& path) {
  for (const char* suffix : kLogSuffixes) {
    std::error_code ignored;  // closing the store normally takes them away already
    // The overload with an error_code does not throw, and an absent file is no error for it. For a
    // store at "a.db" the names are "a.db-wal" and "a.db-shm".
    std::filesystem::remove(path + suffix, ignored);
  }
}

bool MSREDatabase::ensureAllTables() {
  if (!sqliteStore_) return false;
  for (const char* table : {kMSREPendingSnapshotTable, kMSREActivatedSnapshotTable, kMSRELaunchedSnapshotTable}) {
    platform::Error error;
    if (!sqliteStore_->ensureTableWithName(table, columns(), {}, std::map<std::string, std::string>{}, &error)) {
      if (error.isSet()) {
        MSREMonitorShared().logWithLevel(1, 810004, kEnsureTableFailed, platform::Value(table), platform::Value(error));
      }
      return false;
    }
  }
  return true;
}

// Deletes the store and opens it again at the same path. A failed deletion is logged and the
// reopening is still tried, so old rows may remain in that case. If reopening fails, the data
// methods return false or nullopt until a later reset succeeds.
void MSREDatabase::reset() {
  MSREMonitor& monitor = MSREMonitorShared();
  const std::string path = path_;
  if (sqliteStore_ && !sqliteStore_->closeAndDeleteDatabase()) monitor.logWithLevel(4, 810005, kDeleteDataFailed);
  sqliteStore_.reset();
  removeLogFiles(path);
  if (!initializeDatabaseResourcesWithContext(kContextReset, path)) {
    sqliteStore_.reset();
    monitor.logWithLevel(1, 810006, kReinitFailed);
  }
}

// The store's error goes to the log and the caller gets just a bool. Without an open store the
// block does not run at all.
bool MSREDatabase::performTransaction(const std::function<bool()>& block) {
  if (!sqliteStore_) return false;
  platform::Error error;
  if (!sqliteStore_->performTransactionWithError(&error, block)) {
    MSREMonitorShared().logWithLevel(1, 810007, fill(kTransactionFailed, error.description()));
    return false;
  }
  return true;
}

std::optional<std::vector<MSRRecord>> MSREDatabase::allDataTypesFromTableWithName(const std::string& tableName,
                                                                                  int tableLimit,
                                                                                  platform::Error* error) {
  // SQL cannot bind a table name as a parameter, so it is pasted into the text and must pass the
  // identifier test first. A refused name gives nullopt with error untouched. SQLite reads a
  // negative limit as no limit.
  if (!sqliteStore_ || !MSRSqliteStore::isValidIdentifier(tableName)) return std::nullopt;
  return sqliteStore_->recordsForQuery(
      "SELECT rowid, * FROM " + tableName + " ORDER BY rowid LIMIT " + std::to_string(tableLimit), {}, error);
}

std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> MSREDatabase::fetchAll(const char* table,
                                                                                 platform::Error* error) {
  // Rows past the read limit are left out without notice, the lowest rowids being kept. An
  // undecodable row gives nullopt without setting error, so test the result rather than error.
  auto rows = allDataTypesFromTableWithName(table, kMSREDatabaseReadLimit, error);
  if (!rows) return std::nullopt;
  return MSREDatabaseSnapshotsFromRows(*rows);
}

std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> MSREDatabase::fetchAllPendingSnapshots(
    platform::Error* error) {
  return fetchAll(kMSREPendingSnapshotTable, error);
}
std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> MSREDatabase::fetchAllActivatedSnapshots(
    platform::Error* error) {
  return fetchAll(kMSREActivatedSnapshotTable, error);
}
std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> MSREDatabase::fetchAllLaunchedSnapshots(
    platform::Error* error) {
  return fetchAll(kMSRELaunchedSnapshotTable, error);
}

bool MSREDatabase::upsertSnapshot(const MSRPBSnapshot& snapshot, const std::string& tableName, double timestamp,
                                  std::optional<bool> manuallyActivated, platform::Error* error) {
  if (!sqliteStore_) return false;
  auto bytes = snapshot.protoBuffer();
  if (!bytes) return false;
  return upsertEncodedSnapshot(platform::Value(MSRPBGetString(snapshot, kMSRPBSnapshotSdkName)), std::move(*bytes),
                               tableName, timestamp, manuallyActivated, error);
}

// Common end of the write paths. It uses sqliteStore_ unchecked, so callers must test it first, as
// those here do. An absent manuallyActivated leaves the column out of the record, which differs
// from false, stored as 0.
bool MSREDatabase::upsertEncodedSnapshot(platform::Value sdkName, platform::Data bytes, const std::string& tableName,
                                         double timestamp, std::optional<bool> manuallyActivated,
                                         platform::Error* error) {
  MSRRecord record{{kColumnSDKName, std::move(sdkName)},
                   {kColumnSnapshotProto, platform::Value(std::move(bytes))},
                   {kColumnTimestamp, platform::Value(timestamp)}};
  if (manuallyActivated) record[kColumnManuallyActivated] = platform::Value(*manuallyActivated ? 1 : 0);
  return sqliteStore_->upsertRecord(record, tableName, error);
}

bool MSREDatabase::upsertPendingExperimentSnapshots(const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots,
                                                    platform::Error* error) {
  if (!sqliteStore_) return false;
  // Stops at the first failure without undoing the rows already upserted, as no transaction is
  // opened here. An empty batch returns true; a null snapshot returns false without setting error.
  for (const auto& snapshot : snapshots) {
    if (!snapshot) return false;
    // The experiments' encodings are kept, so a later activation of the same experiments reuses them.
    auto bytes = MSRESnapshot::encodedProto(snapshot->SDKName(), snapshot->experiments());
    if (!bytes || !upsertEncodedSnapshot(platform::Value(snapshot->SDKName()), std::move(*bytes),
                                         kMSREPendingSnapshotTable, snapshot->timestamp(),
                                         snapshot->manuallyActivated(), error)) {
      return false;
    }
  }
  return true;
}

// Writes the launched and activated rows first and deletes the pending row last, so a failed write
// leaves the pending row in place for another try. No transaction is opened here; grouping the
// steps is up to the caller, through performTransaction.
bool MSREDatabase::activateSnapshot(const std::shared_ptr<MSRESnapshot>& snapshot, double timestamp,
                                    platform::Error* error) {
  if (!sqliteStore_) return false;
  if (!snapshot) {
    MSRSetOutError(error, 1, kNilPendingSnapshot);
    return false;
  }
  std::vector<std::shared_ptr<MSREExperiment>> launched;
  std::vector<std::shared_ptr<MSREExperiment>> activated;
  // ID 0 marks a launched experiment: IDs 0, 17, 0, 42 give two launched and two activated
  // experiments, each group in its original order.
  for (const auto& experiment : snapshot->experiments()) {
    (experiment->experimentID() == 0 ? launched : activated).push_back(experiment);
  }
  const platform::Value name(snapshot->SDKName());
  // The two snapshots of the SDK, put together from the experiments' kept encodings.
  auto write = [&](const std::vector<std::shared_ptr<MSREExperiment>>& experiments, const char* table) {
    auto bytes = MSRESnapshot::encodedProto(snapshot->SDKName(), experiments);
    return bytes && upsertEncodedSnapshot(name, std::move(*bytes), table, timestamp, std::nullopt, error);
  };
  // An empty group is skipped, so the SDK's existing row in that table stays instead of being
  // replaced by an empty snapshot.
  if (!launched.empty() && !write(launched, kMSRELaunchedSnapshotTable)) return false;
  if (!activated.empty() && !write(activated, kMSREActivatedSnapshotTable)) return false;
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kMSREPendingSnapshotTable, kPendingForSDKUpTo,
                                       platform::Array{name, platform::Value(timestamp)}, error)
      .has_value();
}

// Activates the pending rows that do not wait for a manual activation. The rows are all read
// before the loop starts, so the deletions inside it do not disturb the iteration. A failing row
// ends the run, with the rows before it already handled.
bool MSREDatabase::activatePendingSnapshotsAutomatically(platform::Error* error) {
  if (!sqliteStore_) return false;
  auto rows = sqliteStore_->recordsForQuery(kAutomaticPendingQuery, platform::Array{platform::Value(1)}, error);
  if (!rows) return false;
  for (const auto& row : *rows) {
    auto snapshot = snapshotFromRow(row);
    if (!snapshot) {
      MSRSetOutError(error, 2, kInvalidStoredSnapshot);
      return false;
    }
    // Passing the snapshot's own timestamp puts its pending row within the inclusive bound of the
    // delete. The age checked by deleteStaleActivatedSnapshots then counts from that date, not
    // from the activation.
    if (!activateSnapshot(snapshot, snapshot->timestamp(), error)) return false;
    // activateSnapshot deletes by the name inside the blob and this delete by the name in the
    // column, so the row goes even where the two differ.
    auto name = row.find(kColumnSDKName);
    if (!deletePendingExperimentsOfSDKName(name == row.end() ? std::string() : name->second.stringValue(), error)) {
      return false;
    }
  }
  return true;
}

bool MSREDatabase::deleteStaleActivatedSnapshots(platform::Error* error) {
  if (!sqliteStore_) return false;
  // Were the interval 300 and the time 1000, the limit would be 700: a row dated 700 is deleted
  // and one dated 701 stays.
  const double limit = MSRENow() - kMSREStaleSnapshotInterval;
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kMSREActivatedSnapshotTable, kActivatedUpTo, platform::Array{platform::Value(limit)},
                                       error)
      .has_value();
}

bool MSREDatabase::deleteExperimentsOfSDKName(const std::string& sdkName, const std::string& tableName,
                                              platform::Error* error) {
  if (!sqliteStore_) return false;
  return sqliteStore_->deleteRecordFromTableWithName(tableName, kColumnSDKName, platform::Value(sdkName), error);
}

bool MSREDatabase::deletePendingExperimentsOfSDKName(const std::string& sdkName, platform::Error* error) {
  return deleteExperimentsOfSDKName(sdkName, kMSREPendingSnapshotTable, error);
}

bool MSREDatabase::deleteActivatedExperimentsOfSDKName(const std::string& sdkName, platform::Error* error) {
  if (!sqliteStore_) return false;
  if (sdkName.empty()) {
    MSRSetOutError(error, 1, kEmptySDKName);
    return false;
  }
  return deleteExperimentsOfSDKName(sdkName, kMSREActivatedSnapshotTable, error);
}

bool MSREDatabase::deleteLaunchedExperimentSDKName(const std::string& sdkName, platform::Error* error) {
  return deleteExperimentsOfSDKName(sdkName, kMSRELaunchedSnapshotTable, error);
}

}  // namespace analytics
