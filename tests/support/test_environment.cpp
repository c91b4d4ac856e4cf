/*
 * Gives one test control over process-wide slots such as the clock, the container root and the
 * crash sink. The first change to a slot registers a restorer, later changes just replace the
 * value, and the destructor runs the restorers from last to first. The promise queue gets its
 * earlier value back, while the clock, device, process and sink go back through nullptr or a reset
 * call. The capturing sink hands out copies made under its mutex, so a test can read while other
 * threads log.
 */
#include "tests/support/test_environment.h"

#include <filesystem>

#include "foundation/promises/promise.h"
#include "platform/defaults/user_defaults.h"
#include "platform/system/container.h"

using promises::PRMPromise;

namespace testsupport {

void CapturingCrashSink::log(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

void CapturingCrashSink::recordError(const platform::Error& error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(error);
}

void CapturingCrashSink::setUserID(const std::string& userID) {
  std::lock_guard lock(mutex_);
  userIDs_.push_back(userID);
}

std::vector<std::string> CapturingCrashSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<platform::Error> CapturingCrashSink::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::vector<std::string> CapturingCrashSink::userIDs() const {
  std::lock_guard lock(mutex_);
  return userIDs_;
}

bool CapturingCrashSink::logged(const std::string& text) const {
  // Searches the copy that lines() returns. Taking mutex_ here as well would deadlock, because
  // lines() locks it and std::mutex is not recursive.
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void CapturingCrashSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  errors_.clear();
  userIDs_.clear();
}

TestEnvironment::~TestEnvironment() {
  // Runs in the destructor's body, while the members are still alive, so restorers may use them
  // through `this`. A restorer must not throw, which would terminate the process, nor call
  // addRestorer, which could reallocate the vector being walked.
  for (auto it = restorers_.rbegin(); it != restorers_.rend(); ++it) (*it)();
}

void TestEnvironment::addRestorer(std::function<void()> restore) { restorers_.push_back(std::move(restore)); }

std::shared_ptr<platform::ManualClock> TestEnvironment::useManualClock() {
  if (!manualClock_) {
    manualClock_ = std::make_shared<platform::ManualClock>();
    setClock(manualClock_);
  }
  return manualClock_;
}

void TestEnvironment::setClock(std::shared_ptr<platform::Clock> clock) {
  if (!clockSaved_) {
    clockSaved_ = true;
    addRestorer([] { platform::Clock::setCurrent(nullptr); });
  }
  platform::Clock::setCurrent(std::move(clock));
}

const std::string& TestEnvironment::useTemporaryContainer() {
  if (!container_) {
    container_ = std::make_unique<TemporaryContainer>();
    platform::UserDefaults::resetStandardUserDefaults();
    addRestorer([this] {
      // The defaults are reset while the folder's owner still exists; container_ is released after
      // that.
      platform::UserDefaults::resetStandardUserDefaults();
      container_.reset();
    });
  }
  return container_->root();
}

const std::string& TestEnvironment::containerRoot() const {
  // Static, so that the returned reference stays valid when there is no container.
  static const std::string kNone;
  return container_ ? container_->root() : kNone;
}

void TestEnvironment::setContainerRoot(const std::string& root) {
  if (!rootSaved_) {
    rootSaved_ = true;
    addRestorer([] {
      platform::UserDefaults::resetStandardUserDefaults();
      platform::Container::setRoot({});
    });
  }
  platform::Container::setRoot(root);
  platform::UserDefaults::resetStandardUserDefaults();
}

void TestEnvironment::setDevice(platform::DeviceInfo info) {
  if (!deviceSaved_) {
    deviceSaved_ = true;
    addRestorer([] { platform::DeviceInfo::reset(); });
  }
  platform::DeviceInfo::setCurrent(std::move(info));
}

void TestEnvironment::setProcess(platform::ProcessInfo info) {
  if (!processSaved_) {
    processSaved_ = true;
    addRestorer([] { platform::ProcessInfo::reset(); });
  }
  platform::ProcessInfo::setCurrent(std::move(info));
}

void TestEnvironment::setPromiseDefaultQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  if (!promiseQueueSaved_) {
    promiseQueueSaved_ = true;
    // Has to read the slot before the line below overwrites it, and just once: with A in place,
    // setting B and then C still ends with A.
    saveSlot(&PRMPromise::defaultDispatchQueue, &PRMPromise::setDefaultDispatchQueue);
  }
  PRMPromise::setDefaultDispatchQueue(std::move(queue));
}

std::shared_ptr<CapturingCrashSink> TestEnvironment::captureCrashLog() {
  if (!crash_) {
    crash_ = std::make_shared<CapturingCrashSink>();
    setCrashSink(crash_);
  }
  return crash_;
}

void TestEnvironment::setCrashSink(std::shared_ptr<services::DZVadizeridar::Sink> sink) {
  if (!crashSinkSaved_) {
    crashSinkSaved_ = true;
    addRestorer([] { services::DZVadizeridar::setSink(nullptr); });
  }
  services::DZVadizeridar::setSink(std::move(sink));
}

}  // namespace testsupport
