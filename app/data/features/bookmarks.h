// The listener's bookmarks of a book. Every change is a pending change of the book's bookmarks
// (pending_changes.h), saved with the bookmark, so the server's copy follows: the book's history goes
// up with its bookmarks as they are when it is sent, one upload at a time, until the server has taken
// the newest change; a pull meanwhile leaves them as the listener made them.
#pragma once

#include <memory>

namespace app {

class DataStore;
class PLBook;
class PLBookmark;
class PendingChanges;

class Bookmarks {
 public:
  // `store` must outlive the bookmarks.
  Bookmarks(DataStore& store, std::shared_ptr<PendingChanges> pending);

  // A new bookmark in the main context, not yet saved. Main thread only (stops the process elsewhere).
  std::shared_ptr<PLBookmark> newBookmark();
  // Saves the bookmark with a new change of its book's bookmarks, then sends the book's history.
  // Main thread.
  void updateBookmark(const std::shared_ptr<PLBookmark>& bookmark);
  // Deletes the bookmark and saves it at once with a new change of its book's bookmarks, then sends
  // the book's history.
  void deleteBookmark(const std::shared_ptr<PLBookmark>& bookmark);

 private:
  // Records the change of the book's bookmarks, with what it changed. Main context's queue.
  void noteChange(const PLBook& book, const PLBookmark& bookmark, bool removed);

  DataStore& store_;
  std::shared_ptr<PendingChanges> pending_;
};

}  // namespace app
