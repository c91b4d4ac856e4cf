#include "app/data/features/listening_history.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/data/records/crash_log.h"
#include "app/data/wire/catalogue_endpoints.h"
#include "app/data/features/account.h"
#include "app/data/features/catalogue_queries.h"
#include "app/data/records/data_store.h"
#include "app/data/features/history_sync.h"
#include "app/data/records/pl_book.h"
#include "app/data/import/pl_parser.h"
#include "app/data/import/answer_numbers.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/format.h"
#include "platform/notifications/notification_center.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kErrorPreparingRequest = "Error preparing send history request, %@";
constexpr const char* kUnableToSendHistory = "Unable to send book history: %@";

double now() { return platform::Clock::current()->now(); }

// The book's place as a post sends it, in the wire's whole milliseconds.
ServerPlace placeOf(const PLBook& book) {
  return ServerPlace{static_cast<double>(wireMillis(book.listenTime().doubleValue())), book.currentChapter(),
                     static_cast<double>(wireMillis(book.currentPosition())) / 1000.0};
}

// The next page's token as the following request sends it: a text as it is, a whole number as its
// decimal text, any other number in its shortest exact form. Nothing for an answer without a next
// page; `malformed` for a token no request can carry (a boolean, an array, an object).
std::optional<std::string> pageToken(const platform::Value& page, bool* malformed) {
  *malformed = false;
  using Kind = platform::Value::Kind;
  switch (page.kind()) {
    case Kind::Nil:
    case Kind::NullObject: return std::nullopt;
    case Kind::String: return page.asString();
    case Kind::Int: return platform::format("%lld", page.longLongValue());
    case Kind::UInt: return platform::format("%llu", page.unsignedLongLongValue());
    case Kind::Double: {
      const double number = page.doubleValue();
      if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e18) {
        return platform::format("%lld", static_cast<long long>(number));
      }
      if (std::isfinite(number)) return page.stringValue();
      break;
    }
    default: break;
  }
  *malformed = true;
  return std::nullopt;
}

}  // namespace

// The account's launch step calls the pull and then stores the server's version; that store happens
// only when the pull before it completed, so a failed pull is fetched again at the next launch.
class ListeningHistory::LaunchSteps : public HistorySync {
 public:
  explicit LaunchSteps(std::shared_ptr<ListeningHistory> history) : history_(std::move(history)) {}

  std::int64_t getHistoryVersion() override { return history_->getHistoryVersion(); }
  // Not when another user came meanwhile: the version was the last user's.
  void setHistoryVersion(std::int64_t version) override {
    if (pullComplete_ && history_->syncStateEpoch() == pullEpoch_) history_->setHistoryVersion(version);
  }
  void getHistoryFromVersion(std::int64_t version) override {
    pullEpoch_ = history_->syncStateEpoch();
    pullComplete_ = history_->getHistoryFromVersion(version);
  }
  void pullHistory(std::int64_t version, std::int64_t serverVersion) override {
    pullComplete_ = false;
    static_cast<void>(history_->pull(version, nullptr, serverVersion));
  }
  void syncBooks() override { history_->syncBooks(); }
  void userChanged() override { history_->forgetSyncState(); }

 private:
  std::shared_ptr<ListeningHistory> history_;
  bool pullComplete_ = false;
  std::uint64_t pullEpoch_ = 0;
};

ListeningHistory::ListeningHistory(const CatalogueCalls& calls, std::shared_ptr<platform::ManagedObjectContext> mainContext,
                                   std::shared_ptr<platform::UserDefaults> defaults, const CatalogueQueries& queries,
                                   Runner background, PendingChanges* pending)
    : calls_(calls),
      context_(std::move(mainContext)),
      defaults_(std::move(defaults)),
      queries_(queries),
      background_(std::move(background)),
      pending_(pending) {}

ListeningHistory::~ListeningHistory() = default;

