#include "app/data/features/file_manager.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "app/data/features/chapter_files.h"
#include "app/data/features/download_counters.h"
#include "app/data/records/crash_log.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/features/src/chapter_check.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/net/entity_answer.h"
#include "platform/net/url_error.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr long kRangeNotSatisfiable = 416;

// How an HTTP status outside 200-299 ends a download: refused for good when the server says the chapter
// is not there for this client and will not be, interrupted when the server is failing or busy for now.
DownloadEnd endForStatus(long status) {
  if (status == 403 || status == 404 || status == 410) return DownloadEnd::refused;
  if (status >= 500 || status == 408 || status == 429) return DownloadEnd::interrupted;
  return DownloadEnd::failed;
}

// Transfer errors that the network's coming back may mend; a full disk, which room mends; any other (a
// bad link, a refused server certificate, too many redirects, a file that cannot be written) is no
// reason to ask again by itself.
DownloadEnd endForError(const platform::Error& error) {
  if (error.domain != platform::NSURLErrorDomain) return DownloadEnd::failed;
  if (error.code == platform::NSURLErrorCannotWriteToFile && platform::files::isOutOfSpaceError(error)) {
    return DownloadEnd::noRoom;
  }
  // A wrong answer from the server is asked again too, as a break of the way is.
  if (platform::isPassingNetworkError(error) || error.code == platform::NSURLErrorBadServerResponse) {
    return DownloadEnd::interrupted;
  }
  return DownloadEnd::failed;
}

constexpr const char* kAlreadyDownloading = "Chapter %d is already downloading.  Ignoring queue request.";
constexpr const char* kRefusedLink = "Refusing to download chapter %d: no safe file name in link %@";
constexpr const char* kErrorDeletingChapter = "Error while deleting chapter -- Filepath %@, Error:%@";
constexpr const char* kDuplicateCompletion =
    "Received duplicate completion notification request for chapter %d.  Ignoring.";
constexpr const char* kExistsOverwriting = "%@ exists.  Overwriting.";
constexpr const char* kErrorExcluding = "Error excluding %@ from backup %@";
constexpr const char* kErrorCopying = "Error copying temp file %@ to %@: %@";
constexpr const char* kErrorDeletingTemp = "Error deleting temp file %@";
constexpr const char* kUnableToFind = "Unable to find downloaded file: %@: %@";
constexpr const char* kHTTPFailure = "Download of chapter %d failed with HTTP status %ld";
constexpr const char* kTransferFailure = "Download of chapter %d failed: %@";
constexpr const char* kSurplusTask = "Cancelling a surplus download of %@";
constexpr const char* kNotAChapter = "Download of chapter %d is no chapter: %@";
constexpr const char* kNoRoom = "No room for chapter %d: %llu bytes needed, %llu free in %@";
constexpr const char* kWrongEveryTime = "Download of chapter %d came back wrong %d times in a row: %@. Not asked again.";

// Wrong answers in a row (pages, cut bodies, answers the checks refuse) after which a chapter is no longer
// asked for: the first is asked again, as a stream asks a wrong answer again once.
constexpr int kMostWrongAnswers = 1;

// The least room a chapter asked for again needs, whatever its last try needed.
constexpr std::uint64_t kLeastRoomBytes = 1024 * 1024;

// Below the container's library, so that every container (each test's too) has its own.
constexpr const char* kSessionsFolder = "URLSessions";

// Where the session writes the parts of running downloads.
std::string sessionsFolder() {
  return (std::filesystem::path(platform::Container::libraryDirectory()) / kSessionsFolder).string();
}

std::string requestAddress(const platform::URLSessionTask& task) {
  auto request = task.originalRequest();
  return request && request->URL() ? request->URL()->absoluteString() : std::string();
}

// Cancelled (by a surplus check or the listener), as opposed to running or ended by its transfer.
bool wasCancelled(const platform::URLSessionTask& task) {
  if (task.state() == platform::URLSessionTaskState::Canceling) return true;
  if (task.state() != platform::URLSessionTaskState::Completed) return false;
  const auto error = task.error();
  return error && error->domain == platform::NSURLErrorDomain && error->code == platform::NSURLErrorCancelled;
}

}  // namespace

