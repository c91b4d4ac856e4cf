// The data controller's download operations: a book's downloaded fraction, downloading, cancelling
// and deleting a book's or a chapter's files, and the chapter lookup by link that the download
// manager uses. Each takes records of the main context; the chapter operations go to the download
// manager. Main thread only.
//
// A book whose download was asked for stays unfinished until every chapter that can be asked for has its
// file, the listener cancels it or removes its downloads; the unfinished books are kept in the user
// defaults (under "DownloadsSettingsKey") and taken up again once the next launch's download manager has
// adopted its tasks. A value under that key that is not the dictionary they are kept in is never
// overwritten: it is set aside under "DownloadsSettingsKey.setAside" (an array of such values) first.
// When chapters of a book fail, the listener is told once, when nothing of that book runs any more:
// "PLDownloadFailedNotification" with the book; asking for the book again fetches what is missing. A
// chapter whose link the download manager refuses has failed as soon as it is asked for. A chapter that
// finds the device's storage full waits for room, and its book is told so once.
//
// A chapter the server refuses for good (403, 404, 410), or one it answered wrongly twice in a row (a
// page, a cut body: given up, DownloadEnd::givenUp), ends its book's download: the book is no longer
// unfinished, nothing of it is taken up again (in this run or at a launch), the chapters already on their
// way finish, and the listener is told once, with the reason. A chapter interrupted on its way (the
// network, a failing server) waits for the server: it is asked for again, continuing from the part that
// arrived, as soon as any catalogue call is answered (serverAnswered) or, failing that, when a retry of
// the chapter host finds it answering (tried after 10 s, then at doubling intervals of at most 60 s while
// anything waits; not before a busy server's Retry-After asks, up to 60 s). A book taken up by itself (at
// launch or when the server answered) tells a failure only when the server refuses a chapter: the
// listener heard of the others when they asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/data/features/download_counters.h"
#include "app/data/features/file_manager.h"

namespace platform {
class ManagedObjectContext;
}

namespace app {

class PLBook;
class PLChapter;

// Posted on the main thread once a book has nothing downloading any more and some of its chapters
// failed since it was last told; object: the PLBook; user information: kPLDownloadFailedTakenUpAtLaunchKey
// (boolean), whether the next launch takes the book up again (a whole-book download), as opposed to
// chapters asked for one by one; and kPLDownloadFailedTriedAgainNowKey (boolean), whether this run asks
// again by itself for every chapter that failed (they were cut or the server was busy: they wait for the
// server, asked for again when it answers and on the retry's backoff).
inline constexpr const char* kPLDownloadFailedNotification = "PLDownloadFailedNotification";
inline constexpr const char* kPLDownloadFailedTakenUpAtLaunchKey = "takenUpAtLaunch";
inline constexpr const char* kPLDownloadFailedTriedAgainNowKey = "triedAgainNow";
// Present when the server refused a chapter for good, or answered it wrongly twice in a row: why, as a
// short sentence without its end stop ("chapter 3 is not on the server (HTTP 404)"; "chapter 3 came back
// wrong twice (...), so it is no longer asked for; the download button asks for it again"). The book's
// download has then ended.
inline constexpr const char* kPLDownloadFailedReasonKey = "reason";
// Present when some of the chapters still missing have a link that cannot be asked for (asking again
// cannot fetch them): "unfetchable", how many; "fetchable", how many others are missing.
inline constexpr const char* kPLDownloadFailedUnfetchableKey = "unfetchable";
inline constexpr const char* kPLDownloadFailedFetchableKey = "fetchable";
// Present (true) when chapters failed because the device's storage is full: no part of them is kept, and
// they are asked for again by themselves once there is room (checked every 10 s). Told once a run for a
// book, unless the listener asks for it again.
inline constexpr const char* kPLDownloadFailedNoRoomKey = "noRoom";
// Where an unreadable value found under "DownloadsSettingsKey" is kept (an array, oldest first).
inline constexpr const char* kDownloadsSettingsSetAsideKey = "DownloadsSettingsKey.setAside";

class ChapterDownloads : public FileManagerDataController {
 public:
  // What the downloads need of their owner (the data controller).
  class Owner {
   public:
    virtual ~Owner() = default;
    // Saves the main context.
    virtual void saveData() = 0;
    // The download manager that runs the chapters' downloads, made on first use.
    virtual std::shared_ptr<FileManager> fileManager() = 0;
  };

  // `owner` must outlive the downloads.
  ChapterDownloads(std::shared_ptr<platform::ManagedObjectContext> mainContext, Owner& owner);
  ChapterDownloads(const ChapterDownloads&) = delete;
  ChapterDownloads& operator=(const ChapterDownloads&) = delete;

  // A call of the catalogue server's was answered: the chapters waiting for the server are asked for
  // again on the main thread. Any thread, while the downloads exist; cheap when nothing waits.
  void serverAnswered();