std::shared_ptr<HistorySync> ListeningHistory::launchSteps() {
  return std::make_shared<LaunchSteps>(shared_from_this());
}

void ListeningHistory::syncBooks() {
  const platform::Value lastSync = defaults_->objectForKey(kLastSyncDateKey);
  if (lastSync.isDate() && now() - lastSync.asDate().secondsSince1970 < kMinimumSyncIntervalSeconds) return;
  auto unsynced = queries_.getUnsynced();
  // A place the pending changes hold goes up with them, one upload per book at a time.
  if (unsynced && pending_) {
    const std::int64_t current = pending_->deviceUser();
    std::erase_if(*unsynced, [&](const std::shared_ptr<PLBook>& book) {
      const std::string key = std::to_string(book->bookID());
      if (pending_->isPending(PendingKind::place, key)) return true;
      const std::int64_t owner = pending_->ownerOf(PendingKind::place, key);
      if (owner == 0 || owner == current) return false;
      context_->performAndWait([&] { keepForOwner(owner, book); });
      return true;
    });
  }
  if (!unsynced || unsynced->empty()) return;
  sendHistoryForBooks(*unsynced, false, [defaults = defaults_](std::optional<platform::Error> error) {
    if (!error) defaults->setObject(platform::Date{now()}, kLastSyncDateKey);
  });
}

void ListeningHistory::forgetSyncState() {
  ++epoch_;
  {
    // The places seen stay on the records, each under its own server user; a sign-in's hand-over
    // writes those the next pulls read.
    platform::MutexLock lock(seenMutex_);
    seenInRun_.clear();
  }
  defaults_->removeObjectForKey(kHistoryVersionKey);
  defaults_->removeObjectForKey(kLastSyncDateKey);
}

std::int64_t ListeningHistory::getHistoryVersion() const { return defaults_->integerForKey(kHistoryVersionKey); }

void ListeningHistory::setHistoryVersion(std::int64_t version) { defaults_->setInteger(version, kHistoryVersionKey); }

void ListeningHistory::sendHistoryForBook(const std::shared_ptr<PLBook>& book) {
  sendHistoryForBooks({book}, true, [](std::optional<platform::Error>) {});
}

void ListeningHistory::sendHistoryForBooks(const Books& books, bool includeBookmarks, Completion completion) {
  // The listen times as sent: a book whose listening moves on during the upload stays unsynced.
  std::vector<double> sentListenTimes;
  std::vector<ServerPlace> sentPlaces;
  const std::int64_t user = deviceUser();
  platform::Data body = context_->performAndWait([&] {
    for (const auto& book : books) {
      sentListenTimes.push_back(book->listenTime().doubleValue());
      sentPlaces.push_back(placeOf(*book));
    }
    return PLParser::historyForBooks(books, includeBookmarks);
  });
  // Taken, what was sent is the server's place the device knows, holding all the listening sent: noted
  // with the synced marks, in one save.
  std::vector<std::int64_t> sentIDs;
  for (const auto& book : books) sentIDs.push_back(book->bookID());
  completion = [weak = weak_from_this(), user, sentIDs, sentPlaces,
                completion = std::move(completion)](std::optional<platform::Error> error) {
    if (auto self = weak.lock(); self && !error) {
      for (std::size_t i = 0; i < sentIDs.size(); ++i) self->sawTaken(user, sentIDs[i], sentPlaces[i]);
    }
    completion(error);
  };
  auto taken = [books, user, sentPlaces = std::move(sentPlaces)] {
    for (std::size_t i = 0; i < books.size(); ++i) noteTaken(*books[i], user, sentPlaces[i]);
  };
  // The request needs the user, who may have to be registered first: built off the calling thread,
  // which is often the main one.
  background_([&calls = calls_, context = context_, body = std::move(body), books, user,
               sentListenTimes = std::move(sentListenTimes), completion = std::move(completion),
               taken = std::move(taken)]() mutable {
    platform::Error error;
    // Only for the user whose records the body holds: the device's user may have changed since.
    PendingChanges::OwnerScope scope(user);
    auto request = calls.buildRequest(endpoints::postUserHistory.name, {}, &error);
    if (!request) {
      logLine("sendHistoryForBooks", __LINE__, kErrorPreparingRequest, platform::Value(error));
      completion(error);
      return;
    }
    postHistory(calls, std::move(context), std::move(body), std::move(*request), std::move(books),
                std::move(sentListenTimes), std::move(completion), std::move(taken));
  });
}

