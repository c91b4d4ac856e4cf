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

}  // namespace

AccountRecords::AccountRecords(std::shared_ptr<platform::ManagedObjectContext> mainContext,
                               std::shared_ptr<PendingChanges> pending, std::shared_ptr<platform::UserDefaults> defaults)
    : context_(std::move(mainContext)), pending_(std::move(pending)), defaults_(std::move(defaults)) {}

void AccountRecords::setAside(std::int64_t uid) {
  if (uid == 0) return;
  std::set<std::string> waitingPlaces;
  for (const auto& change : pending_->changesOf(uid)) {
    if (change.kind == PendingKind::place) waitingPlaces.insert(change.key);
  }
  context_->performAndWait([&] {
    auto& context = *context_;
    // The account's play times, on file before they leave the records: a kill in between finds them
    // still on the records, and the set-aside done again keeps the same.
    platform::Dictionary kept;
    for (const auto& book : fetchAll<PLBook>(context, platform::Predicate::greaterThan(PLBook::Key::lastAccessMillis, 0))) {
      kept.set(std::to_string(book->bookID()), book->lastAccessMillis());
    }
    if (defaults_ && !kept.empty()) {
      platform::Dictionary all = defaults_->dictionaryForKey(kSetAsideAccessKey).value_or(platform::Dictionary{});
      platform::Dictionary mine = all.get(std::to_string(uid)).isDictionary()
                                      ? all.get(std::to_string(uid)).asDictionary()
                                      : platform::Dictionary{};
      for (const auto& [book, millis] : kept) mine.set(book, millis);
      all.set(std::to_string(uid), std::move(mine));
      defaults_->setObject(std::move(all), kSetAsideAccessKey);
      static_cast<void>(defaults_->synchronize());
    }
    for (const auto& book : fetchAll<PLBook>(context)) {
      const std::string key = std::to_string(book->bookID());
      const platform::Value synced = book->value(PLBook::Key::listenTimeSynced);
      // Listening the server has not had yet waits for its account, as it is now.
      if ((synced.isBool() && !synced.boolValue()) || waitingPlaces.count(key) != 0) {
        pending_->recordFor(uid, PendingKind::place, key, placeOf(*book));
      }
      for (const auto& bookmark : book->bookmarks()) context.deleteObject(bookmark);
      for (const char* field : {PLBook::Key::listenTime, PLBook::Key::listenTimeSynced, PLBook::Key::currentChapter,
                                PLBook::Key::currentPosition, PLBook::Key::lastAccessMillis}) {
        if (!book->value(field).isNil()) book->setValue(field, platform::Value());
      }
    }
    // The account's stars are the server's (and its waiting ones the ledger's); other favourites are
    // the device's.
    for (const auto& favorite :
         fetchAll<PLFavorite>(context, platform::Predicate::equal(PLFavorite::Key::type, PLFavorite::kTypeBook))) {
      context.deleteObject(favorite);
    }
    for (const auto& list : fetchAll<PLBookList>(context, platform::Predicate::equal(PLBookList::Key::isOwned, true))) {
      list->setIsOwned(false);
    }
    static_cast<void>(DataStore::save(context));
  });
}

void AccountRecords::bringBack(std::int64_t uid) {
  if (uid == 0) return;
  bringBackAccess(uid);
  const auto changes = pending_->changesOf(uid);
  if (changes.empty()) return;
  context_->performAndWait([&] {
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
    static_cast<void>(DataStore::save(context));
  });
}

void AccountRecords::bringBackAccess(std::int64_t uid) {
  if (!defaults_) return;
  platform::Dictionary all = defaults_->dictionaryForKey(kSetAsideAccessKey).value_or(platform::Dictionary{});
  const platform::Value mine = all.get(std::to_string(uid));
  if (mine.isNil()) return;
  context_->performAndWait([&] {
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
    static_cast<void>(DataStore::save(context));
  });
  // Dropped once the records hold them again (a kill before this lays them again, to the same effect).
  all.remove(std::to_string(uid));
  if (all.empty()) {
    defaults_->removeObjectForKey(kSetAsideAccessKey);
  } else {
    defaults_->setObject(std::move(all), kSetAsideAccessKey);
  }
}

void AccountRecords::adoptAnonymous(std::int64_t uid, std::int64_t account) {
  if (uid == 0) return;
  // The account's places waiting here since its sign-out: their listening adds to the anonymous user's.
  std::map<std::string, double> waitingMillis;
  for (const auto& change : pending_->changesOf(account)) {
    if (change.kind == PendingKind::place && change.value["time"].isNumber()) {
      waitingMillis[change.key] = change.value["time"].doubleValue();
    }
  }
  context_->performAndWait([&] {
    auto& context = *context_;
    for (const auto& book : fetchAll<PLBook>(context)) {
      const std::string key = std::to_string(book->bookID());
      if (!book->bookmarks().empty()) {
        platform::Array marks;
        for (const auto& bookmark : book->bookmarks()) marks.emplace_back(PLParser::encodeBookmark(*bookmark));
        pending_->recordFor(uid, PendingKind::bookmarks, key,
                            platform::Dictionary{{"set", std::move(marks)}, {"removed", platform::Array{}}});
      }
      if (book->listenTime().doubleValue() > 0) {
        adoptListening(*book, uid, account, waitingMillis);
        pending_->recordFor(uid, PendingKind::place, key, placeOf(*book));
        book->setListenTimeSynced(false);
      }
    }
    for (const auto& favorite :
         fetchAll<PLFavorite>(context, platform::Predicate::equal(PLFavorite::Key::type, PLFavorite::kTypeBook))) {
      if (auto token = favorite->token()) pending_->recordFor(uid, PendingKind::favorite, *token, true);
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
      pending_->recordFor(uid, PendingKind::list, key);
    }
    // The name the listener gave while anonymous (a sign-out takes an account's name along, so it is the
    // one set last here) goes to the account too: met there with a name of the account's still waiting,
    // it is the newer.
    if (defaults_) {
      if (auto name = defaults_->stringForKey(Account::kDisplayNameKey); name && !name->empty()) {
        pending_->recordFor(uid, PendingKind::displayName, "", *name);
      }
    }
    static_cast<void>(DataStore::save(context));
  });
}

}  // namespace app
