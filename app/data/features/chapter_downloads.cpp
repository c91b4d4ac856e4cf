#include "app/data/features/chapter_downloads.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/data/features/chapter_files.h"
#include "app/data/records/crash_log.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/files.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kErrorCreatingDirectory = "Error creating directory %@: %@";
constexpr const char* kResumingBook = "Taking up the unfinished download of book %lld";
constexpr const char* kDownloadsSettingsSetAside = "Unreadable value under %@ set aside under %@: %@";
// Under "DownloadsSettingsKey": the identifiers of the unfinished books, as an array of numbers.
constexpr const char* kUnfinishedBooksKey = "unfinishedBooks";
constexpr const char* kRefusedForGood = "Chapter %d refused for good: %@; the download of book %lld ends";
constexpr const char* kRetryingChapters = "Asking again for the chapters that waited for the server";

// The retry of the chapters waiting for the server: the first after this long, each later one after
// twice the interval before, at most the longest.
constexpr double kFirstRetrySeconds = 10;
constexpr double kLongestRetrySeconds = 60;
// How often the room of the chapters that found the storage full is looked at.
constexpr double kRoomCheckSeconds = 10;
constexpr const char* kRoomAgain = "Room again for chapters of book %lld: asking for them again";

// Why the server's refusal ends the book's download, as the listener reads it.
std::string refusalReason(const PLChapter& chapter, long status) {
  const std::string number = "chapter " + std::to_string(chapter.chapterNumber());
  const std::string code = " (HTTP " + std::to_string(status) + ")";
  switch (status) {
    case 403: return "the server refuses access to " + number + code;
    case 410: return number + " is no longer on the server" + code;
    default: return number + " is not on the server" + code;
  }
}

// Why a chapter answered wrongly twice in a row is given up, and what the listener can do.
std::string givenUpReason(const PLChapter& chapter, const std::string& why) {
  std::string said = why;
  while (!said.empty() && (said.back() == '.' || said.back() == ' ')) said.pop_back();
  if (!said.empty()) said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
  return "chapter " + std::to_string(chapter.chapterNumber()) + " came back wrong twice (" + said +
         "), so it is no longer asked for; the download button asks for it again";
}

std::int64_t identifierOf(const PLBook& book) { return book.bookID(); }

bool isIdentifier(const platform::Value& value) { return value.isNumber() && !value.isBool(); }

// Whether the stored value is one the unfinished books can be written into without losing anything:
// nothing, or a dictionary whose unfinished books (if any) are an array of identifiers.
bool isReadableDownloadsInfo(const platform::Value& stored) {
  if (stored.isNil()) return true;
  if (!stored.isDictionary()) return false;
  const platform::Value* ids = stored.asDictionary().find(kUnfinishedBooksKey);
  if (!ids) return true;
  if (!ids->isArray()) return false;
  const platform::Array& array = ids->asArray();
  return std::all_of(array.begin(), array.end(), isIdentifier);
}

}  // namespace

ChapterDownloads::ChapterDownloads(std::shared_ptr<platform::ManagedObjectContext> mainContext, Owner& owner)
    : mainContext_(std::move(mainContext)), owner_(owner) {}

float ChapterDownloads::downloadPercentage(const std::shared_ptr<PLBook>& book) {
  const auto chapters = book->chapters();
  if (chapters.empty()) return 0;
  const auto total = static_cast<float>(chapters.size());
  if (auto waiting = counters_.count(identifierOf(*book))) return (total - static_cast<float>(*waiting)) / total;
  std::size_t present = 0;
  for (const auto& chapter : chapters) {
    if (fileForChapter(chapter)) ++present;
  }
  return static_cast<float>(present) / total;
}

void ChapterDownloads::downloadBook(const std::shared_ptr<PLBook>& book) { startBook(book, false); }

