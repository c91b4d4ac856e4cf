#include "app/data/records/pending_changes.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "app/data/records/data_store.h"
#include "app/data/records/fetch_all.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_favorite_change.h"
#include "app/data/records/pl_pending_change.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/run_loop.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

std::atomic<std::int64_t> generations{0};
thread_local std::optional<std::int64_t> answerAskedAt;
thread_local std::int64_t answerAskedFor = 0;
thread_local const PendingChanges::OwnerScope* ownerScope = nullptr;

constexpr const char* kChangeRefused = "The catalogue server refused the %@ change of %@ for good (status %@); it is dropped";
constexpr const char* kTakenNotWritten =
    "The store did not take the end of %@ changes the server took; they are noted to end at the next launch";

// The generations of rows whose end (the server took them, or the device did its part of a refusal)
// did not reach the store: kept apart from the store that failed, ended at the next load.
std::vector<std::int64_t> takenNotWritten() {
  std::vector<std::int64_t> generations;
  if (auto noted = platform::UserDefaults::standardUserDefaults()->arrayForKey(PendingChanges::kTakenKey)) {
    for (const auto& generation : *noted) {
      if (generation.isNumber()) generations.push_back(generation.longLongValue());
    }
  }
  return generations;
}

std::vector<std::shared_ptr<PLPendingChange>> rowsFor(platform::ManagedObjectContext& context, const std::string& kind,
                                                      const std::string& key) {
  return fetchAll<PLPendingChange>(context, platform::Predicate::equal(PLPendingChange::Key::kind, kind) &&
                                                platform::Predicate::equal(PLPendingChange::Key::key, key));
}

// Two bookmark changes name one bookmark when their chapters are one and their positions differ by no
// more than the millisecond a position may lose on its way.
bool sameBookmark(const platform::Value& a, const platform::Value& b) {
  const platform::Value& chapterA = a["chapter"];
  const platform::Value& chapterB = b["chapter"];
  if (!chapterA.isNumber() || !chapterB.isNumber() || !a["position"].isNumber() || !b["position"].isNumber()) {
    return false;
  }
  return chapterA.longLongValue() == chapterB.longLongValue() &&
         std::fabs(a["position"].doubleValue() - b["position"].doubleValue()) <= 1.0;
}

// `list` without the bookmarks that `newer` names.
platform::Array without(const platform::Value& list, const platform::Value& newer) {
  platform::Array kept;
  if (!list.isArray()) return kept;
  for (const auto& mark : list.asArray()) {
    bool named = false;
    if (newer.isArray()) {
      for (const auto& other : newer.asArray()) named = named || sameBookmark(mark, other);
    }
    if (!named) kept.push_back(mark);
  }
  return kept;
}

void append(platform::Array& to, const platform::Value& from) {
  if (!from.isArray()) return;
  for (const auto& mark : from.asArray()) to.push_back(mark);
}

}  // namespace

PendingChanges::AnswerScope::AnswerScope(std::int64_t askedAt, std::int64_t askedFor)
    : outer_(answerAskedAt), outerFor_(answerAskedFor) {
  answerAskedAt = askedAt;
  answerAskedFor = askedFor;
}
PendingChanges::AnswerScope::~AnswerScope() {
  answerAskedAt = outer_;
  answerAskedFor = outerFor_;
}
std::optional<std::int64_t> PendingChanges::AnswerScope::current() { return answerAskedAt; }
std::int64_t PendingChanges::AnswerScope::askedFor() { return answerAskedFor; }

SendOutcome SendOutcome::forStatus(int status) {
  if (status >= 200 && status < 300) return {Kind::Taken, status};
  // A refused session is the user's matter, not the change's: it waits like an unanswered call.
  if (status == 401) return {Kind::Unreachable, status};
  if (status >= 400 && status < 500 && status != 408 && status != 429) return {Kind::Refused, status};
  return {Kind::Busy, status};
}

PendingChanges::OwnerScope::OwnerScope(std::int64_t owner) : outer_(ownerScope), owner_(owner) { ownerScope = this; }
PendingChanges::OwnerScope::~OwnerScope() { ownerScope = outer_; }

