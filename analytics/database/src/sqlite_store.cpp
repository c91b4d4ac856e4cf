/*
 * Keeps one SQLite database file open and gives typed access to it: tables are created, checked
 * and rebuilt, records are written and read, and transactions are run. Row and query methods build
 * a SQL text, take a prepared statement for it through a lease, bind values, step it and let the
 * lease hand it back, so that a text fit for the cache is parsed once and reused. Opening must
 * come first, and no lease may live across a close, which finalizes the cached statements before
 * the handle. Writes also move a table mark or a file-wide mark, which changeMarkForTable joins
 * with SQLite's data version so that a caller can tell whether earlier reads may be stale.
 */
#include "analytics/database/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <set>

#include "analytics/base/errors.h"
#include "analytics/base/files.h"
#include "analytics/base/monitor.h"

namespace analytics {
namespace {

// Operation names of the SQLite diagnostic.
constexpr const char* kOpInitialize = "initialize sqlite handle";
constexpr const char* kOpValidate = "validate database";
constexpr const char* kOpPrepare = "prepare statement";
constexpr const char* kOpExecute = "execute statement";
constexpr const char* kOpBind = "bind values";
constexpr const char* kOpUpdateAll = "update all records value";
constexpr const char* kOpIncrease = "increase records value";
constexpr const char* kOpDeleteRecord = "delete record";
constexpr const char* kOpDeleteWithCondition = "delete records with condition";
constexpr const char* kOpDeleteAll = "delete all records";
constexpr const char* kOpQueryNumeric = "query numeric result";
constexpr const char* kOpQueryRecords = "query records";
// Takes the place of an empty operation name in the monitor context. That context is split by
// commas, so the operation names above hold none.
constexpr const char* kUnknownOperation = "Unknown operation";

// EXCLUSIVE takes the lock at the begin, so a conflict with another connection shows up there and
// not at the first write inside the block.
constexpr const char* kBeginSQL = "BEGIN EXCLUSIVE TRANSACTION";
constexpr const char* kEndSQL = "END TRANSACTION";
constexpr const char* kRollbackSQL = "ROLLBACK";
constexpr const char* kIntegrityCheckSQL = "PRAGMA integrity_check";
// The number moves when another connection commits to the file, but not for writes through this
// connection; those are tracked by the change marks.
constexpr const char* kDataVersionSQL = "PRAGMA data_version";
constexpr const char* kTableExistsSQL = "SELECT name FROM sqlite_master WHERE type='table' AND name=?";
// Name a table carries while its schema is rebuilt. If a table with the suffixed name already
// exists, the rename fails and the rebuild is rolled back.
constexpr const char* kOldSuffix = "_old";
constexpr const char* kCorruptSuffix = ".corrupt";
// SQLite itself names the rollback journal this way, next to the database file, so the suffix has
// to match its convention.
constexpr const char* kJournalSuffix = "-journal";
constexpr const char* kInvalidIdentifier = "Received invalid identifier";

// READWRITE is 0x2, CREATE is 0x4 and FULLMUTEX is 0x10000, which gives 0x10006. FULLMUTEX
// serializes SQLite calls on the connection; the store's own maps are not covered by it.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;  // 0x10006
static_assert(kOpenFlags == 0x10006);

using platform::Error;
using platform::Value;

// One sequence for every store of the process: a mark is never handed out twice.
std::uint64_t nextChangeMark() {
  // fetch_add returns the old value, so the first mark is 1 and 0 stays free to mean "no mark yet"
  // in changeMarkForTable. Relaxed order is enough because uniqueness needs just the atomic add,
  // not ordering with other memory.
  static std::atomic<std::uint64_t> mark{0};
  return mark.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Table and column names cannot be bound as parameters and are joined into the SQL text, so they
// pass through here first. A refused name sets error code 1.
bool checkName(const std::string& name, Error* error) {
  return MSRCheckOrSetError(MSRSqliteStore::isValidIdentifier(name), error, 1, kInvalidIdentifier);
}

// The query must begin with the word itself, in either case: "Select a" passes, while " select a"
// with a leading blank and a query that starts with "WITH" do not.
bool startsWithSelect(const std::string& query) {
  static constexpr std::string_view kSelect = "select";
  if (query.size() < kSelect.size()) return false;
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(query[i])) != kSelect[i]) return false;
  }
  return true;
}

// A plain substring search, so a column called "somewhere" counts too. The cost of such a false
// hit is that leaseStatement does not cache the text and prepares it again next time.
bool containsWhere(const std::string& query) {
  std::string lower(query);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("where") != std::string::npos;
}

// These are the kinds bindOne can bind. Keep the two in step: a kind added here but not there
// would pass this test and then fail at binding with SQLITE_MISUSE.
bool isBindable(const Value& v) {
  return v.isNullObject() || v.isNumber() || v.isString() || v.isData();
}

std::string firstWord(const std::string& definition) {
  auto blank = definition.find(' ');
  return blank == std::string::npos ? definition : definition.substr(0, blank);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Lists with the modified definitions applied and table constraints dropped.
MSRColumnList applyModifications(const MSRColumnList& list, const std::map<std::string, std::string>& modify) {
  // The walk goes over the list and not over the modifications, so column order is kept and a
  // modification for a column of some other list is ignored. That lets the caller pass one map for
  // both the elementary and the add-on columns.
  MSRColumnList out;
  for (const auto& [name, definition] : list) {
    if (name == kMSRPrimaryKeyConstraint) continue;
    auto it = modify.find(name);
    out.emplace_back(name, it != modify.end() ? it->second : definition);
  }
  return out;
}

// A constraint clause kept through a rebuild: without it the filter tables would lose their composite
// key and INSERT OR REPLACE would stop replacing.
MSRColumnList withConstraints(const MSRColumnList& derived, const MSRColumnList& original) {
  // The constraint goes to the end because SQL wants table constraints after the column
  // definitions in CREATE TABLE.
  MSRColumnList out = derived;
  for (const auto& pair : original) {
    if (pair.first == kMSRPrimaryKeyConstraint) out.push_back(pair);
  }
  return out;
}

}  // namespace

// ---- leases ----

MSRStatementLease::MSRStatementLease(MSRSqliteStore* store, sqlite3_stmt* statement, std::string query, bool cached)
    : store_(store), statement_(statement), query_(std::move(query)), cached_(cached) {}

// The source is left with null pointers, so its destructor does nothing and the statement is
// handed back once, by the new owner.
MSRStatementLease::MSRStatementLease(MSRStatementLease&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      query_(std::move(other.query_)),
      cached_(other.cached_) {}

MSRStatementLease& MSRStatementLease::operator=(MSRStatementLease&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back to its store before the members are overwritten;
    // otherwise a cached one would stay marked as leased for good.
    release();
    store_ = std::exchange(other.store_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    query_ = std::move(other.query_);
    cached_ = other.cached_;
  }
  return *this;
}

MSRStatementLease::~MSRStatementLease() { release(); }

void MSRStatementLease::release() {
  // Clearing both pointers afterwards makes a second call harmless, for example an explicit
  // release followed by the destructor.
  if (store_ && statement_) store_->releaseLease(statement_, query_, cached_);
  store_ = nullptr;
  statement_ = nullptr;
}

void MSRSqliteStore::releaseLease(sqlite3_stmt* statement, const std::string& query, bool cached) {
  // An uncached statement belongs to the lease alone and ends here. A cached one goes to
  // cleanUpStatement, which readies it for the next user.
  if (!cached) {
    sqlite3_finalize(statement);
    return;
  }
  cleanUpStatement(statement, query);
}

// ---- opening ----

bool MSRSqliteStore::isValidIdentifier(const std::string& name) {
  if (name.empty()) return false;
  auto c0 = static_cast<unsigned char>(name[0]);
  // The name must start with an ASCII letter or underscore, and digits may follow: "events_2"
  // passes, "2events" and "a-b" do not. Bytes from 0x80 up are refused by hand because isalpha can
  // accept them in some locales, and the unsigned cast is needed because isalpha is undefined for
  // negative values.
  if (!(std::isalpha(c0) || c0 == '_') || c0 >= 0x80) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x80 && (std::isalnum(c) || c == '_');
  });
}

