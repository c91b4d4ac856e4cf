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
#include <unordered_set>
#include <utility>

#include "platform/coredata/errors.h"
#include "platform/coredata/src/new_keys.h"
#include "platform/coredata/src/read_watch.h"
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

// Entities whose keys name only attributes come first, then those whose keys name records (which
// must know where those records went), then entities without keys.
int constraintRank(const EntityDescription& e) {
  if (e.uniquenessConstraints().empty()) return 2;
  for (const auto& constraint : e.uniquenessConstraints()) {
    for (const auto& p : constraint) {
      if (e.relationshipIndex(p)) return 1;
    }
  }
  return 0;
}
constexpr int kRanks = 3;

// A property by its number (attributes, then relationships).
std::size_t propertyNumber(const EntityDescription& e, const std::string& name) {
  if (auto a = e.attributeIndex(name)) return *a;
  return e.attributes().size() + *e.relationshipIndex(name);
}

// The index that keeps a constraint's key unique: the attribute's own index for a one-attribute key
// that is indexed anyway, else one of its own.
std::string uniqueIndexName(const EntityDescription& e, std::size_t constraint) {
  const auto& properties = e.uniquenessConstraints()[constraint];
  if (properties.size() == 1 &&
      std::find(e.indexes().begin(), e.indexes().end(), properties[0]) != e.indexes().end()) {
    return e.name() + "_" + properties[0];
  }
  return e.name() + "_unique" + std::to_string(constraint);
}

// The columns the model gives an entity's table besides its key: name -> type.
std::vector<std::pair<std::string, std::string>> modelColumns(const EntityDescription& e) {
  std::vector<std::pair<std::string, std::string>> columns;
  for (const auto& a : e.attributes()) columns.emplace_back(a.name, sqlType(a.type));
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!isToOne(e, r)) continue;
    columns.emplace_back(e.relationships()[r].name, "INTEGER");
    if (hasPosition(e, r)) columns.emplace_back(e.relationships()[r].name + "_pos", "INTEGER");
  }
  return columns;
}

// The plain indexes the model gives an entity (those of its keys aside): name -> columns.
std::vector<std::pair<std::string, std::string>> modelIndexes(const EntityDescription& e) {
  std::vector<std::pair<std::string, std::string>> indexes;
  for (const auto& a : e.indexes()) {
    const bool keyed = std::any_of(e.uniquenessConstraints().begin(), e.uniquenessConstraints().end(),
                                   [&](const auto& c) { return c.size() == 1 && c[0] == a; });
    if (!keyed) indexes.emplace_back(e.name() + "_" + a, quote(a));
  }
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!hasPosition(e, r)) continue;
    const auto& name = e.relationships()[r].name;
    indexes.emplace_back(e.name() + "_" + name, quote(name) + ", " + positionColumn(name));
  }
  return indexes;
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

// Where a save's error keeps a value the store cannot take at all: the file refuses it, as it would
// a value of the wrong kind.
constexpr const char* kUnstorableValueKey = "NSValidationErrorValue";

bool bindValue(sqlite3_stmt* stmt, int index, const Value& value, AttributeType type, Error* error) {
  auto fail = [&](const std::string& what) {
    if (error) {
      *error = Error(NSCocoaErrorDomain, NSPersistentStoreSaveError,
                     {{std::string(NSLocalizedDescriptionKey), what}, {kUnstorableValueKey, value.description()}});
    }
    return false;
  };
  // A bind SQLite fails (out of memory, a value past its limits) says why with SQLite's code.
  auto bound = [&](int rc) {
    if (rc == SQLITE_OK) return true;
    if (error) {
      *error = Error(NSCocoaErrorDomain, NSPersistentStoreSaveError,
                     {{std::string(NSLocalizedDescriptionKey), std::string("Unable to bind a value: ") + sqlite3_errstr(rc)},
                      {"NSSQLiteErrorDomain", rc}});
    }
    return false;
  };
  auto bindData = [&](const Data& data) {
    if (data.empty()) return bound(sqlite3_bind_zeroblob(stmt, index, 0));
    return bound(sqlite3_bind_blob64(stmt, index, data.data(), data.size(), SQLITE_TRANSIENT));
  };
  if (type == AttributeType::Transformable || value.isArray() || value.isDictionary()) {
    if (value.isNil() || value.isNullObject()) return bound(sqlite3_bind_null(stmt, index));
    auto encoded = writePropertyList(value, PropertyListFormat::Binary);
    if (!encoded) return fail("Unable to store the value " + value.description());
    return bindData(*encoded);
  }
  switch (value.kind()) {
    case Value::Kind::Nil:
    case Value::Kind::NullObject:
      return bound(sqlite3_bind_null(stmt, index));
    case Value::Kind::Bool:
    case Value::Kind::Int:
      return bound(sqlite3_bind_int64(stmt, index, value.longLongValue()));
    case Value::Kind::UInt:
    case Value::Kind::Double:
      return bound(sqlite3_bind_double(stmt, index, value.doubleValue()));
    case Value::Kind::String:
      return bound(sqlite3_bind_text64(stmt, index, value.asString().data(), value.asString().size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8));
    case Value::Kind::Data:
      return bindData(value.asData());
    case Value::Kind::Date:
      return bound(sqlite3_bind_double(stmt, index, value.asDate().secondsSince1970));
    default:
      return fail("Unable to store the value " + value.description());
  }
}

// A write the file skipped without an error (a trigger's RAISE(IGNORE)): refused, as the trigger's
// RAISE(ABORT) would be, so that no save answers for a row it did not write.
Error skippedWrite(const std::string& what) {
  return Error(NSCocoaErrorDomain, NSPersistentStoreSaveError,
               {{std::string(NSLocalizedDescriptionKey), what + ": the store file skipped the write"},
                {"NSSQLiteErrorDomain", SQLITE_CONSTRAINT_TRIGGER}});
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

// Resets a cached statement when the caller is done with it, and clears its parameters unless the
// caller binds every one of them on each use.
class SQLiteStore::Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt, bool clearBindings = true) : stmt_(stmt), clearBindings_(clearBindings) {}
  ~Statement() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      if (clearBindings_) sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_;
  bool clearBindings_;
};

SQLiteStore::SQLiteStore(sqlite3* db, std::string path, const ManagedObjectModel& model)
    : db_(db), path_(std::move(path)), model_(model) {}

SQLiteStore::~SQLiteStore() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

namespace {

constexpr const char* kDamagedSuffix = ".damaged";
constexpr const char* kLogSuffix = "-wal";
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
  const std::uint64_t failedBefore = coredata::failedReads();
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
  // A page the check could not read is not a page it found damaged: the file could not be looked at.
  if (coredata::failedReads() != failedBefore) {
    verdict.outcome = CheckVerdict::Outcome::NotRun;
    verdict.text = std::string("a read of the file failed: ") + std::strerror(EIO);
  }
  return verdict;
}

Error newerVersionError(int fileVersion, int modelVersion) {
  return Error(NSCocoaErrorDomain, NSPersistentStoreIncompatibleVersionHashError,
               {{std::string(NSLocalizedDescriptionKey),
                 format("The store file has schema version %d, newer than this model's %d.", fileVersion,
                        modelVersion)}});
}

Error checkNotRunError(const std::string& path, const std::string& why) {
  return Error(NSCocoaErrorDomain, NSPersistentStoreOpenError,
               {{std::string(NSLocalizedDescriptionKey), "The store file " + path + " could not be checked: " + why},
                {std::string(NSFilePathErrorKey), path}});
}

}  // namespace

