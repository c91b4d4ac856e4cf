// The data controller's download operations: a book's downloaded fraction, downloading, cancelling
// and deleting a book's or a chapter's files, and the chapter lookup by link that the download
// manager uses. Each takes records of the main context; the chapter operations go to the download
// manager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/data/features/download_counters.h"
#include "app/data/features/file_manager.h"

namespace platform {
class ManagedObjectContext;
}

namespace app {

class PLBook;
class PLChapter;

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
  // counter to the number of those chapters. A chapter whose link is refused is not counted.
  void downloadBook(const std::shared_ptr<PLBook>& book);
  void cancelDownloadBook(const std::shared_ptr<PLBook>& book);
  // Removes the book's chapter files and folder, clears its download status and saves. Running
  // downloads, counters and notifications are left as they are.
  void deleteDownloadsForBook(const std::shared_ptr<PLBook>& book);
  // The book leaves the recent books.
  void clearAccessTimeForBook(const std::shared_ptr<PLBook>& book);
  // The chapter's file when it exists.
  std::optional<std::string> fileForChapter(const std::shared_ptr<PLChapter>& chapter) const;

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

 private:
  std::shared_ptr<platform::ManagedObjectContext> mainContext_;
  Owner& owner_;
  DownloadCounters counters_;
};

}  // namespace app
