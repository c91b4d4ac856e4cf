// The listener's history both ways. Upward, books whose listening changed since their last upload are
// posted as one history message, at most once a minute. Downward, the server's history newer than the
// version this device holds is pulled page by page and applied to the stored books on the main queue.
//
// History is not lost: "history_version" moves forward only when a pull fetched every page and every
// entry was applied and saved; a book is marked synced only when its listen time still equals what
// was sent, so listening recorded during an upload goes up with the next one. Bookmark changes are
// pending changes (pending_changes.h): each book's bookmarks go up on their own, one upload at a time,
// until the server took the generation sent, and a pull leaves them alone meanwhile. So does a book's
// place and listening time that the player moved (each book's own upload, without bookmarks): a pull
// asked before the device's last move of them, or while the server has not taken it, leaves them as
// the device has them. A post's answer moves "history_version" only when it is the next version after
// the held one (that post alone) and it was asked for the device's user now, so changes another device
// made meanwhile are still pulled. Entries and versions of an answer asked for another user than the
// device's now (one that signed out meanwhile) change nothing. A place the server refused for good is
// not sent again with the unsynced books. The
// version is the server user's: a new user forgets it, and its first pull starts from 0. One pull at
// a time.
//
// Places: each book's record keeps, for each server user, the server's place of the book the device
// last saw (pulled, or taken from one of its posts) with the listening time it holds, and the history
// keeps the book whose sound plays, so an answer meets a place the device moved as history_places.h
// says, whatever launches or sign-ins come between; another device's place that comes while the book
// plays is told with kPLOtherDevicePlaceNotification.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/data/features/bookmarks.h"
#include "app/data/import/history_places.h"
#include "app/data/import/pl_parser.h"
#include "app/data/records/pending_changes.h"
#include "app/data/wire/catalogue_calls.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace platform {
class ManagedObjectContext;
class UserDefaults;
}  // namespace platform

