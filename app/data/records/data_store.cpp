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

// The changes the server had not taken, read out of the damaged file at `aside`, go into the new store
// with what their uploads read (the book's place with its chapters and bookmarks, the favourite, the
// list), under the owner and generation they had, so that the ledger's load sends them as it would have.
// Whatever cannot be read is skipped; a refused change is not taken (the server's copy comes again).
void recoverWaitingChanges(platform::ManagedObjectContext& context, const std::string& aside) {
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryTime;
  const auto& model = context.persistentStoreCoordinator()->managedObjectModel();
  auto salvage = [&](const char* name) {
    const auto* entity = model.entity(name);
    return entity ? platform::PersistentStoreCoordinator::salvageRows(aside, *entity, deadline)
                  : std::vector<platform::SalvagedRow>{};
  };
  std::vector<const platform::SalvagedRow*> changes;
  const auto changeRows = salvage(PLPendingChange::kEntityName);
  std::set<std::string> books, bookmarked, favorites, lists;
  for (const auto& row : changeRows) {
    auto text = [&](const char* column) {
      auto it = row.values.find(column);
      return it != row.values.end() && it->second.isString() ? it->second.asString() : std::string();
    };
    auto number = [&](const char* column) {
      auto it = row.values.find(column);
      return it == row.values.end() ? 0 : it->second.longLongValue();
    };
    const std::string kind = text(PLPendingChange::Key::kind);
    const std::string key = text(PLPendingChange::Key::key);
    if (kind.empty() || number(PLPendingChange::Key::generation) <= 0 || number(PLPendingChange::Key::refused) != 0) {
      continue;
    }
    if (kind == PendingKind::place || kind == PendingKind::bookmarks) books.insert(key);
    if (kind == PendingKind::bookmarks) bookmarked.insert(key);
    if (kind == PendingKind::favorite) favorites.insert(key);
    if (kind == PendingKind::list) lists.insert(key);
    changes.push_back(&row);
  }
  if (changes.empty()) return;
  std::size_t recovered = 0;
  context.performAndWait([&] {
    for (const auto* row : changes) {
      auto change = context.insertNewObject(PLPendingChange::kEntityName);
      copyAttributes(*row, *model.entity(PLPendingChange::kEntityName), *change);
      ++recovered;
    }
    if (!books.empty()) {
      const auto chapters = salvage(PLChapter::kEntityName);
      const auto bookmarks = bookmarked.empty() ? std::vector<platform::SalvagedRow>{} : salvage(PLBookmark::kEntityName);
      const auto bookRows = salvage(PLBook::kEntityName);
      for (const auto* row : rowsWith(bookRows, PLBook::Key::bookID, books)) {
        auto book = context.insertNewObject(PLBook::kEntityName);
        copyAttributes(*row, *model.entity(PLBook::kEntityName), *book);
        std::map<std::int64_t, std::shared_ptr<platform::ManagedObject>> chapterOf;
        std::vector<std::shared_ptr<platform::ManagedObject>> ordered;
        for (const auto* chapterRow : rowsOf(chapters, PLChapter::Key::book, row->key)) {
          auto chapter = context.insertNewObject(PLChapter::kEntityName);
          copyAttributes(*chapterRow, *model.entity(PLChapter::kEntityName), *chapter);
          chapterOf[chapterRow->key] = chapter;
          ordered.push_back(std::move(chapter));
        }
        book->setOrderedObjects(PLBook::Key::chapters, ordered);
        ordered.clear();
        for (const auto* markRow : rowsOf(bookmarks, PLBookmark::Key::book, row->key)) {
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
    }
    if (!favorites.empty()) {
      const auto favoriteRows = salvage(PLFavorite::kEntityName);
      for (const auto* row : rowsWith(favoriteRows, PLFavorite::Key::token, favorites)) {
        copyAttributes(*row, *model.entity(PLFavorite::kEntityName), *context.insertNewObject(PLFavorite::kEntityName));
      }
    }
    if (!lists.empty()) {
      const auto listRows = salvage(PLBookList::kEntityName);
      for (const auto* row : rowsWith(listRows, PLBookList::Key::key, lists)) {
        copyAttributes(*row, *model.entity(PLBookList::kEntityName), *context.insertNewObject(PLBookList::kEntityName));
      }
    }
  });
  logLine(__func__, __LINE__, kChangesRecovered, std::to_string(recovered), aside);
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
  std::function<void()> observer;      // main thread
  std::function<void()> stopObserver;  // main thread
  mutable std::mutex mutex;
  std::optional<std::string> unavailable;  // guarded by mutex
};

DataStore::DataStore(std::shared_ptr<platform::PersistentStoreCoordinator> coordinator)
    : relay_(std::make_shared<DamageRelay>()) {
  assertMainThread(__func__);
  coordinator->setDamageHandler([relay = std::weak_ptr<DamageRelay>(relay_)](const platform::Error& damage) {
    reportDamage(damage, "DamageHandler", __LINE__);
    platform::DispatchQueue::main()->async([relay] {
      auto live = relay.lock();
      if (live && live->observer) live->observer();
    });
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
  if (aside && !aside->empty()) recoverWaitingChanges(*context_, *aside);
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
