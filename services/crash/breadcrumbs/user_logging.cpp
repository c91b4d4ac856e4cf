/*
 * Appends breadcrumbs to record files as they happen and bounds the space they take. Log lines,
 * errors and custom exceptions pass through one A/B writer, which appends to the active file on
 * the logging queue and queues a swap once a byte or entry limit is met. Keys are appended to an
 * incremental file, and a queued compaction folds them into a compacted one when enough have
 * gathered. The current run's storages and cells are globals filled by the init function, which
 * has to run before the other calls have anywhere to write. Files are touched on the logging
 * queue, so a write and the rotation or compaction it queued do not overlap.
 */
#include "services/crash/breadcrumbs/user_logging.h"

#include <execinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/exception_capture.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/console/console.h"

namespace crash {
namespace {

constexpr const char* kUninitialisedLogWarning =
    "WARNING: CRSLog has been used before (or concurrently with) Vadizeridar initialization and cannot be "
    "recorded. The message was: \n%@";
constexpr const char* kTruncationWarning =
    "WARNING: Attempted to write %zd bytes, but %d is the maximum size of the log. Truncating to %d bytes.\n";
constexpr const char* kNullObjectText = "<null>";
// Upper bound of the stack array handed to backtrace; deeper stacks are cut at this many
// addresses.
constexpr int kMaxReturnAddresses = 256;

// Record keys.
constexpr const char* kKeyMessage = "msg";
constexpr const char* kKeyTime = "time";
constexpr const char* kKeyKey = "key";
constexpr const char* kKeyValue = "value";
constexpr const char* kKeyDomain = "domain";
constexpr const char* kKeyCode = "code";
constexpr const char* kKeyStacktrace = "stacktrace";
constexpr const char* kKeyInfo = "info";
constexpr const char* kKeyExtraInfo = "extra_info";

// The one lock of every active-path cell.
platform::Mutex& activePathMutex() {
  // Built on first use, so a caller running during static initialisation still finds a constructed
  // mutex.
  static platform::Mutex mutex;
  return mutex;
}

CRSUserLoggingStorages currentStorages;
CRSUserLoggingCells currentCells;
// Atomic because the hook may be set on one thread while another reads the time.
std::atomic<CRSUserLoggingClock> clockOverride{nullptr};

std::optional<std::uint64_t> wallClockMicroseconds() {
  // One load serves both the test and the call, so a reset to null in between cannot lead to a
  // call through null.
  if (CRSUserLoggingClock clock = clockOverride.load()) return clock();
  timeval now{};
  if (::gettimeofday(&now, nullptr) != 0) return std::nullopt;
  // Widening before the multiplication keeps the product in 64 bits even where tv_sec is 32 bits
  // wide. For 1700000000 s and 250000 us the result is 1700000000250000, which a log line divides
  // down to 1700000000250 ms and an error to 1700000000 s.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_usec);
}

// Null until the context is initialised. Callers treat null as a reason to drop the entry, which
// is how recording stays a no-op before set-up.
std::shared_ptr<platform::DispatchQueue> loggingQueue() {
  if (!CRSContextIsInitialized()) return nullptr;
  return CRSContextLoggingQueue();
}

// The length of UTF-8 text in UTF-16 units, as the platform's strings count characters.
std::size_t utf16Length(const std::string& text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Continuation bytes have the form 10xxxxxx and belong to a character already counted at its
    // lead byte.
    if ((byte & 0xC0) == 0x80) continue;
    // Characters with a four-byte encoding lie above U+FFFF and need a surrogate pair. "aé😀" is 7
    // bytes but 1 + 1 + 2 = 4 units.
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The longest prefix of at most `limit` UTF-16 units that does not split a character.
std::string utf16Prefix(const std::string& text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the width, so i steps from one character start to the next in
    // valid UTF-8.
    const std::size_t width = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    const std::size_t cost = byte >= 0xF0 ? 2 : 1;
    // Stops before the character that would pass the limit. With "aé😀" and a limit of 3, the first
    // two characters use 2 units and the last would make 4, so the prefix is the first 3 bytes.
    if (units + cost > limit) break;
    units += cost;
    i += width;
  }
  return text.substr(0, std::min(i, text.size()));
}

// A limit of zero switches a storage off. Only the limit that governs the storage counts:
// maxEntries is ignored for a byte-bounded one and maxSize for an entry-bounded one.
bool storageEnabled(const CRSUserLoggingABStorage& storage) {
  return storage.restrictBySize ? storage.maxSize > 0 : storage.maxEntries > 0;
}

// With hex set, key and value are encoded on the way out; without it they are written as given,
// which compaction uses for text that is already hex. A missing value becomes JSON null, the mark
// of a deletion.
void writeKVEntry(CRSFile* file, const std::string& key, const std::optional<std::string>& value, bool hex) {
  CRSFileBeginSection(file, kCRSSectionKV);
  CRSFileBeginObject(file);
  if (hex) {
    CRSFileWriteKeyHexString(file, kKeyKey, key.c_str());
  } else {
    CRSFileWriteKeyString(file, kKeyKey, key.c_str());
  }
  if (!value) {
    CRSFileWriteKeyNull(file, kKeyValue);
  } else if (hex) {
    CRSFileWriteKeyHexString(file, kKeyValue, value->c_str());
  } else {
    CRSFileWriteKeyString(file, kKeyValue, value->c_str());
  }
  CRSFileEndObject(file);
  CRSFileEndSection(file);
}

// Writes the dictionary as an array of two-element arrays, [[key, value], ...], both parts in hex.
void writeInfoPairs(CRSFile* file, const char* name, const platform::Dictionary& dictionary) {
  // An empty dictionary leaves the name out altogether, while one holding only nil values gives an
  // empty array.
  if (dictionary.empty()) return;
  CRSFileWriteKey(file, name);
  CRSFileBeginArray(file);
  for (const auto& [key, value] : dictionary) {
    if (value.isNil()) continue;
    const std::string text = value.description();
    CRSFileBeginArray(file);
    CRSFileWriteArrayHexString(file, key.c_str());
    CRSFileWriteArrayHexString(file, text.c_str());
    CRSFileEndArray(file);
  }
  CRSFileEndArray(file);
}

// The "kv" objects of one file, in order (the reader's warning and deletion for unreadable files).
std::vector<nlohmann::json> readKVObjects(const char* path) {
  std::vector<nlohmann::json> objects;
  // A null path and a file that cannot be read both yield an empty list, so a merge works from
  // whichever of the two files exists.
  if (path == nullptr) return objects;
  const auto sections = CRSFileReadSections(path, true);
  if (!sections) return objects;
  for (const auto& section : *sections) {
    if (!section.is_object()) continue;
    const auto found = section.find(kCRSSectionKV);
    if (found != section.end() && found->is_object()) objects.push_back(*found);
  }
  return objects;
}

// Key and value of one stored entry; false when either is missing (a null value is a deletion).
bool readEntry(const nlohmann::json& object, bool decode, std::string* key, std::optional<std::string>* value) {
  // A missing "value" member is a malformed entry, unlike a present null, which is a deletion.
  const auto k = object.find(kKeyKey);
  const auto v = object.find(kKeyValue);
  if (k == object.end() || !k->is_string() || v == object.end() || !(v->is_string() || v->is_null())) return false;
  if (decode) {
    auto decodedKey = CRSFileHexDecodeString(k->get_ref<const std::string&>().c_str());
    if (!decodedKey) return false;
    *key = std::move(*decodedKey);
  } else {
    *key = k->get<std::string>();
  }
  if (v->is_null()) {
    value->reset();
  } else if (decode) {
    auto decodedValue = CRSFileHexDecodeString(v->get_ref<const std::string&>().c_str());
    // The key has already been stored by now, so the outputs mean nothing when the result is
    // false.
    if (!decodedValue) return false;
    *value = std::move(*decodedValue);
  } else {
    *value = v->get<std::string>();
  }
  return true;
}

std::optional<std::uint32_t> settingsUnsigned(const nlohmann::json& section, const char* key) {
  if (!section.is_object()) return std::nullopt;
  const auto found = section.find(key);
  if (found == section.end()) return std::nullopt;
  // The JSON library holds unsigned, signed and floating numbers as separate kinds, and each gets
  // its own range test before narrowing to 32 bits.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  // This test is also true for unsigned numbers, but those have been dealt with above, so only
  // signed ones arrive here.
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // The range test comes before the cast because converting a NaN or an out-of-range double to
    // an integer is undefined. A fraction is dropped: 12.9 gives 12.
    if (!std::isfinite(value) || value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

std::optional<bool> settingsBool(const nlohmann::json& section, const char* key) {
  if (!section.is_object()) return std::nullopt;
  const auto found = section.find(key);
  if (found == section.end()) return std::nullopt;
  if (found->is_boolean()) return found->get<bool>();
  // Numbers work as flags too: 0 is false and anything else is true. Text such as "true" counts as
  // absent.
  if (found->is_number()) return found->get<double>() != 0;
  return std::nullopt;
}

}  // namespace

const char* CRSActivePathRead(const CRSActivePathCell* cell) {
  if (cell == nullptr) return nullptr;
  // The lock covers the cell, not the text it points to, so path strings must outlive every use of
  // the returned pointer.
  platform::MutexLock lock(activePathMutex());
  return *cell;
}

void CRSActivePathWrite(CRSActivePathCell* cell, const char* path) {
  if (cell == nullptr) return;
  platform::MutexLock lock(activePathMutex());
  *cell = path;
}

CRSUserLoggingLimits CRSUserLoggingLimits::fromSettings(const nlohmann::json& settings) {
  CRSUserLoggingLimits limits;
  if (!settings.is_object()) return limits;
  const auto session = settings.find("session");
  const auto features = settings.find("features");
  // A null JSON value stands in for a missing section. The helpers see that it is not an object
  // and report each setting absent, so the defaults stay.
  const nlohmann::json empty;
  const nlohmann::json& sessionSection = session != settings.end() ? *session : empty;
  const nlohmann::json& featuresSection = features != settings.end() ? *features : empty;
  if (auto v = settingsUnsigned(sessionSection, "log_buffer_size")) limits.logBufferSize = *v;
  if (auto v = settingsUnsigned(sessionSection, "max_custom_exception_events")) limits.maxCustomExceptions = *v;
  if (auto v = settingsUnsigned(sessionSection, "max_custom_key_value_pairs")) limits.maxCustomKeys = *v;
  if (auto v = settingsBool(featuresSection, "collect_logged_exceptions")) limits.errorReportingEnabled = *v;
  if (auto v = settingsBool(featuresSection, "collect_custom_exceptions")) limits.customExceptionsEnabled = *v;
  return limits;
}

CRSUserLoggingStorages* CRSUserLoggingCurrentStorages() { return &currentStorages; }
CRSUserLoggingCells* CRSUserLoggingCurrentCells() { return &currentCells; }

void CRSUserLoggingSetClock(CRSUserLoggingClock clock) { clockOverride.store(clock); }

// Stores the path pointers rather than copies of the text, so the strings behind them must stay
// valid as long as anything is recorded. The counts are zeroed without going through the logging
// queue, hence this must finish before other threads start to record.
void CRSUserLoggingInit(const CRSLoggingReadOnly& logging) {
  CRSUserLoggingStorages& s = currentStorages;
  CRSUserLoggingCells& c = currentCells;
  // The current run's cells live as long as the process: no owner.
  s.userKV = {logging.userIncrementalKV, logging.userCompactedKV, kCRSUserLoggingMaxIncrementalCount,
              logging.userKeyMax, nullptr};
  s.internalKV = {logging.internalIncrementalKV, logging.internalCompactedKV, kCRSUserLoggingMaxIncrementalCount,
                  logging.internalKeyMax, nullptr};
  // The log is bounded by bytes and needs no entry counter; the two storages below are bounded by
  // entries and point at their counters in the cells.
  s.log = {logging.logA, logging.logB, logging.logMaxSize, 0, true, nullptr, nullptr};
  s.errors = {logging.errorsA, logging.errorsB, 0, logging.errorsMaxCount, false, &c.errorCount, nullptr};
  s.customExceptions = {logging.customExceptionA, logging.customExceptionB, 0, logging.customExceptionMaxCount, false,
                        &c.customExceptionCount, nullptr};
  CRSActivePathWrite(&c.activeLogPath, logging.logA);
  CRSActivePathWrite(&c.activeErrorPath, logging.errorsA);
  CRSActivePathWrite(&c.activeCustomExceptionPath, logging.customExceptionA);
  c.userKeyCount = 0;
  c.internalKeyCount = 0;
  c.errorCount = 0;
  c.customExceptionCount = 0;
  CRSExceptionSetCustomWriter([](int type, const std::string& name, const std::string& reason,
                                 const std::vector<CRSStackFrame>& frames) {
    // Capturing by reference is sound because the writer runs inside a synchronous hand-off and is
    // finished before this call returns.
    CRSUserLoggingWriteAndCheckABFiles(&currentStorages.customExceptions, &currentCells.activeCustomExceptionPath,
                                       [&](CRSFile* file) { (void)CRSExceptionWrite(file, type, name, reason, frames); });
  });
}

void CRSUserLoggingInitFromContext() {
  // Without a context the storages keep their null paths.
  if (CRSContextReadOnly* context = CRSContextReadOnlyGet()) CRSUserLoggingInit(context->logging);
}

// ---- keys ----

void CRSUserLoggingRecordUserKeyValue(const std::string& key, const platform::Value& value) {
  CRSUserLoggingRecordKeyValue(key, value, &currentStorages.userKV, &currentCells.userKeyCount);
}

void CRSUserLoggingRecordUserKeysAndValues(const platform::Dictionary& keysAndValues) {
  CRSUserLoggingRecordKeysAndValues(keysAndValues, &currentStorages.userKV, &currentCells.userKeyCount);
}

void CRSUserLoggingRecordInternalKeyValue(const std::string& key, const platform::Value& value) {
  CRSUserLoggingRecordKeyValue(key, value, &currentStorages.internalKV, &currentCells.internalKeyCount);
}

void CRSUserLoggingWriteInternalKeyValue(const std::string& key, const platform::Value& value) {
  std::optional<std::string> text;
  // Nil and the null object both leave the text unset, so this path deletes the key, whereas the
  // Record functions store "<null>" as text.
  if (!value.isNil() && !value.isNullObject()) text = value.description();
  CRSUserLoggingWriteKeysAndValues({{key, text}}, &currentStorages.internalKV, &currentCells.internalKeyCount);
}

void CRSUserLoggingRecordKeyValue(const std::string& key, const platform::Value& value,
                                  const CRSUserLoggingKVStorage* storage, std::uint32_t* counter) {
  platform::Dictionary dictionary;
  dictionary.set(key, value.isNil() ? platform::Value::null() : value);
  CRSUserLoggingRecordKeysAndValues(dictionary, storage, counter);
}

void CRSUserLoggingRecordKeysAndValues(const platform::Dictionary& keysAndValues,
                                       const CRSUserLoggingKVStorage* storage, std::uint32_t* counter) {
  auto queue = loggingQueue();
  if (!queue) return;
  if (keysAndValues.empty()) {
    CRS_LOG_WARN("WARN  [%s:%d] User provided empty key/value dictionary\n");
    return;
  }
  // Descriptions are made on the caller's thread, so the queue handles finished strings only.
  CRSKVEntries entries;
  entries.reserve(keysAndValues.size());
  for (const auto& [key, value] : keysAndValues) {
    // Every value answers a description; the null object's is "<null>", so the record path never
    // writes a deletion.
    entries.emplace_back(key, value.isNil() ? std::string(kNullObjectText) : value.description());
  }
  // The wait also keeps entries alive, as the block refers to it.
  queue->sync([&] { CRSUserLoggingWriteKeysAndValues(entries, storage, counter); });
}

void CRSUserLoggingWriteKeysAndValues(const CRSKVEntries& entries, const CRSUserLoggingKVStorage* storage,
                                      std::uint32_t* counter) {
  if (storage == nullptr || counter == nullptr || storage->incrementalPath == nullptr) {
    CRS_LOG_ERROR("ERROR [%s:%d] Bad parameters\n");
    return;
  }
  CRSFile file;
  if (!CRSFileInitWithPathMode(&file, storage->incrementalPath, true, true)) {
    CRS_LOG_ERROR("ERROR [%s:%d] Unable to open k-v file\n");
    return;
  }
  for (const auto& [key, value] : entries) writeKVEntry(&file, key, value, true);
  (void)CRSFileClose(&file);
  *counter += static_cast<std::uint32_t>(entries.size());
  // The counter measures appended entries, not distinct keys, so setting one key 64 times also
  // triggers a compaction. One batch may overshoot: 60 plus 5 gives 65, hence the comparison is
  // not for equality.
  if (*counter >= storage->maxIncrementalCount) {
    // Asks the context directly instead of using loggingQueue, so the initialised flag plays no
    // part here; without a queue the counter stays up and the next write tries again.
    if (auto queue = CRSContextLoggingQueue()) {
      // The copy holds the counter's owner until the compaction has run.
      const CRSUserLoggingKVStorage copy = *storage;
      // Deferred so that the caller does not wait for the merge. The counter returns to zero even
      // if the compaction gave up early, so the next attempt comes after another full round of
      // entries.
      queue->async([copy, counter] {
        CRSUserLoggingCompactKVEntries(&copy);
        *counter = 0;
      });
    }
  }
}

// Replays the compacted file, then the incremental one, with index mapping each key to its place
// in merged. For a=1, b=2, c=3 followed by b=null, a=9, b=4, the deletion moves c from place 2 to
// 1, a is overwritten in place and b is added anew at the end: a=9, c=3, b=4.
std::optional<CRSKVEntries> CRSUserLoggingGetCompactedKVEntries(const CRSUserLoggingKVStorage* storage, bool decode) {
  if (storage == nullptr) {
    CRS_LOG_ERROR("ERROR [%s:%d] storage invalid\n");
    return std::nullopt;
  }
  const auto compacted = readKVObjects(storage->compactedPath);
  const auto incremental = readKVObjects(storage->incrementalPath);

  CRSKVEntries merged;
  std::unordered_map<std::string, std::size_t> index;
  auto put = [&](std::string key, std::string value) {
    const auto found = index.find(key);
    if (found != index.end()) {
      merged[found->second].second = std::move(value);
      return;
    }
    // The position is taken before the append, and the key is copied here before the next line
    // moves it away.
    index.emplace(key, merged.size());
    merged.emplace_back(std::move(key), std::move(value));
  };
  auto erase = [&](const std::string& key) {
    const auto found = index.find(key);
    if (found == index.end()) return;
    const std::size_t at = found->second;
    merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(at));
    index.erase(found);
    // Entries behind the gap have moved down by one; without this shift a later put would
    // overwrite the wrong key.
    for (auto& [k, position] : index) {
      if (position > at) --position;
    }
  };

  for (const auto& object : compacted) {
    std::string key;
    std::optional<std::string> value;
    // A compacted file holds results, not changes, so a null value has no meaning here and the
    // entry is dropped.
    if (!readEntry(object, decode, &key, &value) || !value) {
      CRS_LOG_ERROR("ERROR [%s:%d] compacted key/value contains a nil and must be dropped\n");
      continue;
    }
    put(std::move(key), std::move(*value));
  }
  for (const auto& object : incremental) {
    std::string key;
    std::optional<std::string> value;
    if (!readEntry(object, decode, &key, &value)) {
      CRS_LOG_ERROR("ERROR [%s:%d] incremental key/value contains a nil and must be dropped\n");
      continue;
    }
    if (value) {
      put(std::move(key), std::move(*value));
    } else {
      // Deleting a key that is not present does nothing.
      erase(key);
    }
  }
  return merged;
}

void CRSUserLoggingCompactKVEntries(const CRSUserLoggingKVStorage* storage) {
  // Left undecoded: the stored hex text is compared and written back unchanged, which avoids a
  // second encoding.
  auto merged = CRSUserLoggingGetCompactedKVEntries(storage, false);
  // The result is empty only for a null storage, so testing it first guards the dereference that
  // follows.
  if (!merged || storage->compactedPath == nullptr) return;
  // The new file is opened in the same way as the incremental one, which appends, so the old
  // entries have to go first. ENOENT is normal before the first compaction.
  if (::unlink(storage->compactedPath) != 0 && errno != ENOENT) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to remove compacted KV store before compaction %s\n",
                 ::strerror(errno));
  }
  CRSFile file;
  if (!CRSFileInitWithPathMode(&file, storage->compactedPath, true, true)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to open compacted k-v file\n");
    return;
  }
  if (merged->size() > storage->maxCount) {
    CRS_LOG_INFO("INFO  [%s:%d] Truncating %d keys from KV set, which is above max %d\n",
                 static_cast<int>(merged->size() - storage->maxCount), static_cast<int>(storage->maxCount));
    // Keeps the entries that appeared first. With 70 merged keys and a maximum of 64, the last 6
    // are lost, so at the limit new keys fall away while updates to kept ones still succeed.
    merged->resize(storage->maxCount);
  }
  for (const auto& [key, value] : *merged) writeKVEntry(&file, key, value, false);
  (void)CRSFileClose(&file);
  // Comes last because until here these entries exist in no other file. If the compacted file
  // could not be opened, the early return leaves them for the next compaction.
  if (storage->incrementalPath != nullptr && ::unlink(storage->incrementalPath) != 0 && errno != ENOENT) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to remove incremental KV store after compaction %s\n",
                 ::strerror(errno));
  }
}

