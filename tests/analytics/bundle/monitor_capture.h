// A monitor sink that records every line, installed for the lifetime of the object (test fixtures).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/base/monitor.h"

namespace analytics::test {

// One recorded call; the two bool arguments of log are not kept.
struct MonitorLine {
  std::int64_t level;
  std::int64_t code;
  std::string message;
  platform::Array contexts;
};

// The mutex guards the recorded lines, so logging and taking may happen on different threads. The
// debug field is read without it and should be set before other threads log.
class RecordingMonitorSink : public MSRMonitorSink {
 public:
  void log(std::int64_t level, std::int64_t code, const std::string& message, const platform::Array& contexts, bool,
           bool) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, code, message, contexts});
  }
  bool isDebugModeEnabled() const override { return debug; }
  std::vector<MonitorLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // The codes logged since the last take, in order.
  std::vector<std::int64_t> codes() {
    std::vector<std::int64_t> out;
    // Goes through take, which locks for itself, and so also discards the messages and contexts of
    // these lines.
    for (const auto& l : take()) out.push_back(l.code);
    return out;
  }
  bool debug = false;

 private:
  std::mutex mutex_;
  std::vector<MonitorLine> lines_;
};

class MonitorCapture {
 public:
  MonitorCapture() { MSRMonitor::shared().setSink(sink); }
  // Clears the sink instead of restoring an earlier one, so captures must not be nested.
  ~MonitorCapture() { MSRMonitor::shared().setSink(nullptr); }
  MonitorCapture(const MonitorCapture&) = delete;
  MonitorCapture& operator=(const MonitorCapture&) = delete;
  // Initialized before the constructor body runs, which is why that body can install it.
  std::shared_ptr<RecordingMonitorSink> sink = std::make_shared<RecordingMonitorSink>();
};

}  // namespace analytics::test
