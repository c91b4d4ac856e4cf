#include "app/data/records/data_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "app/data/records/crash_log.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_pending_change.h"
#include "app/data/records/record_model.h"
#include "platform/coredata/context.h"
#include "platform/coredata/coordinator.h"
#include "platform/coredata/errors.h"
#include "platform/coredata/model.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/system/application.h"
#include "platform/system/container.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kErrorCreatingStore = "Error creating Persistent Store: %@";
constexpr const char* kErrorSaving = "Error saving: %@";
constexpr const char* kStoreDamaged = "Persistent Store damaged: %@";
constexpr const char* kStoreNotChecked = "Persistent Store not checked: %@";
constexpr const char* kStoreNotOpened = "its data file cannot be opened";
constexpr const char* kStoreStopped = "Persistent Store can no longer be written: %@";

// Once per replaced store: the crash log line and the recorded error.
void reportDamage(const platform::Error& damage, const char* function, int line) {
  logLine(function, line, kStoreDamaged, damage.localizedDescription());
  services::DZVadizeridar::vadizeridar()->recordError(damage);
}

constexpr const char* kChangesRecovered = "Changes not yet sent recovered from the damaged store: %@ of %@";
constexpr const char* kChangesUnread =
    "Changes not yet sent left behind, as what they send could not be read whole: %@ of %@";
// Reading the damaged file holds the launch for at most this long.
constexpr auto kRecoveryTime = std::chrono::seconds(3);

// The attributes of a salvaged row onto a new record (relationships are the caller's).
void copyAttributes(const platform::SalvagedRow& row, const platform::EntityDescription& entity,
                    platform::ManagedObject& record) {
  for (const auto& attribute : entity.attributes()) {
    auto it = row.values.find(attribute.name);
    if (it != row.values.end()) record.setValue(attribute.name, it->second);
  }
}

// The rows of `rows` whose `column` holds one of `wanted` (as a string or an integer written in decimal).
std::vector<const platform::SalvagedRow*> rowsWith(const std::vector<platform::SalvagedRow>& rows, const char* column,
                                                   const std::set<std::string>& wanted) {
  std::vector<const platform::SalvagedRow*> found;
  for (const auto& row : rows) {
    auto it = row.values.find(column);
    if (it == row.values.end()) continue;
    const std::string text = it->second.isString() ? it->second.asString() : std::to_string(it->second.longLongValue());
    if (wanted.count(text)) found.push_back(&row);
  }
  return found;
}

// The rows whose to-one `relationship` names `owner`, in the order kept with it.
std::vector<const platform::SalvagedRow*> rowsOf(const std::vector<platform::SalvagedRow>& rows,
                                                 const std::string& relationship, std::int64_t owner) {
  std::vector<const platform::SalvagedRow*> found;
  for (const auto& row : rows) {
    auto it = row.values.find(relationship);
    if (it != row.values.end() && it->second.longLongValue() == owner) found.push_back(&row);
  }
  auto position = [&](const platform::SalvagedRow* row) {
    auto it = row->values.find(relationship + "_pos");
    return it == row->values.end() ? 0 : it->second.longLongValue();
  };
  std::stable_sort(found.begin(), found.end(), [&](auto* a, auto* b) { return position(a) < position(b); });
  return found;
}

// What a damaged file still yields of the changes the server had not taken, and of the rows their
// uploads read.
struct WaitingChanges {
  std::string aside;  // the damaged file
  std::vector<platform::SalvagedRow> changes;  // not refused
  std::set<std::string> books, bookmarked, favorites, lists;  // the keys the changes name, by kind
  std::vector<platform::SalvagedRow> bookRows, chapters, bookmarks, favoriteRows, listRows;
  // Whether every row of the table was read: a book's bookmarks are sent whole or not at all.
  bool chaptersWhole = false, bookmarksWhole = false;
};

std::string textOf(const platform::SalvagedRow& row, const char* column) {
  auto it = row.values.find(column);
  return it != row.values.end() && it->second.isString() ? it->second.asString() : std::string();
}
std::int64_t numberOf(const platform::SalvagedRow& row, const char* column) {
  auto it = row.values.find(column);
  return it == row.values.end() ? 0 : it->second.longLongValue();
}

