#include "app/data/features/bookmarks.h"

#include <string>
#include <utility>

#include "app/data/import/pl_parser.h"
#include "app/data/records/crash_log.h"
#include "app/data/records/data_store.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_bookmark.h"
#include "platform/coredata/context.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kErrorDeletingBookmark = "Error deleting bookmark: %@";

}  // namespace

Bookmarks::Bookmarks(DataStore& store, std::shared_ptr<PendingChanges> pending)
    : store_(store), pending_(std::move(pending)) {}

void Bookmarks::noteChange(const PLBook& book, const PLBookmark& bookmark, bool removed) {
  const std::string key = std::to_string(book.bookID());
  // Added to what this device changed since the server last took its bookmarks: what goes is the
  // change, laid over the server's list, not this device's whole list.
  pending_->record(PendingKind::bookmarks, key,
                   PLParser::noteBookmarkChange(pending_->valueOf(PendingKind::bookmarks, key),
                                                platform::Value(PLParser::encodeBookmark(bookmark)), removed));
}

std::shared_ptr<PLBookmark> Bookmarks::newBookmark() {
  assertMainThread(__func__);
  return store_.managedObjectContext()->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
}

void Bookmarks::updateBookmark(const std::shared_ptr<PLBookmark>& bookmark) {
  auto book = bookmark->book();
  auto& context = *store_.managedObjectContext();
  // Saved with the bookmark: the change is kept for the server until an upload of it is taken.
  context.performAndWait([&] {
    if (book) noteChange(*book, *bookmark, false);
  });
  store_.saveData();
  if (book) pending_->send(PendingKind::bookmarks, std::to_string(book->bookID()));
}

void Bookmarks::deleteBookmark(const std::shared_ptr<PLBookmark>& bookmark) {
  auto book = bookmark->book();
  auto& context = *store_.managedObjectContext();
  const char* operation = __func__;
  context.performAndWait([&] {
    if (book) noteChange(*book, *bookmark, true);
    context.deleteObject(bookmark);
    platform::Error error;
    if (!context.save(&error)) {
      logLine(operation, __LINE__, kErrorDeletingBookmark, error);
    }
  });
  if (book) pending_->send(PendingKind::bookmarks, std::to_string(book->bookID()));
}

}  // namespace app