std::shared_ptr<FileManager> FileManager::create(FileManagerDataController& controller, std::string sessionIdentifier) {
  std::shared_ptr<FileManager> manager(new FileManager(controller));
  auto configuration =
      platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(std::move(sessionIdentifier));
  configuration.setAllowsCellularAccess(true);
  configuration.setBackgroundDirectory(sessionsFolder());
  manager->session_ = platform::URLSession::sessionWithConfiguration(std::move(configuration), manager);
  std::weak_ptr<FileManager> weak = manager;
  manager->quitCancellation_ = platform::addTerminationCancellation(platform::TerminationCancel::AtOnce, [weak] {
    if (auto self = weak.lock()) self->quitting_ = true;
  });
  manager->reconcileTasks();
  return manager;
}

void FileManager::reconcileTasks() {
  std::weak_ptr<FileManager> weak = weak_from_this();
  session_->getTasksWithCompletionHandler([weak](auto, auto, auto downloads) {
    platform::DispatchQueue::main()->async([weak, downloads] {
      if (auto self = weak.lock()) self->adoptTasks(downloads);
    });
  });
}

void FileManager::adoptTasks(const std::vector<std::shared_ptr<platform::URLSessionDownloadTask>>& downloads) {
  if (!controller_ || reconciled_) return;
  reconciled_ = true;
  // The oldest task of a chapter goes on: it has come furthest.
  auto ordered = downloads;
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a->taskIdentifier() < b->taskIdentifier(); });
  std::set<std::string> kept;
  for (const auto& task : ordered) {
    if (wasCancelled(*task)) continue;  // whoever cancelled it completes its chapter
    // A task that has ended since the session listed it still carries its chapter: its completion is
    // on its way to this thread and places (or fails) the file.
    const bool ended = task->state() == platform::URLSessionTaskState::Completed;
    const std::string link = requestAddress(*task);
    auto chapter = controller_->chapterForLink(link);
    // Wanted: a stored chapter with a place for its file, not downloaded yet, and not already
    // downloading through another task.
    const bool wanted = chapter && chapter->book() && fileForChapter(*chapter) && !isChapterDownloaded(*chapter) &&
                        kept.insert(link).second;
    if (!wanted) {
      if (ended) continue;  // nothing left to cancel; a duplicate's file is never placed over a finished one
      logLine(__func__, __LINE__, kSurplusTask, link);
      task->cancel();
      continue;
    }
    if (chapterDownloads_.contains(link)) continue;  // queued meanwhile: this task carries it
    chapterDownloads_[link] = 0.0f;
    announce(chapter);
  }
  // The requests that waited: each chapter still registered (not finished or cancelled meanwhile) and not
  // carried by an earlier run's task gets its one task now.
  for (const auto& link : std::exchange(waitingForReconcile_, {})) {
    if (chapterDownloads_.contains(link) && !kept.contains(link)) startTask(link);
  }
  controller_->downloadsReconciled();
}

void FileManager::startTask(const std::string& link) {
  auto part = resumeData_.find(link);
  if (part != resumeData_.end()) {
    // Kept until the chapter is placed: an error page answering this request leaves the part as it is,
    // and the next request continues from it again. A cut on the way hands over newer resume data.
    if (auto task = session_->downloadTaskWithResumeData(part->second)) {
      task->resume();
      return;
    }
    resumeData_.erase(part);  // the part has gone: the chapter starts from its first byte
  }
  if (auto url = platform::URL::URLWithString(link)) {
    // The types a chapter may be: the session judges a resumed answer's by it, the chapter check the rest.
    platform::URLRequest request(*url);
    request.setValue(std::string(platform::kAudioAccept), "Accept");
    session_->downloadTaskWithRequest(std::move(request))->resume();
  }
}

FileManager::FileManager(FileManagerDataController& controller) : controller_(&controller) {}

void FileManager::close() {
  platform::removeTerminationCancellation(quitCancellation_);
  controller_ = nullptr;
  resumeData_.clear();
  session_->invalidateAndCancel();
}

std::optional<std::string> FileManager::fileForChapter(const PLChapter& chapter) const {
  return chapter_files::pathForChapter(chapter);
}

