#include "platform/coredata/coordinator.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cassert>
#include <functional>
#include <iterator>

#include "platform/coredata/errors.h"
#include "platform/coredata/src/sqlite_store.h"

namespace platform {

namespace {

constexpr const char* kNoStoreText = "The persistent store coordinator has no store.";
constexpr std::int64_t NSFileReadCorruptFileError = 259;
constexpr const char* kSecondStoreText = "The persistent store coordinator already has a store.";
// Temporary keys start here: far above any key a file hands out.
constexpr std::int64_t kTemporaryBase = std::int64_t{1} << 62;

Error noStore() {
  return Error(NSCocoaErrorDomain, NSPersistentStoreOperationError,
               {{std::string(NSLocalizedDescriptionKey), kNoStoreText}});
}

// Whether a failed write says the file cannot take writes (see isFileFailure).
bool fileFailed(const Error& failure) {
  const Value code = failure.userInfo.get("NSSQLiteErrorDomain");
  return code.isNumber() && isFileFailure(static_cast<int>(code.longLongValue()));
}

// Why the folder of the file at `path` no longer lets files be made or written there, in the system's
// words: made read-only (or immutable), or on a file system mounted read-only. Changes nothing.
std::optional<std::string> folderRefusesWrites(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return std::string(std::strerror(errno));
}

std::size_t indexOf(const ManagedObjectModel& model, const EntityDescription& entity) {
  return static_cast<std::size_t>(&entity - model.entities().data());
}

}  // namespace

PersistentStoreCoordinator::PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model)
    : model_(std::move(model)), highestSeen_(model_->entities().size(), 0) {}

PersistentStoreCoordinator::~PersistentStoreCoordinator() = default;

bool PersistentStoreCoordinator::addSQLiteStore(const std::string& path, Error* error) {
  std::lock_guard lock(mutex_);
  if (store_) {
    if (error)
      *error = Error(NSCocoaErrorDomain, NSPersistentStoreOpenError,
                     {{std::string(NSLocalizedDescriptionKey), kSecondStoreText}});
    return false;
  }
  Error failure;
  auto store = SQLiteStore::open(path, *model_, &failure, &damagedStoreError_, &uncheckedStoreError_);
  if (!store) {
    storeOpenError_ = failure;
    if (error) *error = failure;
    return false;
  }
  storeOpenError_.reset();
  for (const auto& entity : model_->entities()) {
    auto& highest = highestSeen_[indexOf(*model_, entity)];
    highest = std::max(highest, store->maxNumber(entity, nullptr));
  }
  // Damage met while reading the numbers is found by the first store call.
  store_ = std::move(store);
  path_ = path;
  ++storeGeneration_;
  return true;
}

void PersistentStoreCoordinator::setDamageHandler(std::function<void(const Error&)> handler) {
  std::lock_guard lock(mutex_);
  damageHandler_ = std::move(handler);
}

void PersistentStoreCoordinator::setWriteFailureHandler(std::function<void(const Error&)> handler) {
  std::lock_guard lock(mutex_);
  writeFailureHandler_ = std::move(handler);
}

std::optional<Error> PersistentStoreCoordinator::writeFailureError() const {
  std::lock_guard lock(mutex_);
  return writeFailure_;
}

Error PersistentStoreCoordinator::stopWritingLocked(const std::string& reason, bool letGo) {
  const std::string path = store_->path();
  if (letGo) {
    // Closing lets SQLite put what it can of its log into the file; what it cannot stays in the log.
    store_.reset();
    ++storeGeneration_;
  }
  const bool toldBefore = writeFailure_.has_value();
  Error failure(NSCocoaErrorDomain, NSPersistentStoreSaveError,
                        {{std::string(NSLocalizedDescriptionKey),
                          "The store file " + path + " can no longer be written: " + reason},
                         {std::string(NSLocalizedFailureReasonErrorKey), reason},
                         {std::string(NSFilePathErrorKey), path}});
  if (!toldBefore) writeFailure_ = failure;
  return failure;
}

bool PersistentStoreCoordinator::checkpointStore() {
  StoreAccess access(*this);
  return !store_ || store_->checkpoint();
}

bool PersistentStoreCoordinator::storeCheckedAtOpen() const {
  std::lock_guard lock(mutex_);
  return store_ && store_->checkedAtOpen();
}

