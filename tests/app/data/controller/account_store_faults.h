// Makes the store file's log refuse writes, as a failing or full disk would, through SQLite's own file
// layer (tests/support/sqlite_file_shim.h): it passes everything through until armed, then fails the
// log's n-th write or sync and every one after it (EIO as SQLITE_IOERR, ENOSPC as SQLITE_FULL) until
// healed. Calls are counted from the arming, so a test can sweep n over every write of one step. Any
// thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cerrno>

#include "tests/support/sqlite_file_shim.h"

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
  using Shim = testsupport::SQLiteFileShim;

  StoreLogFaults()
      : shim_(
            "account-store-faults",
            nullptr,
            [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
              if (const int rc = fault(f, SQLITE_IOERR_WRITE); rc != SQLITE_OK) return rc;
              return Shim::real(f)->pMethods->xWrite(Shim::real(f), buffer, amount, offset);
            },
            [](sqlite3_file* f, int flags) {
              if (const int rc = fault(f, SQLITE_IOERR_FSYNC); rc != SQLITE_OK) return rc;
              return Shim::real(f)->pMethods->xSync(Shim::real(f), flags);
            }) {}

  // Counts a call of the log and answers the failure it meets, if any.
  static int fault(sqlite3_file* file, int ioError) {
    auto& faults = instance();
    if ((Shim::file(file).flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) == 0) return SQLITE_OK;
    const int call = ++faults.calls_;
    const int from = faults.failFrom_;
    if (from == 0 || call < from) return SQLITE_OK;
    return faults.error_ == ENOSPC ? SQLITE_FULL : ioError;
  }

  Shim shim_;
  std::atomic<int> calls_{0};
  std::atomic<int> error_{EIO};
  std::atomic<int> failFrom_{0};
};

}  // namespace accounttest
