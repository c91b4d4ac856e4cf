#include "app/data/records/pending_changes.h"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <vector>

#include "app/data/records/data_store.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_favorite_change.h"
#include "app/data/records/pl_pending_change.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/run_loop.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

std::atomic<std::int64_t> generations{0};
thread_local std::optional<std::int64_t> answerAskedAt;
thread_local const PendingChanges::OwnerScope* ownerScope = nullptr;

constexpr const char* kChangeRefused = "The catalogue server refused the %@ change of %@ for good (status %@); it is dropped";

template <class T>
std::vector<std::shared_ptr<T>> fetchAll(platform::ManagedObjectContext& context,
                                         std::optional<platform::Predicate> predicate = std::nullopt) {
  std::vector<std::shared_ptr<T>> records;
  auto found = context.executeFetchRequest(platform::FetchRequest(T::kEntityName, std::move(predicate)));
  for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
    if (!object->isDeleted()) records.push_back(std::static_pointer_cast<T>(object));
  }
  return records;
}

std::vector<std::shared_ptr<PLPendingChange>> rowsFor(platform::ManagedObjectContext& context, const std::string& kind,
                                                      const std::string& key) {
  return fetchAll<PLPendingChange>(context, platform::Predicate::equal(PLPendingChange::Key::kind, kind) &&
                                                platform::Predicate::equal(PLPendingChange::Key::key, key));
}

}  // namespace

PendingChanges::AnswerScope::AnswerScope(std::int64_t askedAt) : outer_(answerAskedAt) { answerAskedAt = askedAt; }
PendingChanges::AnswerScope::~AnswerScope() { answerAskedAt = outer_; }
std::optional<std::int64_t> PendingChanges::AnswerScope::current() { return answerAskedAt; }

SendOutcome SendOutcome::forStatus(int status) {
  if (status >= 200 && status < 300) return {Kind::Taken, status};
  // A refused session is the user's matter, not the change's: it waits like an unanswered call.
  if (status == 401) return {Kind::Unreachable, status};
  if (status >= 400 && status < 500 && status != 408 && status != 429) return {Kind::Refused, status};
  return {Kind::Busy, status};
}

PendingChanges::OwnerScope::OwnerScope(const PendingChanges& ledger, std::string kind, std::string key)
    : outer_(ownerScope), ledger_(ledger), kind_(std::move(kind)), key_(std::move(key)) {
  ownerScope = this;
}
PendingChanges::OwnerScope::~OwnerScope() { ownerScope = outer_; }

bool PendingChanges::OwnerScope::allows(std::int64_t uid) {
  if (!ownerScope) return true;
  const std::int64_t owner = ownerScope->ledger_.ownerOf(ownerScope->kind_, ownerScope->key_);
  return owner == 0 || owner == uid;
}

PendingChanges::PendingChanges(std::shared_ptr<platform::ManagedObjectContext> mainContext, Runner background)
    : context_(std::move(mainContext)), background_(std::move(background)) {}

PendingChanges::~PendingChanges() { close(); }

std::int64_t PendingChanges::currentGeneration() { return generations.load(); }

std::int64_t PendingChanges::nextGeneration() { return ++generations; }

void PendingChanges::raiseGenerationPast(std::int64_t generation) {
  std::int64_t seen = generations.load();
  while (seen < generation && !generations.compare_exchange_weak(seen, generation)) {
  }
}

void PendingChanges::setSender(const std::string& kind, Prepare prepare) { senders_[kind] = std::move(prepare); }
void PendingChanges::setOwnerSource(OwnerSource owner) { owner_ = std::move(owner); }
void PendingChanges::setRefusalObserver(RefusalObserver observer) { refused_ = std::move(observer); }

bool PendingChanges::ownedBy(const Entry& entry, std::int64_t current) {
  return entry.owner == 0 || entry.owner == current;
}

