// Makes reads of a store file and its log fail as on a failing disk, through SQLite's own file layer
// (sqlite_file_shim.h): it passes everything through until armed, then fails the n-th read of the watched
// files from the arming (that one only, or that one and every one after) the way SQLite's file layer
// meets EIO: errno EIO and SQLITE_IOERR_CORRUPTFS, which SQLite itself would report as a damaged file.
// Calls are counted from the arming, so a test can sweep n over every read of one step. Any thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/support/sqlite_file_shim.h"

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
  using Shim = testsupport::SQLiteFileShim;

  StoreReadFaults() : shim_("store-read-faults", &read, nullptr, nullptr) {}

  // Whether reads of the file count: a store file or its log under the watched path, as it is now.
  bool watched(const Shim::File& file) {
    if (!file.name || (file.flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) == 0) return false;
    std::lock_guard lock(mutex_);
    return !watched_.empty() && std::string_view(file.name).starts_with(watched_);
  }

  static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    auto& faults = instance();
    if (faults.watched(Shim::file(file))) {
      const int call = ++faults.calls_;
      const int at = faults.failAt_;
      if (at != 0 && (call == at || (faults.onward_ && call > at))) {
        ++faults.failed_;
        errno = EIO;
        return SQLITE_IOERR_CORRUPTFS;
      }
    }
    return Shim::real(file)->pMethods->xRead(Shim::real(file), buffer, amount, offset);
  }

  Shim shim_;
  std::mutex mutex_;
  std::string watched_;
  std::atomic<int> calls_{0};
  std::atomic<int> failed_{0};
  std::atomic<bool> onward_{false};
  std::atomic<int> failAt_{0};
};

}  // namespace storetest
