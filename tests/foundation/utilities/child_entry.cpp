// A child started by `runChild` runs its mode as the test program starts — after every mode has
// registered itself, before any test — and exits with the mode's status instead of running the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "child_process.h"
#include "platform/system/device.h"

namespace {

class ChildModeStart : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    for (const std::string& argument : platform::ProcessInfo::current().arguments) {
      if (std::string_view(argument).starts_with(utilities_test::kChildModePrefix)) {
        std::exit(utilities_test::runChildMode(argument));
      }
    }
  }
};

[[maybe_unused]] const bool kChildModeStartAppended = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ChildModeStart);
  return true;
}();

}  // namespace