namespace app {

class CatalogueQueries;
class HistorySync;
class PLBook;

// Posted on the main thread (object nil) when another device's place of the book that plays here came
// from the server: user information "book" (identifier), "chapter" (index) and "position" (seconds).
// The place played here stays the book's; the listener may go to this one.
inline constexpr const char* kPLOtherDevicePlaceNotification = "PLOtherDevicePlaceNotification";

class ListeningHistory final : public std::enable_shared_from_this<ListeningHistory>,
                               public ParserHistorySink,
                               public HistoryPlaces {
 public:
  using Completion = CatalogueCalls::Completion;
  using Books = std::vector<std::shared_ptr<PLBook>>;

  static constexpr const char* kLastSyncDateKey = "lastSyncDate";
  static constexpr const char* kHistoryVersionKey = "history_version";
  static constexpr double kMinimumSyncIntervalSeconds = 60;

  // Runs work on a background thread, or drops it when its owner is going.
  using Runner = std::function<void(std::function<void()>)>;

  // `calls`, `queries` and `pending` must outlive the history, and `background`'s work must not outlive
  // `calls`. A book whose place `pending` holds goes up by the pending changes (`placeUpload`), not with
  // the unsynced books.
  ListeningHistory(const CatalogueCalls& calls, std::shared_ptr<platform::ManagedObjectContext> mainContext,
                   std::shared_ptr<platform::UserDefaults> defaults, const CatalogueQueries& queries,
                   Runner background, PendingChanges* pending = nullptr);
  ~ListeningHistory() override;

  // Posts the unsynced books without bookmarks, unless the last successful upload is less than 60 s
  // old. A book whose place waits for another account (set aside at its sign-out) holds that
  // account's listening, which never goes under the device's user: when its waiting change says
  // nothing of it (an older version set it aside so), it is kept there as it is and leaves the record. Returns once the post is handed to the background (the main thread's pause, chapter end and
  // hourly timer call it).
  void syncBooks();
  std::int64_t getHistoryVersion() const;
  // Forgets the synced version and the last upload, so the whole history comes again (the store that
  // held it was replaced by an empty one, or another server user speaks for the device). A pull already
  // on its way stores no version at its end.
  void forgetSyncState();
  // Counts the calls of forgetSyncState: a version learnt under another count is not stored.
  std::uint64_t syncStateEpoch() const { return epoch_.load(); }
  void setHistoryVersion(std::int64_t version);
  // Pulls every page newer than `version`, blocking the calling thread (not the main thread: the
  // entries are applied there) until the pages are applied. Whether every page came and was applied.
  bool getHistoryFromVersion(std::int64_t version);
  // One page; the next page's token, or nothing on the last page or a failure (`answered` tells).
  std::optional<std::string> getHistoryFromVersion(std::int64_t version, const std::optional<std::string>& page,
                                                   bool* answered);
  // The book's history with its bookmarks; returns once the post is handed to the background.
  void sendHistoryForBook(const std::shared_ptr<PLBook>& book);
  // Builds the body on the calling thread (on the main context's queue) and hands the request, which
  // needs the user and so may wait for a registration, and the post to the background; returns then.
  // The completion runs on a background thread or the URL session's queue.
  void sendHistoryForBooks(const Books& books, bool includeBookmarks, Completion completion);
  // The pending changes' upload of a book's bookmarks (key: the book identifier): a pull of what the
  // server has now, merged here, then the book's history with its bookmarks; nothing is posted while
  // the server does not answer the pull. On the main context's queue; null when the book is gone.
  PendingChanges::Upload bookmarksUpload(const std::string& key);
  // The pending changes' upload of a book's place and listening time (key: the book identifier): a pull
  // of what the server has now (a place with no more listening time than the server's gives way to it
  // and is not sent), then the book's history without its bookmarks, as it is then. On the main
  // context's queue; null when the book is gone.
  PendingChanges::Upload placeUpload(const std::string& key);

  // The answer parser's side: a "histories" answer's entries, applied on the main queue in order
  // against the import context, and the history versions that answers carry.
  void applyHistoryEntries(platform::Array entries, std::shared_ptr<platform::ManagedObjectContext> importContext,
                           LocalChanges local) override;
  // A post's answer's version (see above), or during a pull the pull's. An answer asked for another
  // server user than the device's now (`askedFor`, 0 when not known) leaves the version alone.
  void versionFromAnswer(std::int64_t version) override;
  void versionFromAnswerFor(std::int64_t version, std::int64_t askedFor) override;
  void historyAnswered() override;
  // Outside a pull, stores the version; during one, keeps it for the pull's end.
  void storeVersion(std::int64_t version);

  // The launch step's view (the account's launch data): the server's version is stored only after a
  // pull that completed.
  std::shared_ptr<HistorySync> launchSteps();

  // The book whose sound plays on the device (0: none). Main thread.
  void setPlayingBook(std::int64_t bookID) { playingBook_ = bookID; }
  // The device is about to move the book's place or listening time: when the record is as the server
  // had it (synced) and no server place of the device's user was noted on it, its listening time is
  // the server's as the device last knew it (noted on the record, saved with it). Main thread.
  void placeMovingHere(const PLBook& book);

  // HistoryPlaces.
  std::int64_t placesUser() const override { return deviceUser(); }
  std::optional<SeenPlace> seenInThisRun(std::int64_t user, std::int64_t bookID) const override;
  void sawInThisRun(std::int64_t user, std::int64_t bookID, const SeenPlace& seen) override;
  bool playing(std::int64_t bookID) const override { return bookID != 0 && playingBook_.load() == bookID; }
  void otherPlaceWhilePlaying(std::int64_t bookID, const ServerPlace& place) override;

 private:
  // The server user the device has now, as the pending changes' owner source says (0: none, or no ledger).
  std::int64_t deviceUser() const { return pending_ ? pending_->deviceUser() : 0; }
  class LaunchSteps;
  // Posts the history message; when taken, books whose listen time is still as sent are synced and
  // `taken` runs, on the context's queue before its save. The completion gets the post's error. Any
  // thread; keeps nothing of the history.
  static void postHistory(const CatalogueCalls& calls, std::shared_ptr<platform::ManagedObjectContext> context,
                          platform::Data body, platform::URLRequest request, Books books,
                          std::vector<double> sentListenTimes, Completion completion, std::function<void()> taken);
  // What the pull in progress has seen; guarded by mutex_.
  struct Pull {
    bool answered = false;  // the current page came
    bool heard = false;     // the current page's answer was the server's history, empty or not
    bool allHeard = true;   // so was every page's
    bool complete = true;   // every page came and every entry was applied
    std::optional<std::int64_t> version;
    int applying = 0;  // batches of entries not yet applied
  };

  // Pulls every page newer than `from` (the version held when none is given, read once no other pull
  // runs); `heard` tells whether the server answered every page, though with nothing newer. A complete
  // pull ends holding the newer of the pages' version and `serverVersion`. One pull at a time, its
  // version stored before the next starts.
  bool pull(std::optional<std::int64_t> from, bool* heard, std::optional<std::int64_t> serverVersion);
  // Before a post of a book's bookmarks: what other devices sent since the last pull comes in first
  // and is merged, since the post carries the book's whole list. Background thread; whether the server
  // answered.
  bool pullBeforePost();
  void entriesApplied(bool applied);
  bool loadDetails(std::int64_t bookID) const;
  // The book's listening is `owner`'s, another account's whose place waits: kept in that change when
  // it holds none, and taken off the record. Main context's queue.
  void keepForOwner(std::int64_t owner, const std::shared_ptr<PLBook>& book);

  // A post of `sent` for `user` was taken: on the book's record, the server's place the device knows
  // for that user (saved with the record). On the main context's queue; touches nothing but the book.
  static void noteTaken(PLBook& book, std::int64_t user, const ServerPlace& sent);
  // The same, known at once to this run's pulls (any thread).
  void sawTaken(std::int64_t user, std::int64_t bookID, const ServerPlace& sent);

  // A book's history as it is now, with or without its bookmarks, as one pending change's upload. The
  // uploads of one book go one at a time.
  PendingChanges::Upload bookUpload(const std::string& key, bool includeBookmarks);
  // Runs `upload` now when no upload of the book is on its way, else once those before it ended.
  void oneUploadOfBook(std::int64_t bookID, std::function<void()> upload);
  // The book's upload on its way ended: the next one waiting goes, on the background.
  void uploadOfBookEnded(std::int64_t bookID);

  const CatalogueCalls& calls_;
  std::shared_ptr<platform::ManagedObjectContext> context_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  const CatalogueQueries& queries_;
  Runner background_;
  // Not owned: the pending changes' senders hold the history.
  PendingChanges* pending_;
  std::atomic<std::uint64_t> epoch_{0};
  std::mutex pulls_;  // held for a whole pull, so the launch's and a post's never interleave
  std::mutex mutex_;
  std::condition_variable applied_;
  std::optional<Pull> pull_;
  std::atomic<std::int64_t> playingBook_{0};
  // The places seen in this run, by server user and book, ahead of their notes on the records; emptied
  // when another user speaks for the device (a sign-in's hand-over then writes the records' notes).
  mutable platform::Mutex seenMutex_;
  std::map<std::pair<std::int64_t, std::int64_t>, SeenPlace> seenInRun_ PL_GUARDED_BY(seenMutex_);
  // The books with an upload on its way, each with the uploads waiting for it to end.
  platform::Mutex uploadsMutex_;
  std::map<std::int64_t, std::deque<std::function<void()>>> uploadsOfBooks_ PL_GUARDED_BY(uploadsMutex_);
};

}  // namespace app