// Opens the file and, if it proves damaged, sets it aside and tries once more with a fresh one.
// The first attempt's failure is written to error before the second attempt runs, so callers
// should judge by the returned pointer.
std::shared_ptr<MSRSqliteStore> MSRSqliteStore::initWithDatabasePath(const std::string& path, Error* error) {
  if (!MSRCheckOrSetError(!path.empty(), error, 1, "Received empty database path on init")) return nullptr;
  std::shared_ptr<MSRSqliteStore> store(new MSRSqliteStore(path));
  bool corrupt = false;
  if (store->openAndValidate(error, &corrupt)) return store;
  // Only a damaged file is replaced, and it is kept aside rather than lost.
  if (!corrupt || !store->moveAsideDamagedFile()) return nullptr;
  if (store->openAndValidate(error, &corrupt)) return store;
  return nullptr;
}

MSRSqliteStore::~MSRSqliteStore() { closeDatabase(); }

bool MSRSqliteStore::openAndValidateDatabase(Error* error) {
  bool corrupt = false;
  return openAndValidate(error, &corrupt);
}

bool MSRSqliteStore::openAndValidate(Error* error, bool* corrupt) {
  *corrupt = false;
  // Makes the method usable on a store that is already open: old statements and the old handle go
  // before a new handle is stored.
  closeDatabase();
  std::error_code ec;
  std::filesystem::path path(databasePath_);
  if (!std::filesystem::exists(path, ec)) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      MSRSetOutError(error, 2, ec.message());
      return false;
    }
    // Identifiers and user properties live here: owner-only from the first byte.
    int fd = ::open(databasePath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The descriptor served just to create the empty file, which SQLite accepts as a new database.
    // A failed create is not reported here; sqlite3_open_v2 below gives the error if the path
    // cannot be opened.
    if (fd >= 0) ::close(fd);
  }
  int rc = sqlite3_open_v2(databasePath_.c_str(), &handle_, kOpenFlags, nullptr);
  markAllChanged();
  // SQLite usually supplies a handle even when opening fails. The error text is read from it
  // first, and then it must still be closed.
  if (rc != SQLITE_OK) {
    setDatabaseError(error, kOpInitialize);
    closeDatabase();
    return false;
  }
  Error backupError;
  // Failing to exclude the file from backup is logged and does not stop the open.
  if (!MSRExcludePathFromBackup(databasePath_, &backupError)) {
    MSRMonitor::shared().logWithLevel(4, 34017, "Failed to exclude database file from backup",
                                      Value(backupError));
  }
  if (!validateDatabaseWithError(error)) {
    // Damage is a check that answered something other than "ok", or a file that is not a database or
    // is corrupt; busy, locked, permission and I/O errors are not.
    *corrupt = lastCheckFoundDamage_;
    closeDatabase();
    return false;
  }
  return true;
}

// Runs SQLite's integrity check and also leaves in lastCheckFoundDamage_ whether a failure means a
// damaged file. openAndValidate passes that on, and it decides if the file may be moved aside, so
// widening the test here would replace more files.
bool MSRSqliteStore::validateDatabaseWithError(Error* error) {
  lastCheckFoundDamage_ = false;
  if (!handle_) {
    MSRSetOutError(error, 2, "Validate database failed. Database not open.");
    return false;
  }
  // No error object is passed because any failure is reported below under the validate operation.
  sqlite3_stmt* statement = prepareSQL(kIntegrityCheckSQL, nullptr);
  if (!statement) {
    // The low byte is the primary result code and the higher bits refine it. An extended code such
    // as 267, which is 11 + 256, is thus treated as SQLITE_CORRUPT, 11.
    int code = sqlite3_errcode(handle_) & 0xFF;
    lastCheckFoundDamage_ = code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    setDatabaseError(error, kOpValidate);
    return false;
  }
  int rc = sqlite3_step(statement);
  bool ok = false;
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    // A sound database answers with one row holding just "ok"; other text in that row describes a
    // problem that was found.
    ok = sqlite3_column_count(statement) == 1 && text && std::string(reinterpret_cast<const char*>(text)) == "ok";
    // The check ran and found something wrong.
    lastCheckFoundDamage_ = !ok;
  } else {
    int code = rc & 0xFF;
    // SQLITE_DONE here means the check ended without giving a row at all, which is counted as
    // damage as well.
    lastCheckFoundDamage_ = code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_DONE;
  }
  if (!ok) setDatabaseError(error, kOpValidate);
  sqlite3_finalize(statement);
  return ok;
}

// Renames the database to its ".corrupt" name so that the next open starts with an empty file. One
// damaged copy is kept: an earlier one is removed first. The handle is closed before the rename,
// so SQLite no longer works on the file while it moves.
bool MSRSqliteStore::moveAsideDamagedFile() {
  closeDatabase();
  std::error_code ec;
  std::string aside = databasePath_ + kCorruptSuffix;
  std::filesystem::remove(aside, ec);
  std::filesystem::rename(databasePath_, aside, ec);
  if (ec) {
    MSRMonitor::shared().logWithLevel(1, 34019, "Failed to delete database. Error", Value(ec.message()));
    return false;
  }
  ::chmod(aside.c_str(), 0600);
  // A journal left behind would carry the name that belongs to the new database, and SQLite could
  // try to roll its old pages back into it.
  std::filesystem::remove(databasePath_ + kJournalSuffix, ec);
  return true;
}

// Can be called on a closed store, where it just moves the file mark. No lease may still be held
// at this point, because its statement is finalized here along with the rest of the cache.
void MSRSqliteStore::closeDatabase() {
  markAllChanged();
  if (!handle_) return;
  // This must precede sqlite3_close, which refuses with SQLITE_BUSY while prepared statements
  // remain.
  finalizeAndClearStatements();
  int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) {
    MSRMonitor::shared().logWithLevel(1, 34018, "Failed to close database. Got error code", Value(rc));
  }
  handle_ = nullptr;
}

bool MSRSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  for (const std::string& file : {databasePath_, databasePath_ + kJournalSuffix}) {
    std::error_code ec;
    // A missing file counts as deleted, so the call succeeds when there was no journal or no
    // database to begin with. The first removal that fails ends the loop.
    if (!std::filesystem::exists(file, ec)) continue;
    std::filesystem::remove(file, ec);
    if (ec) {
      MSRMonitor::shared().logWithLevel(1, 34019, "Failed to delete database. Error", Value(ec.message()));
      return false;
    }
  }
  return true;
}

// ---- statements ----

sqlite3_stmt* MSRSqliteStore::prepareSQL(const std::string& sql, Error* error) {
  // Compiles exactly one statement and passes its ownership to the caller, who must finalize it,
  // wrap it in a lease or give it to executeSQLStatement. A null result means nothing is left to
  // free.
  if (!MSRCheckOrSetError(!sql.empty(), error, 1, "Received empty SQL string to prepare")) return nullptr;
  if (!handle_) {
    MSRSetOutError(error, 2, "Prepare SQL failed. Database not open.");
    return nullptr;
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = SQLITE_ERROR;
  // The persistent flag tells SQLite that the statement will be kept for long, which suits the
  // cache. The call is made when the library in use is new enough to have it; otherwise rc keeps
  // its starting error and the older call below runs.
  if (sqlite3_libversion_number() >= 3020000) {
    rc = sqlite3_prepare_v3(handle_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                            &tail);
  }
  if (rc != SQLITE_OK) {
    statement = nullptr;
    rc = sqlite3_prepare_v2(handle_, sql.c_str(), static_cast<int>(sql.size()), &statement, &tail);
  }
  // SQLite can report success without a statement, for instance when the text holds just a
  // comment. That counts as a failure too.
  if (rc != SQLITE_OK || !statement) {
    if (statement) sqlite3_finalize(statement);
    setDatabaseError(error, kOpPrepare);
    return nullptr;
  }
  ++preparedCount_;
  // SQLite compiles the first statement and points tail at what follows. A rest of blanks and
  // semicolons is accepted, as in "DROP TABLE t; "; other text would be silently left out, so it
  // is refused.
  if (tail) {
    std::string_view rest(tail);
    bool onlySpace = std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isspace(c) || c == ';'; });
    if (!onlySpace) {
      MSRSetOutError(error, 1, "Query contained more than one SQL statement.");
      sqlite3_finalize(statement);
      return nullptr;
    }
  }
  return statement;
}

