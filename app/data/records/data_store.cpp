#include "app/data/records/data_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "app/data/records/crash_log.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/record_model.h"
#include "platform/coredata/context.h"
#include "platform/coredata/coordinator.h"
#include "platform/coredata/errors.h"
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
  context_ = platform::ManagedObjectContext::mainQueueContext(std::move(coordinator));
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
