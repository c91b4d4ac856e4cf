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

namespace app {

namespace {

std::atomic<std::int64_t> generations{0};
thread_local std::optional<std::int64_t> answerAskedAt;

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

void PendingChanges::load() {
  assertMainThread(__func__);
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
  {
    platform::MutexLock lock(mutex_);
    Entry& entry = entries_[{kind, key}];
    entry.pending = generation;
    entry.lastChanged = generation;
    entry.value = value;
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

void PendingChanges::send(const std::string& kind, const std::string& key) {
  const Id id{kind, key};
  std::pair<std::int64_t, platform::Value> change;
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    auto found = entries_.find(id);
    // One on its way: its answer sends what changed meanwhile.
    if (found == entries_.end() || found->second.pending == 0 || found->second.onItsWay) return;
    found->second.onItsWay = true;
    change = {found->second.pending, found->second.value};
  }
  start(id, change.first, change.second);
}

void PendingChanges::send(const std::string& kind, const std::string& key, std::int64_t generation,
                          platform::Value value) {
  const Id id{kind, key};
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    auto found = entries_.find(id);
    // Taken or dropped already, or one on its way (its answer sends the newest).
    if (found == entries_.end() || found->second.pending == 0 || generation > found->second.pending ||
        found->second.onItsWay) {
      return;
    }
    found->second.onItsWay = true;
  }
  start(id, generation, std::move(value));
}

void PendingChanges::sendPending() {
  std::vector<std::tuple<Id, std::int64_t, platform::Value>> due;
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    for (auto& [id, entry] : entries_) {
      if (entry.pending == 0 || entry.onItsWay) continue;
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
      upload([self, id, generation](bool taken) { self->finished(id, generation, taken); });
    });
  };
  // On the main thread the record is read at once, so the upload starts before what comes next there.
  if (platform::isMainThread()) {
    context_->performAndWait(prepare);
  } else {
    context_->perform(std::move(prepare));
  }
}

void PendingChanges::finished(const Id& id, std::int64_t generation, bool taken) {
  bool newer = false;
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    Entry& entry = entries_[id];
    entry.onItsWay = false;
    if (taken) {
      if (entry.pending == generation) {
        entry.pending = 0;
        entry.value = {};
      }
      newer = entry.pending != 0;
      waitingForServer_ = false;
      retrySeconds_ = 0;
    } else {
      waitingForServer_ = true;
    }
  }
  if (taken) {
    context_->perform([self = shared_from_this(), id, generation] { self->removeRow(id, generation); });
    // A change made while this one was on its way goes now, after its answer.
    if (newer) send(id.first, id.second);
  } else {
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
  {
    platform::MutexLock lock(mutex_);
    if (closed_ || !waitingForServer_) return;
    waitingForServer_ = false;
    if (retry_ != 0) retryClock_->cancel(retry_);
    retry_ = 0;
  }
  sendPending();
}

void PendingChanges::close() {
  platform::MutexLock lock(mutex_);
  closed_ = true;
  if (retry_ != 0) retryClock_->cancel(retry_);
  retry_ = 0;
}

}  // namespace app