void PendingChanges::load() {
  assertMainThread(__func__);
  const std::int64_t current = currentOwner();
  context_->performAndWait([&] {
    for (const auto& row : fetchAll<PLPendingChange>(*context_)) {
      raiseGenerationPast(row->generation());
      const Id id{row->kind(), row->key()};
      platform::MutexLock lock(mutex_);
      Entry& entry = entries_[id];
      // A file written by two runs at once may hold a record twice: the newer change stands.
      if (entry.pending >= row->generation()) {
        context_->deleteObject(row);
        continue;
      }
      entry.pending = row->generation();
      entry.value = row->changeValue();
      // Written without an owner (by an older build, or before the device had a user): the user the
      // device has now made it.
      if (row->owner() == 0 && current != 0) row->setOwner(current);
      entry.owner = row->owner();
    }
    // A failed save is logged; the marks are adopted again at the next launch.
    if (adoptOlderMarks() || context_->hasChanges()) static_cast<void>(DataStore::save(*context_));
  });
}

bool PendingChanges::adoptOlderMarks() {
  bool adopted = false;
  for (const auto& change : fetchAll<PLFavoriteChange>(*context_)) {
    if (auto token = change->token()) record(PendingKind::favorite, *token, change->starred());
    context_->deleteObject(change);
    adopted = true;
  }
  for (const auto& book :
       fetchAll<PLBook>(*context_, platform::Predicate::equal(PLBook::Key::bookmarksPendingUpload, true))) {
    record(PendingKind::bookmarks, std::to_string(book->bookID()));
    book->setBookmarksPendingUpload(false);
    adopted = true;
  }
  for (const auto& list :
       fetchAll<PLBookList>(*context_, platform::Predicate::equal(PLBookList::Key::pendingUpload, true))) {
    if (auto key = list->key()) record(PendingKind::list, *key);
    list->setPendingUpload(false);
    // Saved as it is: neither stamped again nor posted by the save itself.
    list->setServerUpdate(true);
    adopted = true;
  }
  return adopted;
}

std::int64_t PendingChanges::record(const std::string& kind, const std::string& key, platform::Value value) {
  const std::int64_t generation = nextGeneration();
  const std::int64_t owner = currentOwner();
  {
    platform::MutexLock lock(mutex_);
    Entry& entry = entries_[{kind, key}];
    entry.pending = generation;
    entry.lastChanged = generation;
    entry.value = value;
    entry.owner = owner;
    entry.unreachable = false;
  }
  auto rows = rowsFor(*context_, kind, key);
  std::shared_ptr<PLPendingChange> row;
  if (rows.empty()) {
    row = context_->insertNewObject<PLPendingChange>(PLPendingChange::kEntityName);
    row->setKind(kind);
    row->setKey(key);
  } else {
    row = rows.front();
    for (std::size_t i = 1; i < rows.size(); ++i) context_->deleteObject(rows[i]);
  }
  row->setGeneration(generation);
  row->setChangeValue(std::move(value));
  row->setOwner(owner);
  return generation;
}

void PendingChanges::forget(const std::string& kind, const std::string& key) {
  {
    platform::MutexLock lock(mutex_);
    auto found = entries_.find({kind, key});
    if (found != entries_.end()) {
      found->second.pending = 0;
      found->second.value = {};
    }
  }
  for (const auto& row : rowsFor(*context_, kind, key)) context_->deleteObject(row);
}

std::int64_t PendingChanges::recordAndSave(const std::string& kind, const std::string& key, platform::Value value) {
  return context_->performAndWait([&] {
    const std::int64_t generation = record(kind, key, std::move(value));
    static_cast<void>(DataStore::save(*context_));
    return generation;
  });
}

void PendingChanges::forgetAndSave(const std::string& kind, const std::string& key) {
  context_->performAndWait([&] {
    forget(kind, key);
    static_cast<void>(DataStore::save(*context_));
  });
}

bool PendingChanges::isPending(const std::string& kind, const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto found = entries_.find({kind, key});
  return found != entries_.end() && found->second.pending != 0;
}

platform::Value PendingChanges::valueOf(const std::string& kind, const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto found = entries_.find({kind, key});
  return found == entries_.end() || found->second.pending == 0 ? platform::Value() : found->second.value;
}

bool PendingChanges::isWaiting(const std::string& kind, const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto found = entries_.find({kind, key});
  return found != entries_.end() && found->second.pending != 0 && !found->second.onItsWay;
}

