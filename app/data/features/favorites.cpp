/*
 * Keeps favourites as records of the main context, each found again by a token taken from the
 * object it marks, and carries the stars of books to the server. starBook changes the device's
 * record first and notes a pending change, then a serial queue sends that change in the
 * background. changeUpload builds the call that delivers such a change, and changeRefused turns
 * the record back when the server will not have it. The methods that write assert the main thread,
 * while the lookups go through the context's performAndWait.
 */
#include "app/data/features/favorites.h"

#include <utility>

#include "app/data/wire/catalogue_endpoints.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/data/records/data_store.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/person.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_genre.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"

namespace app {

namespace {

constexpr const char* kIllegalStateException = "IllegalStateException";
constexpr const char* kUnknownFavoriteType = "Unknown favorite type %d";

// The token and name of an object of a favourite type.
struct Marked {
  std::optional<std::string> token;
  std::optional<std::string> name;
};

// The type chooses the cast, and the cast decides the result: an object of another class than its
// type calls for gives neither token nor name, while an unknown type raises. Book 42 gives the
// token "42" with its title as the name; a person's name serves as both.
Marked marked(const std::shared_ptr<platform::Object>& object, int type) {
  switch (type) {
    case PLFavorite::kTypeBook:
      if (auto book = std::dynamic_pointer_cast<PLBook>(object)) {
        return {std::to_string(book->bookID()), book->title()};
      }
      return {};
    case PLFavorite::kTypeAuthor:
    case PLFavorite::kTypeReader:
      if (auto person = std::dynamic_pointer_cast<Person>(object)) return {person->name(), person->name()};
      return {};
    case PLFavorite::kTypeGenre:
      if (auto genre = std::dynamic_pointer_cast<PLGenre>(object)) return {genre->systemName(), genre->uiName()};
      return {};
    case PLFavorite::kTypeBookList:
      if (auto list = std::dynamic_pointer_cast<PLBookList>(object)) return {list->key(), list->name()};
      return {};
    default:
      platform::raise(kIllegalStateException, kUnknownFavoriteType, type);
  }
}

platform::Value tokenValue(const std::optional<std::string>& token) {
  return token ? platform::Value(*token) : platform::Value();
}

}  // namespace

Favorites::Favorites(DataStore& store, std::shared_ptr<const CatalogueCalls> calls,
                     std::shared_ptr<PendingChanges> pending)
    : store_(store),
      calls_(std::move(calls)),
      pending_(std::move(pending)),
      messages_(platform::DispatchQueue::serial("favourites' server messages")) {}

std::optional<std::string> Favorites::tokenForObject(const std::shared_ptr<platform::Object>& object, int type) {
  return marked(object, type).token;
}

std::optional<std::string> Favorites::nameForObject(const std::shared_ptr<platform::Object>& object, int type) {
  return marked(object, type).name;
}

std::shared_ptr<PLFavorite> Favorites::fetchFavoriteForObject(const std::shared_ptr<platform::Object>& object,
                                                              int type) const {
  auto& context = *store_.managedObjectContext();
  // The object may be a record of the main context: it is read there too.
  return context.performAndWait([&]() -> std::shared_ptr<PLFavorite> {
    // The token is computed inside the block because it may read a managed record. The lookup
    // matches on the token alone; the type only decides how the token is made.
    auto found = context.executeFetchRequest(platform::FetchRequest(
        PLFavorite::kEntityName, platform::Predicate::equal(PLFavorite::Key::token, tokenValue(tokenForObject(object, type)))));
    // A failed fetch and one without matches both come back as null.
    if (!found || found->empty()) return nullptr;
    return std::dynamic_pointer_cast<PLFavorite>(found->front());
  });
}

std::shared_ptr<PLFavorite> Favorites::createFavoriteForObject(const std::shared_ptr<platform::Object>& object,
                                                               int type) {
  assertMainThread(__func__);
  // Read before the insert, so that an unknown type raises while the context holds no half-filled
  // record.
  const Marked what = marked(object, type);
  auto favorite = store_.managedObjectContext()->insertNewObject<PLFavorite>(PLFavorite::kEntityName);
  favorite->setType(type);
  favorite->setToken(what.token);
  favorite->setName(what.name);
  favorite->setLastAccess(platform::Date{platform::Clock::current()->now()});
  // Decided by the object's class, not by the type: only people carry a gender and an image, and
  // other favourites leave both unset.
  if (auto person = std::dynamic_pointer_cast<Person>(object)) {
    favorite->setGender(person->genderIntValue());
    favorite->setImageUrl(person->imageUrl());
  }
  store_.saveData();
  return favorite;
}

void Favorites::updateFavorite(const std::shared_ptr<PLFavorite>& favorite) {
  assertMainThread(__func__);
  favorite->setLastAccess(platform::Date{platform::Clock::current()->now()});
  store_.saveData();
}

std::vector<std::shared_ptr<PLFavorite>> Favorites::getFavorites() const {
  auto& context = *store_.managedObjectContext();
  return context.performAndWait([&] {
    std::vector<std::shared_ptr<PLFavorite>> favorites;
    auto found = context.executeFetchRequest(platform::FetchRequest(PLFavorite::kEntityName));
    // A fetch that failed counts as an empty list.
    for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
      favorites.push_back(std::dynamic_pointer_cast<PLFavorite>(object));
    }
    return favorites;
  });
}

