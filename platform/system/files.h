// The file system as the application sees it: whole-file reads, atomic writes, moves, recursive
// removal, listings, times and the exclude-from-backup mark. Failures are reported as the platform's
// file errors (domain NSCocoaErrorDomain, the codes below) with the path under NSFilePathErrorKey and the
// system's errno as an NSPOSIXErrorDomain error under NSUnderlyingErrorKey.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform::files {

inline constexpr std::int64_t NSFileNoSuchFileError = 4;
inline constexpr std::int64_t NSFileReadUnknownError = 256;
inline constexpr std::int64_t NSFileReadNoPermissionError = 257;
inline constexpr std::int64_t NSFileReadNoSuchFileError = 260;
inline constexpr std::int64_t NSFileWriteUnknownError = 512;
inline constexpr std::int64_t NSFileWriteNoPermissionError = 513;
inline constexpr std::int64_t NSFileWriteFileExistsError = 516;
inline constexpr std::int64_t NSFileWriteOutOfSpaceError = 640;
inline constexpr std::int64_t NSFileWriteVolumeReadOnlyError = 642;

// Files the application writes are private to the user; so are the directories it creates.
inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirectoryMode = 0700;

bool exists(const std::string& path, bool* isDirectory = nullptr);

std::optional<Data> read(const std::string& path, Error* error = nullptr);

// Writes to a hidden temporary file beside `path` (".<name>.XXXXXX"), flushes it to the disk, renames
// it over `path` and flushes the folder, so readers (and a restart after a power cut) see the old or
// the new content and never a part. The parent directory must exist.
bool writeAtomically(const std::string& path, std::span<const std::uint8_t> bytes, Error* error = nullptr,
                     mode_t mode = kFileMode);

// Whether `name` is the name of a temporary file of writeAtomically.
bool isAtomicWriteTemporary(std::string_view name);
// Removes the temporaries of atomic writes below `directory` (all levels); how many went. Only safe
// when no other process writes there (a kill left them behind).
std::size_t removeAtomicWriteTemporaries(const std::string& directory);

// Creates `path` (and with `withIntermediates` its missing parents) owner-only. An existing directory
// is success when `withIntermediates` is set, as the platform answers.
bool createDirectory(const std::string& path, bool withIntermediates, Error* error = nullptr);

// Moves a file or directory; fails with NSFileWriteFileExistsError when `to` exists.
bool moveItem(const std::string& from, const std::string& to, Error* error = nullptr);

// Puts the file `from` at `to` in one step, replacing a file there: a rename when both are on one file
// system (the file flushed to the disk first, the folder after), else a copy into a hidden temporary
// beside `to`, made only when the file system of `to` has room for it, then renamed over `to`. On
// success `from` is gone; on failure `to` is as it was (NSFileWriteOutOfSpaceError: no room for the copy).
bool replaceItem(const std::string& from, const std::string& to, Error* error = nullptr);

// The bytes an unprivileged writer may still put on the file system that holds `path`; nothing when it
// cannot be told.
std::optional<std::uint64_t> availableCapacity(const std::string& path);

// Whether `error` (a file error of this namespace, or one whose underlying POSIX error is ENOSPC or
// EDQUOT) says the file system is full.
bool isOutOfSpaceError(const Error& error);

// Removes a file, or a directory with everything below it.
bool removeItem(const std::string& path, Error* error = nullptr);

// Names of the entries of a directory, sorted, without hidden entries (names starting with "."), so
// the temporary files of atomic writes never show.
std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error = nullptr);

struct Attributes {
  std::uint64_t size = 0;
  bool isDirectory = false;
  mode_t permissions = 0;  // the nine permission bits
  Date creationDate;       // birth time where the file system keeps it, else the modification time
  Date modificationDate;
};
std::optional<Attributes> attributes(const std::string& path, Error* error = nullptr);

// The exclude-from-backup mark: an extended attribute where the file system supports them, otherwise
// recorded for the rest of the process.
bool setExcludedFromBackup(const std::string& path, bool excluded, Error* error = nullptr);
bool isExcludedFromBackup(const std::string& path);

}  // namespace platform::files
