/*
 * Puts a SQLite file layer over the default one that forwards calls and steps in when a read
 * fails. readWatchVfs registers it on first use; for a file opened under that name, openFile opens
 * the real file in separate memory and installs kMethods, through which SQLite then reaches
 * readFile and closeFile. readFile counts a failure in a per-thread counter, and failedReads
 * returns that counter, so a caller compares its value before and after its work on one thread.
 */
#include "platform/coredata/src/read_watch.h"

#include <sqlite3.h>

namespace platform::coredata {
namespace {

constexpr const char* kName = "pelloran-read-watch";

// Only grows, so a caller needs two readings to tell its own failures. Per thread, because SQLite
// calls xRead on the thread that runs the statement, and another thread's failures must not show
// here.
thread_local std::uint64_t tFailedReads = 0;

// The file of the layer below, kept in memory of its own: that layer's size is known only at the open.
struct WatchedFile {
  // Must stay the first member: SQLite holds a pointer to it, and the casts in this layer turn
  // that back into the WatchedFile.
  sqlite3_file base;
  // Owned: allocated in openFile, freed in closeFile or when the open fails.
  sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<WatchedFile*>(file)->real; }
const sqlite3_io_methods* realMethods(sqlite3_file* file) { return real(file)->pMethods; }

// The layer below: the process's default now (never this layer, which is not registered as one).
sqlite3_vfs* below() { return sqlite3_vfs_find(nullptr); }

// The primary code sits in the low byte: SQLITE_IOERR_SHORT_READ is 522, and 522 & 0xff is 10,
// SQLITE_IOERR, so a short read needs its own exception.
int readFile(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  const int rc = realMethods(file)->xRead(real(file), buffer, amount, offset);
  // A read past the end answers zeros: no failure.
  if ((rc & 0xff) != SQLITE_IOERR || rc == SQLITE_IOERR_SHORT_READ) return rc;
  ++tFailedReads;
  // SQLite's file layer asks for EIO to be taken as damage; it is a read that failed.
  return rc == SQLITE_IOERR_CORRUPTFS ? SQLITE_IOERR_READ : rc;
}

// Frees the inner file whatever xClose answers, since SQLite does not close a file twice.
int closeFile(sqlite3_file* file) {
  sqlite3_file* inner = real(file);
  const int rc = inner->pMethods ? inner->pMethods->xClose(inner) : SQLITE_OK;
  sqlite3_free(inner);
  reinterpret_cast<WatchedFile*>(file)->real = nullptr;
  return rc;
}

// Version 3 lets SQLite call the shared-memory and mapping methods, though the layer below may be
// older. Those entries test iVersion before touching the pointer, because an older struct ends
// before that field.
const sqlite3_io_methods kMethods = {
    3,
    &closeFile,
    &readFile,
    [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
      return realMethods(f)->xWrite(real(f), buffer, amount, offset);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return realMethods(f)->xTruncate(real(f), size); },
    [](sqlite3_file* f, int flags) { return realMethods(f)->xSync(real(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return realMethods(f)->xFileSize(real(f), size); },
    [](sqlite3_file* f, int lock) { return realMethods(f)->xLock(real(f), lock); },
    [](sqlite3_file* f, int lock) { return realMethods(f)->xUnlock(real(f), lock); },
    [](sqlite3_file* f, int* out) { return realMethods(f)->xCheckReservedLock(real(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return realMethods(f)->xFileControl(real(f), op, arg); },
    [](sqlite3_file* f) { return realMethods(f)->xSectorSize(real(f)); },
    [](sqlite3_file* f) { return realMethods(f)->xDeviceCharacteristics(real(f)); },
    [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      if (realMethods(f)->iVersion < 2 || !realMethods(f)->xShmMap) return SQLITE_IOERR_SHMMAP;
      return realMethods(f)->xShmMap(real(f), page, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      if (realMethods(f)->iVersion < 2 || !realMethods(f)->xShmLock) return SQLITE_IOERR_SHMLOCK;
      return realMethods(f)->xShmLock(real(f), offset, n, flags);
    },
    [](sqlite3_file* f) {
      if (realMethods(f)->iVersion >= 2 && realMethods(f)->xShmBarrier) realMethods(f)->xShmBarrier(real(f));
    },
    [](sqlite3_file* f, int remove) {
      if (realMethods(f)->iVersion < 2 || !realMethods(f)->xShmUnmap) return SQLITE_OK;
      return realMethods(f)->xShmUnmap(real(f), remove);
    },
    [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
      // A null page with SQLITE_OK tells SQLite to read through xRead instead.
      if (realMethods(f)->iVersion < 3 || !realMethods(f)->xFetch) {
        *out = nullptr;
        return SQLITE_OK;
      }
      return realMethods(f)->xFetch(real(f), offset, amount, out);
    },
    [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
      if (realMethods(f)->iVersion < 3 || !realMethods(f)->xUnfetch) return SQLITE_OK;
      return realMethods(f)->xUnfetch(real(f), offset, page);
    },
};

int openFile(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* watched = reinterpret_cast<WatchedFile*>(file);
  // SQLite calls xClose after a failed open only when pMethods is set, so it stays null until
  // there is a real file to close.
  watched->base.pMethods = nullptr;
  sqlite3_vfs* inner = below();
  watched->real = static_cast<sqlite3_file*>(sqlite3_malloc(inner->szOsFile));
  if (!watched->real) return SQLITE_NOMEM;
  watched->real->pMethods = nullptr;
  const int rc = inner->xOpen(inner, name, watched->real, flags, outFlags);
  // No methods means nothing to close: the memory is freed here, and an OK without methods becomes
  // an error, or SQLite would take the file as open.
  if (!watched->real->pMethods) {
    sqlite3_free(watched->real);
    watched->real = nullptr;
    return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  }
  // Opened, or failed with a file to close: SQLite closes it through this layer either way.
  watched->base.pMethods = &kMethods;
  return rc;
}

sqlite3_vfs* layer() {
  static sqlite3_vfs* registered = [] {
    static sqlite3_vfs vfs{};
    sqlite3_vfs* inner = below();
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(WatchedFile));
    vfs.mxPathname = inner->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = &openFile;
    vfs.xDelete = [](sqlite3_vfs*, const char* name, int syncDir) { return below()->xDelete(below(), name, syncDir); };
    vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
      return below()->xAccess(below(), name, flags, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
      return below()->xFullPathname(below(), name, size, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return below()->xDlOpen(below(), name); };
    vfs.xDlError = [](sqlite3_vfs*, int size, char* out) { below()->xDlError(below(), size, out); };
    vfs.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) { return below()->xDlSym(below(), handle, symbol); };
    vfs.xDlClose = [](sqlite3_vfs*, void* handle) { below()->xDlClose(below(), handle); };
    vfs.xRandomness = [](sqlite3_vfs*, int size, char* out) { return below()->xRandomness(below(), size, out); };
    vfs.xSleep = [](sqlite3_vfs*, int micros) { return below()->xSleep(below(), micros); };
    vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return below()->xCurrentTime(below(), out); };
    vfs.xGetLastError = [](sqlite3_vfs*, int size, char* out) { return below()->xGetLastError(below(), size, out); };
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
      sqlite3_vfs* inner = below();
      if (inner->iVersion >= 2 && inner->xCurrentTimeInt64) return inner->xCurrentTimeInt64(inner, out);
      // An older layer gives only a day count: 2440587.5 days become 210866760000000 milliseconds.
      double days = 0;
      const int rc = inner->xCurrentTime(inner, &days);
      *out = static_cast<sqlite3_int64>(days * 86400000.0);
      return rc;
    };
    // The 0 keeps this layer from being made the default; otherwise below() would return it and
    // each forwarded call would recurse without end.
    sqlite3_vfs_register(&vfs, 0);
    return &vfs;
  }();
  return registered;
}

}  // namespace

const char* readWatchVfs() { return layer()->zName; }

std::uint64_t failedReads() { return tFailedReads; }

}  // namespace platform::coredata