// Reads the damaged file at `aside` read-only, row by row; whatever cannot be read is skipped, and the
// reading ends within kRecoveryTime. Any thread: touches no context.
WaitingChanges readWaitingChanges(const platform::ManagedObjectModel& model, const std::string& aside) {
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryTime;
  auto salvage = [&](const char* name, bool* whole = nullptr) {
    const auto* entity = model.entity(name);
    if (whole) *whole = false;
    return entity ? platform::PersistentStoreCoordinator::salvageRows(aside, *entity, deadline, whole)
                  : std::vector<platform::SalvagedRow>{};
  };
  WaitingChanges found;
  found.aside = aside;
  for (auto& row : salvage(PLPendingChange::kEntityName)) {
    const std::string kind = textOf(row, PLPendingChange::Key::kind);
    const std::string key = textOf(row, PLPendingChange::Key::key);
    // A refused change is not taken: the server's copy comes again.
    if (kind.empty() || numberOf(row, PLPendingChange::Key::generation) <= 0 ||
        numberOf(row, PLPendingChange::Key::refused) != 0) {
      continue;
    }
    if (kind == PendingKind::place || kind == PendingKind::bookmarks) found.books.insert(key);
    if (kind == PendingKind::bookmarks) found.bookmarked.insert(key);
    if (kind == PendingKind::favorite) found.favorites.insert(key);
    if (kind == PendingKind::list) found.lists.insert(key);
    found.changes.push_back(std::move(row));
  }
  if (found.changes.empty()) return found;
  if (!found.books.empty()) {
    found.chapters = salvage(PLChapter::kEntityName, &found.chaptersWhole);
    if (!found.bookmarked.empty()) found.bookmarks = salvage(PLBookmark::kEntityName, &found.bookmarksWhole);
    found.bookRows = salvage(PLBook::kEntityName);
  }
  if (!found.favorites.empty()) found.favoriteRows = salvage(PLFavorite::kEntityName);
  if (!found.lists.empty()) found.listRows = salvage(PLBookList::kEntityName);
  return found;
}

// Whether the context already has a record of the entity whose `column` holds `value`: then the store
// took a newer state of it since the damage, which the damaged file's must not overwrite.
bool alreadyHeld(platform::ManagedObjectContext& context, const char* entity, platform::Predicate predicate) {
  auto held = context.executeFetchRequest(platform::FetchRequest(entity, std::move(predicate)));
  return held && !held->empty();
}

