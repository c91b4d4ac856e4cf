/*
 * Builds the speed panel's views in code under the nib name and converts between the slider's
 * position and a speed. The registered builder hands the slider and label to the controller that
 * owns the nib and routes their events back to it. A slider move passes through the speed mapping
 * to the label and then to the callback. setSpeed goes the other way, updating the views without
 * calling the callback.
 */
#include "app/screens/player_speed_select.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/uikit/storyboard.h"

namespace app {

namespace {
constexpr char kSpeedFormat[] = "%0.1fx";
constexpr char kResetTitle[] = "Reset";
constexpr double kPanelWidth = 320;
constexpr double kPanelHeight = 120;
constexpr double kDimmedAlpha = 0.3;
}  // namespace

void registerSpeedSelectNib() {
  platform::Nib::registerNib(kSpeedSelectNib, [](platform::Responder* owner) {
    auto root = platform::View::make(platform::Rect{0, 0, kPanelWidth, kPanelHeight});
    auto label = platform::View::make<platform::Label>(platform::Rect{20, 12, 200, 30});
    label->setText("1.0x");
    auto reset = platform::View::make<platform::Button>(platform::ButtonType::System, platform::Rect{220, 12, 80, 30});
    reset->setTitle(std::string(kResetTitle));
    auto slider = platform::View::make<platform::Slider>(platform::Rect{20, 60, 280, 40});
    slider->setMinimumValue(0);
    slider->setMaximumValue(1);
    slider->setValue(0.5);
    root->addSubview(label);
    root->addSubview(reset);
    root->addSubview(slider);
    // An owner of another class still gets the views, but with nothing wired to them.
    if (auto* controller = dynamic_cast<PLSpeedSelectViewController*>(owner)) {
      controller->setSlider(slider);
      controller->setSpeedLabel(label);
      slider->addTarget(controller, [controller](platform::Control& sender, const platform::Event*) {
        controller->onSliderUpdated(static_cast<platform::Slider&>(sender));
      }, platform::ControlEvent::ValueChanged);
      reset->addTarget(controller, [controller](platform::Control&, const platform::Event*) { controller->resetSpeed(); },
                       platform::ControlEvent::TouchUpInside);
    }
    // The controller keeps only weak pointers to the slider and label, so it is the root's view
    // tree that keeps them alive.
    return std::vector<std::shared_ptr<platform::View>>{root};
  });
}

void PLSpeedSelectViewController::loadView() {
  platform::ViewController::loadView();
  setPreferredContentSize(platform::Size{kPanelWidth, kPanelHeight});
}

void PLSpeedSelectViewController::setSpeed(float s) {
  // The weak pointers are filled when the nib is built, so without this a speed set before the
  // panel is shown would reach no view.
  loadViewIfNeeded();
  auto slider = slider_.lock();
  // At 0 the label is left alone and keeps the last speed it showed.
  if (s == 0) {
    if (slider) {
      slider->setAlpha(kDimmedAlpha);
      slider->setUserInteractionEnabled(false);
    }
  } else {
    if (slider) {
      slider->setAlpha(1);
      slider->setUserInteractionEnabled(true);
    }
    updateSpeedLabel(s);
  }
  // Not the inverse of the slider's mapping away from 1×; kept as the panel always placed it.
  if (slider) slider->setValue(static_cast<float>(std::sqrt(static_cast<double>(s)) - 0.5));
}

void PLSpeedSelectViewController::onSliderUpdated(platform::Slider& slider) {
  // Stretches the slider's 0 to 1 into x from -1 to 1, so the middle gives 1×. Slider 0.75 gives x
  // = 0.5, a = 1.25 and speed 1.25; slider 0.25 gives the same a but its reciprocal, 0.8. The ends
  // give 2 and 0.5.
  const auto x = static_cast<float>(2.0 * slider.value() - 1.0);
  const float a = x * x + 1;
  const float speed = x < 0 ? 1 / a : a;
  updateSpeedLabel(speed);
  if (speedCallback_) speedCallback_(speed);
}

void PLSpeedSelectViewController::resetSpeed() {
  setSpeed(1.0f);
  // setSpeed only changes the views, so the callback has to be told here.
  if (speedCallback_) speedCallback_(1.0f);
}

void PLSpeedSelectViewController::updateSpeedLabel(float speed) {
  char text[32];
  // Only the text is rounded to one decimal: 1.28 shows as "1.3x" while the callback receives the
  // unrounded value.
  std::snprintf(text, sizeof text, kSpeedFormat, static_cast<double>(speed));
  if (auto label = speedLabel_.lock()) label->setText(text);
}

}  // namespace app
