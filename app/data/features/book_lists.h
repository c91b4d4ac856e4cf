// Book lists: the listener's own lists, made on the device with a fresh key and posted to the server
// whenever they are saved; public lists of other listeners, searched page by page; a list by its key,
// from the store or else from the server; and list likes.
//
// A change that could not be posted is not lost: the list keeps the stored mark `pendingUpload` until a
// post of it succeeds, is posted again at the next sync, and is not overwritten by an import meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/wire/catalogue_calls.h"

namespace app {

class DataStore;
class PLBookList;

// The listener's display name, sent as the owner of the lists (the account).
class DisplayNameSource {
 public:
  virtual ~DisplayNameSource() = default;
  virtual std::string displayName() const = 0;
};

class BookLists {
 public:
  using Lists = std::vector<std::shared_ptr<PLBookList>>;
  static constexpr std::int64_t kPageSize = 40;

  // `store`, `calls` and `owner` must outlive the lists.
  BookLists(DataStore& store, const CatalogueCalls& calls, const DisplayNameSource& owner);

  // A new list in the main context with a new upper-case UUID key and no books, not yet saved. Main
  // thread.
  std::shared_ptr<PLBookList> newBookList();
  // Public lists whose name holds the text, page n from offset n x 40 ("srchlsts"); nil when the
  // request failed. Blocks the calling thread.
  std::optional<Lists> bookListsForQuery(const std::string& query, std::int64_t page) const;
  // The own lists not deleted, whose name contains the text ignoring case and diacritics (every one
  // for an empty or absent text), in store order; from any thread.
  Lists userBookListsForQuery(const std::optional<std::string>& text) const;
  std::shared_ptr<PLBookList> localBookListForKey(const std::string& key) const;
  // The stored list, or else the server's ("getlistdetails", blocking), imported; null when neither.
  std::shared_ptr<PLBookList> bookListForKey(const std::string& key) const;
  // Tells the server the listener liked the list ("lklst"); blocks, the answer is ignored.
  void logListLike(const PLBookList& list) const;

  // Posts the list message ("postlist") and returns once the post has started; the list is marked
  // pending when the post cannot be built or fails, and unmarked when a post of exactly its current
  // state succeeds.
  void sendBookList(const std::shared_ptr<PLBookList>& list);
  // Posts again every list still marked pending; part of every sync.
  void sendPendingBookLists();

 private:
  DataStore& store_;
  const CatalogueCalls& calls_;
  const DisplayNameSource& owner_;
};

}  // namespace app