bool PersistentStoreCoordinator::checkStoreIntegrity(std::optional<Error>* notChecked) {
  std::string path;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!store_) return true;
    path = path_;
    generation = storeGeneration_;
  }
  auto found = SQLiteStore::checkFile(path);
  if (notChecked) *notChecked = found.notChecked;
  const auto& damage = found.damage;
  if (!damage) return true;
  std::optional<Error> met;
  std::function<void(const Error&)> handler;
  {
    std::lock_guard lock(mutex_);
    // A store replaced meanwhile is not the file that was checked.
    if (!store_ || storeGeneration_ != generation) return false;
    met = replaceDamagedStoreLocked(Error(NSCocoaErrorDomain, NSFileReadCorruptFileError,
                                          {{std::string(NSLocalizedDescriptionKey),
                                            "The store file " + path + " failed its check: " + *damage}}));
    handler = damageHandler_;
  }
  if (handler) handler(*met);
  return false;
}

Error PersistentStoreCoordinator::replaceDamagedStoreLocked(const Error& cause) {
  const std::string path = store_->path();
  store_.reset();  // closes the damaged file before it moves
  std::optional<Error> damage;
  Error failure;
  store_ = SQLiteStore::replaceDamaged(path, *model_, cause, &failure, &damage);
  ++storeGeneration_;
  // Keys go on from where they were, in this coordinator and in every other writer of the new file,
  // so records still held never share one with a new record. Should the file refuse now, this
  // coordinator's saves still take keys above them.
  if (store_) {
    for (const auto& entity : model_->entities()) {
      static_cast<void>(store_->reserveKeysUpTo(entity, highestSeen_[indexOf(*model_, entity)]));
    }
  }
  if (damage) damagedStoreError_ = damage;
  if (!store_) {
    // Not moved aside, or no empty store either: later calls fail as without a store, and this is the
    // one report of it.
    return Error(NSCocoaErrorDomain, NSPersistentStoreOpenError,
                 {{std::string(NSLocalizedDescriptionKey),
                   "The damaged store could not be replaced: " + failure.localizedDescription()},
                  {std::string(NSUnderlyingErrorKey), failure}});
  }
  return *damage;
}

PersistentStoreCoordinator::StoreAccess::StoreAccess(PersistentStoreCoordinator& coordinator)
    : coordinator_(coordinator), lock_(coordinator.mutex_) {}

PersistentStoreCoordinator::StoreAccess::~StoreAccess() {
  auto& c = coordinator_;
  std::optional<Error> cause = c.store_ ? c.store_->takeCorruption() : std::nullopt;
  if (!cause) return;
  // Damage is decided by a second look at the file itself, which reads it again: a file it finds sound,
  // or cannot read, stays (the call that met the fault has failed, and says why).
  const auto second = SQLiteStore::checkFile(c.store_->path());
  if (!second.damage) return;
  // Reads sharing a transaction go on in the new store.
  const Error damage = c.replaceDamagedStoreLocked(*cause);
  auto handler = c.damageHandler_;
  lock_.unlock();
  if (handler) handler(damage);
}

std::vector<SalvagedRow> PersistentStoreCoordinator::salvageRows(const std::string& path,
                                                                const EntityDescription& entity,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                bool* whole) {
  return SQLiteStore::salvageRows(path, entity, deadline, whole);
}

std::optional<Error> PersistentStoreCoordinator::damagedStoreError() const {
  std::lock_guard lock(mutex_);
  return damagedStoreError_;
}

std::optional<Error> PersistentStoreCoordinator::uncheckedStoreError() const {
  std::lock_guard lock(mutex_);
  return uncheckedStoreError_;
}

std::optional<Error> PersistentStoreCoordinator::storeOpenError() const {
  std::lock_guard lock(mutex_);
  return storeOpenError_;
}

bool PersistentStoreCoordinator::hasStore() const {
  std::lock_guard lock(mutex_);
  return store_ != nullptr;
}

void PersistentStoreCoordinator::setSaveFailure(std::optional<Error> error, bool childSavesToo) {
  std::lock_guard lock(mutex_);
  saveFailure_ = std::move(error);
  childSavesFail_ = childSavesToo;
}

std::optional<Error> PersistentStoreCoordinator::injectedFailure(bool childSave) const {
  std::lock_guard lock(mutex_);
  if (childSave && !childSavesFail_) return std::nullopt;
  return saveFailure_;
}

std::int64_t PersistentStoreCoordinator::temporaryNumber() {
  return kTemporaryBase + nextTemporary_.fetch_add(1, std::memory_order_relaxed);
}

void PersistentStoreCoordinator::noteSeen(const ManagedObjectID& id) {
  if (!id || id.number() >= kTemporaryBase) return;
  // An identifier of another model's entity (a caller's mistake) is read by name, and not counted.
  const auto& entities = model_->entities();
  const std::less<const EntityDescription*> before;
  if (before(id.entity(), entities.data()) || !before(id.entity(), entities.data() + entities.size())) return;
  auto& highest = highestSeen_[indexOf(*model_, *id.entity())];
  highest = std::max(highest, id.number());
}