bool isFileFailure(int code) {
  switch (code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<SQLiteStore> SQLiteStore::openOnce(const std::string& path, const ManagedObjectModel& model,
                                                   bool checkIntegrity, bool* corrupt, Error* error,
                                                   std::optional<Error>* notChecked) {
  sqlite3* db = nullptr;
  makePrivate(path);
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      coredata::readWatchVfs());
  std::unique_ptr<SQLiteStore> store(new SQLiteStore(db, path, model));
  if (rc != SQLITE_OK) {
    *corrupt = isCorruption(db ? sqlite3_extended_errcode(db) : rc);
    if (error) {
      *error = store->sqliteError(NSPersistentStoreOpenError, "Unable to open the store file " + path);
      error->userInfo.set(std::string(NSLocalizedFailureReasonErrorKey), store->systemReason());
    }
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_create_function(db, kContainsFunction, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, containsFunction,
                          nullptr, nullptr);
  Error openError;
  // Nothing writes the file before its version is known: a file a newer version made is refused as it
  // is, its mode and its log left alone (closing does not fold the log into it either).
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int fileVersion = 0;
  if (!store->readVersion(&fileVersion, &openError)) {
    *corrupt = isCorruption(sqlite3_extended_errcode(db));
    if (error) {
      *error = openError;
      error->code = NSPersistentStoreOpenError;
      error->userInfo.set(std::string(NSLocalizedFailureReasonErrorKey), store->systemReason());
    }
    return nullptr;
  }
  if (fileVersion > model.version()) {
    if (error) *error = newerVersionError(fileVersion, model.version());
    return nullptr;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  // FULL: each commit reaches the disk before the save answers (one fsync of the log per save), so a
  // power cut loses no answered save, the listener's place written while a book plays among them. The
  // log never corrupts the file either way.
  if (!store->exec("PRAGMA journal_mode=WAL", &openError) || !store->exec("PRAGMA synchronous=FULL", &openError)) {
    *corrupt = isCorruption(sqlite3_extended_errcode(db));
    if (error) {
      *error = openError;
      error->code = NSPersistentStoreOpenError;
      error->userInfo.set(std::string(NSLocalizedFailureReasonErrorKey), store->systemReason());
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
    if (error && error->code != NSPersistentStoreIncompatibleVersionHashError) {
      error->userInfo.set(std::string(NSLocalizedFailureReasonErrorKey), store->systemReason());
    }
    return nullptr;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    store->device_ = st.st_dev;
    store->inode_ = st.st_ino;
  }
  store->noteLog();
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
  // Damage is decided by a second look at the file itself: a file the check finds sound, or cannot
  // read, stays as it is and the open fails.
  if (!corrupt || !checkFile(path).damage) {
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

std::vector<SalvagedRow> SQLiteStore::salvageRows(const std::string& path, const EntityDescription& entity,
                                                  std::chrono::steady_clock::time_point deadline, bool* whole) {
  std::vector<SalvagedRow> rows;
  bool skipped = true;  // until every key's row is read
  struct Verdict {
    bool* whole;
    const bool& skipped;
    ~Verdict() {
      if (whole) *whole = !skipped;
    }
  } verdict{whole, skipped};
  sqlite3* db = nullptr;
  // Read-only, on a connection of its own: the file is kept as it was found, for a person to look at.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, coredata::readWatchVfs()) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return rows;
  }
  // A page that loops or a huge garbage count must not hold the launch: every statement ends at the
  // deadline.
  sqlite3_progress_handler(
      db, 1000, [](void* until) {
        return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(until) ? 1 : 0;
      },
      &deadline);
  sqlite3_exec(db, "PRAGMA cell_size_check = ON", nullptr, nullptr, nullptr);
  auto prepare = [&](const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return static_cast<sqlite3_stmt*>(nullptr);
    }
    return stmt;
  };
  // The model's columns of the entity that the file has, with their types (relationships as keys).
  std::vector<std::pair<std::string, AttributeType>> columns;
  if (sqlite3_stmt* info = prepare("PRAGMA table_info(" + quote(entity.name()) + ")")) {
    std::set<std::string> present;
    while (sqlite3_step(info) == SQLITE_ROW) {
      if (const auto* name = sqlite3_column_text(info, 1)) present.insert(reinterpret_cast<const char*>(name));
    }
    sqlite3_finalize(info);
    for (const auto& a : entity.attributes()) {
      if (present.count(a.name)) columns.emplace_back(a.name, a.type);
    }
    for (std::size_t r = 0; r < entity.relationships().size(); ++r) {
      if (!isToOne(entity, r)) continue;
      const auto& name = entity.relationships()[r].name;
      if (present.count(name)) columns.emplace_back(name, AttributeType::Integer);
      if (present.count(name + "_pos")) columns.emplace_back(name + "_pos", AttributeType::Integer);
    }
  }
  if (columns.empty()) {
    sqlite3_close_v2(db);
    return rows;
  }
  // The keys first, as far as the table's pages let them be walked; where a page stops the walk, the
  // keys after it are tried one by one up to the largest the file handed out.
  std::vector<std::int64_t> keys;
  bool walked = false;
  if (sqlite3_stmt* stmt = prepare("SELECT " + std::string(kPrimaryKey) + " FROM " + quote(entity.name()) + " ORDER BY " +
                                   kPrimaryKey)) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) keys.push_back(sqlite3_column_int64(stmt, 0));
    walked = rc == SQLITE_DONE;
    sqlite3_finalize(stmt);
  }
  if (!walked) {
    constexpr std::int64_t kLongestProbe = 100000;
    std::int64_t last = keys.empty() ? 0 : keys.back();
    std::int64_t largest = last + kLongestProbe;
    if (sqlite3_stmt* stmt = prepare("SELECT seq FROM sqlite_sequence WHERE name = ?")) {
      sqlite3_bind_text(stmt, 1, entity.name().c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) largest = std::min<std::int64_t>(largest, sqlite3_column_int64(stmt, 0));
      sqlite3_finalize(stmt);
    }
    for (std::int64_t key = last + 1; key <= largest && std::chrono::steady_clock::now() < deadline; ++key) {
      keys.push_back(key);
    }
  }
  skipped = !walked;
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + quote(columns[i].first);
  sql += " FROM " + quote(entity.name()) + " WHERE " + kPrimaryKey + " = ?";
  sqlite3_stmt* stmt = prepare(sql);
  if (!stmt) skipped = true;
  std::size_t k = 0;
  for (; stmt && k < keys.size() && std::chrono::steady_clock::now() < deadline; ++k) {
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, keys[k]);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      skipped = true;  // gone, or on a page that cannot be read
      continue;
    }
    SalvagedRow row{keys[k], {}};
    bool readable = true;
    for (std::size_t i = 0; i < columns.size() && readable; ++i) {
      try {
        Value value = readValue(stmt, static_cast<int>(i), columns[i].second);
        if (!value.isNil()) row.values.emplace(columns[i].first, std::move(value));
      } catch (const std::exception&) {
        readable = false;  // a value that cannot be decoded: the row is not taken for what it was
      }
    }
    if (readable) rows.push_back(std::move(row));
    if (!readable) skipped = true;
  }
  if (k < keys.size()) skipped = true;  // the deadline came first
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return rows;
}

SQLiteStore::FileCheck SQLiteStore::checkFile(const std::string& path) {
  sqlite3* db = nullptr;
  // A connection of its own, read-only: the store's connection goes on serving while the whole file is read.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, coredata::readWatchVfs());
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

std::string SQLiteStore::systemReason() const {
  if (fileFailure_) return *fileFailure_;
  const int code = db_ ? sqlite3_system_errno(db_) : 0;
  if (code != 0) return std::strerror(code);
  return db_ ? sqlite3_errmsg(db_) : "out of memory";
}

std::optional<std::string> SQLiteStore::fileGone() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (st.st_dev != device_ || st.st_ino != inode_) return std::string("another file took its place");
  // What was written since the log was last folded into the file lies in the log: a log taken away
  // (as a backup or a cleaner that keeps only the file would) takes it along.
  const std::string log = path_ + kLogSuffix;
  if (::stat(log.c_str(), &st) != 0) {
    if (!logDevice_) return std::nullopt;  // no log seen yet
    return "its log " + log + " was removed (" + std::strerror(errno) + ")";
  }
  if (!logDevice_) {
    logDevice_ = st.st_dev;
    logInode_ = st.st_ino;
  } else if (st.st_dev != *logDevice_ || st.st_ino != logInode_) {
    return "another file took the place of its log " + log;
  }
  return std::nullopt;
}

void SQLiteStore::noteLog() {
  struct stat st {};
  if (::stat((path_ + kLogSuffix).c_str(), &st) != 0) return;
  logDevice_ = st.st_dev;
  logInode_ = st.st_ino;
}

bool SQLiteStore::checkpoint() {
  endRead();
  int logFrames = 0;
  int folded = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &folded);
  if (rc != SQLITE_OK) noteFailure();
  return rc == SQLITE_OK;
}

bool SQLiteStore::readVersion(int* version, Error* error) {
  Error stepError;
  Statement statement(prepare("PRAGMA user_version", &stepError));
  if (!statement || step(statement.get()) != SQLITE_ROW) {
    if (error) *error = sqliteError(NSPersistentStoreOpenError, "Unable to read the store file");
    return false;
  }
  *version = sqlite3_column_int(statement.get(), 0);
  return true;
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
  const int code = sqlite3_extended_errcode(db_);
  if (isCorruption(code) && !corruption_) corruption_ = sqlite3_errmsg(db_);
  // Why the file failed, kept as it was said: the rollback that follows fails in words of its own.
  if (!isFileFailure(code)) return;
  // SQLite keeps no errno for a full disk, and the system's may be gone by now: then the words of the
  // failure it names.
  const int system = sqlite3_system_errno(db_);
  if (system != 0) {
    fileFailure_ = std::strerror(system);
  } else if ((code & 0xff) == SQLITE_FULL) {
    fileFailure_ = std::strerror(ENOSPC);
  } else if ((code & 0xff) == SQLITE_IOERR && code != SQLITE_IOERR_NOMEM) {
    fileFailure_ = std::strerror(EIO);
  } else {
    fileFailure_ = sqlite3_errmsg(db_);
  }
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
  int fileVersion = 0;
  if (!readVersion(&fileVersion, error)) return false;
  if (fileVersion > model_.version()) {
    if (error) *error = newerVersionError(fileVersion, model_.version());
    return false;
  }
  auto failMigration = [&] {
    if (error) *error = sqliteError(NSMigrationError, "Unable to migrate the store file");
    exec("ROLLBACK", nullptr);
    return false;
  };
  // A file that holds the model already is only read: it opens on a full disk, and while another
  // process writes.
  if (fileVersion == model_.version() && holdsModel()) return true;
  if (!exec("BEGIN IMMEDIATE", nullptr)) return failMigration();
  for (const auto& e : model_.entities()) {
    const auto columns = modelColumns(e);
    bool hasPrimaryKey = false;
    const auto present = tableColumns(e, &hasPrimaryKey);
    if (!present) return failMigration();
    if (present->empty()) {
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
        if (present->count(name)) continue;
        if (!exec("ALTER TABLE " + quote(e.name()) + " ADD COLUMN " + quote(name) + " " + type, nullptr)) {
          return failMigration();
        }
      }
    }
  }
  // Indexes once every table has its columns: merging duplicates moves rows of other tables.
  for (const auto& e : model_.entities()) {
    for (const auto& [name, cols] : modelIndexes(e)) {
      if (!exec("CREATE INDEX IF NOT EXISTS " + quote(name) + " ON " + quote(e.name()) + " (" + cols + ")", nullptr)) {
        return failMigration();
      }
    }
  }
  for (int rank = 0; rank < kRanks; ++rank) {
    for (const auto& e : model_.entities()) {
      if (constraintRank(e) != rank) continue;
      bool allUnique = true;
      for (std::size_t i = 0; i < e.uniquenessConstraints().size(); ++i) {
        const auto& constraint = e.uniquenessConstraints()[i];
        const std::string name = uniqueIndexName(e, i);
        if (makeUnique(e, constraint, name)) continue;
        allUnique = false;
        // Still one index for the key's lookups; saves keep the key unique themselves.
        std::string cols;
        for (const auto& p : constraint) cols += (cols.empty() ? "" : ", ") + quote(p);
        if (!exec("CREATE INDEX IF NOT EXISTS " + quote(name) + " ON " + quote(e.name()) + " (" + cols + ")", nullptr)) {
          return failMigration();
        }
      }
      if (allUnique) uniqueKeyed_.insert(&e);
    }
  }
  if (!exec("PRAGMA user_version = " + std::to_string(model_.version()), nullptr) || !exec("COMMIT", nullptr)) {
    return failMigration();
  }
  return true;
}

