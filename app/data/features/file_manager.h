// Chapter downloads in one background URL session that keeps downloading while the application is
// suspended or not running. Each finished file is placed at <documents>/<book id>/<file name>, marked
// excluded from backup; the progress of every running chapter is kept by link; every change is
// announced as "PLDownloadNotification" (object: the chapter) on the main thread.
//
// All state lives on the main thread. Session events arrive on the session's own queue and are handed
// to the main queue: synchronously for a finished file (the temporary file lasts only as long as the
// event), asynchronously for the others.
//
// At launch the session's tasks from earlier runs are reconciled with the chapters: one task per chapter
// that is still wanted, the surplus cancelled; a task that ended after the session listed it still
// carries its chapter (its completion is on its way). A finished file is never replaced by a
// duplicate. Until that reconcile has run, a queued chapter is registered at once but its task waits:
// the reconcile either adopts the earlier run's task for it or lets the waiting request start one, so a
// chapter never has two tasks. A progress report only updates a registered chapter, never registers one.
//
// A transfer that fails, or whose answer is not an HTTP success, stores no file: its chapter is
// unregistered as a cancelled one would be, and the controller hears how it ended (DownloadEnd). So does
// an answer that is no chapter: not audio (a captive portal's page), refused by the answer checks a
// stream passes too (platform/net/entity_answer.h: encoded, empty, cut short of its own header's length),
// or not decodable, and a finished file that cannot be placed. A chapter whose answer comes back wrong
// twice in a row is given up (failed), with the reason in the log. A link that gives no safe file name is
// refused and logged.
//
// A transfer cut on its way keeps what arrived (when the server named the file's version, by ETag or
// Last-Modified): asked for again in this run, the chapter continues from that part with
// "Range: bytes=<part length>-", and starts again from the first byte only when the server answers the
// whole file (200) or another version instead. The parts live only as long as the run.
//
// Once the process is quitting, the transfers go on for the next launch to take over, but their progress
// and resumption reports are dropped where they arrive: a stream of them would keep the main queue busy,
// and the end of the process waits until it is idle. A finished file is still placed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/net/entity_answer.h"
#include "platform/net/url_session.h"

namespace app {

class DownloadCounters;
class PLBook;
class PLChapter;

inline constexpr const char* kPLDownloadNotification = "PLDownloadNotification";

// How a registered chapter's download ended.
enum class DownloadEnd {
  placed,     // its file is stored
  cancelled,  // cancelled by the listener, or as a surplus task
  // Nothing placed, for a reason that may well pass: the network cut or reset the transfer or could not
  // reach the host, the server failed (5xx, 408, 429), or the answer was no chapter (not audio, such as
  // a captive portal's page, or a cut body). Worth asking again once the server answers.
  interrupted,
  refused,  // the server refused the chapter for good: 403, 404 or 410
  // Nothing placed, for any other reason: audio that does not decode, the file could not be stored, a
  // link that fails (a bad address, a refused certificate, too many redirects), another HTTP status.
  failed,
  // Nothing placed because the device's storage is full (while the chapter arrived, or at its placing);
  // no part of it is kept. Worth asking again once there is room (hasRoomForChapter).
  noRoom,
  // The server answered wrongly every time (twice in a row, a page or a cut body): the chapter is no
  // longer asked for by itself and no part of it is kept; why goes with the end, to be told.
  givenUp,
};

// What the download manager asks of the data controller.
class FileManagerDataController {
 public:
  virtual ~FileManagerDataController() = default;

  // The main context's chapter with this link that has a book, or null. Main thread.
  virtual std::shared_ptr<PLChapter> chapterForLink(const std::string& link) = 0;
  // Saves the main context on its queue.
  virtual void saveData() = 0;
  virtual DownloadCounters& downloadCounters() = 0;
  // A registered chapter's download ended; `status` is the HTTP status of a refusal (else 0), `why` the
  // server's answer that made it give up (else empty). Called once the chapter is unregistered, its
  // book's status updated and the end announced. Main thread.
  virtual void chapterDownloadEnded(const std::shared_ptr<PLChapter>& chapter, DownloadEnd end, long status,
                                    const std::string& why) {
    (void)chapter;
    (void)end;
    (void)status;
    (void)why;
  }
  // The launch reconcile has run: the earlier run's tasks are adopted and a chapter queued from now on
  // starts its task at once. Main thread.
  virtual void downloadsReconciled() {}
};

class FileManager : public platform::URLSessionDelegate, public std::enable_shared_from_this<FileManager> {
 public:
  static constexpr const char* kDownloadsSettingsKey = "DownloadsSettingsKey";

