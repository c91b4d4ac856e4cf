#include "platform/coredata/src/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

#include "platform/coredata/errors.h"
#include "platform/coredata/src/text_fold.h"
#include "platform/foundation/format.h"
#include "platform/foundation/plist.h"

namespace platform {

namespace {

constexpr const char* kPrimaryKey = "\"_pk\"";
constexpr const char* kContainsFunction = "pl_contains_cd";

// Identifiers come from the model only; values never reach SQL text.
std::string quote(const std::string& name) { return "\"" + name + "\""; }
std::string positionColumn(const std::string& relationship) { return quote(relationship + "_pos"); }

const char* sqlType(AttributeType type) {
  switch (type) {
    case AttributeType::Integer:
    case AttributeType::Boolean:
      return "INTEGER";
    case AttributeType::Double:
    case AttributeType::Float:
    case AttributeType::Date:
      return "REAL";
    case AttributeType::String:
      return "TEXT";
    case AttributeType::Binary:
    case AttributeType::Transformable:
      return "BLOB";
  }
  return "BLOB";
}

bool isToOne(const EntityDescription& e, std::size_t r) { return !e.relationships()[r].toMany; }

// A to-one whose inverse is an ordered to-many keeps its place in that order in a position column.
bool hasPosition(const EntityDescription& e, std::size_t r) {
  auto inverse = e.inverse(r);
  return isToOne(e, r) && inverse && e.destination(r).relationships()[*inverse].toMany;
}

void containsFunction(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT || sqlite3_value_type(args[1]) != SQLITE_TEXT) {
    sqlite3_result_int(context, 0);
    return;
  }
  std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(args[0])),
                        static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
  std::string_view part(reinterpret_cast<const char*>(sqlite3_value_text(args[1])),
                        static_cast<std::size_t>(sqlite3_value_bytes(args[1])));
  sqlite3_result_int(context, coredata::containsIgnoringCaseAndDiacritics(text, part) ? 1 : 0);
}

bool bindValue(sqlite3_stmt* stmt, int index, const Value& value, AttributeType type, Error* error) {
  auto fail = [&](const std::string& what) {
    if (error)
      *error = Error(NSCocoaErrorDomain, NSPersistentStoreSaveError, {{std::string(NSLocalizedDescriptionKey), what}});
    return false;
  };
  auto bindData = [&](const Data& data) {
    if (data.empty()) return sqlite3_bind_zeroblob(stmt, index, 0) == SQLITE_OK;
    return sqlite3_bind_blob64(stmt, index, data.data(), data.size(), SQLITE_TRANSIENT) == SQLITE_OK;
  };
  if (type == AttributeType::Transformable || value.isArray() || value.isDictionary()) {
    if (value.isNil() || value.isNullObject()) return sqlite3_bind_null(stmt, index) == SQLITE_OK;
    auto encoded = writePropertyList(value, PropertyListFormat::Binary);
    if (!encoded) return fail("Unable to store the value " + value.description());
    return bindData(*encoded);
  }
  switch (value.kind()) {
    case Value::Kind::Nil:
    case Value::Kind::NullObject:
      return sqlite3_bind_null(stmt, index) == SQLITE_OK;
    case Value::Kind::Bool:
    case Value::Kind::Int:
      return sqlite3_bind_int64(stmt, index, value.longLongValue()) == SQLITE_OK;
    case Value::Kind::UInt:
    case Value::Kind::Double:
      return sqlite3_bind_double(stmt, index, value.doubleValue()) == SQLITE_OK;
    case Value::Kind::String:
      return sqlite3_bind_text64(stmt, index, value.asString().data(), value.asString().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8) == SQLITE_OK;
    case Value::Kind::Data:
      return bindData(value.asData());
    case Value::Kind::Date:
      return sqlite3_bind_double(stmt, index, value.asDate().secondsSince1970) == SQLITE_OK;
    default:
      return fail("Unable to store the value " + value.description());
  }
}

Value readValue(sqlite3_stmt* stmt, int column, AttributeType type) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER: {
      auto v = sqlite3_column_int64(stmt, column);
      if (type == AttributeType::Boolean) return Value(v != 0);
      if (type == AttributeType::Double || type == AttributeType::Float) return Value(static_cast<double>(v));
      if (type == AttributeType::Date) return Value(Date{static_cast<double>(v)});
      return Value(static_cast<long long>(v));
    }
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(stmt, column);
      if (type == AttributeType::Date) return Value(Date{v});
      return Value(v);
    }
    case SQLITE_TEXT:
      return Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    default: {
      auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      Data data(bytes, bytes + sqlite3_column_bytes(stmt, column));
      if (type == AttributeType::Binary) return Value(std::move(data));
      return parsePropertyList(std::span<const std::uint8_t>(data));
    }
  }
}

