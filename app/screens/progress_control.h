// The player screen's position control: the chapter's waveform (three control widths wide, the middle
// one visible), a 1-point grey line at the playback point, and a label naming a bookmark that passes
// near the line, faded in and out over 0.5 s. Dragging moves the waveform (forward when the finger goes
// left), pinching zooms it; the control sends one value-changed event when the finger is lifted, after
// which the host reads `value` (seconds). Between touches the host feeds it `value`, `rate`, the player
// item and its bookmarks.
// Made with View::make; owns its subviews. Main thread only. Nothing here fails: without wave data a drag
// pins the position to 0.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/screens/waveform_view.h"
#include "platform/uikit/control.h"
#include "platform/uikit/gesture.h"

namespace app {

class PLProgressControl : public platform::Control, public PLWaveLabelController {
 public:
  static constexpr double kLabelFadeSeconds = 0.5;
  // Zoom bounds, points per second: a tenth to ten times the initial 30.
  static constexpr double kMinScale = 3.0;
  static constexpr double kMaxScale = 300.0;

  // The control with its subviews and pinch recogniser set up.
  static std::shared_ptr<PLProgressControl> create(const platform::Rect& frame);
  explicit PLProgressControl(const platform::Rect& frame = {});

  const std::shared_ptr<PLWaveView>& waveView() const { return waveView_; }
  const std::shared_ptr<platform::View>& currentPositionView() const { return currentPositionView_; }
  const std::shared_ptr<platform::Label>& labelView() const { return labelView_; }
  bool labelFadingIn() const { return labelFadingIn_; }
  bool labelFadingOut() const { return labelFadingOut_; }

  double value() const { return waveView_->value(); }
  // Ignored while a touch is tracked; sends no event.
  void setValue(double seconds);
  double rate() const { return waveView_->rate(); }
  void setRate(double rate) { waveView_->setRate(rate); }

  void setPlayerItem(const std::shared_ptr<platform::PlayerItem>& item,
                     const std::vector<std::shared_ptr<PLBookmark>>& bookmarks);
  void onBufferUpdated();
  void handlePinch(platform::PinchGestureRecognizer& recognizer);

  void layoutSubviews() override;
  bool continueTrackingWithTouch(const platform::Touch& touch, const platform::Event& event) override;
  void endTrackingWithTouch(const platform::Touch* touch, const platform::Event* event) override;
  bool gestureRecognizerShouldBegin(platform::GestureRecognizer& recognizer) override;

  void showProgressLabel(const std::string& text) override;
  void hideProgressLabel() override;

 private:
  void setupProgressControl();
  void applyPinchScale(double factor);

  std::shared_ptr<PLWaveView> waveView_;
  std::shared_ptr<platform::View> currentPositionView_;
  std::shared_ptr<platform::Label> labelView_;
  bool labelFadingIn_ = false;
  bool labelFadingOut_ = false;
  bool setUp_ = false;
};

}  // namespace app
