// Shared by the promise tests: a manual clock for delayed work, the main run loop pumped until a
// condition holds, and a serial queue whose callbacks the tests can watch.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

#include "foundation/promises/promise.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "tests/support/run_loop_wait.h"

namespace platform {
// Failure messages show values as the platform prints them.
inline void PrintTo(const Value& value, std::ostream* out) { *out << value.description(); }
}  // namespace platform

class PromiseTest : public ::testing::Test {
 protected:
  static constexpr double kWaitSeconds = 5.0;
  static constexpr int kCallbackRounds = 4;

  void SetUp() override { platform::Clock::setCurrent(clock); }

  // The promise group and the default queue are process-wide: a test hands them on as it found them,
  // every promise it made settled or gone and every callback run, or the next test waits on its leftovers.
  void TearDown() override {
    EXPECT_TRUE(drain()) << "a pending promise or a queued callback outlived the test";
    platform::Clock::setCurrent(nullptr);
    promises::PRMPromise::setDefaultDispatchQueue(platform::DispatchQueue::main());
  }

  // Runs the main queue until `condition` holds; false when it never did.
  static bool runUntil(const std::function<bool()>& condition) {
    return testsupport::runMainLoopUntil(condition, kWaitSeconds);
  }

  // Runs the main queue until `promise` has settled.
  static bool settle(const std::shared_ptr<promises::PRMPromise>& promise) {
    return runUntil([&] { return !promise->isPending(); });
  }

  // Runs the main queue until every promise callback submitted so far has run and no promise is pending.
  static bool drain() {
    return runUntil([] { return promises::PRMPromise::dispatchGroup()->wait(0); });
  }

  // Advances the manual clock and lets the main queue run what became due and the few rounds of
  // callbacks that follow from it.
  void advance(double seconds) {
    clock->advance(seconds);
    for (int round = 0; round < kCallbackRounds; ++round) drainMainQueue();
  }

  // Runs the main queue until it has run everything submitted before this call.
  static void drainMainQueue() {
    bool reached = false;
    platform::DispatchQueue::main()->async([&] { reached = true; });
    ASSERT_TRUE(runUntil([&] { return reached; }));
  }

  static platform::Error testError(std::int64_t code) { return platform::Error("test", code); }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};
