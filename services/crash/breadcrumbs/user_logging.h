// Breadcrumbs written while the application runs: log lines, user and internal keys, recorded errors
// and custom exceptions, each into record files of a report directory so they survive a crash without
// any work at crash time. The same operations serve the current run (the storages and cells set up from
// the crash context by `CRSUserLoggingInit`) and a report of an earlier run (storages and cells its
// owner holds): every writing operation takes the storage and the cell or counter to use.
//
// Ownership: storages and cells belong to the caller; a queued rotation or compaction keeps the
// caller's cells alive through the storage's `cellsOwner`, so a caller may release them right after
// the write that queued it.
//
// Threads: callable from any thread (the writes run synchronously on the logging queue, inline when
// called from a block of it; rotations and compactions are queued behind them);
// `CRSUserLoggingWriteInternalKeyValue` writes without the hand-off, for callers already on the
// logging queue. Counters are touched only on the
// logging queue; active-path cells only under one process-wide lock (`CRSActivePathRead/Write`).
// Failures are local: a line in the internal log or a console warning, the entry dropped, nothing
// reported to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"
#include "platform/foundation/format.h"
#include "platform/foundation/value.h"

namespace crash {

struct CRSFile;
struct CRSLoggingReadOnly;

inline constexpr std::uint32_t kCRSUserLoggingMaxIncrementalCount = 64;

// Internal keys in use.
inline constexpr const char* kCRSInternalKeyUserID = "com.vadizeridar.user-id";
inline constexpr const char* kCRSInternalKeyDevelopmentPlatformName = "com.vadizeridar.development-platform-name";
inline constexpr const char* kCRSInternalKeyDevelopmentPlatformVersion =
    "com.vadizeridar.development-platform-version";
inline constexpr const char* kCRSInternalKeyInBackground = "com.vadizeridar.in-background";
inline constexpr const char* kCRSInternalKeyDeviceOrientation = "com.vadizeridar.device-orientation";
inline constexpr const char* kCRSInternalKeyUIOrientation = "com.vadizeridar.ui-orientation";
inline constexpr const char* kCRSInternalKeyKitStartTime = "com.vadizeridar.kit-start-time";
inline constexpr const char* kCRSInternalKeyFirstRunLoopTime = "com.vadizeridar.first-run-loop-time";

// Whoever owns the counter or active-path cell a storage is written with (an earlier report's
// storages) puts them in shared ownership here: the rotation or compaction a write queues takes a copy
// of the storage, and so keeps them alive until it has run, even when the owner is released first.
// Null for the current run's cells, which live as long as the process.
using CRSUserLoggingCellsOwner = std::shared_ptr<const void>;

// A key/value store of two files: every new entry is appended to the incremental file; a compaction
// merges both into the compacted file.
struct CRSUserLoggingKVStorage {
  const char* incrementalPath = nullptr;
  const char* compactedPath = nullptr;
  std::uint32_t maxIncrementalCount = kCRSUserLoggingMaxIncrementalCount;
  std::uint32_t maxCount = 0;
  CRSUserLoggingCellsOwner cellsOwner;  // of the counter it is written with
};

// A pair of alternating files bounded by bytes (`restrictBySize`) or by entries (`entryCount`).
struct CRSUserLoggingABStorage {
  const char* aPath = nullptr;
  const char* bPath = nullptr;
  std::uint32_t maxSize = 0;
  std::uint32_t maxEntries = 0;
  bool restrictBySize = false;
  std::uint32_t* entryCount = nullptr;
  CRSUserLoggingCellsOwner cellsOwner;  // of `entryCount` and the active-path cell it is written with
};

// A cell naming the active file of an A/B pair (aPath or bPath); read and set only through these.
using CRSActivePathCell = const char*;
const char* CRSActivePathRead(const CRSActivePathCell* cell);
void CRSActivePathWrite(CRSActivePathCell* cell, const char* path);

// The limits the settings give (section "session" and "features"). A value that is missing, not a
// number, negative or out of range counts as absent: the default applies.
struct CRSUserLoggingLimits {
  std::uint32_t logBufferSize = 64000;
  std::uint32_t maxCustomExceptions = 8;
  std::uint32_t maxCustomKeys = 64;
  bool errorReportingEnabled = true;
  bool customExceptionsEnabled = true;

