#include "app/data/features/account_records.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/data/features/account.h"
#include "app/data/features/book_lists.h"
#include "app/data/features/catalogue_queries.h"
#include "app/data/import/answer_numbers.h"
#include "app/data/import/history_places.h"
#include "app/data/import/pl_parser.h"
#include "app/data/records/data_store.h"
#include "app/data/records/fetch_all.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_favorite.h"
#include "platform/coredata/context.h"
#include "platform/coredata/coordinator.h"
#include "platform/defaults/user_defaults.h"

namespace app {

namespace {

// A book's place as a waiting change keeps it: listening time (ms), chapter index, position (s).
platform::Value placeOf(const PLBook& book) {
  return platform::Dictionary{{"time", book.listenTime().doubleValue() * 1000.0},
                              {"chapter", book.currentChapter()},
                              {"position", book.currentPosition()}};
}

// The anonymous user `from`'s listening of the book becomes the account's, none of which the account's
// server holds: added to the account's own listening waiting here, at the place heard here last (the
// anonymous user's, which came after the account left). Noted on the record for the account, so that
// its pull adds it all to its server's and keeps this place where the server's is one this device had
// seen. Done once for each anonymous user: a hand-over done again after a kill finds it noted.
void adoptListening(PLBook& book, std::int64_t from, std::int64_t account, const std::map<std::string, double>& waiting) {
  if (account == 0) return;
  const auto seen = seenPlaceOf(book, account);
  if (seen && seen->adoptedFrom == from) return;
  double held = 0;
  if (auto found = waiting.find(std::to_string(book.bookID())); found != waiting.end()) {
    book.setListenTime((found->second + book.listenTime().doubleValue() * 1000.0) / 1000.0);
    // Of the account's waiting listening, its server holds what it held when the device saw it last.
    held = seen ? std::min(seen->listenedMillis, found->second) : 0;
  }
  noteSeenPlace(book, account, SeenPlace{seen ? seen->place : ServerPlace{0, -1, 0}, held, from});
}

// Without its store (it could not be opened at this launch) nothing of the records can be read or taken
// off: a step that needs them is not done, and stays owed for a launch that has them.
bool storeOpen(platform::ManagedObjectContext& context) { return context.persistentStoreCoordinator()->hasStore(); }

}  // namespace

struct AccountRecords::Snapshot {
  struct Book {
    std::int64_t id = 0;
    std::vector<platform::Value> fields;  // kPlaceFields' values, in order
    platform::Array bookmarks;
  };
  std::int64_t owner = 0;
  std::vector<Book> books;
  std::vector<std::string> favorites;  // the starred books' tokens
  std::vector<std::string> lists;      // the own lists' keys
};

namespace {

// What the records keep of a book's listening, cleared at a set-aside.
constexpr const char* kPlaceFields[] = {PLBook::Key::listenTime, PLBook::Key::listenTimeSynced,
                                        PLBook::Key::currentChapter, PLBook::Key::currentPosition,
                                        PLBook::Key::lastAccessMillis};

}  // namespace

AccountRecords::AccountRecords(std::shared_ptr<platform::ManagedObjectContext> mainContext,
                               std::shared_ptr<PendingChanges> pending, std::shared_ptr<platform::UserDefaults> defaults)
    : context_(std::move(mainContext)), pending_(std::move(pending)), defaults_(std::move(defaults)) {}

bool AccountRecords::setAside(std::int64_t owner) {
  if (owner == 0) return true;
  if (!storeOpen(*context_)) return false;
  std::set<std::string> waitingPlaces;
  for (const auto& change : pending_->changesOf(owner)) {
    if (change.kind == PendingKind::place) waitingPlaces.insert(change.key);
  }
  return context_->performAndWait([&] {
    auto& context = *context_;
    auto taken = std::make_shared<Snapshot>();
    taken->owner = owner;
    // The account's play times, on file before they leave the records: a kill in between finds them
    // still on the records, and the set-aside done again keeps the same.
    platform::Dictionary kept;
    for (const auto& book : fetchAll<PLBook>(context, platform::Predicate::greaterThan(PLBook::Key::lastAccessMillis, 0))) {
      kept.set(std::to_string(book->bookID()), book->lastAccessMillis());
    }
    if (defaults_ && !kept.empty()) {
      platform::Dictionary all = defaults_->dictionaryForKey(kSetAsideAccessKey).value_or(platform::Dictionary{});
      platform::Dictionary mine = all.get(std::to_string(owner)).isDictionary()
                                      ? all.get(std::to_string(owner)).asDictionary()
                                      : platform::Dictionary{};
      for (const auto& [book, millis] : kept) mine.set(book, millis);
      all.set(std::to_string(owner), std::move(mine));
      defaults_->setObject(std::move(all), kSetAsideAccessKey);
      static_cast<void>(defaults_->synchronize());
    }
    for (const auto& book : fetchAll<PLBook>(context)) {
      const std::string key = std::to_string(book->bookID());
      const platform::Value synced = book->value(PLBook::Key::listenTimeSynced);
      // Listening the server has not had yet waits for its account, as it is now.
      if ((synced.isBool() && !synced.boolValue()) || waitingPlaces.count(key) != 0) {
        pending_->recordFor(owner, PendingKind::place, key, placeOf(*book));
      }
      Snapshot::Book was{book->bookID(), {}, {}};
      for (const auto& bookmark : book->bookmarks()) {
        was.bookmarks.emplace_back(PLParser::encodeBookmark(*bookmark));
        context.deleteObject(bookmark);
      }
      bool any = !was.bookmarks.empty();
      for (const char* field : kPlaceFields) {
        was.fields.push_back(book->value(field));
        if (!book->value(field).isNil()) {
          any = true;
          book->setValue(field, platform::Value());
        }
      }
      if (any) taken->books.push_back(std::move(was));
    }
    // The account's stars are the server's (and its waiting ones the ledger's); other favourites are
    // the device's.
    for (const auto& favorite :
         fetchAll<PLFavorite>(context, platform::Predicate::equal(PLFavorite::Key::type, PLFavorite::kTypeBook))) {
      if (auto token = favorite->token()) taken->favorites.push_back(*token);
      context.deleteObject(favorite);
    }
    for (const auto& list : fetchAll<PLBookList>(context, platform::Predicate::equal(PLBookList::Key::isOwned, true))) {
      if (auto key = list->key()) taken->lists.push_back(*key);
      list->setIsOwned(false);
    }
    if (!DataStore::save(context)) {
      // Not in the file, the sign-out did not happen: the records are as they were, and the next save
      // (of anything) does not write the set-aside after all.
      restore(*taken, context);
      return false;
    }
    lastSetAside_ = std::move(taken);
    return true;
  });
}

void AccountRecords::restore(const Snapshot& taken, platform::ManagedObjectContext& context) {
  for (const auto& was : taken.books) {
    auto book = CatalogueQueries::localBookForId(platform::Value(std::to_string(was.id)), context);
    if (!book || book->isDeleted()) continue;
    for (std::size_t i = 0; i < was.fields.size(); ++i) book->setValue(kPlaceFields[i], was.fields[i]);
    PLParser::parseBookmarks(platform::Value(was.bookmarks), book, context);
  }
  for (const auto& token : taken.favorites) {
    auto book = CatalogueQueries::localBookForId(platform::Value(token), context);
    if (book && !book->isDeleted()) PLParser::fetchOrCreateFavoriteForBook(book, context);
  }
  for (const auto& key : taken.lists) {
    for (const auto& list : fetchAll<PLBookList>(context, platform::Predicate::equal(PLBookList::Key::key, key))) {
      list->setIsOwned(true);
      // As it was: neither stamped again nor posted by the save that lays it back.
      list->setServerUpdate(true);
    }
  }
}

bool AccountRecords::undoSetAside(std::int64_t owner) {
  return context_->performAndWait([&] {
    auto taken = std::exchange(lastSetAside_, nullptr);
    if (!taken || taken->owner != owner) return true;
    restore(*taken, *context_);
    return DataStore::save(*context_);
  });
}

bool AccountRecords::bringBack(std::int64_t owner) {
  if (owner == 0) return true;
  if (!storeOpen(*context_)) return false;
  if (!bringBackAccess(owner)) return false;
  const auto changes = pending_->changesOf(owner);
  if (changes.empty()) return true;
  return context_->performAndWait([&] {
    auto& context = *context_;
    for (const auto& change : changes) {
      if (change.kind == PendingKind::displayName) {
        // The account's name waiting for the server is the one the device shows.
        if (defaults_ && change.value.isString()) defaults_->setObject(change.value.stringValue(), Account::kDisplayNameKey);
        continue;
      }
      if (change.kind == PendingKind::list) {
        auto lists = fetchAll<PLBookList>(context, platform::Predicate::equal(PLBookList::Key::key, change.key));
        for (const auto& list : lists) {
          list->setIsOwned(true);
          // Already waiting as it is: neither stamped again nor posted by this save.
          list->setServerUpdate(true);
        }
        continue;
      }
      auto book = CatalogueQueries::localBookForId(platform::Value(change.key), context);
      if (!book || book->isDeleted()) continue;
      if (change.kind == PendingKind::place) {
        const platform::Value& time = change.value["time"];
        // The device's user listened to the book here since: the place with more listening time stays.
        if (!time.isNumber() || time.doubleValue() <= book->listenTime().doubleValue() * 1000.0) continue;
        book->setListenTime(time.doubleValue() / 1000.0);
        book->setCurrentChapter(change.value["chapter"].longLongValue());
        book->setCurrentPosition(change.value["position"].doubleValue());
        book->setListenTimeSynced(false);
      } else if (change.kind == PendingKind::bookmarks && change.value.isDictionary()) {
        platform::Array marks;
        for (const auto& bookmark : book->bookmarks()) marks.emplace_back(PLParser::encodeBookmark(*bookmark));
        PLParser::parseBookmarks(platform::Value(PLParser::overlayBookmarks(platform::Value(std::move(marks)), change.value)),
                                 book, context);
      } else if (change.kind == PendingKind::favorite) {
        if (change.value.boolValue()) {
          PLParser::fetchOrCreateFavoriteForBook(book, context);
        } else {
          for (const auto& favorite :
               fetchAll<PLFavorite>(context, platform::Predicate::equal(PLFavorite::Key::token, change.key))) {
            context.deleteObject(favorite);
          }
        }
      }
    }
    return DataStore::save(context);
  });
}

bool AccountRecords::bringBackAccess(std::int64_t owner) {
  if (!defaults_) return true;
  platform::Dictionary all = defaults_->dictionaryForKey(kSetAsideAccessKey).value_or(platform::Dictionary{});
  const platform::Value mine = all.get(std::to_string(owner));
  if (mine.isNil()) return true;
  const bool saved = context_->performAndWait([&] {
    auto& context = *context_;
    if (mine.isDictionary()) {
      for (const auto& [key, millis] : mine.asDictionary()) {
        auto book = CatalogueQueries::localBookForId(platform::Value(key), context);
        if (!book || book->isDeleted() || !millis.isNumber()) continue;
        // Played here by the device's user since: the later time stays.
        if (book->lastAccessMillis().doubleValue() >= millis.doubleValue()) continue;
        book->setLastAccessMillis(millis);
      }
    }
    return DataStore::save(context);
  });
  // Kept until the file holds them again: laid again by the step done anew, to the same effect.
  if (!saved) return false;
  all.remove(std::to_string(owner));
  if (all.empty()) {
    defaults_->removeObjectForKey(kSetAsideAccessKey);
  } else {
    defaults_->setObject(std::move(all), kSetAsideAccessKey);
  }
  return true;
}

bool AccountRecords::adoptAnonymous(std::int64_t owner, std::int64_t accountOwner) {
  if (owner == 0) return true;
  if (!storeOpen(*context_)) return false;
  // The account's places waiting here since its sign-out: their listening adds to the anonymous user's.
  std::map<std::string, double> waitingMillis;
  for (const auto& change : pending_->changesOf(accountOwner)) {
    if (change.kind == PendingKind::place && change.value["time"].isNumber()) {
      waitingMillis[change.key] = change.value["time"].doubleValue();
    }
  }
  return context_->performAndWait([&] {
    auto& context = *context_;
    for (const auto& book : fetchAll<PLBook>(context)) {
      const std::string key = std::to_string(book->bookID());
      if (!book->bookmarks().empty()) {
        platform::Array marks;
        for (const auto& bookmark : book->bookmarks()) marks.emplace_back(PLParser::encodeBookmark(*bookmark));
        pending_->recordFor(owner, PendingKind::bookmarks, key,
                            platform::Dictionary{{"set", std::move(marks)}, {"removed", platform::Array{}}});
      }
      if (book->listenTime().doubleValue() > 0) {
        adoptListening(*book, owner, accountOwner, waitingMillis);
        pending_->recordFor(owner, PendingKind::place, key, placeOf(*book));
        book->setListenTimeSynced(false);
      }
    }
    for (const auto& favorite :
         fetchAll<PLFavorite>(context, platform::Predicate::equal(PLFavorite::Key::type, PLFavorite::kTypeBook))) {
      if (auto token = favorite->token()) pending_->recordFor(owner, PendingKind::favorite, *token, true);
    }
    // The server keeps a list's key as the user's who first posted it: posted under the account, the
    // anonymous user's key would be refused as another user's. Each own list is made anew under a key
    // of its own, with the same name, books and order, and takes the old one's place here; the old key
    // stays the anonymous user's on the server, and a change of it still waiting finds no list and goes
    // nowhere. None of these copies was posted before the adoption's end is stored, so one made again
    // after a kill replaces its unsent predecessor.
    for (const auto& list : fetchAll<PLBookList>(context, platform::Predicate::equal(PLBookList::Key::isOwned, true))) {
      // One the listener deleted is nothing of the account's: a deletion still waiting would be refused
      // under the account as another user's change, and is not sent.
      if (list->userDeleted()) {
        context.deleteObject(list);
        continue;
      }
      auto copy = context.insertNewObject<PLBookList>(PLBookList::kEntityName);
      const std::string key = BookLists::newKey();
      copy->setKey(key);
      copy->setName(list->name());
      copy->setBookIds(list->bookIds());
      copy->setIsPublic(list->isPublic());
      copy->setFlags(list->flags());
      copy->setVersion(list->version());
      copy->setIsOwned(true);
      copy->setUserDeleted(false);
      // Waiting as it is: neither stamped nor posted by this save, but by the ledger under the account.
      copy->setServerUpdate(true);
      context.deleteObject(list);
      pending_->recordFor(owner, PendingKind::list, key);
    }
    // The name the listener gave while anonymous (a sign-out takes an account's name along, so it is the
    // one set last here) goes to the account too: met there with a name of the account's still waiting,
    // it is the newer.
    if (defaults_) {
      if (auto name = defaults_->stringForKey(Account::kDisplayNameKey); name && !name->empty()) {
        pending_->recordFor(owner, PendingKind::displayName, "", *name);
      }
    }
    return DataStore::save(context);
  });
}

}  // namespace app