void ChapterDownloads::startBook(const std::shared_ptr<PLBook>& book, bool bySelf) {
  const std::string folder = chapter_files::bookDirectory(identifierOf(*book));
  platform::Error error;
  if (!platform::files::createDirectory(folder, false, &error)) {
    logLine(__func__, __LINE__, kErrorCreatingDirectory, folder, error);
  }
  askedThisRun_.insert(identifierOf(*book));
  auto manager = owner_.fileManager();
  const std::int64_t id = identifierOf(*book);
  // Asked for now, whatever waited or was refused before.
  waitingForServer_.erase(id);
  waitingForRoom_.erase(id);
  serverRefusals_.erase(id);
  // Taken up by itself, a download the listener asked for and has not yet heard the end of stays theirs.
  const bool owedToListener = bySelf && failedBooks_.contains(id) && !takenUpBySelf_.contains(id);
  if (!bySelf) {
    takenUpBySelf_.erase(id);
    toldNoRoom_.erase(id);  // asked again: a full storage is told again
  } else if (!owedToListener) {
    takenUpBySelf_.insert(id);
  }
  std::set<std::string>& refused = refusedLinks_[id];
  refused.clear();
  std::int64_t waiting = 0;
  for (const auto& chapter : book->chapters()) {
    if (manager->isChapterDownloaded(*chapter)) continue;
    if (manager->isChapterDownloading(*chapter) || manager->queueChapterDownload(chapter)) {
      ++waiting;
    } else {
      refused.insert(chapter->link().value_or(""));
    }
  }
  counters_.setCount(id, waiting);
  // Asked again: what failed before is being fetched now, and told again only if it fails again. A
  // chapter whose link cannot be asked for has failed already.
  if (!owedToListener) {
    failedBooks_.erase(id);
    notTriedAgain_.erase(id);
  }
  if (!refused.empty()) {
    failedBooks_.insert(id);
    notTriedAgain_.insert(id);
  }
  // Unfinished while a chapter it lacks is on its way; one that cannot be asked for would keep it so for
  // ever.
  setUnfinished(id, waiting > 0);
  if (waiting == 0) bookSettled(book);
}

void ChapterDownloads::forgetBook(std::int64_t bookID) {
  failedBooks_.erase(bookID);
  notTriedAgain_.erase(bookID);
  refusedLinks_.erase(bookID);
  serverRefusals_.erase(bookID);
  waitingForServer_.erase(bookID);
  waitingForRoom_.erase(bookID);
  noRoomBooks_.erase(bookID);
}

void ChapterDownloads::cancelDownloadBook(const std::shared_ptr<PLBook>& book) {
  setUnfinished(identifierOf(*book), false);
  forgetBook(identifierOf(*book));
  auto manager = owner_.fileManager();
  for (const auto& chapter : book->chapters()) {
    if (manager->isChapterDownloading(*chapter)) manager->cancelChapterDownload(chapter);
  }
}

bool ChapterDownloads::isBookDownloading(const std::shared_ptr<PLBook>& book) {
  auto manager = owner_.fileManager();
  for (const auto& chapter : book->chapters()) {
    if (manager->isChapterDownloading(*chapter)) return true;
  }
  return false;
}

void ChapterDownloads::chapterDownloadEnded(const std::shared_ptr<PLChapter>& chapter, DownloadEnd end, long status,
                                            const std::string& why) {
  assertMainThread(__func__);
  auto book = chapter->book();
  if (!book) return;
  const std::int64_t id = identifierOf(*book);
  switch (end) {
    case DownloadEnd::placed:
      retryInterval_ = 0;  // the chapter host answers: a later wait starts with the shortest interval
      break;
    case DownloadEnd::cancelled:
      break;
    case DownloadEnd::failed:
      failedBooks_.insert(id);
      notTriedAgain_.insert(id);
      break;
    case DownloadEnd::interrupted:
      failedBooks_.insert(id);
      // Once the server refused a chapter, nothing of the book is taken up again.
      if (!serverRefusals_.contains(id)) {
        waitingForServer_[id].insert(chapter->link().value_or(""));
        anyWaiting_ = true;
        scheduleRetry(owner_.fileManager()->takeAskedWait(chapter->link().value_or("")).value_or(0));
      }
      break;
    case DownloadEnd::noRoom:
      failedBooks_.insert(id);
      noRoomBooks_.insert(id);
      if (!serverRefusals_.contains(id)) {
        waitingForRoom_[id].insert(chapter->link().value_or(""));
        scheduleRoomCheck();
      }
      break;
    case DownloadEnd::refused:
    case DownloadEnd::givenUp: {
      // Asking again by itself would bring the same answer: the listener hears why, and what to do.
      failedBooks_.insert(id);
      const std::string reason =
          end == DownloadEnd::refused ? refusalReason(*chapter, status) : givenUpReason(*chapter, why);
      logLine(__func__, __LINE__, kRefusedForGood, chapter->chapterNumber(), reason, static_cast<long long>(id));
      serverRefusals_.try_emplace(id, reason);
      waitingForServer_.erase(id);
      waitingForRoom_.erase(id);
      setUnfinished(id, false);
      break;
    }
  }
  if (isBookDownloading(book)) return;  // told once, when the book's last running chapter has ended
  bookSettled(book);
}

