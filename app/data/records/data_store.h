// The one owner of the on-device store: the SQLite file "Pelloran.sqlite" in the documents folder,
// opened once per run, and the main-queue context that every screen and the player read and write.
//
// Damage: found at open (the quick check after an unclean shutdown), by any statement later, or by the
// full check that runs off the main thread soon after every launch, a damaged file is moved aside and an
// empty store takes its place. Each such replacement is logged and recorded once, and the damage
// observer runs on the main queue, so that the owner fetches again what the store held; records still
// held write their whole state into a fresh row of the new store when next saved (never into a row by
// their old key, which may be another process's), or their changes into the row that holds their key
// when it was fetched again meanwhile. A check that could not run is logged and the store stays.
// A file replaced is read once more, read-only and row by row, for the changes the server had not
// taken, which come into the new store with what their uploads read (the book with its chapters and
// bookmarks, the favourite, the list), under the owner and generation they had; rows that cannot be
// read are skipped, and the reading ends within a few seconds; a book's place or bookmarks change comes
// over only with the book (for bookmarks, every bookmark and chapter) read whole, else it is left behind
// (logged), never sent from a row made again. At open this happens before anything
// reads the new store; during the run the file is read off the main thread and its changes come in on
// the main queue before the damage observer runs, leaving alone what the new store holds again by then
// (a newer state of the same change or record).
//
// The file is shared with the other processes of the container: a record one of them deleted stays
// deleted when this run saves a change to its copy (the change is dropped, the copy is deleted here),
// and a new bookmark or chapter of it is not written; a reference to a record one of them made again
// names the new row. A change the file refuses is logged by the save and set aside: later saves land.
//
// Stopping: a store that can no longer keep what it takes during the run is told once: its writes
// failing again when tried at once (the store stays for what it holds; the changes wait for a save that
// lands), or its file deleted or replaced, or its folder made read-only (the coordinator lets go of it,
// as a launch over such a home would not open it: later fetches and saves fail). unavailable() says why
// from then on, the one answer every reader asks. Logged and recorded once; the stop observer runs on
// the main queue once, so that the owner tells the listener. A read the disk fails is not damage: the
// step fails and the file stays. A clean quit folds the store's log into the file (a termination flush),
// and a log removed during the run stops the store as a removed file does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class ManagedObject;
class ManagedObjectContext;
class PersistentStoreCoordinator;
}  // namespace platform

namespace app {

class DataStore {
 public:
  static constexpr const char* kStoreFileName = "Pelloran.sqlite";

  // The documents folder of the application's container.
  static std::string applicationDocumentsDirectory();
  // A coordinator over the record model with the store file in the documents folder added, brought up
  // to the model in place; without the store (logged) when it cannot be opened, or when the documents
  // folder cannot take a byte (documentsUnwritable), in which case the file is not touched.
  static std::shared_ptr<platform::PersistentStoreCoordinator> persistentStoreCoordinator();
  // Why the documents folder cannot hold the store, in the system's words ("Permission denied", "Not a
  // directory", "No space left on device"); nothing when a file can be made there and take a byte. Tries
  // to make the folder and a file in it, and leaves neither file behind.
  static std::optional<std::string> documentsUnwritable();

  // Main thread only: the main context works on the main queue.
  explicit DataStore(std::shared_ptr<platform::PersistentStoreCoordinator> coordinator);

  ~DataStore();
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;

  const std::shared_ptr<platform::ManagedObjectContext>& managedObjectContext() const { return context_; }
  // Why the run has no store, as told to the listener: the documents folder's failure in the system's
  // words, else why the file cannot be opened (the system's words, or that a newer version made it);
  // nothing when the store is open. Settled at construction, and set once more when the store stops
  // keeping what it takes (why, in the system's words). Any thread.
  std::optional<std::string> unavailable() const;
  // Whether the store was not opened because a newer version of the application made its file (the
  // file is left as it is). Settled at construction.
  bool newerStore() const { return newerStore_; }

  // Runs on the main queue once the store stopped keeping what it takes during the run (unavailable()
  // says why by then). Main thread; set once, by the owner.
  void setStopObserver(std::function<void()> observer);

  // Runs on the main queue after each replacement of a damaged store during the run, once what the
  // damaged file yields of the waiting changes is in the new store (not for one found at open: the
  // coordinator's damagedStoreError says that). Main thread; set once, by the owner.
  void setDamageObserver(std::function<void()> observer);
  // Runs the full integrity check over the store on a global queue of background priority. Returns at
  // once.
  void checkStoreSoon() const;

  // Saves the main context on a later turn of the main queue; a failure is only logged and the
  // changes stay for the next save (a refused change is set aside instead). Returns at once, from any
  // thread.
  void saveData();
  // Saves the context now, on its queue; a failure is logged and answered false.
  [[nodiscard]] static bool save(platform::ManagedObjectContext& context);
  // Main thread only: deletes the record from the main context, then saveData.
  void deleteObject(const std::shared_ptr<platform::ManagedObject>& record);

 private:
  struct DamageRelay;

  std::shared_ptr<platform::ManagedObjectContext> context_;
  std::shared_ptr<DamageRelay> relay_;  // the coordinator's handler holds it weakly
  bool newerStore_ = false;
};

}  // namespace app
