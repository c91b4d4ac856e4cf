/*
 * Keeps events, upload batches and small keyed blobs as plain files, with no index in memory: the
 * file and folder names carry the IDs, tier and expiry that later lookups filter on. An event is
 * written by storeEvent, moved into a batch folder by batchWithEventSelector, and then deleted or
 * moved back by syncThreadUnsafeRemoveBatchWithID, which checkForExpirations also uses for stale
 * batches. The name builders and the two filename parsers must therefore change together. The size
 * tracker and the batch counter are shared state without locks, guarded only by running on the
 * serial storage queue. Instances have to be owned by a shared_ptr, because queued blocks keep the
 * storage alive through shared_from_this.
 */
#include "services/transport/flat_file_storage.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/dispatch/clock.h"
#include "platform/system/files.h"
#include "services/transport/console_log.h"
#include "services/transport/upload_coordinator.h"

using promises::PRMPromise;

namespace services {
namespace {

namespace fs = std::filesystem;

// The first two slots take the storage root and kStorageClassName, so the three data folders sit
// side by side under <root>/TLMFlatFileStorage.
constexpr const char* kEventDataFormat = "%@/%@/tlm_event_data";
constexpr const char* kBatchDataFormat = "%@/%@/tlm_batch_data";
constexpr const char* kLibraryDataFormat = "%@/%@/tlm_library_data";
constexpr const char* kStorageClassName = "TLMFlatFileStorage";
// Keys of the dictionaries built by the two filename parsers; they are not written to disk.
constexpr const char* kEventIDKey = "TLMEventComponentsEventIDKey";
constexpr const char* kQoSTierKey = "TLMEventComponentsQoSTierKey";
constexpr const char* kExpirationKey = "TLMEventComponentsExpirationKey";
constexpr const char* kMappingIDKey = "TLMEventComponentsMappingIDKey";
constexpr const char* kBatchTargetKey = "TLMBatchComponentsTargetKey";
constexpr const char* kBatchIDKey = "TLMBatchComponentsBatchIDKey";
constexpr const char* kBatchExpirationKey = "TLMBatchComponentsExpirationKey";

constexpr const char* kSizeLimitReached = "Storage size limit has been reached.";
constexpr const char* kNoEventsForSelector = "There are no events for the selector.";

void trace(std::string_view format) { TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, format); }
template <class... Args>
void trace(std::string_view format, const Args&... args) {
  TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, format, args...);
}

platform::Error storageError(std::int64_t code, const std::string& reason) {
  return platform::Error(kTLMFlatFileStorageErrorDomain, code,
                         platform::Dictionary{{platform::NSLocalizedFailureReasonErrorKey, platform::Value(reason)}});
}

// Creates the folder on each call, so a data folder that was deleted while the process runs comes
// back at the next access.
std::string directory(const char* format) {
  std::string path = platform::format(format, TLMStorageRootURL().path(), kStorageClassName);
  platform::files::createDirectory(path, true);
  return path;
}

// Keeps empty fields, so "a--b" gives "a", "", "b" and an empty text gives one empty part. The
// result therefore has at least one element, and the parsers can spot a missing field by its
// emptiness.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// Accepts a number only when it fills the whole text: "12" gives 12, while "12x" and "" give
// nullopt. The empty check is needed because strtoll would stop at once on the terminator and pass
// the test below with 0.
std::optional<std::int64_t> integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return value;
}

// Reverses percentEncodedMappingID: "a%5Fb" becomes "a_b". A '%' not followed by two hex digits is
// copied unchanged, so a cut-off escape such as "a%5" stays as it is.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hex digits are checked first because std::stoi throws on text that doesn't start with a
    // digit. The cast to unsigned char is required, since isxdigit is undefined for negative char
    // values.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lets the filename parsers take either a bare name or a full path.
std::string lastComponent(const std::string& path) { return fs::path(path).filename().string(); }

// Turns a failed listing into an empty one, for callers that have nothing to do in either case.
std::vector<std::string> listDirectory(const std::string& path, platform::Error* error) {
  auto names = platform::files::contentsOfDirectory(path, error);
  return names.value_or(std::vector<std::string>{});
}

// Returns 0 when the size can't be read, so a file that vanishes during a scan adds nothing
// instead of throwing.
std::uint64_t fileSize(const std::string& path) {
  std::error_code code;
  auto size = fs::file_size(path, code);
  return code ? 0 : static_cast<std::uint64_t>(size);
}

double now() { return platform::Clock::current()->now(); }

}  // namespace

