/*
 * Wraps POSIX and `std::filesystem` calls in functions that return a plain result and, on request,
 * describe a failure as a Cocoa error with the POSIX one beneath it. Replacing a file's contents
 * goes through a hidden temporary in the target's folder: write, sync, rename, then sync the
 * folder. Moves and replacements try a rename first and copy only when the two paths lie on
 * different file systems. The one piece of shared state is a mutex-guarded set of paths excluded
 * from backup, used where the file system cannot store that mark itself.
 */
#include "platform/system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace platform::files {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExcludedFromBackupAttribute = "user.pelloran.excluded-from-backup";
constexpr std::size_t kTemporarySuffixLength = 6;  // mkostemp's "XXXXXX"

enum class Operation { Read, Write };

// The same errno maps to different codes by direction: ENOENT is `NSFileReadNoSuchFileError` when
// reading and `NSFileNoSuchFileError` when writing. Values not listed fall to the direction's
// unknown error.
std::int64_t codeFor(int err, Operation op) {
  if (op == Operation::Read) {
    switch (err) {
      case ENOENT:
      case ENOTDIR: return NSFileReadNoSuchFileError;
      case EACCES:
      case EPERM: return NSFileReadNoPermissionError;
      default: return NSFileReadUnknownError;
    }
  }
  switch (err) {
    case ENOENT:
    case ENOTDIR: return NSFileNoSuchFileError;
    case EEXIST:
    case ENOTEMPTY: return NSFileWriteFileExistsError;
    case EACCES:
    case EPERM: return NSFileWriteNoPermissionError;
    case ENOSPC:
    case EDQUOT: return NSFileWriteOutOfSpaceError;
    case EROFS: return NSFileWriteVolumeReadOnlyError;
    default: return NSFileWriteUnknownError;
  }
}

// Returns false in every case, so a caller can report and leave in one statement. `err` is passed
// by value because cleanup calls such as `close` may overwrite errno; take it before cleaning up.
// A null `error` means the caller wants no details.
bool fail(Error* error, int err, Operation op, const std::string& path) {
  if (error) {
    *error = Error(NSCocoaErrorDomain, codeFor(err, op),
                   Dictionary{{std::string(NSFilePathErrorKey), Value(path)},
                              {std::string(NSUnderlyingErrorKey), Value(Error(NSPOSIXErrorDomain, err))}});
  }
  return false;
}

std::mutex& recordedMutex() {
  static std::mutex m;
  return m;
}
// Paths whose exclusion could not be stored as an extended attribute. They live in memory only, so
// they are forgotten when the process ends. Hold `recordedMutex` while using the set.
std::set<std::string>& recordedExclusions() {
  static auto* paths = new std::set<std::string>();
  return *paths;
}

Date dateOf(const struct statx_timestamp& t) { return Date{static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9}; }

}  // namespace

bool exists(const std::string& path, bool* isDirectory) {
  struct stat st {};
  // `stat` follows symbolic links, so a dangling link does not exist here. On failure
  // `*isDirectory` is left untouched.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

std::optional<Data> read(const std::string& path, Error* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(error, errno, Operation::Read, path);
    return std::nullopt;
  }
  Data bytes;
  struct stat st {};
  // The size only serves to reserve memory. The loop reads until end of file, so files that report
  // size 0, as those in /proc do, or that grow meanwhile are still read to the end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail(error, err, Operation::Read, path);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

bool writeAtomically(const std::string& path, std::span<const std::uint8_t> bytes, Error* error, mode_t mode) {
  fs::path target(path);
  std::string name = ".";  // appended, not concatenated onto a literal: GCC 12 misreads that at -O3
  name += target.filename().string();
  name += ".XXXXXX";
  // The temporary must share the target's folder, since `rename` cannot cross file systems.
  // `mkostemp` replaces the six X characters in place, so afterwards `temp` holds the real name.
  std::string temp = (target.parent_path() / name).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, errno, Operation::Write, path);
  // Cleanup for failures while `fd` is still open. Once `close` has been called it must not be
  // used, as it would close the descriptor a second time.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(error, err, Operation::Write, path);
  };
  // `mkostemp` creates the file as 0600; `fchmod` sets the requested mode exactly, without the
  // umask.
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  size_t written = 0;
  // A single `write` may take only part of the bytes, so the loop continues from the count
  // reached.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    written += static_cast<size_t>(n);
  }
  // The bytes reach the disk before the name points at them, and the new name reaches it after: a
  // power cut leaves the old file or the new one, never an empty or partial one.
  if (::fsync(fd) != 0) return abandon(errno);
  // Some file systems report a failed write only at `close`, so its result decides whether the
  // rename goes ahead.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(error, err, Operation::Write, path);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(error, err, Operation::Write, path);
  }
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  // Best effort: the new file is already in place, so a folder that cannot be opened or synced
  // does not turn the result into a failure.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool isAtomicWriteTemporary(std::string_view name) {
  // "." + the file's name + "." + six characters from mkostemp.
  if (name.size() < 1 + 1 + 1 + kTemporarySuffixLength || name.front() != '.') return false;
  // In ".a.AbC123", nine characters long and the shortest name accepted, this is 9 - 6 - 1 = 2,
  // the second dot.
  const auto dot = name.size() - kTemporarySuffixLength - 1;
  if (name[dot] != '.') return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Goes by name alone, so a temporary still being written looks like an abandoned one. Call it only