// ---- errors ----

void CRSUserLoggingRecordError(const platform::Error& error, const platform::Dictionary* extraInfo) {
  CRSUserLoggingRecordErrorToStorage(error, extraInfo, &currentStorages.errors, &currentCells.activeErrorPath);
}

void CRSUserLoggingRecordErrorToStorage(const platform::Error& error, const platform::Dictionary* extraInfo,
                                        const CRSUserLoggingABStorage* storage, CRSActivePathCell* cell) {
  if (!CRSContextIsInitialized()) return;
  // Taken here, on the caller's thread, before the hand-off.
  void* addresses[kMaxReturnAddresses];
  const int count = ::backtrace(addresses, kMaxReturnAddresses);
  const auto now = wallClockMicroseconds();
  // A failed clock gives time 0 and the error is still recorded, unlike a log line, which is
  // dropped.
  const std::uint64_t seconds = now ? *now / 1000000u : 0;
  CRSUserLoggingWriteAndCheckABFiles(storage, cell, [&](CRSFile* file) {
    CRSFileBeginSection(file, kCRSSectionError);
    CRSFileBeginObject(file);
    CRSFileWriteKeyHexString(file, kKeyDomain, error.domain.c_str());
    CRSFileWriteKeySigned(file, kKeyCode, error.code);
    CRSFileWriteKeyUnsigned(file, kKeyTime, seconds);
    CRSFileWriteKey(file, kKeyStacktrace);
    CRSFileBeginArray(file);
    for (int i = 0; i < count; ++i) {
      CRSFileWriteArrayUnsigned(file, reinterpret_cast<std::uintptr_t>(addresses[i]));
    }
    CRSFileEndArray(file);
    writeInfoPairs(file, kKeyInfo, error.userInfo);
    if (extraInfo != nullptr) writeInfoPairs(file, kKeyExtraInfo, *extraInfo);
    CRSFileEndObject(file);
    CRSFileEndSection(file);
  });
}

