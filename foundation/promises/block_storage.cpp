#include "foundation/promises/block_storage.h"

#include <atomic>
#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace promises {
namespace {

constexpr std::size_t kBlockAlignment = alignof(std::max_align_t);
// The header has a cache line of its own: releases from other threads touch only it.
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kLargestBlock = kSlabBytes / 4;
// The count starts this high and the carving thread takes off what it did not carve when it is done
// with the slab, so carving needs no atomic operation and the count reaches zero only once every
// carved block is released and the slab closed.
constexpr std::size_t kOpenCount = std::numeric_limits<std::size_t>::max() / 2;

struct alignas(kHeaderBytes) SlabHeader {
  std::atomic<std::size_t> count{kOpenCount};
};
static_assert(sizeof(SlabHeader) == kHeaderBytes);
// Each block is preceded by the address of its slab.
constexpr std::size_t kPrefixBytes = kBlockAlignment;

void drop(SlabHeader* slab, std::size_t references) noexcept {
  if (slab->count.fetch_sub(references, std::memory_order_acq_rel) == references) {
    slab->~SlabHeader();
    ::operator delete(static_cast<void*>(slab));
  }
}

SlabHeader* openSlab() { return new (::operator new(kSlabBytes)) SlabHeader; }

void* place(SlabHeader* slab, std::size_t offset) {
  char* at = reinterpret_cast<char*>(slab) + offset;
  *reinterpret_cast<SlabHeader**>(at) = slab;
  return at + kPrefixBytes;
}

constexpr std::size_t rounded(std::size_t bytes) {
  return (bytes + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
}

// The slab the calling thread carves from.
struct CurrentSlab {
  SlabHeader* slab = nullptr;
  std::size_t next = 0;     // offset of the next block
  std::size_t carved = 0;
  void close() noexcept {
    if (slab != nullptr) drop(slab, kOpenCount - carved);
    slab = nullptr;
  }
  ~CurrentSlab();
};

thread_local CurrentSlab current;
thread_local bool currentGone = false;  // trivially destroyed, so readable after `current` has gone

CurrentSlab::~CurrentSlab() {
  close();
  currentGone = true;
}

}  // namespace

void* allocateBlock(std::size_t bytes) {
  bytes = rounded(bytes);
  if (bytes > kLargestBlock) return ::operator new(bytes);
  if (currentGone) {
    // The thread is exiting: a slab of one block, closed at once.
    SlabHeader* slab = openSlab();
    drop(slab, kOpenCount - 1);
    return place(slab, kHeaderBytes);
  }
  CurrentSlab& own = current;
  if (own.slab == nullptr || own.next + kPrefixBytes + bytes > kSlabBytes) {
    own.close();
    own.slab = openSlab();
    own.next = kHeaderBytes;
    own.carved = 0;
  }
  void* block = place(own.slab, own.next);
  own.next += kPrefixBytes + bytes;
  // Blocks of one size follow each other: fetching the next one now lets its writes, and the atomic
  // steps that wait for them, find it in the cache.
  if (own.next + kPrefixBytes + bytes <= kSlabBytes) {
    const char* following = reinterpret_cast<const char*>(own.slab) + own.next;
    for (std::size_t offset = 0; offset < kPrefixBytes + bytes; offset += kCacheLine) {
      __builtin_prefetch(following + offset, 1);
    }
  }
  ++own.carved;
  return block;
}

void releaseBlock(void* block, std::size_t bytes) noexcept {
  bytes = rounded(bytes);
  if (bytes > kLargestBlock) {
    ::operator delete(block);
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(block, bytes);
#endif
  drop(*reinterpret_cast<SlabHeader**>(static_cast<char*>(block) - kPrefixBytes), 1);
}

}  // namespace promises