struct CompiledPredicate {
  std::string sql;
  std::vector<Value> parameters;
};

std::string attributeColumn(const EntityDescription& e, const std::string& key) {
  if (e.attributeIndex(key)) return quote(key);
  auto r = e.relationshipIndex(key);
  if (r && isToOne(e, *r)) return quote(key);
  throw std::invalid_argument("No attribute or to-one relationship " + key + " in " + e.name());
}

void compile(const Predicate& p, const EntityDescription& e, CompiledPredicate& out) {
  switch (p.op()) {
    case Predicate::Op::Equal:
      out.sql += attributeColumn(e, p.key()) + " = ?";
      out.parameters.push_back(p.value());
      return;
    case Predicate::Op::EqualObject:
      if (!p.object()) {
        out.sql += attributeColumn(e, p.key()) + " IS NULL";
        return;
      }
      out.sql += attributeColumn(e, p.key()) + " = ?";
      out.parameters.push_back(Value(static_cast<long long>(p.object().number())));
      return;
    case Predicate::Op::In: {
      out.sql += attributeColumn(e, p.key()) + " IN (";
      for (std::size_t i = 0; i < p.values().size(); ++i) {
        out.sql += i ? ", ?" : "?";
        out.parameters.push_back(p.values()[i]);
      }
      out.sql += ")";
      return;
    }
    case Predicate::Op::GreaterThan:
      out.sql += attributeColumn(e, p.key()) + " > ?";
      out.parameters.push_back(p.value());
      return;
    case Predicate::Op::IsNil:
      out.sql += attributeColumn(e, p.key()) + " IS NULL";
      return;
    case Predicate::Op::ContainsCD:
      out.sql += std::string(kContainsFunction) + "(" + attributeColumn(e, p.key()) + ", ?)";
      out.parameters.push_back(p.value());
      return;
    case Predicate::Op::And:
      for (std::size_t i = 0; i < p.operands().size(); ++i) {
        out.sql += i ? " AND (" : "(";
        compile(p.operands()[i], e, out);
        out.sql += ")";
      }
      return;
  }
}

}  // namespace

// Resets a cached statement when the caller is done with it.
class SQLiteStore::Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_;
};

SQLiteStore::SQLiteStore(sqlite3* db, std::string path, const ManagedObjectModel& model)
    : db_(db), path_(std::move(path)), model_(model) {}

SQLiteStore::~SQLiteStore() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

namespace {

constexpr const char* kDamagedSuffix = ".damaged";
// The files SQLite keeps beside the store: its write-ahead log, that log's shared index, and the
// rollback journal of a file never switched to the log.
constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};
constexpr mode_t kStoreFileMode = 0600;
constexpr std::int64_t NSFileReadCorruptFileError = 259;
// At open, on the main thread: pages, cells and free list, in about half the time of the full check.
constexpr const char* kQuickCheck = "PRAGMA quick_check(1)";
// Off the main thread: the same, and every index against its table, which finds a page that went
// back to an older version of itself.
constexpr const char* kIntegrityCheck = "PRAGMA integrity_check(1)";
constexpr const char* kCheckPassed = "ok";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Gives a file of ours the store's owner-only mode; another's, or a link, is left alone.
void restrictMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 0777) != kStoreFileMode) ::chmod(path.c_str(), kStoreFileMode);
}

// The store is the user's own: created owner-only, and tightened when an older run left it readable to
// others. SQLite gives its log and shared-memory files the store's permissions when it makes them, so a
// run on a read-only store leaves them read-only: they get the owner-only mode back, or the next run
// could not open the log once the store is writable again.
void makePrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kStoreFileMode);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != kStoreFileMode && st.st_uid == ::geteuid()) {
      ::fchmod(fd, kStoreFileMode);
    }
    ::close(fd);
  }
  for (const char* suffix : kSideSuffixes) restrictMode(path + suffix);
}

