// How a run's meter sees every block its thread makes, whoever asks for it.
//
// In builds with a sanitizer, the sanitizer's allocator reports every block made and freed (malloc and
// new alike) to hooks installed here, with the size asked for; the sanitizer keeps its own `new` and
// `delete`, so its checks of their pairing stay on in every program that links this library.
//
// Elsewhere this file replaces the global allocation functions, every form together: each takes its
// block from `malloc` (or `posix_memalign`) and gives it back with `free`, so any `new` pairs with any
// `delete`, and a second replacement linked into the same program is a duplicate-symbol error rather
// than a silent mix of two allocators.
//
// Either way the hooks allocate nothing and touch only a constant-initialised thread-local pointer (no
// initialisation on first use that could call back into them).
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "analytics/script/value.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PL_MSRP_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PL_MSRP_SANITIZER_HOOKS 1
#endif
#endif

#ifdef PL_MSRP_SANITIZER_HOOKS
// The sanitizer runtime's allocator interface (GCC ships the runtime without its header).
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace analytics {
namespace {
// The meter of the run state installed on this thread, or null outside runs.
constinit thread_local MSRPAllocationMeter* activeMeter __attribute__((tls_model("initial-exec"))) = nullptr;

#ifdef PL_MSRP_SANITIZER_HOOKS
void onMalloc(const volatile void*, std::size_t size) {
  if (MSRPAllocationMeter* meter = activeMeter) meter->allocated += static_cast<std::int64_t>(size);
}
// Called while the block is still the allocator's, so its size is known.
void onFree(const volatile void* p) {
  MSRPAllocationMeter* meter = activeMeter;
  if (meter && p && __sanitizer_get_ownership(p)) {
    meter->freed += static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
  }
}
#endif
}  // namespace

MSRPAllocationMeter* MSRPInstallAllocationMeter(MSRPAllocationMeter* meter) noexcept {
#ifdef PL_MSRP_SANITIZER_HOOKS
  // Once, before the first meter counts anything.
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  (void)hooked;
#endif
  MSRPAllocationMeter* previous = activeMeter;
  activeMeter = meter;
  return previous;
}

bool MSRPAllocationRefused() noexcept {
  MSRPAllocationMeter* meter = activeMeter;
  if (!meter || meter->refuseAfter <= 0) return false;
  if (--meter->refuseAfter > 0) return false;
  ++meter->refused;
  return true;
}

}  // namespace analytics

#ifndef PL_MSRP_SANITIZER_HOOKS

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
  if (analytics::MSRPAllocationRefused()) return nullptr;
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

#endif  // PL_MSRP_SANITIZER_HOOKS
