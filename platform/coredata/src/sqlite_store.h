// The SQLite file behind a coordinator: one table per entity ("_pk" primary key, a column per attribute
// and per to-one relationship, and a position column for to-ones whose inverse is an ordered to-many),
// prepared statements with bound parameters, one transaction per save. WAL with synchronous FULL: a
// save answers once its commit is on the disk (one sync of the log), so neither a crashed process nor a
// power cut loses an answered save, and the file stays whole. A statement that meets a damaged page (SQLITE_CORRUPT, SQLITE_NOTADB) is noted for the
// coordinator, which looks at the file again (the full check on a connection of its own) and replaces the
// store only when that finds it damaged. A read the file system fails is a read error, never damage
// (see read_watch.h). Reads may share one read transaction (beginRead/endRead) so
// that a batch of them takes the file's read lock once; a write ends it first. Not thread-safe: the
// coordinator serialises calls.
//
// One row per unique key: each uniqueness constraint of the model is a UNIQUE index. A file written
// before that has its duplicates merged when it is opened (the row with the most members and data
// stays, takes the others' members and references and fills its empty columns from them; the
// attributes of a merge group come together from the copy that did last, and a member keeps the
// earliest place of its copies). A save never
// writes a record beside a row that holds its key: the record's changes go into that row instead. A
// save's update of a row that is gone writes the record's whole state only when the row vanished with
// a replaced store (the record was read from an earlier one); a row that another writer deleted stays
// deleted and the change is dropped.
//
// Keys: a new record reaches the store with a temporary key; the save gives it a permanent one from
// the file's sequence inside its own write transaction, so no key is handed out that the file did not
// set aside, and a killed writer leaves nothing behind. A record held from an earlier store never
// writes into a row by its old key (that key may be another's row in this file): it goes into the row
// holding its unique key, or whole into a fresh row.
//
// References: a to-one written by a save is checked against the file. One to a record that moved to
// its twin follows it (moved in this save, in an earlier one, or deleted and made again by another
// writer: its twin is found by the unique key of the state the writer holds); one to a record that is
// gone is written empty, and a new member of a record that is gone is not written at all (an owner
// whose row another writer deleted is placed before its new members, whatever their entities' order).
//
// Deletes: the delete rules are followed in the file as it is when the save is written, not as the
// writer read it: what other writers put under a deleted record goes with it, and a delete that a
// cascade made in the writer's context (StoreChange::byRule) is written only when the file still holds
// the record under a record this save deletes. A move into a record that is gone is refused.
//
// Refusals: a change the file refuses (a constraint, a value it cannot take) is set aside and the
// save written again without it, and so are the deletes a cascading delete rule joins to a refused
// delete, and the records that were to join a list of a refused owner (a list's change, its new order
// included, is its owner's); a member set aside keeps its place in the owner the file has it in. A
// list's new order the file refuses for one member refuses its owner. A write the file skips
// without an error (a rule of its own that ignores it) is refused too: a save never answers for a row
// it did not write. A rule that ends the transaction with its refusal ends the attempt with it:
// nothing of it stands, and the save is written again from the start (a new record whose insert was
// refused so looks for the row holding its key first), never going on outside a transaction. A
// failure of the file itself (busy, full, damaged, out of memory: anything without SQLite's code for
// a refusal) fails the save.
// All of it happens inside the save's write transaction, so other
// processes writing the same file cannot slip in between a check and its write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

#include "platform/coredata/coordinator.h"
#include "platform/coredata/model.h"
#include "platform/coredata/object_state.h"
#include "platform/coredata/predicate.h"
#include "platform/foundation/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

// Whether an SQLite result code says the file cannot take writes (its reads or writes failing, the disk
// full, the file or its folder read-only or gone), rather than that another writer held it, memory ran
// short, or the file refused a change, which say nothing of the file.
bool isFileFailure(int code);

