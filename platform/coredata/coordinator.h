// The persistent store coordinator: the model and, once added, the SQLite store file it reads and
// writes. One store file per coordinator. Thread-safe: one mutex serialises every store call.
//
// Damage: a store call that meets a damaged page fails as usual, and before the next call is let in
// the file is looked at again (the full check, on a connection of its own); only when that finds it
// damaged does it move aside to "<path>.damaged" and an empty store take its place; the damage handler then
// hears of it once, on the thread that met it, with no lock held. Records already loaded keep their
// values, and a save of one of them writes its whole state into the new store (into the row that holds
// its unique key, when one was made since); what the damaged file held otherwise has to be fetched
// again. When the damaged file cannot be moved aside, the handler hears that instead, once, and the
// coordinator goes on without a store.
//
// Writes that stop landing: a write the file fails (not one it refuses a change of, nor one it is busy
// for) is tried again at once, so a passing fault costs nothing. When it fails again, the save answers
// false (its changes wait for a save that lands, as on a disk that gets room again) and the store stays
// for what it holds. A read the file system fails (EIO) is a failure of that call, never damage: the
// file stays as it is. When after a write the file at the store's path, or its log, is no longer the one written
// (deleted, replaced) or its folder no longer lets files be written (made read-only, or mounted so),
// nothing written is kept: the coordinator lets go of the store (later reads and saves fail as without
// a store, so nothing more is shown as kept) and that save answers false. Either way the write-failure
// handler hears of it once, on the saving thread, with no lock held.
//
// Other writers: the file may be shared with other coordinators and processes. A save's update of a
// row that another writer deleted leaves it deleted and drops that change; the rest of the save is
// written. No save writes a second row for a unique key (see model.h). New records carry temporary keys
// until the save that writes them takes permanent ones from the file's sequence, inside its own write
// transaction: no key is handed out that the file did not set aside, and making a record never waits
// for the file. A store that replaces a damaged one sets aside every key this coordinator has seen,
// so that no writer of the new file hands out a key that a record still held here carries.
//
// Key moves: where a record went (a temporary key made permanent, an insert merged into its twin) is
// kept only while a context may still hold the old key: a child context may, for as long as it lives,
// hold any key that moved meanwhile (its records' and its references'); the main context holds none
// once its save has settled, and names records by their current keys. So a temporary identifier finds
// its record (objectWithID) while a child context that lived when it moved lives; with no child
// context alive, nothing is kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/coredata/model.h"
#include "platform/coredata/object_id.h"
#include "platform/coredata/object_state.h"
#include "platform/coredata/predicate.h"
#include "platform/foundation/error.h"

namespace platform {

class SQLiteStore;

// One row read out of a damaged store file: its key and what could be read of it, by column name.
struct SalvagedRow {
  std::int64_t key = 0;
  std::map<std::string, Value> values;
};

class PersistentStoreCoordinator {
 public:
  explicit PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model);
  ~PersistentStoreCoordinator();
  PersistentStoreCoordinator(const PersistentStoreCoordinator&) = delete;
  PersistentStoreCoordinator& operator=(const PersistentStoreCoordinator&) = delete;

  const ManagedObjectModel& managedObjectModel() const { return *model_; }

