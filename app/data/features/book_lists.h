// Book lists: the listener's own lists, made on the device with a fresh key and posted to the server
// whenever they are saved; public lists of other listeners, searched page by page; a list by its key,
// from the store or else from the server; and list likes.
//
// Every save of an own list is a pending change of it (pending_changes.h): posted as the list is when it
// goes, one post at a time per list, again until the server has taken the newest change, and not
// overwritten by an import meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "app/data/records/pending_changes.h"
#include "platform/foundation/thread_annotations.h"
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
  BookLists(DataStore& store, const CatalogueCalls& calls, const DisplayNameSource& owner,
            std::shared_ptr<PendingChanges> pending);

  // A random (version 4) UUID in its 36-character upper-case text form: a key no list has yet.
  static std::string newKey();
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

  // A new pending change of the list (saved unless the listener is changing it meanwhile), handed to
  // the pending changes, which post the list message ("postlist"). Returns at once.
  void sendBookList(const std::shared_ptr<PLBookList>& list);
  // Marks the list's change pending within the save that writes it. Main context's queue.
  void bookListWillSave(const std::shared_ptr<PLBookList>& list);
  // A change of the list the server refused for good; the device then shows what the server holds. A
  // list deleted on the server (410) or another user's there (403) is deleted here too. Answers
  // whether the server's copy must be asked for (any other refusal: `restoreServerCopy`). Main
  // context's queue.
  [[nodiscard]] bool listRefused(const std::string& key, int status);
  // Asks the server for its copy of the list ("getlistdetails") and stores it as the server's; a list
  // the server does not know (404) is deleted here. Blocks; not on the main thread. False when the
  // server gave no answer to go by (unreachable, busy): the list is as it was.
  [[nodiscard]] bool restoreServerCopy(const std::string& key);
  // The pending changes' upload of a list (key: the list's key): the list message as the list is now.
  // On the main context's queue; null when the list is gone.
  PendingChanges::Upload listUpload(const std::string& key);
  // The name the server knows the list by, while a change of it is waiting or being sent: the name it
  // had before the first change the server has not taken (a change keeps it as its value). None when
  // not known. Main context's queue.
  std::optional<std::string> nameOnServer(const std::string& key) const;

 private:
  // The list is deleted here as the server's word. Main context's queue.
  void dropRefusedList(const std::string& key);
  // What a new change of the list records: the name the server knows, as a waiting change already
  // says, else as the store holds it before this save.
  platform::Value knownName(const std::string& key) const;

  DataStore& store_;
  const CatalogueCalls& calls_;
  const DisplayNameSource& owner_;
  std::shared_ptr<PendingChanges> pending_;
  // Lists whose change a save has just marked pending; its didSave sends them without marking again.
  platform::Mutex markedMutex_;
  std::set<std::string> markedBySave_ PL_GUARDED_BY(markedMutex_);
  // Per list key, the name the server knew it by when its upload was last prepared. Main context's
  // queue only.
  std::map<std::string, std::string> namesOnServer_;
};

}  // namespace app
