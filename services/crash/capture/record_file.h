// Record files (".crsrecord"): one JSON object per line, {"section": {...}}\n. The writer (`CRSFile`)
// works inside a signal handler: no allocation (except the write buffer of a buffered file, made when
// it is opened), no locks, no libc formatting; only open/write/close through the bounded safe write.
// Short strings and numbers go out in one `write`; a buffered file (breadcrumbs) batches up to 999
// bytes per write. A write failure is not retried beyond the safe write's 50 calls: the section simply
// ends early on disk, and the reader skips the line that does not parse.
//
// Plain string values ("str" keys: names, paths, model, locale) are JSON-escaped (quote, backslash and
// control bytes) so a thread name holding a quote cannot break its line; text that may hold anything
// is written hex-encoded per key (`CRSFileWriteKeyHexString`). Files are created 0600.
//
// A CRSFile belongs to one writer at a time; callers serialise (a queue, or the crash path with the
// other threads stopped). The reader and the hex/SHA helpers below the writer allocate and are for
// ordinary threads only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace crash {

// The write buffer of a buffered file; its last byte stays zero, so at most 999 bytes are batched.
inline constexpr std::size_t kCRSFileWriteBufferSize = 1000;
inline constexpr std::size_t kCRSFileWriteBufferFill = kCRSFileWriteBufferSize - 1;
// Strings shorter than these go out with their quotes (and the key's colon) in one `write`.
inline constexpr std::size_t kCRSFileShortKeyLength = 12;
inline constexpr std::size_t kCRSFileShortValueLength = 13;
// Hex digits per `write` of a hex-encoded string (16 input bytes).
inline constexpr std::size_t kCRSFileHexChunk = 32;
// Mode of every record file.
inline constexpr unsigned kCRSFileMode = 0600;

struct CRSFile {
  int fd = -1;
  int collectionDepth = 0;
  bool needComma = false;
  bool bufferWrites = false;
  char* writeBuffer = nullptr;
  std::size_t writeBufferLength = 0;
  std::uint64_t writtenLength = 0;
};

// Opening and closing.
[[nodiscard]] bool CRSFileInitWithPathMode(CRSFile* file, const char* path, bool append, bool bufferWrites);
[[nodiscard]] bool CRSFileOpenPath(CRSFile* file, const char* path, bool bufferWrites);
// Over an already open descriptor (tests, pipes); the file takes ownership of `fd`.
[[nodiscard]] bool CRSFileInitWithDescriptor(CRSFile* file, int fd, bool bufferWrites);
[[nodiscard]] bool CRSFileClose(CRSFile* file);
[[nodiscard]] bool CRSFileCloseWithOffset(CRSFile* file, std::uint64_t* outWrittenLength);
bool CRSFileIsValid(const CRSFile* file);

// Raw bytes through the buffer or the safe write; false when they did not all go out.
[[nodiscard]] bool CRSFileWriteBytes(CRSFile* file, const void* bytes, std::size_t length);
// Writes out a buffered file's pending bytes (the buffer is empty afterwards either way).
[[nodiscard]] bool CRSFileFlushWriteBuffer(CRSFile* file);

// Structure.
void CRSFileBeginSection(CRSFile* file, const char* name);
void CRSFileEndSection(CRSFile* file);
void CRSFileBeginObject(CRSFile* file);
void CRSFileEndObject(CRSFile* file);
void CRSFileBeginArray(CRSFile* file);
void CRSFileEndArray(CRSFile* file);
void CRSFileWriteKey(CRSFile* file, const char* key);

// Values after a key.
void CRSFileWriteKeyUnsigned(CRSFile* file, const char* key, std::uint64_t value);
void CRSFileWriteKeySigned(CRSFile* file, const char* key, std::int64_t value);
void CRSFileWriteKeyBool(CRSFile* file, const char* key, bool value);
// Null writes `null`.
void CRSFileWriteKeyString(CRSFile* file, const char* key, const char* value);
void CRSFileWriteKeyStringWithLength(CRSFile* file, const char* key, const char* value, std::size_t length);
void CRSFileWriteKeyHexString(CRSFile* file, const char* key, const char* value);
void CRSFileWriteKeyHexBytes(CRSFile* file, const char* key, const void* bytes, std::size_t length);
void CRSFileWriteKeyStringIfNotEmpty(CRSFile* file, const char* key, std::string_view value);
void CRSFileWriteKeyNull(CRSFile* file, const char* key);

