// The one ledger of changes made on the device that the server has not taken yet, for every kind:
// a book's bookmarks, a book's favourite, the display name, the own lists and a book's place.
//
// Rules, the same for each kind:
// - Every local change of a record takes the next generation (one counter for the process, above every
//   stored one), stored with it in a "PendingChange" row (one per record). A request is built from the
//   record as it is together with its generation; its answer clears only that generation, so an older
//   answer never clears a newer change.
// - At most one upload per record is on its way; a change made meanwhile goes after the answer, so two
//   uploads of one record never overtake each other.
// - An answer that reads the server's copy (a pull, the launch data) speaks for the moment it was asked:
//   `changedSince` tells it which records changed on the device since then, still wait for the server,
//   or had a change taken by the server after the ask (the answer may predate it), and those keep the
//   device's version.
// - What the server did not take goes again after a bounded backoff on the injectable clock (5 s,
//   doubling, at most 40 s, so that it goes within a minute of the server's return even while nothing
//   else asks the server), besides every sync and launch; a change that failed because the server
//   could not be reached goes at once when another call of the server's is answered. Only an
//   unreachable server, 5xx, 408 and 429 are tried again: any other refusal (4xx) would come back the
//   same, so the change leaves the ledger, is logged, and the refusal observer hears of it once (again
//   after a relaunch when the process ended before the observer said it had done its part).
// - A change belongs to the server user it was made under (its owner, stored with it): it is sent only
//   while that user is the device's, and its request is built only for that user (`OwnerScope`), so a
//   call refused and renewed under another user is not sent again. A change made while the device had
//   no user belongs to the one it has when the change goes. Changes of another user wait, set aside,
//   until that user is the device's again (an account signing in here again), or are handed to a
//   successor (`handOver`). One record may hold a waiting change of each user: the lookups and the
//   changes by kind and key speak of the device's user's (or no one's), never of another's, so a later
//   change or pull of another user neither reads nor takes over a set-aside one. A change of no one's
//   becomes the device's user's before it goes (merged with that user's own, the newer last), so one
//   record never has two uploads on their way: a change of a record waits while another of the same
//   record is on its way, whoever's it is.
// - A row leaves the file only when its own generation was taken (or replaced by a newer change of the
//   same owner); of two rows of one record and owner found at load, the older is deleted. The ledger
//   owns the end of a row: when the store does not write it, the end is noted in the user defaults
//   (`kTakenKey`) and done at the next load, so a change the server took is never sent again, under
//   its user or another, after a quit that lost the context's unsaved changes.
// - While `hold` is in force (an identity exchange in progress) nothing starts: a change of no one's
//   or of the anonymous user must not go under a user that is about to be replaced.
//
// Threads: the rows live in the main context and are written on its queue (the main thread); the
// in-memory view (generations, what is on its way) is guarded by a mutex, so `changedSince`,
// `isPending` and `send` may be called from any thread. A kind's `Prepare` runs on the main context's
// queue and reads the record there; the `Upload` it gives runs on the background runner and calls its
// `Done` once, from any thread. After `close` nothing new starts and answers change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace platform {
class ManagedObjectContext;
}  // namespace platform

namespace app {

// Posted (object nil, on the main thread) once for each change the server refused for good: user
// information "kind" and "key" (the change's), "status" (the answer's) and "name" (what was changed, as
// the listener knows it: the list's or the book's name; absent when unknown).
inline constexpr const char* kPLChangeRefusedNotification = "PLChangeRefusedNotification";

struct PendingKind {
  // key: the book identifier in decimal; value: this device's bookmark changes since the server last
  // took them ("set": bookmarks added or renamed, "removed": bookmarks deleted, by identity)
  static constexpr const char* bookmarks = "bookmarks";
  static constexpr const char* favorite = "favorite";        // key: the favourite's token; value: starred
  static constexpr const char* displayName = "displayName";  // key: empty; value: the name
  static constexpr const char* list = "list";                // key: the list's key
  // key: the book identifier in decimal; the book's place and listening time, as the record has them
  static constexpr const char* place = "place";
};

// What became of one upload, as the server's answer (or its absence) says.
class SendOutcome {
 public:
  enum class Kind {
    Taken,        // the server took it
    Unreachable,  // no answer (or a refused session): tried again with the backoff or the next answer
    Busy,         // 5xx, 408, 429: tried again with the backoff
    Refused,      // any other refusal: sending again would not change it
  };
  // A plain yes or no: taken, or not answered. Implicit, so uploads that only know yes or no pass a bool.
  SendOutcome(bool taken)  // NOLINT
      : kind_(taken ? Kind::Taken : Kind::Unreachable) {}
  SendOutcome(Kind kind, int status) : kind_(kind), status_(status) {}
  // What an answer with this HTTP status means for the change (the answer itself read without error).
  static SendOutcome forStatus(int status);