void FileManager::checkForBookDirectory(const PLBook& book) const {
  platform::files::createDirectory(chapter_files::bookDirectory(book.bookID()), false);
}

bool FileManager::canAskForChapter(const PLChapter& chapter) const {
  return platform::URL::URLWithString(chapter.link().value_or("")) && fileForChapter(chapter);
}

bool FileManager::queueChapterDownload(const std::shared_ptr<PLChapter>& chapter) {
  if (isChapterDownloading(*chapter)) {
    logLine(__func__, __LINE__, kAlreadyDownloading, chapter->chapterNumber());
    return true;
  }
  const std::string link = chapter->link().value_or("");
  if (!canAskForChapter(*chapter)) {
    logLine(__func__, __LINE__, kRefusedLink, chapter->chapterNumber(), link);
    return false;
  }
  chapterDownloads_[link] = 0.0f;
  announce(chapter);
  if (reconciled_) {
    startTask(link);
  } else {
    // A task an earlier run left for this chapter may still be running: the reconcile decides.
    waitingForReconcile_.push_back(link);
  }
  return true;
}

void FileManager::cancelChapterDownload(const std::shared_ptr<PLChapter>& chapter) {
  const std::string link = chapter->link().value_or("");
  resumeData_.erase(link);  // cancelled: asked for again, it starts afresh
  auto waiting = std::find(waitingForReconcile_.begin(), waitingForReconcile_.end(), link);
  const bool wasWaiting = waiting != waitingForReconcile_.end();
  if (wasWaiting) {
    // No task of its own yet; an earlier run's task for it, if any, is cancelled below.
    waitingForReconcile_.erase(waiting);
    platform::DispatchQueue::main()->async(
        [self = shared_from_this(), chapter] { self->logCompletionForChapter(chapter, DownloadEnd::cancelled); });
  }
  session_->getTasksWithCompletionHandler(
      [self = shared_from_this(), chapter, link, wasWaiting](auto, auto, auto downloads) {
        for (const auto& task : downloads) {
          if (requestAddress(*task) != link) continue;
          task->cancel();
          if (!wasWaiting) {
            platform::DispatchQueue::main()->async(
                [self, chapter] { self->logCompletionForChapter(chapter, DownloadEnd::cancelled); });
          }
          return;
        }
      });
}

void FileManager::deleteChapter(const std::shared_ptr<PLChapter>& chapter) {
  const std::string path = fileForChapter(*chapter).value_or("");
  resumeData_.erase(chapter->link().value_or(""));
  platform::Error error;
  if (!platform::files::removeItem(path, &error)) {
    logLine(__func__, __LINE__, kErrorDeletingChapter, path, error);
  }
  if (auto book = chapter->book()) book->updateDownloadStatus();
  controller_->saveData();
  announce(chapter);
}

bool FileManager::isChapterDownloading(const PLChapter& chapter) const {
  auto link = chapter.link();
  return link && chapterDownloads_.contains(*link);
}

bool FileManager::isChapterDownloaded(const PLChapter& chapter) const {
  auto path = fileForChapter(chapter);
  return path && platform::files::exists(*path);
}

double FileManager::chapterDownloadProgress(const PLChapter& chapter) const {
  auto link = chapter.link();
  if (!link) return 0;
  auto found = chapterDownloads_.find(*link);
  return found == chapterDownloads_.end() ? 0 : found->second;
}

std::shared_ptr<PLChapter> FileManager::chapterForDownloadTask(const platform::URLSessionTask& task) const {
  return controller_ ? controller_->chapterForLink(requestAddress(task)) : nullptr;
}

