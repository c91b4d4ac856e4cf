// The process's replacement of the global allocation functions, so a run's meter sees every block its
// thread makes through `new`, whoever asks for it. Every form is replaced here, together: each takes its
// block from `malloc` (or `posix_memalign`) and gives it back with `free`, so any `new` pairs with any
// `delete`, and a second replacement linked into the same program is a duplicate-symbol error rather
// than a silent mix of two allocators. The hooks allocate nothing and touch only a constant-initialised
// thread-local pointer (no initialisation on first use that could call back into them).
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "analytics/script/value.h"

namespace analytics {
namespace {
// The meter of the run state installed on this thread, or null outside runs.
constinit thread_local MSRPAllocationMeter* activeMeter __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

MSRPAllocationMeter* MSRPInstallAllocationMeter(MSRPAllocationMeter* meter) noexcept {
  MSRPAllocationMeter* previous = activeMeter;
  activeMeter = meter;
  return previous;
}

}  // namespace analytics

namespace {

// Sizes are the allocator's own, so what a free subtracts is exactly what the allocation added.
inline void metered(void* p) noexcept {
  if (analytics::MSRPAllocationMeter* meter = analytics::activeMeter) {
    meter->allocated += static_cast<std::int64_t>(malloc_usable_size(p));
  }
}

inline void release(void* p) noexcept {
  if (!p) return;
  if (analytics::MSRPAllocationMeter* meter = analytics::activeMeter) {
    meter->freed += static_cast<std::int64_t>(malloc_usable_size(p));
  }
  std::free(p);
}

void* tryAllocate(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p) metered(p);
  return p;
}

// The throwing forms: the new-handler gets its chances, then bad_alloc.
void* allocate(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* p = tryAllocate(size, alignment)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* allocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return allocate(size, kPlain); }
void* operator new[](std::size_t size) { return allocate(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, static_cast<std::size_t>(alignment));
}

// Kept out of line: inlined into a caller, GCC takes the free() for a mismatch with the new above.
__attribute__((noinline)) void operator delete(void* p) noexcept { release(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { release(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { release(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { release(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
__attribute__((noinline)) void operator delete(void* p, std::align_val_t) noexcept { release(p); }
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
__attribute__((noinline)) void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