  // Opens (creating when missing) the SQLite file at `path` in WAL mode and brings a file of an older
  // schema version up to the model in place, keeping its rows. A file of a newer version is refused
  // before anything writes it (its bytes, mode and log stay as they are). On failure the coordinator stays without
  // a store, answers false and sets `error`; fetches and saves then fail.
  // After an unclean shutdown the file is checked first; a damaged file moves aside to "<path>.damaged",
  // an empty store takes its place (success), and damagedStoreError() says what happened. A check that
  // could not run keeps the file (success) and uncheckedStoreError() says why. A damaged file that
  // cannot be moved aside is a failure.
  bool addSQLiteStore(const std::string& path, Error* error = nullptr);
  bool hasStore() const;
  // Why the last addSQLiteStore failed (a file of a newer schema version has the code
  // NSPersistentStoreIncompatibleVersionHashError; the failure reason, when set, is the system's words).
  std::optional<Error> storeOpenError() const;
  // Set when addSQLiteStore found the file damaged and replaced it: the caller reports it and fetches
  // again what the store held.
  std::optional<Error> damagedStoreError() const;
  // Set when addSQLiteStore's check could not run (the file busy or locked): the caller logs it; the
  // store is in use unchecked, and storeCheckedAtOpen() is false.
  std::optional<Error> uncheckedStoreError() const;
  // Told of every damage met after the store was added (see above). Set it before the store is used.
  void setDamageHandler(std::function<void(const Error&)> handler);
  // Told once when the store stops keeping what it takes (see above); the error's failure reason
  // (NSLocalizedFailureReasonErrorKey) says why in the system's words. Set it before the store is used.
  void setWriteFailureHandler(std::function<void(const Error&)> handler);
  // Set once the store stopped keeping what it takes during the run.
  std::optional<Error> writeFailureError() const;
  // Whether addSQLiteStore checked the file and found it sound (it checks after an unclean shutdown only).
  bool storeCheckedAtOpen() const;
  // SQLite's full integrity check over the store file (pages, and every index against its table) on a
  // connection of its own: it reads the whole file, so call it off the main thread; store calls go on
  // meanwhile. A damaged file takes the road above. False when the file was found damaged; a check that
  // could not run answers true and sets `notChecked` to why.
  [[nodiscard]] bool checkStoreIntegrity(std::optional<Error>* notChecked = nullptr);

  // What a damaged store file (one moved aside) still yields of the entity's rows, read on a read-only
  // connection of its own that never writes the file: each row that can be read, by its row key, with
  // its attributes and its to-one relationships (the destination row's key, an integer) and their
  // positions ("<name>_pos"). A row on a page that cannot be read, or whose values cannot be decoded,
  // is skipped; a file that cannot be opened, or a table that cannot be found, yields nothing. Reading
  // stops at `deadline`. `whole`, when given, says whether every row of the table was read (nothing
  // skipped, the deadline not met). Any thread.
  static std::vector<SalvagedRow> salvageRows(const std::string& path, const EntityDescription& entity,
                                              std::chrono::steady_clock::time_point deadline,
                                              bool* whole = nullptr);

  // Folds the store's log into its file and empties the log, so that the file alone holds every
  // record (a clean quit calls it last). True without a store; false when the file could not take it
  // (the records stay in the log, as before).
  [[nodiscard]] bool checkpointStore();

  // For tests of failure paths: while set, every save that would write to the store fails with
  // `error` and writes nothing; with `childSavesToo`, saves of child contexts fail as well.
  void setSaveFailure(std::optional<Error> error, bool childSavesToo = false);

  // How many key moves the coordinator keeps (for diagnostics and tests): none once no child context
  // that lived when they were made lives.
  std::size_t keyMoveCount() const;

 private:
  friend class ManagedObjectContext;

  // The store's side of the main context; each fails with an error when no store is attached.
  std::optional<ObjectState> loadRow(const ManagedObjectID& id, Error* error);
  std::optional<std::vector<ManagedObjectID>> loadRelated(const ManagedObjectID& id, std::size_t relationship,
                                                          Error* error);
  std::optional<std::vector<ObjectRow>> fetchRows(const EntityDescription& entity, const Predicate* predicate,
                                                  Error* error);
  // The stored rows of these records (any entities); missing ones are left out.
  std::optional<std::vector<ObjectRow>> loadRows(const std::vector<ManagedObjectID>& ids, Error* error);
  // One transaction; `result` says which records went into another row holding their key, which
  // were dropped, which were refused and set aside, and the permanent keys of new records (see
  // SQLiteStore::write). `held` answers the state the writer holds of a record outside the save, or
  // null; it is called with the coordinator's mutex held. Every record that moved is noted while a
  // child context lives, so that its old identifier leads to it (mergedInto) and later saves'
  // references follow it.
  bool write(const std::vector<StoreChange>& changes,
             const std::function<const ObjectState*(const ManagedObjectID&)>& held, StoreWriteResult* result,
             Error* error);
  // write's body, with `mutex_` held; `stopped` is set when the store stopped keeping writes.
  bool writeLocked(const std::vector<StoreChange>& changes,
                   const std::function<const ObjectState*(const ManagedObjectID&)>& held, StoreWriteResult* result,
                   Error* error, std::optional<Error>* stopped);
  // The store stopped keeping writes, for `reason`; with `letGo`, the coordinator lets go of it. The
  // error for the handler. Called with `mutex_` held.
  Error stopWritingLocked(const std::string& reason, bool letGo);

