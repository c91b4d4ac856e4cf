/*
 * Walks a table that pairs a defaults key with a migration step and runs each step whose key is
 * still empty. A step fetches its records through the store's context, changes them and reports
 * success; only then is the date written under its key, which keeps it from running again. A
 * failed fetch or save is logged under the step's own name and leaves the key empty, while the
 * loop goes on to the later steps.
 */
#include "app/data/features/store_migrations.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/data/records/crash_log.h"
#include "app/data/records/data_store.h"
#include "app/data/features/favorites.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_favorite.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kErrorFetchingOrphans = "Error fetching orphan chapters: %@\n%@";
constexpr const char* kErrorFetchingBooks = "Error fetching books: %@\n%@";
constexpr const char* kErrorSavingContext = "Error saving context: %@\n%@";

// No value means the fetch failed; an empty vector means that nothing matched, which the steps
// treat as success. The cast is unchecked and relies on `T::kEntityName` yielding records of class
// T.
template <class T>
std::optional<std::vector<std::shared_ptr<T>>> fetch(platform::ManagedObjectContext& context,
                                                     std::optional<platform::Predicate> predicate,
                                                     platform::Error* error) {
  auto found = context.executeFetchRequest(platform::FetchRequest(T::kEntityName, std::move(predicate)), error);
  if (!found) return std::nullopt;
  std::vector<std::shared_ptr<T>> records;
  for (auto& record : *found) records.push_back(std::static_pointer_cast<T>(record));
  return records;
}

// Each format passed here must hold two %@ places: the error's description first, then its user
// info.
void logError(const char* format, const char* function, int line, const platform::Error& error) {
  logLine(function, line, format, error.localizedDescription(), platform::Value(error.userInfo));
}

// Every book; nothing after logging the failure under the calling step's name and line.
std::optional<std::vector<std::shared_ptr<PLBook>>> allBooks(platform::ManagedObjectContext& context,
                                                             const char* function, int line) {
  platform::Error error;
  auto books = fetch<PLBook>(context, std::nullopt, &error);
  if (!books) logError(kErrorFetchingBooks, function, line, error);
  return books;
}

// The step passes its own name and line, so the log points at the step and not at this helper.
bool saveLogged(platform::ManagedObjectContext& context, const char* function, int line) {
  platform::Error error;
  if (context.save(&error)) return true;
  logError(kErrorSavingContext, function, line, error);
  return false;
}

}  // namespace

StoreMigrations::StoreMigrations(DataStore& store, std::shared_ptr<platform::UserDefaults> defaults,
                                 Favorites& favorites)
    : store_(store), defaults_(std::move(defaults)), favorites_(favorites) {}

void StoreMigrations::runMigrations() {
  const std::pair<const char*, bool (StoreMigrations::*)()> steps[] = {
      {kChapterNumbersKey, &StoreMigrations::addChapterNumbers},
      {kDownloadDataKey, &StoreMigrations::addDownloadData},
      {kFavoritesKey, &StoreMigrations::addFavorites},
  };
  for (const auto& [key, step] : steps) {
    // The key is tested first, so a finished step is never called again.
    if (!defaults_->objectForKey(key).isNil() || !(this->*step)()) continue;
    defaults_->setObject(platform::Date{platform::Clock::current()->now()}, key);
    // Done after each step, so the date of a finished one does not wait for those after it.
    defaults_->synchronize();
  }
}

bool StoreMigrations::addChapterNumbers() {
  assertMainThread(__func__);
  auto& context = *store_.managedObjectContext();
  platform::Error error;
  auto orphans = fetch<PLChapter>(context, platform::Predicate::isNil(PLChapter::Key::book), &error);
  if (!orphans) {
    logError(kErrorFetchingOrphans, __func__, __LINE__, error);
    return false;
  }
  // These deletions and the numbers set below share the one save at the end.
  for (const auto& chapter : *orphans) context.deleteObject(chapter);
  auto books = allBooks(context, __func__, __LINE__);
  if (!books) return false;
  for (const auto& book : *books) {
    // Restarts for each book: three chapters get 0, 1 and 2, and the next book begins at 0 again,
    // whatever they held before.
    std::int64_t index = 0;
    for (const auto& chapter : book->chapters()) chapter->setChapterId(index++);
  }
  return saveLogged(context, __func__, __LINE__);
}

bool StoreMigrations::addDownloadData() {
  assertMainThread(__func__);
  auto& context = *store_.managedObjectContext();
  auto books = allBooks(context, __func__, __LINE__);
  if (!books) return false;
  // One save covers all the books, so if it fails the next attempt goes over every book again.
  for (const auto& book : *books) book->updateDownloadStatus();
  return saveLogged(context, __func__, __LINE__);
}

bool StoreMigrations::addFavorites() {
  assertMainThread(__func__);
  auto books = allBooks(*store_.managedObjectContext(), __func__, __LINE__);
  // Only a failed fetch makes this step run again.
  if (!books) return false;
  for (const auto& book : *books) {
    if (book->starred()) favorites_.createFavoriteForObject(book, PLFavorite::kTypeBook);
  }
  return true;
}

}  // namespace app