  static CRSUserLoggingLimits fromSettings(const nlohmann::json& settings);
};

// The current run's storages and cells (set by CRSUserLoggingInit).
struct CRSUserLoggingStorages {
  CRSUserLoggingKVStorage userKV;
  CRSUserLoggingKVStorage internalKV;
  CRSUserLoggingABStorage log;
  CRSUserLoggingABStorage errors;
  CRSUserLoggingABStorage customExceptions;
};
struct CRSUserLoggingCells {
  CRSActivePathCell activeLogPath = nullptr;
  CRSActivePathCell activeErrorPath = nullptr;
  CRSActivePathCell activeCustomExceptionPath = nullptr;
  std::uint32_t userKeyCount = 0;
  std::uint32_t internalKeyCount = 0;
  std::uint32_t errorCount = 0;
  std::uint32_t customExceptionCount = 0;
};
CRSUserLoggingStorages* CRSUserLoggingCurrentStorages();
CRSUserLoggingCells* CRSUserLoggingCurrentCells();

// Builds the current run's storages from the context's logging part, points the three active paths at
// the A files, zeroes the counts and sends custom exceptions of the terminate-handler library to the
// custom-exception storage.
void CRSUserLoggingInit(const CRSLoggingReadOnly& logging);
// The context set-up block (CRSContextSetup::userLoggingInit): CRSUserLoggingInit with the context's part.
void CRSUserLoggingInitFromContext();

// Keys: an entry's value is text, or nullopt for a deletion (JSON null).
using CRSKVEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;

void CRSUserLoggingRecordUserKeyValue(const std::string& key, const platform::Value& value);
void CRSUserLoggingRecordUserKeysAndValues(const platform::Dictionary& keysAndValues);
void CRSUserLoggingRecordInternalKeyValue(const std::string& key, const platform::Value& value);
// Writes one internal entry at once on the calling queue (the logging queue); a nil value is a deletion.
void CRSUserLoggingWriteInternalKeyValue(const std::string& key, const platform::Value& value);
void CRSUserLoggingRecordKeyValue(const std::string& key, const platform::Value& value,
                                  const CRSUserLoggingKVStorage* storage, std::uint32_t* counter);
void CRSUserLoggingRecordKeysAndValues(const platform::Dictionary& keysAndValues,
                                       const CRSUserLoggingKVStorage* storage, std::uint32_t* counter);
// On the logging queue: appends, counts, queues a compaction when the counter reaches its limit.
void CRSUserLoggingWriteKeysAndValues(const CRSKVEntries& entries, const CRSUserLoggingKVStorage* storage,
                                      std::uint32_t* counter);
// The merged entries of both files in a stable order (first appearance in the compacted file, then in
// the incremental file; later values win; a deletion removes). nullopt for a missing storage.
std::optional<CRSKVEntries> CRSUserLoggingGetCompactedKVEntries(const CRSUserLoggingKVStorage* storage, bool decode);
void CRSUserLoggingCompactKVEntries(const CRSUserLoggingKVStorage* storage);

// A non-fatal error with the caller's return addresses and the time in seconds.
void CRSUserLoggingRecordError(const platform::Error& error, const platform::Dictionary* extraInfo = nullptr);
// The same into a given error storage (an earlier report's).
void CRSUserLoggingRecordErrorToStorage(const platform::Error& error, const platform::Dictionary* extraInfo,
                                        const CRSUserLoggingABStorage* storage, CRSActivePathCell* cell);

// Log lines.
void CRSLogToStorage(const CRSUserLoggingABStorage* storage, CRSActivePathCell* cell,
                     const std::optional<std::string>& message);
void CRSLogMessageText(const std::optional<std::string>& message);
template <class... Args>
void CRSLogMessage(std::string_view format, const Args&... args) {
  CRSLogMessageText(platform::format(format, args...));
}
template <class... Args>
void CRSLogToReportStorage(const CRSUserLoggingABStorage* storage, CRSActivePathCell* cell, std::string_view format,
                           const Args&... args) {
  CRSLogToStorage(storage, cell, platform::format(format, args...));
}

// A/B files.
using CRSUserLoggingWriter = std::function<void(CRSFile*)>;
void CRSUserLoggingWriteAndCheckABFiles(const CRSUserLoggingABStorage* storage, CRSActivePathCell* cell,
                                        const CRSUserLoggingWriter& writer);
void CRSUserLoggingCheckAndSwapABFiles(const CRSUserLoggingABStorage* storage, CRSActivePathCell* cell,
                                       std::uint64_t fileSize);

// Test hook: the wall clock of log lines and errors (microseconds since 1970; nullopt = the clock
// failed). Null restores gettimeofday.
using CRSUserLoggingClock = std::optional<std::uint64_t> (*)();
void CRSUserLoggingSetClock(CRSUserLoggingClock clock);

}  // namespace crash