bool isCorruption(int extendedCode) {
  const int primary = extendedCode & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// What a check over the file found. Only a check that read the file and found it damaged, or that
// could not read it because it is damaged, condemns it; one that could not run (busy, locked, out of
// memory) says nothing about the file.
struct CheckVerdict {
  enum class Outcome { Sound, Damaged, NotRun };
  Outcome outcome = Outcome::NotRun;
  std::string text;  // what the check found, or why it could not run
};

CheckVerdict runCheck(sqlite3* db, const char* pragma) {
  CheckVerdict verdict;
  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(db, pragma, -1, &check, nullptr) == SQLITE_OK && sqlite3_step(check) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(check, 0);
    verdict.text = text ? reinterpret_cast<const char*>(text) : "";
    verdict.outcome = verdict.text == kCheckPassed ? CheckVerdict::Outcome::Sound : CheckVerdict::Outcome::Damaged;
  } else {
    verdict.text = sqlite3_errmsg(db);
    verdict.outcome =
        isCorruption(sqlite3_extended_errcode(db)) ? CheckVerdict::Outcome::Damaged : CheckVerdict::Outcome::NotRun;
  }
  sqlite3_finalize(check);
  return verdict;
}

Error checkNotRunError(const std::string& path, const std::string& why) {
  return Error(NSCocoaErrorDomain, NSPersistentStoreOpenError,
               {{std::string(NSLocalizedDescriptionKey), "The store file " + path + " could not be checked: " + why},
                {std::string(NSFilePathErrorKey), path}});
}

}  // namespace

std::unique_ptr<SQLiteStore> SQLiteStore::openOnce(const std::string& path, const ManagedObjectModel& model,
                                                   bool checkIntegrity, bool* corrupt, Error* error,
                                                   std::optional<Error>* notChecked) {
  sqlite3* db = nullptr;
  makePrivate(path);
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<SQLiteStore> store(new SQLiteStore(db, path, model));
  if (rc != SQLITE_OK) {
    *corrupt = isCorruption(db ? sqlite3_extended_errcode(db) : rc);
    if (error) *error = store->sqliteError(NSPersistentStoreOpenError, "Unable to open the store file " + path);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_create_function(db, kContainsFunction, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, containsFunction,
                          nullptr, nullptr);
  Error openError;
  // NORMAL is safe with WAL: commits are durable against a crash of the process, and a power cut can
  // only lose the last ones, never corrupt the file; FULL would wait on two fsyncs per save.
  if (!store->exec("PRAGMA journal_mode=WAL", &openError) || !store->exec("PRAGMA synchronous=NORMAL", &openError)) {
    *corrupt = isCorruption(sqlite3_extended_errcode(db));
    if (error) {
      *error = openError;
      error->code = NSPersistentStoreOpenError;
    }
    return nullptr;
  }
  if (checkIntegrity) {
    const CheckVerdict verdict = runCheck(db, kQuickCheck);
    switch (verdict.outcome) {
      case CheckVerdict::Outcome::Sound:
        store->checkedAtOpen_ = true;
        break;
      case CheckVerdict::Outcome::Damaged:
        *corrupt = true;
        if (error) {
          *error = Error(NSCocoaErrorDomain, NSPersistentStoreOpenError,
                         {{std::string(NSLocalizedDescriptionKey),
                           "The store file " + path + " failed its check: " + verdict.text}});
        }
        return nullptr;
      case CheckVerdict::Outcome::NotRun:
        // Nothing known against the file: it stays, unchecked, and the caller hears why.
        if (notChecked) *notChecked = checkNotRunError(path, verdict.text);
        break;
    }
  }
  if (!store->migrate(error)) {
    *corrupt = isCorruption(sqlite3_extended_errcode(db));
    return nullptr;
  }
  return store;
}

std::unique_ptr<SQLiteStore> SQLiteStore::open(const std::string& path, const ManagedObjectModel& model, Error* error,
                                               std::optional<Error>* damage, std::optional<Error>* notChecked) {
  // A journal left beside the file means the last run did not close the store: check it before use.
  const bool unclean = exists(path + "-wal") || exists(path + "-journal");
  bool corrupt = false;
  Error failure;
  auto store = openOnce(path, model, unclean, &corrupt, &failure, notChecked);
  if (store) return store;
  if (!corrupt) {
    if (error) *error = failure;
    return nullptr;
  }
  return replaceDamaged(path, model, failure, error, damage);
}

std::unique_ptr<SQLiteStore> SQLiteStore::replaceDamaged(const std::string& path, const ManagedObjectModel& model,
                                                         const Error& failure, Error* error,
                                                         std::optional<Error>* damage) {
  // A damaged store is kept for a person to look at, and the application goes on with an empty one.
  const std::string aside = path + kDamagedSuffix;
  auto moveFailed = [&](const std::string& file, int code) {
    if (error) {
      *error = Error(NSCocoaErrorDomain, NSPersistentStoreOpenError,
                     {{std::string(NSLocalizedDescriptionKey), "The damaged store file " + file +
                                                                  " could not be moved aside: " + std::strerror(code)},
                      {std::string(NSFilePathErrorKey), file},
                      {std::string(NSUnderlyingErrorKey), failure}});
    }
    return nullptr;
  };
  // Side files of an earlier replacement would be taken for this file's log, and replayed into it.
  for (const char* suffix : kSideSuffixes) {
    const std::string stale = aside + suffix;
    if (::unlink(stale.c_str()) != 0 && errno != ENOENT) return moveFailed(stale, errno);
  }
  // The file first: while it stays, so does its log, and the next open checks it again. An empty store
  // is made only where neither the file nor a log of it is left.
  if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) return moveFailed(path, errno);
  for (const char* suffix : kSideSuffixes) {
    const std::string from = path + suffix;
    if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) return moveFailed(from, errno);
  }
  if (damage) {
    *damage = Error(NSCocoaErrorDomain, NSFileReadCorruptFileError,
                    {{std::string(NSLocalizedDescriptionKey),
                      "The store was damaged and has been moved to " + aside + "; an empty store replaces it (" +
                          failure.localizedDescription() + ")"},
                     {std::string(NSFilePathErrorKey), aside},
                     {std::string(NSUnderlyingErrorKey), failure}});
  }
  bool stillCorrupt = false;
  return openOnce(path, model, false, &stillCorrupt, error, nullptr);
}

