// The allocation meter leaves the sanitizer's own checks on: in a sanitizer build, a program linking the
// script library still has its new/delete pairing checked (a child that frees an array with the plain
// `delete` ends with the sanitizer's report), and a run's meter still sees what its thread makes.
#include <gtest/gtest.h>

#include <string>

#include "analytics/script/runtime.h"
#include "tests/support/allocation_meter.h"
#include "tests/support/spawn.h"

namespace analytics {
namespace {

// Run only as the child below.
TEST(ScriptAllocationMeter, DISABLED_PlantedMismatch) {
  int* volatile array = new int[4];
  delete array;  // the mismatch the sanitizer must report
}

#if defined(__SANITIZE_ADDRESS__)
TEST(ScriptAllocationMeter, ANewDeleteMismatchIsStillReported) {
  // The meter is in use in this process before the child starts.
  MSRPRuntime runtime;
  std::string fault;
  testspawn::FaultReporter previous = testspawn::faultReporter;
  static std::string* seen = nullptr;
  seen = &fault;
  testspawn::faultReporter = [](const std::string& message) { *seen += message; };
  testspawn::SpawnOptions options;
  options.crashExpected = true;
  options.keepErrors = true;
  options.set["ASAN_OPTIONS"] = "alloc_dealloc_mismatch=1:detect_leaks=0:abort_on_error=1:symbolize=0";
  testspawn::Ending ending = testspawn::run(
      "/proc/self/exe",
      {"test_analytics_script", "--gtest_also_run_disabled_tests",
       "--gtest_filter=ScriptAllocationMeter.DISABLED_PlantedMismatch"},
      options);
  testspawn::faultReporter = previous;
  ASSERT_TRUE(ending.started());
  EXPECT_FALSE(ending.exited(0));
  EXPECT_NE(ending.errors.find("alloc-dealloc-mismatch"), std::string::npos) << ending.errors;
  EXPECT_NE(fault.find("sanitizer report"), std::string::npos) << fault;
}
#endif

TEST(ScriptAllocationMeter, ARunsMeterSeesWhatItsThreadMakesAndFrees) {
  MSRPRunState state;
  std::int64_t allocated = 0, freed = 0;
  {
    MSRPRunStateScope installed(state);
    const std::int64_t before = state.allocationMeter().allocated;
    const std::int64_t freedBefore = state.allocationMeter().freed;
    auto* block = new char[100000];
    block[0] = 1;
    allocated = state.allocationMeter().allocated - before;
    delete[] block;
    freed = state.allocationMeter().freed - freedBefore;
  }
  EXPECT_GE(allocated, 100000);
  EXPECT_LT(allocated, 100000 + 4096);
  EXPECT_EQ(freed, allocated);
}

}  // namespace
}  // namespace analytics
