// One owner for the process-wide state a test changes: the clock, the container root (with the standard
// user defaults read from it), the device and process facts, the promise default queue, the crash
// reporter's sink, and whatever later slots register a restorer (`addRestorer`). A test (or its fixture)
// makes one `TestEnvironment`, sets through it what it needs, and the destructor puts every slot back as
// it found it, in reverse order of setting, so no fixture resets a slot by hand and no test leaks state
// into the next.
//
// Main thread only (the test's own thread). The guard does not stop work another thread still runs
// against the state: the test ends that work first, as it would before resetting by hand.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/system/device.h"
#include "services/crash/vadizeridar.h"
#include "tests/support/temporary_container.h"

namespace testsupport {

// A crash reporter sink that keeps every line, recorded error and user identifier, for tests to read.
class CapturingCrashSink : public services::DZVadizeridar::Sink {
 public:
  void log(const std::string& line) override;
  void recordError(const platform::Error& error) override;
  void setUserID(const std::string& userID) override;

  std::vector<std::string> lines() const;
  std::vector<platform::Error> errors() const;
  std::vector<std::string> userIDs() const;
  // Whether some line contains `text`.
  bool logged(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<platform::Error> errors_;
  std::vector<std::string> userIDs_;
};

class TestEnvironment {
 public:
  TestEnvironment() = default;
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  // A manual clock made current (one per environment; a second call returns the same clock).
  std::shared_ptr<platform::ManualClock> useManualClock();
  // Any clock made current.
  void setClock(std::shared_ptr<platform::Clock> clock);

  // A temporary container root made current, with the standard user defaults reset to read from it;
  // returns the root. A second call returns the same root.
  const std::string& useTemporaryContainer();
  // The root of `useTemporaryContainer` (empty before).
  const std::string& containerRoot() const;
  // A folder the test owns made the container root (standard user defaults reset to read from it); the
  // root and the user defaults go back to the process's at the end, the folder stays the test's.
  void setContainerRoot(const std::string& root);

  void setDevice(platform::DeviceInfo info);
  void setProcess(platform::ProcessInfo info);

  void setPromiseDefaultQueue(std::shared_ptr<platform::DispatchQueue> queue);

  // A capturing sink installed as the crash reporter's (the same sink on a second call); or any sink.
  std::shared_ptr<CapturingCrashSink> captureCrashLog();
  void setCrashSink(std::shared_ptr<services::DZVadizeridar::Sink> sink);

  // Runs `restore` when the environment ends (before the restorers added earlier). Slots added by later
  // libraries (their shared instances, installed hooks, registries) register here.
  void addRestorer(std::function<void()> restore);
  // Saves a slot's value now and sets it back at the end: `saveSlot(&Type::shared, &Type::setShared)`.
  template <class Get, class Set>
  void saveSlot(Get get, Set set) {
    addRestorer([value = get(), set]() mutable { set(std::move(value)); });
  }

 private:
  std::vector<std::function<void()>> restorers_;
  std::shared_ptr<platform::ManualClock> manualClock_;
  std::unique_ptr<TemporaryContainer> container_;
  std::shared_ptr<CapturingCrashSink> crash_;
  bool clockSaved_ = false;
  bool rootSaved_ = false;
  bool deviceSaved_ = false;
  bool processSaved_ = false;
  bool promiseQueueSaved_ = false;
  bool crashSinkSaved_ = false;
};

}  // namespace testsupport