  // 0 without chapters; while the book's counter runs, the share of its chapters no longer waiting;
  // else the share of chapters whose file exists.
  float downloadPercentage(const std::shared_ptr<PLBook>& book);
  // Queues every chapter without a file (unless it is downloading already) and sets the book's
  // counter to the number of those chapters. A chapter whose link is refused is not counted: it fails
  // the book, which is told once nothing of it runs (at once when nothing was queued). The book is
  // unfinished while any chapter it lacks is on its way.
  void downloadBook(const std::shared_ptr<PLBook>& book);
  // Cancels the book's running chapters; the book is no longer unfinished.
  void cancelDownloadBook(const std::shared_ptr<PLBook>& book);
  // Whether any chapter of the book is registered as downloading.
  bool isBookDownloading(const std::shared_ptr<PLBook>& book);
  // Removes the book's chapter files and folder, clears its download status and saves; the book is no
  // longer unfinished. Running downloads, counters and notifications are left as they are.
  void deleteDownloadsForBook(const std::shared_ptr<PLBook>& book);
  // The identifiers of the books whose download was asked for and has not finished, as stored.
  std::vector<std::int64_t> unfinishedBooks() const;
  // The book leaves the recent books.
  void clearAccessTimeForBook(const std::shared_ptr<PLBook>& book);
  // The chapter's file when it exists.
  std::optional<std::string> fileForChapter(const std::shared_ptr<PLChapter>& chapter) const;

  // A chapter whose link is refused fails at once (told with its book when nothing of it runs).
  void downloadChapter(const std::shared_ptr<PLChapter>& chapter);
  void cancelChapterDownload(const std::shared_ptr<PLChapter>& chapter);
  void deleteChapter(const std::shared_ptr<PLChapter>& chapter);
  bool isChapterDownloaded(const std::shared_ptr<PLChapter>& chapter);
  bool isChapterDownloading(const std::shared_ptr<PLChapter>& chapter);
  // Whether asking for the chapter can bring its file: it has none yet and its link can be asked for
  // (whether or not it is on its way already).
  bool canDownloadChapter(const std::shared_ptr<PLChapter>& chapter);
  // Whether asking for the book can bring a file it lacks: some chapter can be downloaded.
  bool canDownloadBook(const std::shared_ptr<PLBook>& book);
  float chapterProgress(const std::shared_ptr<PLChapter>& chapter);

  // FileManagerDataController. chapterForLink stops the process off the main thread.
  std::shared_ptr<PLChapter> chapterForLink(const std::string& link) override;
  void saveData() override { owner_.saveData(); }
  DownloadCounters& downloadCounters() override { return counters_; }
  // A failed chapter marks its book (an interrupted one also waits for the server; a refused one ends
  // the book's download); when nothing of the book runs any more, a marked book is told and a book whose
  // chapters all have files is finished.
  void chapterDownloadEnded(const std::shared_ptr<PLChapter>& chapter, DownloadEnd end, long status,
                            const std::string& why) override;
  // Takes up the unfinished books of earlier runs; a book no longer stored is forgotten.
  void downloadsReconciled() override;

 private:
  void setUnfinished(std::int64_t bookID, bool unfinished);
  // downloadBook; `bySelf` when no listener asked (a take-up).
  void startBook(const std::shared_ptr<PLBook>& book, bool bySelf);
  std::shared_ptr<PLBook> bookWithID(std::int64_t bookID);
  // Asks again for every chapter waiting for the server: the whole book when its download is unfinished.
  void takeUpWaiting();
  // A retry of the waiting chapters after the next interval (at least `askedWait`, a busy server's
  // Retry-After, up to the longest interval), unless one is due already.
  void scheduleRetry(double askedWait = 0);
  // A look at the room of the chapters waiting for it after 10 s, unless one is due already; those that
  // have room again are asked for again as the chapters waiting for the server are.
  void scheduleRoomCheck();
  void checkRoom();
  // Forgets what the book waited for and what it is to be told.
  void forgetBook(std::int64_t bookID);
  // Nothing of the book runs any more: finished when nothing it lacks can be fetched, and told when a
  // chapter failed since it was last told.
  void bookSettled(const std::shared_ptr<PLBook>& book);

  std::shared_ptr<platform::ManagedObjectContext> mainContext_;
  Owner& owner_;
  DownloadCounters counters_;
  // Books with a chapter that failed since they were last told.
  std::set<std::int64_t> failedBooks_;
  // Of those, the books with a failed chapter that this run does not ask for again by itself (a failure
  // that would come back the same, a link that cannot be asked for).
  std::set<std::int64_t> notTriedAgain_;
  // Books asked for in this run: the launch's take-up leaves them to that request.
  std::set<std::int64_t> askedThisRun_;
  // Per book, the links the download manager refused when they were last asked for.
  std::map<std::int64_t, std::set<std::string>> refusedLinks_;
  // Per book, why the server refused one of its chapters for good, until the listener is told.
  std::map<std::int64_t, std::string> serverRefusals_;
  // Per book, the links of the chapters interrupted on their way, waiting for the server.
  std::map<std::int64_t, std::set<std::string>> waitingForServer_;
  // Whether waitingForServer_ holds anything: read by serverAnswered on any thread.
  std::atomic<bool> anyWaiting_{false};
  // Per book, the links of the chapters that found the storage full, waiting for room; and the books
  // with such a chapter since they were last told, and those told of it in this run.
  std::map<std::int64_t, std::set<std::string>> waitingForRoom_;
  std::set<std::int64_t> noRoomBooks_;
  std::set<std::int64_t> toldNoRoom_;
  bool roomCheckScheduled_ = false;
  // Books whose running download was taken up by itself rather than asked for by the listener.
  std::set<std::int64_t> takenUpBySelf_;
  // The retry of the waiting chapters: its interval (0 until one is needed; back to 0 once a chapter
  // arrives), and the number of the one due, which an earlier take-up makes stale.
  double retryInterval_ = 0;
  std::uint64_t retryDue_ = 0;
  bool retryScheduled_ = false;
  // Lets work handed to the main queue know that these downloads still exist (main thread).
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace app