void PersistentStoreCoordinator::recordMerge(const ManagedObjectID& from, const ManagedObjectID& into) {
  std::lock_guard lock(mutex_);
  noteMoveLocked(from, into, moves_.fetch_add(1, std::memory_order_acq_rel) + 1);
}

std::optional<ManagedObjectID> PersistentStoreCoordinator::mergedInto(const ManagedObjectID& id) const {
  std::lock_guard lock(mutex_);
  auto it = merges_.find(id);
  if (it == merges_.end()) return std::nullopt;
  return it->second.into;
}

void PersistentStoreCoordinator::noteMoveLocked(const ManagedObjectID& from, const ManagedObjectID& into,
                                                std::uint64_t made) {
  // Only a child context may hold the old key once the move is made: with none alive, nobody asks.
  if (childMarks_.empty()) return;
  merges_[from] = KeyMove{into, made};
  movesInOrder_.emplace_back(made, from);
}

void PersistentStoreCoordinator::dropUnheldMovesLocked() {
  // A move made before the oldest live child context began is held by none: the main context had
  // settled it before that child could read anything from it.
  const std::uint64_t oldest = childMarks_.empty() ? moves_.load(std::memory_order_relaxed) : *childMarks_.begin();
  while (!movesInOrder_.empty() && movesInOrder_.front().first <= oldest) {
    const auto& [made, from] = movesInOrder_.front();
    // The key may have moved again since (a later entry).
    if (auto it = merges_.find(from); it != merges_.end() && it->second.made == made) merges_.erase(it);
    movesInOrder_.pop_front();
  }
  if (merges_.empty()) {
    // Let the tables give back what a burst of moves made them grow to.
    std::unordered_map<ManagedObjectID, KeyMove, ManagedObjectIDHash>().swap(merges_);
    std::deque<std::pair<std::uint64_t, ManagedObjectID>>().swap(movesInOrder_);
  }
}

std::uint64_t PersistentStoreCoordinator::childContextBegins() {
  std::lock_guard lock(mutex_);
  const std::uint64_t mark = moves_.load(std::memory_order_relaxed);
  childMarks_.insert(mark);
  return mark;
}

void PersistentStoreCoordinator::childContextEnds(std::uint64_t mark) {
  std::lock_guard lock(mutex_);
  auto it = childMarks_.find(mark);
  assert(it != childMarks_.end() && "a child context ends that did not begin");
  if (it != childMarks_.end()) childMarks_.erase(it);
  dropUnheldMovesLocked();
}

std::size_t PersistentStoreCoordinator::keyMoveCount() const {
  std::lock_guard lock(mutex_);
  return merges_.size();
}

std::optional<ObjectState> PersistentStoreCoordinator::loadRow(const ManagedObjectID& id, Error* error) {
  StoreAccess access(*this);
  if (!store_) {
    if (error) *error = noStore();
    return std::nullopt;
  }
  prepareRead();
  auto state = store_->loadRow(id, error);
  if (state) {
    state->storeGeneration = storeGeneration_;
    noteSeen(id);
  }
  return state;
}

std::optional<std::vector<ManagedObjectID>> PersistentStoreCoordinator::loadRelated(const ManagedObjectID& id,
                                                                                    std::size_t relationship,
                                                                                    Error* error) {
  StoreAccess access(*this);
  if (!store_) {
    if (error) *error = noStore();
    return std::nullopt;
  }
  prepareRead();
  return store_->loadRelated(id, relationship, error);
}

std::optional<std::vector<ObjectRow>> PersistentStoreCoordinator::fetchRows(const EntityDescription& entity,
                                                                            const Predicate* predicate, Error* error) {
  StoreAccess access(*this);
  if (!store_) {
    if (error) *error = noStore();
    return std::nullopt;
  }
  prepareRead();
  auto rows = store_->fetchRows(entity, predicate, error);
  if (rows) {
    for (auto& row : *rows) {
      row.state.storeGeneration = storeGeneration_;
      noteSeen(row.id);
    }
  }
  return rows;
}

