#include "app/data/features/chapter_downloads.h"

#include <utility>

#include "app/data/features/chapter_files.h"
#include "app/data/records/crash_log.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "platform/coredata/context.h"
#include "platform/system/files.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kErrorCreatingDirectory = "Error creating directory %@: %@";

std::int64_t identifierOf(const PLBook& book) { return book.bookID(); }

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

void ChapterDownloads::downloadBook(const std::shared_ptr<PLBook>& book) {
  const std::string folder = chapter_files::bookDirectory(identifierOf(*book));
  platform::Error error;
  if (!platform::files::createDirectory(folder, false, &error)) {
    logLine(__func__, __LINE__, kErrorCreatingDirectory, folder, error);
  }
  auto manager = owner_.fileManager();
  std::int64_t waiting = 0;
  for (const auto& chapter : book->chapters()) {
    if (manager->isChapterDownloaded(*chapter)) continue;
    if (manager->isChapterDownloading(*chapter) || manager->queueChapterDownload(chapter)) ++waiting;
  }
  counters_.setCount(identifierOf(*book), waiting);
}

void ChapterDownloads::cancelDownloadBook(const std::shared_ptr<PLBook>& book) {
  auto manager = owner_.fileManager();
  for (const auto& chapter : book->chapters()) {
    if (manager->isChapterDownloading(*chapter)) manager->cancelChapterDownload(chapter);
  }
}

void ChapterDownloads::deleteDownloadsForBook(const std::shared_ptr<PLBook>& book) {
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
  owner_.fileManager()->queueChapterDownload(chapter);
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