// ---- log lines ----

void CRSLogMessageText(const std::optional<std::string>& message) {
  CRSLogToStorage(&currentStorages.log, &currentCells.activeLogPath, message);
}

void CRSLogToStorage(const CRSUserLoggingABStorage* storage, CRSActivePathCell* cell,
                     const std::optional<std::string>& message) {
  if (!message) return;
  // The A/B writer would drop the message as well, but silently; testing here lets the text at
  // least reach the console.
  if (!CRSContextIsInitialized()) {
    CRSLogWarningMessage(kUninitialisedLogWarning, *message);
    return;
  }
  if (storage == nullptr) return;
  std::string text = *message;
  const std::size_t length = utf16Length(text);
  // maxSize plays two parts: it caps one message in UTF-16 units here, and the whole file in bytes
  // in the swap check. The cut is made before hex encoding, so the record on disk is longer than
  // the text.
  if (length > storage->maxSize) {
    CRSLogWarningMessage(kTruncationWarning, length, storage->maxSize, storage->maxSize);
    text = utf16Prefix(text, storage->maxSize);
  }
  const auto now = wallClockMicroseconds();
  if (!now) return;
  const std::uint64_t milliseconds = *now / 1000u;
  CRSUserLoggingWriteAndCheckABFiles(storage, cell, [&](CRSFile* file) {
    CRSFileBeginSection(file, kCRSSectionLog);
    CRSFileBeginObject(file);
    CRSFileWriteKeyHexString(file, kKeyMessage, text.c_str());
    CRSFileWriteKeyUnsigned(file, kKeyTime, milliseconds);
    CRSFileEndObject(file);
    CRSFileEndSection(file);
  });
}