SQLiteStore::FileCheck SQLiteStore::checkFile(const std::string& path) {
  sqlite3* db = nullptr;
  // A connection of its own, read-only: the store's connection goes on serving while the whole file is read.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  FileCheck result;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    const CheckVerdict verdict = runCheck(db, kIntegrityCheck);
    // A file that cannot be read at all is damaged too; a busy or vanished one is only not checked.
    if (verdict.outcome == CheckVerdict::Outcome::Damaged) {
      result.damage = verdict.text;
    } else if (verdict.outcome == CheckVerdict::Outcome::NotRun) {
      result.notChecked = checkNotRunError(path, verdict.text);
    }
  } else if (db && isCorruption(sqlite3_extended_errcode(db))) {
    result.damage = sqlite3_errmsg(db);
  } else {
    result.notChecked = checkNotRunError(path, db ? sqlite3_errmsg(db) : "out of memory");
  }
  sqlite3_close_v2(db);
  return result;
}

std::optional<Error> SQLiteStore::takeCorruption() {
  if (!corruption_) return std::nullopt;
  Error error(NSCocoaErrorDomain, NSFileReadCorruptFileError,
              {{std::string(NSLocalizedDescriptionKey), "A statement on the store file " + path_ + " failed: " + *corruption_}});
  corruption_.reset();
  return error;
}

Error SQLiteStore::sqliteError(std::int64_t code, const std::string& what) const {
  std::string message = what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
  return Error(NSCocoaErrorDomain, code,
               {{std::string(NSLocalizedDescriptionKey), message},
                {"NSSQLiteErrorDomain", db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM}});
}

int SQLiteStore::step(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) noteFailure();
  return rc;
}

void SQLiteStore::noteFailure() {
  if (isCorruption(sqlite3_extended_errcode(db_)) && !corruption_) corruption_ = sqlite3_errmsg(db_);
}

bool SQLiteStore::exec(const std::string& sql, Error* error) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  noteFailure();
  if (error) *error = sqliteError(NSPersistentStoreOperationError, "Store statement failed");
  return false;
}

sqlite3_stmt* SQLiteStore::prepare(const std::string& sql, Error* error) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    noteFailure();
    if (error) *error = sqliteError(NSPersistentStoreOperationError, "Store statement failed");
    return nullptr;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