std::optional<std::set<std::string>> SQLiteStore::tableColumns(const EntityDescription& e, bool* hasPrimaryKey) {
  Statement info(prepare("SELECT name FROM pragma_table_info(?)", nullptr));
  if (!info) return std::nullopt;
  sqlite3_bind_text(info.get(), 1, e.name().c_str(), -1, SQLITE_TRANSIENT);
  std::set<std::string> present;
  int rc;
  while ((rc = step(info.get())) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0));
    if (name == "_pk") *hasPrimaryKey = true;
    present.insert(std::move(name));
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  return present;
}

std::optional<bool> SQLiteStore::indexIsUnique(const EntityDescription& e, const std::string& name) {
  Statement unique(prepare("SELECT \"unique\" FROM pragma_index_list(?) WHERE name = ?", nullptr));
  if (!unique) return std::nullopt;
  sqlite3_bind_text(unique.get(), 1, e.name().c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(unique.get(), 2, name.c_str(), -1, SQLITE_TRANSIENT);
  if (step(unique.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int(unique.get(), 0) != 0;
}

bool SQLiteStore::holdsModel() {
  std::unordered_set<const EntityDescription*> keyed;
  for (const auto& e : model_.entities()) {
    bool hasPrimaryKey = false;
    const auto present = tableColumns(e, &hasPrimaryKey);
    if (!present || !hasPrimaryKey) return false;
    for (const auto& column : modelColumns(e)) {
      if (!present->count(column.first)) return false;
    }
    for (const auto& index : modelIndexes(e)) {
      if (!indexIsUnique(e, index.first)) return false;
    }
    // A key whose index is not unique yet is left to the migration, which merges its duplicates.
    for (std::size_t i = 0; i < e.uniquenessConstraints().size(); ++i) {
      if (indexIsUnique(e, uniqueIndexName(e, i)) != true) return false;
    }
    keyed.insert(&e);
  }
  uniqueKeyed_ = std::move(keyed);
  return true;
}

bool SQLiteStore::makeUnique(const EntityDescription& e, const std::vector<std::string>& constraint,
                             const std::string& name) {
  if (indexIsUnique(e, name) == true) return true;
  // A file from before: its duplicates are merged and the plain index replaced, or nothing changes.
  std::string cols;
  for (const auto& p : constraint) cols += (cols.empty() ? "" : ", ") + quote(p);
  if (!exec("SAVEPOINT unique_key", nullptr)) return false;
  if (mergeDuplicates(e, constraint) && exec("DROP INDEX IF EXISTS " + quote(name), nullptr) &&
      exec("CREATE UNIQUE INDEX " + quote(name) + " ON " + quote(e.name()) + " (" + cols + ")", nullptr)) {
    return exec("RELEASE unique_key", nullptr);
  }
  exec("ROLLBACK TO unique_key", nullptr);
  exec("RELEASE unique_key", nullptr);
  return false;
}

bool SQLiteStore::mergeDuplicates(const EntityDescription& e, const std::vector<std::string>& constraint) {
  std::string cols;
  std::string present;
  std::string match;
  for (const auto& p : constraint) {
    cols += (cols.empty() ? "" : ", ") + quote(p);
    present += (present.empty() ? "" : " AND ") + quote(p) + " IS NOT NULL";
    match += (match.empty() ? "" : " AND ") + quote(p) + " = ?";
  }
  // The keys held by more than one row, as SQLite compares them (a UNIQUE index compares the same way).
  std::vector<std::vector<sqlite3_value*>> keys;
  auto freeKeys = [&] {
    for (auto& key : keys) {
      for (auto* v : key) sqlite3_value_free(v);
    }
  };
  {
    Statement groups(prepare("SELECT " + cols + " FROM " + quote(e.name()) + " WHERE " + present + " GROUP BY " +
                                 cols + " HAVING count(*) > 1",
                             nullptr));
    if (!groups) return false;
    int rc;
    while ((rc = step(groups.get())) == SQLITE_ROW) {
      auto& key = keys.emplace_back();
      for (int i = 0; i < static_cast<int>(constraint.size()); ++i) {
        key.push_back(sqlite3_value_dup(sqlite3_column_value(groups.get(), i)));
      }
    }
    if (rc != SQLITE_DONE) {
      freeKeys();
      return false;
    }
  }
  // The row that stays: the most members (a book's chapters), then the most values, then the oldest.
  std::string members;
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (isToOne(e, r)) continue;
    const auto& destination = e.destination(r);
    const auto& inverse = destination.relationships()[*e.inverse(r)].name;
    members += (members.empty() ? "" : " + ") + std::string("(SELECT count(*) FROM ") + quote(destination.name()) +
               " m WHERE m." + quote(inverse) + " = t." + kPrimaryKey + ")";
  }
  std::string filled;
  for (const auto& a : e.attributes()) filled += (filled.empty() ? "(t." : " + (t.") + quote(a.name) + " IS NOT NULL)";
  std::string order;
  for (const auto& term : {members, filled}) {
    if (!term.empty()) order += term + " DESC, ";
  }
  order += kPrimaryKey;
  bool ok = true;
  for (const auto& key : keys) {
    std::vector<std::int64_t> rows;
    {
      Statement stmt(prepare("SELECT " + std::string(kPrimaryKey) + " FROM " + quote(e.name()) + " t WHERE " + match +
                                 " ORDER BY " + order,
                             nullptr));
      if (!stmt) {
        ok = false;
        break;
      }
      for (std::size_t i = 0; i < key.size(); ++i) sqlite3_bind_value(stmt.get(), static_cast<int>(i + 1), key[i]);
      int rc;
      while ((rc = step(stmt.get())) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(stmt.get(), 0));
      if (rc != SQLITE_DONE) {
        ok = false;
        break;
      }
    }
    // What the listener did last comes from the copy that did it, before the others fill the gaps.
    for (const auto& group : e.mergeGroups()) {
      if (!ok || rows.size() < 2) break;
      ok = takeGroup(e, group, rows);
    }
    for (std::size_t i = 1; ok && i < rows.size(); ++i) ok = foldRow(e, rows[i], rows[0]);
    if (!ok) break;
  }
  freeKeys();
  return ok;
}

bool SQLiteStore::takeGroup(const EntityDescription& e, const EntityDescription::MergeGroup& group,
                            const std::vector<std::int64_t>& rows) {
  // The copy with the greatest value of the group's lead (no value is least; among equals, the kept),
  // two at a time with one statement.
  std::int64_t latest = rows[0];
  for (std::size_t i = 1; i < rows.size(); ++i) {
    Statement pick(prepare("SELECT " + std::string(kPrimaryKey) + " FROM " + quote(e.name()) + " WHERE " + kPrimaryKey +
                               " IN (?1, ?2) AND " + quote(group.latest) + " IS NOT NULL ORDER BY " +
                               quote(group.latest) + " DESC, " + kPrimaryKey + " = ?1 DESC LIMIT 1",
                           nullptr));
    if (!pick) return false;
    sqlite3_bind_int64(pick.get(), 1, latest);
    sqlite3_bind_int64(pick.get(), 2, rows[i]);
    const int rc = step(pick.get());
    if (rc == SQLITE_ROW) latest = sqlite3_column_int64(pick.get(), 0);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  }
  if (latest == rows[0]) return true;
  std::string assignments;
  auto take = [&](const std::string& name) {
    const std::string column = quote(name);
    if (assignments.find(column + " =") != std::string::npos) return;
    assignments += (assignments.empty() ? "" : ", ") + column + " = (SELECT " + column + " FROM " + quote(e.name()) +
                   " WHERE " + kPrimaryKey + " = ?1)";
  };
  take(group.latest);
  for (const auto& a : group.attributes) take(a);
  Statement stmt(prepare("UPDATE " + quote(e.name()) + " SET " + assignments + " WHERE " + kPrimaryKey + " = ?2", nullptr));
  if (!stmt) return false;
  sqlite3_bind_int64(stmt.get(), 1, latest);
  sqlite3_bind_int64(stmt.get(), 2, rows[0]);
  return step(stmt.get()) == SQLITE_DONE;
}

bool SQLiteStore::foldRow(const EntityDescription& e, std::int64_t from, std::int64_t into) {
  // A member keeps the earliest place of its copies in the order it belongs to (a second copy of a
  // chapter was appended after the others).
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!hasPosition(e, r)) continue;
    const std::string owner = quote(e.relationships()[r].name);
    const std::string position = positionColumn(e.relationships()[r].name);
    Statement stmt(prepare("UPDATE " + quote(e.name()) + " SET " + position + " = (SELECT f." + position + " FROM " +
                               quote(e.name()) + " f WHERE f." + kPrimaryKey + " = ?1) WHERE " + kPrimaryKey +
                               " = ?2 AND " + owner + " IS (SELECT f." + owner + " FROM " + quote(e.name()) +
                               " f WHERE f." + kPrimaryKey + " = ?1) AND coalesce((SELECT f." + position + " FROM " +
                               quote(e.name()) + " f WHERE f." + kPrimaryKey + " = ?1) < " + position + ", 0)",
                           nullptr));
    if (!stmt) return false;
    sqlite3_bind_int64(stmt.get(), 1, from);
    sqlite3_bind_int64(stmt.get(), 2, into);
    if (step(stmt.get()) != SQLITE_DONE) return false;
  }
  std::string fill;
  auto fillColumn = [&](const std::string& column) {
    fill += (fill.empty() ? "" : ", ") + column + " = coalesce(" + column + ", (SELECT " + column + " FROM " +
            quote(e.name()) + " WHERE " + kPrimaryKey + " = ?1))";
  };
  for (const auto& a : e.attributes()) fillColumn(quote(a.name));
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (isToOne(e, r)) fillColumn(quote(e.relationships()[r].name));
  }
  if (!fill.empty()) {
    Statement stmt(prepare("UPDATE " + quote(e.name()) + " SET " + fill + " WHERE " + kPrimaryKey + " = ?2", nullptr));
    if (!stmt) return false;
    sqlite3_bind_int64(stmt.get(), 1, from);
    sqlite3_bind_int64(stmt.get(), 2, into);
    if (step(stmt.get()) != SQLITE_DONE) return false;
  }
  // Every to-one that names the row, the members of its to-manies among them.
  for (const auto& other : model_.entities()) {
    for (std::size_t r = 0; r < other.relationships().size(); ++r) {
      if (!isToOne(other, r) || &other.destination(r) != &e) continue;
      const std::string column = quote(other.relationships()[r].name);
      Statement stmt(prepare("UPDATE " + quote(other.name()) + " SET " + column + " = ? WHERE " + column + " = ?", nullptr));
      if (!stmt) return false;
      sqlite3_bind_int64(stmt.get(), 1, into);
      sqlite3_bind_int64(stmt.get(), 2, from);
      if (step(stmt.get()) != SQLITE_DONE) return false;
    }
  }
  Statement remove(prepare("DELETE FROM " + quote(e.name()) + " WHERE " + kPrimaryKey + " = ?", nullptr));
  if (!remove) return false;
  sqlite3_bind_int64(remove.get(), 1, from);
  return step(remove.get()) == SQLITE_DONE;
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

