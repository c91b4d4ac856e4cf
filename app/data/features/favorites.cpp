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
#include "app/data/records/pl_favorite_change.h"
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

// The stored changes of the book with this token (normally one). On the context's queue.
std::vector<std::shared_ptr<PLFavoriteChange>> changesFor(platform::ManagedObjectContext& context,
                                                          const std::string& token) {
  std::vector<std::shared_ptr<PLFavoriteChange>> changes;
  auto found = context.executeFetchRequest(platform::FetchRequest(
      PLFavoriteChange::kEntityName, platform::Predicate::equal(PLFavoriteChange::Key::token, token)));
  for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
    changes.push_back(std::static_pointer_cast<PLFavoriteChange>(object));
  }
  return changes;
}

// On the main context's queue: the server took the change, so it is no longer kept, unless the
// listener changed the favourite again meanwhile (that change is still to be sent).
void forgetChange(std::shared_ptr<platform::ManagedObjectContext> context, std::string token, bool starred) {
  context->perform([context, token = std::move(token), starred] {
    bool forgotten = false;
    for (const auto& change : changesFor(*context, token)) {
      if (change->starred() != starred) continue;
      context->deleteObject(change);
      forgotten = true;
    }
    // A failed save is logged; the change stays kept and is sent once more, which the server takes
    // as it took this one.
    if (forgotten) static_cast<void>(DataStore::save(*context));
  });
}

}  // namespace

Favorites::Favorites(DataStore& store, std::shared_ptr<const CatalogueCalls> calls)
    : store_(store),
      calls_(std::move(calls)),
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
    auto found = context.executeFetchRequest(platform::FetchRequest(
        PLFavorite::kEntityName, platform::Predicate::equal(PLFavorite::Key::token, tokenValue(tokenForObject(object, type)))));
    if (!found || found->empty()) return nullptr;
    return std::dynamic_pointer_cast<PLFavorite>(found->front());
  });
}

std::shared_ptr<PLFavorite> Favorites::createFavoriteForObject(const std::shared_ptr<platform::Object>& object,
                                                               int type) {
  assertMainThread(__func__);
  const Marked what = marked(object, type);
  auto favorite = store_.managedObjectContext()->insertNewObject<PLFavorite>(PLFavorite::kEntityName);
  favorite->setType(type);
  favorite->setToken(what.token);
  favorite->setName(what.name);
  favorite->setLastAccess(platform::Date{platform::Clock::current()->now()});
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
    for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
      favorites.push_back(std::dynamic_pointer_cast<PLFavorite>(object));
    }
    return favorites;
  });
}

void Favorites::starBook(const std::shared_ptr<PLBook>& book) {
  assertMainThread(__func__);
  auto favorite = fetchFavoriteForObject(book, PLFavorite::kTypeBook);
  const bool starred = !favorite;
  // Kept with the favourite's own save: until the server takes it, the change is the device's.
  const std::string token = std::to_string(book->bookID());
  auto& context = *store_.managedObjectContext();
  auto changes = changesFor(context, token);
  if (changes.empty()) {
    auto change = context.insertNewObject<PLFavoriteChange>(PLFavoriteChange::kEntityName);
    change->setToken(token);
    changes.push_back(change);
  }
  for (const auto& change : changes) change->setStarred(starred);
  if (favorite) {
    store_.deleteObject(favorite);
  } else {
    createFavoriteForObject(book, PLFavorite::kTypeBook);
  }
  store_.saveData();
  if (auto dataSource = PLContentDataSourceInterface::shared()) {
    dataSource->invalidateCategoryIfNeeded(PLContentCategoryFavorites);
  }
  // One at a time, in the listener's order, so the server ends with the listener's last change.
  messages_->async([calls = calls_, context = store_.managedObjectContext(), messages = messages_, starred, token] {
    if (starred) calls->get(endpoints::like.name, {{std::string(endpoints::like.ownItems[0]), token}});
    if (!sendChange(*calls, context, token, starred)) return;
    // The server is back: what it missed before goes now too.
    context->perform([calls, context, messages] { sendPending(calls, context, messages); });
  });
}

bool Favorites::sendChange(const CatalogueCalls& calls, const std::shared_ptr<platform::ManagedObjectContext>& context,
                           const std::string& token, bool starred) {
  const CatalogueEndpoint& endpoint = starred ? endpoints::star : endpoints::unstar;
  if (!calls.sendConfirmed(endpoint.name, {{std::string(endpoint.ownItems[0]), token}})) return false;
  forgetChange(context, token, starred);
  return true;
}

void Favorites::sendPendingFavorites() { sendPending(calls_, store_.managedObjectContext(), messages_); }

void Favorites::sendPending(const std::shared_ptr<const CatalogueCalls>& calls,
                            const std::shared_ptr<platform::ManagedObjectContext>& context,
                            const std::shared_ptr<platform::DispatchQueue>& messages) {
  struct Change {
    std::string token;
    bool starred;
  };
  auto pending = context->performAndWait([&] {
    std::vector<Change> changes;
    auto found = context->executeFetchRequest(platform::FetchRequest(PLFavoriteChange::kEntityName));
    for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
      auto change = std::static_pointer_cast<PLFavoriteChange>(object);
      if (auto token = change->token()) changes.push_back({*token, change->starred()});
    }
    return changes;
  });
  if (pending.empty()) return;
  messages->async([calls, context, pending = std::move(pending)] {
    // Each on its own: one the server refuses holds back none of the others.
    for (const auto& change : pending) static_cast<void>(sendChange(*calls, context, change.token, change.starred));
  });
}

}  // namespace app