class SQLiteStore {
 public:
  // Opens or creates the file (owner-only, and its log files too) in WAL mode and migrates it to the
  // model (a file that holds the model already is only read, so it opens on a full disk and while
  // another process writes); null with `error` on failure. After an unclean shutdown (a journal left beside the file)
  // SQLite's quick check runs first. A file that the check finds damaged, or that SQLite cannot read as
  // a database, and that a second look (checkFile) finds damaged too, moves aside to "<path>.damaged" (with its journal) and an empty store is made in its
  // place; `damage` then says so. A check that could not run (the file busy or locked) condemns nothing:
  // the file is used unchecked and `notChecked` says why.
  static std::unique_ptr<SQLiteStore> open(const std::string& path, const ManagedObjectModel& model, Error* error,
                                           std::optional<Error>* damage = nullptr,
                                           std::optional<Error>* notChecked = nullptr);
  // Moves the damaged file at `path` aside (with its journal, after removing side files an earlier
  // replacement left beside "<path>.damaged") and opens an empty store in its place; `damage` says what
  // happened, `failure` why. Null with `error` when a file cannot be moved (nothing is opened then: the
  // damaged file is never used unchecked) or the new file cannot be made.
  static std::unique_ptr<SQLiteStore> replaceDamaged(const std::string& path, const ManagedObjectModel& model,
                                                     const Error& failure, Error* error, std::optional<Error>* damage);
  // What checkFile found: damage (SQLite's words), or why the check could not run; neither when sound.
  struct FileCheck {
    std::optional<std::string> damage;
    std::optional<Error> notChecked;
  };
  // SQLite's full integrity check (pages, and every index against its table) over the file on a
  // read-only connection of its own, on the calling thread.
  static FileCheck checkFile(const std::string& path);
  // What a damaged file still yields of the entity's rows (see PersistentStoreCoordinator::salvageRows).
  static std::vector<SalvagedRow> salvageRows(const std::string& path, const EntityDescription& entity,
                                              std::chrono::steady_clock::time_point deadline, bool* whole);
  ~SQLiteStore();

  const std::string& path() const { return path_; }
  // Whether the file was checked at open and found sound (after an unclean shutdown).
  bool checkedAtOpen() const { return checkedAtOpen_; }
  // The corruption a statement met since the last call, as an error; cleared by the call.
  std::optional<Error> takeCorruption();
  // Whether a statement met a corruption that was not taken yet.
  bool corruptionMet() const { return corruption_.has_value(); }
  // Why the file last failed a call of the running write (or of the open), in the system's words ("No
  // space left on device") when the file system said, else in SQLite's; else why the last call failed.
  std::string systemReason() const;
  // Why the file at the store's path is no longer the one this store writes (deleted, or another put
  // there), in the system's words; nothing while it is.
  // The log is looked at too: one removed, or another file in its place, takes what it held along.
  std::optional<std::string> fileGone() const;
  // Folds the log into the file (and empties the log), so that the file alone holds every record.
  // False when the file could not take it (or another connection's reader held the log).
  bool checkpoint();