std::optional<std::int64_t> SQLiteStore::takeKeys(const EntityDescription& entity, std::int64_t floor,
                                                  std::int64_t count) {
  // The table's sequence is the file's record of keys handed out, shared by every connection; it is
  // raised inside the caller's write transaction, so keys of a write that does not commit go back.
  Statement add(prepare("INSERT INTO sqlite_sequence (name, seq) SELECT ?1, 0 WHERE NOT EXISTS "
                        "(SELECT 1 FROM sqlite_sequence WHERE name = ?1)",
                        nullptr));
  if (!add) {
    // A file of an earlier writer without a sequence: above every key there is.
    const std::int64_t highest = std::max(maxNumber(entity, nullptr), floor);
    return highest + 1;
  }
  sqlite3_bind_text(add.get(), 1, entity.name().c_str(), -1, SQLITE_TRANSIENT);
  if (step(add.get()) != SQLITE_DONE) return std::nullopt;
  {
    Statement bump(prepare("UPDATE sqlite_sequence SET seq = max(seq, (SELECT coalesce(max(" + std::string(kPrimaryKey) +
                               "), 0) FROM " + quote(entity.name()) + "), ?2) + ?3 WHERE name = ?1",
                           nullptr));
    if (!bump) return std::nullopt;
    sqlite3_bind_text(bump.get(), 1, entity.name().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(bump.get(), 2, floor);
    sqlite3_bind_int64(bump.get(), 3, count);
    if (step(bump.get()) != SQLITE_DONE) return std::nullopt;
  }
  Statement read(prepare("SELECT seq FROM sqlite_sequence WHERE name = ?", nullptr));
  if (!read) return std::nullopt;
  sqlite3_bind_text(read.get(), 1, entity.name().c_str(), -1, SQLITE_TRANSIENT);
  if (step(read.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(read.get(), 0) - count + 1;
}

bool SQLiteStore::reserveKeysUpTo(const EntityDescription& entity, std::int64_t highest) {
  endRead();
  if (!exec("BEGIN IMMEDIATE", nullptr)) return false;
  if (!takeKeys(entity, highest, 0) || !exec("COMMIT", nullptr)) {
    exec("ROLLBACK", nullptr);
    return false;
  }
  return true;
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

bool SQLiteStore::stepWrote(sqlite3_stmt* stmt, const std::string& what, Error* error) {
  if (!stepDone(stmt, what, error)) return false;
  if (sqlite3_changes64(db_) > 0) return true;
  // Done without a change: a trigger of the file answered RAISE(IGNORE).
  if (error) *error = skippedWrite(what);
  return false;
}

bool SQLiteStore::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool SQLiteStore::insertRow(const StoreChange& change, Places& places, Error* error) {
  const auto& e = *change.id.entity();
  const auto& state = *change.state;
  const auto& relationships = change.relationships ? *change.relationships : state.relationships;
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
  Statement stmt(cached, false);  // every column is bound below, so nothing of the last row stays
  int index = 1;
  sqlite3_bind_int64(stmt.get(), index++, change.id.number());
  for (std::size_t i = 0; i < e.attributes().size(); ++i) {
    if (!bindValue(stmt.get(), index++, state.attributes[i], e.attributes()[i].type, error)) return false;
  }
  auto bindKey = [&](bool present, std::int64_t key) {
    if (present) {
      sqlite3_bind_int64(stmt.get(), index++, key);
    } else {
      sqlite3_bind_null(stmt.get(), index++);
    }
  };
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!isToOne(e, r)) continue;
    const auto& target = relationships[r].target;
    bindKey(static_cast<bool>(target), target.number());
    if (!hasPosition(e, r)) continue;
    auto place = places.find(PlaceKey{change.id, r});
    bindKey(place != places.end(), place != places.end() ? place->second : 0);
  }
  if (!stepWrote(stmt.get(), "Unable to save " + e.name(), error)) return false;
  // The row holds its places now; a refused insert leaves them to whatever row the record goes into.
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (hasPosition(e, r)) places.erase(PlaceKey{change.id, r});
  }
  return true;
}

bool SQLiteStore::updateRow(const StoreChange& change, Places& places, Error* error) {
  const auto& e = *change.id.entity();
  const auto& state = *change.state;
  const auto& relationships = change.relationships ? *change.relationships : state.relationships;
  const auto& changed = *change.changed;
  const std::size_t attributeCount = e.attributes().size();
  // Only what changed, and the places that moved.
  std::string assignments;
  std::vector<std::pair<Value, AttributeType>> values;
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
      const auto& target = relationships[r].target;
      assign(quote(name), target ? Value(static_cast<long long>(target.number())) : Value(), AttributeType::Integer);
    }
    if (!hasPosition(e, r)) continue;
    if (auto place = takePlace(places, change.id, r)) {
      assign(positionColumn(name), Value(static_cast<long long>(*place)), AttributeType::Integer);
    }
  }
  // Nothing of the row changed (only a to-many, kept in its members' rows).
  if (assignments.empty()) return true;
  Statement stmt(prepare("UPDATE " + quote(e.name()) + " SET " + assignments + " WHERE " + kPrimaryKey + " = ?", error));
  if (!stmt) return false;
  int index = 1;
  for (const auto& [value, type] : values) {
    if (!bindValue(stmt.get(), index++, value, type, error)) return false;
  }
  sqlite3_bind_int64(stmt.get(), index, change.id.number());
  return stepWrote(stmt.get(), "Unable to save " + e.name(), error);
}