bool PendingChanges::OwnerScope::allows(std::int64_t uid) {
  if (!ownerScope) return true;
  return ownerScope->owner_ == 0 || ownerScope->owner_ == uid;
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

bool PendingChanges::ownedBy(const Id& id, std::int64_t current) { return id.owner == 0 || id.owner == current; }

std::map<PendingChanges::Id, PendingChanges::Entry>::iterator PendingChanges::findFor(const std::string& kind,
                                                                                     const std::string& key,
                                                                                     std::int64_t current) {
  mutex_.assertHeld();
  auto own = current != 0 ? entries_.find(Id{kind, key, current}) : entries_.end();
  if (own != entries_.end() && (own->second.pending != 0 || own->second.onItsWay)) return own;
  auto none = entries_.find(Id{kind, key, 0});
  if (none != entries_.end() && (none->second.pending != 0 || none->second.onItsWay)) return none;
  // A change handed to the device's user while it was on its way speaks for it until its answer.
  for (const auto& [from, to] : successors_) {
    if (to != current) continue;
    auto handed = entries_.find(Id{kind, key, from});
    if (handed != entries_.end() && (handed->second.pending != 0 || handed->second.onItsWay)) return handed;
  }
  return own != entries_.end() ? own : none;
}

PendingChanges::Entry* PendingChanges::entryFor(const std::string& kind, const std::string& key,
                                                std::int64_t current) {
  auto found = findFor(kind, key, current);
  return found == entries_.end() ? nullptr : &found->second;
}

const PendingChanges::Entry* PendingChanges::entryFor(const std::string& kind, const std::string& key,
                                                      std::int64_t current) const {
  mutex_.assertHeld();
  return const_cast<PendingChanges*>(this)->entryFor(kind, key, current);
}

std::map<PendingChanges::Id, PendingChanges::Entry>::iterator PendingChanges::locate(const Id& id) {
  mutex_.assertHeld();
  // A change on its way is neither handed over nor merged: it stays where it was taken up.
  return entries_.find(id);
}

bool PendingChanges::recordBusy(const std::string& kind, const std::string& key) const {
  mutex_.assertHeld();
  for (auto it = entries_.lower_bound(Id{kind, key, std::numeric_limits<std::int64_t>::min()});
       it != entries_.end() && it->first.kind == kind && it->first.key == key; ++it) {
    if (it->second.onItsWay) return true;
  }
  return false;
}

std::map<PendingChanges::Id, PendingChanges::Entry>::iterator PendingChanges::entryOfGeneration(
    const std::string& kind, const std::string& key, std::int64_t generation) {
  mutex_.assertHeld();
  auto carrying = entries_.end();
  for (auto it = entries_.lower_bound(Id{kind, key, std::numeric_limits<std::int64_t>::min()});
       it != entries_.end() && it->first.kind == kind && it->first.key == key; ++it) {
    const Entry& entry = it->second;
    if (entry.pending == generation) return it;
    // Replaced since by a newer change of the same owner: that owner's entry carries it.
    if (entry.pending != 0 && entry.firstPending != 0 && entry.firstPending <= generation &&
        generation < entry.pending && carrying == entries_.end()) {
      carrying = it;
    }
  }
  return carrying;
}

platform::Value PendingChanges::merged(const std::string& kind, const Entry& older, const Entry& newer) {
  if (kind == PendingKind::bookmarks) {
    // Both devices' users' bookmark changes: the newer names a bookmark last.
    platform::Array set = without(older.value["set"], newer.value["removed"]);
    append(set, newer.value["set"]);
    platform::Array removed = without(older.value["removed"], newer.value["set"]);
    append(removed, newer.value["removed"]);
    return platform::Dictionary{{"set", std::move(set)}, {"removed", std::move(removed)}};
  }
  if (kind == PendingKind::place) {
    // The place with the more listening time is the newer; one that keeps none is the record's own.
    const double olderTime = older.value["time"].isNumber() ? older.value["time"].doubleValue() : -1;
    const double newerTime = newer.value["time"].isNumber() ? newer.value["time"].doubleValue() : -1;
    return olderTime > newerTime ? older.value : newer.value;
  }
  return newer.value;
}

void PendingChanges::load() {
  assertMainThread(__func__);
  const std::int64_t current = currentOwner();
  struct Refused {
    std::string kind;
    std::string key;
    std::int64_t owner;
    std::int64_t generation;
    int status;
    platform::Value value;
    bool told;
  };
  std::vector<Refused> refusedAtLoad;
  // Ended in an earlier run whose store did not write it: ended now, never sent again (the server has
  // it, and a second post would undo what the account changed elsewhere since). Raised past, so no new
  // change takes one of these generations while the note stands.
  const std::vector<std::int64_t> ended = takenNotWritten();
  for (const std::int64_t generation : ended) raiseGenerationPast(generation);
  context_->performAndWait([&] {
    // The row each entry stands on, so that an older one of the same record and owner leaves the file.
    std::map<Id, std::shared_ptr<PLPendingChange>> kept;
    // Rows the store could not give (no store this launch, a read that failed) are not "none": the
    // note of ended changes then stays for a launch that reads them.
    const auto found = context_->executeFetchRequest(platform::FetchRequest(PLPendingChange::kEntityName));
    std::vector<std::shared_ptr<PLPendingChange>> rows;
    for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
      if (!object->isDeleted()) rows.push_back(std::static_pointer_cast<PLPendingChange>(object));
    }
    for (const auto& row : rows) {
      raiseGenerationPast(row->generation());
      if (std::find(ended.begin(), ended.end(), row->generation()) != ended.end()) {
        context_->deleteObject(row);
        continue;
      }
      // Refused for good, and the device had not done its part when the process ended: done now.
      if (row->refused() != 0) {
        refusedAtLoad.push_back({row->kind(), row->key(), row->handedTo() != 0 ? row->handedTo() : row->owner(),
                                 row->generation(),
                                 static_cast<int>(row->refused()), row->changeValue(), row->refusalTold() != 0});
        continue;
      }
      // Handed over while on its way: the process ended before its answer, which would have given it
      // to its successor. Met with the successor's own change of the record below, as two rows are.
      if (row->handedTo() != 0) {
        row->setOwner(row->handedTo());
        row->setHandedTo(0);
      }
      // Written without an owner (by an older build, or before the device had a user): the user the
      // device has now made it.
      if (row->owner() == 0 && current != 0) row->setOwner(current);
      const Id id{row->kind(), row->key(), row->owner()};
      platform::MutexLock lock(mutex_);
      Entry& entry = entries_[id];
      std::shared_ptr<PLPendingChange>& standing = kept[id];
      if (!standing) {
        standing = row;
        entry.pending = entry.firstPending = row->generation();
        entry.value = row->changeValue();
        continue;
      }
      // A file written by two runs at once (or an ownerless row that became this owner's) may hold a
      // record twice: they become one, of the newer generation, as two changes of a hand-over do, and
      // the older row goes, so that it is never sent after the newer one was taken.
      Entry other;
      other.pending = row->generation();
      other.value = row->changeValue();
      const bool rowIsNewer = other.pending > entry.pending;
      platform::Value value = rowIsNewer ? merged(id.kind, entry, other) : merged(id.kind, other, entry);
      if (rowIsNewer) {
        context_->deleteObject(standing);
        standing = row;
        entry.pending = other.pending;
      } else {
        context_->deleteObject(row);
      }
      entry.firstPending = std::min(entry.firstPending, other.pending);
      entry.value = value;
      standing->setChangeValue(std::move(value));
    }
    // A failed save is logged; the marks are adopted again at the next launch, and the noted ends are
    // done again.
    const bool saved = !(adoptOlderMarks() || context_->hasChanges()) || DataStore::save(*context_);
    if (saved && found && !ended.empty()) {
      auto defaults = platform::UserDefaults::standardUserDefaults();
      defaults->removeObjectForKey(kTakenKey);
      static_cast<void>(defaults->synchronize());
    }
    for (auto& refused : refusedAtLoad) {
      tellRefused(Id{refused.kind, refused.key, refused.owner}, refused.generation, refused.status,
                  std::move(refused.value), refused.told);
    }
  });
}

