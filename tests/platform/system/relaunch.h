// Runs the test program again as a child process in a named mode, to show what survives a relaunch.
// The test file registers its modes with `runRelaunchedModesAtStart`; a test calls `relaunch`.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/spawn.h"

namespace platform::testing {

inline constexpr const char* kRelaunchModeVariable = "PL_TEST_RELAUNCH_MODE";
inline constexpr const char* kContainerVariable = "PELLORAN_HOME";

using RelaunchModes = std::map<std::string, std::function<int()>>;

// In the child: runs the mode named by the environment and answers its exit status; nullopt in the
// parent. An unknown mode answers 2.
inline std::optional<int> runRelaunchedMode(const RelaunchModes& modes) {
  const char* mode = std::getenv(kRelaunchModeVariable);
  if (!mode) return std::nullopt;
  auto it = modes.find(mode);
  return it == modes.end() ? 2 : it->second();
}

// In the child, runs the mode as the test program starts (after every static object is made, before
// any test) and exits with its status. Call it once, to initialise a namespace-scope constant. The modes
// are copied, so a temporary table is fine.
inline bool runRelaunchedModesAtStart(const RelaunchModes& modes) {
  class ModeStart : public ::testing::EmptyTestEventListener {
   public:
    explicit ModeStart(RelaunchModes modes) : modes_(std::move(modes)) {}
    void OnTestProgramStart(const ::testing::UnitTest&) override {
      if (auto status = runRelaunchedMode(modes_)) std::exit(*status);
    }

   private:
    const RelaunchModes modes_;
  };
  ::testing::UnitTest::GetInstance()->listeners().Append(new ModeStart(modes));
  return true;
}

// Runs this program (/proc/self/exe) in `mode` with `root` as its container; answers its exit status,
// or -1 when it did not exit normally.
inline int relaunch(const std::string& mode, const std::string& root) {
  testspawn::SpawnOptions options;
  options.set = {{kRelaunchModeVariable, mode}, {kContainerVariable, root}};
  return testspawn::run(testspawn::selfExecutable(), {"relaunched"}, options).exitCode();
}

}  // namespace platform::testing
