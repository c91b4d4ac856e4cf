// The logger front's debug switch across launches: each launch is a child process of this test program
// with its own arguments and the same container, so the persisted switch carries over.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "platform/defaults/user_defaults.h"
#include "platform/system/container.h"
#include "services/core/app/logger.h"
#include "tests/foundation/utilities/child_process.h"

using utilities::UTLLoggerLevelIsLoggable;

namespace services::testing {
namespace {

const utilities_test::ChildMode debugSwitchChild("debug-switch", [] {
  DZLoggerInitialize();
  std::cout << "debug " << (UTLLoggerLevelIsLoggable(7) ? "on" : "off") << "\n";
  platform::Value stored = platform::UserDefaults::standardUserDefaults()->objectForKey(kDZDebugModeKey);
  std::cout << "stored " << (stored.isNil() ? "none" : (stored.boolValue() ? "yes" : "no")) << "\n";
  return 0;
});

TEST(DebugSwitchTest, EnabledPersistsUntilDisabledRemovesIt) {
  auto root = std::filesystem::temp_directory_path() / ("debug-switch-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  struct Launch {
    std::vector<std::string> arguments;
    std::string expected;
  };
  for (const Launch& launch : {Launch{{"-DZDebugEnabled"}, "debug on\nstored yes\n"},
                               Launch{{}, "debug on\nstored yes\n"},
                               Launch{{"-DZDebugEnabled", "-DZDebugDisabled"}, "debug off\nstored none\n"},
                               Launch{{}, "debug off\nstored none\n"}}) {
    auto result = utilities_test::runChild("debug-switch", launch.arguments, root.string());
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.output, launch.expected) << ::testing::PrintToString(launch.arguments);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace services::testing