void PendingChanges::tellRefused(const Id& id, std::int64_t generation, int status, platform::Value value,
                                 bool told) {
  if (!refused_) {
    removeRow(id, generation);
    return;
  }
  std::int64_t owner = id.owner;
  {
    platform::MutexLock lock(mutex_);
    // A change handed on while on its way was its successor's.
    if (auto next = successors_.find(owner); next != successors_.end()) owner = next->second;
  }
  auto weak = std::weak_ptr<PendingChanges>(weak_from_this());
  refused_(
      id.kind, id.key, owner, status, value, told,
      [weak, id, generation] {
        auto self = weak.lock();
        if (!self) return;
        self->context_->perform([self, id, generation] {
          bool marked = false;
          for (const auto& row : rowsFor(*self->context_, id.kind, id.key)) {
            if (row->generation() != generation) continue;
            row->setRefusalTold(1);
            marked = true;
          }
          // A failed save is logged; the refusal is then told once more after a relaunch.
          if (marked) static_cast<void>(DataStore::save(*self->context_));
        });
      },
      [weak, id, generation] {
        auto self = weak.lock();
        if (!self) return;
        self->context_->perform([self, id, generation] { self->removeRow(id, generation); });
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
  return recordFor(currentOwner(), kind, key, std::move(value));
}

std::int64_t PendingChanges::recordFor(std::int64_t owner, const std::string& kind, const std::string& key,
                                       platform::Value value) {
  const std::int64_t generation = nextGeneration();
  // The rows this change replaces: its owner's last one, and one made while the device had no user
  // (the caller's change follows it, as the device's user's).
  std::vector<std::int64_t> replaced;
  {
    platform::MutexLock lock(mutex_);
    Entry& entry = entries_[Id{kind, key, owner}];
    if (entry.pending != 0) replaced.push_back(entry.pending);
    if (entry.pending == 0) entry.firstPending = generation;
    if (owner != 0) {
      auto none = entries_.find(Id{kind, key, 0});
      if (none != entries_.end() && none->second.pending != 0) {
        replaced.push_back(none->second.pending);
        entry.lastChanged = std::max(entry.lastChanged, none->second.lastChanged);
        entry.firstPending = std::min(entry.firstPending, none->second.firstPending);
        none->second.pending = 0;
        none->second.firstPending = 0;
        none->second.value = {};
      }
    }
    entry.pending = generation;
    entry.lastChanged = generation;
    entry.value = value;
    entry.unreachable = false;
  }
  for (const auto& row : rowsFor(*context_, kind, key)) {
    if (std::find(replaced.begin(), replaced.end(), row->generation()) != replaced.end()) context_->deleteObject(row);
  }
  auto row = context_->insertNewObject<PLPendingChange>(PLPendingChange::kEntityName);
  row->setKind(kind);
  row->setKey(key);
  row->setGeneration(generation);
  row->setChangeValue(std::move(value));
  row->setOwner(owner);
  return generation;
}

void PendingChanges::forget(const std::string& kind, const std::string& key) {
  std::int64_t generation = 0;
  {
    platform::MutexLock lock(mutex_);
    if (Entry* entry = entryFor(kind, key, currentOwner())) {
      generation = entry->pending;
      entry->pending = 0;
      entry->firstPending = 0;
      entry->value = {};
    }
  }
  if (generation == 0) return;
  for (const auto& row : rowsFor(*context_, kind, key)) {
    if (row->generation() == generation) context_->deleteObject(row);
  }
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
  const std::int64_t current = currentOwner();
  platform::MutexLock lock(mutex_);
  const Entry* entry = entryFor(kind, key, current);
  return entry && entry->pending != 0;
}

platform::Value PendingChanges::valueOf(const std::string& kind, const std::string& key) const {
  const std::int64_t current = currentOwner();
  platform::MutexLock lock(mutex_);
  const Entry* entry = entryFor(kind, key, current);
  return !entry || entry->pending == 0 ? platform::Value() : entry->value;
}

bool PendingChanges::isWaiting(const std::string& kind, const std::string& key) const {
  const std::int64_t current = currentOwner();
  platform::MutexLock lock(mutex_);
  const Entry* entry = entryFor(kind, key, current);
  return entry && entry->pending != 0 && !entry->onItsWay;
}

bool PendingChanges::changedSince(const std::string& kind, const std::string& key, std::int64_t askedAt) const {
  const std::int64_t current = currentOwner();
  platform::MutexLock lock(mutex_);
  const Entry* entry = entryFor(kind, key, current);
  // A change the server took after the ask may be missing from the answer: the device's copy stands.
  return entry && (entry->pending != 0 || entry->lastChanged > askedAt || entry->takenAt > askedAt);
}

std::size_t PendingChanges::pendingCount() const {
  platform::MutexLock lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) { return entry.second.pending != 0; }));
}