std::optional<std::vector<ObjectRow>> PersistentStoreCoordinator::loadRows(const std::vector<ManagedObjectID>& ids,
                                                                           Error* error) {
  // By entity, in the order the entities first appear.
  std::vector<std::pair<const EntityDescription*, std::vector<std::int64_t>>> byEntity;
  for (const auto& id : ids) {
    auto it = std::find_if(byEntity.begin(), byEntity.end(), [&](const auto& e) { return e.first == id.entity(); });
    if (it == byEntity.end()) it = byEntity.insert(byEntity.end(), {id.entity(), {}});
    it->second.push_back(id.number());
  }
  StoreAccess access(*this);
  if (!store_) {
    if (error) *error = noStore();
    return std::nullopt;
  }
  prepareRead();
  std::vector<ObjectRow> rows;
  for (const auto& [entity, numbers] : byEntity) {
    auto found = store_->loadRows(*entity, numbers, error);
    if (!found) return std::nullopt;
    for (auto& row : *found) {
      row.state.storeGeneration = storeGeneration_;
      noteSeen(row.id);
    }
    rows.insert(rows.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }
  return rows;
}

void PersistentStoreCoordinator::beginReadScope() {
  std::lock_guard lock(mutex_);
  ++readScopes_;
}

void PersistentStoreCoordinator::endReadScope() {
  StoreAccess access(*this);
  if (--readScopes_ == 0 && store_) store_->endRead();
}

void PersistentStoreCoordinator::prepareRead() {
  if (readScopes_ > 0) store_->beginRead();
}

bool PersistentStoreCoordinator::write(const std::vector<StoreChange>& changes,
                                       const std::function<const ObjectState*(const ManagedObjectID&)>& held,
                                       StoreWriteResult* result, Error* error) {
  std::optional<Error> stopped;
  std::function<void(const Error&)> handler;
  bool wrote = false;
  {
    StoreAccess access(*this);
    wrote = writeLocked(changes, held, result, error, &stopped);
    if (stopped) handler = writeFailureHandler_;
  }
  if (stopped && handler) handler(*stopped);
  return wrote;
}

bool PersistentStoreCoordinator::writeLocked(const std::vector<StoreChange>& changes,
                                             const std::function<const ObjectState*(const ManagedObjectID&)>& held,
                                             StoreWriteResult* result, Error* error, std::optional<Error>* stopped) {
  if (!store_) {
    if (error) *error = noStore();
    return false;
  }
  SQLiteStore::WriteContext context;
  context.generation = storeGeneration_;
  // Called with the mutex held, as everything below.
  context.movedBefore = [this](const ManagedObjectID& id) -> std::optional<ManagedObjectID> {
    auto it = merges_.find(id);
    if (it == merges_.end()) return std::nullopt;
    return it->second.into;
  };
  context.held = held;
  context.highestSeen = [this](const EntityDescription& entity) { return highestSeen_[indexOf(*model_, entity)]; };
  StoreWriteResult local;
  StoreWriteResult& written = result ? *result : local;
  Error failure;
  bool wrote = store_->write(changes, context, &written, &failure);
  // A passing fault (one write, sync or rename of the file failing) costs nothing: the same changes go
  // again at once. Damage takes its own road (StoreAccess).
  const auto fileFails = [&] { return !wrote && fileFailed(failure) && !store_->corruptionMet(); };
  if (fileFails()) wrote = store_->write(changes, context, &written, &failure);
  // Failing again: told, and the store stays for what it holds (the changes wait for a save that lands,
  // as on a disk that gets room again).
  if (fileFails() && !writeFailure_) *stopped = stopWritingLocked(store_->systemReason(), false);
  // A write that landed in a file nobody will open again, or in a folder the next open cannot write
  // in, is not kept either: the store is let go of. (A full disk is met by the writes themselves.)
  std::optional<std::string> goneReason;
  if (!store_->corruptionMet()) goneReason = store_->fileGone();
  if (!goneReason && !store_->corruptionMet()) goneReason = folderRefusesWrites(store_->path());
  if (goneReason) {
    const bool toldBefore = writeFailure_.has_value();
    const Error gone = stopWritingLocked(*goneReason, true);
    if (!*stopped && !toldBefore) *stopped = gone;
    written = StoreWriteResult{};
    written.storeGeneration = context.generation;
    if (error) *error = gone;
    return false;
  }
  if (!wrote) {
    if (error) *error = failure;
    return false;
  }
  for (const auto& [from, into] : written.renumbered) noteSeen(into);
  if (written.renumbered.empty() && written.merged.empty()) return true;
  const std::uint64_t made = moves_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!childMarks_.empty()) {
    merges_.reserve(merges_.size() + written.renumbered.size() + written.merged.size());
    for (const auto& [from, into] : written.renumbered) noteMoveLocked(from, into, made);
    for (const auto& [from, into] : written.merged) noteMoveLocked(from, into, made);
  }
  return true;
}

}  // namespace platform