  Kind kind() const { return kind_; }
  int status() const { return status_; }  // 0 without an answer
  bool taken() const { return kind_ == Kind::Taken; }

 private:
  Kind kind_;
  int status_ = 0;
};

class PendingChanges : public std::enable_shared_from_this<PendingChanges> {
 public:
  // Told what became of the upload. Once.
  using Done = std::function<void(SendOutcome outcome)>;
  using Upload = std::function<void(Done done)>;
  // On the main context's queue: the upload of the record as it is now, or null when there is nothing to
  // send any more (the record is gone); the change is then dropped.
  using Prepare = std::function<Upload(const std::string& key, const platform::Value& value)>;
  // Runs work on a background thread, or drops it when its owner is going.
  using Runner = std::function<void(std::function<void()>)>;
  // The server user the device has now (0: none yet). Any thread; must not block.
  using OwnerSource = std::function<std::int64_t()>;
  // Called by a refusal observer once what the refusal asks of the device is done (at once, or after a
  // background restore); the refused change then leaves the file. Any thread; once.
  using RefusalHandled = std::function<void()>;
  // Called by a refusal observer once the listener was told of the refusal: a later load does what is
  // still to do without telling it again. Any thread; once.
  using RefusalTold = std::function<void()>;
  // A change the server refused for good, with what it said; `owner` is the server user whose change it
  // was (0: the device's). On the main context's queue. The device then shows what the server holds,
  // unless a newer change of the record waits. The row stays in the file, marked refused, until
  // `handled` is called: a process that ends before hears of it again at the next load, with `told`
  // saying whether `markTold` was called for it before (then the listener is not told again). A newer
  // change of the record of the same owner that the server took ends the row as well.
  using RefusalObserver =
      std::function<void(const std::string& kind, const std::string& key, std::int64_t owner, int status,
                         const platform::Value& value, bool told, RefusalTold markTold, RefusalHandled handled)>;

  // The user defaults' key under which the rows whose end the store did not write are noted (their
  // generations), to be ended at the next load instead of sent again.
  static constexpr const char* kTakenKey = "PENDING_TAKEN_NOT_WRITTEN";

  static constexpr double kFirstRetrySeconds = 5;
  // The longest wait between two tries, and so the longest a change waits after the server is back,
  // besides the time of the upload itself.
  static constexpr double kLongestRetrySeconds = 40;

  PendingChanges(std::shared_ptr<platform::ManagedObjectContext> mainContext, Runner background);
  ~PendingChanges();
  PendingChanges(const PendingChanges&) = delete;
  PendingChanges& operator=(const PendingChanges&) = delete;

  // The newest generation handed out in this process so far. A request notes it when it is built.
  static std::int64_t currentGeneration();
  // Takes the next generation, for an event an answer asked before it must be told apart from (the
  // server taking a post of the device's). Any thread.
  static std::int64_t nextGeneration();

  // The generation a request noted when it was built, for the answer being read on this thread; set
  // by the transport around the reading of an answer. Nothing outside an answer.
  class AnswerScope {
   public:
    // `askedFor`: the server user the request was built for (0: none, or not known).
    explicit AnswerScope(std::int64_t askedAt, std::int64_t askedFor = 0);
    ~AnswerScope();
    AnswerScope(const AnswerScope&) = delete;
    AnswerScope& operator=(const AnswerScope&) = delete;
    static std::optional<std::int64_t> current();
    // The server user the answer being read was asked for; 0 outside an answer or when not known.
    static std::int64_t askedFor();

   private:
    std::optional<std::int64_t> outer_;
    std::int64_t outerFor_;
  };

  // How a kind's change goes to the server. Set each kind before `load`.
  void setSender(const std::string& kind, Prepare prepare);
  // Who the device's server user is; set before `load`. Without it every change is the device's.
  void setOwnerSource(OwnerSource owner);
  // Told of each change refused for good, once. Set before `load`.
  void setRefusalObserver(RefusalObserver observer);

  // Set by an upload around the building of its requests, on the thread that builds them: a request
  // is built only for a user the change may go under.
  class OwnerScope {
   public:
    // `owner`: the change's (0: no one's yet).
    explicit OwnerScope(std::int64_t owner);
    ~OwnerScope();
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;
    // Whether a request of this thread may be built for `uid`: outside any upload always; inside, when
    // the change belongs to `uid` or to no one yet.
    static bool allows(std::int64_t uid);

   private:
    const OwnerScope* outer_;
    std::int64_t owner_;
  };

