// Makes the store file's log refuse writes, as a failing or full disk would, through SQLite's own file
// layer: a layer over the default one (registered as the default, so the data controller's store uses
// it) that passes everything through until armed, then fails the log's n-th write or sync and every one
// after it (EIO as SQLITE_IOERR, ENOSPC as SQLITE_FULL) until healed. Calls are counted from the arming,
// so a test can sweep n over every write of one step. Any thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace accounttest {

class StoreLogFaults {
 public:
  // The layer, registered once for the process.
  static StoreLogFaults& instance() {
    static StoreLogFaults faults;
    return faults;
  }

  // The log's `nth` write or sync from now on (1: the next one) fails with `error` (EIO or ENOSPC), and
  // so does each one after it.
  void failFrom(int nth, int error) {
    calls_ = 0;
    error_ = error;
    failFrom_ = nth;
  }
  void heal() { failFrom_ = 0; }
  // The log's writes and syncs since the arming.
  int calls() const { return calls_; }
  // Whether a call failed since the arming.
  bool hit() const { return failFrom_ != 0 && calls_ >= failFrom_; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
  };

  StoreLogFaults() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "account-store-faults";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }

  static StoreLogFaults& self() { return instance(); }
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  // Counts a call of the log and answers the failure it meets, if any.
  static int fault(sqlite3_file* file, int ioError) {
    auto& faults = self();
    if (!reinterpret_cast<File*>(file)->log) return SQLITE_OK;
    const int call = ++faults.calls_;
    const int from = faults.failFrom_;
    if (from == 0 || call < from) return SQLITE_OK;
    return faults.error_ == ENOSPC ? SQLITE_FULL : ioError;
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto& faults = self();
    auto* wrapped = reinterpret_cast<File*>(file);
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    wrapped->log = (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
    const int rc = faults.real_->xOpen(faults.real_, name, wrapped->real, flags, outFlags);
    if (rc != SQLITE_OK || !wrapped->real->pMethods) {
      wrapped->base.pMethods = nullptr;
      return rc;
    }
    static const sqlite3_io_methods methods = [&] {
      sqlite3_io_methods m = *wrapped->real->pMethods;
      m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
      m.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
        return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
      };
      m.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
        if (const int rc = fault(f, SQLITE_IOERR_WRITE); rc != SQLITE_OK) return rc;
        return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
      };
      m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); };
      m.xSync = [](sqlite3_file* f, int flags) {
        if (const int rc = fault(f, SQLITE_IOERR_FSYNC); rc != SQLITE_OK) return rc;
        return real(f)->pMethods->xSync(real(f), flags);
      };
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
    return SQLITE_OK;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<int> calls_{0};
  std::atomic<int> error_{EIO};
  std::atomic<int> failFrom_{0};
};

}  // namespace accounttest
