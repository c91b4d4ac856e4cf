// Shared pieces of the support tests: one temporary container per test program, a recording monitor
// sink and a child-process runner that passes launch arguments.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "analytics/base/monitor.h"
#include "platform/foundation/thread_annotations.h"
#include "tests/support/spawn.h"

namespace analytics::supporttest {

inline constexpr const char* kModeVariable = "MSR_SUPPORT_TEST_MODE";
inline constexpr const char* kHomeVariable = "PELLORAN_HOME";

struct Logged {
  std::int64_t level;
  std::int64_t code;
  std::string message;
  platform::Array contexts;
};

class RecordingSink final : public MSRMonitorSink {
 public:
  void log(std::int64_t level, std::int64_t code, const std::string& message, const platform::Array& contexts,
           bool, bool) override {
    platform::MutexLock lock(mutex_);
    lines_.push_back({level, code, message, contexts});
  }
  std::vector<Logged> lines() const {
    platform::MutexLock lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Logged& l : lines()) out.push_back(l.message);
    return out;
  }
  void clear() {
    platform::MutexLock lock(mutex_);
    lines_.clear();
  }

 private:
  mutable platform::Mutex mutex_;
  std::vector<Logged> lines_ PL_GUARDED_BY(mutex_);
};

// Runs this test program again in `mode` with `home` as its container and `arguments` as its launch
// arguments; its exit status, or -1.
inline int runChild(const std::string& mode, const std::string& home, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"relaunched"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  testspawn::SpawnOptions options;
  options.set = {{kModeVariable, mode}, {kHomeVariable, home}};
  return testspawn::run(testspawn::selfExecutable(), args, options).exitCode();
}

}  // namespace analytics::supporttest
