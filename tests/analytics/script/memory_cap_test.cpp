// Event editing whose memory runs out under a real address-space cap, on a thread that had never run
// the runtime: the event ends with the runtime's error 21, never the process (no abort), and the same
// thread runs the next event normally once memory is back.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/spawn.h"

namespace {

TEST(ScriptMemoryCap, AFreshThreadWhoseMemoryRanOutEndsItsEventWithTheRunsError) {
  testspawn::SpawnOptions options;
  options.keepOutput = true;
  options.keepErrors = true;
  options.crashExpected = true;  // an abort is checked below, with what the helper printed
  // 24 MiB above what the helper maps once loaded: the worker's stack (8 MiB) and about 16 MiB of heap.
  const testspawn::Ending ending = testspawn::run(SCRIPT_MEMORY_CAP_HELPER, {SCRIPT_MEMORY_CAP_HELPER, "24"}, options);
  ASSERT_TRUE(ending.exited(0)) << "status " << ending.status << "\n" << ending.output << ending.errors;
  EXPECT_NE(ending.output.find("filled: "), std::string::npos) << ending.output;
  // The filling ran into the cap (its shortest texts refused too), not into the runtime's own bound.
  EXPECT_NE(ending.output.find("codes 21 21 21 21"), std::string::npos) << ending.output;
  EXPECT_NE(ending.output.find("fresh thread, memory full: 21\n"), std::string::npos) << ending.output;
  EXPECT_NE(ending.output.find("same thread, memory back: 0 found 2\n"), std::string::npos) << ending.output;
}

}  // namespace
