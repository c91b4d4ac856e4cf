// The listener's bookmarks of a book. Every change sends the book's history with its bookmarks to the
// server, so the server's copy follows; the change marks the book (`bookmarksPendingUpload`, saved with
// it) until an upload of those bookmarks is taken, so one the server missed goes with a later sync.
#pragma once

#include <memory>

namespace app {

class DataStore;
class PLBook;
class PLBookmark;

// Where a book's history goes up (the listening history).
class BookHistorySender {
 public:
  virtual ~BookHistorySender() = default;
  // Posts the book's history, bookmarks included; called on a global queue.
  virtual void sendHistoryForBook(const std::shared_ptr<PLBook>& book) = 0;
};

class Bookmarks {
 public:
  // `store` must outlive the bookmarks; the sender is kept while a send is on its way.
  Bookmarks(DataStore& store, std::shared_ptr<BookHistorySender> history);

  // A new bookmark in the main context, not yet saved. Main thread only (stops the process elsewhere).
  std::shared_ptr<PLBookmark> newBookmark();
  // Marks the bookmark's book as having bookmarks to send, saves, then sends the book's history.
  void updateBookmark(const std::shared_ptr<PLBookmark>& bookmark);
  // Deletes the bookmark, marks its book as for an update, saves at once, then sends its book's history.
  void deleteBookmark(const std::shared_ptr<PLBookmark>& bookmark);

 private:
  void sendHistory(std::shared_ptr<PLBook> book) const;

  DataStore& store_;
  std::shared_ptr<BookHistorySender> history_;
};

}  // namespace app
