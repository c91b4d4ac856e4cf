// Shared set-up for the kit's tests: a manual clock made current, the main queue drained on demand,
// device facts reset, and registrations cleared between cases.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/device.h"
#include "platform/uikit/storyboard.h"
#include "platform/uikit/window.h"

namespace kittest {

// Runs every block queued on the main queue so far (and what they queue before the marker runs).
inline void drain() {
  auto done = std::make_shared<bool>(false);
  platform::DispatchQueue::main()->async([done] { *done = true; });
  platform::RunLoop::main().runUntil([&] { return *done; }, 5);
}

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::DeviceInfo info = platform::DeviceInfo::current();
    info.idiom = platform::UserInterfaceIdiom::Phone;
    info.screenWidth = 390;
    info.screenHeight = 844;
    platform::DeviceInfo::setCurrent(info);
    platform::Device::current().setOrientation(platform::DeviceOrientation::Portrait);
    platform::Clock::setCurrent(clock_);
  }
  void TearDown() override {
    drain();
    platform::Clock::setCurrent(nullptr);
    platform::Storyboard::unregisterAll();
    platform::Nib::unregisterAll();
    platform::DeviceInfo::reset();
  }
  // The device becomes a tablet whose screen is this many points (portrait).
  static void useTablet(double width, double height) {
    platform::DeviceInfo info = platform::DeviceInfo::current();
    info.idiom = platform::UserInterfaceIdiom::Pad;
    info.screenWidth = width;
    info.screenHeight = height;
    platform::DeviceInfo::setCurrent(info);
  }
  // Moves the manual clock and runs what became due on the main queue.
  void advance(double seconds) {
    clock_->advance(seconds);
    drain();
  }
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
};

}  // namespace kittest
