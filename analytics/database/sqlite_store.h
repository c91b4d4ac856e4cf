// `MSRSqliteStore`: the thin layer between the measurement code and one SQLite file. It opens and
// checks the file, creates and upgrades tables from column lists, builds row statements from records,
// binds and reads values by kind, caches prepared statements and runs exclusive transactions. Every
// SQLite failure becomes a code-3 error in the measurement domain with the context
// "operation,sqlite code,A|NA,floor(log10(free MiB))".
//
// Safety: table and column names are checked against [A-Za-z_][A-Za-z0-9_]* before they go into SQL
// text (code 1 otherwise); values are always bound. The file is created owner-only (0600). A file that
// fails the integrity check or is not a database is moved aside once as "<name>.corrupt" (0600) and a
// fresh file is opened; a busy, locked, permission or I/O failure is reported (code 3) and the file is
// left alone. Whenever the file is deleted its rollback journal goes with it.
//
// Statements: a statement is held by a lease whose destructor runs the clean-up (reset and unbind a
// cached statement, finalize any other), so every path cleans up. A cached statement still leased is
// never handed out twice: a nested use of the same text gets a fresh, uncached statement. The texts
// that begin, end and roll back a transaction are prepared once per open file, apart from the cache;
// the text of an upsert is kept per table for the last column set written to it.
//
// Change marks: callers that keep what they read from a table ask `changeMarkForTable` and keep it only
// while the mark stays the same. Any row write through this store that names the table, any rollback,
// any SQL run as text (schema changes), opening or closing the file and a commit by another connection
// give a new mark; writes through statements a caller prepares itself are not seen. Marks come from
// one process-wide sequence, so a store made later (after a reset) never repeats an earlier mark.
//
// Threads: one serial queue at a time (the measurement worker queue); no lock of its own. The store's
// API is internal to the measurement code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace analytics {

// Column name → value: the null object, an integer (bools and integers), a double, text or data.
using MSRRecord = std::map<std::string, platform::Value>;
// (name, definition) pairs in creation order; a pair named "PRIMARY KEY" is a table constraint whose
// definition is the parenthesised key column list.
using MSRColumnList = std::vector<std::pair<std::string, std::string>>;
inline constexpr const char* kMSRPrimaryKeyConstraint = "PRIMARY KEY";
// Monitor code of a record read whose step failed part-way.
inline constexpr std::int64_t kMSRQueryRecordsFailedCode = 34023;

class MSRSqliteStore;

// A prepared statement on loan from the store; cleaned up when the lease ends.
class MSRStatementLease {
 public:
  MSRStatementLease() = default;
  MSRStatementLease(MSRSqliteStore* store, sqlite3_stmt* statement, std::string query, bool cached);
  MSRStatementLease(MSRStatementLease&& other) noexcept;
  MSRStatementLease& operator=(MSRStatementLease&& other) noexcept;
  MSRStatementLease(const MSRStatementLease&) = delete;
  MSRStatementLease& operator=(const MSRStatementLease&) = delete;
  ~MSRStatementLease();

  sqlite3_stmt* get() const { return statement_; }
  explicit operator bool() const { return statement_ != nullptr; }
  const std::string& query() const { return query_; }

 private:
  void release();
  MSRSqliteStore* store_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::string query_;
  bool cached_ = false;
};

class MSRSqliteStore {
 public:
  using RowFilter = std::function<bool(std::int64_t rowIndex, const MSRRecord& record)>;

  // Empty path → code 1 "Received empty database path on init". nullptr when the file cannot be opened
  // and checked (after moving a damaged file aside once).
  static std::shared_ptr<MSRSqliteStore> initWithDatabasePath(const std::string& path, platform::Error* error);
  ~MSRSqliteStore();
  MSRSqliteStore(const MSRSqliteStore&) = delete;
  MSRSqliteStore& operator=(const MSRSqliteStore&) = delete;

  [[nodiscard]] bool openAndValidateDatabase(platform::Error* error);
  [[nodiscard]] bool validateDatabaseWithError(platform::Error* error);
  void closeDatabase();
  // Closes, then removes the file and its journal; false (34019) when a removal fails.
  [[nodiscard]] bool closeAndDeleteDatabase();
  sqlite3* sqliteHandle() const { return handle_; }
  const std::string& databasePath() const { return databasePath_; }