std::size_t PendingChanges::pendingCountFor(std::int64_t owner) const {
  platform::MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
    return entry.second.pending != 0 && entry.first.owner == owner;
  }));
}

std::int64_t PendingChanges::ownerOf(const std::string& kind, const std::string& key) const {
  const std::int64_t current = currentOwner();
  platform::MutexLock lock(mutex_);
  // The device's user's (or no one's) first; else the newest of another user's, set aside.
  for (const std::int64_t owner : {current, std::int64_t{0}}) {
    auto found = entries_.find(Id{kind, key, owner});
    if (found != entries_.end() && found->second.pending != 0) return owner;
  }
  std::int64_t owner = 0;
  std::int64_t newest = 0;
  for (auto it = entries_.lower_bound(Id{kind, key, std::numeric_limits<std::int64_t>::min()});
       it != entries_.end() && it->first.kind == kind && it->first.key == key; ++it) {
    if (it->second.pending > newest) {
      newest = it->second.pending;
      owner = it->first.owner;
    }
  }
  return owner;
}

std::vector<PendingChanges::Change> PendingChanges::changesOf(std::int64_t owner) const {
  std::vector<Change> changes;
  platform::MutexLock lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    if (id.owner == owner && entry.pending != 0) changes.push_back({id.kind, id.key, entry.value, entry.pending});
  }
  return changes;
}