  // The manager of the process's data controller.
  static std::shared_ptr<FileManager> sharedManager();
  // A manager over the background session `sessionIdentifier`: a session made earlier with that
  // identifier (in this run or an earlier one) hands its downloads over to it. Each data controller owns
  // its own manager; the controller must outlive it or `close` it first.
  static std::shared_ptr<FileManager> create(FileManagerDataController& controller, std::string sessionIdentifier);

  // Lets go of the controller and ends the session's downloads; events still on their way do nothing.
  // The owning controller calls it when it goes. Main thread.
  void close();

  const std::shared_ptr<platform::URLSession>& session() const { return session_; }

  // The chapter's file path, whether or not the file exists; nothing when its link gives no safe name.
  std::optional<std::string> fileForChapter(const PLChapter& chapter) const;
  // Creates <documents>/<book id>; an existing folder or any other failure is ignored.
  void checkForBookDirectory(const PLBook& book) const;

  // Whether the chapter's link can be asked for: an address that parses and gives a safe file name.
  bool canAskForChapter(const PLChapter& chapter) const;
  // Registers the chapter (progress 0), announces it and starts its download (once the launch reconcile
  // has run). A chapter already downloading is logged and left alone; one whose link gives no safe name
  // is logged and refused. Whether the chapter is downloading afterwards.
  bool queueChapterDownload(const std::shared_ptr<PLChapter>& chapter);
  // Cancels the chapter's running (or still waiting) download, if any, and then completes it on the
  // main queue.
  void cancelChapterDownload(const std::shared_ptr<PLChapter>& chapter);
  // Removes the chapter's file, updates the book's download status, saves and announces it.
  void deleteChapter(const std::shared_ptr<PLChapter>& chapter);
  bool isChapterDownloading(const PLChapter& chapter) const;
  bool isChapterDownloaded(const PLChapter& chapter) const;
  // Whether the storage of the downloads has room for the chapter's file again, in every place its bytes
  // are written (the session's parts folder and the documents, which may be two file systems): as much
  // as its last download that found the storage full needed (its whole length), at least a megabyte.
  bool hasRoomForChapter(const std::string& link) const;
  // The wait the server's last busy answer for the chapter asked for (its Retry-After), once: nothing
  // when it named none. Main thread.
  std::optional<double> takeAskedWait(const std::string& link);
  // The registered progress, 0 when the chapter is not downloading.
  double chapterDownloadProgress(const PLChapter& chapter) const;
  std::shared_ptr<PLChapter> chapterForDownloadTask(const platform::URLSessionTask& task) const;

  // Unregisters the chapter, lowers its book's counter, updates the book's download status, saves and
  // announces it, then tells the controller how it ended (`status`: the HTTP status of a refusal; `why`:
  // the wrong answer a chapter was given up for). A chapter that is not registered is logged as a
  // duplicate and left alone. Main thread.
  void logCompletionForChapter(const std::shared_ptr<PLChapter>& chapter, DownloadEnd end = DownloadEnd::placed,
                               long status = 0, const std::string& why = {});
  // Places a finished download (the temporary file at `location`) as its chapter's file. Main thread.
  void downloadTaskComplete(const platform::URLSessionDownloadTask& task, const platform::URL& location);

  // Any property-list value under "DownloadsSettingsKey" in the standard user defaults.
  void saveDownloadsInfo(const platform::Value& info) const;
  platform::Value loadDownloadsInfo() const;

  // Set by the application delegate when the system woke the application for this session; called
  // (once) after the session delivered every background event.
  void setSessionCompletionHandler(std::function<void()> handler);