// The changes read out of the damaged file go into the new store with what their uploads read (the
// book's place with its chapters and bookmarks, the favourite, the list), under the owner and generation
// they had, so that the ledger sends them as it would have. A change or record the store holds again
// by now (made or written since the damage) keeps its newer state. On the context's queue.
void applyWaitingChanges(platform::ManagedObjectContext& context, const WaitingChanges& found) {
  if (found.changes.empty()) return;
  const auto& model = context.persistentStoreCoordinator()->managedObjectModel();
  using platform::Predicate;
  std::size_t recovered = 0;
  std::size_t unread = 0;
  // A book's place or bookmarks come over only with the book read whole (and, for bookmarks, every
  // bookmark and chapter): sent from a row the catalogue makes again, or from part of the list, they
  // would replace the server's with nothing.
  std::set<std::string> readBooks;
  for (const auto* row : rowsWith(found.bookRows, PLBook::Key::bookID, found.books)) {
    readBooks.insert(std::to_string(numberOf(*row, PLBook::Key::bookID)));
  }
  const auto readWhole = [&](const platform::SalvagedRow& row) {
    const std::string kind = textOf(row, PLPendingChange::Key::kind);
    const std::string key = textOf(row, PLPendingChange::Key::key);
    if (kind == PendingKind::place) return readBooks.count(key) > 0;
    if (kind == PendingKind::bookmarks) return readBooks.count(key) > 0 && found.chaptersWhole && found.bookmarksWhole;
    return true;
  };
  // The books (and the books' bookmarks) of the changes that come over.
  std::set<std::string> takenBooks, takenBookmarks;
  context.performAndWait([&] {
    for (const auto& row : found.changes) {
      if (!readWhole(row)) {
        ++unread;
        continue;
      }
      const std::string kind = textOf(row, PLPendingChange::Key::kind);
      if (kind == PendingKind::place || kind == PendingKind::bookmarks) {
        takenBooks.insert(textOf(row, PLPendingChange::Key::key));
      }
      if (kind == PendingKind::bookmarks) takenBookmarks.insert(textOf(row, PLPendingChange::Key::key));
      if (alreadyHeld(context, PLPendingChange::kEntityName,
                      Predicate::equal(PLPendingChange::Key::kind, textOf(row, PLPendingChange::Key::kind)) &&
                          Predicate::equal(PLPendingChange::Key::key, textOf(row, PLPendingChange::Key::key)) &&
                          Predicate::equal(PLPendingChange::Key::owner, numberOf(row, PLPendingChange::Key::owner)))) {
        continue;
      }
      auto change = context.insertNewObject(PLPendingChange::kEntityName);
      copyAttributes(row, *model.entity(PLPendingChange::kEntityName), *change);
      ++recovered;
    }
    for (const auto* row : rowsWith(found.bookRows, PLBook::Key::bookID, takenBooks)) {
      const bool withBookmarks = takenBookmarks.count(std::to_string(numberOf(*row, PLBook::Key::bookID))) > 0;
      if (alreadyHeld(context, PLBook::kEntityName, Predicate::equal(PLBook::Key::bookID, numberOf(*row, PLBook::Key::bookID)))) {
        continue;
      }
      auto book = context.insertNewObject(PLBook::kEntityName);
      copyAttributes(*row, *model.entity(PLBook::kEntityName), *book);
      std::map<std::int64_t, std::shared_ptr<platform::ManagedObject>> chapterOf;
      std::vector<std::shared_ptr<platform::ManagedObject>> ordered;
      for (const auto* chapterRow : rowsOf(found.chapters, PLChapter::Key::book, row->key)) {
        auto chapter = context.insertNewObject(PLChapter::kEntityName);
        copyAttributes(*chapterRow, *model.entity(PLChapter::kEntityName), *chapter);
        chapterOf[chapterRow->key] = chapter;
        ordered.push_back(std::move(chapter));
      }
      book->setOrderedObjects(PLBook::Key::chapters, ordered);
      ordered.clear();
      // Bookmarks not read whole stay behind, and so does an older build's mark to send them.
      if (!withBookmarks) book->setValue(PLBook::Key::bookmarksPendingUpload, false);
      for (const auto* markRow : withBookmarks ? rowsOf(found.bookmarks, PLBookmark::Key::book, row->key)
                                               : std::vector<const platform::SalvagedRow*>{}) {
        auto mark = context.insertNewObject(PLBookmark::kEntityName);
        copyAttributes(*markRow, *model.entity(PLBookmark::kEntityName), *mark);
        auto chapter = markRow->values.find(PLBookmark::Key::chapter);
        if (chapter != markRow->values.end() && chapterOf.count(chapter->second.longLongValue())) {
          mark->setObject(PLBookmark::Key::chapter, chapterOf[chapter->second.longLongValue()]);
        }
        ordered.push_back(std::move(mark));
      }
      book->setOrderedObjects(PLBook::Key::bookmarks, ordered);
    }
    for (const auto* row : rowsWith(found.favoriteRows, PLFavorite::Key::token, found.favorites)) {
      if (alreadyHeld(context, PLFavorite::kEntityName, Predicate::equal(PLFavorite::Key::token, textOf(*row, PLFavorite::Key::token)))) {
        continue;
      }
      copyAttributes(*row, *model.entity(PLFavorite::kEntityName), *context.insertNewObject(PLFavorite::kEntityName));
    }
    for (const auto* row : rowsWith(found.listRows, PLBookList::Key::key, found.lists)) {
      if (alreadyHeld(context, PLBookList::kEntityName, Predicate::equal(PLBookList::Key::key, textOf(*row, PLBookList::Key::key)))) {
        continue;
      }
      copyAttributes(*row, *model.entity(PLBookList::kEntityName), *context.insertNewObject(PLBookList::kEntityName));
    }
  });
  logLine(__func__, __LINE__, kChangesRecovered, std::to_string(recovered), found.aside);
  if (unread > 0) logLine(__func__, __LINE__, kChangesUnread, std::to_string(unread), found.aside);
  // Refused here (the disk full again), the changes stay in the context for the next save.
  static_cast<void>(DataStore::save(context));
}

}  // namespace