void FileManager::logCompletionForChapter(const std::shared_ptr<PLChapter>& chapter, DownloadEnd end, long status,
                                          const std::string& why) {
  if (!controller_) return;  // closed: the controller and its records are gone
  auto registered = chapterDownloads_.find(chapter->link().value_or(""));
  if (registered == chapterDownloads_.end()) {
    logLine(__func__, __LINE__, kDuplicateCompletion, chapter->chapterNumber());
    return;
  }
  chapterDownloads_.erase(registered);
  // A part is worth keeping only for a chapter that may be asked for again.
  if (end == DownloadEnd::placed || end == DownloadEnd::refused || end == DownloadEnd::givenUp) {
    auto part = resumeData_.find(chapter->link().value_or(""));
    // A chapter given up keeps nothing of itself on the device: its part goes with it.
    if (part != resumeData_.end() && end == DownloadEnd::givenUp) session_->discardResumeData(part->second);
    if (part != resumeData_.end()) resumeData_.erase(part);
  }
  if (end == DownloadEnd::placed || end == DownloadEnd::cancelled) roomNeeded_.erase(chapter->link().value_or(""));
  // Counted afresh once the chapter is placed, cancelled or given up: a later ask has its own tries.
  if (end != DownloadEnd::interrupted && end != DownloadEnd::noRoom) wrongAnswers_.erase(chapter->link().value_or(""));
  auto book = chapter->book();
  if (book) {
    controller_->downloadCounters().chapterFinished(book->bookID());
    book->updateDownloadStatus();
  }
  controller_->saveData();
  announce(chapter);
  // An observer of the announcement may have closed the manager.
  if (controller_) {
    controller_->chapterDownloadEnded(chapter, end, end == DownloadEnd::refused ? status : 0,
                                      end == DownloadEnd::givenUp ? why : std::string());
  }
}

void FileManager::downloadTaskComplete(const platform::URLSessionDownloadTask& task, const platform::URL& location) {
  completeDownload(task, location, chapter_check::refusal(task, location.path()));
}

void FileManager::completeDownload(const platform::URLSessionDownloadTask& task, const platform::URL& location,
                                   const std::optional<platform::AnswerFault>& refusal) {
  const std::string temporary = location.path();
  auto chapter = chapterForDownloadTask(task);
  auto book = chapter ? chapter->book() : nullptr;
  auto destination = chapter ? fileForChapter(*chapter) : std::nullopt;
  if (!book || !destination) {
    // Nowhere to put it: a chapter no longer stored, or a link refused when it was queued.
    platform::files::removeItem(temporary);
    return;
  }
  if (!acceptsAnswer(task, chapter)) {
    platform::files::removeItem(temporary);
    return;
  }
  if (refusal) {
    // A login page or a cut body is a failed download, not a chapter: the file already there stays.
    logLine(__func__, __LINE__, kNotAChapter, chapter->chapterNumber(), refusal->reason);
    // A page or a cut body may be gone once the network is; a file that does not decode is left to the
    // listener, rather than fetched again and again.
    logCompletionForChapter(chapter, endForWrongAnswer(*chapter, *refusal), 0, refusal->reason);
    platform::files::removeItem(temporary);
    return;
  }
  checkForBookDirectory(*book);
  if (platform::files::exists(*destination)) {
    if (!isChapterDownloading(*chapter)) {
      // A duplicate of a download that has already been placed (a task left over from an earlier run):
      // the finished file stays as it is.
      logCompletionForChapter(chapter);
      platform::files::removeItem(temporary);
      return;
    }
    // Replaced only once the new file is written whole, so a failed copy keeps the old one.
    logLine(__func__, __LINE__, kExistsOverwriting, *destination);
  }
  platform::Error unreachable;
  if (!platform::files::attributes(temporary, &unreachable)) {
    // Nothing to place: the chapter fails rather than stay registered with nothing running for it.
    logLine(__func__, __LINE__, kUnableToFind, location.absoluteString(), unreachable);
    logCompletionForChapter(chapter, DownloadEnd::failed);
    return;
  }
  const std::uint64_t size = platform::files::attributes(temporary).value_or(platform::files::Attributes{}).size;
  const Placing placing = placeFile(temporary, *destination);
  if (placing == Placing::noRoom) noteNoRoom(*chapter, size);
  logCompletionForChapter(chapter, placing == Placing::placed   ? DownloadEnd::placed
                                   : placing == Placing::noRoom ? DownloadEnd::noRoom
                                                                : DownloadEnd::failed);
  // Moved into place, it is gone; otherwise it is removed (the session would remove it anyway).
  if (platform::files::exists(temporary) && !platform::files::removeItem(temporary)) {
    logLine(__func__, __LINE__, kErrorDeletingTemp, temporary);
  }
}

