// `MSREDatabase`: the experiment snapshots of every registered SDK across launches, in their own SQLite
// file ("zuderu_experimentation_database.sql", created 0600 by the store wrapper). Three tables with
// the same columns hold at most one pending, one activated and one launched (experiment ID 0) snapshot
// per SDK; every write is an upsert by `sdk_name`. Reads return at most 100000 rows per table. The file
// keeps a write-ahead log ("-wal", "-shm" beside it) flushed at every commit: each transaction is durable
// at the cost of one flush.
//
// Failures: a NO / nullopt result with an error of the measurement domain (or the wrapper's) in the
// optional out-parameter, and monitor lines 810000-810007. A file whose tables cannot be validated is
// moved aside as "<file>.corrupt" (replacing an older one) and the next open starts from an empty
// file. After a failed reopen in `reset` the object has no store and every call answers NO / nullopt
// without an error.
//
// Threads: no lock of its own; the task manager calls it from its worker queue only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/database/sqlite_store.h"
#include "analytics/experiments/model.h"
#include "platform/foundation/error.h"

namespace analytics {

inline constexpr const char* kMSREDatabaseFileName = "zuderu_experimentation_database.sql";
inline constexpr const char* kMSREPendingSnapshotTable = "pending_snapshot_table";
inline constexpr const char* kMSREActivatedSnapshotTable = "activated_snapshot_table";
inline constexpr const char* kMSRELaunchedSnapshotTable = "launched_snapshot_table";
inline constexpr int kMSREDatabaseReadLimit = 100000;
inline constexpr double kMSREStaleSnapshotInterval = 259200;  // three days

class MSREDatabase {
 public:
  // nullptr for an empty path (810000) or a file that cannot be opened (810001) or validated (810002).
  static std::shared_ptr<MSREDatabase> initWithPath(const std::string& path);

  [[nodiscard]] bool initializeDatabaseResourcesWithContext(const std::string& context, const std::string& path);
  [[nodiscard]] bool ensureAllTables();
  void reset();
  // One exclusive transaction; commits when the block answers YES.
  [[nodiscard]] bool performTransaction(const std::function<bool()>& block);

  [[nodiscard]] std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> fetchAllPendingSnapshots(
      platform::Error* error);
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> fetchAllActivatedSnapshots(
      platform::Error* error);
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> fetchAllLaunchedSnapshots(
      platform::Error* error);

  [[nodiscard]] bool upsertPendingExperimentSnapshots(const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots,
                                                      platform::Error* error);
  // Experiment 0 to the launched table, the others to the activated table (both at `timestamp`); the
  // SDK's pending rows up to `timestamp` are deleted.
  [[nodiscard]] bool activateSnapshot(const std::shared_ptr<MSRESnapshot>& snapshot, double timestamp,
                                      platform::Error* error);
  // Every pending row not marked manual (NULL marks are not selected), at its own time.
  [[nodiscard]] bool activatePendingSnapshotsAutomatically(platform::Error* error);
  // Activated rows at least three days old.
  [[nodiscard]] bool deleteStaleActivatedSnapshots(platform::Error* error);
  [[nodiscard]] bool deletePendingExperimentsOfSDKName(const std::string& sdkName, platform::Error* error);
  [[nodiscard]] bool deleteActivatedExperimentsOfSDKName(const std::string& sdkName, platform::Error* error);
  [[nodiscard]] bool deleteLaunchedExperimentSDKName(const std::string& sdkName, platform::Error* error);

  // Internal steps, public for the task manager and tests.
  [[nodiscard]] bool upsertSnapshot(const MSRPBSnapshot& snapshot, const std::string& tableName, double timestamp,
                                    std::optional<bool> manuallyActivated, platform::Error* error);
  [[nodiscard]] std::optional<std::vector<MSRRecord>> allDataTypesFromTableWithName(const std::string& tableName,
                                                                                    int tableLimit,
                                                                                    platform::Error* error);
  [[nodiscard]] bool deleteExperimentsOfSDKName(const std::string& sdkName, const std::string& tableName,
                                                platform::Error* error);

  bool isOpen() const { return sqliteStore_ != nullptr; }
  const std::string& path() const { return path_; }
  // The wrapper, for tests and the benchmark; nullptr while closed.
  MSRSqliteStore* sqliteStore() const { return sqliteStore_.get(); }

 private:
  MSREDatabase() = default;
  std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> fetchAll(const char* table, platform::Error* error);
  // Removes the write-ahead log's files of the store at `path`.
  static void removeLogFiles(const std::string& path);
  bool upsertEncodedSnapshot(platform::Value sdkName, platform::Data bytes, const std::string& tableName,
                             double timestamp, std::optional<bool> manuallyActivated, platform::Error* error);

  std::shared_ptr<MSRSqliteStore> sqliteStore_;
  std::string path_;
};

// Rows to snapshots; nullopt when one row yields no snapshot.
std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> MSREDatabaseSnapshotsFromRows(
    const std::vector<MSRRecord>& rows);

}  // namespace analytics
