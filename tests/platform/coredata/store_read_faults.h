// Makes reads of a store file and its log fail as on a failing disk, through SQLite's own file layer: a
// layer over the default one (registered as the default, so every store of the process uses it) that
// passes everything through until armed, then fails the n-th read of the watched files from the arming
// (that one only, or that one and every one after) the way SQLite's file layer meets EIO: errno EIO and
// SQLITE_IOERR_CORRUPTFS, which SQLite itself would report as a damaged file. Calls are counted from the
// arming, so a test can sweep n over every read of one step. Any thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

namespace storetest {

class StoreReadFaults {
 public:
  // The layer, registered once for the process.
  static StoreReadFaults& instance() {
    static StoreReadFaults faults;
    return faults;
  }

  // Reads of files whose path begins with `path` (the store, its log) are counted and may fail, files
  // opened before included.
  void watch(const std::string& path) {
    std::lock_guard lock(mutex_);
    watched_ = path;
  }
  // From now on, the `nth` read (1: the next one) fails, and with `onward` every one after it too; 0
  // only counts.
  void failAt(int nth, bool onward) {
    calls_ = 0;
    failed_ = 0;
    onward_ = onward;
    failAt_ = nth;
  }
  void heal() { failAt_ = 0; }
  // Reads of the watched files since the arming.
  int calls() const { return calls_; }
  // Reads that failed since the arming.
  int failed() const { return failed_; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    const char* name;  // SQLite keeps it while the file is open
  };

  // Whether reads of the file count: a store file or its log under the watched path, as it is now.
  bool watched(const File& file) {
    std::lock_guard lock(mutex_);
    return file.name && !watched_.empty() && std::string_view(file.name).starts_with(watched_);
  }

  StoreReadFaults() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "store-read-faults";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }

  static StoreReadFaults& self() { return instance(); }
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    auto& faults = self();
    if (faults.watched(*reinterpret_cast<File*>(file))) {
      const int call = ++faults.calls_;
      const int at = faults.failAt_;
      if (at != 0 && (call == at || (faults.onward_ && call > at))) {
        ++faults.failed_;
        errno = EIO;
        return SQLITE_IOERR_CORRUPTFS;
      }
    }
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto& faults = self();
    auto* wrapped = reinterpret_cast<File*>(file);
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    wrapped->name = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0 ? name : nullptr;
    const int rc = faults.real_->xOpen(faults.real_, name, wrapped->real, flags, outFlags);
    if (!wrapped->real->pMethods) {
      wrapped->base.pMethods = nullptr;
      return rc;
    }
    static const sqlite3_io_methods methods = [&] {
      sqlite3_io_methods m = *wrapped->real->pMethods;
      m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
      m.xRead = &read;
      m.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
        return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
      };
      m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); };
      m.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
      m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); };
      m.xLock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); };
      m.xUnlock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); };
      m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return real(f)->pMethods->xCheckReservedLock(real(f), out);
      };
      m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
      };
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
      return m;
    }();
    wrapped->base.pMethods = &methods;
    return rc;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::mutex mutex_;
  std::string watched_;
  std::atomic<int> calls_{0};
  std::atomic<int> failed_{0};
  std::atomic<bool> onward_{false};
  std::atomic<int> failAt_{0};
};

}  // namespace storetest