DownloadEnd FileManager::endForWrongAnswer(const PLChapter& chapter, const platform::AnswerFault& fault) {
  if (!fault.passing) return DownloadEnd::failed;
  const int wrong = ++wrongAnswers_[chapter.link().value_or("")];
  if (wrong <= kMostWrongAnswers) return DownloadEnd::interrupted;
  logLine(__func__, __LINE__, kWrongEveryTime, chapter.chapterNumber(), wrong, fault.reason);
  return DownloadEnd::givenUp;
}

// The chapter's bytes are written twice on their way: as a part where the session keeps its downloads,
// then into the documents (moved within one file system, copied across two). Either place may be the
// one that is full; on one file system both name the same room.
std::vector<std::string> FileManager::chapterPlaces() {
  return {sessionsFolder(), platform::Container::documentsDirectory()};
}

void FileManager::noteNoRoom(const PLChapter& chapter, std::uint64_t needed) {
  const std::string link = chapter.link().value_or("");
  roomNeeded_[link] = std::max(needed, kLeastRoomBytes);
  // Said of the place with the least room: the one that was full.
  std::string fullest;
  std::optional<std::uint64_t> least;
  for (const auto& place : chapterPlaces()) {
    const auto room = platform::files::availableCapacity(place);
    if (room && (!least || *room < *least)) {
      least = room;
      fullest = place;
    }
  }
  logLine(__func__, __LINE__, kNoRoom, chapter.chapterNumber(), static_cast<unsigned long long>(roomNeeded_[link]),
          static_cast<unsigned long long>(least.value_or(0)), fullest);
}

std::optional<double> FileManager::takeAskedWait(const std::string& link) {
  const auto found = askedWaits_.find(link);
  if (found == askedWaits_.end()) return std::nullopt;
  const double wait = found->second;
  askedWaits_.erase(found);
  return wait;
}

bool FileManager::hasRoomForChapter(const std::string& link) const {
  const auto needed = roomNeeded_.find(link);
  const std::uint64_t bytes = needed == roomNeeded_.end() ? kLeastRoomBytes : needed->second;
  for (const auto& place : chapterPlaces()) {
    const auto room = platform::files::availableCapacity(place);
    if (room && *room < bytes) return false;
  }
  return true;
}

bool FileManager::acceptsAnswer(const platform::URLSessionDownloadTask& task,
                                const std::shared_ptr<PLChapter>& chapter) {
  const long status = task.response() ? task.response()->statusCode() : 0;
  if (status >= 200 && status <= 299) return true;
  // The session ends a resumed download with a 416 only when its part is the whole file, and then
  // nothing of the 416 is received into it.
  if (status == kRangeNotSatisfiable && task.response()->unsatisfiedRangeLength() && task.countOfBytesReceived() == 0) {
    return true;
  }
  logLine(__func__, __LINE__, kHTTPFailure, chapter->chapterNumber(), status);
  const DownloadEnd end = endForStatus(status);
  if (end == DownloadEnd::interrupted) {
    // A busy server that says when to ask again is not asked before.
    if (auto wait = platform::retryAfterSeconds(*task.response(), platform::Clock::current()->now())) {
      askedWaits_[chapter->link().value_or("")] = *wait;
    }
  }
  logCompletionForChapter(chapter, end, status);
  return false;
}

FileManager::Placing FileManager::placeFile(const std::string& temporary, const std::string& destination) {
  // Moved in one step, so a half-placed chapter never counts as downloaded and a failure keeps the file
  // that was there; a move within the file system needs no room beside the download's own.
  platform::Error error;
  if (!platform::files::replaceItem(temporary, destination, &error)) {
    logLine(__func__, __LINE__, kErrorCopying, temporary, destination, error);
    return platform::files::isOutOfSpaceError(error) ? Placing::noRoom : Placing::failed;
  }
  if (!platform::files::setExcludedFromBackup(destination, true, &error)) {
    logLine(__func__, __LINE__, kErrorExcluding, destination, error);
  }
  return Placing::placed;
}

void FileManager::saveDownloadsInfo(const platform::Value& info) const {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->setObject(info, kDownloadsSettingsKey);
  defaults->synchronize();
}

platform::Value FileManager::loadDownloadsInfo() const {
  return platform::UserDefaults::standardUserDefaults()->objectForKey(kDownloadsSettingsKey);
}