  // The highest primary key the entity's table has ever used.
  std::int64_t maxNumber(const EntityDescription& entity, Error* error);
  // Raises the entity's sequence so that no connection to the file hands out a key up to `highest`
  // (the keys of records still held from an earlier store). False when the file cannot be written.
  bool reserveKeysUpTo(const EntityDescription& entity, std::int64_t highest);
  std::optional<ObjectState> loadRow(const ManagedObjectID& id, Error* error);
  std::optional<std::vector<ManagedObjectID>> loadRelated(const ManagedObjectID& id, std::size_t relationship,
                                                          Error* error);
  std::optional<std::vector<ObjectRow>> fetchRows(const EntityDescription& entity, const Predicate* predicate,
                                                  Error* error);
  // The rows of these records of one entity, in one query per few hundred; missing ones are left out.
  std::optional<std::vector<ObjectRow>> loadRows(const EntityDescription& entity, const std::vector<std::int64_t>& numbers,
                                                 Error* error);
  // Opens a read transaction unless one is open; false (and reads go on without) when SQLite refuses.
  bool beginRead();
  void endRead();
  // What a save knows beyond its changes; called inside the write, on the writer's thread.
  struct WriteContext {
    std::uint64_t generation = 0;  // the coordinator's count of this store
    // Where a record moved in an earlier save (a temporary key made permanent, an insert or a held
    // record gone into its twin), if it did.
    std::function<std::optional<ManagedObjectID>(const ManagedObjectID&)> movedBefore;
    // The state the writer holds of a record outside the save, or null.
    std::function<const ObjectState*(const ManagedObjectID&)> held;
    // The highest key the writer has seen of the entity, in this store or an earlier one: new keys
    // go above it.
    std::function<std::int64_t(const EntityDescription&)> highestSeen;
  };
  // One transaction, written again without each change the file refuses; `result` says what went
  // elsewhere than each record's own row, and what was set aside. False, with nothing written, when
  // the file could not be written at all.
  bool write(const std::vector<StoreChange>& changes, const WriteContext& context, StoreWriteResult* result,
             Error* error);

 private:
  class Statement;
  SQLiteStore(sqlite3* db, std::string path, const ManagedObjectModel& model);
  static std::unique_ptr<SQLiteStore> openOnce(const std::string& path, const ManagedObjectModel& model,
                                               bool checkIntegrity, bool* corrupt, Error* error,
                                               std::optional<Error>* notChecked);

  bool migrate(Error* error);
  // The file's schema version; reads only.
  bool readVersion(int* version, Error* error);
  // Notes the log the store opened with, for fileGone.
  void noteLog();
  // Whether the file holds every table, column and index of the model, each key's index unique (the
  // keyed entities are noted then). Reads only.
  bool holdsModel();
  // The columns of the entity's table (none when it has no table), and whether it has its key column;
  // nullopt when the file could not say.
  std::optional<std::set<std::string>> tableColumns(const EntityDescription& e, bool* hasPrimaryKey);
  // Whether the entity's index `name` is unique; nullopt when there is no such index.
  std::optional<bool> indexIsUnique(const EntityDescription& e, const std::string& name);
  // Makes the constraint's index UNIQUE, merging the rows that share a key first. False when the
  // index could not be made unique; the file is then as it was, with the plain index.
  bool makeUnique(const EntityDescription& e, const std::vector<std::string>& constraint, const std::string& name);
  bool mergeDuplicates(const EntityDescription& e, const std::vector<std::string>& constraint);
  // Folds the row `from` into `into`: empty columns of `into` take `from`'s values, every reference
  // to `from` (members of its to-manies included) moves to `into`, and `from` is deleted.
  bool foldRow(const EntityDescription& e, std::int64_t from, std::int64_t into);
  // Gives the kept copy `rows[0]` the group's values of the copy among `rows` that did last.
  bool takeGroup(const EntityDescription& e, const EntityDescription::MergeGroup& group,
                 const std::vector<std::int64_t>& rows);
  // sqlite3_step, noting a corruption it reports.
  int step(sqlite3_stmt* stmt);
  // After a failed call: notes the connection's error when it is a corruption.
  void noteFailure();
  bool exec(const std::string& sql, Error* error);
  sqlite3_stmt* prepare(const std::string& sql, Error* error);
  Error sqliteError(std::int64_t code, const std::string& what) const;
  ObjectState readState(sqlite3_stmt* stmt, const EntityDescription& entity, int firstColumn) const;
  // "_pk", the attributes, then the to-one relationships: the columns readState expects.
  const std::string& selectColumns(const EntityDescription& entity);
  // The place a record takes in the ordered to-many its to-one (`relationship`) points into.
  struct PlaceKey {
    ManagedObjectID id;
    std::size_t relationship;
    friend bool operator==(const PlaceKey&, const PlaceKey&) = default;
  };
  struct PlaceKeyHash {
    std::size_t operator()(const PlaceKey& k) const noexcept {
      return ManagedObjectIDHash{}(k.id) * 31 + k.relationship;
    }
  };
  using Places = std::unordered_map<PlaceKey, std::int64_t, PlaceKeyHash>;

