/*
 * Tests an allocator that hands out memory from a writable and a read-only region separated by
 * guard pages, and falls back to the heap when it can't serve a request. The cases go from the
 * size arithmetic over layout and allocation to protection, threads and real faults.
 * CRSAllocatorOwns tells the two sources apart: heap memory has to be freed by the caller, region
 * memory must not be.
 */
#include "services/crash/capture/allocator.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "services/crash/capture/host.h"
#include "tests/services/crash/capture/helper_child.h"

namespace {

using namespace crash;

TEST(CRSAllocatorTest, RegionSizesRoundToPagesWithOneSpare) {
  struct Case {
    // The expected size is the number of whole pages in the request plus one. 4095 holds no whole
    // page and gives 4096; 4096 holds one and gives 8192, so even an exact fit has room to spare.
    std::size_t request, page, expected;
  } cases[] = {
      {0, 4096, 4096},      {1, 4096, 4096},      {4095, 4096, 4096},   {4096, 4096, 8192},
      {4097, 4096, 8192},   {8192, 4096, 12288},  {100, 16384, 16384},  {16384, 16384, 32768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CRSAllocatorRegionSize(c.request, c.page), c.expected) << c.request << " on " << c.page;
  }
  // Sizes round up to a multiple of 16: 17 becomes 32 and 100 becomes 112, while 0 stays 0.
  struct Align {
    std::size_t size, expected;
  } aligned[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {64, 64}, {100, 112}};
  for (const Align& a : aligned) EXPECT_EQ(CRSAllocatorAlignedSize(a.size), a.expected) << a.size;
}

TEST(CRSAllocatorTest, LayoutHasGuardsAndRegionsInOrderAndTheRecordFirst) {
  const std::size_t page = CRSHostGetPageSize();
  // A read-only request that is a whole number of pages, less the record, still gets a spare page.
  CRSAllocator* allocator = CRSAllocatorCreate(page, page - kCRSAllocatorRecordSize);
  ASSERT_NE(allocator, nullptr);
  // Counted from the base there is one guard page, two writable pages and another guard page, so
  // the read-only region starts four pages in.
  EXPECT_EQ(allocator->writable.start, allocator->base + page);
  EXPECT_EQ(allocator->writable.size, 2 * page);
  EXPECT_EQ(allocator->readOnly.start, allocator->writable.start + allocator->writable.size + page);
  EXPECT_EQ(allocator->readOnly.size, 2 * page);
  // The allocator's own record is the first thing in the read-only region. The cursor starts
  // behind it, or the first read-only allocation would overwrite the allocator itself.
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(allocator), allocator->readOnly.start);
  EXPECT_EQ(allocator->readOnly.cursor.load(), allocator->readOnly.start + kCRSAllocatorRecordSize);
  EXPECT_FALSE(allocator->isProtected.load());
}

TEST(CRSAllocatorTest, AllocationsAreAlignedAndContiguousUntilTheRegionIsFull) {
  const std::size_t page = CRSHostGetPageSize();
  CRSAllocator* allocator = CRSAllocatorCreate(100, 0);
  ASSERT_NE(allocator, nullptr);
  std::uint64_t previous = 0;
  // Rounded to 16 bytes these take 16, 16, 16, 32 and 48, together 128. That is more than the 100
  // requested but well within the page the region was rounded to.
  for (std::size_t size : {1u, 3u, 16u, 17u, 40u}) {
    void* memory = CRSAllocatorSafeAllocate(allocator, size, CRSAllocationTypeWritable);
    ASSERT_NE(memory, nullptr);
    const auto at = reinterpret_cast<std::uint64_t>(memory);
    EXPECT_EQ(at % kCRSAllocatorAlignment, 0u) << size;
    EXPECT_TRUE(CRSAllocatorOwns(allocator, memory));
    if (previous != 0) {
      EXPECT_GT(at, previous);
    }
    previous = at;
  }
  // More than is left falls back to the heap.
  void* heap = CRSAllocatorSafeAllocate(allocator, page, CRSAllocationTypeWritable);
  ASSERT_NE(heap, nullptr);
  EXPECT_FALSE(CRSAllocatorOwns(allocator, heap));
  std::free(heap);
  // An unknown type yields nothing.
  EXPECT_EQ(CRSAllocatorSafeAllocate(allocator, 8, 2), nullptr);
}

TEST(CRSAllocatorTest, NullOrProtectedAllocatorFallsBackToTheHeap) {
  void* heap = CRSAllocatorSafeAllocate(nullptr, 32, CRSAllocationTypeReadOnly);
  ASSERT_NE(heap, nullptr);
  std::free(heap);

  CRSAllocator* allocator = CRSAllocatorCreate(100, 100);
  ASSERT_NE(allocator, nullptr);
  void* before = CRSAllocatorSafeAllocate(allocator, 32, CRSAllocationTypeReadOnly);
  EXPECT_TRUE(CRSAllocatorOwns(allocator, before));
  ASSERT_TRUE(CRSAllocatorProtect(allocator));
  EXPECT_TRUE(allocator->isProtected.load());
  EXPECT_TRUE(CRSAllocatorProtect(allocator));  // already protected: still true
  // Even a writable request goes to the heap now. The allocator's record lies in the protected
  // region, so its state can't be changed any more to hand out further memory.
  void* after = CRSAllocatorSafeAllocate(allocator, 32, CRSAllocationTypeWritable);
  ASSERT_NE(after, nullptr);
  EXPECT_FALSE(CRSAllocatorOwns(allocator, after));
  std::free(after);
  EXPECT_FALSE(CRSAllocatorProtect(nullptr));
}

TEST(CRSAllocatorTest, ConcurrentAllocationsNeverOverlap) {
  CRSAllocator* allocator = CRSAllocatorCreate(64 * 1024, 0);
  ASSERT_NE(allocator, nullptr);
  // 4 threads times 200 blocks of 48 bytes is 38400, which fits in the 64 KiB region, so no block
  // should come from the heap and the ownership check can cover them all. Each thread fills its
  // own list and needs no lock.
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::uint64_t> addresses[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        addresses[t].push_back(reinterpret_cast<std::uint64_t>(
            CRSAllocatorSafeAllocate(allocator, 48, CRSAllocationTypeWritable)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (auto& list : addresses) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  // After sorting, neighbours must be at least one block apart. Two threads given the same block
  // would show up as a difference of 0.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i] - all[i - 1], 48u);
  for (std::uint64_t at : all) EXPECT_TRUE(CRSAllocatorOwns(allocator, reinterpret_cast<void*>(at)));
}

TEST(CRSAllocatorTest, GuardPagesAndTheProtectedRegionFaultInAChild) {
  for (const char* which : {"first", "middle", "last"}) {
    crash_test::ChildResult child = crash_test::runHelper(CRASH_CAPTURE_HELPER, {"guard-page", which});
    ASSERT_TRUE(child.started) << child.output;
    // The child prints this just before the write under test. Seeing it and nothing more shows
    // that the setup succeeded and that the write did not return. A child process is needed
    // because the fault ends it.
    EXPECT_EQ(child.output, "writing\n") << which;
    EXPECT_TRUE(child.signaled(SIGSEGV)) << which << " status " << child.status;
  }
  crash_test::ChildResult child = crash_test::runHelper(CRASH_CAPTURE_HELPER, {"read-only-after-protect"});
  ASSERT_TRUE(child.started) << child.output;
  EXPECT_EQ(child.output, "writing\n");
  EXPECT_TRUE(child.signaled(SIGSEGV)) << child.status;
}

}  // namespace