bool SQLiteStore::migrate(Error* error) {
  Error stepError;
  int fileVersion = 0;
  {
    Statement version(prepare("PRAGMA user_version", &stepError));
    if (!version || step(version.get()) != SQLITE_ROW) {
      if (error) *error = sqliteError(NSPersistentStoreOpenError, "Unable to read the store file");
      return false;
    }
    fileVersion = sqlite3_column_int(version.get(), 0);
  }
  if (fileVersion > model_.version()) {
    if (error) {
      *error = Error(NSCocoaErrorDomain, NSPersistentStoreIncompatibleVersionHashError,
                     {{std::string(NSLocalizedDescriptionKey),
                       format("The store file has schema version %d, newer than this model's %d.", fileVersion,
                              model_.version())}});
    }
    return false;
  }
  auto failMigration = [&] {
    if (error) *error = sqliteError(NSMigrationError, "Unable to migrate the store file");
    exec("ROLLBACK", nullptr);
    return false;
  };
  if (!exec("BEGIN IMMEDIATE", nullptr)) return failMigration();
  for (const auto& e : model_.entities()) {
    // Expected columns: name -> type.
    std::vector<std::pair<std::string, std::string>> columns;
    for (const auto& a : e.attributes()) columns.emplace_back(a.name, sqlType(a.type));
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      if (!isToOne(e, r)) continue;
      columns.emplace_back(e.relationships()[r].name, "INTEGER");
      if (hasPosition(e, r)) columns.emplace_back(e.relationships()[r].name + "_pos", "INTEGER");
    }
    std::set<std::string> present;
    bool hasPrimaryKey = false;
    {
      Statement info(prepare("SELECT name FROM pragma_table_info(?)", nullptr));
      if (!info) return failMigration();
      sqlite3_bind_text(info.get(), 1, e.name().c_str(), -1, SQLITE_TRANSIENT);
      while (step(info.get()) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0));
        if (name == "_pk") hasPrimaryKey = true;
        present.insert(name);
      }
    }
    if (present.empty()) {
      std::string sql = "CREATE TABLE " + quote(e.name()) + " (" + kPrimaryKey + " INTEGER PRIMARY KEY AUTOINCREMENT";
      for (const auto& [name, type] : columns) sql += ", " + quote(name) + " " + type;
      if (!exec(sql + ")", nullptr)) return failMigration();
    } else {
      if (!hasPrimaryKey) {
        if (error) {
          *error = Error(NSCocoaErrorDomain, NSMigrationError,
                         {{std::string(NSLocalizedDescriptionKey), "The table " + e.name() + " has no primary key."}});
        }
        exec("ROLLBACK", nullptr);
        return false;
      }
      for (const auto& [name, type] : columns) {
        if (present.count(name)) continue;
        if (!exec("ALTER TABLE " + quote(e.name()) + " ADD COLUMN " + quote(name) + " " + type, nullptr)) {
          return failMigration();
        }
      }
    }
    std::vector<std::pair<std::string, std::string>> indexes;  // name -> columns
    for (const auto& a : e.indexes()) indexes.emplace_back(e.name() + "_" + a, quote(a));
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      if (!hasPosition(e, r)) continue;
      const auto& name = e.relationships()[r].name;
      indexes.emplace_back(e.name() + "_" + name, quote(name) + ", " + positionColumn(name));
    }
    for (std::size_t i = 0; i < e.uniquenessConstraints().size(); ++i) {
      const auto& constraint = e.uniquenessConstraints()[i];
      if (constraint.size() == 1 &&
          std::find(e.indexes().begin(), e.indexes().end(), constraint[0]) != e.indexes().end()) {
        continue;
      }
      std::string cols;
      for (const auto& p : constraint) cols += (cols.empty() ? "" : ", ") + quote(p);
      indexes.emplace_back(e.name() + "_unique" + std::to_string(i), cols);
    }
    for (const auto& [name, cols] : indexes) {
      if (!exec("CREATE INDEX IF NOT EXISTS " + quote(name) + " ON " + quote(e.name()) + " (" + cols + ")", nullptr)) {
        return failMigration();
      }
    }
  }
  if (!exec("PRAGMA user_version = " + std::to_string(model_.version()), nullptr) || !exec("COMMIT", nullptr)) {
    return failMigration();
  }
  return true;
}

std::int64_t SQLiteStore::maxNumber(const EntityDescription& entity, Error* error) {
  std::int64_t highest = 0;
  {
    Statement stmt(prepare("SELECT max(" + std::string(kPrimaryKey) + ") FROM " + quote(entity.name()), error));
    if (stmt && step(stmt.get()) == SQLITE_ROW) highest = sqlite3_column_int64(stmt.get(), 0);
  }
  Statement seq(prepare("SELECT seq FROM sqlite_sequence WHERE name = ?", nullptr));
  if (seq) {
    sqlite3_bind_text(seq.get(), 1, entity.name().c_str(), -1, SQLITE_TRANSIENT);
    if (step(seq.get()) == SQLITE_ROW)
      highest = std::max<std::int64_t>(highest, sqlite3_column_int64(seq.get(), 0));
  }
  return highest;
}

const std::string& SQLiteStore::selectColumns(const EntityDescription& e) {
  auto& cols = selectColumns_[&e];
  if (!cols.empty()) return cols;
  cols = kPrimaryKey;
  for (const auto& a : e.attributes()) cols += ", " + quote(a.name);
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (isToOne(e, r)) cols += ", " + quote(e.relationships()[r].name);
  }
  return cols;
}