PendingChanges::Upload ListeningHistory::bookmarksUpload(const std::string& key) { return bookUpload(key, true); }

PendingChanges::Upload ListeningHistory::placeUpload(const std::string& key) { return bookUpload(key, false); }

PendingChanges::Upload ListeningHistory::bookUpload(const std::string& key, bool includeBookmarks) {
  const auto bookID = answer_numbers::identifier(platform::Value(key));
  auto book = bookID ? queries_.localBookForId(*bookID) : nullptr;
  if (!book || book->isDeleted()) return nullptr;
  // A place taken is an upward sync, as the unsynced books' is.
  auto defaults = includeBookmarks ? nullptr : defaults_;
  auto upload = [self = shared_from_this(), &calls = calls_, context = context_, defaults, book, key,
                 includeBookmarks](PendingChanges::Done done) mutable {
    // What the server has now comes first. The bookmarks' post replaces the server's list of the book:
    // without it, another device's bookmarks made since the last pull would be lost. A place meets the
    // server's: the one with more listening time stands, and a place that gave way is not sent. It
    // goes once the server answers.
    if (!self->pullBeforePost()) {
      done(false);
      return;
    }
    if (!includeBookmarks && self->pending_ && !self->pending_->isPending(PendingKind::place, key)) {
      done(true);
      return;
    }
    // Read after the pull; the request is built off the main thread (it may wait for a registration).
    double sentListenTime = 0;
    ServerPlace sent;
    std::int64_t bookID = 0;
    const std::int64_t user = self->deviceUser();
    platform::Data body = context->performAndWait([&] {
      sentListenTime = book->listenTime().doubleValue();
      sent = placeOf(*book);
      bookID = book->bookID();
      return PLParser::historyForBooks({book}, includeBookmarks);
    });
    platform::Error error;
    auto request = calls.buildRequest(endpoints::postUserHistory.name, {}, &error);
    if (!request) {
      logLine("sendHistoryForBooks", __LINE__, kErrorPreparingRequest, platform::Value(error));
      done(false);
      return;
    }
    calls.postChange(body, std::move(*request), [self, context, defaults, book, sentListenTime, sent, user, bookID,
                                                 done](SendOutcome outcome) {
      if (outcome.taken()) self->sawTaken(user, bookID, sent);
      if (!outcome.taken()) {
        logLine("sendHistoryForBooks", __LINE__, kUnableToSendHistory,
                "status " + std::to_string(outcome.status()));
      }
      if (outcome.taken() || outcome.kind() == SendOutcome::Kind::Refused) {
        if (defaults && outcome.taken()) defaults->setObject(platform::Date{now()}, kLastSyncDateKey);
        // Refused for good, the place leaves the ledger: the unsynced books must not carry it there
        // again. Taken, it leaves once the record is marked, so no sync in between posts it again; a
        // refusal leaves at once, its telling waiting on the main queue.
        const bool taken = outcome.taken();
        context->perform([context, book, sentListenTime, sent, user, outcome, done, taken] {
          if (book->listenTime().doubleValue() == sentListenTime) book->setListenTimeSynced(true);
          if (taken) noteTaken(*book, user, sent);
          // A failed save is logged; the mark goes out with the next save.
          static_cast<void>(DataStore::save(*context));
          if (taken) done(outcome);
        });
        if (taken) return;
      }
      done(outcome);
    });
  };
  // After the answer of the one before, and its note of what the server holds: a pull between another
  // upload's post and its answer would count the listening that post carried as this device's still.
  return [self = shared_from_this(), id = *bookID, upload = std::move(upload)](PendingChanges::Done done) {
    self->oneUploadOfBook(id, [self, id, upload, done = std::move(done)]() mutable {
      upload([self, id, done](SendOutcome outcome) {
        self->uploadOfBookEnded(id);
        done(outcome);
      });
    });
  };
}