void FileManager::setSessionCompletionHandler(std::function<void()> handler) {
  sessionCompletionHandler_ = std::move(handler);
}

void FileManager::announce(const std::shared_ptr<PLChapter>& chapter) const {
  platform::NotificationCenter::defaultCenter().post(kPLDownloadNotification, chapter);
}

void FileManager::didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr& task,
                                            const platform::URL& location) {
  // Checked here, on the session's queue, so that decoding the file's start never holds the main thread.
  const std::optional<platform::AnswerFault> refusal = chapter_check::refusal(*task, location.path());
  platform::DispatchQueue::main()->sync([&] { completeDownload(*task, location, refusal); });
}

void FileManager::didResumeAtOffset(const SessionPtr&, const DownloadTaskPtr& task, std::int64_t, std::int64_t) {
  if (quitting_) return;  // nobody looks any more
  platform::DispatchQueue::main()->async(
      [self = shared_from_this(), task] { self->announce(self->chapterForDownloadTask(*task)); });
}

void FileManager::didWriteData(const SessionPtr&, const DownloadTaskPtr& task, std::int64_t,
                               std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
  // A quit does not wait for progress nobody will see; the transfer goes on for the next launch.
  if (quitting_) return;
  const float progress = static_cast<float>(totalBytesWritten) / static_cast<float>(totalBytesExpectedToWrite);
  platform::DispatchQueue::main()->async([self = shared_from_this(), task, progress] {
    // Progress only updates a registered chapter: a report overtaken by the chapter's completion or
    // cancellation must not register it again. Before the launch reconcile, an earlier run's task may
    // be a surplus one that is about to be cancelled. Reports still queued at a quit go unannounced.
    if (self->quitting_ || !self->reconciled_ || task->state() != platform::URLSessionTaskState::Running) return;
    auto registered = self->chapterDownloads_.find(requestAddress(*task));
    if (registered == self->chapterDownloads_.end()) return;
    registered->second = progress;
    self->announce(self->chapterForDownloadTask(*task));
  });
}

void FileManager::didCompleteWithError(const SessionPtr&, const TaskPtr& task,
                                       const std::optional<platform::Error>& error) {
  // Success was handled with the finished file; a cancellation by whoever cancelled.
  if (!error || (error->domain == platform::NSURLErrorDomain && error->code == platform::NSURLErrorCancelled)) return;
  platform::DispatchQueue::main()->async([self = shared_from_this(), task, error = *error, operation = __func__] {
    auto chapter = self->chapterForDownloadTask(*task);
    if (!chapter) return;
    logLine(operation, __LINE__, kTransferFailure, chapter->chapterNumber(), error);
    // What arrived is kept for the next time the chapter is asked for in this run, while it is still
    // wanted.
    const platform::Value* part = error.userInfo.find(platform::NSURLSessionDownloadTaskResumeData);
    if (part && part->isData() && self->isChapterDownloading(*chapter)) {
      self->resumeData_[chapter->link().value_or("")] = part->asData();
    }
    // An answer the checks refused is a wrong answer, told in its own words; asked again a bounded
    // number of times.
    const platform::Value* said = error.userInfo.find(platform::NSLocalizedFailureReasonErrorKey);
    const std::string why = said && said->isString() ? said->stringValue() : error.localizedDescription();
    const DownloadEnd end = platform::isAnswerFaultError(error)
                                ? self->endForWrongAnswer(*chapter, {why, platform::isPassingAnswerFault(error)})
                                : endForError(error);
    if (end == DownloadEnd::noRoom) {
      // The whole file is needed again: the session keeps no part against a full disk.
      const std::int64_t expected = task->countOfBytesExpectedToReceive();
      self->resumeData_.erase(chapter->link().value_or(""));
      self->noteNoRoom(*chapter, expected > 0 ? static_cast<std::uint64_t>(expected) : 0);
    }
    self->logCompletionForChapter(chapter, end, 0, why);
  });
}

void FileManager::didFinishEventsForBackgroundURLSession(const SessionPtr&) {
  platform::DispatchQueue::main()->async([self = shared_from_this()] {
    if (!self->sessionCompletionHandler_) return;
    auto handler = std::exchange(self->sessionCompletionHandler_, nullptr);
    handler();
  });
}

}  // namespace app
