// The crash-safe allocator: one anonymous mapping laid out as guard page, writable region, guard page,
// read-only region, guard page. Both regions are bump allocators whose cursor advances by a lock-free
// compare-and-swap, so set-up blocks on several threads may allocate at once. After set-up the
// read-only region is write-protected (`CRSAllocatorProtect`), so a wild write from a crashing
// application cannot damage the crash reporter's paths and saved handlers; the guard pages catch runs
// off either end. Nothing is ever freed: the mapping lives as long as the process.
//
// Every allocation is rounded up to 16 bytes, so structures placed here are properly aligned; region
// requests are rounded to whole pages with one page more than needed. When a region is full, or the
// allocator is missing or already protected, memory comes from malloc (with a warning in the internal
// log): set-up code must never fail for want of space. Not for use on the crash path (it may malloc).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace crash {

inline constexpr std::size_t kCRSAllocatorAlignment = 16;
// The allocator's own record, the first allocation of the read-only region.
inline constexpr std::size_t kCRSAllocatorRecordSize = 64;

enum CRSAllocationType : int { CRSAllocationTypeReadOnly = 0, CRSAllocationTypeWritable = 1 };

struct CRSAllocatorRegion {
  std::uint64_t size;
  std::uint64_t start;
  std::atomic<std::uint64_t> cursor;
};

struct CRSAllocator {
  std::uint64_t base;
  std::atomic<bool> isProtected;
  CRSAllocatorRegion writable;
  CRSAllocatorRegion readOnly;
};
static_assert(sizeof(CRSAllocator) <= kCRSAllocatorRecordSize);

// Size of a region for `request` bytes: (request / page + 1) * page.
std::size_t CRSAllocatorRegionSize(std::size_t request, std::size_t pageSize);
// `size` rounded up to kCRSAllocatorAlignment.
std::size_t CRSAllocatorAlignedSize(std::size_t size);

// Maps and guards the regions; null when mapping or a guard fails. Page size from CRSHostGetPageSize.
[[nodiscard]] CRSAllocator* CRSAllocatorCreate(std::size_t writableSize, std::size_t readOnlySize);
// Same with an explicit page size (tests).
[[nodiscard]] CRSAllocator* CRSAllocatorCreateWithPageSize(std::size_t writableSize, std::size_t readOnlySize,
                                                          std::size_t pageSize);
// Memory of `size` bytes from the region of `type` (any other type yields null); falls back to malloc.
[[nodiscard]] void* CRSAllocatorSafeAllocate(CRSAllocator* allocator, std::size_t size, int type);
// The region step: null only when the malloc fallback fails.
[[nodiscard]] void* CRSAllocatorSafeAllocateFromRegion(CRSAllocatorRegion* region, std::size_t size);
// Write-protects the read-only region; true when it is (or already was) protected.
[[nodiscard]] bool CRSAllocatorProtect(CRSAllocator* allocator);
// Whether `address` lies in the allocator's mapping (tests and the fallback check).
bool CRSAllocatorOwns(const CRSAllocator* allocator, const void* address);

}  // namespace crash