void ChapterDownloads::serverAnswered() {
  if (!anyWaiting_.load()) return;
  platform::DispatchQueue::main()->async([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock()) takeUpWaiting();
  });
}

void ChapterDownloads::scheduleRetry(double askedWait) {
  if (retryScheduled_) return;
  retryScheduled_ = true;
  retryInterval_ = retryInterval_ == 0 ? kFirstRetrySeconds : std::min(retryInterval_ * 2, kLongestRetrySeconds);
  retryInterval_ = std::max(retryInterval_, std::min(askedWait, kLongestRetrySeconds));
  platform::DispatchQueue::main()->after(retryInterval_, [this, alive = std::weak_ptr<int>(alive_), due = ++retryDue_] {
    if (!alive.lock() || due != retryDue_) return;
    // Asking for the chapters again is the check of their host: what fails again waits for the next.
    takeUpWaiting();
  });
}

void ChapterDownloads::scheduleRoomCheck() {
  if (roomCheckScheduled_) return;
  roomCheckScheduled_ = true;
  platform::DispatchQueue::main()->after(kRoomCheckSeconds, [this, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.lock()) return;
    roomCheckScheduled_ = false;
    checkRoom();
  });
}

void ChapterDownloads::checkRoom() {
  assertMainThread(__func__);
  auto manager = owner_.fileManager();
  bool any = false;
  for (auto book = waitingForRoom_.begin(); book != waitingForRoom_.end();) {
    auto& links = book->second;
    bool moved = false;
    for (auto link = links.begin(); link != links.end();) {
      if (manager->hasRoomForChapter(*link)) {
        waitingForServer_[book->first].insert(*link);
        link = links.erase(link);
        moved = true;
      } else {
        ++link;
      }
    }
    if (moved) logLine(__func__, __LINE__, kRoomAgain, static_cast<long long>(book->first));
    any = any || moved;
    book = links.empty() ? waitingForRoom_.erase(book) : std::next(book);
  }
  if (!waitingForRoom_.empty()) scheduleRoomCheck();
  if (any) takeUpWaiting();
}

void ChapterDownloads::takeUpWaiting() {
  assertMainThread(__func__);
  // Any retry still due is stale: what fails now schedules its own.
  ++retryDue_;
  retryScheduled_ = false;
  anyWaiting_ = false;
  const auto waiting = std::exchange(waitingForServer_, {});
  if (waiting.empty()) return;
  logLine(__func__, __LINE__, kRetryingChapters);
  const std::vector<std::int64_t> unfinished = unfinishedBooks();
  auto manager = owner_.fileManager();
  for (const auto& [id, links] : waiting) {
    auto book = bookWithID(id);
    if (!book) continue;
    if (std::find(unfinished.begin(), unfinished.end(), id) != unfinished.end()) {
      startBook(book, true);
      continue;
    }
    // Chapters asked for one by one: only those go again (a failure the listener has not heard of yet is
    // still theirs to hear).
    if (!failedBooks_.contains(id)) takenUpBySelf_.insert(id);
    for (const auto& chapter : book->chapters()) {
      if (!links.contains(chapter->link().value_or("")) || manager->isChapterDownloaded(*chapter)) continue;
      if (!manager->isChapterDownloading(*chapter)) manager->queueChapterDownload(chapter);
    }
  }
}

std::shared_ptr<PLBook> ChapterDownloads::bookWithID(std::int64_t bookID) {
  auto found = mainContext_->executeFetchRequest(
      platform::FetchRequest(PLBook::kEntityName, platform::Predicate::equal(PLBook::Key::bookID, bookID)));
  for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
    if (auto book = std::dynamic_pointer_cast<PLBook>(object)) return book;
  }
  return nullptr;
}