// ---- A/B files ----

void CRSUserLoggingWriteAndCheckABFiles(const CRSUserLoggingABStorage* storage, CRSActivePathCell* cell,
                                        const CRSUserLoggingWriter& writer) {
  if (storage == nullptr || cell == nullptr || !writer) return;
  // A cheap way out before the hand-off; the block reads the path again because it may change in
  // the meantime.
  if (CRSActivePathRead(cell) == nullptr) return;
  if (!storageEnabled(*storage)) return;
  auto queue = loggingQueue();
  if (!queue) return;
  std::uint64_t size = 0;
  bool written = false;  // and the swap check has work to do
  queue->sync([&] {
    // Read again in queue order, so a rotation queued by the previous write has taken effect.
    const char* path = CRSActivePathRead(cell);
    if (path == nullptr) return;
    CRSFile file;
    if (!CRSFileInitWithPathMode(&file, path, true, true)) {
      CRS_LOG_WARN("WARN  [%s:%d] Unable to open log file\n");
      return;
    }
    writer(&file);
    (void)CRSFileCloseWithOffset(&file, &size);
    // Counted on the queue, as the swap check resets the same counter there.
    if (!storage->restrictBySize && storage->entryCount != nullptr) *storage->entryCount += 1;
    // A check that cannot swap is not queued (it would return at once): the common line costs no
    // second hand-off.
    written = storage->restrictBySize ? size > storage->maxSize
                                      : storage->entryCount == nullptr || *storage->entryCount >= storage->maxEntries;
  });
  if (!written) return;
  // The copy holds the cell's owner until the check has run.
  const CRSUserLoggingABStorage copy = *storage;
  // Size is the offset reported when the file was closed. The limit is tested after the write, so
  // a file can exceed it by up to one record.
  queue->async([copy, cell, size] { CRSUserLoggingCheckAndSwapABFiles(&copy, cell, size); });
}

