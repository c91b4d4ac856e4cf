/*
 * Carves one anonymous mapping into two guarded bump regions and hands out pieces of them. The
 * record describing both regions sits at the start of the read-only one, so a single mprotect
 * freezes that region's data and both cursors together. The order is create, allocate from any
 * thread, then protect; from then on every request goes to malloc. CRSAllocatorOwns tells which
 * source a pointer came from.
 */
#include "services/crash/capture/allocator.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "services/crash/capture/host.h"
#include "services/crash/capture/internal_log.h"

namespace crash {

// The 1 is added after the division, so a request that already fills whole pages gets one more:
// with 4096-byte pages, 5000 gives 8192, 8192 gives 12288 and 0 gives 4096.
std::size_t CRSAllocatorRegionSize(std::size_t request, std::size_t pageSize) {
  return (request / pageSize + 1) * pageSize;
}

// The mask works because the alignment is a power of two: 1 and 16 give 16, 17 gives 32, 0 stays
// 0.
std::size_t CRSAllocatorAlignedSize(std::size_t size) {
  return (size + kCRSAllocatorAlignment - 1) & ~(kCRSAllocatorAlignment - 1);
}

CRSAllocator* CRSAllocatorCreate(std::size_t writableSize, std::size_t readOnlySize) {
  return CRSAllocatorCreateWithPageSize(writableSize, readOnlySize, CRSHostGetPageSize());
}

CRSAllocator* CRSAllocatorCreateWithPageSize(std::size_t writableSize, std::size_t readOnlySize,
                                             std::size_t pageSize) {
  const std::size_t writable = CRSAllocatorRegionSize(CRSAllocatorAlignedSize(writableSize), pageSize);
  const std::size_t readOnly =
      CRSAllocatorRegionSize(CRSAllocatorAlignedSize(readOnlySize) + kCRSAllocatorRecordSize, pageSize);
  // With 4096-byte pages and two requests of 100 bytes, each region takes one page and the total
  // is 20480: writable at offset 4096, middle guard at 8192, read-only at 12288, last guard at
  // 16384.
  const std::size_t total = writable + readOnly + 3 * pageSize;
  void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (mapping == MAP_FAILED) {
    CRS_LOG_ERROR("ERROR [%s:%d] Mapping failed %s\n", std::strerror(errno));
    return nullptr;
  }
  char* base = static_cast<char*>(mapping);
  char* writableStart = base + pageSize;
  char* middleGuard = writableStart + writable;
  char* readOnlyStart = middleGuard + pageSize;
  char* lastGuard = readOnlyStart + readOnly;
  CRS_LOG_INFO("INFO  [%s:%d] Mapping: %p %p %p, total: %zu K\n", static_cast<void*>(base),
               static_cast<void*>(writableStart), static_cast<void*>(readOnlyStart), total / 1024);
  // mprotect needs page-aligned addresses, so pageSize must be the system page size or a multiple
  // of it. A failure at any guard unmaps the whole block.
  if (::mprotect(base, pageSize, PROT_NONE) != 0) {
    CRS_LOG_ERROR("ERROR [%s:%d] First guard protection failed %s\n", std::strerror(errno));
    ::munmap(mapping, total);
    return nullptr;
  }
  if (::mprotect(middleGuard, pageSize, PROT_NONE) != 0) {
    CRS_LOG_ERROR("ERROR [%s:%d] Middle guard protection failed %s\n", std::strerror(errno));
    ::munmap(mapping, total);
    return nullptr;
  }
  if (::mprotect(lastGuard, pageSize, PROT_NONE) != 0) {
    CRS_LOG_ERROR("ERROR [%s:%d] Last guard protection failed %s\n", std::strerror(errno));
    ::munmap(mapping, total);
    return nullptr;
  }
  // The allocator's record is the read-only region's first allocation.
  auto* allocator = new (readOnlyStart) CRSAllocator{};
  allocator->base = reinterpret_cast<std::uint64_t>(base);
  allocator->isProtected.store(false);
  allocator->writable.size = writable;
  allocator->writable.start = reinterpret_cast<std::uint64_t>(writableStart);
  allocator->writable.cursor.store(allocator->writable.start);
  allocator->readOnly.size = readOnly;
  allocator->readOnly.start = reinterpret_cast<std::uint64_t>(readOnlyStart);
  // Starts past the record, or the first read-only allocation would overwrite it.
  allocator->readOnly.cursor.store(allocator->readOnly.start + kCRSAllocatorRecordSize);
  CRS_LOG_DEBUG("DEBUG [%s:%d] Allocator successfully created %p", static_cast<void*>(allocator));
  return allocator;
}

void* CRSAllocatorSafeAllocateFromRegion(CRSAllocatorRegion* region, std::size_t size) {
  const std::uint64_t aligned = CRSAllocatorAlignedSize(size);
  std::uint64_t cursor = region->cursor.load();
  do {
    // A failed exchange reloads cursor, so the bound is checked again after other threads have
    // taken space. A request that exactly fills the region still fits; one that doesn't leaves the
    // cursor alone.
    if (cursor + aligned - region->start > region->size) {
      CRS_LOG_WARN("WARN  [%s:%d] Unable to allocate sufficient memory, falling back to malloc\n");
      void* memory = std::malloc(size);
      if (memory == nullptr) CRS_LOG_WARN("WARN  [%s:%d] Unable to malloc in CRSAllocatorSafeAllocateFromRegion\n");
      return memory;
    }
  } while (!region->cursor.compare_exchange_weak(cursor, cursor + aligned));
  return reinterpret_cast<void*>(cursor);
}

void* CRSAllocatorSafeAllocate(CRSAllocator* allocator, std::size_t size, int type) {
  const char* problem = nullptr;
  if (allocator == nullptr) {
    problem = "invalid";
    CRS_LOG_WARN("WARN  [%s:%d] Allocator invalid, falling back to malloc\n");
  } else if (allocator->isProtected.load()) {
    // Both cursors live in the protected record, so even a writable request must not reach the
    // exchange: it would fault.
    problem = "protected";
    CRS_LOG_WARN("WARN  [%s:%d] Allocator already protected, falling back to malloc\n");
  }
  if (problem != nullptr) {
    void* memory = std::malloc(size);
    if (memory == nullptr) CRS_LOG_WARN("WARN  [%s:%d] Unable to malloc in CRSAllocatorSafeAllocate\n");
    return memory;
  }
  switch (type) {
    case CRSAllocationTypeReadOnly:
      return CRSAllocatorSafeAllocateFromRegion(&allocator->readOnly, size);
    case CRSAllocationTypeWritable:
      return CRSAllocatorSafeAllocateFromRegion(&allocator->writable, size);
    default:
      return nullptr;
  }
}

bool CRSAllocatorProtect(CRSAllocator* allocator) {
  if (allocator == nullptr) {
    CRS_LOG_ERROR("ERROR [%s:%d] Invalid allocator");
    return false;
  }
  // Read first: once protected, the record itself is read-only.
  if (allocator->isProtected.load()) {
    CRS_LOG_WARN("WARN  [%s:%d] Write protection already enabled");
    return true;
  }
  // The flag lies in the pages about to become read-only; setting it after mprotect would fault.
  allocator->isProtected.store(true);
  return ::mprotect(reinterpret_cast<void*>(allocator->readOnly.start), allocator->readOnly.size, PROT_READ) == 0;
}

// Half-open ranges: guard pages and malloc fallbacks give false, while the record itself, at
// readOnly.start, gives true.
bool CRSAllocatorOwns(const CRSAllocator* allocator, const void* address) {
  if (allocator == nullptr) return false;
  const auto at = reinterpret_cast<std::uint64_t>(address);
  return (at >= allocator->writable.start && at < allocator->writable.start + allocator->writable.size) ||
         (at >= allocator->readOnly.start && at < allocator->readOnly.start + allocator->readOnly.size);
}

}  // namespace crash
