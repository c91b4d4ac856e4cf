// The playback-speed panel: a slider from 0.5× (left) through 1× (middle) to 2× (right), the speed as
// text and a reset to 1×. It knows nothing of the player: every change goes to the callback. Its views
// come from the interface file "SpeedSelectView" (registered by `registerSpeedSelectNib`); it asks for
// 320 × 120 points.
// Owned by the player screen (std::shared_ptr). Main thread only. Nothing fails: without a callback a
// change is only shown.
#pragma once

#include <functional>
#include <memory>

#include "platform/uikit/controls.h"
#include "platform/uikit/view_controller.h"

namespace app {

inline constexpr char kSpeedSelectNib[] = "SpeedSelectView";

// Registers the "SpeedSelectView" interface file (start-up, main thread).
void registerSpeedSelectNib();

class PLSpeedSelectViewController : public platform::ViewController {
 public:
  using SpeedCallback = std::function<void(float speed)>;

  PLSpeedSelectViewController() : platform::ViewController(kSpeedSelectNib) {}

  void loadView() override;

  std::shared_ptr<platform::Slider> slider() const { return slider_.lock(); }
  std::shared_ptr<platform::Label> speedLabel() const { return speedLabel_.lock(); }
  void setSlider(const std::shared_ptr<platform::Slider>& slider) { slider_ = slider; }
  void setSpeedLabel(const std::shared_ptr<platform::Label>& label) { speedLabel_ = label; }

  void setCallback(SpeedCallback callback) { speedCallback_ = std::move(callback); }
  // Shows the panel for speed `s` (0 while paused: the slider dims and stops taking touches).
  void setSpeed(float s);
  void onSliderUpdated(platform::Slider& slider);
  void resetSpeed();
  void updateSpeedLabel(float speed);

 private:
  std::weak_ptr<platform::Slider> slider_;
  std::weak_ptr<platform::Label> speedLabel_;
  SpeedCallback speedCallback_;
};

}  // namespace app