std::optional<std::vector<ManagedObjectID>> SQLiteStore::deleteRow(
    const ManagedObjectID& id, const std::function<bool(const ManagedObjectID&, std::size_t)>& movesAway,
    Error* error) {
  const auto& e = *id.entity();
  const std::string what = "Unable to delete from " + e.name();
  std::vector<ManagedObjectID> reached;
  // A to-one that cascades names its destination in this row: read before the row goes.
  std::string toOneCascades;
  std::vector<std::size_t> toOneCascadeIndexes;
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!isToOne(e, r) || e.relationships()[r].deleteRule != DeleteRule::Cascade) continue;
    toOneCascades += (toOneCascades.empty() ? "" : ", ") + quote(e.relationships()[r].name);
    toOneCascadeIndexes.push_back(r);
  }
  if (!toOneCascades.empty()) {
    Statement stmt(prepare("SELECT " + toOneCascades + " FROM " + quote(e.name()) + " WHERE " + kPrimaryKey + " = ?",
                           error));
    if (!stmt) return std::nullopt;
    sqlite3_bind_int64(stmt.get(), 1, id.number());
    const int rc = step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      if (error) *error = sqliteError(NSPersistentStoreSaveError, what);
      return std::nullopt;
    }
    for (std::size_t i = 0; rc == SQLITE_ROW && i < toOneCascadeIndexes.size(); ++i) {
      if (sqlite3_column_type(stmt.get(), static_cast<int>(i)) == SQLITE_NULL) continue;
      reached.emplace_back(&e.destination(toOneCascadeIndexes[i]), sqlite3_column_int64(stmt.get(), static_cast<int>(i)),
                           false);
    }
  }
  // These statements may change no row (the row gone already, no member left): that is no refusal.
  auto run = [&](sqlite3_stmt* stmt, const std::string& failure) {
    if (step(stmt) == SQLITE_DONE) return true;
    if (error) *error = sqliteError(NSPersistentStoreSaveError, failure);
    return false;
  };
  {
    Statement stmt(prepare("DELETE FROM " + quote(e.name()) + " WHERE " + kPrimaryKey + " = ?", error));
    if (!stmt) return std::nullopt;
    sqlite3_bind_int64(stmt.get(), 1, id.number());
    if (!run(stmt.get(), what)) return std::nullopt;
  }
  if (sqlite3_changes64(db_) == 0) {
    // Nothing deleted: gone already (another writer deleted it), or kept by a rule of the file.
    auto exists = rowExists(id, error);
    if (!exists) return std::nullopt;
    if (*exists) {
      if (error) *error = skippedWrite(what);
      return std::nullopt;
    }
  }
  // The rows that name it now, whoever wrote them.
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    auto inverse = e.inverse(r);
    if (!inverse) continue;
    const auto& destination = e.destination(r);
    const auto& back = destination.relationships()[*inverse];
    const bool cascade = e.relationships()[r].deleteRule == DeleteRule::Cascade;
    if (!e.relationships()[r].toMany && (cascade || back.toMany)) continue;  // read above, or kept in this row
    const std::string column = quote(back.name);
    const std::string table = quote(destination.name());
    if (cascade) {
      Statement stmt(prepare("SELECT " + std::string(kPrimaryKey) + " FROM " + table + " WHERE " + column + " = ?", error));
      if (!stmt) return std::nullopt;
      sqlite3_bind_int64(stmt.get(), 1, id.number());
      int rc;
      while ((rc = step(stmt.get())) == SQLITE_ROW) {
        const ManagedObjectID member(&destination, sqlite3_column_int64(stmt.get(), 0), false);
        if (!movesAway(member, *inverse)) reached.push_back(member);
      }
      if (rc != SQLITE_DONE) {
        if (error) *error = sqliteError(NSPersistentStoreSaveError, what);
        return std::nullopt;
      }
      continue;
    }
    std::string emptied = column + " = NULL";
    if (hasPosition(destination, *inverse)) emptied += ", " + positionColumn(back.name) + " = NULL";
    Statement stmt(prepare("UPDATE " + table + " SET " + emptied + " WHERE " + column + " = ?", error));
    if (!stmt) return std::nullopt;
    sqlite3_bind_int64(stmt.get(), 1, id.number());
    if (!run(stmt.get(), "Unable to save " + destination.name())) return std::nullopt;
  }
  return reached;
}

std::optional<bool> SQLiteStore::rowExists(const ManagedObjectID& id, Error* error) {
  const auto& e = *id.entity();
  Statement stmt(prepare("SELECT 1 FROM " + quote(e.name()) + " WHERE " + kPrimaryKey + " = ?", error));
  if (!stmt) return std::nullopt;
  sqlite3_bind_int64(stmt.get(), 1, id.number());
  const int rc = step(stmt.get());
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc == SQLITE_ROW;
  if (error) *error = sqliteError(NSPersistentStoreSaveError, "Unable to save " + e.name());
  return std::nullopt;
}

std::optional<std::int64_t> SQLiteStore::twinRow(const EntityDescription& e, const std::vector<Value>& attributes,
                                                 const std::vector<RelationshipState>& relationships, Error* error,
                                                 bool* failed) {
  for (const auto& constraint : e.uniquenessConstraints()) {
    std::string match;
    std::vector<std::pair<Value, AttributeType>> key;
    for (const auto& p : constraint) {
      match += (match.empty() ? "" : " AND ") + quote(p) + " = ?";
      if (auto a = e.attributeIndex(p)) {
        const Value& v = attributes[*a];
        if (v.isNil() || v.isNullObject()) break;  // no key: never a duplicate
        key.emplace_back(v, e.attributes()[*a].type);
      } else {
        const auto& target = relationships[*e.relationshipIndex(p)].target;
        if (!target) break;
        key.emplace_back(Value(static_cast<long long>(target.number())), AttributeType::Integer);
      }
    }
    if (key.size() != constraint.size()) continue;
    Statement stmt(prepare("SELECT " + std::string(kPrimaryKey) + " FROM " + quote(e.name()) + " WHERE " + match +
                               " ORDER BY " + kPrimaryKey + " LIMIT 1",
                           error));
    if (!stmt) {
      *failed = true;
      return std::nullopt;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (!bindValue(stmt.get(), static_cast<int>(i + 1), key[i].first, key[i].second, error)) {
        *failed = true;
        return std::nullopt;
      }
    }
    const int rc = step(stmt.get());
    if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt.get(), 0);
    if (rc != SQLITE_DONE) {
      if (error) *error = sqliteError(NSPersistentStoreSaveError, "Unable to save " + e.name());
      *failed = true;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool SQLiteStore::mergeIntoRow(const StoreChange& change, std::int64_t into, bool fillEmpty, Places& places,
                               Error* error) {
  const auto& e = *change.id.entity();
  const auto& state = *change.state;
  const auto& relationships = change.relationships ? *change.relationships : state.relationships;
  const auto& changed = *change.changed;
  const std::size_t attributeCount = e.attributes().size();
  std::string assignments;
  std::vector<std::pair<Value, AttributeType>> values;
  // What the record changed wins; what it only held fills what the row lacks.
  auto assign = [&](const std::string& column, bool wasChanged, Value value, AttributeType type) {
    const bool absent = value.isNil() || value.isNullObject();
    if (!wasChanged && (!fillEmpty || absent)) return;
    assignments += (assignments.empty() ? "" : ", ") + column + (wasChanged ? " = ?" : " = coalesce(" + column + ", ?)");
    values.emplace_back(std::move(value), type);
  };
  for (std::size_t i = 0; i < attributeCount; ++i) {
    assign(quote(e.attributes()[i].name), changed[i], state.attributes[i], e.attributes()[i].type);
  }
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!isToOne(e, r)) continue;
    const auto& name = e.relationships()[r].name;
    const auto& target = relationships[r].target;
    assign(quote(name), changed[attributeCount + r],
           target ? Value(static_cast<long long>(target.number())) : Value(), AttributeType::Integer);
    if (!hasPosition(e, r)) continue;
    if (auto place = takePlace(places, change.id, r)) {
      assign(positionColumn(name), true, Value(static_cast<long long>(*place)), AttributeType::Integer);
    }
  }
  if (assignments.empty()) return true;
  Statement stmt(prepare("UPDATE " + quote(e.name()) + " SET " + assignments + " WHERE " + kPrimaryKey + " = ?", error));
  if (!stmt) return false;
  int index = 1;
  for (const auto& [value, type] : values) {
    if (!bindValue(stmt.get(), index++, value, type, error)) return false;
  }
  sqlite3_bind_int64(stmt.get(), index, into);
  return stepWrote(stmt.get(), "Unable to save " + e.name(), error);
}

struct SQLiteStore::WriteAttempt {
  std::unordered_set<ManagedObjectID, ManagedObjectIDHash> setAside;  // refused by an earlier attempt
  // New records whose insert the file refused by ending the transaction: they look for the row holding
  // their key before they are inserted.
  std::unordered_set<ManagedObjectID, ManagedObjectIDHash> lookFirst;
  StoreWriteResult* outcome = nullptr;
  const StoreChange* culprit = nullptr;
  bool refusal = false;
  bool again = false;  // nothing of the attempt stands, and nothing was refused: write it all again
  std::vector<const StoreChange*> goesWith;  // changes that depend on a refused culprit
  const char* bond = "";                     // how they depend on it, for their refusal
};

bool SQLiteStore::write(const std::vector<StoreChange>& changes, const WriteContext& context, StoreWriteResult* result,
                        Error* error) {
  fileFailure_.reset();
  StoreWriteResult local;
  StoreWriteResult& outcome = result ? *result : local;
  WriteAttempt attempt;
  attempt.outcome = &outcome;
  std::vector<std::pair<ManagedObjectID, Error>> refused;
  for (;;) {
    outcome = StoreWriteResult{};
    outcome.storeGeneration = context.generation;
    attempt.culprit = nullptr;
    attempt.refusal = false;
    attempt.again = false;
    attempt.goesWith.clear();
    Error failure;
    if (writeOnce(changes, context, attempt, &failure)) {
      outcome.refused = std::move(refused);
      return true;
    }
    // Each such round adds a record to lookFirst, so this ends too.
    if (attempt.again) continue;
    // A change the file refused is set aside and the rest written again; a failure of the file itself
    // fails the save. Each round sets one more change aside, so this ends.
    if (!attempt.culprit || !attempt.refusal || attempt.setAside.count(attempt.culprit->id)) {
      if (error) *error = failure;
      outcome = StoreWriteResult{};
      outcome.storeGeneration = context.generation;
      return false;
    }
    attempt.setAside.insert(attempt.culprit->id);
    refused.emplace_back(attempt.culprit->id, failure);
    for (const auto* dependent : attempt.goesWith) {
      attempt.setAside.insert(dependent->id);
      refused.emplace_back(dependent->id, Error(NSCocoaErrorDomain, NSPersistentStoreSaveError,
                                                {{std::string(NSLocalizedDescriptionKey),
                                                  std::string("Not written: it ") + attempt.bond + " " +
                                                      attempt.culprit->id.description() + ", set aside"},
                                                 {std::string(NSUnderlyingErrorKey), failure}}));
    }
  }
}

