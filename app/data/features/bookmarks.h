// The listener's bookmarks of a book. Every change sends the book's history with its bookmarks to the
// server, so the server's copy follows.
#pragma once

#include <functional>
#include <memory>

namespace app {

class DataStore;
class PLBook;
class PLBookmark;

class Bookmarks {
 public:
  // Posts the book's history, bookmarks included; called on a global queue.
  using SendHistory = std::function<void(const std::shared_ptr<PLBook>& book)>;

  // `store` must outlive the bookmarks.
  Bookmarks(DataStore& store, SendHistory sendHistoryForBook);

  // A new bookmark in the main context, not yet saved. Main thread only (stops the process elsewhere).
  std::shared_ptr<PLBookmark> newBookmark();
  // Saves, then sends the bookmark's book's history.
  void updateBookmark(const std::shared_ptr<PLBookmark>& bookmark);
  // Deletes the bookmark and saves at once, then sends its book's history.
  void deleteBookmark(const std::shared_ptr<PLBookmark>& bookmark);

 private:
  void sendHistory(std::shared_ptr<PLBook> book) const;

  DataStore& store_;
  SendHistory sendHistoryForBook_;
};

}  // namespace app
