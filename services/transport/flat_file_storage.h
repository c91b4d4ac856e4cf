// TLMFlatFileStorage: every accepted event as one file under the storage root until it is uploaded or
// expires. Events live per target in "tlm_event_data/<target>/<eventID>-<qos>-<expiry>-<mappingID>"; an
// upload moves a selection into "tlm_batch_data/<target>-<batchID>-<expiry>" and its outcome deletes the
// batch or moves the events back; small named blobs (the batch counter among them) live in
// "tlm_library_data". The whole root is capped (a constructor parameter, 20,000,000 bytes by default):
// an event that would pass the cap is refused and nothing stored is dropped to make room.
// Files are written atomically, 0600 in 0700 folders. Every failure path ends its background task.
// Threads: any thread; all file work runs on the serial queue "com.zuderu.TLMFlatFileStorage", and the
// completions run there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/promises/promise.h"
#include "platform/dispatch/queue.h"
#include "services/transport/application.h"
#include "services/transport/registrar.h"

namespace services {

class TLMUploadCoordinator;

inline constexpr const char* kTLMFlatFileStorageErrorDomain = "TLMFlatFileStorage";
inline constexpr const char* kNSInternalInconsistencyException = "NSInternalInconsistencyException";

class TLMStorageEventSelector {
 public:
  TLMStorageEventSelector(std::int64_t target, std::optional<std::set<std::string>> eventIDs,
                          std::optional<std::set<std::string>> mappingIDs, std::optional<std::set<std::int64_t>> qosTiers)
      : selectedTarget(target), selectedEventIDs(std::move(eventIDs)), selectedMappingIDs(std::move(mappingIDs)),
        selectedQosTiers(std::move(qosTiers)) {}
  static TLMStorageEventSelector eventSelectorForTarget(std::int64_t target) { return {target, {}, {}, {}}; }

  const std::int64_t selectedTarget;
  const std::optional<std::set<std::string>> selectedEventIDs;
  const std::optional<std::set<std::string>> selectedMappingIDs;
  const std::optional<std::set<std::int64_t>> selectedQosTiers;
};

class TLMUploadBatch final : public platform::Object {
 public:
  TLMUploadBatch(std::int64_t batchID, std::vector<std::shared_ptr<TLMEvent>> events)
      : batchID_(batchID), events_(std::move(events)) {}
  std::int64_t batchID() const { return batchID_; }
  const std::vector<std::shared_ptr<TLMEvent>>& events() const { return events_; }
  std::string description() const override;

 private:
  std::int64_t batchID_;
  std::vector<std::shared_ptr<TLMEvent>> events_;
};

// The cached size of the storage root; used only on the storage queue.
class TLMDirectorySizeTracker {
 public:
  explicit TLMDirectorySizeTracker(std::string directoryPath) : directoryPath_(std::move(directoryPath)) {}
  std::uint64_t directoryContentSize();
  void fileWasAddedAtPath(const std::string& path, std::uint64_t size);
  void fileWasRemovedAtPath(const std::string& path, std::uint64_t size);
  void resetCachedSize() { cachedSizeBytes_.reset(); }
  // Every regular file below the directory, hidden ones skipped.
  std::uint64_t calculateDirectoryContentSize() const;

 private:
  std::string directoryPath_;
  std::optional<std::uint64_t> cachedSizeBytes_;
};

class TLMFlatFileStorage : public TLMStorageProtocol, public std::enable_shared_from_this<TLMFlatFileStorage> {
 public:
  static constexpr const char* kQueueLabel = "com.zuderu.TLMFlatFileStorage";
  static constexpr const char* kBackgroundTaskName = "TLMStorage";
  static constexpr const char* kBatchIDCounterKey = "TLMFlatFileStorageBatchIDCounter";
  static constexpr std::uint64_t kDefaultSizeLimit = 20'000'000;

  using HasEventsCompletion = std::function<void(bool)>;
  using BatchCompletion = std::function<void(std::optional<std::int64_t> batchID,
                                             std::optional<std::vector<std::shared_ptr<TLMEvent>>> events)>;
  using BatchIDsCompletion = std::function<void(std::optional<std::set<std::int64_t>>)>;
  using ErrorCompletion = std::function<void(std::optional<platform::Error>)>;
  using FetchCompletion = std::function<void(std::optional<platform::Data>, std::optional<platform::Error>)>;
  using NewValue = std::function<std::optional<platform::Data>()>;