void ChapterDownloads::bookSettled(const std::shared_ptr<PLBook>& book) {
  const std::int64_t id = identifierOf(*book);
  auto manager = owner_.fileManager();
  const auto refused = refusedLinks_.find(id);
  bool complete = true;
  bool nothingToFetch = true;
  std::int64_t unfetchable = 0, fetchable = 0;
  for (const auto& each : book->chapters()) {
    if (manager->isChapterDownloaded(*each)) continue;
    complete = false;
    const bool cannotBeAsked = refused != refusedLinks_.end() && refused->second.contains(each->link().value_or(""));
    nothingToFetch = nothingToFetch && cannotBeAsked;
    ++(cannotBeAsked ? unfetchable : fetchable);
  }
  // What cannot be asked for is no reason to take the book up at the next launch.
  if (nothingToFetch) setUnfinished(id, false);
  const auto refusal = serverRefusals_.find(id);
  std::optional<std::string> reason;
  if (refusal != serverRefusals_.end()) {
    reason = refusal->second;
    serverRefusals_.erase(refusal);
  }
  // A book taken up by itself tells only a refusal and a full storage (once a run, unless asked again):
  // the listener heard of the rest when they asked.
  const bool noRoom = noRoomBooks_.erase(id) > 0 && !reason;
  const bool tell = failedBooks_.erase(id) && !complete &&
                    (reason || (noRoom ? toldNoRoom_.insert(id).second : !takenUpBySelf_.contains(id)));
  const bool eachTriedAgain = !notTriedAgain_.erase(id);
  if (!tell) return;
  const std::vector<std::int64_t> unfinished = unfinishedBooks();
  const bool takenUp = std::find(unfinished.begin(), unfinished.end(), id) != unfinished.end();
  // Chapters waiting for the server are asked for again in this run: the whole book when its download is
  // unfinished (what failed otherwise goes again with it), else only those chapters.
  const auto waiting = waitingForServer_.find(id);
  const bool triedAgainNow = !reason && !noRoom && waiting != waitingForServer_.end() && !waiting->second.empty() &&
                             (takenUp || eachTriedAgain);
  platform::Dictionary info{{kPLDownloadFailedTakenUpAtLaunchKey, platform::Value(takenUp)},
                            {kPLDownloadFailedTriedAgainNowKey, platform::Value(triedAgainNow)}};
  if (reason) info.set(kPLDownloadFailedReasonKey, platform::Value(*reason));
  if (noRoom) info.set(kPLDownloadFailedNoRoomKey, platform::Value(true));
  if (unfetchable > 0) {
    info.set(kPLDownloadFailedUnfetchableKey, platform::Value(unfetchable));
    info.set(kPLDownloadFailedFetchableKey, platform::Value(fetchable));
  }
  platform::NotificationCenter::defaultCenter().post(kPLDownloadFailedNotification, book, std::move(info));
}

void ChapterDownloads::downloadsReconciled() {
  assertMainThread(__func__);
  for (const std::int64_t id : unfinishedBooks()) {
    if (askedThisRun_.contains(id)) continue;  // already asked for before the take-up could run
    auto book = bookWithID(id);
    if (!book) {
      setUnfinished(id, false);
      continue;
    }
    logLine(__func__, __LINE__, kResumingBook, static_cast<long long>(id));
    startBook(book, true);
  }
}

std::vector<std::int64_t> ChapterDownloads::unfinishedBooks() const {
  const platform::Value info =
      platform::UserDefaults::standardUserDefaults()->objectForKey(FileManager::kDownloadsSettingsKey);
  std::vector<std::int64_t> ids;
  if (!info.isDictionary()) return ids;
  const platform::Value& stored = info[kUnfinishedBooksKey];
  for (const auto& id : stored.isArray() ? stored.asArray() : platform::Array{}) {
    if (isIdentifier(id)) ids.push_back(id.longLongValue());
  }
  return ids;
}

void ChapterDownloads::setUnfinished(std::int64_t bookID, bool unfinished) {
  std::vector<std::int64_t> ids = unfinishedBooks();
  const auto found = std::find(ids.begin(), ids.end(), bookID);
  if ((found != ids.end()) == unfinished) return;
  if (unfinished) {
    ids.push_back(bookID);
  } else {
    ids.erase(found);
  }
  // Whatever else the key holds stays; a value the unfinished books cannot be written into is set aside
  // whole first, never overwritten.
  auto defaults = platform::UserDefaults::standardUserDefaults();
  const platform::Value stored = defaults->objectForKey(FileManager::kDownloadsSettingsKey);
  if (!isReadableDownloadsInfo(stored)) {
    platform::Value aside = defaults->objectForKey(kDownloadsSettingsSetAsideKey);
    platform::Array kept = aside.isArray() ? aside.asArray() : platform::Array{};
    if (!aside.isNil() && !aside.isArray()) kept.push_back(aside);
    kept.push_back(stored);
    defaults->setObject(platform::Value(std::move(kept)), kDownloadsSettingsSetAsideKey);
    logLine(__func__, __LINE__, kDownloadsSettingsSetAside, FileManager::kDownloadsSettingsKey,
            kDownloadsSettingsSetAsideKey, stored);
  }
  platform::Dictionary info = stored.isDictionary() ? stored.asDictionary() : platform::Dictionary{};
  platform::Array array;
  for (const std::int64_t id : ids) array.emplace_back(id);
  info.set(kUnfinishedBooksKey, platform::Value(std::move(array)));
  defaults->setObject(platform::Value(std::move(info)), FileManager::kDownloadsSettingsKey);
  defaults->synchronize();
}