std::string DataStore::applicationDocumentsDirectory() { return platform::Container::documentsDirectory(); }

std::optional<std::string> DataStore::documentsUnwritable() {
  const std::filesystem::path documents = applicationDocumentsDirectory();
  std::error_code error;
  std::filesystem::create_directories(documents, error);
  if (error) return error.message();
  const std::filesystem::path probe = documents / ".pelloran-write-check";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  // A byte written too: on a full disk a file can still be made, but takes nothing.
  const bool written = ::write(fd, "x", 1) == 1;
  const int writeError = errno;
  ::close(fd);
  std::filesystem::remove(probe, error);
  if (!written) return std::error_code(writeError, std::generic_category()).message();
  return std::nullopt;
}

std::shared_ptr<platform::PersistentStoreCoordinator> DataStore::persistentStoreCoordinator() {
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
  const std::filesystem::path documents = applicationDocumentsDirectory();
  // A home that cannot take a byte now (a full disk, a read-only folder) is not opened at all, whatever
  // the file system would let the open itself do: the file stays exactly as the last run left it, and
  // every launch over such a home tells the same thing.
  if (auto unwritable = documentsUnwritable()) {
    logLine(__func__, __LINE__, kErrorCreatingStore, *unwritable);
    return coordinator;
  }
  platform::Error error;
  if (!coordinator->addSQLiteStore((documents / kStoreFileName).string(), &error)) {
    logLine(__func__, __LINE__, kErrorCreatingStore, error.localizedDescription());
  }
  if (auto unchecked = coordinator->uncheckedStoreError()) {
    // The check could not look at the file (another process held it): it is used as it is, and the
    // check off the main thread looks again.
    logLine(__func__, __LINE__, kStoreNotChecked, unchecked->localizedDescription());
  }
  if (auto damage = coordinator->damagedStoreError()) {
    // The store was replaced by an empty one: say so once (the controller lets the listening history
    // come again from its start; the catalogue's records come again with the screens' next requests).
    reportDamage(*damage, __func__, __LINE__);
  }
  return coordinator;
}

struct DataStore::DamageRelay {
  std::weak_ptr<platform::ManagedObjectContext> context;  // set once, before any damage can be met
  std::function<void()> observer;      // main thread
  std::function<void()> stopObserver;  // main thread
  mutable std::mutex mutex;
  std::optional<std::string> unavailable;  // guarded by mutex
};