namespace {

// Whether a failed statement refused its change (rather than the file failing): a constraint, a value
// SQLite cannot take, or a value that could not be encoded at all. Anything else without SQLite's word
// for a refusal (no memory, an error with no code) fails the save.
bool isRefusal(const Error& error) {
  const Value* code = error.userInfo.find("NSSQLiteErrorDomain");
  if (!code) return error.userInfo.find(kUnstorableValueKey) != nullptr;
  const int primary = static_cast<int>(code->longLongValue()) & 0xff;
  return primary == SQLITE_CONSTRAINT || primary == SQLITE_TOOBIG || primary == SQLITE_MISMATCH;
}

// A to-one that makes the record a member of its destination's to-many.
bool isMembership(const EntityDescription& e, std::size_t r) {
  auto inverse = e.inverse(r);
  return isToOne(e, r) && inverse && e.destination(r).relationships()[*inverse].toMany;
}

using IDSet = std::unordered_set<ManagedObjectID, ManagedObjectIDHash>;

// An owner's list as a save writes it when changes of some of its members were set aside: a member set
// aside stays where the file has it (its move or delete was not made) and joins no list it was to join.
// `stored` is the owner's list in the file; one set aside there goes back after the nearest member the
// file lists before it.
std::vector<ManagedObjectID> withSetAsideInPlace(const std::vector<ManagedObjectID>& edited,
                                                 const std::vector<ManagedObjectID>& stored, const IDSet& setAside) {
  const IDSet inFile(stored.begin(), stored.end());
  std::vector<ManagedObjectID> out;
  for (const auto& id : edited) {
    if (!setAside.count(id) || inFile.count(id)) out.push_back(id);
  }
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!setAside.count(stored[i]) || std::find(out.begin(), out.end(), stored[i]) != out.end()) continue;
    auto at = out.begin();
    for (std::size_t j = i; j-- > 0;) {
      if (auto before = std::find(out.begin(), out.end(), stored[j]); before != out.end()) {
        at = before + 1;
        break;
      }
    }
    out.insert(at, stored[i]);
  }
  return out;
}

// The deletes of this save joined to `root`'s by a cascading delete rule, either way: a cascade is
// written with its root or not at all, so they are set aside with it.
std::vector<const StoreChange*> cascadeOf(const std::vector<StoreChange>& changes, const StoreChange& root,
                                          const IDSet& setAside) {
  std::unordered_map<ManagedObjectID, const StoreChange*, ManagedObjectIDHash> deletes;
  for (const auto& c : changes) {
    if (c.kind == StoreChange::Kind::Delete && !setAside.count(c.id)) deletes[c.id] = &c;
  }
  std::unordered_map<ManagedObjectID, std::vector<ManagedObjectID>, ManagedObjectIDHash> joined;
  auto join = [&](const ManagedObjectID& a, const ManagedObjectID& b) {
    if (!deletes.count(a) || !deletes.count(b)) return;
    joined[a].push_back(b);
    joined[b].push_back(a);
  };
  for (const auto& [id, c] : deletes) {
    const auto& e = *id.entity();
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      const auto& held = c->state->relationships[r];
      // The lists and to-ones it cascades to, and the record whose list cascades to it.
      if (e.relationships()[r].deleteRule == DeleteRule::Cascade) {
        if (isToOne(e, r)) join(id, held.target);
        for (const auto& target : held.targets) join(id, target);
      }
      auto inverse = e.inverse(r);
      if (isToOne(e, r) && inverse && e.destination(r).relationships()[*inverse].deleteRule == DeleteRule::Cascade) {
        join(held.target, id);
      }
    }
  }
  std::vector<const StoreChange*> out;
  IDSet seen{root.id};
  std::vector<ManagedObjectID> pending{root.id};
  while (!pending.empty()) {
    const ManagedObjectID from = pending.back();
    pending.pop_back();
    for (const auto& id : joined[from]) {
      if (!seen.insert(id).second) continue;
      out.push_back(deletes.at(id));
      pending.push_back(id);
    }
  }
  return out;
}

// The records of this save that were to join one of `owner`'s changed lists: new members, and members
// moved in from another list or from none. A list's change is its owner's, so they go with a refused
// owner and keep the place the file has them in (a new one is not written): written without it, they
// would stand in a list the file refused at a place nobody chose. A member that leaves the owner for
// another list is that list's change and is written there.
std::vector<const StoreChange*> joinersOf(const std::vector<StoreChange>& changes, const StoreChange& owner,
                                          const IDSet& setAside) {
  std::vector<const StoreChange*> out;
  const auto& e = *owner.id.entity();
  const auto& lists = owner.relationships ? *owner.relationships : owner.state->relationships;
  IDSet seen;
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    const auto inverse = e.inverse(r);
    if (isToOne(e, r) || !inverse || !(*owner.changed)[e.attributes().size() + r] || lists[r].targets.empty()) {
      continue;
    }
    const IDSet listed(lists[r].targets.begin(), lists[r].targets.end());
    const auto& destination = e.destination(r);
    const std::size_t membership = destination.attributes().size() + *inverse;
    for (const auto& c : changes) {
      if (c.kind == StoreChange::Kind::Delete || c.id.entity() != &destination || c.id == owner.id ||
          setAside.count(c.id) || !listed.count(c.id)) {
        continue;
      }
      const auto& held = c.relationships ? *c.relationships : c.state->relationships;
      if (held[*inverse].target != owner.id) continue;
      if ((c.kind == StoreChange::Kind::Insert || (*c.changed)[membership]) && seen.insert(c.id).second) {
        out.push_back(&c);
      }
    }
  }
  return out;
}

}  // namespace

