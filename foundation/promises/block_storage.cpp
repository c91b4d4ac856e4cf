#include "foundation/promises/block_storage.h"

#include <atomic>
#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace promises {
namespace {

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
// Each block is preceded by the address of its slab; blocks are at least pointer-aligned.
constexpr std::size_t kPrefixBytes = sizeof(SlabHeader*);
constexpr std::size_t kMinAlignment = alignof(SlabHeader*);

void drop(SlabHeader* slab, std::size_t references) noexcept {
  if (slab->count.fetch_sub(references, std::memory_order_acq_rel) == references) {
    slab->~SlabHeader();
    ::operator delete(static_cast<void*>(slab));
  }
}

SlabHeader* openSlab() { return new (::operator new(kSlabBytes)) SlabHeader; }

// Writes the prefix at `offset` and returns the block after it.
void* place(SlabHeader* slab, std::size_t offset) {
  char* at = reinterpret_cast<char*>(slab) + offset;
  *reinterpret_cast<SlabHeader**>(at) = slab;
  return at + kPrefixBytes;
}

constexpr std::size_t roundedUp(std::size_t bytes, std::size_t alignment) {
  return (bytes + alignment - 1) / alignment * alignment;
}

constexpr std::size_t rounded(std::size_t bytes) { return roundedUp(bytes, kMinAlignment); }

// Offset of the prefix of a block carved at `next` so that the block is aligned.
constexpr std::size_t prefixOffset(std::size_t next, std::size_t alignment) {
  return roundedUp(next + kPrefixBytes, alignment) - kPrefixBytes;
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

// Releases of blocks of one slab, counted here and handed to the slab in one atomic step when the
// thread releases a block of another slab or ends. Blocks are mostly released in the order they were
// carved, so a run of releases costs one atomic step per slab instead of one per block. A thread holds
// back at most one slab this way.
struct HeldReleases {
  SlabHeader* slab = nullptr;
  std::size_t count = 0;
  void flush() noexcept {
    if (slab != nullptr) drop(slab, count);
    slab = nullptr;
    count = 0;
  }
  ~HeldReleases();
};

thread_local HeldReleases held;
thread_local bool heldGone = false;

HeldReleases::~HeldReleases() {
  flush();
  heldGone = true;
}

}  // namespace

void* allocateBlock(std::size_t bytes, std::size_t alignment) {
  bytes = rounded(bytes);
  alignment = alignment < kMinAlignment ? kMinAlignment : alignment;
  if (bytes > kLargestBlock) return ::operator new(bytes);
  if (currentGone) {
    // The thread is exiting: a slab of one block, closed at once.
    SlabHeader* slab = openSlab();
    drop(slab, kOpenCount - 1);
    return place(slab, prefixOffset(kHeaderBytes, alignment));
  }
  CurrentSlab& own = current;
  std::size_t at = prefixOffset(own.next, alignment);
  if (own.slab == nullptr || at + kPrefixBytes + bytes > kSlabBytes) {
    own.close();
    own.slab = openSlab();
    own.next = kHeaderBytes;
    own.carved = 0;
    at = prefixOffset(own.next, alignment);
  }
  void* block = place(own.slab, at);
  own.next = at + kPrefixBytes + bytes;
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
  SlabHeader* const slab = *reinterpret_cast<SlabHeader**>(static_cast<char*>(block) - kPrefixBytes);
  if (heldGone) {
    drop(slab, 1);
    return;
  }
  HeldReleases& own = held;
  if (own.slab != slab) {
    own.flush();
    own.slab = slab;
  }
  ++own.count;
}

}  // namespace promises