void PendingChanges::handOver(std::int64_t from, std::int64_t to) {
  if (from == 0 || from == to) return;
  // The rows that change owner (generation -> new value), and those whose change became part of another.
  std::map<std::int64_t, platform::Value> moved;
  std::vector<std::int64_t> dropped;
  // Generations that stay `from`'s for now: on their way, or meeting one of `to` on its way.
  std::vector<std::int64_t> staying;
  {
    platform::MutexLock lock(mutex_);
    bool left = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first.owner != from) {
        ++it;
        continue;
      }
      const Id target{it->first.kind, it->first.key, to};
      auto existing = entries_.find(target);
      // Its answer decides what is left to hand over; merged now, the answer would clear the other's.
      if (it->second.onItsWay || (existing != entries_.end() && existing->second.onItsWay && it->second.pending != 0)) {
        if (it->second.pending != 0) staying.push_back(it->second.pending);
        left = true;
        ++it;
        continue;
      }
      Entry entry = std::move(it->second);
      it = entries_.erase(it);
      existing = entries_.find(target);
      // A newer change of `from` the server took already replaces an older waiting one of `to` (a star
      // set aside, an unstar made and taken since); bookmark changes and places are met, not replaced.
      const std::int64_t fromNewest = std::max(entry.lastChanged, entry.takenAt);
      if (entry.pending == 0 && existing != entries_.end() && existing->second.pending != 0 &&
          !existing->second.onItsWay && fromNewest > existing->second.pending && target.kind != PendingKind::bookmarks &&
          target.kind != PendingKind::place) {
        dropped.push_back(existing->second.pending);
        existing->second.pending = 0;
        existing->second.firstPending = 0;
        existing->second.value = {};
        existing->second.lastChanged = std::max(existing->second.lastChanged, entry.lastChanged);
        existing->second.takenAt = std::max(existing->second.takenAt, entry.takenAt);
        continue;
      }
      if (existing == entries_.end() || existing->second.pending == 0 || entry.pending == 0) {
        if (existing == entries_.end() || existing->second.pending == 0) {
          if (entry.pending != 0) moved[entry.pending] = entry.value;
          if (existing != entries_.end()) {
            entry.lastChanged = std::max(entry.lastChanged, existing->second.lastChanged);
            entry.takenAt = std::max(entry.takenAt, existing->second.takenAt);
          }
          entries_[target] = std::move(entry);
        }
        continue;
      }
      // Both users changed the record: one change, of the newer generation, says both.
      Entry& kept = existing->second;
      const bool keptIsNewer = kept.pending > entry.pending;
      platform::Value value = keptIsNewer ? merged(target.kind, entry, kept) : merged(target.kind, kept, entry);
      dropped.push_back(keptIsNewer ? entry.pending : kept.pending);
      if (!keptIsNewer) kept.pending = entry.pending;
      kept.firstPending = std::min(kept.firstPending != 0 ? kept.firstPending : kept.pending,
                                   entry.firstPending != 0 ? entry.firstPending : entry.pending);
      kept.lastChanged = std::max(kept.lastChanged, entry.lastChanged);
      kept.takenAt = std::max(kept.takenAt, entry.takenAt);
      kept.value = value;
      moved[kept.pending] = std::move(value);
    }
    if (left) {
      successors_[from] = to;
    } else {
      successors_.erase(from);
    }
  }
  context_->performAndWait([&] {
    for (const auto& row : fetchAll<PLPendingChange>(*context_, platform::Predicate::equal(PLPendingChange::Key::owner, from))) {
      if (std::find(dropped.begin(), dropped.end(), row->generation()) != dropped.end()) {
        context_->deleteObject(row);
      } else if (std::find(staying.begin(), staying.end(), row->generation()) == staying.end()) {
        row->setOwner(to);
        row->setHandedTo(0);
      } else {
        // On its way under `from`: `to`'s after its answer, or at the next load if none comes here.
        row->setHandedTo(to);
      }
    }
    for (const auto& row : fetchAll<PLPendingChange>(*context_, platform::Predicate::equal(PLPendingChange::Key::owner, to))) {
      if (std::find(dropped.begin(), dropped.end(), row->generation()) != dropped.end()) {
        context_->deleteObject(row);
      } else if (auto value = moved.find(row->generation()); value != moved.end()) {
        row->setChangeValue(value->second);
      }
    }
    // A failed save is logged; the rows keep their old owner in the file, and this run sends them.
    if (context_->hasChanges()) static_cast<void>(DataStore::save(*context_));
  });
  sendPending();
}