bool SQLiteStore::writeOnce(const std::vector<StoreChange>& changes, const WriteContext& context,
                            WriteAttempt& attempt, Error* error) {
  using IDSet = std::unordered_set<ManagedObjectID, ManagedObjectIDHash>;
  using IDMap = std::unordered_map<ManagedObjectID, ManagedObjectID, ManagedObjectIDHash>;
  StoreWriteResult& outcome = *attempt.outcome;
  const std::uint64_t generation = context.generation;
  auto highestSeen = [&](const EntityDescription& e) {
    return context.highestSeen ? context.highestSeen(e) : std::int64_t{0};
  };

  std::vector<const StoreChange*> live;
  for (const auto& c : changes) {
    if (!attempt.setAside.count(c.id)) live.push_back(&c);
  }
  auto indexOf = [&](const StoreChange& c) { return static_cast<std::size_t>(&c - changes.data()); };

  endRead();
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  const StoreChange* current = nullptr;  // the change being written
  auto fail = [&] {
    attempt.culprit = current;
    attempt.refusal = current && error && isRefusal(*error);
    if (attempt.refusal && current->kind == StoreChange::Kind::Delete) {
      attempt.goesWith = cascadeOf(changes, *current, attempt.setAside);
      attempt.bond = "goes with";
    } else if (attempt.refusal) {
      attempt.goesWith = joinersOf(changes, *current, attempt.setAside);
      attempt.bond = "was to join a list of";
    }
    exec("ROLLBACK", nullptr);
    return false;
  };

  // Permanent keys for the new records, from the file, in the order they were made.
  std::vector<ManagedObjectID> ids(changes.size());  // each change's key as it is written
  std::vector<std::pair<ManagedObjectID, ManagedObjectID>> newKeys;
  newKeys.reserve(live.size());
  // The keys handed out, one run per entity: no earlier save and no record outside this one knows them.
  std::unordered_map<const EntityDescription*, std::pair<std::int64_t, std::int64_t>> handedOut;
  for (const auto& entity : model_.entities()) {
    std::vector<const StoreChange*> inserts;
    for (const auto* c : live) {
      if (c->kind == StoreChange::Kind::Insert && c->id.entity() == &entity) inserts.push_back(c);
    }
    if (inserts.empty()) continue;
    auto first = takeKeys(entity, highestSeen(entity), static_cast<std::int64_t>(inserts.size()));
    if (!first) {
      if (error) *error = sqliteError(NSPersistentStoreSaveError, "Unable to set keys aside for " + entity.name());
      return fail();
    }
    for (std::size_t i = 0; i < inserts.size(); ++i) {
      const ManagedObjectID id(&entity, *first + static_cast<std::int64_t>(i), false);
      newKeys.emplace_back(inserts[i]->id, id);
      ids[indexOf(*inserts[i])] = id;
    }
    handedOut[&entity] = {*first, *first + static_cast<std::int64_t>(inserts.size())};
  }
  const coredata::NewKeys renumber(newKeys);
  auto isNew = [&](const ManagedObjectID& id) {
    auto run = handedOut.find(id.entity());
    return run != handedOut.end() && id.number() >= run->second.first && id.number() < run->second.second;
  };
  // Records of this save that went elsewhere: into a twin, or whole into a fresh row.
  IDMap movedTo;
  auto follow = [&](ManagedObjectID id) {
    for (int hops = 0; id && hops < 8; ++hops) {
      if (isNew(id)) {
        // Only this save can have moved a record it gave a key.
        auto moved = movedTo.find(id);
        if (moved == movedTo.end()) break;
        id = moved->second;
      } else if (const ManagedObjectID* to = renumber.find(id)) {
        id = *to;
      } else if (auto moved = movedTo.find(id); moved != movedTo.end()) {
        id = moved->second;
      } else if (auto before = context.movedBefore ? context.movedBefore(id) : std::nullopt) {
        id = *before;
      } else {
        break;
      }
    }
    return id;
  };

  // Each change as it is written: under its permanent key, naming records where they went (only the
  // references are copied; the values are written from the change's own state).
  std::vector<std::vector<RelationshipState>> references(changes.size());
  IDSet inSave;  // the records of this save known by a key from before; new ones are known by theirs
  IDSet deletedInSave;
  for (const auto* c : live) {
    const std::size_t i = indexOf(*c);
    if (c->kind != StoreChange::Kind::Insert) ids[i] = c->id;
    if (c->kind == StoreChange::Kind::Delete) {
      deletedInSave.insert(ids[i]);
      continue;
    }
    if (c->kind != StoreChange::Kind::Insert) inSave.insert(ids[i]);
    references[i] = c->state->relationships;
    for (auto& r : references[i]) {
      r.target = follow(r.target);
      for (auto& t : r.targets) t = follow(t);
    }
  }
  auto placedChange = [&](const StoreChange& c, const ManagedObjectID& id) {
    return StoreChange{c.kind, id, c.state, c.changed, &references[indexOf(c)]};
  };

  // Where each member of a changed ordered to-many now stands, by the member's to-one inverse.
  // A list that holds or lost a member whose change was set aside is read against the file's first.
  Places places;
  places.reserve(live.size());
  std::unordered_set<const EntityDescription*> setAsideEntities;
  for (const auto& id : attempt.setAside) setAsideEntities.insert(id.entity());
  // The members of a changed list in the order written: `kept` holds it when members were set aside.
  // Null when the file could not be read.
  auto placedList = [&](const StoreChange& c, std::size_t r, std::vector<ManagedObjectID>& kept,
                        Error* failure) -> const std::vector<ManagedObjectID>* {
    const std::vector<ManagedObjectID>* list = &references[indexOf(c)][r].targets;
    if (!setAsideEntities.count(&c.id.entity()->destination(r))) return list;
    std::vector<ManagedObjectID> stored;
    if (c.kind != StoreChange::Kind::Insert) {
      auto inFile = loadRelated(c.id, r, failure);
      if (!inFile) return nullptr;
      stored = std::move(*inFile);
    }
    kept = withSetAsideInPlace(*list, stored, attempt.setAside);
    return &kept;
  };
  for (const auto* c : live) {
    if (c->kind == StoreChange::Kind::Delete) continue;
    const auto& e = *c->id.entity();
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      if (isToOne(e, r) || !(*c->changed)[e.attributes().size() + r]) continue;
      std::vector<ManagedObjectID> kept;
      const auto* list = placedList(*c, r, kept, error);
      if (!list) return fail();
      const auto& targets = *list;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        places[PlaceKey{targets[i], *e.inverse(r)}] = static_cast<std::int64_t>(i);
      }
    }
  }

  // Where a record outside the save is in this file: its own row, the row holding the unique key the
  // writer last knew it by, or nowhere. A record held from an earlier store is found by its key only.
  IDMap resolved;
  IDSet dropped;  // records of this save not written
  bool lookupFailed = false;
  std::function<ManagedObjectID(ManagedObjectID, int)> resolve = [&](ManagedObjectID target,
                                                                     int depth) -> ManagedObjectID {
    target = follow(target);
    if (dropped.count(target) || deletedInSave.count(target)) return {};
    if (!target || isNew(target) || inSave.count(target)) return target;
    if (auto it = resolved.find(target); it != resolved.end()) return it->second;
    const ObjectState* held = context.held ? context.held(target) : nullptr;
    ManagedObjectID answer;
    if (!held || held->storeGeneration == generation) {
      auto exists = rowExists(target, error);
      if (!exists) {
        lookupFailed = true;
        return {};
      }
      if (*exists) answer = target;
    }
    const auto& e = *target.entity();
    if (!answer && held && depth < 3 && !e.uniquenessConstraints().empty()) {
      ObjectState key = *held;
      for (const auto& constraint : e.uniquenessConstraints()) {
        for (const auto& p : constraint) {
          if (auto r = e.relationshipIndex(p)) key.relationships[*r].target = resolve(key.relationships[*r].target, depth + 1);
        }
      }
      if (lookupFailed) return {};
      bool failed = false;
      if (auto twin = twinRow(e, key.attributes, key.relationships, error, &failed)) {
        answer = ManagedObjectID(&e, *twin, false);
      }
      if (failed) {
        lookupFailed = true;
        return {};
      }
    }
    resolved[target] = answer;
    return answer;
  };
  // A record in its row that this save moves into a record that is gone is refused with the move: it
  // stays where the file has it. Sets the refusal when so.
  auto refusesMove = [&](const StoreChange& c, std::size_t r, const ManagedObjectID& target) {
    const auto& e = *c.id.entity();
    if (c.kind != StoreChange::Kind::Update || c.state->storeGeneration != generation || !isMembership(e, r) ||
        !(*c.changed)[e.attributes().size() + r]) {
      return false;
    }
    current = &c;
    if (error) {
      *error = Error(NSCocoaErrorDomain, NSPersistentStoreSaveError,
                     {{std::string(NSLocalizedDescriptionKey),
                       "Not moved: its new owner " + target.description() + " is gone"},
                      {"NSSQLiteErrorDomain", SQLITE_CONSTRAINT_FOREIGNKEY}});
    }
    return true;
  };
  // Checks the to-ones a change writes (all of them, or those it changed) against the file. Nullopt
  // when the file could not say or refuses a move; false when the record is a new member of a record
  // that is gone.
  IDSet rewritten;
  auto settleReferences = [&](const StoreChange& c, bool all) -> std::optional<bool> {
    const std::size_t i = indexOf(c);
    const auto& e = *c.id.entity();
    bool keep = true;
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      if (!isToOne(e, r)) continue;
      auto& target = references[i][r].target;
      if (!target || (!all && !(*c.changed)[e.attributes().size() + r])) continue;
      const ManagedObjectID to = resolve(target, 0);
      if (lookupFailed) return std::nullopt;
      if (to == target) continue;
      if (!to && !all && refusesMove(c, r, target)) return std::nullopt;
      // A record written whole (new, or held from an earlier store) is not left a member of nothing.
      const bool whole = c.kind == StoreChange::Kind::Insert || c.state->storeGeneration != generation;
      if (!to && whole && isMembership(e, r)) keep = false;
      target = to;
      rewritten.insert(c.id);
    }
    return keep;
  };

  // Deletes first: a key that a deleted record held is free for the records of this save. A record
  // read from an earlier store has no row here: its key may be another's. The delete rules follow what
  // the file holds now: rows another writer put under a deleted record go with it, and a delete by a
  // rule is written only when the rules reach the record from one this save deletes.
  {
    std::unordered_map<ManagedObjectID, const StoreChange*, ManagedObjectIDHash> updates;
    for (const auto* c : live) {
      if (c->kind == StoreChange::Kind::Update) updates[c->id] = c;
    }
    // A member this save writes under another record leaves the deleted one's cascade.
    auto movesAway = [&](const ManagedObjectID& member, std::size_t relationship) {
      auto u = updates.find(member);
      if (u == updates.end()) return false;
      const auto& e = *member.entity();
      return (*u->second->changed)[e.attributes().size() + relationship];
    };
    IDSet reached;
    std::vector<std::pair<ManagedObjectID, const StoreChange*>> pending;  // with the delete that reached it
    for (const auto* c : live) {
      if (c->kind != StoreChange::Kind::Delete || c->byRule || c->state->storeGeneration != generation) continue;
      if (reached.insert(c->id).second) pending.emplace_back(c->id, c);
    }
    while (!pending.empty()) {
      const auto [id, from] = pending.back();
      pending.pop_back();
      current = from;  // a row the file will not let go holds up the delete it goes with
      auto next = deleteRow(id, movesAway, error);
      if (!next) return fail();
      for (const auto& row : *next) {
        if (reached.insert(row).second) pending.emplace_back(row, from);
      }
    }
    current = nullptr;
    for (const auto* c : live) {
      if (c->kind != StoreChange::Kind::Delete || !c->byRule || c->state->storeGeneration != generation ||
          reached.count(c->id)) {
        continue;
      }
      auto exists = rowExists(c->id, error);
      if (!exists) return fail();
      if (!*exists) continue;  // gone already
      outcome.spared.push_back(c->id);
      deletedInSave.erase(c->id);
    }
    // Beside the save's own deletes, what the rules took (a record of this save among them: its row is
    // gone now).
    for (const auto& id : reached) {
      if (deletedInSave.insert(id).second) outcome.deletedByRule.push_back(id);
      inSave.erase(id);
    }
  }
  // Updated records: in their row; or without one, because another writer deleted it or because the
  // record was read from an earlier store.
  std::vector<const StoreChange*> present;
  std::vector<const StoreChange*> gone;
  for (const auto* c : live) {
    if (c->kind != StoreChange::Kind::Update) continue;
    if (c->state->storeGeneration != generation) {
      gone.push_back(c);
      continue;
    }
    auto exists = rowExists(c->id, error);
    if (!exists) return fail();
    (*exists ? present : gone).push_back(c);
  }
  // A key moving between rows of this save is let go first, so that no row meets another's old key on
  // the way (keys with a column of no value are never duplicates).
  for (const auto* c : present) {
    current = c;
    const auto& e = *c->id.entity();
    std::string released;
    for (const auto& constraint : e.uniquenessConstraints()) {
      for (const auto& p : constraint) {
        const std::string column = quote(p) + " = NULL";
        if ((*c->changed)[propertyNumber(e, p)] && released.find(column) == std::string::npos) {
          released += (released.empty() ? "" : ", ") + column;
        }
      }
    }
    if (released.empty()) continue;
    Statement stmt(prepare("UPDATE " + quote(e.name()) + " SET " + released + " WHERE " + kPrimaryKey + " = ?", error));
    if (!stmt) return fail();
    sqlite3_bind_int64(stmt.get(), 1, c->id.number());
    if (!stepWrote(stmt.get(), "Unable to save " + e.name(), error)) return fail();
  }
  // Rows written, with the state they were written from: a to-one naming a record placed later
  // follows it there.
  std::vector<std::pair<ManagedObjectID, const StoreChange*>> written;
  // Sized once: a table that grows frees its old storage, and freeing a large block makes the
  // allocator sweep every small one freed before it.
  written.reserve(live.size());
  outcome.renumbered.reserve(live.size());
  for (const auto* c : present) {
    current = c;
    auto references = settleReferences(*c, false);
    if (!references) return fail();
    if (!updateRow(placedChange(*c, c->id), places, error)) return fail();
    written.emplace_back(c->id, c);
  }
  // Records without a row of their own: each goes into the row that holds its key when there is one.
  // Inserts before records without their row, so that a record held across a replacement finds the
  // one imported since; entities whose keys name other records after those records. Whatever the
  // ranks, an owner whose row another writer deleted is placed before its members, so that they know
  // whether it was written.
  std::unordered_map<ManagedObjectID, const StoreChange*, ManagedObjectIDHash> unplaced;
  for (const auto* c : gone) {
    if (c->state->storeGeneration == generation) unplaced[c->id] = c;
  }
  std::function<bool(const StoreChange&)> place = [&](const StoreChange& c) {
    const auto& e = *c.id.entity();
    const ManagedObjectID id = ids[indexOf(c)];
    for (std::size_t r = 0; !unplaced.empty() && r < e.relationships().size(); ++r) {
      if (!isMembership(e, r)) continue;
      auto owner = unplaced.find(references[indexOf(c)][r].target);
      if (owner == unplaced.end()) continue;
      const StoreChange& first = *owner->second;
      unplaced.erase(owner);
      if (!place(first)) return false;
    }
    current = &c;
    const bool vanished = c.kind == StoreChange::Kind::Update && c.state->storeGeneration != generation;
    auto keep = settleReferences(c, true);
    if (!keep) return false;
    if (!*keep) {
      outcome.dropped.push_back(c.id);
      dropped.insert(id);
      return true;
    }
    const bool insert = c.kind == StoreChange::Kind::Insert;
    auto inserted = [&] {
      outcome.renumbered.emplace_back(c.id, id);
      written.emplace_back(id, &c);
      return true;
    };
    // A new record whose keys all have their unique index goes straight in: a row holding one of its
    // keys refuses the insert, and only then is that row looked for (one query less per new record).
    const bool insertFirst = insert && uniqueKeyed_.count(&e) && !attempt.lookFirst.count(c.id);
    Error refusal;
    if (insertFirst) {
      if (insertRow(placedChange(c, id), places, &refusal)) return inserted();
      if (!isRefusal(refusal)) {
        if (error) *error = refusal;
        return false;
      }
      if (!inTransaction()) {
        // A rule of the file refused the insert by rolling the transaction back: nothing written
        // stands, and nothing more may be. The save is written again, this record looking for its
        // twin first (an insert it refuses is then the record's own refusal).
        attempt.lookFirst.insert(c.id);
        attempt.again = true;
        if (error) *error = refusal;
        return false;
      }
    }
    bool failed = false;
    if (auto twin = twinRow(e, c.state->attributes, references[indexOf(c)], error, &failed)) {
      if (!mergeIntoRow(placedChange(c, id), *twin, vanished, places, error)) return false;
      const ManagedObjectID into(&e, *twin, false);
      movedTo[id] = into;
      outcome.merged.emplace_back(c.id, into);
      return true;
    }
    if (failed) return false;
    if (insertFirst) {
      // No row holds its keys: the file refused the record itself.
      if (error) *error = refusal;
      return false;
    }
    if (insert) {
      if (!insertRow(placedChange(c, id), places, error)) return false;
      return inserted();
    }
    if (!vanished) {
      // Another writer deleted it: the deletion stands.
      outcome.dropped.push_back(c.id);
      dropped.insert(id);
      return true;
    }
    // Read from an earlier store and not made again since: the record is all that is left of its row,
    // written whole into a fresh one (its old key may be another's row here).
    auto key = takeKeys(e, highestSeen(e), 1);
    if (!key) {
      if (error) *error = sqliteError(NSPersistentStoreSaveError, "Unable to set a key aside for " + e.name());
      current = nullptr;
      return false;
    }
    const ManagedObjectID fresh(&e, *key, false);
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      if (auto place = takePlace(places, id, r)) places[PlaceKey{fresh, r}] = *place;
    }
    if (!insertRow(placedChange(c, fresh), places, error)) return false;
    movedTo[id] = fresh;
    outcome.renumbered.emplace_back(c.id, fresh);
    written.emplace_back(fresh, &c);
    return true;
  };
  std::unordered_map<const EntityDescription*, int> ranks;  // each entity's, worked out once
  auto rankOf = [&](const StoreChange& c) {
    auto [it, added] = ranks.try_emplace(c.id.entity(), 0);
    if (added) it->second = constraintRank(*c.id.entity());
    return it->second;
  };
  for (int rank = 0; rank < kRanks; ++rank) {
    for (const auto* c : live) {
      if (c->kind == StoreChange::Kind::Insert && rankOf(*c) == rank && !place(*c)) return fail();
    }
    for (const auto* c : gone) {
      if (rankOf(*c) != rank) continue;
      if (c->state->storeGeneration == generation && !unplaced.erase(c->id)) continue;  // placed before a member
      if (!place(*c)) return fail();
    }
  }
  current = nullptr;
  // Members whose place moved without other changes.
  for (const auto& [key, position] : places) {
    if (deletedInSave.count(key.id) || movedTo.count(key.id) || dropped.count(key.id)) continue;
    const auto& e = *key.id.entity();
    Statement stmt(prepare("UPDATE " + quote(e.name()) + " SET " +
                               positionColumn(e.relationships()[key.relationship].name) + " = ? WHERE " + kPrimaryKey +
                               " = ?",
                           error));
    if (!stmt) return fail();
    sqlite3_bind_int64(stmt.get(), 1, position);
    sqlite3_bind_int64(stmt.get(), 2, key.id.number());
    if (stepDone(stmt.get(), "Unable to save " + e.name(), error)) {
      if (sqlite3_changes64(db_) > 0) continue;
      // No row changed: the member is gone (another writer deleted it), or a rule of the file skipped
      // the write.
      auto exists = rowExists(key.id, error);
      if (!exists) return fail();
      if (!*exists) continue;
      if (error) *error = skippedWrite("Unable to save " + e.name());
    } else if (!error || !isRefusal(*error)) {
      return fail();
    }
    // A rule of the file refused the member's new place, by an error (which may have ended the
    // transaction) or by skipping the write: that refuses the list's change, so the list's owner is
    // set aside, and the rest written again. Looked for only now.
    const auto& destination = e.destination(key.relationship);
    const std::size_t list = *e.inverse(key.relationship);
    for (const auto* c : live) {
      if (c->kind == StoreChange::Kind::Delete || c->id.entity() != &destination ||
          !(*c->changed)[destination.attributes().size() + list]) {
        continue;
      }
      std::vector<ManagedObjectID> kept;
      Error unread;
      const auto* members = placedList(*c, list, kept, &unread);
      if (members && std::find(members->begin(), members->end(), key.id) != members->end()) {
        current = c;
        break;
      }
    }
    return fail();
  }
  // Rows written before it was known where a record they name went follow it there, and a reference
  // to a record that was not written is left empty.
  for (const auto& [row, c] : written) {
    const auto& e = *row.entity();
    const auto& relationships = references[indexOf(*c)];
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      if (!isToOne(e, r) || !relationships[r].target) continue;
      const auto& target = relationships[r].target;
      auto moved = movedTo.find(target);
      if (moved == movedTo.end() && !dropped.count(target)) continue;
      if (moved == movedTo.end() && refusesMove(*c, r, target)) return fail();
      const std::string column = quote(e.relationships()[r].name);
      Statement stmt(prepare("UPDATE " + quote(e.name()) + " SET " + column + " = ? WHERE " + kPrimaryKey + " = ?", error));
      if (!stmt) return fail();
      if (moved != movedTo.end()) {
        sqlite3_bind_int64(stmt.get(), 1, moved->second.number());
      } else {
        sqlite3_bind_null(stmt.get(), 1);
      }
      sqlite3_bind_int64(stmt.get(), 2, row.number());
      current = c;
      if (!stepWrote(stmt.get(), "Unable to save " + e.name(), error)) return fail();
      current = nullptr;
      rewritten.insert(c->id);
    }
  }
  // Every refusal ended the attempt; this is the last word that nothing went on outside it.
  if (!inTransaction()) {
    if (error) {
      *error = Error(NSCocoaErrorDomain, NSPersistentStoreSaveError,
                     {{std::string(NSLocalizedDescriptionKey), "The save's transaction ended before its commit"}});
    }
    return fail();
  }
  if (!exec("COMMIT", error)) {
    if (error) error->code = NSPersistentStoreSaveError;
    return fail();
  }
  outcome.rewritten.assign(rewritten.begin(), rewritten.end());
  return true;
}

}  // namespace platform