ObjectState SQLiteStore::readState(sqlite3_stmt* stmt, const EntityDescription& e, int column) const {
  ObjectState state = ObjectState::empty(e);
  for (std::size_t i = 0; i < e.attributes().size(); ++i) {
    state.attributes[i] = readValue(stmt, column++, e.attributes()[i].type);
  }
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!isToOne(e, r)) continue;
    if (sqlite3_column_type(stmt, column) != SQLITE_NULL) {
      state.relationships[r].target = ManagedObjectID(&e.destination(r), sqlite3_column_int64(stmt, column), false);
    }
    ++column;
  }
  return state;
}

std::optional<ObjectState> SQLiteStore::loadRow(const ManagedObjectID& id, Error* error) {
  const auto& e = *id.entity();
  Statement stmt(
      prepare("SELECT " + selectColumns(e) + " FROM " + quote(e.name()) + " WHERE " + kPrimaryKey + " = ?", error));
  if (!stmt) return std::nullopt;
  sqlite3_bind_int64(stmt.get(), 1, id.number());
  int rc = step(stmt.get());
  if (rc == SQLITE_ROW) return readState(stmt.get(), e, 1);
  if (rc != SQLITE_DONE && error) *error = sqliteError(NSPersistentStoreOperationError, "Store read failed");
  return std::nullopt;
}