DataStore::DataStore(std::shared_ptr<platform::PersistentStoreCoordinator> coordinator)
    : relay_(std::make_shared<DamageRelay>()) {
  assertMainThread(__func__);
  coordinator->setDamageHandler([relay = std::weak_ptr<DamageRelay>(relay_),
                                 weakCoordinator = std::weak_ptr<platform::PersistentStoreCoordinator>(coordinator)](
                                    const platform::Error& damage) {
    reportDamage(damage, "DamageHandler", __LINE__);
    // What the server had not taken is read out of the file set aside off the main thread (the handler
    // may run on it), then comes into the new store before the owner hears of the damage.
    const std::string aside = damage.userInfo.get(std::string(platform::NSFilePathErrorKey)).stringValue();
    platform::DispatchQueue::global(platform::QueuePriority::Utility)->async([relay, weakCoordinator, aside] {
      auto found = std::make_shared<WaitingChanges>();
      if (auto coordinator = weakCoordinator.lock(); coordinator && !aside.empty()) {
        *found = readWaitingChanges(coordinator->managedObjectModel(), aside);
      }
      platform::DispatchQueue::main()->async([relay, found] {
        auto live = relay.lock();
        if (!live) return;
        if (auto context = live->context.lock()) applyWaitingChanges(*context, *found);
        if (live->observer) live->observer();
      });
    });
  });
  // A clean quit leaves the store whole in its one file: what the log holds is folded in last, so a copy
  // of the file alone (a backup, a cleaner that keeps only it) has every record.
  platform::addTerminationFlush([weak = std::weak_ptr<platform::PersistentStoreCoordinator>(coordinator)] {
    if (auto live = weak.lock()) static_cast<void>(live->checkpointStore());
  });
  coordinator->setWriteFailureHandler([relay = std::weak_ptr<DamageRelay>(relay_)](const platform::Error& stop) {
    logLine("WriteFailureHandler", __LINE__, kStoreStopped, stop.localizedDescription());
    services::DZVadizeridar::vadizeridar()->recordError(stop);
    if (auto live = relay.lock()) {
      std::lock_guard lock(live->mutex);
      if (!live->unavailable) {
        live->unavailable = stop.userInfo.get(std::string(platform::NSLocalizedFailureReasonErrorKey)).stringValue();
      }
    }
    platform::DispatchQueue::main()->async([relay] {
      auto live = relay.lock();
      if (live && live->stopObserver) live->stopObserver();
    });
  });
  if (!coordinator->hasStore()) {
    const auto failed = coordinator->storeOpenError();
    newerStore_ = failed && failed->code == platform::NSPersistentStoreIncompatibleVersionHashError;
    if (newerStore_) {
      relay_->unavailable = failed->localizedDescription();
    } else if (auto unwritable = documentsUnwritable()) {
      relay_->unavailable = unwritable;
    } else if (failed && !failed->localizedFailureReason().empty()) {
      relay_->unavailable = failed->localizedFailureReason();
    } else {
      relay_->unavailable = kStoreNotOpened;
    }
  }
  // A damaged file replaced at open: what the server had not taken yet comes over before anything reads
  // the new store.
  std::optional<std::string> aside;
  if (auto damage = coordinator->damagedStoreError(); damage && coordinator->hasStore()) {
    aside = damage->userInfo.get(std::string(platform::NSFilePathErrorKey)).stringValue();
  }
  context_ = platform::ManagedObjectContext::mainQueueContext(std::move(coordinator));
  relay_->context = context_;
  if (aside && !aside->empty()) {
    applyWaitingChanges(*context_, readWaitingChanges(context_->persistentStoreCoordinator()->managedObjectModel(), *aside));
  }
}

DataStore::~DataStore() {
  if (context_) {
    context_->persistentStoreCoordinator()->setDamageHandler(nullptr);
    context_->persistentStoreCoordinator()->setWriteFailureHandler(nullptr);
  }
}

std::optional<std::string> DataStore::unavailable() const {
  std::lock_guard lock(relay_->mutex);
  return relay_->unavailable;
}

void DataStore::setStopObserver(std::function<void()> observer) {
  assertMainThread(__func__);
  relay_->stopObserver = std::move(observer);
}

void DataStore::setDamageObserver(std::function<void()> observer) {
  assertMainThread(__func__);
  relay_->observer = std::move(observer);
}

void DataStore::checkStoreSoon() const {
  auto coordinator = context_->persistentStoreCoordinator();
  if (!coordinator->hasStore()) return;
  // Also after a quick check at open: only the full check compares the indexes with their tables.
  // Damage it finds takes the road through the coordinator's handler.
  platform::DispatchQueue::global(platform::QueuePriority::Background)->async([coordinator] {
    std::optional<platform::Error> notChecked;
    static_cast<void>(coordinator->checkStoreIntegrity(&notChecked));
    if (notChecked) logLine("checkStoreSoon", __LINE__, kStoreNotChecked, notChecked->localizedDescription());
  });
}

void DataStore::saveData() {
  // A failure is logged by save; the changes stay for the next save.
  context_->perform([context = context_] { static_cast<void>(save(*context)); });
}

bool DataStore::save(platform::ManagedObjectContext& context) {
  platform::Error error;
  if (context.performAndWait([&] { return context.save(&error); })) return true;
  logLine(__func__, __LINE__, kErrorSaving, error.localizedDescription());
  return false;
}

void DataStore::deleteObject(const std::shared_ptr<platform::ManagedObject>& record) {
  assertMainThread(__func__);
  context_->deleteObject(record);
  saveData();
}

}  // namespace app