  // Reads the stored changes. Main thread, once.
  void load();
  // A local change of the record: the next generation, stored in the main context (saved with the
  // caller's next save of it). Main context's queue. Answers the generation.
  std::int64_t record(const std::string& kind, const std::string& key, platform::Value value = {});
  // As `record`, for the change of `owner` (a server user the device may no longer be). Main
  // context's queue.
  std::int64_t recordFor(std::int64_t owner, const std::string& kind, const std::string& key,
                         platform::Value value = {});
  // The record's change is dropped without being sent (the record is gone with the account). Main
  // context's queue.
  void forget(const std::string& kind, const std::string& key);

  // As `record` and `forget`, from any thread: on the main context's queue, saved at once (a failed
  // save is logged; the change still goes in this run).
  std::int64_t recordAndSave(const std::string& kind, const std::string& key, platform::Value value = {});
  void forgetAndSave(const std::string& kind, const std::string& key);

  // Whether the record has a change the server has not taken.
  bool isPending(const std::string& kind, const std::string& key) const;
  // What the record's waiting change says (nil when none waits, or its kind keeps nothing here).
  platform::Value valueOf(const std::string& kind, const std::string& key) const;
  // Whether the record has such a change and no upload of it is on its way (it waits for a sync, the
  // retry or the server's next answer).
  bool isWaiting(const std::string& kind, const std::string& key) const;
  // Whether an answer asked at generation `askedAt` must leave the record as the device has it: the
  // record changed on the device after that, or has a change the server has not taken yet.
  bool changedSince(const std::string& kind, const std::string& key, std::int64_t askedAt) const;
  // The server user the device has now, as the owner source says (0: none). Any thread.
  std::int64_t deviceUser() const { return currentOwner(); }
  // How many records have changes the server has not taken.
  std::size_t pendingCount() const;
  // How many of them belong to `owner` (a server user).
  std::size_t pendingCountFor(std::int64_t owner) const;
  // The owner of the record's waiting change: the device's user's (0 when made while the device had no
  // user), else the newest of another user's; 0 when none waits.
  std::int64_t ownerOf(const std::string& kind, const std::string& key) const;

  struct Change {
    std::string kind;
    std::string key;
    platform::Value value;
    std::int64_t generation = 0;
  };
  // The waiting changes of `owner`, in kind and key order.
  std::vector<Change> changesOf(std::int64_t owner) const;

  // The changes of `from` belong to `to` from now on (the server forgot `from` and the device is `to`
  // now), and go; where both wait on one record, they become one (bookmark changes together, the place
  // with the more listening time, otherwise the newer). A change of `from` on its way stays `from`'s
  // until its answer, and only what its answer leaves is handed over then: nothing on its way is
  // merged. Any thread; saved at once.
  void handOver(std::int64_t from, std::int64_t to);

  // The changes made while the device had no user become `owner`'s, each merged with that user's own
  // change of the record (the newer last); one on its way stays until its answer. Any thread; saved.
  void takeInUnowned(std::int64_t owner) { absorbUnowned(owner); }

  // Nothing starts while a hold is in force (holds nest); what was due goes when the last one ends.
  // Answers still come and are read. Any thread.
  void hold();
  void release();
  struct Hold {
    explicit Hold(PendingChanges& changes) : changes(changes) { changes.hold(); }
    ~Hold() { changes.release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    PendingChanges& changes;
  };

  // Runs `work` on the main context's queue and waits: the uploads read their records on that queue,
  // so none reads them while `work` switches the device's user and its records. Any thread.
  void exclusively(const std::function<void()>& work);

  // Sends the record's change unless one of its uploads is on its way (then it goes after the answer).
  void send(const std::string& kind, const std::string& key);
  // As `send`, with the change of `generation` as it was recorded (`value`), even when a newer one
  // followed: each step of a record whose every step the server must hear (a star, then its unstar).
  // Only under the user that made it: a step of a user the device no longer is waits with that user's
  // change, and never takes the entry of the device's user.
  void send(const std::string& kind, const std::string& key, std::int64_t generation, platform::Value value);
  // Sends every pending change not on its way.
  void sendPending();
  // A call of the server's was answered: what waits for a retry goes now.
  void serverAnswered();

  // Nothing starts any more; answers still coming are ignored, and the callbacks given to the ledger are
  // not called again (a call of the owner source already running is waited for). Any thread.
  void close();

 private:
  // A record's change of one owner.
  struct Id {
    std::string kind;
    std::string key;
    std::int64_t owner = 0;
    auto operator<=>(const Id&) const = default;
  };
  struct Entry {
    std::int64_t pending = 0;      // the generation waiting for the server; 0: none
    std::int64_t lastChanged = 0;  // the newest local change in this process
    platform::Value value;          // what the waiting generation says, for kinds that keep it here
    bool onItsWay = false;         // an upload is on its way; a newer change goes after its answer
    bool unreachable = false;      // its last upload found no server: the next answer brings it forward
    std::int64_t firstPending = 0;  // the oldest generation waiting here since the entry was last clear
    std::int64_t takenAt = 0;       // noted when the server last took a change of it (a generation)
  };