std::string TLMUploadBatch::description() const {
  return platform::format("<TLMUploadBatch %ld, %ld events>", static_cast<long>(batchID_),
                          static_cast<long>(events_.size()));
}

// ---- size tracker ----

std::uint64_t TLMDirectorySizeTracker::calculateDirectoryContentSize() const {
  // Walks the tree with the error_code overloads, so a missing root gives 0 and a failed step ends
  // the walk with the sum so far; neither throws.
  std::uint64_t total = 0;
  std::error_code code;
  fs::recursive_directory_iterator it(directoryPath_, fs::directory_options::skip_permission_denied, code), end;
  for (; !code && it != end; it.increment(code)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      // Skipping the entry alone would still descend into a hidden folder and count its files, so
      // recursion has to be turned off for it as well.
      if (it->is_directory(code)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(code)) total += fileSize(it->path().string());
  }
  return total;
}

// Scans the disk only when no total is cached. After resetCachedSize the next call pays for a full
// walk of the root.
std::uint64_t TLMDirectorySizeTracker::directoryContentSize() {
  if (!cachedSizeBytes_) cachedSizeBytes_ = calculateDirectoryContentSize();
  return *cachedSizeBytes_;
}

void TLMDirectorySizeTracker::fileWasAddedAtPath(const std::string& path, std::uint64_t size) {
  // Paths outside the tracked root must not change its total. The test is a plain text prefix, so
  // the path has to be spelled the same way as the root.
  if (!path.starts_with(directoryPath_)) return;
  cachedSizeBytes_ = directoryContentSize() + size;
}

void TLMDirectorySizeTracker::fileWasRemovedAtPath(const std::string& path, std::uint64_t size) {
  if (!path.starts_with(directoryPath_)) return;
  std::uint64_t current = directoryContentSize();
  // The sizes are unsigned, so the difference is held at 0: removing 150 from a total of 100 gives
  // 0 and not a huge wrapped number that would make each later event look over the limit.
  cachedSizeBytes_ = current > size ? current - size : 0;
}

// ---- paths and names ----

TLMFlatFileStorage::TLMFlatFileStorage(std::shared_ptr<TLMUploadCoordinator> coordinator,
                                       std::shared_ptr<TLMApplication> application, std::uint64_t sizeLimit)
    : storageQueue_(platform::DispatchQueue::serial(kQueueLabel)),
      coordinator_(std::move(coordinator)),
      application_(std::move(application)),
      sizeLimit_(sizeLimit) {
  // Done in the constructor, before this instance can queue any block that archives or unarchives
  // an event.
  TLMEvent::registerArchiveClasses();
}

std::shared_ptr<TLMFlatFileStorage> TLMFlatFileStorage::sharedInstance() {
  // A function-local static is initialized once even when several threads arrive together.
  static auto instance = std::make_shared<TLMFlatFileStorage>(TLMUploadCoordinator::sharedInstance(),
                                                              TLMApplication::sharedApplication());
  return instance;
}

std::string TLMFlatFileStorage::eventDataStoragePath() { return directory(kEventDataFormat); }
std::string TLMFlatFileStorage::batchDataStoragePath() { return directory(kBatchDataFormat); }
std::string TLMFlatFileStorage::libraryDataStoragePath() { return directory(kLibraryDataFormat); }