  // Tables. The add-on lists of the two lower-level calls pair a column name with its ALTER text;
  // add-on columns are added in list order.
  [[nodiscard]] bool ensureTableWithName(const std::string& name, const MSRColumnList& elementary,
                                         const MSRColumnList& addOn, const std::map<std::string, std::string>& modify,
                                         platform::Error* error);
  [[nodiscard]] bool ensureTableWithName(const std::string& name, const MSRColumnList& elementary,
                                         const MSRColumnList& addOn, platform::Error* error);
  [[nodiscard]] bool ensureTableWithName(const std::string& name, const std::string& createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const MSRColumnList& addOnColumns, platform::Error* error);
  [[nodiscard]] std::optional<bool> validateTableWithName(const std::string& name,
                                                          const std::vector<std::string>& requiredColumnNames,
                                                          const MSRColumnList& addOnColumns,
                                                          platform::Error* error);
  [[nodiscard]] bool ensureSchemaOfTableWithName(const std::string& name, const MSRColumnList& elementary,
                                                 const MSRColumnList& addOn, platform::Error* error);
  [[nodiscard]] std::optional<bool> tableExists(const std::string& name, platform::Error* error);
  [[nodiscard]] bool dropTableWithName(const std::string& name, platform::Error* error);
  [[nodiscard]] bool renameTable(const std::string& oldName, const std::string& newName, platform::Error* error);
  [[nodiscard]] bool copyContentsFromTable(const std::string& source, const std::string& destination,
                                           platform::Error* error);
  [[nodiscard]] std::optional<std::vector<std::string>> columnsForTableWithName(const std::string& name,
                                                                                platform::Error* error);
  [[nodiscard]] std::optional<std::map<std::string, std::string>> columnInfoForTableWithName(const std::string& name,
                                                                                            platform::Error* error);

  // Rows.
  [[nodiscard]] bool upsertRecord(const MSRRecord& record, const std::string& table, platform::Error* error);
  [[nodiscard]] bool updateRecord(const MSRRecord& record, const std::string& table, const std::string& column,
                                  const platform::Value& value, platform::Error* error);
  [[nodiscard]] bool updateAllRecordsInTableWithName(const std::string& table, const std::string& column,
                                                     const platform::Value& value, platform::Error* error);
  // `condition` is SQL text written by the caller with "?" for every value.
  [[nodiscard]] bool increaseColumn(const std::string& column, std::int64_t amount, const std::string& table,
                                    const std::string& condition, const platform::Array& parameterValues,
                                    platform::Error* error);
  [[nodiscard]] bool deleteRecordFromTableWithName(const std::string& table, const std::string& column,
                                                   const platform::Value& value, platform::Error* error);
  [[nodiscard]] std::optional<std::int64_t> deleteRecordsFromTableWithName(const std::string& table,
                                                                          const std::string& condition,
                                                                          const platform::Array& parameterValues,
                                                                          platform::Error* error);
  [[nodiscard]] bool deleteAllRecordsFromTableWithName(const std::string& table, platform::Error* error);
  [[nodiscard]] std::optional<std::int64_t> rowCountForTableWithName(const std::string& table, platform::Error* error);
  // With a nil value or an empty column the whole table is counted.
  [[nodiscard]] std::optional<std::int64_t> rowCountForTableWithName(const std::string& table,
                                                                     const std::string& column,
                                                                     const platform::Value& value,
                                                                     platform::Error* error);

  // Queries: `query` must start with "select" (any case). A step that fails (a locked, corrupt or
  // unreadable file) answers nullopt with code 3 and logs 34023; it never passes for an empty result.
  [[nodiscard]] std::optional<std::vector<MSRRecord>> recordsForQuery(const std::string& query,
                                                                      const platform::Array& parameterValues,
                                                                      platform::Error* error);
  [[nodiscard]] std::optional<std::vector<MSRRecord>> recordsForQuery(const std::string& query,
                                                                      const platform::Array& parameterValues,
                                                                      platform::Error* error, const RowFilter& filter);
  // A number (integer or double); nullopt for NULL (no error), no row (code 3) or a non-number (code 1).
  [[nodiscard]] std::optional<platform::Value> numberForQuery(const std::string& query,
                                                              const platform::Array& parameterValues,
                                                              platform::Error* error);