  // Uploads the change of `generation` (its value as it was then).
  void start(const Id& id, std::int64_t generation, platform::Value value);
  void finished(const Id& id, std::int64_t generation, SendOutcome outcome);
  // Whether the change may go while the device's user is `current`: it is that user's, or no one's.
  static bool ownedBy(const Id& id, std::int64_t current);
  // The record's entry that speaks for `current` (its own, else no one's), or the end.
  std::map<Id, Entry>::iterator findFor(const std::string& kind, const std::string& key, std::int64_t current)
      PL_REQUIRES(mutex_);
  Entry* entryFor(const std::string& kind, const std::string& key, std::int64_t current) PL_REQUIRES(mutex_);
  // The entry of an upload taken up as `id`: there, or handed over to another owner meanwhile.
  std::map<Id, Entry>::iterator locate(const Id& id) PL_REQUIRES(mutex_);
  // The const view of the same entry; its callers hold the lock (checked at run time).
  const Entry* entryFor(const std::string& kind, const std::string& key, std::int64_t current) const
      PL_NO_THREAD_SAFETY_ANALYSIS;
  // Whether a change of the record is on its way, whoever's.
  bool recordBusy(const std::string& kind, const std::string& key) const PL_REQUIRES(mutex_);
  // Whether a change of the record `sent` went for, other than `generation`, waits: one made while that
  // upload was on its way, which its answer sends.
  bool changedMeanwhile(const Id& sent, std::int64_t generation, std::int64_t current) const PL_REQUIRES(mutex_);
  // The entry of `owner` that made `generation` (its newest, or an older one it still carries).
  std::map<Id, Entry>::iterator entryOfGeneration(const std::string& kind, const std::string& key,
                                                  std::int64_t generation) PL_REQUIRES(mutex_);
  // A change of no one's becomes `current`'s, merged with that user's own, before anything goes.
  void absorbUnowned(std::int64_t current);
  // Picks what may go now and marks it on its way.
  std::vector<std::tuple<Id, std::int64_t, platform::Value>> takeDue(std::int64_t current, bool onlyUnreachable)
      PL_REQUIRES(mutex_);
  // Where two changes of one record become one: the merged value.
  static platform::Value merged(const std::string& kind, const Entry& older, const Entry& newer);
  // The owner source's answer; 0 once closed. `close` waits for a call already in it, so the source (which
  // may reach into the ledger's owner) is never called after `close` returned.
  std::int64_t currentOwner() const PL_EXCLUDES(ownerMutex_);
  // Tells the refusal observer of a refused change whose row is marked refused; the row leaves when
  // the observer is done. Main context's queue.
  void tellRefused(const Id& id, std::int64_t generation, int status, platform::Value value, bool told);
  // Removes the stored row when it still holds `generation`, and the refused rows of the record and
  // owner older than it (a newer change taken ends an older refusal). Main context's queue.
  void removeRow(const Id& id, std::int64_t generation);
  // Older builds kept these marks on the records themselves (a favourite change row, a book's and a
  // list's pending flag): they become generations here. Main context's queue.
  bool adoptOlderMarks();
  void scheduleRetry() PL_REQUIRES(mutex_);
  static void raiseGenerationPast(std::int64_t generation);

  std::shared_ptr<platform::ManagedObjectContext> context_;
  Runner background_;
  std::map<std::string, Prepare> senders_;  // set before load, read-only after
  OwnerSource owner_;                       // set before load, read-only after
  RefusalObserver refused_;                 // set before load, read-only after
  // Guards the calls of the owner source against `close`; taken without `mutex_` held.
  mutable platform::Mutex ownerMutex_;
  bool ownerClosed_ PL_GUARDED_BY(ownerMutex_) = false;
  mutable platform::Mutex mutex_;
  std::map<Id, Entry> entries_ PL_GUARDED_BY(mutex_);
  bool closed_ PL_GUARDED_BY(mutex_) = false;
  // Failed uploads wait for the retry (or the next answered call).
  bool waitingForServer_ PL_GUARDED_BY(mutex_) = false;
  double retrySeconds_ PL_GUARDED_BY(mutex_) = 0;
  int holds_ PL_GUARDED_BY(mutex_) = 0;
  // Owners whose changes on their way at a hand-over go to their successor after their answers.
  std::map<std::int64_t, std::int64_t> successors_ PL_GUARDED_BY(mutex_);
  platform::Clock::Deadline retry_ PL_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<platform::Clock> retryClock_ PL_GUARDED_BY(mutex_);
};

}  // namespace app
