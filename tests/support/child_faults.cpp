// Linked into every test program (cmake/Pelloran.cmake): a fault of a child process the test started
// (tests/support/spawn.h) is a failure of that test, with what was found in its message.
#include <gtest/gtest.h>

#include "tests/support/spawn.h"

namespace {

void failTheRunningTest(const std::string& message) { ADD_FAILURE() << message; }

[[maybe_unused]] const bool installed = [] {
  testspawn::faultReporter = &failTheRunningTest;
  return true;
}();

}  // namespace
