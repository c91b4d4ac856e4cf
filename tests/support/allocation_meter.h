// Test helper: the bytes the process really has allocated, whoever asked (new, malloc, the C libraries),
// and the most it held since a reset. In sanitizer builds this counts every block through the
// sanitizer runtime's allocation hooks (its sizes are the sizes asked for); elsewhere only the bytes in
// use are known (from the C library's statistics) and the peak is not: `peakAvailable()` says which.
// The counts cover all threads; measure where the test's own thread is the one allocating.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PL_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PL_ALLOCATION_HOOKS 1
#endif
#endif

#ifdef PL_ALLOCATION_HOOKS
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtime's allocator interface (GCC ships the runtime without this header).
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif
#endif

namespace testsupport {

class AllocationMeter {
 public:
  static bool peakAvailable() {
#ifdef PL_ALLOCATION_HOOKS
    return hooks();
#else
    return false;
#endif
  }

  // The bytes allocated now.
  static std::int64_t live() {
#ifdef PL_ALLOCATION_HOOKS
    if (hooks()) return liveBytes().load(std::memory_order_relaxed);
#endif
    return static_cast<std::int64_t>(mallinfo2().uordblks);
  }

  // The peak starts again from what is allocated now.
  static void resetPeak() { peakBytes().store(live(), std::memory_order_relaxed); }
  // The most allocated at once since `resetPeak` (with hooks only).
  static std::int64_t peak() { return peakBytes().load(std::memory_order_relaxed); }

 private:
  static std::atomic<std::int64_t>& liveBytes() {
    static std::atomic<std::int64_t> bytes{0};
    return bytes;
  }
  static std::atomic<std::int64_t>& peakBytes() {
    static std::atomic<std::int64_t> bytes{0};
    return bytes;
  }
#ifdef PL_ALLOCATION_HOOKS
  static void onMalloc(const volatile void*, std::size_t size) {
    const std::int64_t now = liveBytes().fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
                             static_cast<std::int64_t>(size);
    std::int64_t seen = peakBytes().load(std::memory_order_relaxed);
    while (now > seen && !peakBytes().compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  static void onFree(const volatile void* p) {
    // Called while the block is still allocated, so its size is still known.
    if (p && __sanitizer_get_ownership(p)) {
      liveBytes().fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
    }
  }
  // Installed once, when the program starts (below): blocks allocated before then are not counted,
  // which the tests' differences do not mind.
  static bool hooks() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    return installed;
  }

 public:
  static bool install() { return hooks(); }
#else

 public:
  static bool install() { return false; }
#endif
};

inline const bool kAllocationMeterInstalled = AllocationMeter::install();

}  // namespace testsupport