  // The process's storage (over the shared coordinator and application), made once.
  static std::shared_ptr<TLMFlatFileStorage> sharedInstance();
  // `coordinator` hears of stored tier-4 events (may be null); background tasks go to `application`.
  TLMFlatFileStorage(std::shared_ptr<TLMUploadCoordinator> coordinator, std::shared_ptr<TLMApplication> application,
                     std::uint64_t sizeLimit = kDefaultSizeLimit);

  // Paths below the storage root (each call makes its directory).
  static std::string eventDataStoragePath();
  static std::string batchDataStoragePath();
  static std::string libraryDataStoragePath();
  static std::string batchPathForTarget(std::int64_t target, std::int64_t batchID, platform::Date expiration);
  static std::string pathForTarget(std::int64_t target, const std::string& eventID, std::int64_t qosTier,
                                   platform::Date expiration, const std::string& mappingID);
  // Letters, digits and "-" stay; everything else is %XX.
  static std::string percentEncodedMappingID(const std::string& mappingID);
  static std::optional<platform::Dictionary> eventComponentsFromFilename(const std::string& name);
  static std::optional<platform::Dictionary> batchComponentsFromFilename(const std::string& name);

  void storeEvent(const std::shared_ptr<TLMEvent>& event, StoreCompletion onComplete) override;
  void hasEventsForTarget(std::int64_t target, HasEventsCompletion onComplete);
  void batchWithEventSelector(const TLMStorageEventSelector& selector, platform::Date expiration,
                              BatchCompletion onComplete);
  void removeBatchWithID(std::int64_t batchID, bool deleteEvents, std::function<void()> onComplete);
  void batchIDsForTarget(std::int64_t target, BatchIDsCompletion onComplete);
  void checkForExpirations() override;
  void storeLibraryData(const std::optional<platform::Data>& data, const std::string& key, ErrorCompletion onComplete);
  void libraryDataForKey(const std::string& key, FetchCompletion onFetchComplete, NewValue setNewValue);
  void removeLibraryDataForKey(const std::string& key, ErrorCompletion onComplete);
  void storageSizeWithCallback(std::function<void(std::uint64_t)> callback);

  // Promise forms, settled on the storage queue.
  std::shared_ptr<promises::PRMPromise> batchIDsForTarget(std::int64_t target);
  std::shared_ptr<promises::PRMPromise> removeBatchWithID(std::int64_t batchID, bool deleteEvents);
  std::shared_ptr<promises::PRMPromise> removeBatchesWithIDs(const std::set<std::int64_t>& batchIDs, bool deleteEvents);
  std::shared_ptr<promises::PRMPromise> removeAllBatchesForTarget(std::int64_t target, bool deleteEvents);
  std::shared_ptr<promises::PRMPromise> hasEventsForTarget(std::int64_t target);
  // A TLMUploadBatch, or the error "There are no events for the selector.".
  std::shared_ptr<promises::PRMPromise> batchWithEventSelector(const TLMStorageEventSelector& selector,
                                                               platform::Date expiration);

  void appWillBackground(platform::Application& application) override;
  void appWillTerminate(platform::Application& application) override;

  const std::shared_ptr<platform::DispatchQueue>& storageQueue() const { return storageQueue_; }

 private:
  std::vector<std::string> pathsForSelector(const TLMStorageEventSelector& selector);
  void nextBatchID(std::function<void(std::optional<std::int64_t>)> completion);
  void syncThreadUnsafeRemoveBatchWithID(std::int64_t batchID, bool deleteEvents);
  TLMDirectorySizeTracker& sizeTracker();

  std::shared_ptr<platform::DispatchQueue> storageQueue_;
  std::shared_ptr<TLMUploadCoordinator> coordinator_;
  std::shared_ptr<TLMApplication> application_;
  const std::uint64_t sizeLimit_;
  std::unique_ptr<TLMDirectorySizeTracker> sizeTracker_;  // only on the queue
};

// The storage an uploader uses for a target: the registered storage when it is the promise-form one
// (this flat-file storage), else null.
std::shared_ptr<TLMFlatFileStorage> TLMStorageForTarget(TLMRegistrar& registrar, std::int64_t target);

}  // namespace services
