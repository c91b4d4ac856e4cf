// The speed panel from its interface file, driven through its slider and reset button.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/screens/player_speed_select.h"
#include "platform/dispatch/clock.h"
#include "platform/uikit/person.h"
#include "platform/uikit/storyboard.h"
#include "platform/uikit/window.h"

using namespace app;

namespace app {
namespace {

// Checks how the speed panel turns slider positions into speeds and speeds back into positions.
// Tests go in from two sides: moveSlider acts as the listener's drag, setSpeed as the player
// telling the panel its speed. Whatever the panel reports through its callback collects in
// reported_, which tests clear before a step whose reports they count.
class SpeedSelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<platform::ManualClock>();
    // Installed before the panel and the window are made, so that they start on manual time.
    platform::Clock::setCurrent(clock_);
    // The panel's view comes from this nib, so it is registered before the window loads the panel.
    registerSpeedSelectNib();
    window_ = platform::View::make<platform::Window>(platform::Rect{0, 0, 375, 667});
    panel_ = std::make_shared<PLSpeedSelectViewController>();
    panel_->setCallback([this](float speed) { reported_.push_back(speed); });
    window_->setRootViewController(panel_);
    window_->makeKeyAndVisible();
    person_ = std::make_unique<platform::Person>(window_, clock_);
    person_->settle();
  }
  void TearDown() override {
    person_.reset();
    window_.reset();
    panel_.reset();
    platform::Nib::unregisterAll();
    platform::Clock::setCurrent(nullptr);
  }
  void moveSlider(double value) {
    auto slider = panel_->slider();
    slider->setValue(value);
    // The event is what stands for the listener's drag; tests expect exactly one report for each
    // call.
    slider->sendActionsForControlEvents(platform::ControlEvent::ValueChanged);
  }

  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<PLSpeedSelectViewController> panel_;
  std::unique_ptr<platform::Person> person_;
  std::vector<float> reported_;
};

TEST_F(SpeedSelectTest, SliderMappingLabelAndSize) {
  EXPECT_EQ(panel_->preferredContentSize(), (platform::Size{320, 120}));
  struct Case {
    double position;
    float speed;
    const char* text;
  };
  // With x = 2 × position − 1, the right half gives x² + 1 and the left half 1 / (x² + 1).
  // Position 0.75 has x = 0.5 and gives 1.25; 0.25 has x = −0.5 and gives 1 / 1.25 = 0.8. The
  // label for 1.25 reads "1.2x": the tie goes to the even digit.
  for (const Case& c : {Case{0, 0.5f, "0.5x"}, Case{0.5, 1.0f, "1.0x"}, Case{1, 2.0f, "2.0x"}, Case{0.75, 1.25f, "1.2x"},
                        Case{0.25, 0.8f, "0.8x"}}) {
    reported_.clear();
    moveSlider(c.position);
    ASSERT_EQ(reported_.size(), 1u);
    EXPECT_FLOAT_EQ(reported_[0], c.speed) << c.position;
    EXPECT_EQ(panel_->speedLabel()->text(), c.text) << c.position;
  }
}

TEST_F(SpeedSelectTest, OpeningPausedAtTwoAndReset) {
  // Starts from 1.0, so the label has a known text to keep while paused.
  moveSlider(0.5);
  reported_.clear();
  // Paused: dimmed, inert, at the lower end, label kept, nothing reported.
  panel_->setSpeed(0);
  auto slider = panel_->slider();
  EXPECT_DOUBLE_EQ(slider->alpha(), 0.3);
  EXPECT_FALSE(slider->isUserInteractionEnabled());
  EXPECT_DOUBLE_EQ(slider->value(), 0.0);
  EXPECT_EQ(panel_->speedLabel()->text(), "1.0x");
  EXPECT_TRUE(reported_.empty());
  // Reset still works, reports 1.0 and wakes the slider.
  ASSERT_TRUE(person_->tapTitle("Reset"));
  ASSERT_EQ(reported_, (std::vector<float>{1.0f}));
  EXPECT_DOUBLE_EQ(slider->alpha(), 1.0);
  EXPECT_TRUE(slider->isUserInteractionEnabled());
  EXPECT_NEAR(slider->value(), 0.5, 1e-7);
  // Reset again still reports.
  ASSERT_TRUE(person_->tapTitle("Reset"));
  EXPECT_EQ(reported_.size(), 2u);
  // At 2×: the label says so, the slider sits a little short of the right end.
  panel_->setSpeed(2);
  EXPECT_EQ(panel_->speedLabel()->text(), "2.0x");
  // √2 − 0.5 is about 0.914, where a drag to 2.0 would need position 1.
  EXPECT_NEAR(slider->value(), std::sqrt(2.0) - 0.5, 1e-6);
  reported_.clear();
  // Sends the event without moving the slider, to see which speed the resting position stands for.
  slider->sendActionsForControlEvents(platform::ControlEvent::ValueChanged);
  ASSERT_EQ(reported_.size(), 1u);
  // x is about 0.828, so the report is about 0.686 + 1 = 1.686, not the 2 that was set.
  const double x = 2 * (std::sqrt(2.0) - 0.5) - 1;
  EXPECT_NEAR(reported_[0], x * x + 1, 1e-5);
}

}  // namespace
}  // namespace app
