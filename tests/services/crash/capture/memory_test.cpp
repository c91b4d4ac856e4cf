/*
 * Runs the copy from task memory against a two-page mapping whose second page is inaccessible,
 * once through each copy path, and then walks hand-built frame records that end, turn back or
 * cannot be read. Both tests work on real memory of the test process, so a bad address has to show
 * up as a false result or a short frame count, not as a fault.
 */
#include "services/crash/capture/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "services/crash/capture/host_unwind.h"

namespace {

using namespace crash;

TEST(CRSMemoryTest, CopiesReadableMemoryAndRefusesTheRestThroughBothPaths) {
  CRSMemoryInit();
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* mapping = static_cast<char*>(::mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mapping, MAP_FAILED);
  std::memset(mapping, 'a', static_cast<std::size_t>(page));
  ASSERT_EQ(::mprotect(mapping + page, static_cast<std::size_t>(page), PROT_NONE), 0);
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "process_vm_readv");
    CRSMemoryForcePipeForTesting(pipe);
    char out[64] = {};
    EXPECT_TRUE(CRSCopyFromTaskMemory(mapping + 10, out, sizeof(out)));
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[63], 'a');
    EXPECT_FALSE(CRSCopyFromTaskMemory(mapping + page, out, 8));            // no access
    // Four of the eight bytes are readable here, and a partial copy still counts as a failure.
    EXPECT_FALSE(CRSCopyFromTaskMemory(mapping + page - 4, out, 8));        // runs into it
    EXPECT_FALSE(CRSCopyFromTaskMemory(reinterpret_cast<void*>(16), out, 1));  // below 4096
    std::vector<char> big(static_cast<std::size_t>(page));
    EXPECT_TRUE(CRSCopyFromTaskMemory(mapping, big.data(), big.size()));  // larger than one pipe chunk
    const char* found = nullptr;
    // Ends the string that starts at offset 5 after 15 characters, well inside the limit of 128.
    mapping[20] = 0;
    EXPECT_TRUE(CRSCopyStringFromTaskMemory(mapping + 5, &found, 128));
    // The result points at the original bytes, not at a copy.
    EXPECT_EQ(found, mapping + 5);
    EXPECT_FALSE(CRSCopyStringFromTaskMemory(mapping + page - 2, &found, 128));  // unterminated into the hole
  }
  // The chosen path outlives the test, so it is put back for later ones.
  CRSMemoryForcePipeForTesting(false);
  ::munmap(mapping, static_cast<std::size_t>(2 * page));
}

TEST(CRSMemoryTest, TheFramePointerChainStopsAtBrokenOrUnreadableFrames) {
  // Frame records in real memory: {next frame, return address}, frames growing upwards.
  alignas(16) std::uint64_t stack[8] = {};
  // A record takes two slots, so at(2) is the address of the record after the first.
  const auto at = [&](int i) { return reinterpret_cast<std::uint64_t>(&stack[i]); };
  stack[0] = at(2);
  stack[1] = 0x401000;
  stack[2] = at(4);
  stack[3] = 0x402000;
  stack[4] = 0;  // the outermost frame
  stack[5] = 0x403000;
  std::uint64_t pcs[8];
  EXPECT_EQ(CRSHostUnwindFramePointers(at(0), pcs, 0, 8), 3u);
  EXPECT_EQ(pcs[0], 0x401000u);
  EXPECT_EQ(pcs[2], 0x403000u);
  stack[4] = at(0);  // a chain that turns back stops there
  EXPECT_EQ(CRSHostUnwindFramePointers(at(0), pcs, 0, 8), 3u);
  EXPECT_EQ(CRSHostUnwindFramePointers(16, pcs, 0, 8), 0u);  // unreadable
  EXPECT_EQ(CRSHostUnwindFramePointers(at(0), pcs, 0, 2), 2u);  // capacity
}

}  // namespace