void ListeningHistory::oneUploadOfBook(std::int64_t bookID, std::function<void()> upload) {
  {
    platform::MutexLock lock(uploadsMutex_);
    auto [waiting, first] = uploadsOfBooks_.try_emplace(bookID);
    if (!first) {
      waiting->second.push_back(std::move(upload));
      return;
    }
  }
  upload();
}

void ListeningHistory::uploadOfBookEnded(std::int64_t bookID) {
  std::function<void()> next;
  {
    platform::MutexLock lock(uploadsMutex_);
    auto waiting = uploadsOfBooks_.find(bookID);
    if (waiting == uploadsOfBooks_.end()) return;
    if (waiting->second.empty()) {
      uploadsOfBooks_.erase(waiting);
      return;
    }
    next = std::move(waiting->second.front());
    waiting->second.pop_front();
  }
  // Not on the thread of the answer (it may be the main context's, which the pull waits for).
  background_(std::move(next));
}

void ListeningHistory::postHistory(const CatalogueCalls& calls, std::shared_ptr<platform::ManagedObjectContext> context,
                                   platform::Data body, platform::URLRequest request, Books books,
                                   std::vector<double> sentListenTimes, Completion completion,
                                   std::function<void()> taken) {
  calls.post(std::move(body), std::move(request),
             [context = std::move(context), books = std::move(books), sentListenTimes = std::move(sentListenTimes),
              completion = std::move(completion), taken = std::move(taken)](std::optional<platform::Error> error) {
               if (error) {
                 logLine("sendHistoryForBooks", __LINE__, kUnableToSendHistory, error->localizedDescription());
               } else {
                 context->perform([context, books, sentListenTimes, taken] {
                   for (std::size_t i = 0; i < books.size(); ++i) {
                     if (books[i]->listenTime().doubleValue() == sentListenTimes[i]) books[i]->setListenTimeSynced(true);
                   }
                   if (taken) taken();
                   // A failed save is logged; the marks go out with the next save.
                   static_cast<void>(DataStore::save(*context));
                 });
               }
               completion(error);
             });
}

bool ListeningHistory::getHistoryFromVersion(std::int64_t version) { return pull(version, nullptr, std::nullopt); }

bool ListeningHistory::pullBeforePost() {
  bool heard = false;
  static_cast<void>(pull(std::nullopt, &heard, std::nullopt));
  return heard;
}

bool ListeningHistory::pull(std::optional<std::int64_t> from, bool* heard, std::optional<std::int64_t> serverVersion) {
  std::lock_guard serial(pulls_);
  // Read under the lock: the pull before this one may just have moved it.
  const std::int64_t version = from.value_or(getHistoryVersion());
  const std::uint64_t epoch = epoch_.load();
  {
    std::lock_guard lock(mutex_);
    pull_.emplace(Pull{});
  }
  std::optional<std::string> page;
  bool answered = true;
  do {
    page = getHistoryFromVersion(version, page, &answered);
  } while (page && answered);

  std::unique_lock lock(mutex_);
  applied_.wait(lock, [this] { return pull_->applying == 0; });
  const Pull pull = *pull_;
  pull_.reset();
  lock.unlock();
  const bool complete = answered && pull.complete;
  if (heard) *heard = pull.allHeard;
  // The entries stay; the version was another user's when the user changed meanwhile.
  std::optional<std::int64_t> reached = pull.version;
  if (serverVersion) reached = std::max(reached.value_or(*serverVersion), *serverVersion);
  if (complete && reached && epoch_.load() == epoch) setHistoryVersion(*reached);
  return complete;
}