MSRStatementLease MSRSqliteStore::statementForQuery(const std::string& query, Error* error) {
  return statementForQuery(query, {}, error);
}

MSRStatementLease MSRSqliteStore::statementForQuery(const std::string& query, const platform::Array& values,
                                                    Error* error) {
  MSRStatementLease lease = leaseStatement(query, !values.empty(), error);
  if (!lease) return {};
  // If binding fails, the local lease goes out of scope here and returns the statement to the
  // cache or finalizes it. On success the statement is ready to be stepped.
  if (!values.empty() && !bindValues(values, lease.get(), error)) return {};
  return lease;
}

MSRStatementLease MSRSqliteStore::leaseStatement(const std::string& query, bool hasValues, Error* error) {
  // Reuses the cached statement when nobody holds it. A closed store has an empty cache, so the
  // handle test can wait until after this lookup.
  auto it = cache_.find(query);
  if (it != cache_.end() && !it->second.leased) {
    it->second.leased = true;
    return MSRStatementLease(this, it->second.statement, query, true);
  }
  if (!handle_) {
    MSRSetOutError(error, 2, "Statement for query failed. Database not open.");
    return {};
  }
  bool placeholders = query.find('?') != std::string::npos;
  // Unbound parameters would be read as NULL and a condition would quietly match nothing, so a
  // text with "?" is not prepared when the caller has no values.
  if (placeholders && !hasValues) {
    MSRSetOutError(error, 1, "Received empty parameters");
    return {};
  }
  sqlite3_stmt* statement = prepareSQL(query, error);
  if (!statement) return {};
  // A text already leased (nested use) gets this fresh statement, finalized after use.
  const bool cached = it == cache_.end() && (placeholders || !containsWhere(query));
  // A text with placeholders is worth keeping because its values vary outside the text, as in
  // "a=?". One with a WHERE and no placeholder, such as "a=5", probably carries its values in the
  // text, and keeping these would grow the cache with each new value. The entry starts out leased,
  // so a nested request for the same text does not get this statement.
  if (cached) cache_.emplace(query, CachedStatement{statement, true});
  return MSRStatementLease(this, statement, query, cached);
}

// Takes back a statement by its text. If the cache has no entry for the text, or holds a different
// statement under it, the one handed in is finalized, so that it does not leak.
void MSRSqliteStore::cleanUpStatement(sqlite3_stmt* statement, const std::string& query) {
  if (!statement) return;
  auto it = cache_.find(query);
  if (it == cache_.end()) {
    sqlite3_finalize(statement);
    return;
  }
  if (it->second.statement != statement) {
    MSRMonitor::shared().logWithLevel(5, 34016, "Statement is not the same one in the cache");
    sqlite3_finalize(statement);
    return;
  }
  // A query that was not read to its end keeps its read lock until it is reset. Clearing the
  // bindings drops the old values, including pointers to blob bytes that were bound without a
  // copy.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  it->second.leased = false;
}

// For one-off texts such as schema changes: the statement is prepared outside the cache, stepped
// once and finalized.
bool MSRSqliteStore::executeSQL(const std::string& sql, Error* error) {
  if (!MSRCheckOrSetError(!sql.empty(), error, 1, "Received empty SQL string to execute")) return false;
  if (!handle_) {
    MSRSetOutError(error, 2, "Execute SQL failed. Database not open.");
    return false;
  }
  sqlite3_stmt* statement = prepareSQL(sql, error);
  if (!statement) return false;
  // The text is not examined for the tables it touches, so the whole file is marked as changed.
  markAllChanged();
  return executeSQLStatement(statement, error);
}

// Takes ownership of the statement and finalizes it on each path, including the one where the
// store is closed. The caller must not use it afterwards. Success means SQLITE_DONE, so a
// statement that yields a row counts as failed.
bool MSRSqliteStore::executeSQLStatement(sqlite3_stmt* statement, Error* error) {
  if (!statement) {
    MSRSetOutError(error, 1, "Execute SQL statement failed. Statement is NULL.");
    return false;
  }
  if (!handle_) {
    sqlite3_finalize(statement);
    MSRSetOutError(error, 2, "Execute SQL statement failed. Database not open.");
    return false;
  }
  markAllChanged();
  int rc = sqlite3_step(statement);
  // The error is read before the finalize, while the connection still describes the failed step.
  if (rc != SQLITE_DONE) setDatabaseError(error, kOpExecute);
  sqlite3_finalize(statement);
  return rc == SQLITE_DONE;
}

namespace {
// One value bound to parameter `index` (from 1) by its kind; SQLITE_MISUSE for a kind that has none.
int bindOne(const Value& v, int index, sqlite3_stmt* statement) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away after the call. The
  // size is passed along, so a zero byte inside the string does not cut it short.
  if (v.isString()) {
    return sqlite3_bind_text(statement, index, v.asString().data(), static_cast<int>(v.asString().size()),
                             SQLITE_TRANSIENT);
  }
  // Tested ahead of isNumber so that a double is bound as a floating-point value and does not take
  // the integer path.
  if (v.isDouble()) return sqlite3_bind_double(statement, index, v.doubleValue());
  if (v.isNumber()) return sqlite3_bind_int64(statement, index, v.longLongValue());
  if (v.isData()) {
    // Bound without copying: the caller's value keeps the bytes alive until the statement has run.
    const platform::Data& d = v.asData();
    // Binding a blob through a null pointer stores NULL, and an empty container may well have a
    // null data pointer. The zero-length zeroblob keeps the value an empty blob.
    return d.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                     : sqlite3_bind_blob(statement, index, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
  }
  if (v.isNullObject()) return sqlite3_bind_null(statement, index);
  return SQLITE_MISUSE;
}
}  // namespace

bool MSRSqliteStore::bindValues(const platform::Array& values, sqlite3_stmt* statement, Error* error) {
  if (!statement) {
    MSRSetOutError(error, 1, "Failed to bind to NULL statement");
    return false;
  }
  // A reused statement may have more parameters than there are values now. Clearing first turns
  // the ones left over into NULL instead of leaving old values in them.
  sqlite3_clear_bindings(statement);
  bool ok = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite counts parameters from 1, so values[0] goes to parameter 1. The loop goes on after a
    // failure, but the result is false and the statement must not be stepped then.
    if (bindOne(values[i], static_cast<int>(i + 1), statement) != SQLITE_OK) {
      setDatabaseError(error, kOpBind);
      ok = false;
    }
  }
  return ok;
}

// Binds straight from the record, without building an array first. The order is the record's
// iteration order, the same one upsertTextForRecord used to list the columns; if the two differed,
// values would land in the wrong columns.
bool MSRSqliteStore::bindRecord(const MSRRecord& record, sqlite3_stmt* statement, Error* error) {
  sqlite3_clear_bindings(statement);
  bool ok = true;
  int index = 0;
  for (const auto& entry : record) {
    if (bindOne(entry.second, ++index, statement) != SQLITE_OK) {
      setDatabaseError(error, kOpBind);
      ok = false;
    }
  }
  return ok;
}

// Picks the kind by what the row stores, not by the declared column type. A stored NULL becomes
// the null object, while an empty Value means that nothing could be read; recordsForQuery keeps
// the first and leaves out the second.
Value MSRSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
  if (!statement) return {};
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(statement, column);
      if (!text) return {};
      // The byte count is asked for after the text, because sqlite3_column_text may convert the
      // value and so change its length. Using the count keeps zero bytes inside the text.
      return Value(std::string(reinterpret_cast<const char*>(text),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(statement, column);
      if (!blob) return {};
      const auto* bytes = static_cast<const std::uint8_t*>(blob);
      return Value(platform::Data(bytes, bytes + sqlite3_column_bytes(statement, column)));
    }
    case SQLITE_NULL: return Value::null();
    default: return {};
  }
}

// Finalizes cached statements whether or not they are leased, which is why closing must wait until
// the leases are gone.
void MSRSqliteStore::finalizeAndClearStatements() {
  for (auto& [query, entry] : cache_) sqlite3_finalize(entry.statement);
  cache_.clear();
  // Finalizing a null pointer does nothing, so slots that were never used are fine. Setting them
  // to null makes runTransactionStep prepare them again for the next handle.
  for (sqlite3_stmt*& statement : transactionStatements_) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
}