void PendingChanges::send(const std::string& kind, const std::string& key) {
  const std::int64_t current = currentOwner();
  std::pair<std::int64_t, platform::Value> change;
  Id id{kind, key, 0};
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    if (holds_ > 0) return;
    // Only the device's user's (or no one's): another user's waits for that user.
    auto found = findFor(kind, key, current);
    // One of the record on its way (whoever's): its answer sends what changed meanwhile.
    if (found == entries_.end() || found->second.pending == 0 || recordBusy(kind, key)) return;
    found->second.onItsWay = true;
    change = {found->second.pending, found->second.value};
    id = found->first;
  }
  start(id, change.first, change.second);
}

void PendingChanges::send(const std::string& kind, const std::string& key, std::int64_t generation,
                          platform::Value value) {
  const std::int64_t current = currentOwner();
  Id id{kind, key, 0};
  {
    platform::MutexLock lock(mutex_);
    if (closed_ || holds_ > 0) return;
    // The entry of the user that made it: a step of a user the device no longer is waits with that
    // user's change.
    auto found = entryOfGeneration(kind, key, generation);
    // Taken or dropped already, or another user's, or one of the record on its way (its answer sends
    // the newest).
    if (found == entries_.end() || found->second.pending == 0 || !ownedBy(found->first, current) ||
        recordBusy(kind, key)) {
      return;
    }
    found->second.onItsWay = true;
    id = found->first;
  }
  start(id, generation, std::move(value));
}

std::vector<std::tuple<PendingChanges::Id, std::int64_t, platform::Value>> PendingChanges::takeDue(
    std::int64_t current, bool onlyUnreachable) {
  mutex_.assertHeld();
  std::vector<std::tuple<Id, std::int64_t, platform::Value>> due;
  for (auto& [id, entry] : entries_) {
    if (entry.pending == 0 || entry.onItsWay || !ownedBy(id, current)) continue;
    if (onlyUnreachable && !entry.unreachable) continue;
    // One upload of a record at a time: the device user's goes before no one's (which it has taken
    // in), and one on its way holds the rest until its answer.
    if (recordBusy(id.kind, id.key)) continue;
    entry.onItsWay = true;
    entry.unreachable = false;
    due.emplace_back(id, entry.pending, entry.value);
  }
  return due;
}