  // Exclusive transactions; no nesting (an inner begin fails with code 3 and the outer stays open).
  [[nodiscard]] bool performTransactionWithError(platform::Error* error, const std::function<bool()>& block);
  [[nodiscard]] bool beginTransaction();
  [[nodiscard]] bool endTransaction();
  [[nodiscard]] bool rollbackTransaction();

  // Statements. `prepareSQL` hands ownership to the caller.
  [[nodiscard]] sqlite3_stmt* prepareSQL(const std::string& sql, platform::Error* error);
  [[nodiscard]] MSRStatementLease statementForQuery(const std::string& query, platform::Error* error);
  [[nodiscard]] MSRStatementLease statementForQuery(const std::string& query, const platform::Array& parameterValues,
                                                    platform::Error* error);
  void cleanUpStatement(sqlite3_stmt* statement, const std::string& query);
  [[nodiscard]] bool executeSQL(const std::string& sql, platform::Error* error);
  // Steps once and finalizes.
  [[nodiscard]] bool executeSQLStatement(sqlite3_stmt* statement, platform::Error* error);
  [[nodiscard]] bool bindValues(const platform::Array& values, sqlite3_stmt* statement, platform::Error* error);
  platform::Value valueAtColumn(int column, sqlite3_stmt* statement);
  [[nodiscard]] sqlite3_stmt* upsertStatementForRecord(const MSRRecord& record, const std::string& table,
                                                       platform::Error* error);
  [[nodiscard]] sqlite3_stmt* updateStatementForRecord(const MSRRecord& record, const std::string& table,
                                                       const std::string& column, const platform::Value& value,
                                                       platform::Error* error);
  void finalizeAndClearStatements();

  // Errors.
  std::optional<std::string> lastErrorMessage();
  std::string errorDescriptionForDatabaseOperation(const std::string& operation);
  std::string monitorContextForDatabaseOperation(const std::string& operation);
  void setDatabaseError(platform::Error* error, const std::string& operation);

  // A closed store answers a new mark at every call, so nothing read before is kept.
  [[nodiscard]] std::uint64_t changeMarkForTable(const std::string& table);

  // Test hooks: statements prepared so far and statements now in the cache.
  std::uint64_t preparedStatementCount() const { return preparedCount_; }
  std::size_t cachedStatementCount() const { return cache_.size(); }

  static bool isValidIdentifier(const std::string& name);

 private:
  friend class MSRStatementLease;
  struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    bool leased = false;
  };
  explicit MSRSqliteStore(std::string path) : databasePath_(std::move(path)) {}
  // The three transaction texts, prepared once per open file and kept apart from the statement cache.
  enum TransactionStep { kBegin, kEnd, kRollback, kTransactionSteps };
  // The text of an upsert of one column set into one table, kept so that a record of the same columns
  // is written without building and checking the text again (the names in it passed the checks).
  struct UpsertText {
    std::vector<std::string> columns;
    std::string sql;
  };
  bool openAndValidate(platform::Error* error, bool* corrupt);
  bool runTransactionStep(TransactionStep step);
  // A statement for `query` from the cache or freshly prepared, not bound; `hasValues` as for
  // `statementForQuery`.
  MSRStatementLease leaseStatement(const std::string& query, bool hasValues, platform::Error* error);
  // Binds the record's values in its column order, as `bindValues` binds a list.
  bool bindRecord(const MSRRecord& record, sqlite3_stmt* statement, platform::Error* error);
  // nullptr when the record cannot be written (logged or in `error` as `upsertRecord` says).
  const std::string* upsertTextForRecord(const MSRRecord& record, const std::string& table, platform::Error* error);
  bool moveAsideDamagedFile();
  void releaseLease(sqlite3_stmt* statement, const std::string& query, bool cached);
  void markTableChanged(const std::string& table);
  void markAllChanged();

  sqlite3* handle_ = nullptr;
  std::unordered_map<std::string, CachedStatement> cache_;
  sqlite3_stmt* transactionStatements_[kTransactionSteps] = {};
  std::unordered_map<std::string, UpsertText> upsertTexts_;  // by table
  std::string databasePath_;
  std::uint64_t preparedCount_ = 0;
  bool lastCheckFoundDamage_ = false;
  // Change marks: the latest of the whole file's and the table's is the table's mark.
  std::uint64_t fileMark_ = 0;
  std::unordered_map<std::string, std::uint64_t> tableMarks_;
  // The file's data version when last looked at: it moves when another connection commits.
  std::optional<std::int64_t> dataVersion_;
};

}  // namespace analytics