  static std::optional<std::int64_t> takePlace(Places& places, const ManagedObjectID& id, std::size_t relationship);
  bool stepDone(sqlite3_stmt* stmt, const std::string& what, Error* error);
  // stepDone for a statement that writes one row that is there (or is to be): a write that changed no
  // row was skipped by the file, and is refused.
  bool stepWrote(sqlite3_stmt* stmt, const std::string& what, Error* error);
  // Whether the write transaction is still open: a rule of the file may end it with a refusal.
  bool inTransaction() const;
  bool insertRow(const StoreChange& change, Places& places, Error* error);
  struct WriteAttempt;
  // One attempt at a write, leaving out the records in `setAside`; on failure `culprit` is the change
  // being written when it failed (null when it was none in particular) and `refusal` whether the file
  // refused that change rather than failed.
  bool writeOnce(const std::vector<StoreChange>& changes, const WriteContext& context, WriteAttempt& attempt,
                 Error* error);
  // Keys of the entity for `count` new rows, above `floor`, from the file's sequence; inside a write.
  std::optional<std::int64_t> takeKeys(const EntityDescription& entity, std::int64_t floor, std::int64_t count);
  // Writes what changed to a row that is there.
  bool updateRow(const StoreChange& change, Places& places, Error* error);
  // Deletes the record's row and follows the delete rules of its relationships over the rows the file
  // holds now: answers the rows a cascade reaches (to be deleted in turn), and the members and one-to-one
  // partners that stay lose their reference to it. A cascade leaves alone a member that `movesAway`
  // (the save writes it under another record). Nullopt (and `error`) when a statement failed.
  std::optional<std::vector<ManagedObjectID>> deleteRow(
      const ManagedObjectID& id, const std::function<bool(const ManagedObjectID&, std::size_t)>& movesAway,
      Error* error);
  // Whether the record's row is there; nullopt (and `error`) when the store could not say.
  std::optional<bool> rowExists(const ManagedObjectID& id, Error* error);
  // The row other than the record's own that holds one of its unique keys, if any.
  std::optional<std::int64_t> twinRow(const EntityDescription& e, const std::vector<Value>& attributes,
                                      const std::vector<RelationshipState>& relationships, Error* error, bool* failed);
  // Writes the record's changes into the row `into` (its twin); with `fillEmpty`, its other values
  // too where that row has none.
  bool mergeIntoRow(const StoreChange& change, std::int64_t into, bool fillEmpty, Places& places, Error* error);

  sqlite3* db_;
  const std::string path_;
  const ManagedObjectModel& model_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;  // owns every statement
  std::unordered_map<const EntityDescription*, sqlite3_stmt*> inserts_;
  std::unordered_map<const EntityDescription*, std::string> selectColumns_;
  // Entities whose every key has its UNIQUE index in the file: a row holding a new record's key makes
  // its insert fail, so the insert need not look for that row first.
  std::unordered_set<const EntityDescription*> uniqueKeyed_;
  // The file opened, as the file system names it: what fileGone compares the path with.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // The log, as the file system named it when first seen.
  mutable std::optional<dev_t> logDevice_;
  mutable ino_t logInode_ = 0;
  bool reading_ = false;  // a read transaction is open
  bool checkedAtOpen_ = false;
  std::optional<std::string> corruption_;  // SQLite's message for the first corruption met, until taken
  std::optional<std::string> fileFailure_;  // why the file last failed a call, as said then (a write clears it)
};

}  // namespace platform