void PendingChanges::absorbUnowned(std::int64_t current) {
  if (current == 0) return;
  std::map<std::int64_t, platform::Value> moved;
  std::vector<std::int64_t> dropped;
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    for (auto& [id, entry] : entries_) {
      if (id.owner != 0 || entry.pending == 0 || entry.onItsWay) continue;
      Entry& own = entries_[Id{id.kind, id.key, current}];
      if (own.onItsWay) continue;
      if (own.pending == 0) {
        own.pending = entry.pending;
        own.firstPending = entry.firstPending;
        own.value = entry.value;
      } else {
        const bool ownIsNewer = own.pending > entry.pending;
        platform::Value value = ownIsNewer ? merged(id.kind, entry, own) : merged(id.kind, own, entry);
        dropped.push_back(ownIsNewer ? entry.pending : own.pending);
        own.firstPending = std::min(own.firstPending != 0 ? own.firstPending : own.pending,
                                    entry.firstPending != 0 ? entry.firstPending : entry.pending);
        own.pending = std::max(own.pending, entry.pending);
        own.value = std::move(value);
      }
      own.lastChanged = std::max(own.lastChanged, entry.lastChanged);
      own.takenAt = std::max(own.takenAt, entry.takenAt);
      own.unreachable = own.unreachable || entry.unreachable;
      moved[own.pending] = own.value;
      entry.pending = 0;
      entry.firstPending = 0;
      entry.value = {};
    }
  }
  if (moved.empty()) return;
  context_->performAndWait([&] {
    for (const auto& row : fetchAll<PLPendingChange>(*context_)) {
      if (std::find(dropped.begin(), dropped.end(), row->generation()) != dropped.end()) {
        context_->deleteObject(row);
      } else if (auto value = moved.find(row->generation()); value != moved.end()) {
        row->setOwner(current);
        row->setChangeValue(value->second);
      }
    }
    // A failed save is logged; the rows stay no one's in the file and are taken in again.
    if (context_->hasChanges()) static_cast<void>(DataStore::save(*context_));
  });
}

void PendingChanges::sendPending() {
  const std::int64_t current = currentOwner();
  {
    platform::MutexLock lock(mutex_);
    if (closed_ || holds_ > 0) return;
  }
  absorbUnowned(current);
  std::vector<std::tuple<Id, std::int64_t, platform::Value>> due;
  {
    platform::MutexLock lock(mutex_);
    if (closed_ || holds_ > 0) return;
    due = takeDue(current, false);
  }
  for (const auto& [id, generation, value] : due) start(id, generation, value);
}

void PendingChanges::hold() {
  platform::MutexLock lock(mutex_);
  ++holds_;
}

void PendingChanges::release() {
  {
    platform::MutexLock lock(mutex_);
    assert(holds_ > 0);
    if (--holds_ > 0) return;
  }
  sendPending();
}

void PendingChanges::exclusively(const std::function<void()>& work) { context_->performAndWait(work); }