std::optional<std::vector<ManagedObjectID>> SQLiteStore::loadRelated(const ManagedObjectID& id,
                                                                     std::size_t relationship, Error* error) {
  const auto& e = *id.entity();
  const auto& destination = e.destination(relationship);
  const auto& inverse = destination.relationships()[*e.inverse(relationship)].name;
  Statement stmt(prepare("SELECT " + std::string(kPrimaryKey) + " FROM " + quote(destination.name()) + " WHERE " +
                             quote(inverse) + " = ? ORDER BY " + positionColumn(inverse) + ", " + kPrimaryKey,
                         error));
  if (!stmt) return std::nullopt;
  sqlite3_bind_int64(stmt.get(), 1, id.number());
  std::vector<ManagedObjectID> out;
  int rc;
  while ((rc = step(stmt.get())) == SQLITE_ROW) {
    out.emplace_back(&destination, sqlite3_column_int64(stmt.get(), 0), false);
  }
  if (rc != SQLITE_DONE) {
    if (error) *error = sqliteError(NSPersistentStoreOperationError, "Store read failed");
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<ObjectRow>> SQLiteStore::fetchRows(const EntityDescription& e, const Predicate* predicate,
                                                             Error* error) {
  CompiledPredicate where;
  if (predicate) compile(*predicate, e, where);
  std::string sql = "SELECT " + selectColumns(e) + " FROM " + quote(e.name());
  if (predicate) sql += " WHERE " + where.sql;
  // Ordered here rather than in SQL: asked for an order, SQLite scans the whole table by key instead of
  // reading a range of an index.
  Statement stmt(prepare(sql, error));
  if (!stmt) return std::nullopt;
  for (std::size_t i = 0; i < where.parameters.size(); ++i) {
    if (!bindValue(stmt.get(), static_cast<int>(i + 1), where.parameters[i], AttributeType::String, error)) {
      return std::nullopt;
    }
  }
  std::vector<ObjectRow> rows;
  int rc;
  while ((rc = step(stmt.get())) == SQLITE_ROW) {
    rows.push_back(
        ObjectRow{ManagedObjectID(&e, sqlite3_column_int64(stmt.get(), 0), false), readState(stmt.get(), e, 1)});
  }
  if (rc != SQLITE_DONE) {
    if (error) *error = sqliteError(NSPersistentStoreOperationError, "Store fetch failed");
    return std::nullopt;
  }
  auto byKey = [](const ObjectRow& a, const ObjectRow& b) { return a.id.number() < b.id.number(); };
  if (!std::is_sorted(rows.begin(), rows.end(), byKey)) std::sort(rows.begin(), rows.end(), byKey);
  return rows;
}

std::optional<std::vector<ObjectRow>> SQLiteStore::loadRows(const EntityDescription& e,
                                                            const std::vector<std::int64_t>& numbers, Error* error) {
  // Lists are padded to a few fixed lengths (repeating the last number), so a handful of statements
  // serve every batch.
  static constexpr std::size_t kLengths[] = {1, 4, 16, 64, 256};
  constexpr std::size_t kLongest = kLengths[std::size(kLengths) - 1];
  std::vector<ObjectRow> rows;
  rows.reserve(numbers.size());
  for (std::size_t start = 0; start < numbers.size(); start += kLongest) {
    const std::size_t count = std::min(kLongest, numbers.size() - start);
    const std::size_t length = *std::lower_bound(std::begin(kLengths), std::end(kLengths), count);
    std::string marks = "?";
    for (std::size_t i = 1; i < length; ++i) marks += ", ?";
    Statement stmt(prepare("SELECT " + selectColumns(e) + " FROM " + quote(e.name()) + " WHERE " + kPrimaryKey +
                               " IN (" + marks + ")",
                           error));
    if (!stmt) return std::nullopt;
    for (std::size_t i = 0; i < length; ++i) {
      sqlite3_bind_int64(stmt.get(), static_cast<int>(i + 1), numbers[start + std::min(i, count - 1)]);
    }
    int rc;
    while ((rc = step(stmt.get())) == SQLITE_ROW) {
      rows.push_back(
          ObjectRow{ManagedObjectID(&e, sqlite3_column_int64(stmt.get(), 0), false), readState(stmt.get(), e, 1)});
    }
    if (rc != SQLITE_DONE) {
      if (error) *error = sqliteError(NSPersistentStoreOperationError, "Store read failed");
      return std::nullopt;
    }
  }
  return rows;
}

bool SQLiteStore::beginRead() {
  if (!reading_) reading_ = exec("BEGIN", nullptr);
  return reading_;
}

void SQLiteStore::endRead() {
  if (!reading_) return;
  reading_ = false;
  if (!exec("COMMIT", nullptr)) exec("ROLLBACK", nullptr);
}

std::optional<std::int64_t> SQLiteStore::takePlace(Places& places, const ManagedObjectID& id, std::size_t r) {
  auto it = places.find(PlaceKey{id, r});
  if (it == places.end()) return std::nullopt;
  std::int64_t place = it->second;
  places.erase(it);
  return place;
}

bool SQLiteStore::stepDone(sqlite3_stmt* stmt, const std::string& what, Error* error) {
  if (step(stmt) == SQLITE_DONE) return true;
  if (error) *error = sqliteError(NSPersistentStoreSaveError, what);
  return false;
}

bool SQLiteStore::insertRow(const StoreChange& change, Places& places, Error* error) {
  const auto& e = *change.id.entity();
  const auto& state = *change.state;
  // Inserts write every column: one statement per entity, bound in column order.
  auto& cached = inserts_[&e];
  if (!cached) {
    std::string columns = kPrimaryKey;
    std::string marks = "?";
    auto add = [&](const std::string& column) {
      columns += ", " + column;
      marks += ", ?";
    };
    for (const auto& a : e.attributes()) add(quote(a.name));
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      if (!isToOne(e, r)) continue;
      add(quote(e.relationships()[r].name));
      if (hasPosition(e, r)) add(positionColumn(e.relationships()[r].name));
    }
    cached = prepare("INSERT INTO " + quote(e.name()) + " (" + columns + ") VALUES (" + marks + ")", error);
    if (!cached) return false;
  }
  Statement stmt(cached);
  int index = 1;
  sqlite3_bind_int64(stmt.get(), index++, change.id.number());
  for (std::size_t i = 0; i < e.attributes().size(); ++i) {
    if (!bindValue(stmt.get(), index++, state.attributes[i], e.attributes()[i].type, error)) return false;
  }
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!isToOne(e, r)) continue;
    const auto& target = state.relationships[r].target;
    if (target) sqlite3_bind_int64(stmt.get(), index, target.number());
    ++index;
    if (!hasPosition(e, r)) continue;
    if (auto place = takePlace(places, change.id, r)) sqlite3_bind_int64(stmt.get(), index, *place);
    ++index;
  }
  return stepDone(stmt.get(), "Unable to save " + e.name(), error);
}