// Array elements.
void CRSFileWriteArrayUnsigned(CRSFile* file, std::uint64_t value);
void CRSFileWriteArrayString(CRSFile* file, const char* value);
void CRSFileWriteArrayHexString(CRSFile* file, const char* value);
void CRSFileWriteArrayHexBytes(CRSFile* file, const void* bytes, std::size_t length);

// Reading: every line that parses as JSON, in file order; `map` may replace an object or drop it
// (nullopt). A missing or unreadable file gives nullopt (and is removed when `deleteOnFailure`); an
// empty file gives an empty list.
using CRSFileSectionMap = std::function<std::optional<nlohmann::json>(nlohmann::json)>;
// The parsing step over a file's text (also the fuzz target's entry).
std::vector<nlohmann::json> CRSFileParseSections(std::string_view text, const CRSFileSectionMap& map = nullptr);
std::optional<std::vector<nlohmann::json>> CRSFileReadSections(const char* path, bool deleteOnFailure,
                                                               const CRSFileSectionMap& map = nullptr);
// Hex pairs to text; stops at the first pair that is not hexadecimal; nullopt for null input or bytes
// that are not UTF-8.
std::optional<std::string> CRSFileHexDecodeString(const char* hex);

// Hex and digests (ordinary threads only: SHA uses libcrypto).
// 2 * length lowercase digits and a terminating zero into `out` (2 * length + 1 bytes).
void CRSBytesToHex(const void* bytes, std::size_t length, char* out);
std::string CRSDataHex(std::string_view data);
std::string CRSDataSHA1Hex(std::string_view data);
std::string CRSDataSHA256Hex(std::string_view data);
// 16 bytes to 32 digits and a terminating zero (`out` holds 33 bytes).
void CRSUUIDBytesToHex(const std::uint8_t* uuid, char* out);
// Calls `block` for every contiguous byte range of `data` (one range for a flat buffer).
void CRSDataEnumerateRanges(std::string_view data, const std::function<void(std::string_view)>& block);

// The record files of a report directory.
inline constexpr const char* kCRSMetadataFile = "metadata.crsrecord";
inline constexpr const char* kCRSBinaryImagesFile = "binary_images.crsrecord";
inline constexpr const char* kCRSSignalFile = "signal.crsrecord";
inline constexpr const char* kCRSMachExceptionFile = "mach_exception.crsrecord";
inline constexpr const char* kCRSExceptionFile = "exception.crsrecord";
inline constexpr const char* kCRSCustomExceptionAFile = "custom_exception_a.crsrecord";
inline constexpr const char* kCRSCustomExceptionBFile = "custom_exception_b.crsrecord";
inline constexpr const char* kCRSErrorsAFile = "errors_a.crsrecord";
inline constexpr const char* kCRSErrorsBFile = "errors_b.crsrecord";
inline constexpr const char* kCRSLogAFile = "log_a.crsrecord";
inline constexpr const char* kCRSLogBFile = "log_b.crsrecord";
inline constexpr const char* kCRSUserIncrementalKVFile = "user_incremental_kv.crsrecord";
inline constexpr const char* kCRSUserCompactedKVFile = "user_compacted_kv.crsrecord";
inline constexpr const char* kCRSInternalIncrementalKVFile = "internal_incremental_kv.crsrecord";
inline constexpr const char* kCRSInternalCompactedKVFile = "internal_compacted_kv.crsrecord";
// In the root directory, empty.
inline constexpr const char* kCRSPreviouslyCrashedFile = "previously-crashed";

// Section names.
inline constexpr const char* kCRSSectionIdentity = "identity";
inline constexpr const char* kCRSSectionHost = "host";
inline constexpr const char* kCRSSectionApplication = "application";
inline constexpr const char* kCRSSectionExecutable = "executable";
inline constexpr const char* kCRSSectionLoad = "load";
inline constexpr const char* kCRSSectionUnload = "unload";
inline constexpr const char* kCRSSectionSignal = "signal";
inline constexpr const char* kCRSSectionMachException = "mach_exception";
inline constexpr const char* kCRSSectionException = "exception";
inline constexpr const char* kCRSSectionError = "error";
inline constexpr const char* kCRSSectionLog = "log";
inline constexpr const char* kCRSSectionKV = "kv";
inline constexpr const char* kCRSSectionThreads = "threads";
inline constexpr const char* kCRSSectionDispatchQueueNames = "dispatch_queue_names";
inline constexpr const char* kCRSSectionThreadNames = "thread_names";
inline constexpr const char* kCRSSectionProcessStats = "process_stats";
inline constexpr const char* kCRSSectionRuntime = "runtime";
inline constexpr const char* kCRSSectionStorage = "storage";

}  // namespace crash