void ChapterDownloads::deleteDownloadsForBook(const std::shared_ptr<PLBook>& book) {
  setUnfinished(identifierOf(*book), false);
  forgetBook(identifierOf(*book));
  for (const auto& chapter : book->chapters()) {
    if (auto path = chapter_files::pathForChapter(*chapter)) platform::files::removeItem(*path);
  }
  platform::files::removeItem(chapter_files::bookDirectory(identifierOf(*book)));
  book->setDownloadStatus(std::nullopt);
  owner_.saveData();
}

void ChapterDownloads::clearAccessTimeForBook(const std::shared_ptr<PLBook>& book) {
  book->setLastAccessMillis(platform::Value());
  owner_.saveData();
}

std::optional<std::string> ChapterDownloads::fileForChapter(const std::shared_ptr<PLChapter>& chapter) const {
  auto path = chapter_files::pathForChapter(*chapter);
  if (!path || !platform::files::exists(*path)) return std::nullopt;
  return path;
}

void ChapterDownloads::downloadChapter(const std::shared_ptr<PLChapter>& chapter) {
  auto book = chapter->book();
  // The listener asks: what happens to it is told.
  if (book) {
    takenUpBySelf_.erase(identifierOf(*book));
    toldNoRoom_.erase(identifierOf(*book));
    auto waiting = waitingForServer_.find(identifierOf(*book));
    if (waiting != waitingForServer_.end()) waiting->second.erase(chapter->link().value_or(""));
    auto room = waitingForRoom_.find(identifierOf(*book));
    if (room != waitingForRoom_.end()) room->second.erase(chapter->link().value_or(""));
  }
  if (owner_.fileManager()->queueChapterDownload(chapter)) return;
  // A link that cannot be asked for fails the chapter at once, told as a failed transfer is.
  if (!book) return;
  const std::int64_t id = identifierOf(*book);
  refusedLinks_[id].insert(chapter->link().value_or(""));
  failedBooks_.insert(id);
  notTriedAgain_.insert(id);
  if (!isBookDownloading(book)) bookSettled(book);
}

void ChapterDownloads::cancelChapterDownload(const std::shared_ptr<PLChapter>& chapter) {
  owner_.fileManager()->cancelChapterDownload(chapter);
}

void ChapterDownloads::deleteChapter(const std::shared_ptr<PLChapter>& chapter) { owner_.fileManager()->deleteChapter(chapter); }

bool ChapterDownloads::isChapterDownloaded(const std::shared_ptr<PLChapter>& chapter) {
  return owner_.fileManager()->isChapterDownloaded(*chapter);
}

bool ChapterDownloads::isChapterDownloading(const std::shared_ptr<PLChapter>& chapter) {
  return owner_.fileManager()->isChapterDownloading(*chapter);
}

bool ChapterDownloads::canDownloadChapter(const std::shared_ptr<PLChapter>& chapter) {
  auto manager = owner_.fileManager();
  return !manager->isChapterDownloaded(*chapter) && manager->canAskForChapter(*chapter);
}

bool ChapterDownloads::canDownloadBook(const std::shared_ptr<PLBook>& book) {
  const auto chapters = book->chapters();
  return std::any_of(chapters.begin(), chapters.end(), [this](const auto& chapter) { return canDownloadChapter(chapter); });
}

float ChapterDownloads::chapterProgress(const std::shared_ptr<PLChapter>& chapter) {
  return static_cast<float>(owner_.fileManager()->chapterDownloadProgress(*chapter));
}

std::shared_ptr<PLChapter> ChapterDownloads::chapterForLink(const std::string& link) {
  assertMainThread(__func__);
  auto found = mainContext_->executeFetchRequest(
      platform::FetchRequest(PLChapter::kEntityName, platform::Predicate::equal(PLChapter::Key::link, link)));
  if (!found) return nullptr;
  for (const auto& object : *found) {
    auto chapter = std::dynamic_pointer_cast<PLChapter>(object);
    if (chapter && chapter->book()) return chapter;
  }
  return nullptr;
}

}  // namespace app