bool SQLiteStore::updateRow(const StoreChange& change, Places& places, Error* error) {
  const auto& e = *change.id.entity();
  const auto& state = *change.state;
  const auto& changed = *change.changed;
  const std::size_t attributeCount = e.attributes().size();
  // Only what changed, and the places that moved.
  std::string assignments;
  std::vector<std::pair<Value, AttributeType>> values;
  std::vector<std::pair<PlaceKey, std::int64_t>> taken;  // handed back when the row has to be written whole
  auto assign = [&](const std::string& column, Value value, AttributeType type) {
    assignments += (assignments.empty() ? "" : ", ") + column + " = ?";
    values.emplace_back(std::move(value), type);
  };
  for (std::size_t i = 0; i < attributeCount; ++i) {
    if (changed[i]) assign(quote(e.attributes()[i].name), state.attributes[i], e.attributes()[i].type);
  }
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!isToOne(e, r)) continue;
    const auto& name = e.relationships()[r].name;
    if (changed[attributeCount + r]) {
      const auto& target = state.relationships[r].target;
      assign(quote(name), target ? Value(static_cast<long long>(target.number())) : Value(), AttributeType::Integer);
    }
    if (!hasPosition(e, r)) continue;
    if (auto place = takePlace(places, change.id, r)) {
      assign(positionColumn(name), Value(static_cast<long long>(*place)), AttributeType::Integer);
      taken.emplace_back(PlaceKey{change.id, r}, *place);
    }
  }
  bool rowExists = true;
  if (assignments.empty()) {
    // Nothing of the row changed (only a to-many, kept in its members' rows): the row must still be there.
    Statement stmt(prepare("SELECT 1 FROM " + quote(e.name()) + " WHERE " + kPrimaryKey + " = ?", error));
    if (!stmt) return false;
    sqlite3_bind_int64(stmt.get(), 1, change.id.number());
    const int rc = step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      if (error) *error = sqliteError(NSPersistentStoreSaveError, "Unable to save " + e.name());
      return false;
    }
    rowExists = rc == SQLITE_ROW;
  } else {
    Statement stmt(
        prepare("UPDATE " + quote(e.name()) + " SET " + assignments + " WHERE " + kPrimaryKey + " = ?", error));
    if (!stmt) return false;
    int index = 1;
    for (const auto& [value, type] : values) {
      if (!bindValue(stmt.get(), index++, value, type, error)) return false;
    }
    sqlite3_bind_int64(stmt.get(), index, change.id.number());
    if (!stepDone(stmt.get(), "Unable to save " + e.name(), error)) return false;
    rowExists = sqlite3_changes64(db_) > 0;
  }
  if (rowExists) return true;
  // The row is gone while the record lives on (a damaged store was replaced by an empty one since it
  // was read): an update would change nothing, so the record's whole state is written instead.
  for (auto& [key, place] : taken) places[key] = place;
  return insertRow(change, places, error);
}

bool SQLiteStore::write(const std::vector<StoreChange>& changes, Error* error) {
  // Where each member of a changed ordered to-many now stands, by the member's to-one inverse.
  Places places;
  std::set<std::pair<const EntityDescription*, std::int64_t>> deleted;
  for (const auto& c : changes) {
    if (c.kind == StoreChange::Kind::Delete) {
      deleted.emplace(c.id.entity(), c.id.number());
      continue;
    }
    const auto& e = *c.id.entity();
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      if (isToOne(e, r) || !(*c.changed)[e.attributes().size() + r]) continue;
      const auto& targets = c.state->relationships[r].targets;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        places[PlaceKey{targets[i], *e.inverse(r)}] = static_cast<std::int64_t>(i);
      }
    }
  }

  endRead();
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  auto rollback = [&] {
    exec("ROLLBACK", nullptr);
    return false;
  };
  for (const auto& c : changes) {
    if (c.kind == StoreChange::Kind::Insert && !insertRow(c, places, error)) return rollback();
  }
  for (const auto& c : changes) {
    if (c.kind == StoreChange::Kind::Update && !updateRow(c, places, error)) return rollback();
  }
  // Members whose place moved without other changes.
  for (const auto& [key, place] : places) {
    if (deleted.count({key.id.entity(), key.id.number()})) continue;
    const auto& e = *key.id.entity();
    Statement stmt(prepare("UPDATE " + quote(e.name()) + " SET " +
                               positionColumn(e.relationships()[key.relationship].name) + " = ? WHERE " + kPrimaryKey +
                               " = ?",
                           error));
    if (!stmt) return rollback();
    sqlite3_bind_int64(stmt.get(), 1, place);
    sqlite3_bind_int64(stmt.get(), 2, key.id.number());
    if (!stepDone(stmt.get(), "Unable to save " + e.name(), error)) return rollback();
  }
  for (const auto& c : changes) {
    if (c.kind != StoreChange::Kind::Delete) continue;
    Statement stmt(prepare("DELETE FROM " + quote(c.id.entity()->name()) + " WHERE " + kPrimaryKey + " = ?", error));
    if (!stmt) return rollback();
    sqlite3_bind_int64(stmt.get(), 1, c.id.number());
    if (!stepDone(stmt.get(), "Unable to delete from " + c.id.entity()->name(), error)) return rollback();
  }
  if (!exec("COMMIT", error)) {
    if (error) error->code = NSPersistentStoreSaveError;
    return rollback();
  }
  return true;
}

}  // namespace platform