// ---- errors ----

std::optional<std::string> MSRSqliteStore::lastErrorMessage() {
  if (!handle_) {
    MSRMonitor::shared().logWithLevel(1, 34022, "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  // Copied at once, since SQLite's own buffer may be overwritten by the next call on the
  // connection.
  return std::string(sqlite3_errmsg(handle_));
}

std::string MSRSqliteStore::errorDescriptionForDatabaseOperation(const std::string& operation) {
  // Code and message come from the latest call on the connection, so this has to run before
  // another SQLite call replaces them.
  if (!handle_) return "";
  return "Database operation \"" + operation + "\" failed with sqlite code " + std::to_string(sqlite3_errcode(handle_)) +
         " and error message \"" + lastErrorMessage().value_or("") + "\"";
}

// Builds "operation,code,writable,space" for diagnostics. A failed step with code 19 on a writable
// file with 3072 MiB free gives "execute statement,19,A,3". A file that is missing or not writable
// gives "NA", and a closed store gives code 0.
std::string MSRSqliteStore::monitorContextForDatabaseOperation(const std::string& operation) {
  std::string code = std::to_string(handle_ ? sqlite3_errcode(handle_) : 0);
  std::string writable = ::access(databasePath_.c_str(), W_OK) == 0 ? "A" : "NA";
  std::string freeSpace;
  struct statvfs fs {};
  std::filesystem::path path(databasePath_);
  // When the file does not exist, the space is measured on its directory, because statvfs needs an
  // existing path. If it fails even so, the space field stays empty.
  std::string probe = std::filesystem::exists(path) ? databasePath_ : path.parent_path().string();
  if (::statvfs(probe.c_str(), &fs) == 0) {
    unsigned long long freeBytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    unsigned long long mebibytes = freeBytes >> 20;
    // Just the order of magnitude is given: 500 MiB has a logarithm of about 2.7 and gives "2".
    // Less than one MiB shifts down to 0, which has no finite logarithm, so "-1" is used.
    freeSpace = mebibytes == 0 ? "-1" : std::to_string(static_cast<long long>(std::floor(std::log10(static_cast<double>(mebibytes)))));
  }
  return (operation.empty() ? std::string(kUnknownOperation) : operation) + "," + code + "," + writable + "," + freeSpace;
}

// Code 3 marks a failed SQLite operation, while refused arguments use 1 and a closed database uses
// 2. Call it right after the failing call, because both texts are read from the connection's
// current state.
void MSRSqliteStore::setDatabaseError(Error* error, const std::string& operation) {
  MSRSetOutErrorWithContext(error, 3, errorDescriptionForDatabaseOperation(operation),
                            monitorContextForDatabaseOperation(operation));
}

// ---- tables ----

bool MSRSqliteStore::ensureTableWithName(const std::string& name, const MSRColumnList& elementary,
                                         const MSRColumnList& addOn, const std::map<std::string, std::string>& modify,
                                         Error* error) {
  // The table is first ensured with its unmodified definitions, so a table exists by the time the
  // schemas are compared. The modified lists are then checked against it, and it is rebuilt if
  // they differ.
  if (!ensureTableWithName(name, elementary, addOn, error)) return false;
  if (modify.empty()) return true;
  MSRColumnList derivedElementary = applyModifications(elementary, modify);
  MSRColumnList derivedAddOn = applyModifications(addOn, modify);
  return ensureSchemaOfTableWithName(name, withConstraints(derivedElementary, elementary), derivedAddOn, error);
}

// Turns column lists into SQL: elementary columns go into the CREATE text and become the required
// ones, while add-on columns become separate ALTER texts that run when the column is missing. A
// new table therefore gets its add-on columns after the elementary ones.
bool MSRSqliteStore::ensureTableWithName(const std::string& name, const MSRColumnList& elementary,
                                         const MSRColumnList& addOn, Error* error) {
  if (!MSRCheckOrSetError(!name.empty(), error, 1, "Received empty table name for ensure table") ||
      !MSRCheckCountOrSetError(elementary.size(), error, 1, "Received empty elementary column info for ensure table") ||
      !checkName(name, error)) {
    return false;
  }
  std::string create = "CREATE TABLE IF NOT EXISTS " + name + " ( ";
  std::vector<std::string> required;
  for (const auto& [column, definition] : elementary) {
    // A table constraint is not a column: it belongs in the CREATE text, but table_info will not
    // list it, so it must not be among the required names. It is also not an identifier to check.
    if (column == kMSRPrimaryKeyConstraint) {
      create += column + " " + definition + ", ";
      continue;
    }
    if (!checkName(column, error)) return false;
    create += column + " " + definition + ", ";
    required.push_back(column);
  }
  // Swaps the last ", " for the closing part: "( a INTEGER, " becomes "( a INTEGER);". The list
  // was checked to be non-empty, so there is a separator to replace.
  create.replace(create.size() - 2, 2, ");");
  MSRColumnList alters;
  for (const auto& [column, definition] : addOn) {
    if (!checkName(column, error)) return false;
    alters.emplace_back(column, "ALTER TABLE " + name + " ADD COLUMN " + column + " " + definition);
  }
  return ensureTableWithName(name, create, required, alters, error);
}

bool MSRSqliteStore::ensureTableWithName(const std::string& name, const std::string& createSQL,
                                         const std::vector<std::string>& required, const MSRColumnList& addOnColumns,
                                         Error* error) {
  if (!MSRCheckOrSetError(!name.empty(), error, 1, "Received empty table name for ensure table") ||
      !MSRCheckCountOrSetError(required.size(), error, 1, "Received no table columns for ensure table") ||
      !MSRCheckOrSetError(!createSQL.empty(), error, 1, "Received empty create statement for ensure table")) {
    return false;
  }
  if (!handle_) {
    MSRSetOutError(error, 2, "Ensure table failed. Database not open.");
    return false;
  }
  // An empty optional means that the lookup itself failed; creating the table on that basis would
  // be a guess. An existing table skips the CREATE but is still validated.
  auto exists = tableExists(name, error);
  if (!exists) return false;
  if (!*exists && !executeSQL(createSQL, error)) return false;
  // Validation also runs for a table just created, since that is the step which adds the add-on
  // columns. "Could not check" and "does not fit" both become false here.
  return validateTableWithName(name, required, addOnColumns, error).value_or(false);
}

// Compares the stored columns with the wanted ones and adds missing add-on columns. An empty
// optional means the check could not be made, and false means the table does not fit or could not
// be altered.
std::optional<bool> MSRSqliteStore::validateTableWithName(const std::string& name,
                                                          const std::vector<std::string>& required,
                                                          const MSRColumnList& addOnColumns, Error* error) {
  if (!MSRCheckOrSetError(!name.empty(), error, 1, "Received empty table name for validate table") ||
      !MSRCheckCountOrSetError(required.size(), error, 1, "Received no table columns for validate table")) {
    return std::nullopt;
  }
  if (!handle_) {
    MSRSetOutError(error, 2, "Validate table failed. Database not open.");
    return std::nullopt;
  }
  auto columns = columnsForTableWithName(name, error);
  if (!columns || columns->empty()) return std::nullopt;
  // Holds the stored columns not yet accounted for. With a, b, c stored, a required and b, d as
  // add-ons: a is removed, b is removed, d is added by its ALTER, and c is left over as unknown.
  // Required columns are tested before any ALTER, so a table lacking one is not altered.
  std::set<std::string> remaining(columns->begin(), columns->end());
  for (const auto& r : required) {
    if (!remaining.count(r)) {
      MSRSetOutError(error, 2, "Table is missing required columns");
      return false;
    }
  }
  for (const auto& r : required) remaining.erase(r);
  for (const auto& [column, alter] : addOnColumns) {
    // A successful erase means the column already exists, and adding it again would make SQLite
    // fail with a duplicate name.
    if (remaining.erase(column)) continue;
    if (!executeSQL(alter, error)) return false;
  }
  if (!remaining.empty()) {
    MSRStatementLease lease = statementForQuery("PRAGMA table_info(" + name + ")", error);
    if (!lease) return false;
    while (sqlite3_step(lease.get()) == SQLITE_ROW) {
      const unsigned char* column = sqlite3_column_text(lease.get(), 1);
      // In a table_info row, field 1 is the column name and field 3 is non-zero for NOT NULL. An
      // unknown column that allows NULL is tolerated, because inserts that do not mention it still
      // work.
      if (column && remaining.count(reinterpret_cast<const char*>(column)) && sqlite3_column_int(lease.get(), 3) != 0) {
        MSRSetOutError(error, 2, "Table contains unknown non-optional columns");
        return false;
      }
    }
  }
  return true;
}

bool MSRSqliteStore::ensureSchemaOfTableWithName(const std::string& name, const MSRColumnList& elementary,
                                                 const MSRColumnList& addOn, Error* error) {
  if (!MSRCheckOrSetError(!name.empty(), error, 1, "Received empty table name for ensure table schema") ||
      !MSRCheckCountOrSetError(elementary.size(), error, 1, "Received empty column info for ensure table schema")) {
    return false;
  }
  // Column name to type, in the form columnInfoForTableWithName gives, so the two maps can be
  // compared directly. Constraints are left out because table_info does not report them as
  // columns.
  std::map<std::string, std::string> expected;
  for (const auto& [column, definition] : elementary) {
    if (column == kMSRPrimaryKeyConstraint || column.empty() || definition.empty()) continue;
    expected[column] = firstWord(definition);
  }
  for (const auto& [column, definition] : addOn) {
    if (column.empty() || definition.empty()) continue;
    expected[column] = definition;
  }
  auto stored = columnInfoForTableWithName(name, error);
  if (!stored) return false;
  if (stored->empty()) {
    MSRSetOutError(error, 2, "Table does not exist for ensure table schema");
    return false;
  }
  // The maps compare names and types but not column order or constraints. A stored column that is
  // not expected makes them differ as well and leads to a rebuild.
  if (*stored == expected) return true;
  Error stepError;
  bool stepFailed = false;
  Error transactionError;
  // The rebuild is one transaction, so a failure in some step brings back the old table with its
  // rows. SQLite does not nest transactions, so this method must not be called inside another one
  // when a rebuild may be needed.
  bool ok = performTransactionWithError(&transactionError, [&] {
    std::string old = name + kOldSuffix;
    // The order matters: the rename frees the name, the new table is created under it, the rows
    // are copied, and just then is the old table dropped. The || chain stops at the first failure,
    // so the old table is not dropped after a failed copy.
    stepFailed = !renameTable(name, old, &stepError) || !ensureTableWithName(name, elementary, addOn, &stepError) ||
                 !copyContentsFromTable(old, name, &stepError) || !dropTableWithName(old, &stepError);
    return !stepFailed;
  });
  if (!ok && error) *error = transactionError.isSet() ? transactionError : stepError;
  return ok;
}

std::optional<bool> MSRSqliteStore::tableExists(const std::string& name, Error* error) {
  if (!MSRCheckOrSetError(!name.empty(), error, 1, "Received empty table name for table exists")) return std::nullopt;
  if (!handle_) {
    MSRSetOutError(error, 2, "Table exists failed. Database not open.");
    return std::nullopt;
  }
  sqlite3_stmt* statement = prepareSQL(kTableExistsSQL, error);
  if (!statement) return std::nullopt;
  // Wraps the statement as uncached, so each return below finalizes it. The name is bound as a
  // value here, which is why it needs no identifier check.
  MSRStatementLease lease(this, statement, kTableExistsSQL, false);
  if (!bindValues({Value(name)}, statement, error)) return std::nullopt;
  int rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    setDatabaseError(error, kOpExecute);
    return std::nullopt;
  }
  // A row means the table was found and SQLITE_DONE means it was not. Other results were turned
  // into an empty optional above, so an error is not mistaken for a missing table.
  return rc == SQLITE_ROW;
}

bool MSRSqliteStore::dropTableWithName(const std::string& name, Error* error) {
  if (!MSRCheckOrSetError(!name.empty(), error, 1, "Received empty table name for drop table") || !checkName(name, error)) {
    return false;
  }
  return executeSQL("DROP TABLE " + name, error);
}

bool MSRSqliteStore::renameTable(const std::string& oldName, const std::string& newName, Error* error) {
  if (!MSRCheckOrSetError(!oldName.empty(), error, 1, "Received empty old name for rename table") ||
      !MSRCheckOrSetError(!newName.empty(), error, 1, "Received empty new name for rename table") ||
      !MSRCheckOrSetError(oldName != newName, error, 1, "Received duplicate name for rename table") ||
      !checkName(oldName, error) || !checkName(newName, error)) {
    return false;
  }
  return executeSQL("ALTER TABLE " + oldName + " RENAME TO " + newName, error);
}

// Columns are matched by position and not by name, so both tables need the same number of columns
// in the same order. Rows already in the destination stay there.
bool MSRSqliteStore::copyContentsFromTable(const std::string& source, const std::string& destination, Error* error) {
  if (!MSRCheckOrSetError(!source.empty(), error, 1, "Received empty source name for copy table") ||
      !MSRCheckOrSetError(!destination.empty(), error, 1, "Received empty destination name for copy table") ||
      !MSRCheckOrSetError(source != destination, error, 1, "Received duplicate name for copy table") ||
      !checkName(source, error) || !checkName(destination, error)) {
    return false;
  }
  return executeSQL("INSERT INTO " + destination + " SELECT * FROM " + source, error);
}

std::optional<std::vector<std::string>> MSRSqliteStore::columnsForTableWithName(const std::string& name, Error* error) {
  if (!MSRCheckOrSetError(!name.empty(), error, 1, "Received empty table name for get columns")) return std::nullopt;
  if (!handle_) {
    MSRSetOutError(error, 2, "Get table columns failed. Database not open.");
    return std::nullopt;
  }
  if (!checkName(name, error)) return std::nullopt;
  MSRStatementLease lease = statementForQuery("PRAGMA table_info(" + name + ")", error);
  if (!lease) return std::nullopt;
  std::vector<std::string> out;
  while (sqlite3_step(lease.get()) == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(lease.get(), 1);
    if (column && *column) out.emplace_back(reinterpret_cast<const char*>(column));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> MSRSqliteStore::columnInfoForTableWithName(const std::string& name,
                                                                                            Error* error) {
  if (!MSRCheckOrSetError(!name.empty(), error, 1, "Received empty table name for column info")) return std::nullopt;
  if (!handle_) {
    MSRSetOutError(error, 2, "Get table column info failed. Database not open.");
    return std::nullopt;
  }
  if (!checkName(name, error)) return std::nullopt;
  MSRStatementLease lease = statementForQuery("PRAGMA table_info(" + name + ")", error);
  if (!lease) return std::nullopt;
  std::map<std::string, std::string> out;
  while (sqlite3_step(lease.get()) == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(lease.get(), 1);
    const unsigned char* type = sqlite3_column_text(lease.get(), 2);
    // A column declared without a type is left out of the map. For increaseColumn such a column
    // then looks as if it did not exist.
    if (column && *column && type && *type) {
      out[reinterpret_cast<const char*>(column)] = reinterpret_cast<const char*>(type);
    }
  }
  return out;
}

// ---- rows ----

sqlite3_stmt* MSRSqliteStore::upsertStatementForRecord(const MSRRecord& record, const std::string& table,
                                                       Error* error) {
  // Prepares and binds an upsert without running it. The caller owns the returned statement and
  // can pass it to executeSQLStatement, which steps and finalizes it.
  if (!MSRCheckOrSetError(!table.empty(), error, 1, "Received empty table name for upsert") ||
      !MSRCheckCountOrSetError(record.size(), error, 1, "Received empty record for upsert") ||
      !checkName(table, error)) {
    return nullptr;
  }
  std::string columns, placeholders;
  platform::Array values;
  for (const auto& [column, value] : record) {
    if (!isBindable(value)) {
      MSRMonitor::shared().logWithLevel(4, 34020, "Record has value of unexpected type");
      return nullptr;
    }
    if (!checkName(column, error)) return nullptr;
    columns += column + ", ";
    placeholders += "?, ";
    values.push_back(value);
  }
  // Both lists end in ", ", which is replaced by the text that follows. For columns a and b the
  // result is "INSERT OR REPLACE INTO t (a, b) VALUES (?, ?);".
  columns.replace(columns.size() - 2, 2, ") VALUES (");
  placeholders.replace(placeholders.size() - 2, 2, ");");
  sqlite3_stmt* statement = prepareSQL("INSERT OR REPLACE INTO " + table + " (" + columns + placeholders, error);
  if (!statement) return nullptr;
  markTableChanged(table);
  if (!bindValues(values, statement, error)) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

const std::string* MSRSqliteStore::upsertTextForRecord(const MSRRecord& record, const std::string& table,
                                                       Error* error) {
  // One text is kept per table. It is reused when the record has the same columns in the same
  // order; sizes are compared first because std::equal reads as many names as the record has
  // entries.
  auto kept = upsertTexts_.find(table);
  if (kept != upsertTexts_.end() && kept->second.columns.size() == record.size() &&
      std::equal(record.begin(), record.end(), kept->second.columns.begin(),
                 [](const auto& entry, const std::string& column) { return entry.first == column; })) {
    // The names were checked when the text was made; the values are this record's own.
    for (const auto& entry : record) {
      if (!isBindable(entry.second)) {
        MSRMonitor::shared().logWithLevel(4, 34020, "Record has value of unexpected type");
        return nullptr;
      }
    }
    // The pointer refers to the kept entry and holds until a record of another shape replaces the
    // text for this table, so use it before the next upsert.
    return &kept->second.sql;
  }
  if (!checkName(table, error)) return nullptr;
  std::string columns, placeholders;
  std::vector<std::string> names;
  names.reserve(record.size());
  for (const auto& [column, value] : record) {
    if (!isBindable(value)) {
      // A value of an unsupported kind gives no statement and no error object.
      MSRMonitor::shared().logWithLevel(4, 34020, "Record has value of unexpected type");
      return nullptr;
    }
    if (!checkName(column, error)) return nullptr;
    columns += column + ", ";
    placeholders += "?, ";
    names.push_back(column);
  }
  columns.replace(columns.size() - 2, 2, ") VALUES (");
  placeholders.replace(placeholders.size() - 2, 2, ");");
  // A record of another shape overwrites the table's entry. This happens after the names and
  // values have passed, so a refused record leaves the earlier text in place.
  UpsertText& text = upsertTexts_[table];
  text.columns = std::move(names);
  // On a key conflict OR REPLACE deletes the old row and inserts a new one. Columns absent from
  // the record then get their defaults, not the values they had before.
  text.sql = "INSERT OR REPLACE INTO " + table + " (" + columns + placeholders;
  return &text.sql;
}

bool MSRSqliteStore::upsertRecord(const MSRRecord& record, const std::string& table, Error* error) {
  if (!MSRCheckCountOrSetError(record.size(), error, 1, "Received empty record for upsert") ||
      !MSRCheckOrSetError(!table.empty(), error, 1, "Received empty table name for upsert")) {
    return false;
  }
  if (!handle_) {
    MSRSetOutError(error, 2, "Upsert record failed. Database not open.");
    return false;
  }
  // The text depends only on the table and the record's columns, so it is kept, and kept prepared like
  // any other text with placeholders: the engine writes the same few shapes thousands of times.
  const std::string* sql = upsertTextForRecord(record, table, error);
  if (!sql) return false;
  // Passing true promises that values follow; bindRecord supplies them next. The lease copies the
  // text, so it does not depend on the kept entry afterwards.
  MSRStatementLease lease = leaseStatement(*sql, true, error);
  if (!lease || !bindRecord(record, lease.get(), error)) return false;
  // The mark moves before the step, so a write that fails counts as a change too. A needless mark
  // costs a reader one more read, whereas a missed one would let old data pass as current.
  markTableChanged(table);
  if (sqlite3_step(lease.get()) == SQLITE_DONE) return true;
  setDatabaseError(error, kOpExecute);
  return false;
}

sqlite3_stmt* MSRSqliteStore::updateStatementForRecord(const MSRRecord& record, const std::string& table,
                                                       const std::string& column, const Value& value, Error* error) {
  // Prepares and binds an update without running it, and leaves the statement to the caller.
  // updateRecord builds the same text but runs it through the cache.
  if (!MSRCheckCountOrSetError(record.size(), error, 1, "Empty record for update") ||
      !MSRCheckOrSetError(!table.empty(), error, 1, "Empty table name for update") ||
      !MSRCheckOrSetError(!column.empty(), error, 1, "Empty column name for update") ||
      !MSRCheckObjectOrSetError(value, error, 1, "Nil column value for update") || !checkName(table, error) ||
      !checkName(column, error)) {
    return nullptr;
  }
  std::string assignments;
  platform::Array values;
  for (const auto& [name, v] : record) {
    if (!isBindable(v)) {
      MSRMonitor::shared().logWithLevel(4, 34021, "Record has value of unexpected type (update)");
      MSRSetOutError(error, 1, "Failed to bind parameter of unexpected type to update statement");
      return nullptr;
    }
    if (!checkName(name, error)) return nullptr;
    assignments += name + "=?,";
    values.push_back(v);
  }
  // Drops the last comma, so "a=?,b=?," becomes "a=?,b=?". The record was checked to be non-empty,
  // so there is one to drop.
  assignments.pop_back();
  // The WHERE placeholder comes last in the text, so its value must come last too. With a=1, b=2
  // and 7 to match, parameters 1 and 2 are the new values and parameter 3 is the 7.
  values.push_back(value);
  sqlite3_stmt* statement =
      prepareSQL("UPDATE " + table + " SET " + assignments + " WHERE " + column + "=?", error);
  if (!statement) return nullptr;
  markTableChanged(table);
  if (!bindValues(values, statement, error)) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

bool MSRSqliteStore::updateRecord(const MSRRecord& record, const std::string& table, const std::string& column,
                                  const Value& value, Error* error) {
  if (!MSRCheckCountOrSetError(record.size(), error, 1, "Empty record for update") ||
      !MSRCheckOrSetError(!table.empty(), error, 1, "Empty table name for update") ||
      !MSRCheckOrSetError(!column.empty(), error, 1, "Empty column name for update") ||
      !MSRCheckObjectOrSetError(value, error, 1, "Nil column value for update")) {
    return false;
  }
  if (!handle_) {
    MSRSetOutError(error, 2, "Update record failed. Database not open.");
    return false;
  }
  if (!checkName(table, error) || !checkName(column, error)) return false;
  std::string assignments;
  platform::Array values;
  for (const auto& [name, v] : record) {
    if (!isBindable(v)) {
      MSRMonitor::shared().logWithLevel(4, 34021, "Record has value of unexpected type (update)");
      MSRSetOutError(error, 1, "Failed to bind parameter of unexpected type to update statement");
      return false;
    }
    if (!checkName(name, error)) return false;
    assignments += name + "=?,";
    values.push_back(v);
  }
  assignments.pop_back();
  values.push_back(value);
  // The text has placeholders and can be cached, so updates with the same table, columns and key
  // column share one statement whatever their values are.
  MSRStatementLease lease =
      statementForQuery("UPDATE " + table + " SET " + assignments + " WHERE " + column + "=?", values, error);
  if (!lease) return false;
  markTableChanged(table);
  // SQLITE_DONE also comes when no row matched, so true means the update ran, not that a row was
  // changed.
  if (sqlite3_step(lease.get()) == SQLITE_DONE) return true;
  setDatabaseError(error, kOpExecute);
  return false;
}

namespace {
// Steps a leased statement once and wants SQLITE_DONE.
bool stepDone(MSRSqliteStore& store, MSRStatementLease& lease, Error* error, const char* operation) {
  // The lease must not be empty; callers test it first. The error is recorded while the lease
  // still holds the statement, before the reset can affect what the connection reports.
  if (sqlite3_step(lease.get()) == SQLITE_DONE) return true;
  store.setDatabaseError(error, operation);
  return false;
}
}  // namespace

bool MSRSqliteStore::updateAllRecordsInTableWithName(const std::string& table, const std::string& column,
                                                     const Value& value, Error* error) {
  if (!MSRCheckOrSetError(!table.empty(), error, 1, "Empty table name for update") ||
      !MSRCheckOrSetError(!column.empty(), error, 1, "Empty column name for update") ||
      !MSRCheckObjectOrSetError(value, error, 1, "Nil column value for update")) {
    return false;
  }
  if (!handle_) {
    MSRSetOutError(error, 2, "Update record failed. Database not open.");
    return false;
  }
  if (!checkName(table, error) || !checkName(column, error)) return false;
  MSRStatementLease lease = statementForQuery("UPDATE " + table + " SET " + column + "=?", {value}, error);
  markTableChanged(table);
  // An empty lease ends the expression before stepDone, and error then already holds the reason
  // from preparing or binding.
  return lease && stepDone(*this, lease, error, kOpUpdateAll);
}

bool MSRSqliteStore::increaseColumn(const std::string& column, std::int64_t amount, const std::string& table,
                                    const std::string& condition, const platform::Array& parameterValues,
                                    Error* error) {
  if (!MSRCheckOrSetError(!table.empty(), error, 1, "Empty table name for increase column") ||
      !MSRCheckOrSetError(!column.empty(), error, 1, "Empty column name for increase column") ||
      !MSRCheckOrSetError(!condition.empty(), error, 1, "Empty condition for increase column")) {
    return false;
  }
  if (!handle_) {
    MSRSetOutError(error, 2, "Increase column failed. Database not open.");
    return false;
  }
  // Looking the column up in the stored table takes the place of an identifier check for the
  // column, and the table name is checked inside this call. Both names are joined into the text
  // below.
  auto info = columnInfoForTableWithName(table, error);
  if (!info) return false;
  auto it = info->find(column);
  // The type must be INTEGER in either case: "integer" passes, "INT" does not. The arithmetic is
  // thereby limited to columns declared to hold integers.
  if (!MSRCheckOrSetError(it != info->end(), error, 1, "Invalid column or table name") ||
      !MSRCheckOrSetError(upper(it->second) == "INTEGER", error, 1, "Column type is not integer.")) {
    return false;
  }
  // The amount becomes part of the text, and a negative one lowers the value: -3 gives "n = n +
  // -3". The condition is also used as text, so varying values belong in parameterValues behind
  // "?" marks.
  MSRStatementLease lease = statementForQuery("UPDATE " + table + " SET " + column + " = " + column + " + " +
                                                  std::to_string(amount) + " WHERE " + condition,
                                              parameterValues, error);
  markTableChanged(table);
  return lease && stepDone(*this, lease, error, kOpIncrease);
}

bool MSRSqliteStore::deleteRecordFromTableWithName(const std::string& table, const std::string& column,
                                                   const Value& value, Error* error) {
  if (!MSRCheckOrSetError(!table.empty(), error, 1, "Received empty table name for delete record") ||
      !MSRCheckOrSetError(!column.empty(), error, 1, "Received empty column for delete record") ||
      !MSRCheckObjectOrSetError(value, error, 1, "Received nil value for delete record")) {
    return false;
  }
  if (!handle_) {
    MSRSetOutError(error, 2, "Delete record failed. Database not open.");
    return false;
  }
  if (!checkName(table, error) || !checkName(column, error)) return false;
  std::string sql = "DELETE FROM " + table + " WHERE " + column + "=?";
  // Prepared afresh and wrapped as uncached, so the statement is finalized when the lease ends and
  // the cache is neither read nor filled.
  sqlite3_stmt* statement = prepareSQL(sql, error);
  if (!statement) return false;
  MSRStatementLease lease(this, statement, sql, false);
  if (!bindValues({value}, statement, error)) return false;
  markTableChanged(table);
  return stepDone(*this, lease, error, kOpDeleteRecord);
}

std::optional<std::int64_t> MSRSqliteStore::deleteRecordsFromTableWithName(const std::string& table,
                                                                          const std::string& condition,
                                                                          const platform::Array& parameterValues,
                                                                          Error* error) {
  if (!MSRCheckOrSetError(!table.empty(), error, 1, "Received empty table name for delete record") ||
      !MSRCheckOrSetError(!condition.empty(), error, 1, "Received empty condition for delete record")) {
    return std::nullopt;
  }
  if (!handle_) {
    MSRSetOutError(error, 2, "Delete records with condition failed. Database not open.");
    return std::nullopt;
  }
  if (!checkName(table, error)) return std::nullopt;
  MSRStatementLease lease = statementForQuery("DELETE FROM " + table + " WHERE " + condition, parameterValues, error);
  markTableChanged(table);
  if (!lease || !stepDone(*this, lease, error, kOpDeleteWithCondition)) return std::nullopt;
  // Counts the rows of the latest finished write on this connection, so it has to be read before
  // another write runs. No match gives 0, which differs from the empty optional of a failure.
  return sqlite3_changes(handle_);
}

bool MSRSqliteStore::deleteAllRecordsFromTableWithName(const std::string& table, Error* error) {
  if (!MSRCheckOrSetError(!table.empty(), error, 1, "Received empty table name for delete all records")) return false;
  if (!handle_) {
    MSRSetOutError(error, 2, "Delete all records failed. Database not open.");
    return false;
  }
  if (!checkName(table, error)) return false;
  // The text has neither a placeholder nor a WHERE, so it stays in the cache, with one entry per
  // table.
  MSRStatementLease lease = statementForQuery("DELETE FROM " + table, error);
  markTableChanged(table);
  return lease && stepDone(*this, lease, error, kOpDeleteAll);
}

std::optional<std::int64_t> MSRSqliteStore::rowCountForTableWithName(const std::string& table, Error* error) {
  return rowCountForTableWithName(table, "", Value(), error);
}

std::optional<std::int64_t> MSRSqliteStore::rowCountForTableWithName(const std::string& table,
                                                                     const std::string& column, const Value& value,
                                                                     Error* error) {
  if (!MSRCheckOrSetError(!table.empty(), error, 1, "Received empty table name for row count")) return std::nullopt;
  if (!handle_) {
    MSRSetOutError(error, 2, "Row count failed. Database not open.");
    return std::nullopt;
  }
  if (!checkName(table, error)) return std::nullopt;
  std::string query = "SELECT count(1) FROM " + table;
  platform::Array values;
  // The condition is added when both the value and the column are given; if either is missing, the
  // whole table is counted. The shorter overload relies on this by passing an empty name and an
  // empty value.
  if (!value.isNil() && !column.empty()) {
    if (!checkName(column, error)) return std::nullopt;
    query += " WHERE " + column + "=?";
    values.push_back(value);
  }
  auto number = numberForQuery(query, values, error);
  // A count over no rows is still a row holding 0, so an empty table gives 0 and the empty
  // optional stands for a failure.
  if (!number) return std::nullopt;
  return number->longLongValue();
}

// ---- queries ----

std::optional<std::vector<MSRRecord>> MSRSqliteStore::recordsForQuery(const std::string& query,
                                                                      const platform::Array& parameterValues,
                                                                      Error* error) {
  // This filter accepts each row, so the whole result is read.
  return recordsForQuery(query, parameterValues, error, [](std::int64_t, const MSRRecord&) { return true; });
}

std::optional<std::vector<MSRRecord>> MSRSqliteStore::recordsForQuery(const std::string& query,
                                                                      const platform::Array& parameterValues,
                                                                      Error* error, const RowFilter& filter) {
  if (!MSRCheckOrSetError(!query.empty(), error, 1, "Received empty query for records for query") ||
      !MSRCheckOrSetError(static_cast<bool>(filter), error, 1, "Received empty filter for selecting records")) {
    return std::nullopt;
  }
  if (!handle_) {
    MSRSetOutError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  // Change marks are not moved by this method, so a text that writes must not come through here.
  // Just the first word is tested.
  if (!MSRCheckOrSetError(startsWithSelect(query), error, 1, "Received invalid select query")) return std::nullopt;
  MSRStatementLease lease = statementForQuery(query, parameterValues, error);
  if (!lease) return std::nullopt;
  std::vector<MSRRecord> records;
  std::int64_t index = 0;
  MSRMonitor& monitor = MSRMonitor::shared();
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(lease.get())) == SQLITE_ROW) {
    MSRRecord record;
    int count = sqlite3_column_count(lease.get());
    for (int c = 0; c < count; ++c) {
      const char* name = sqlite3_column_name(lease.get(), c);
      if (!name) {
        monitor.logWithLevel(4, 34003, "Failed to get column name");
        continue;
      }
      Value v = valueAtColumn(c, lease.get());
      // A stored NULL is the null object and stays in the record. An empty Value means the column
      // could not be read; its key is then missing from the record, but the row is kept.
      if (v.isNil()) {
        monitor.logWithLevel(4, 34004, "Value is nil for column", Value(name));
        continue;
      }
      record[name] = std::move(v);
    }
    // A refusal ends the reading: that row and the ones after it are left out, so the filter works
    // as a stop condition. Setting rc to SQLITE_DONE keeps this early end from being taken for a
    // failed step. The index counts rows from 0.
    if (!filter(index++, record)) {
      rc = SQLITE_DONE;
      break;
    }
    records.push_back(std::move(record));
  }
  // A step that fails part-way (locked, corrupt, I/O) must not pass for a short or empty answer.
  if (rc != SQLITE_DONE) {
    setDatabaseError(error, kOpQueryRecords);
    monitor.logWithLevel(1, kMSRQueryRecordsFailedCode, "Failed to read records. Error",
                         Value(errorDescriptionForDatabaseOperation(kOpQueryRecords)));
    return std::nullopt;
  }
  // Only rows the filter refused are worth a line: a query that finds no row at all is the common
  // answer of an empty table, not a condition.
  if (records.empty() && index > 0) monitor.logWithLevel(4, 34005, "Database contains records that were all filtered out");
  return records;
}

// Reads the first column of the first row as a number and ignores further rows. A query that gives
// no row at all is reported as an error.
std::optional<Value> MSRSqliteStore::numberForQuery(const std::string& query, const platform::Array& parameterValues,
                                                    Error* error) {
  if (!MSRCheckOrSetError(!query.empty(), error, 1, "Received empty query to get numeric result")) return std::nullopt;
  if (!handle_) {
    MSRSetOutError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  MSRStatementLease lease = statementForQuery(query, parameterValues, error);
  if (!lease) return std::nullopt;
  if (sqlite3_step(lease.get()) != SQLITE_ROW) {
    setDatabaseError(error, kOpQueryNumeric);
    return std::nullopt;
  }
  Value v = valueAtColumn(0, lease.get());
  // An SQL NULL, such as sum() over no rows, gives an empty optional without setting an error
  // here. Callers can thus tell "no value" from a failure by looking at error.
  if (v.isNullObject()) return std::nullopt;
  if (!v.isNumber()) {
    MSRSetOutError(error, 1, "Found result that was not numeric");
    return std::nullopt;
  }
  return v;
}

// ---- transactions ----

// The same texts `sqlite3_exec` would run, prepared once per open file: every transaction begins and
// ends, and parsing the two texts again each time was a large part of a short transaction's work.
bool MSRSqliteStore::runTransactionStep(TransactionStep step) {
  if (!handle_) return false;
  // The order must follow the TransactionStep values, since step indexes both this array and the
  // statement slots.
  static constexpr const char* kTexts[kTransactionSteps] = {kBeginSQL, kEndSQL, kRollbackSQL};
  // A reference into the slot, so whatever is prepared below is kept for the next transaction on
  // this handle.
  sqlite3_stmt*& statement = transactionStatements_[step];
  if (!statement) {
    int rc = SQLITE_ERROR;
    if (sqlite3_libversion_number() >= 3020000) {
      rc = sqlite3_prepare_v3(handle_, kTexts[step], -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    }
    if (rc != SQLITE_OK) {
      // Leaves the slot empty before the second attempt. If the first call was skipped or gave no
      // statement, the pointer is null and finalizing it does nothing.
      sqlite3_finalize(statement);
      statement = nullptr;
      rc = sqlite3_prepare_v2(handle_, kTexts[step], -1, &statement, nullptr);
    }
    if (rc != SQLITE_OK || !statement) {
      sqlite3_finalize(statement);
      statement = nullptr;
      return false;
    }
  }
  const int rc = sqlite3_step(statement);
  // Reset at once: a finished statement holds nothing, and the connection keeps the error of a failure.
  sqlite3_reset(statement);
  return rc == SQLITE_DONE;
}

// SQLite does not nest transactions, so a begin while one is open fails and returns false. Each
// successful begin needs an end or a rollback.
bool MSRSqliteStore::beginTransaction() { return runTransactionStep(kBegin); }
bool MSRSqliteStore::endTransaction() { return runTransactionStep(kEnd); }
bool MSRSqliteStore::rollbackTransaction() {
  // Whatever was written since the begin, to any table, is undone (or in doubt when this fails).
  markAllChanged();
  return runTransactionStep(kRollback);
}

// ---- change marks ----

void MSRSqliteStore::markTableChanged(const std::string& table) { tableMarks_[table] = nextChangeMark(); }

// Used when the touched tables are unknown or the whole content may differ, as after opening,
// closing, free SQL or a rollback. One file-wide mark outranks the table marks given out before
// it.
void MSRSqliteStore::markAllChanged() { fileMark_ = nextChangeMark(); }

std::uint64_t MSRSqliteStore::changeMarkForTable(const std::string& table) {
  // A closed store gives a fresh mark on each call, so it equals no mark a caller kept and nothing
  // read earlier passes as current.
  if (!handle_) return nextChangeMark();
  // Another connection's commit moves the data version; a version that cannot be read counts as moved.
  std::optional<std::int64_t> version;
  // The lease lives just for this block, so the statement is reset and back in the cache before
  // the marks are compared.
  if (MSRStatementLease lease = statementForQuery(kDataVersionSQL, nullptr)) {
    if (sqlite3_step(lease.get()) == SQLITE_ROW) version = sqlite3_column_int64(lease.get(), 0);
  }
  // SQLite does not say which table the other connection wrote to, so a moved version marks the
  // whole file.
  if (!version || version != dataVersion_) markAllChanged();
  dataVersion_ = version;
  auto it = tableMarks_.find(table);
  // The later of the two marks wins. With file mark 12 and table mark 9 the answer is 12; a write
  // to the table then sets its mark to 13, and 13 is returned. An equal answer on two calls means
  // no change was noticed in between.
  return std::max(fileMark_, it == tableMarks_.end() ? 0 : it->second);
}

// Runs the block between begin and end: true commits, false or an exception rolls back. The block
// must not start a transaction of its own through this store, because the inner begin would fail.
bool MSRSqliteStore::performTransactionWithError(Error* error, const std::function<bool()>& block) {
  if (!MSRCheckOrSetError(static_cast<bool>(block), error, 1, "Received nil transaction block")) return false;
  if (!handle_) {
    MSRSetOutError(error, 2, "Database not open");
    return false;
  }
  if (!beginTransaction()) {
    MSRSetOutError(error, 3, "Failed to begin transaction");
    return false;
  }
  bool result;
  try {
    result = block();
  } catch (...) {
    // The rollback comes before the exception goes on to the caller; otherwise the transaction
    // would stay open and the next begin would fail. A failed rollback is logged so that it does
    // not hide the original exception.
    if (!rollbackTransaction()) {
      MSRMonitor::shared().logWithLevel(1, 34009, "Failed to rollback transaction after exception");
    }
    throw;
  }
  if (result) {
    // The commit can fail although the block succeeded, so the block's own result does not prove
    // that the data was stored; the return value does.
    if (!endTransaction()) {
      MSRSetOutError(error, 3, "Failed to end transaction");
      // The transaction is still open after a failed commit; undo it so the connection is usable.
      (void)rollbackTransaction();
      return false;
    }
    return true;
  }
  // The error says just that the transaction failed. A block that wants to report its own reason
  // has to keep it itself, as ensureSchemaOfTableWithName does with stepError.
  MSRSetOutError(error, 3, "Transaction failed");
  if (!rollbackTransaction()) MSRMonitor::shared().logWithLevel(1, 34011, "Failed to rollback transaction");
  return false;
}

}  // namespace analytics