bool PendingChanges::changedSince(const std::string& kind, const std::string& key, std::int64_t askedAt) const {
  platform::MutexLock lock(mutex_);
  auto found = entries_.find({kind, key});
  return found != entries_.end() && (found->second.pending != 0 || found->second.lastChanged > askedAt);
}

std::size_t PendingChanges::pendingCount() const {
  platform::MutexLock lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) { return entry.second.pending != 0; }));
}

std::size_t PendingChanges::pendingCountFor(std::int64_t owner) const {
  platform::MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
    return entry.second.pending != 0 && entry.second.owner == owner;
  }));
}

std::int64_t PendingChanges::ownerOf(const std::string& kind, const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto found = entries_.find({kind, key});
  return found == entries_.end() || found->second.pending == 0 ? 0 : found->second.owner;
}

void PendingChanges::handOver(std::int64_t from, std::int64_t to) {
  if (from == 0 || from == to) return;
  {
    platform::MutexLock lock(mutex_);
    for (auto& [id, entry] : entries_) {
      if (entry.owner == from) entry.owner = to;
    }
  }
  context_->performAndWait([&] {
    for (const auto& row : fetchAll<PLPendingChange>(*context_, platform::Predicate::equal(PLPendingChange::Key::owner, from))) {
      row->setOwner(to);
    }
    // A failed save is logged; the rows keep their old owner in the file, and this run sends them.
    if (context_->hasChanges()) static_cast<void>(DataStore::save(*context_));
  });
  sendPending();
}

void PendingChanges::send(const std::string& kind, const std::string& key) {
  const Id id{kind, key};
  const std::int64_t current = currentOwner();
  std::pair<std::int64_t, platform::Value> change;
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    auto found = entries_.find(id);
    // One on its way: its answer sends what changed meanwhile. Another user's waits for that user.
    if (found == entries_.end() || found->second.pending == 0 || found->second.onItsWay ||
        !ownedBy(found->second, current)) {
      return;
    }
    found->second.onItsWay = true;
    change = {found->second.pending, found->second.value};
  }
  start(id, change.first, change.second);
}

void PendingChanges::send(const std::string& kind, const std::string& key, std::int64_t generation,
                          platform::Value value) {
  const Id id{kind, key};
  const std::int64_t current = currentOwner();
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    auto found = entries_.find(id);
    // Taken or dropped already, or one on its way (its answer sends the newest), or another user's.
    if (found == entries_.end() || found->second.pending == 0 || generation > found->second.pending ||
        found->second.onItsWay || !ownedBy(found->second, current)) {
      return;
    }
    found->second.onItsWay = true;
  }
  start(id, generation, std::move(value));
}

void PendingChanges::sendPending() {
  const std::int64_t current = currentOwner();
  std::vector<std::tuple<Id, std::int64_t, platform::Value>> due;
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    for (auto& [id, entry] : entries_) {
      if (entry.pending == 0 || entry.onItsWay || !ownedBy(entry, current)) continue;
      entry.onItsWay = true;
      due.emplace_back(id, entry.pending, entry.value);
    }
  }
  for (const auto& [id, generation, value] : due) start(id, generation, value);
}

void PendingChanges::start(const Id& id, std::int64_t generation, platform::Value value) {
  auto prepare = [self = shared_from_this(), id, generation, value = std::move(value)] {
    {
      platform::MutexLock lock(self->mutex_);
      if (self->closed_) return;
      Entry& entry = self->entries_[id];
      // Dropped meanwhile (the name went with its account): nothing goes.
      if (entry.pending == 0) {
        entry.onItsWay = false;
        return;
      }
    }
    // The change goes as it was when it was taken up (a star, then the unstar that followed it); the
    // record is read here, on its queue: when it changed again meanwhile, this generation's answer
    // leaves the newer one pending, and it goes next.
    auto sender = self->senders_.find(id.first);
    Upload upload = sender == self->senders_.end() ? nullptr : sender->second(id.second, value);
    if (!upload) {
      self->finished(id, generation, true);
      return;
    }
    self->background_([self, id, generation, upload = std::move(upload)] {
      // Its requests are built for the change's owner only.
      OwnerScope scope(*self, id.first, id.second);
      upload([self, id, generation](SendOutcome outcome) { self->finished(id, generation, outcome); });
    });
  };
  // On the main thread the record is read at once, so the upload starts before what comes next there.
  if (platform::isMainThread()) {
    context_->performAndWait(prepare);
  } else {
    context_->perform(std::move(prepare));
  }
}

