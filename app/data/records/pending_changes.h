// The one ledger of changes made on the device that the server has not taken yet, for every kind:
// a book's bookmarks, a book's favourite, the display name and the own lists.
//
// Rules, the same for each kind:
// - Every local change of a record takes the next generation (one counter for the process, above every
//   stored one), stored with it in a "PendingChange" row (one per record). A request is built from the
//   record as it is together with its generation; its answer clears only that generation, so an older
//   answer never clears a newer change.
// - At most one upload per record is on its way; a change made meanwhile goes after the answer, so two
//   uploads of one record never overtake each other.
// - An answer that reads the server's copy (a pull, the launch data) speaks for the moment it was asked:
//   `changedSince` tells it which records changed on the device since then or still wait for the
//   server, and those keep the device's version.
// - What the server did not take goes again after a bounded backoff on the injectable clock (5 s,
//   doubling, at most 40 s, so that it goes within a minute of the server's return even while nothing
//   else asks the server), or at once when another call of the server's is answered, besides every
//   sync and launch.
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
#include <utility>

#include "platform/dispatch/clock.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace platform {
class ManagedObjectContext;
}  // namespace platform

namespace app {

struct PendingKind {
  static constexpr const char* bookmarks = "bookmarks";      // key: the book identifier in decimal
  static constexpr const char* favorite = "favorite";        // key: the favourite's token; value: starred
  static constexpr const char* displayName = "displayName";  // key: empty; value: the name
  static constexpr const char* list = "list";                // key: the list's key
};

class PendingChanges : public std::enable_shared_from_this<PendingChanges> {
 public:
  // Told whether the server took the upload. Once.
  using Done = std::function<void(bool taken)>;
  using Upload = std::function<void(Done done)>;
  // On the main context's queue: the upload of the record as it is now, or null when there is nothing to
  // send any more (the record is gone); the change is then dropped.
  using Prepare = std::function<Upload(const std::string& key, const platform::Value& value)>;
  // Runs work on a background thread, or drops it when its owner is going.
  using Runner = std::function<void(std::function<void()>)>;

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

  // The generation a request noted when it was built, for the answer being read on this thread; set
  // by the transport around the reading of an answer. Nothing outside an answer.
  class AnswerScope {
   public:
    explicit AnswerScope(std::int64_t askedAt);
    ~AnswerScope();
    AnswerScope(const AnswerScope&) = delete;
    AnswerScope& operator=(const AnswerScope&) = delete;
    static std::optional<std::int64_t> current();

   private:
    std::optional<std::int64_t> outer_;
  };

  // How a kind's change goes to the server. Set each kind before `load`.
  void setSender(const std::string& kind, Prepare prepare);

  // Reads the stored changes. Main thread, once.
  void load();
  // A local change of the record: the next generation, stored in the main context (saved with the
  // caller's next save of it). Main context's queue. Answers the generation.
  std::int64_t record(const std::string& kind, const std::string& key, platform::Value value = {});
  // The record's change is dropped without being sent (the record is gone with the account). Main
  // context's queue.
  void forget(const std::string& kind, const std::string& key);

  // As `record` and `forget`, from any thread: on the main context's queue, saved at once (a failed
  // save is logged; the change still goes in this run).
  std::int64_t recordAndSave(const std::string& kind, const std::string& key, platform::Value value = {});
  void forgetAndSave(const std::string& kind, const std::string& key);

  // Whether the record has a change the server has not taken.
  bool isPending(const std::string& kind, const std::string& key) const;
  // Whether the record has such a change and no upload of it is on its way (it waits for a sync, the
  // retry or the server's next answer).
  bool isWaiting(const std::string& kind, const std::string& key) const;
  // Whether an answer asked at generation `askedAt` must leave the record as the device has it: the
  // record changed on the device after that, or has a change the server has not taken yet.
  bool changedSince(const std::string& kind, const std::string& key, std::int64_t askedAt) const;
  // How many records have changes the server has not taken.
  std::size_t pendingCount() const;

  // Sends the record's change unless one of its uploads is on its way (then it goes after the answer).
  void send(const std::string& kind, const std::string& key);
  // As `send`, with the change of `generation` as it was recorded (`value`), even when a newer one
  // followed: each step of a record whose every step the server must hear (a star, then its unstar).
  void send(const std::string& kind, const std::string& key, std::int64_t generation, platform::Value value);
  // Sends every pending change not on its way.
  void sendPending();
  // A call of the server's was answered: what waits for a retry goes now.
  void serverAnswered();

  // Nothing starts any more; answers still coming are ignored. Main thread.
  void close();

 private:
  using Id = std::pair<std::string, std::string>;
  struct Entry {
    std::int64_t pending = 0;      // the generation waiting for the server; 0: none
    std::int64_t lastChanged = 0;  // the newest local change in this process
    platform::Value value;          // what the waiting generation says, for kinds that keep it here
    bool onItsWay = false;         // an upload is on its way; a newer change goes after its answer
  };

  // Uploads the change of `generation` (its value as it was then).
  void start(const Id& id, std::int64_t generation, platform::Value value);
  void finished(const Id& id, std::int64_t generation, bool taken);
  // Removes the stored row when it still holds `generation`. Main context's queue.
  void removeRow(const Id& id, std::int64_t generation);
  // Older builds kept these marks on the records themselves (a favourite change row, a book's and a
  // list's pending flag): they become generations here. Main context's queue.
  bool adoptOlderMarks();
  void scheduleRetry() PL_EXCLUDES(mutex_);
  static std::int64_t nextGeneration();
  static void raiseGenerationPast(std::int64_t generation);

  std::shared_ptr<platform::ManagedObjectContext> context_;
  Runner background_;
  std::map<std::string, Prepare> senders_;  // set before load, read-only after
  mutable platform::Mutex mutex_;
  std::map<Id, Entry> entries_ PL_GUARDED_BY(mutex_);
  bool closed_ PL_GUARDED_BY(mutex_) = false;
  // Failed uploads wait for the retry (or the next answered call).
  bool waitingForServer_ PL_GUARDED_BY(mutex_) = false;
  double retrySeconds_ PL_GUARDED_BY(mutex_) = 0;
  platform::Clock::Deadline retry_ PL_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<platform::Clock> retryClock_ PL_GUARDED_BY(mutex_);
};

}  // namespace app