// while no one else writes below `directory`; `Container` does so under an exclusive lock.
std::size_t removeAtomicWriteTemporaries(const std::string& directory) {
  std::size_t removed = 0;
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // `is_regular_file` follows links, so symbolic links are ruled out separately.
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && isAtomicWriteTemporary(it->path().filename().string())) {
      found.push_back(it->path());
    }
  }
  // Deleting waits until the walk is over, so the directories do not change under the iterator. If
  // the walk stopped on an error, what it had found is still removed.
  for (const auto& path : found) {
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

bool createDirectory(const std::string& path, bool withIntermediates, Error* error) {
  if (!withIntermediates) {
    // In this mode an existing directory is an error (EEXIST), while with intermediates it counts
    // as success.
    if (::mkdir(path.c_str(), kDirectoryMode) != 0) return fail(error, errno, Operation::Write, path);
    return true;
  }
  bool isDirectory = false;
  if (exists(path, &isDirectory)) {
    return isDirectory ? true : fail(error, EEXIST, Operation::Write, path);
  }
  // Created one level at a time so that every directory made here is owner-only, whatever the umask.
  fs::path built;
  for (const auto& part : fs::path(path)) {
    built /= part;
    // EEXIST is expected for the levels already there: for "/a/b" the calls are "/", "/a" and
    // "/a/b". It also covers another process creating a level at the same moment.
    if (::mkdir(built.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return fail(error, errno, Operation::Write, path);
    }
  }
  // EEXIST is also the answer when a plain file has the name, so the final path is checked to be a
  // directory.
  if (!exists(path, &isDirectory) || !isDirectory) return fail(error, ENOTDIR, Operation::Write, path);
  return true;
}

bool moveItem(const std::string& from, const std::string& to, Error* error) {
  struct stat st {};
  // `lstat` looks at the link itself, so a dangling symbolic link can be moved too, and one at the
  // destination counts as occupying it.
  if (::lstat(from.c_str(), &st) != 0) return fail(error, errno, Operation::Write, from);
  // `rename` would silently replace an existing file, hence the refusal up front.
  if (::lstat(to.c_str(), &st) == 0) return fail(error, EEXIST, Operation::Write, to);
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // EXDEV means the paths are on different file systems; the item is then copied, links as links,
  // and the source is removed only after the copy succeeded.
  if (errno != EXDEV) return fail(error, errno, Operation::Write, from);
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return fail(error, ec.value(), Operation::Write, to);
  fs::remove_all(from, ec);
  return ec ? fail(error, ec.value(), Operation::Write, from) : true;
}

namespace {

void syncFolderOf(const fs::path& path) {
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Copies `from` into a hidden temporary beside `to` and renames it over `to`.
bool copyReplacing(const std::string& from, const std::string& to, Error* error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(error, errno, Operation::Read, from);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return fail(error, err, Operation::Read, from);
  }
  // A copy that cannot fit is not begun: it would fill the disk and be thrown away.
  const fs::path target(to);
  const auto room = availableCapacity(target.has_parent_path() ? target.parent_path().string() : std::string("."));
  // Unknown capacity does not stop the copy; a disk that fills up is then noticed by the writes.
  if (room && *room < static_cast<std::uint64_t>(st.st_size)) {
    ::close(in);
    return fail(error, ENOSPC, Operation::Write, to);
  }
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string temp = (target.parent_path() / name).string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(error, err, Operation::Write, to);
  }
  // Serves failures while both descriptors are open. `err` is captured by the call before the
  // `close` calls can change errno.
  auto abandon = [&](int err) {
    ::close(in);
    ::close(out);
    ::unlink(temp.c_str());
    return fail(error, err, Operation::Write, to);
  };
  // Gives the copy the source's permission bits in place of the 0600 from `mkostemp`.
  if (::fchmod(out, st.st_mode & 0777) != 0) return abandon(errno);
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    if (n == 0) break;
    ssize_t written = 0;
    while (written < n) {
      const ssize_t w = ::write(out, buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(errno);
      written += w;
    }
  }
  if (::fsync(out) != 0) return abandon(errno);
  ::close(in);
  // A failed `close` skips the rename, so a doubtful copy does not replace the target. `abandon`
  // no longer fits here because the descriptors are already closed.
  if (::close(out) != 0 || ::rename(temp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(error, err, Operation::Write, to);
  }
  // The source is unlinked last: an interruption before that leaves both files, not neither.
  syncFolderOf(target);
  ::unlink(from.c_str());
  return true;
}

}  // namespace

// Unlike `moveItem`, this overwrites an existing `to`. Only regular files are accepted, and any
// other kind is reported as EISDIR.
bool replaceItem(const std::string& from, const std::string& to, Error* error) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail(error, errno, Operation::Read, from);
  if (!S_ISREG(st.st_mode)) return fail(error, EISDIR, Operation::Write, from);
  // The bytes reach the disk before the name points at them.
  if (const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    const bool synced = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!synced) return fail(error, err, Operation::Write, to);
  }
  if (::rename(from.c_str(), to.c_str()) == 0) {
    syncFolderOf(fs::path(to));
    return true;
  }
  // Only a move between file systems falls back to copying; other failures would not be cured by
  // it.
  if (errno != EXDEV) return fail(error, errno, Operation::Write, to);
  return copyReplacing(from, to, error);
}

