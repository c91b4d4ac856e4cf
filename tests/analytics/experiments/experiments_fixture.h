// Test kit of the experiment client: a monitor sink that records every line, snapshot builders and a
// fixture with a manual clock and a temporary container.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analytics/base/monitor.h"
#include "analytics/bundle/experiments.h"
#include "analytics/experiments/model.h"
#include "tests/support/test_environment.h"

namespace analytics::test {

// One recorded call of the sink; the two trailing bool arguments of the call are not kept.
struct LoggedLine {
  std::int64_t level;
  std::int64_t code;
  std::string message;
  platform::Array contexts;
};

// Tests read it from their own thread while queue blocks may be logging, so each access to the
// lines takes the mutex.
class RecordingSink final : public MSRMonitorSink {
 public:
  void log(std::int64_t level, std::int64_t code, const std::string& message, const platform::Array& contexts, bool,
           bool) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, code, message, contexts});
  }
  // Returns a copy made under the lock, so the caller can walk it while new lines arrive.
  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Takes no lock itself: count() does, and the mutex is not recursive.
  bool logged(std::int64_t code) const { return count(code) > 0; }
  std::size_t count(std::int64_t code) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [code](const LoggedLine& l) { return l.code == code; }));
  }
  // The first line with that code (an empty line when none).
  LoggedLine line(std::int64_t code) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.code == code) return l;
    }
    // Level and code are 0 here, so comparing a level with 0 does not show that the line was
    // logged; check the message too.
    return {};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

using FlagSpec = std::variant<std::int64_t, std::string, double>;
using ExperimentSpec = std::map<std::string, FlagSpec>;

// The variant holds one alternative, so one of the three branches fills the value. Integers are
// written as std::int64_t{1} in the specs to pick the integer one.
inline std::shared_ptr<MSRPBFlag> makeFlag(const std::string& name, const FlagSpec& value) {
  platform::Value v;
  if (auto i = std::get_if<std::int64_t>(&value)) v = platform::Value(*i);
  if (auto s = std::get_if<std::string>(&value)) v = platform::Value(*s);
  if (auto d = std::get_if<double>(&value)) v = platform::Value(*d);
  return MSRPBFlagWithNameAndValue(platform::Value(name), v);
}

// The flags come from a map, so they are handed over sorted by name.
inline std::shared_ptr<MSREExperiment> makeExperiment(std::int32_t id, const ExperimentSpec& flags) {
  platform::Array list;
  for (const auto& [name, value] : flags) list.push_back(platform::Value(makeFlag(name, value)));
  return MSREExperiment::initWithExperimentID(platform::Value(id), platform::Value(list));
}

inline std::shared_ptr<MSRESnapshot> makeSnapshot(const std::string& sdk,
                                                  const std::map<std::int32_t, ExperimentSpec>& experiments,
                                                  double timestamp = 0, bool manual = false) {
  platform::Array list;
  for (const auto& [id, flags] : experiments) list.push_back(platform::Value(makeExperiment(id, flags)));
  auto snapshot = MSRESnapshot::initWithSDKName(platform::Value(sdk), platform::Value(list));
  // A timestamp of 0 means "not given" and leaves the one set at creation.
  if (timestamp != 0) snapshot->setTimestamp(timestamp);
  snapshot->setManuallyActivated(manual);
  return snapshot;
}

// Keeps the snapshot's own order and gives an empty list for a null snapshot, so a missing
// snapshot fails a comparison instead of crashing.
inline std::vector<std::int32_t> experimentIDsOf(const std::shared_ptr<MSRESnapshot>& snapshot) {
  std::vector<std::int32_t> ids;
  if (snapshot) {
    for (const auto& e : snapshot->experiments()) ids.push_back(e->experimentID());
  }
  return ids;
}

class ExperimentsTest : public ::testing::Test {
 protected:
  ExperimentsTest() {
    // Clock and container are in place before a derived fixture's constructor runs, which may
    // already use now() and root.
    clock = env.useManualClock();
    root = env.useTemporaryContainer();
    MSRMonitor::shared().setSink(sink);
    // The monitor is shared by the whole process; without this, later tests would log into this
    // test's sink.
    env.addRestorer([] { MSRMonitor::shared().setSink(nullptr); });
  }
  double now() const { return clock->now(); }

  // Declared first and therefore destroyed last, after the clock and sink pointers below it.
  testsupport::TestEnvironment env;
  std::shared_ptr<platform::ManualClock> clock;
  std::string root;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

}  // namespace analytics::test