  // Session events.
  void didFinishDownloadingToURL(const SessionPtr& session, const DownloadTaskPtr& task,
                                 const platform::URL& location) override;
  void didResumeAtOffset(const SessionPtr& session, const DownloadTaskPtr& task, std::int64_t fileOffset,
                         std::int64_t expectedTotalBytes) override;
  void didWriteData(const SessionPtr& session, const DownloadTaskPtr& task, std::int64_t bytesWritten,
                    std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) override;
  void didCompleteWithError(const SessionPtr& session, const TaskPtr& task,
                            const std::optional<platform::Error>& error) override;
  void didFinishEventsForBackgroundURLSession(const SessionPtr& session) override;

 private:
  explicit FileManager(FileManagerDataController& controller);
  // At launch, the tasks the session kept from earlier runs: one per wanted chapter goes on and is
  // registered; duplicates, tasks of chapters already downloaded and tasks of no stored chapter are
  // cancelled. Then the requests that waited for it go on.
  void reconcileTasks();
  void adoptTasks(const std::vector<std::shared_ptr<platform::URLSessionDownloadTask>>& downloads);
  // Continues from the part an earlier transfer of the link left, when there is one.
  void startTask(const std::string& link);
  // An HTTP status outside 200-299 fails the download: nothing is placed and the chapter is completed.
  // The exception is a 416 that ended a resumed download ("bytes */<length>", nothing received): the
  // session ends such a download only when the part it had is the whole file, which the chapter check
  // then weighs.
  bool acceptsAnswer(const platform::URLSessionDownloadTask& task, const std::shared_ptr<PLChapter>& chapter);
  // Places the file, or, when `refusal` says why it is no chapter, fails the download. Main thread.
  void completeDownload(const platform::URLSessionDownloadTask& task, const platform::URL& location,
                        const std::optional<platform::AnswerFault>& refusal);
  // How a wrong answer (no chapter, or refused by the answer checks) ends the chapter: interrupted, to
  // be asked again, until it came back wrong more than once in a row, then given up and logged with why;
  // failed at once when asking again cannot mend it. Main thread.
  DownloadEnd endForWrongAnswer(const PLChapter& chapter, const platform::AnswerFault& fault);
  // The folders a chapter's bytes are written to: the session's parts, then the documents.
  static std::vector<std::string> chapterPlaces();
  // How placing a finished download ended.
  enum class Placing { placed, failed, noRoom };
  // Moves the downloaded file into place (one rename on the same file system; across file systems a
  // copy, begun only when there is room for it).
  [[nodiscard]] Placing placeFile(const std::string& temporary, const std::string& destination);
  void announce(const std::shared_ptr<PLChapter>& chapter) const;
  // The chapter found the storage full needing `needed` bytes: remembered for hasRoomForChapter, logged.
  void noteNoRoom(const PLChapter& chapter, std::uint64_t needed);

  FileManagerDataController* controller_;  // null once closed; main thread
  std::shared_ptr<platform::URLSession> session_;
  // Link -> progress from 0, exactly while the chapter is registered as downloading. Main thread.
  std::map<std::string, float> chapterDownloads_;
  // False until the launch reconcile has run; until then queued chapters wait here, by link, for their
  // task. Main thread.
  bool reconciled_ = false;
  std::vector<std::string> waitingForReconcile_;
  // Link -> the session's resume data of the part a failed transfer left, until the chapter is placed,
  // refused, cancelled or deleted. Main thread.
  std::map<std::string, platform::Data> resumeData_;
  // Link -> the bytes the chapter's file needs, for a chapter whose download found the storage full.
  // Main thread.
  std::map<std::string, std::uint64_t> roomNeeded_;
  // Per link, the wait a busy answer's Retry-After asked for, until the controller takes it.
  std::map<std::string, double> askedWaits_;
  // Link -> wrong answers in a row, until the chapter is placed, cancelled or given up. Main thread.
  std::map<std::string, int> wrongAnswers_;
  std::function<void()> sessionCompletionHandler_;  // main thread
  // Set (on the main thread) when the process starts to end; read on the session's queue.
  std::atomic<bool> quitting_{false};
  std::uint64_t quitCancellation_ = 0;
};

}  // namespace app