std::optional<std::uint64_t> availableCapacity(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  // Blocks open to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
  // 4096000. Widened first so the product is computed in 64 bits.
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

// Walks down the chain of underlying errors until it meets a Cocoa out-of-space code or a POSIX
// error. A POSIX error settles the answer, and a chain that ends without either gives false.
bool isOutOfSpaceError(const Error& error) {
  if (error.domain == NSCocoaErrorDomain && error.code == NSFileWriteOutOfSpaceError) return true;
  if (error.domain == NSPOSIXErrorDomain) return error.code == ENOSPC || error.code == EDQUOT;
  const Error* underlying = error.underlyingError();
  return underlying && isOutOfSpaceError(*underlying);
}

bool removeItem(const std::string& path, Error* error) {
  struct stat st {};
  // `remove_all` treats a missing path as success, so this check is what reports it. `lstat` also
  // lets a dangling link be removed.
  if (::lstat(path.c_str(), &st) != 0) return fail(error, errno, Operation::Write, path);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(error, ec.value(), Operation::Write, path);
  std::lock_guard lock(recordedMutex());
  // Otherwise a new file made later at this path would inherit the old exclusion.
  recordedExclusions().erase(path);
  return true;
}

std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    fail(error, ec.value(), Operation::Read, path);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with('.')) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes results repeatable, and `Bundle` takes the order
  // of its localizations from here.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Attributes> attributes(const std::string& path, Error* error) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    fail(error, errno, Operation::Read, path);
    return std::nullopt;
  }
  Attributes a;
  a.size = sx.stx_size;
  a.isDirectory = S_ISDIR(sx.stx_mode);
  a.permissions = sx.stx_mode & 0777;
  a.modificationDate = dateOf(sx.stx_mtime);
  // Not every file system records a creation time. The mask tells whether the field was filled; if
  // not, the modification date stands in.
  a.creationDate = (sx.stx_mask & STATX_BTIME) ? dateOf(sx.stx_btime) : a.modificationDate;
  return a;
}

bool setExcludedFromBackup(const std::string& path, bool excluded, Error* error) {
  if (!exists(path)) return fail(error, ENOENT, Operation::Write, path);
  int rc = excluded ? ::setxattr(path.c_str(), kExcludedFromBackupAttribute, "1", 1, 0)
                    : ::removexattr(path.c_str(), kExcludedFromBackupAttribute);
  // Two failures are tolerated: a file system without extended attributes (ENOTSUP), and removing
  // a mark that was not set (ENODATA).
  if (rc != 0 && !(errno == ENOTSUP || (!excluded && errno == ENODATA))) {
    return fail(error, errno, Operation::Write, path);
  }
  std::lock_guard lock(recordedMutex());
  // With `excluded` true, ENOTSUP is the only failure that gets this far, so the path is
  // remembered in memory. Otherwise any older record is dropped, as the attribute now tells the
  // truth or the mark is gone.
  if (excluded && rc != 0) {
    recordedExclusions().insert(path);
  } else {
    recordedExclusions().erase(path);
  }
  return true;
}

bool isExcludedFromBackup(const std::string& path) {
  // A zero size asks only whether the attribute is there; its value does not matter. The in-memory
  // set is the second place to look.
  if (::getxattr(path.c_str(), kExcludedFromBackupAttribute, nullptr, 0) >= 0) return true;
  std::lock_guard lock(recordedMutex());
  return recordedExclusions().contains(path);
}

}  // namespace platform::files
