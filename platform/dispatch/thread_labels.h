// Which queue each thread is running a block of, readable without locks from a signal handler (the
// crash reporter records it per thread).
//
// The table is fixed (1024 threads); a thread claims a slot the first time it runs a block and frees it
// when it exits. Writers are the owning thread only; readers copy under a sequence count and retry a
// bounded number of times, so a reader never blocks. Beyond 1024 threads labels are not recorded.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

class DispatchThreadLabels {
 public:
  static constexpr int kSlots = 1024;
  static constexpr std::size_t kLabelBytes = 128;

  // The label of the block `tid` is running, truncated to `capacity` - 1 bytes and terminated; an empty
  // string (and false) when it runs none or is not in the table. Async-signal-safe.
  static bool lookup(pid_t tid, char* out, std::size_t capacity);
  // The calling thread now runs a block of the queue labelled `label` (null: none).
  static void publish(const char* label);
};

}  // namespace platform
