// A layer over SQLite's default file layer, for tests that make a store's file calls fail as a failing
// disk would: registered as the default (so every store of the process opens through it), it opens each
// file through the layer that was the default before it and passes every call there, except the read,
// write and sync a test gives it, which decide for themselves whether to go on through `real`. Two such
// layers stack. A layer is made once and lives for the process; any thread.
#pragma once

#include <sqlite3.h>

#include <mutex>

namespace testsupport {

class SQLiteFileShim {
 public:
  // A file opened through the layer; SQLite keeps `name` while the file is open.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    const char* name;
    int flags;  // the open's SQLITE_OPEN_* flags: which kind of file it is
  };
  using Read = int (*)(sqlite3_file*, void*, int, sqlite3_int64);
  using Write = int (*)(sqlite3_file*, const void*, int, sqlite3_int64);
  using Sync = int (*)(sqlite3_file*, int);

  // Registers the layer `name` as the default; a call left null passes through.
  SQLiteFileShim(const char* name, Read read, Write write, Sync sync) : read_(read), write_(write), sync_(sync) {
    below_ = sqlite3_vfs_find(nullptr);
    vfs_ = *below_;
    vfs_.zName = name;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + below_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  SQLiteFileShim(const SQLiteFileShim&) = delete;
  SQLiteFileShim& operator=(const SQLiteFileShim&) = delete;

  static const File& file(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
  // The file as the layer below opened it, for a call to go on through.
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

 private:
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto& shim = *static_cast<SQLiteFileShim*>(vfs->pAppData);
    auto* wrapped = reinterpret_cast<File*>(f);
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    wrapped->name = name;
    wrapped->flags = flags;
    const int rc = shim.below_->xOpen(shim.below_, name, wrapped->real, flags, outFlags);
    if (!wrapped->real->pMethods) {
      wrapped->base.pMethods = nullptr;
      return rc;
    }
    // The table copies the version of the layer below's methods, known at its first open.
    std::call_once(shim.made_, [&] { shim.methods_ = passing(*wrapped->real->pMethods, shim); });
    wrapped->base.pMethods = &shim.methods_;
    return rc;
  }

  static sqlite3_io_methods passing(const sqlite3_io_methods& below, const SQLiteFileShim& shim) {
    sqlite3_io_methods m = below;
    m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    m.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
    };
    m.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); };
    m.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); };
    m.xLock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); };
    m.xUnlock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); };
    m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
      return real(f)->pMethods->xFetch(real(f), offset, amount, out);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
      return real(f)->pMethods->xUnfetch(real(f), offset, page);
    };
    if (shim.read_) m.xRead = shim.read_;
    if (shim.write_) m.xWrite = shim.write_;
    if (shim.sync_) m.xSync = shim.sync_;
    return m;
  }

  Read read_;
  Write write_;
  Sync sync_;
  sqlite3_vfs* below_ = nullptr;
  sqlite3_vfs vfs_{};
  std::once_flag made_;
  sqlite3_io_methods methods_{};
};

}  // namespace testsupport
