// The test program's entry: a child started by `runChild` runs its mode; otherwise the tests run.
#include <gtest/gtest.h>

#include <string_view>

#include "child_process.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]).starts_with(utilities_test::kChildModePrefix)) {
    return utilities_test::runChildMode(argv[1]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