std::optional<std::string> ListeningHistory::getHistoryFromVersion(std::int64_t version,
                                                                   const std::optional<std::string>& page,
                                                                   bool* answered) {
  {
    std::lock_guard lock(mutex_);
    if (pull_) pull_->answered = pull_->heard = false;
  }
  const auto& items = endpoints::getUserHistory.ownItems;  // "ver", then "page" (bare on the first page)
  std::vector<platform::URLQueryItem> params{{std::string(items[0]), platform::format("%lld", version)},
                                             {std::string(items[1]), page}};
  const platform::Value next = calls_.get(endpoints::getUserHistory.name, std::move(params));
  bool malformed = false;
  std::optional<std::string> token = pageToken(next, &malformed);
  std::lock_guard lock(mutex_);
  // A page without entries and without a next page cannot be told from a failed request: both leave
  // the version where it was. So does a next page whose token cannot be sent: the pages after it
  // would be lost if the version moved.
  if (answered) *answered = !malformed && (token || (pull_ && pull_->answered));
  if (pull_ && (malformed || !pull_->heard)) pull_->allHeard = false;
  return token;
}

void ListeningHistory::applyHistoryEntries(platform::Array entries,
                                           std::shared_ptr<platform::ManagedObjectContext> importContext,
                                           LocalChanges local) {
  if (entries.empty()) return;
  local.places = this;
  {
    std::lock_guard lock(mutex_);
    if (pull_) {
      pull_->answered = true;
      ++pull_->applying;
    }
  }
  platform::DispatchQueue::main()->async([self = shared_from_this(), entries = std::move(entries), importContext,
                                          local] {
    // Asked for an account that signed out since: its listening is not the device's now.
    if (local.forAnotherUser(self->deviceUser())) {
      self->entriesApplied(false);
      return;
    }
    struct Batch {
      std::size_t remaining;
      bool applied = true;
    };
    auto batch = std::make_shared<Batch>(Batch{entries.size()});
    auto loader = [self](std::int64_t bookID) { return self->loadDetails(bookID); };
    for (const auto& entry : entries) {
      PLParser::parseUserHistory(entry, importContext, loader, [self, batch](bool applied) {
        batch->applied = batch->applied && applied;
        if (--batch->remaining > 0) return;
        // The applied history reaches the store.
        self->entriesApplied(DataStore::save(*self->context_) && batch->applied);
      }, local);
    }
  });
}

void ListeningHistory::entriesApplied(bool applied) {
  std::lock_guard lock(mutex_);
  if (!pull_) return;
  pull_->complete = pull_->complete && applied;
  --pull_->applying;
  applied_.notify_all();
}

void ListeningHistory::versionFromAnswerFor(std::int64_t version, std::int64_t askedFor) {
  if (askedFor != 0 && askedFor != deviceUser()) return;
  versionFromAnswer(version);
}

void ListeningHistory::versionFromAnswer(std::int64_t version) {
  {
    std::lock_guard lock(mutex_);
    if (pull_) {
      pull_->answered = true;
      pull_->version = version;
      return;
    }
  }
  // A post's answer: the server's version after it. Taken only when it follows the held one, so this
  // post was all that changed; otherwise another device wrote meanwhile, and the next pull brings it.
  if (version == getHistoryVersion() + 1) setHistoryVersion(version);
}

void ListeningHistory::historyAnswered() {
  std::lock_guard lock(mutex_);
  if (pull_) pull_->heard = true;
}

void ListeningHistory::storeVersion(std::int64_t version) {
  {
    std::lock_guard lock(mutex_);
    if (pull_) {
      pull_->version = version;
      return;
    }
  }
  setHistoryVersion(version);
}

