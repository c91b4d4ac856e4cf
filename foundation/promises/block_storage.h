// Storage for promise blocks (the promise and its reference counts, one allocation per promise).
//
// A then-step is made on one thread and released on another, once its callback has run on the queue.
// A general-purpose heap serves that with a lock and bin work on both sides. Here each thread carves
// blocks in order from a small slab of its own and never reuses a block; a slab goes back to the heap
// when its last block has been released, by whichever thread releases it. Making a block costs a
// pointer bump; a thread counts the blocks it releases from one slab and hands the count to the slab in
// one atomic step when it moves on to another slab or ends.
//
// Memory: a slab is kSlabBytes, so a block that lives long keeps at most that much, and a thread holds
// back the release of at most one slab until it releases a block of another one. Blocks larger than
// a quarter slab come from the heap as usual. Any thread may allocate and release; a thread that is
// exiting gets single-block slabs. Under AddressSanitizer a released block is poisoned, so a use after
// release is still reported.
#pragma once

#include <cstddef>
#include <new>

namespace promises {

inline constexpr std::size_t kSlabBytes = 16384;

// `alignment` at most alignof(std::max_align_t).
void* allocateBlock(std::size_t bytes, std::size_t alignment = alignof(std::max_align_t));
void releaseBlock(void* block, std::size_t bytes) noexcept;

// For std::allocate_shared: every rebound copy shares the same storage.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  static_assert(alignof(T) <= alignof(std::max_align_t));
  T* allocate(std::size_t count) { return static_cast<T*>(allocateBlock(count * sizeof(T), alignof(T))); }
  void deallocate(T* block, std::size_t count) noexcept { releaseBlock(block, count * sizeof(T)); }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace promises