void PendingChanges::finished(const Id& id, std::int64_t generation, SendOutcome outcome) {
  const bool taken = outcome.taken();
  const bool refused = outcome.kind() == SendOutcome::Kind::Refused;
  bool newer = false;
  bool dropped = false;
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    Entry& entry = entries_[id];
    entry.onItsWay = false;
    if (taken || refused) {
      if (entry.pending == generation) {
        entry.pending = 0;
        entry.value = {};
        dropped = refused;
      }
      newer = entry.pending != 0;
      if (taken) {
        waitingForServer_ = false;
        retrySeconds_ = 0;
      }
    } else {
      // Only a change that found no server is brought forward by the next answer; a busy server's waits
      // for the backoff.
      entry.unreachable = outcome.kind() == SendOutcome::Kind::Unreachable;
      if (entry.unreachable) waitingForServer_ = true;
      // A change made while this one was on its way is the listener's next step: it goes now, once.
      newer = entry.pending != 0 && entry.pending != generation;
    }
  }
  if (taken || refused) {
    context_->perform([self = shared_from_this(), id, generation, dropped, status = outcome.status()] {
      self->removeRow(id, generation);
      if (!dropped) return;
      services::DZVadizeridar::vadizeridar()->logWithFormat(kChangeRefused, id.first, id.second, status);
      if (self->refused_) self->refused_(id.first, id.second, status);
    });
    // A change made while this one was on its way goes now, after its answer.
    if (newer) send(id.first, id.second);
  } else {
    if (newer) send(id.first, id.second);
    scheduleRetry();
  }
}

void PendingChanges::removeRow(const Id& id, std::int64_t generation) {
  bool removed = false;
  for (const auto& row : rowsFor(*context_, id.first, id.second)) {
    if (row->generation() != generation) continue;
    context_->deleteObject(row);
    removed = true;
  }
  // A failed save is logged; the row goes with the next save, or is sent once more after a relaunch,
  // which the server takes as it took this one.
  if (removed) static_cast<void>(DataStore::save(*context_));
}

void PendingChanges::scheduleRetry() {
  platform::MutexLock lock(mutex_);
  if (closed_ || retry_ != 0) return;
  retrySeconds_ = retrySeconds_ == 0 ? kFirstRetrySeconds : std::min(retrySeconds_ * 2, kLongestRetrySeconds);
  retryClock_ = platform::Clock::current();
  retry_ = retryClock_->schedule(retryClock_->monotonic() + retrySeconds_,
                                 [weak = std::weak_ptr<PendingChanges>(weak_from_this())] {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   {
                                     platform::MutexLock lock(self->mutex_);
                                     self->retry_ = 0;
                                     self->waitingForServer_ = false;
                                   }
                                   self->sendPending();
                                 });
}

void PendingChanges::serverAnswered() {
  const std::int64_t current = currentOwner();
  std::vector<std::tuple<Id, std::int64_t, platform::Value>> due;
  {
    platform::MutexLock lock(mutex_);
    if (closed_ || !waitingForServer_) return;
    waitingForServer_ = false;
    for (auto& [id, entry] : entries_) {
      if (entry.pending == 0 || entry.onItsWay || !entry.unreachable || !ownedBy(entry, current)) continue;
      entry.onItsWay = true;
      entry.unreachable = false;
      due.emplace_back(id, entry.pending, entry.value);
    }
    // What waits for a busy server keeps its backoff.
  }
  for (const auto& [id, generation, value] : due) start(id, generation, value);
}

void PendingChanges::close() {
  platform::MutexLock lock(mutex_);
  closed_ = true;
  if (retry_ != 0) retryClock_->cancel(retry_);
  retry_ = 0;
}

}  // namespace app
