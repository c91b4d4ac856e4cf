#include "app/data/features/bookmarks.h"

#include <utility>

#include "app/data/records/crash_log.h"
#include "app/data/records/data_store.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_bookmark.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/queue.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kErrorDeletingBookmark = "Error deleting bookmark: %@";

}  // namespace

Bookmarks::Bookmarks(DataStore& store, std::shared_ptr<BookHistorySender> history)
    : store_(store), history_(std::move(history)) {}

std::shared_ptr<PLBookmark> Bookmarks::newBookmark() {
  assertMainThread(__func__);
  return store_.managedObjectContext()->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
}

void Bookmarks::updateBookmark(const std::shared_ptr<PLBookmark>& bookmark) {
  auto book = bookmark->book();
  // Saved with the bookmark: the change is kept for the server until an upload of it is taken.
  if (book) book->setBookmarksPendingUpload(true);
  store_.saveData();
  sendHistory(std::move(book));
}

void Bookmarks::deleteBookmark(const std::shared_ptr<PLBookmark>& bookmark) {
  auto book = bookmark->book();
  auto& context = *store_.managedObjectContext();
  const char* operation = __func__;
  context.performAndWait([&] {
    if (book) book->setBookmarksPendingUpload(true);
    context.deleteObject(bookmark);
    platform::Error error;
    if (!context.save(&error)) {
      logLine(operation, __LINE__, kErrorDeletingBookmark, error);
    }
  });
  sendHistory(std::move(book));
}

void Bookmarks::sendHistory(std::shared_ptr<PLBook> book) const {
  if (!book) return;
  platform::DispatchQueue::global()->async([history = history_, book = std::move(book)] { history->sendHistoryForBook(book); });
}

}  // namespace app