void PendingChanges::start(const Id& id, std::int64_t generation, platform::Value value) {
  auto prepare = [self = shared_from_this(), id, generation, value = std::move(value)] {
    {
      platform::MutexLock lock(self->mutex_);
      if (self->closed_) return;
      auto found = self->locate(id);
      if (found == self->entries_.end()) return;
      Entry& entry = found->second;
      // Dropped meanwhile (the name went with its account, or a newer place came from the server):
      // nothing goes.
      if (entry.pending == 0) {
        entry.onItsWay = false;
        return;
      }
    }
    // The change goes as it was when it was taken up (a star, then the unstar that followed it); the
    // record is read here, on its queue: when it changed again meanwhile, this generation's answer
    // leaves the newer one pending, and it goes next.
    auto sender = self->senders_.find(id.kind);
    Upload upload = sender == self->senders_.end() ? nullptr : sender->second(id.key, value);
    if (!upload) {
      self->finished(id, generation, true);
      return;
    }
    self->background_([self, id, generation, upload = std::move(upload)] {
      // Its requests are built for the change's owner only.
      OwnerScope scope(id.owner);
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

bool PendingChanges::changedMeanwhile(const Id& sent, std::int64_t generation, std::int64_t current) const {
  mutex_.assertHeld();
  for (auto it = entries_.lower_bound(Id{sent.kind, sent.key, std::numeric_limits<std::int64_t>::min()});
       it != entries_.end() && it->first.kind == sent.kind && it->first.key == sent.key; ++it) {
    const Entry& entry = it->second;
    if (entry.pending == 0 || entry.pending == generation) continue;
    // Of the sender's own entry, the device's user's or no one's: each was held back by this upload.
    if (it->first == sent || ownedBy(it->first, current)) return true;
  }
  return false;
}

void PendingChanges::finished(const Id& id, std::int64_t generation, SendOutcome outcome) {
  const std::int64_t current = currentOwner();
  const bool taken = outcome.taken();
  const bool refused = outcome.kind() == SendOutcome::Kind::Refused;
  bool newer = false;
  bool dropped = false;
  platform::Value refusedValue;
  std::optional<std::int64_t> successor;
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    auto found = locate(id);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    entry.onItsWay = false;
    if (auto next = successors_.find(id.owner); next != successors_.end()) successor = next->second;
    if (taken) entry.takenAt = nextGeneration();
    if (taken || refused) {
      if (entry.pending == generation) {
        entry.pending = 0;
        entry.firstPending = 0;
        if (refused) refusedValue = std::move(entry.value);
        entry.value = {};
        dropped = refused;
      }
      // What changed meanwhile goes now.
      newer = changedMeanwhile(id, generation, current);
      if (taken) {
        waitingForServer_ = false;
        retrySeconds_ = 0;
      }
    } else {
      // Only a change that found no server is brought forward by the next answer; a busy server's waits
      // for the backoff.
      entry.unreachable = outcome.kind() == SendOutcome::Kind::Unreachable;
      if (entry.unreachable) waitingForServer_ = true;
      // A change made while this one was on its way is the listener's next step: it goes now, once
      // (also when the device's user took this change in meanwhile and holds the newer one).
      newer = changedMeanwhile(id, generation, current);
      // The wait counts from this answer, armed as the change is seen waiting again: armed later, by a
      // thread that ran late, it would count from then.
      scheduleRetry();
    }
  }
  // The user this one's changes were handed to takes what its answer left.
  if (successor) handOver(id.owner, *successor);
  if (taken || refused) {
    context_->perform([self = shared_from_this(), id, generation, dropped, status = outcome.status(),
                       refusedValue = std::move(refusedValue)] {
      // Its owner (the observer's) may have ended since this was queued.
      {
        platform::MutexLock lock(self->mutex_);
        if (self->closed_) return;
      }
      if (!dropped) {
        self->removeRow(id, generation);
        return;
      }
      services::DZVadizeridar::vadizeridar()->logWithFormat(kChangeRefused, id.kind, id.key, status);
      // The row stays, marked, until the device has done its part: a kill before that does it again.
      bool marked = false;
      for (const auto& row : rowsFor(*self->context_, id.kind, id.key)) {
        if (row->generation() != generation) continue;
        row->setRefused(status);
        marked = true;
      }
      if (marked) static_cast<void>(DataStore::save(*self->context_));
      self->tellRefused(id, generation, status, refusedValue, false);
    });
    // A change made while this one was on its way goes now, after its answer.
    if (newer) send(id.kind, id.key);
  } else if (newer) {
    send(id.kind, id.key);
  }
}

void PendingChanges::removeRow(const Id& id, std::int64_t generation) {
  std::vector<std::int64_t> removed;
  for (const auto& row : rowsFor(*context_, id.kind, id.key)) {
    // The generation names the row, whoever owns it now; an older refusal of the same owner whose
    // server copy was not back yet ends with it: the server now holds this newer change.
    const bool olderRefusal = row->refused() != 0 && row->generation() < generation &&
                              (row->owner() == id.owner || row->handedTo() == id.owner);
    if (row->generation() != generation && !olderRefusal) continue;
    context_->deleteObject(row);
    removed.push_back(row->generation());
  }
  if (removed.empty() || DataStore::save(*context_)) return;
  // The row goes with the next save of the context; a process that ends before it would find the
  // change waiting at its next launch, and send it again. The end is noted outside the store until the
  // next load has done it.
  services::DZVadizeridar::vadizeridar()->logWithFormat(kTakenNotWritten, id.kind);
  auto defaults = platform::UserDefaults::standardUserDefaults();
  platform::Array noted = defaults->arrayForKey(kTakenKey).value_or(platform::Array{});
  for (const std::int64_t generation : removed) noted.emplace_back(generation);
  defaults->setObject(std::move(noted), kTakenKey);
  static_cast<void>(defaults->synchronize());
}

void PendingChanges::scheduleRetry() {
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
    // Held: the hold's end sends everything.
    if (closed_ || !waitingForServer_ || holds_ > 0) return;
    waitingForServer_ = false;
    // What waits for a busy server keeps its backoff.
    due = takeDue(current, true);
  }
  for (const auto& [id, generation, value] : due) start(id, generation, value);
}

std::int64_t PendingChanges::currentOwner() const {
  platform::MutexLock lock(ownerMutex_);
  if (ownerClosed_ || !owner_) return 0;
  return owner_();
}

void PendingChanges::close() {
  {
    platform::MutexLock lock(ownerMutex_);
    ownerClosed_ = true;
  }
  platform::MutexLock lock(mutex_);
  closed_ = true;
  if (retry_ != 0) retryClock_->cancel(retry_);
  retry_ = 0;
}

}  // namespace app