void CRSUserLoggingCheckAndSwapABFiles(const CRSUserLoggingABStorage* storage, CRSActivePathCell* cell,
                                       std::uint64_t fileSize) {
  if (storage == nullptr || cell == nullptr) return;
  const char* active = CRSActivePathRead(cell);
  if (active == nullptr) return;
  if (!storage->restrictBySize) {
    if (storage->entryCount == nullptr) {
      CRS_LOG_ERROR("ERROR [%s:%d] Error: storage has invalid pointer, but is restricted by entry count\n");
      return;
    }
    // Tested again because several writes may each have queued a check for the same full file; the
    // first one resets the counter and the others stop here.
    if (*storage->entryCount < storage->maxEntries) return;
    *storage->entryCount = 0;
  } else if (fileSize <= storage->maxSize) {
    return;
  }
  // Compares pointers, not text, so the cell must hold the storage's own aPath or bPath. An equal
  // string at another address would select aPath again and delete the active file.
  const char* next = active == storage->aPath ? storage->bPath : storage->aPath;
  // Clears the file about to be reused while the full one stays readable. With a limit of 8,
  // entries 1 to 8 go to A and 9 to 16 to B; then A is deleted and entry 17 starts it afresh, so
  // at least the last 8 remain.
  if (next != nullptr && next[0] != '\0') ::unlink(next);
  // A null next path stops the storage, since later writes return on a null cell.
  CRSActivePathWrite(cell, next);
}

}  // namespace crash