  // While at least one read scope is open, reads share one read transaction (opened at the first read,
  // ended by a write and by the last scope closing), so a batch of reads takes the file's lock once.
  void beginReadScope();
  void endReadScope();
  // Opens the shared read transaction when a scope wants one. Called with `mutex_` held.
  void prepareRead();

  // Holds the mutex for one store call. When the call met damage, the store is replaced before the
  // mutex is let go, and the handler hears of it after.
  class StoreAccess {
   public:
    explicit StoreAccess(PersistentStoreCoordinator& coordinator);
    ~StoreAccess();
    StoreAccess(const StoreAccess&) = delete;
    StoreAccess& operator=(const StoreAccess&) = delete;

   private:
    PersistentStoreCoordinator& coordinator_;
    std::unique_lock<std::mutex> lock_;
  };
  // Moves the damaged file aside and opens an empty store in its place. Called with `mutex_` held;
  // the damage for the handler.
  Error replaceDamagedStoreLocked(const Error& cause);

  // A temporary key for a new record: above every key a file hands out, unique in this coordinator,
  // never written (the save gives the record a permanent key from the file). Takes no lock and never
  // waits for the store.
  std::int64_t temporaryNumber();
  std::optional<Error> injectedFailure(bool childSave) const;
  // A record whose insert was merged into another record answers to the other's identifier.
  void recordMerge(const ManagedObjectID& from, const ManagedObjectID& into);
  std::optional<ManagedObjectID> mergedInto(const ManagedObjectID& id) const;
  // A child context begins and ends: the moves made in between are kept until it ends. begin answers
  // the mark that end takes back.
  std::uint64_t childContextBegins();
  void childContextEnds(std::uint64_t mark);
  // Called with `mutex_` held: notes a move made as move number `made`, and drops the moves no child
  // context alive may hold.
  void noteMoveLocked(const ManagedObjectID& from, const ManagedObjectID& into, std::uint64_t made);
  void dropUnheldMovesLocked();
  // Counts the saves and merges that moved records: a context holding temporary keys looks them up
  // again (mergedInto) when it changed.
  std::uint64_t moveCount() const { return moves_.load(std::memory_order_acquire); }

  std::shared_ptr<const ManagedObjectModel> model_;
  std::unique_ptr<SQLiteStore> store_;
  // The highest key read or written of each entity (by index), in any store this coordinator opened:
  // a store that replaces a damaged one sets the keys up to it aside, so records still held never
  // share a key with a new record of the new file, whoever writes it.
  std::vector<std::int64_t> highestSeen_;  // guarded by mutex_
  void noteSeen(const ManagedObjectID& id);
  std::atomic<std::int64_t> nextTemporary_{0};
  mutable std::mutex mutex_;  // guards store_, the keys seen, the failure and the merges
  std::optional<Error> saveFailure_;
  bool childSavesFail_ = false;
  std::optional<Error> damagedStoreError_;    // guarded by mutex_
  std::optional<Error> storeOpenError_;       // guarded by mutex_
  std::optional<Error> uncheckedStoreError_;  // guarded by mutex_
  std::function<void(const Error&)> damageHandler_;  // guarded by mutex_
  std::function<void(const Error&)> writeFailureHandler_;  // guarded by mutex_
  std::optional<Error> writeFailure_;                      // guarded by mutex_
  std::string path_;                                 // guarded by mutex_; the file added
  std::uint64_t storeGeneration_ = 0;                // guarded by mutex_; counts the stores opened
  // Where each record that moved went (a new record to its permanent key, a merged one to its twin),
  // and the number of the move: kept while a child context that began before it lives.
  struct KeyMove {
    ManagedObjectID into;
    std::uint64_t made = 0;
  };
  std::unordered_map<ManagedObjectID, KeyMove, ManagedObjectIDHash> merges_;  // guarded by mutex_
  std::deque<std::pair<std::uint64_t, ManagedObjectID>> movesInOrder_;      // guarded by mutex_; by number
  std::multiset<std::uint64_t> childMarks_;  // guarded by mutex_; the move count each live child began at
  // Counts the saves and merges that moved records; changed with `mutex_` held.
  std::atomic<std::uint64_t> moves_{0};
  int readScopes_ = 0;
};

}  // namespace platform
