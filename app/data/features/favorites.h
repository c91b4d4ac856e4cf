// The listener's favourites: books, authors, genres, readers and book lists, each a stored "Favorite"
// keyed by a token taken from the marked object (whatever its type, one token is one favourite), with
// a display name and the time it was last used. Starring a book creates or removes its favourite and
// tells the server. A book's favourite change is a pending change (pending_changes.h): kept in the store
// with its generation and sent, one at a time per book, until the server has taken the newest; "like"
// goes once, with the listener's starring, and is never sent again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/records/pending_changes.h"
#include "app/data/wire/catalogue_calls.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"
#include "platform/net/url.h"

namespace platform {
class ManagedObjectContext;
}  // namespace platform

namespace app {

class DataStore;
class PLBook;
class PLFavorite;

class Favorites {
 public:
  // `store` must outlive the favourites. The server messages go through `calls` on a global queue; the
  // favourites keep it while a message is on its way.
  Favorites(DataStore& store, std::shared_ptr<const CatalogueCalls> calls, std::shared_ptr<PendingChanges> pending);

  // By type: 1 book (identifier in decimal, title), 2 author (name, name), 3 genre (system name, display
  // name), 4 reader (name, name), 5 book list (key, name). Any other type raises "IllegalStateException".
  static std::optional<std::string> tokenForObject(const std::shared_ptr<platform::Object>& object, int type);
  static std::optional<std::string> nameForObject(const std::shared_ptr<platform::Object>& object, int type);

  // The first favourite with the object's token, of any type; from any thread.
  std::shared_ptr<PLFavorite> fetchFavoriteForObject(const std::shared_ptr<platform::Object>& object, int type) const;
  // A new favourite used now (a person's gender and picture too), saved. Main thread.
  std::shared_ptr<PLFavorite> createFavoriteForObject(const std::shared_ptr<platform::Object>& object, int type);
  // Marks the favourite used now and saves. Main thread.
  void updateFavorite(const std::shared_ptr<PLFavorite>& favorite);
  // Every favourite, in store order; from any thread.
  std::vector<std::shared_ptr<PLFavorite>> getFavorites() const;
  // Removes the book's favourite, or creates it, with a new pending change of it; saves; refreshes the
  // car tree's favourites; then, on the favourites' serial queue, sends "like" (when starred) and hands
  // the change ("star" or "unstar") to the pending changes. Main thread.
  void starBook(const std::shared_ptr<PLBook>& book);
  // The server refused the book's star (`starred`) or unstar for good: the book is again as the server
  // holds it; saved, the car tree's favourites refreshed. Main thread.
  void changeRefused(const std::shared_ptr<PLBook>& book, bool starred);
  // The pending changes' upload of a favourite change (key: the token; value: starred).
  static PendingChanges::Upload changeUpload(std::shared_ptr<const CatalogueCalls> calls, const std::string& token,
                                             const platform::Value& starred);

 private:
  DataStore& store_;
  std::shared_ptr<const CatalogueCalls> calls_;
  std::shared_ptr<PendingChanges> pending_;
  std::shared_ptr<platform::DispatchQueue> messages_;
};

}  // namespace app