// A toggle: whether a record exists now is the only state consulted. Without one the book becomes
// starred and a record is made; with one it is unstarred and the record goes.
void Favorites::starBook(const std::shared_ptr<PLBook>& book) {
  assertMainThread(__func__);
  auto favorite = fetchFavoriteForObject(book, PLFavorite::kTypeBook);
  const bool starred = !favorite;
  // Kept with the favourite's own save: until the server takes it, the change is the device's.
  const std::string token = std::to_string(book->bookID());
  // The generation travels with the message below, so send gets the number of this very change
  // even when the book is toggled again before the queue reaches it.
  const std::int64_t generation = pending_->record(PendingKind::favorite, token, starred);
  if (favorite) {
    store_.deleteObject(favorite);
  } else {
    createFavoriteForObject(book, PLFavorite::kTypeBook);
  }
  // Needed for the deletion, which nothing has saved yet; createFavoriteForObject saves by itself.
  store_.saveData();
  if (auto dataSource = PLContentDataSourceInterface::shared()) {
    dataSource->invalidateCategoryIfNeeded(PLContentCategoryFavorites);
  }
  // "like" before the star it goes with; the change itself goes as the listener made it, in turn with
  // the book's others (a star, then the unstar that followed it).
  // The user that made it: its "like" is built for no other.
  const std::int64_t owner = pending_->ownerOf(PendingKind::favorite, token);
  // Runs off this call, so it captures copies and shared pointers only: neither this object nor
  // the book's record, which belongs to the main context, is touched from the queue.
  messages_->async([calls = calls_, pending = pending_, starred, token, generation, owner] {
    if (starred) {
      // The scope closes with this block, so it covers "like" but not the send after it. The
      // answer to "like" is not looked at.
      PendingChanges::OwnerScope scope(owner);
      calls->get(endpoints::like.name, {{std::string(endpoints::like.ownItems[0]), token}});
    }
    pending->send(PendingKind::favorite, token, generation, starred);
  });
}

// Here starred is the state the server refused, so the record must end up the opposite. A refused
// star (true) with a record present deletes it; a refused unstar (false) with none creates it
// again. When the two differ, the listener's record already agrees with the server and nothing is
// written.
void Favorites::changeRefused(const std::shared_ptr<PLBook>& book, bool starred) {
  assertMainThread(__func__);
  auto favorite = fetchFavoriteForObject(book, PLFavorite::kTypeBook);
  // Already as the server holds it.
  if (starred != static_cast<bool>(favorite)) return;
  // Written as the server's: no new change of it.
  if (favorite) {
    store_.deleteObject(favorite);
    store_.saveData();
  } else {
    createFavoriteForObject(book, PLFavorite::kTypeBook);
  }
  if (auto dataSource = PLContentDataSourceInterface::shared()) {
    dataSource->invalidateCategoryIfNeeded(PLContentCategoryFavorites);
  }
}

PendingChanges::Upload Favorites::changeUpload(std::shared_ptr<const CatalogueCalls> calls, const std::string& token,
                                               const platform::Value& starred) {
  // Everything is captured by value, so the upload can run long after this call returns. done
  // receives the result of sendChange before the upload itself returns.
  return [calls = std::move(calls), token, starred = starred.boolValue()](PendingChanges::Done done) {
    const CatalogueEndpoint& endpoint = starred ? endpoints::star : endpoints::unstar;
    done(calls->sendChange(endpoint.name, {{std::string(endpoint.ownItems[0]), token}}));
  };
}

}  // namespace app