// Makes an arbitrary string usable as one path component: "a/b_c" becomes "a%2Fb%5Fc", so a slash
// can't open a subfolder. '%' itself becomes "%25", which keeps the encoding reversible. Library
// data keys go through the same function.
std::string TLMFlatFileStorage::percentEncodedMappingID(const std::string& mappingID) {
  std::string out;
  // Reading the bytes as unsigned keeps isalnum defined for values above 127 and makes %02X print
  // exactly two digits, which is what the four-byte buffer holds along with '%' and the
  // terminator.
  for (unsigned char c : mappingID) {
    if (std::isalnum(c) || c == '-') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// For target 5, ID "abc", tier 1 and mapping "12-x" the path ends in "5/abc-1-1700000000-12-x".
// The mapping ID comes last because it may contain '-'. The event ID is written unencoded and the
// parser reads it up to the first '-', so it has to be free of that character.
std::string TLMFlatFileStorage::pathForTarget(std::int64_t target, const std::string& eventID, std::int64_t qosTier,
                                              platform::Date expiration, const std::string& mappingID) {
  // A negative date is raised to 0, because converting a negative double to an unsigned type is
  // undefined. Fractions are cut, so 1700000000.9 is stored as 1700000000 and the file may expire
  // up to a second early.
  auto seconds = static_cast<unsigned long long>(std::max(0.0, expiration.secondsSince1970));
  return platform::format("%@/%ld/%@-%ld-%llu-%@", eventDataStoragePath(), static_cast<long>(target), eventID,
                          static_cast<long>(qosTier), seconds, percentEncodedMappingID(mappingID));
}

std::string TLMFlatFileStorage::batchPathForTarget(std::int64_t target, std::int64_t batchID, platform::Date expiration) {
  auto seconds = static_cast<unsigned long long>(std::max(0.0, expiration.secondsSince1970));
  return platform::format("%@/%ld-%ld-%llu", batchDataStoragePath(), static_cast<long>(target),
                          static_cast<long>(batchID), seconds);
}

std::optional<platform::Dictionary> TLMFlatFileStorage::eventComponentsFromFilename(const std::string& name) {
  auto parts = split(lastComponent(name), '-');
  // Four fields are the minimum, not the exact count: dashes inside the mapping ID produce more
  // parts.
  if (parts.size() < 4) {
    trace("The event filename could not be split: %@", name);
    return std::nullopt;
  }
  auto tier = integer(parts[1]);
  auto expiration = integer(parts[2]);
  std::string mapping = parts[3];
  // Joins the mapping ID again. "abc-1-1700000000-12-x" splits into five parts, and "12" plus "-x"
  // gives back "12-x". The result is still percent-encoded, so callers must decode it before
  // comparing.
  for (std::size_t i = 4; i < parts.size(); ++i) mapping += "-" + parts[i];
  if (parts[0].empty() || !tier || !expiration || mapping.empty()) {
    trace("There was an error parsing the event filename components: %@", name);
    return std::nullopt;
  }
  return platform::Dictionary{{kEventIDKey, platform::Value(parts[0])},
                              {kQoSTierKey, platform::Value(*tier)},
                              {kExpirationKey, platform::Value(platform::Date{static_cast<double>(*expiration)})},
                              {kMappingIDKey, platform::Value(mapping)}};
}

std::optional<platform::Dictionary> TLMFlatFileStorage::batchComponentsFromFilename(const std::string& name) {
  auto parts = split(lastComponent(name), '-');
  // The count must be exact here, as none of the three numbers in a batch name may hold a '-'.
  // Other entries in the batch folder are rejected by this test or by the number checks below.
  if (parts.size() != 3) {
    trace("The batch filename could not be split: %@", name);
    return std::nullopt;
  }
  auto target = integer(parts[0]);
  auto batchID = integer(parts[1]);
  char* end = nullptr;
  double expiration = std::strtod(parts[2].c_str(), &end);
  // The separate empty check matters because strtod on "" leaves end at the terminator, which
  // would otherwise pass as a valid expiry of 0.
  if (!target || !batchID || parts[2].empty() || *end != '\0') {
    trace("There was an error parsing the batch filename components: %@", name);
    return std::nullopt;
  }
  return platform::Dictionary{{kBatchTargetKey, platform::Value(*target)},
                              {kBatchIDKey, platform::Value(*batchID)},
                              {kBatchExpirationKey, platform::Value(platform::Date{expiration})}};
}

// Created on first use and rooted at the whole storage root, so batches and library data count
// toward the limit along with events. Call it only on the storage queue, as the lazy creation
// isn't locked.
TLMDirectorySizeTracker& TLMFlatFileStorage::sizeTracker() {
  if (!sizeTracker_) sizeTracker_ = std::make_unique<TLMDirectorySizeTracker>(TLMStorageRootURL().path());
  return *sizeTracker_;
}

// ---- events ----

void TLMFlatFileStorage::storeEvent(const std::shared_ptr<TLMEvent>& event, StoreCompletion onComplete) {
  trace("Saving event: %@", event ? event->description() : std::string("(null)"));
  // This refusal reaches the completion on the caller's thread before the method returns; later
  // outcomes arrive on the storage queue.
  if (!event || !event->serializedDataObjectBytes()) {
    trace("The event was nil, so it was not saved.");
    if (onComplete) onComplete(false, platform::Error(kNSInternalInconsistencyException, -1));
    return;
  }
  // Installs a logging completion when none was given, so finish below can call onComplete without
  // testing it.
  if (!onComplete) {
    onComplete = [](bool written, std::optional<platform::Error> error) {
      trace("event %@ stored. success:%@ error:%@", std::string("(event)"), written ? "YES" : "NO",
            error ? error->description() : std::string("(null)"));
    };
  }
  auto application = application_;
  // The identifier is known only after beginBackgroundTask returns, yet the expiry handler passed
  // to that call needs it. Both sides therefore share it through a pointer.
  auto task = std::make_shared<platform::BackgroundTaskIdentifier>(platform::kBackgroundTaskInvalid);
  if (application) {
    *task = application->beginBackgroundTask(kBackgroundTaskName, [application, task] {
      application->endBackgroundTask(*task);
    });
  }
  // The one exit for the queued work: each return path below goes through it, so the caller is
  // told and the background task is ended.
  auto finish = [application, task, onComplete](bool written, std::optional<platform::Error> error) {
    onComplete(written, std::move(error));
    if (application) application->endBackgroundTask(*task);
  };
  auto self = shared_from_this();
  storageQueue_->async([self, event, finish] {
    std::string path = pathForTarget(event->target(), event->eventID(), event->qosTier(), event->expirationDate(),
                                     event->mappingID());
    platform::Error error;
    auto archive = TLMArchiveObject(platform::Value(event), &error);
    if (!archive) return finish(false, error);
    // The archive must fit on top of everything already stored. With a limit of 20,000,000 and
    // 19,999,000 in use, an archive of 1,000 bytes is accepted and one of 1,001 is refused.
    // Library data is written without this check, though it uses up the same space.
    if (self->sizeTracker().directoryContentSize() + archive->size() > self->sizeLimit_) {
      return finish(false, storageError(0, kSizeLimitReached));
    }
    if (!TLMWriteFile(*archive, path, &error)) {
      trace("Attempt to write archive failed: path:%@ error:%@", path, error.description());
      return finish(false, error);
    }
    trace("Writing archive succeeded: %@", path);
    finish(true, std::nullopt);
    // The limit check filled the cached total before the write, so the archive's size is added to
    // a figure taken without this write.
    self->sizeTracker().fileWasAddedAtPath(path, archive->size());
    // Comes after the write, so an upload started by this call can find the event on disk.
    if (event->qosTier() == TLMEventQoSFast && self->coordinator_) {
      self->coordinator_->forceUploadForTarget(event->target());
    }
  });
}

// Lists the target's event files that pass all the given filters. An absent or empty set means no
// restriction, so a selector with two sets filled needs a match in both. Must run on the storage
// queue, or files could move while they are being listed.
std::vector<std::string> TLMFlatFileStorage::pathsForSelector(const TLMStorageEventSelector& selector) {
  std::string targetPath = platform::format("%@/%ld", eventDataStoragePath(), static_cast<long>(selector.selectedTarget));
  // A target that has no events yet has no folder, and creating it makes the listing come back
  // empty instead of failing.
  platform::files::createDirectory(targetPath, true);
  platform::Error error;
  auto names = platform::files::contentsOfDirectory(targetPath, &error);
  if (!names) {
    trace("There was an error reading the contents of the target path: %@", error.description());
    return {};
  }
  auto empty = [](const auto& set) { return !set || set->empty(); };
  bool all = empty(selector.selectedEventIDs) && empty(selector.selectedMappingIDs) && empty(selector.selectedQosTiers);
  std::vector<std::string> paths;
  for (const auto& name : *names) {
    if (name.empty() || name[0] == '.') continue;
    // Without filters the names aren't parsed at all, so a file with an unreadable name is still
    // returned; batchWithEventSelector then judges it by whether its contents unarchive.
    if (!all) {
      auto components = eventComponentsFromFilename(name);
      if (!components) {
        trace("There was an error reading the filename components: %@", name);
        continue;
      }
      if (!empty(selector.selectedEventIDs) &&
          !selector.selectedEventIDs->count((*components)[kEventIDKey].asString())) {
        continue;
      }
      if (!empty(selector.selectedQosTiers) &&
          !selector.selectedQosTiers->count((*components)[kQoSTierKey].longLongValue())) {
        continue;
      }
      // Selectors hold raw mapping IDs while file names hold encoded ones: a selected "12_x" is
      // found in a file whose name ends in "12%5Fx" only after decoding.
      if (!empty(selector.selectedMappingIDs) &&
          !selector.selectedMappingIDs->count(percentDecoded((*components)[kMappingIDKey].asString()))) {
        continue;
      }
    }
    paths.push_back(targetPath + "/" + name);
  }
  return paths;
}

void TLMFlatFileStorage::hasEventsForTarget(std::int64_t target, HasEventsCompletion onComplete) {
  storageQueue_->async([target, onComplete] {
    std::string targetPath = platform::format("%@/%ld", eventDataStoragePath(), static_cast<long>(target));
    // Opening an iterator on a missing folder is an error, so the folder is made first and an
    // unknown target simply reports no events.
    platform::files::createDirectory(targetPath, true);
    std::error_code code;
    bool any = fs::recursive_directory_iterator(targetPath, code) != fs::recursive_directory_iterator();
    if (onComplete) onComplete(!code && any);
  });
}

// Hands out the stored counter and then stores the next one. With no file yet the completion gets
// 0 and 1 is written; the next call gets 1. Both happen in a single block of the serial queue, so
// two callers can't receive the same number from an interleaved read and write.
void TLMFlatFileStorage::nextBatchID(std::function<void(std::optional<std::int64_t>)> completion) {
  // Shared by both callbacks: the fetch callback fills it, and the new-value callback, which
  // libraryDataForKey runs afterwards, adds one to it.
  auto value = std::make_shared<std::uint32_t>(0);
  libraryDataForKey(
      kBatchIDCounterKey,
      [value, completion](std::optional<platform::Data> data, std::optional<platform::Error>) {
        // The counter is four bytes in the machine's own byte order. Missing or shorter data
        // leaves the value at 0.
        if (data && data->size() >= 4) std::memcpy(value.get(), data->data(), 4);
        completion(static_cast<std::int64_t>(*value));
      },
      [value]() -> std::optional<platform::Data> {
        // Stuck at the largest value: the same ID is handed out again rather than wrapping to 0.
        if (*value == UINT32_MAX) return std::nullopt;
        std::uint32_t next = *value + 1;
        platform::Data bytes(4);
        std::memcpy(bytes.data(), &next, 4);
        return bytes;
      });
}

// The whole selection runs inside the counter's fetch callback, so listing, reading and moving
// form one uninterrupted step on the queue. The counter advances even when nothing matches, so
// gaps in the batch IDs are normal. onComplete is called untested and must be set.
void TLMFlatFileStorage::batchWithEventSelector(const TLMStorageEventSelector& selector, platform::Date expiration,
                                                BatchCompletion onComplete) {
  auto self = shared_from_this();
  nextBatchID([self, selector, expiration, onComplete](std::optional<std::int64_t> batchID) {
    // Runs on the storage queue (the library fetch completes there).
    if (!batchID) return onComplete(std::nullopt, std::nullopt);
    std::vector<std::shared_ptr<TLMEvent>> events;
    std::string batchPath = batchPathForTarget(selector.selectedTarget, *batchID, expiration);
    for (const auto& path : self->pathsForSelector(selector)) {
      platform::Error error;
      auto event = TLMUnarchiveObject(TLMEvent::kClassName, path, std::nullopt, &error).objectAs<TLMEvent>();
      if (!event) {
        // It can never be sent.
        trace("Error deserializing event: %@", error.description());
        platform::files::removeItem(path);
        continue;
      }
      // Made only once an event has been read, so a selection that yields nothing leaves no empty
      // batch folder behind.
      platform::files::createDirectory(batchPath, true);
      // The file keeps its name, which lets it be parsed again if the batch is later moved back.
      // The move stays below the storage root and doesn't change the total, so the size tracker
      // isn't told.
      if (!platform::files::moveItem(path, batchPath + "/" + lastComponent(path), &error)) {
        trace("An event file wasn't moveable into the batch directory: %@", error.description());
      }
      events.push_back(event);
    }
    if (events.empty()) return onComplete(std::nullopt, std::nullopt);
    onComplete(*batchID, std::move(events));
  });
}

// Must already be on the storage queue; it does its work directly so that callers there can rely
// on it being finished on return. The batch is found by the ID in the folder names, since the
// caller knows neither target nor expiry, and the loop goes through every folder without stopping
// at the first match.
void TLMFlatFileStorage::syncThreadUnsafeRemoveBatchWithID(std::int64_t batchID, bool deleteEvents) {
  std::string batches = batchDataStoragePath();
  platform::Error error;
  auto names = platform::files::contentsOfDirectory(batches, &error);
  if (!names) {
    trace("Failed to find event file paths for batchID: %ld, error: %@", static_cast<long>(batchID), error.description());
    return;
  }
  for (const auto& name : *names) {
    auto components = batchComponentsFromFilename(name);
    if (!components || (*components)[kBatchIDKey].longLongValue() != batchID) continue;
    std::string path = batches + "/" + name;
    if (!deleteEvents) {
      // The target comes from the batch folder's name, so the events return to where they were
      // selected from and can be picked up by a later batch.
      std::string targetPath = platform::format("%@/%ld", eventDataStoragePath(),
                                                static_cast<long>((*components)[kBatchTargetKey].longLongValue()));
      platform::files::createDirectory(targetPath, true);
      platform::Array failures;
      for (const auto& file : listDirectory(path, nullptr)) {
        platform::Error moveError;
        if (!platform::files::moveItem(path + "/" + file, targetPath + "/" + file, &moveError)) {
          failures.push_back(platform::Value(moveError));
        }
      }
      if (failures.empty()) {
        trace("Batched events at path: %@ moved back to the storage: %@", path, targetPath);
      } else {
        platform::Error aggregated(kTLMFlatFileStorageErrorDomain, -1,
                                   platform::Dictionary{{platform::NSUnderlyingErrorKey, platform::Value(failures)}});
        trace("Error encountered whilst moving events back: %@", aggregated.description());
      }
    }
    std::error_code code;
    fs::remove_all(path, code);
    if (code) {
      trace("Failed to remove batch at path: %@", path);
    } else {
      trace("Batch removed at path: %@", path);
    }
  }
  // Whole folders may have gone, so the total is dropped and measured again on the next query
  // instead of being adjusted file by file.
  sizeTracker().resetCachedSize();
}

void TLMFlatFileStorage::removeBatchWithID(std::int64_t batchID, bool deleteEvents, std::function<void()> onComplete) {
  auto self = shared_from_this();
  storageQueue_->async([self, batchID, deleteEvents, onComplete] {
    self->syncThreadUnsafeRemoveBatchWithID(batchID, deleteEvents);
    if (onComplete) onComplete();
  });
}

void TLMFlatFileStorage::batchIDsForTarget(std::int64_t target, BatchIDsCompletion onComplete) {
  storageQueue_->async([target, onComplete] {
    platform::Error error;
    auto names = platform::files::contentsOfDirectory(batchDataStoragePath(), &error);
    // nullopt means that the listing failed or the batch folder is empty. When batches exist but
    // none belongs to this target, the completion gets an empty set instead, so callers have to
    // handle both.
    if (!names || names->empty()) return onComplete(std::nullopt);
    std::set<std::int64_t> ids;
    for (const auto& name : *names) {
      auto components = batchComponentsFromFilename(name);
      if (components && (*components)[kBatchTargetKey].longLongValue() == target) {
        ids.insert((*components)[kBatchIDKey].longLongValue());
      }
    }
    onComplete(ids);
  });
}

// Batches are handled before events on purpose. An expired batch gives its events back, and the
// scan that follows then deletes those whose own expiry has passed, while the rest wait for
// another batch.
void TLMFlatFileStorage::checkForExpirations() {
  auto self = shared_from_this();
  storageQueue_->async([self] {
    trace("Checking for expired events and batches");
    double current = now();
    for (const auto& name : listDirectory(batchDataStoragePath(), nullptr)) {
      auto components = batchComponentsFromFilename(name);
      // Strictly earlier than now: at 1000.5 an expiry of 1000 has passed and one of 1001 has not.
      if (components && (*components)[kBatchExpirationKey].asDate().secondsSince1970 < current) {
        // Calls the direct form because this block is already on the queue. The queued
        // removeBatchWithID would run only after this block, too late for the event scan below to
        // see the returned files.
        self->syncThreadUnsafeRemoveBatchWithID((*components)[kBatchIDKey].longLongValue(), false);
      }
    }
    std::error_code code;
    // Paths are collected first and deleted afterwards, because whether a directory iterator
    // notices changes made during the walk is unspecified.
    std::vector<fs::path> expired;
    for (fs::recursive_directory_iterator it(eventDataStoragePath(), code), end; !code && it != end; it.increment(code)) {
      std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.' || !it->is_regular_file(code)) continue;
      auto components = eventComponentsFromFilename(name);
      if (components && (*components)[kExpirationKey].asDate().secondsSince1970 < current) expired.push_back(it->path());
    }
    for (const auto& path : expired) {
      std::error_code removeCode;
      if (fs::remove(path, removeCode)) {
        trace("Item deleted because it expired: %@", path.string());
      } else {
        trace("There was an error deleting an expired item: %@", path.string());
      }
    }
    self->sizeTracker().resetCachedSize();
  });
}

// ---- library data ----

void TLMFlatFileStorage::storeLibraryData(const std::optional<platform::Data>& data, const std::string& key,
                                          ErrorCompletion onComplete) {
  // Empty data is refused like missing data. The error is delivered on the caller's thread,
  // without going through the queue.
  if (!data || data->empty()) {
    if (onComplete) onComplete(platform::Error(kNSInternalInconsistencyException, -1));
    return;
  }
  auto self = shared_from_this();
  storageQueue_->async([self, data, key, onComplete] {
    // Encoding the key keeps it to one file name, so a '/' in a key doesn't point into another
    // folder.
    std::string path = libraryDataStoragePath() + "/" + percentEncodedMappingID(key);
    platform::Error error;
    bool written = TLMWriteFile(*data, path, &error);
    if (written) self->sizeTracker().fileWasAddedAtPath(path, data->size());
    if (onComplete) onComplete(written ? std::nullopt : std::optional(error));
  });
}

// Reads the value, reports it, and only then asks setNewValue for a replacement. That order lets
// the replacement be built from the value just reported, which nextBatchID depends on. All of it
// runs in one queue block, so no other storage block can change the key in between.
void TLMFlatFileStorage::libraryDataForKey(const std::string& key, FetchCompletion onFetchComplete, NewValue setNewValue) {
  auto self = shared_from_this();
  storageQueue_->async([self, key, onFetchComplete, setNewValue] {
    std::string path = libraryDataStoragePath() + "/" + percentEncodedMappingID(key);
    platform::Error error;
    std::optional<platform::Data> data;
    if (platform::files::exists(path)) data = platform::files::read(path, &error);
    // A key that was never stored yields neither data nor an error; an error is passed on only
    // when the file exists but couldn't be read.
    if (onFetchComplete) onFetchComplete(data, data || !error.isSet() ? std::nullopt : std::optional(error));
    if (!setNewValue) return;
    auto newValue = setNewValue();
    // No new value, or an empty one, leaves the stored file as it is.
    if (!newValue || newValue->empty()) return;
    if (TLMWriteFile(*newValue, path, &error)) {
      if (data) self->sizeTracker().fileWasRemovedAtPath(path, data->size());
      self->sizeTracker().fileWasAddedAtPath(path, newValue->size());
    } else {
      trace("Error writing new value in libraryDataForKey: %@", error.description());
    }
  });
}

void TLMFlatFileStorage::removeLibraryDataForKey(const std::string& key, ErrorCompletion onComplete) {
  auto self = shared_from_this();
  storageQueue_->async([self, key, onComplete] {
    std::string path = libraryDataStoragePath() + "/" + percentEncodedMappingID(key);
    // Nothing to remove is what was asked for: the caller hears of it too.
    if (!platform::files::exists(path)) {
      if (onComplete) onComplete(std::nullopt);
      return;
    }
    // Measured before the removal, since afterwards fileSize would return 0 and the tracked total
    // would not go down.
    std::uint64_t size = fileSize(path);
    platform::Error error;
    bool removed = platform::files::removeItem(path, &error);
    if (removed) self->sizeTracker().fileWasRemovedAtPath(path, size);
    if (onComplete) onComplete(removed ? std::nullopt : std::optional(error));
  });
}

void TLMFlatFileStorage::storageSizeWithCallback(std::function<void(std::uint64_t)> callback) {
  if (!callback) return;
  auto self = shared_from_this();
  // The first call after a reset walks the whole root, so the callback may take a while to arrive.
  storageQueue_->async([self, callback] { callback(self->sizeTracker().directoryContentSize()); });
}

// ---- promise forms ----

std::shared_ptr<PRMPromise> TLMFlatFileStorage::batchIDsForTarget(std::int64_t target) {
  auto self = shared_from_this();
  return PRMPromise::async(storageQueue_, [self, target](PRMPromise::FulfillBlock fulfill, PRMPromise::RejectBlock) {
    // The callback form queues a second block on the same serial queue. That works because it uses
    // async; a sync call from here would wait for itself forever.
    self->batchIDsForTarget(target, [fulfill](std::optional<std::set<std::int64_t>> ids) {
      // Keeps the two cases of the callback form apart: nullopt becomes an empty value and an
      // empty set becomes an empty array. removeAllBatchesForTarget tests for both.
      if (!ids) return fulfill(platform::Value());
      platform::Array array;
      for (auto id : *ids) array.push_back(platform::Value(id));
      fulfill(platform::Value(std::move(array)));
    });
  });
}

std::shared_ptr<PRMPromise> TLMFlatFileStorage::removeBatchWithID(std::int64_t batchID, bool deleteEvents) {
  auto self = shared_from_this();
  return PRMPromise::async(storageQueue_, [self, batchID, deleteEvents](PRMPromise::FulfillBlock fulfill,
                                                                        PRMPromise::RejectBlock) {
    // Already on the storage queue, so the removal is complete before the promise is fulfilled.
    self->syncThreadUnsafeRemoveBatchWithID(batchID, deleteEvents);
    fulfill(platform::Value::null());
  });
}

std::shared_ptr<PRMPromise> TLMFlatFileStorage::removeBatchesWithIDs(const std::set<std::int64_t>& batchIDs,
                                                                     bool deleteEvents) {
  platform::Array removals;
  // Each ID gets its own queued removal, so other storage work may run between two of them.
  for (auto id : batchIDs) removals.push_back(platform::Value(removeBatchWithID(id, deleteEvents)));
  // Replaces the array of single results with one null, the same value that removeBatchWithID
  // gives.
  return PRMPromise::all(storageQueue_, removals)->then(storageQueue_, [](const platform::Value&) {
    return platform::Value::null();
  });
}

std::shared_ptr<PRMPromise> TLMFlatFileStorage::removeAllBatchesForTarget(std::int64_t target, bool deleteEvents) {
  auto self = shared_from_this();
  return batchIDsForTarget(target)->then(storageQueue_, [self, deleteEvents](const platform::Value& ids) {
    // Covers a missing list as well as a list without entries, so nothing is queued when the
    // target has no batches.
    if (!ids.isArray() || ids.asArray().empty()) return platform::Value::null();
    std::set<std::int64_t> set;
    for (const auto& id : ids.asArray()) set.insert(id.longLongValue());
    // Returns the promise of the removals as this step's value, not a finished result.
    return platform::Value(self->removeBatchesWithIDs(set, deleteEvents));
  });
}

std::shared_ptr<PRMPromise> TLMFlatFileStorage::hasEventsForTarget(std::int64_t target) {
  auto self = shared_from_this();
  return PRMPromise::async(storageQueue_, [self, target](PRMPromise::FulfillBlock fulfill, PRMPromise::RejectBlock) {
    self->hasEventsForTarget(target, [fulfill](bool has) { fulfill(platform::Value(has)); });
  });
}

std::shared_ptr<PRMPromise> TLMFlatFileStorage::batchWithEventSelector(const TLMStorageEventSelector& selector,
                                                                       platform::Date expiration) {
  auto self = shared_from_this();
  return PRMPromise::async(storageQueue_, [self, selector, expiration](PRMPromise::FulfillBlock fulfill,
                                                                       PRMPromise::RejectBlock reject) {
    self->batchWithEventSelector(selector, expiration,
                                 [fulfill, reject](std::optional<std::int64_t> batchID,
                                                   std::optional<std::vector<std::shared_ptr<TLMEvent>>> events) {
                                   // An empty selection isn't an error in the callback form, which
                                   // passes nullopt twice; here it becomes a rejection with code
                                   // -1.
                                   if (!batchID || !events) return reject(storageError(-1, kNoEventsForSelector));
                                   fulfill(platform::Value(std::make_shared<TLMUploadBatch>(*batchID, *events)));
                                 });
  });
}

// ---- lifecycle ----

void TLMFlatFileStorage::appWillBackground(platform::Application&) {
  auto application = application_;
  storageQueue_->async([application] {
    if (!application) return;
    auto task = application->beginBackgroundTask(kBackgroundTaskName, {});
    application->endBackgroundTask(task);
  });
}

// The queue is serial, so the empty synchronous block returns only after the blocks queued before
// it have finished, which lets pending writes reach the disk. Calling this from the storage queue
// would deadlock.
void TLMFlatFileStorage::appWillTerminate(platform::Application&) { storageQueue_->sync([] {}); }

std::shared_ptr<TLMFlatFileStorage> TLMStorageForTarget(TLMRegistrar& registrar, std::int64_t target) {
  // Held in a local so that the iterator and the end() it is compared with belong to the same map.
  const auto storages = registrar.targetToStorage();
  const auto found = storages.find(target);
  return found == storages.end() ? nullptr : std::dynamic_pointer_cast<TLMFlatFileStorage>(found->second);
}

}  // namespace services