void ListeningHistory::keepForOwner(std::int64_t owner, const std::shared_ptr<PLBook>& book) {
  const std::string key = std::to_string(book->bookID());
  const auto changes = pending_->changesOf(owner);
  const auto waiting = std::find_if(changes.begin(), changes.end(), [&](const PendingChanges::Change& change) {
    return change.kind == PendingKind::place && change.key == key;
  });
  if (waiting != changes.end() && waiting->value.isDictionary()) return;
  // As a sign-out sets a place aside: listening time (ms), chapter index, position (s).
  static_cast<void>(pending_->recordFor(owner, PendingKind::place, key,
                                        platform::Dictionary{{"time", book->listenTime().doubleValue() * 1000.0},
                                                             {"chapter", book->currentChapter()},
                                                             {"position", book->currentPosition()}}));
  for (const char* field : {PLBook::Key::listenTime, PLBook::Key::listenTimeSynced, PLBook::Key::currentChapter,
                            PLBook::Key::currentPosition}) {
    book->setValue(field, platform::Value());
  }
  // A failed save is logged; the change and the cleared record still hold in this run.
  static_cast<void>(DataStore::save(*context_));
}

void ListeningHistory::placeMovingHere(const PLBook& book) {
  const std::int64_t user = deviceUser();
  const platform::Value synced = book.value(PLBook::Key::listenTimeSynced);
  if (user == 0 || (synced.isBool() && !synced.boolValue()) || seenInThisRun(user, book.bookID()) ||
      seenPlaceOf(book, user)) {
    return;
  }
  // The record to note it on is the main context's own, as the caller's.
  auto record = queries_.localBookForId(book.bookID());
  if (!record) return;
  // Only its listening time is known to be the server's: no place of it matches an answer's.
  const double listened = book.listenTime().doubleValue() * 1000.0;
  const SeenPlace seen{ServerPlace{listened, -1, 0}, listened};
  noteSeenPlace(*record, user, seen);
  sawInThisRun(user, book.bookID(), seen);
}

std::optional<SeenPlace> ListeningHistory::seenInThisRun(std::int64_t user, std::int64_t bookID) const {
  platform::MutexLock lock(seenMutex_);
  auto found = seenInRun_.find({user, bookID});
  if (found == seenInRun_.end()) return std::nullopt;
  return found->second;
}

void ListeningHistory::sawInThisRun(std::int64_t user, std::int64_t bookID, const SeenPlace& seen) {
  if (user == 0) return;
  platform::MutexLock lock(seenMutex_);
  seenInRun_[{user, bookID}] = seen;
}

void ListeningHistory::sawTaken(std::int64_t user, std::int64_t bookID, const ServerPlace& sent) {
  sawInThisRun(user, bookID, SeenPlace{sent, sent.timeMillis, 0, PendingChanges::nextGeneration()});
}

void ListeningHistory::noteTaken(PLBook& book, std::int64_t user, const ServerPlace& sent) {
  // Noted for the user it was sent for, which may have left since (it may run after the controller
  // went, so nothing here asks who the device's user is now).
  if (book.isDeleted()) return;
  noteSeenPlace(book, user, SeenPlace{sent, sent.timeMillis});
}

void ListeningHistory::otherPlaceWhilePlaying(std::int64_t bookID, const ServerPlace& place) {
  platform::DispatchQueue::main()->async([bookID, place] {
    platform::NotificationCenter::defaultCenter().post(
        kPLOtherDevicePlaceNotification, {},
        {{"book", bookID}, {"chapter", place.chapter}, {"position", place.position}});
  });
}

bool ListeningHistory::loadDetails(std::int64_t bookID) const {
  auto book = queries_.getDetailsForBookId(bookID);
  return context_->performAndWait([&] { return book && !book->chapters().empty(); });
}

}  // namespace app
