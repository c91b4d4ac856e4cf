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
// chapter whose link the download manager refuses has failed as soon as it is asked for.
#pragma once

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
// chapters asked for one by one.
inline constexpr const char* kPLDownloadFailedNotification = "PLDownloadFailedNotification";
inline constexpr const char* kPLDownloadFailedTakenUpAtLaunchKey = "takenUpAtLaunch";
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
  float chapterProgress(const std::shared_ptr<PLChapter>& chapter);

  // FileManagerDataController. chapterForLink stops the process off the main thread.
  std::shared_ptr<PLChapter> chapterForLink(const std::string& link) override;
  void saveData() override { owner_.saveData(); }
  DownloadCounters& downloadCounters() override { return counters_; }
  // A failed chapter marks its book; when nothing of the book runs any more, a marked book is told
  // and a book whose chapters all have files is finished.
  void chapterDownloadEnded(const std::shared_ptr<PLChapter>& chapter, bool failed) override;
  // Takes up the unfinished books of earlier runs; a book no longer stored is forgotten.
  void downloadsReconciled() override;

 private:
  void setUnfinished(std::int64_t bookID, bool unfinished);
  // Nothing of the book runs any more: finished when nothing it lacks can be fetched, and told when a
  // chapter failed since it was last told.
  void bookSettled(const std::shared_ptr<PLBook>& book);

  std::shared_ptr<platform::ManagedObjectContext> mainContext_;
  Owner& owner_;
  DownloadCounters counters_;
  // Books with a chapter that failed since they were last told.
  std::set<std::int64_t> failedBooks_;
  // Books asked for in this run: the launch's take-up leaves them to that request.
  std::set<std::int64_t> askedThisRun_;
  // Per book, the links the download manager refused when they were last asked for.
  std::map<std::int64_t, std::set<std::string>> refusedLinks_;
};

}  // namespace app
