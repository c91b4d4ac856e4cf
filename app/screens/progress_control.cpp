/*
 * Shows a chapter's waveform as a strip that slides under a fixed centre line, and lets the
 * listener drag or pinch it. The wave view holds the position in points, and its scale is the
 * number of points per second, so seconds are multiplied by the scale on the way in. Playback
 * moves the strip through setValue, a drag moves it through the tracking methods, and a pinch
 * changes the scale and the position together. After a change the wave view is asked to redraw,
 * and it is also marked invalidated when its bars must be rebuilt.
 */
#include "app/screens/progress_control.h"

#include <algorithm>

#include "platform/graphics/color.h"

namespace app {

PLProgressControl::PLProgressControl(const platform::Rect& frame)
    : platform::Control(frame),
      waveView_(platform::View::make<PLWaveView>(frame)),
      currentPositionView_(platform::View::make(frame)),
      labelView_(platform::View::make<platform::Label>(frame)) {}

std::shared_ptr<PLProgressControl> PLProgressControl::create(const platform::Rect& frame) {
  auto control = platform::View::make<PLProgressControl>(frame);
  // Set before the set-up so that the first layout does not add the subviews and the pinch
  // recognizer a second time.
  control->setUp_ = true;
  control->setupProgressControl();
  return control;
}

void PLProgressControl::setupProgressControl() {
  setBackgroundColor(platform::Color::clear());
  waveView_->setBackgroundColor(platform::Color::clear());
  // The subviews take no touches, so a drag lands on the control itself and is tracked here.
  waveView_->setUserInteractionEnabled(false);
  waveView_->setLabelController(this);
  currentPositionView_->setBackgroundColor(platform::Color::systemGray());
  currentPositionView_->setUserInteractionEnabled(false);
  labelView_->setBackgroundColor(platform::Color::clear());
  labelView_->setTextColor(platform::Color::systemGray());
  labelView_->setAlpha(0.0);
  labelView_->setTranslatesAutoresizingMaskIntoConstraints(true);
  labelView_->setUserInteractionEnabled(false);
  labelView_->setTextAlignment(platform::TextAlignment::Center);
  addSubview(waveView_);
  addSubview(currentPositionView_);
  addSubview(labelView_);
  auto pinch = std::make_shared<platform::PinchGestureRecognizer>();
  pinch->addTarget(this, [this](platform::GestureRecognizer& recognizer) {
    handlePinch(static_cast<platform::PinchGestureRecognizer&>(recognizer));
  });
  addGestureRecognizer(pinch);
}

void PLProgressControl::layoutSubviews() {
  // Subviews need the control's shared pointer, so the set-up runs at the first layout (the kit's views
  // cannot be shared from inside their constructor).
  if (!setUp_) {
    setUp_ = true;
    setupProgressControl();
  }
  const double w = frame().width();
  const double h = frame().height();
  // The strip is three times the control's width and starts one width to the left, so both share a
  // centre. At width 320 it spans -320 to 640, and the position line sits at 159.5, one point
  // wide.
  waveView_->setFrame(platform::Rect{-w, 0, 3 * w, h});
  currentPositionView_->setFrame(platform::Rect{w * 0.5 - 0.5, 0, 1.0, h});
  labelView_->setCenter(platform::Point{w * 0.5, h * 4 / 5});
}

void PLProgressControl::setValue(double seconds) {
  // Playback updates are dropped during a drag; otherwise they would pull the strip away from the
  // finger.
  if (isTracking()) return;
  waveView_->setCurrentPosition(waveView_->scale() * seconds);
  waveView_->setNeedsDisplay();
}

void PLProgressControl::setPlayerItem(const std::shared_ptr<platform::PlayerItem>& item,
                                      const std::vector<std::shared_ptr<PLBookmark>>& bookmarks) {
  // For the same item only the bookmarks are replaced, so the wave data already read, or still
  // being read, is kept.
  if (const auto& data = waveView_->waveData(); data && data->playerItem() == item) {
    data->setWaveBookmarks(bookmarks);
    return;
  }
  // The strip of the item shown before is no longer needed: its read (maybe waiting for the bytes of a
  // chapter still arriving) ends.
  if (const auto& replaced = waveView_->waveData()) replaced->cancelLoading();
  auto data = PLWaveData::create(item);
  waveView_->setWaveData(data);
  data->setWaveBookmarks(bookmarks);
  // The bars drawn were the replaced item's: they are built again from the new one (none without one).
  waveView_->setInvalidated(true);
  waveView_->setNeedsDisplay();
}

void PLProgressControl::onBufferUpdated() {
  waveView_->setInvalidated(true);
  waveView_->setNeedsDisplay();
}

bool PLProgressControl::continueTrackingWithTouch(const platform::Touch& touch, const platform::Event&) {
  // Moving the finger left goes forward in the chapter: from x = 100 to 90, d is +10 points. The
  // position never drops below 0.
  const double d = touch.previousLocationInView(this).x - touch.locationInView(this).x;
  const double p = std::max(0.0, waveView_->currentPosition() + d);
  // The end of the chapter at the current zoom.
  const auto& data = waveView_->waveData();
  // waveDuration divided by PLWaveData::scale is the length in seconds, and the view's scale turns
  // that into points. Without wave data the limit is 0, which holds the strip at the start.
  const double limit = data ? waveView_->scale() * static_cast<double>(data->waveDuration()) / PLWaveData::scale : 0.0;
  waveView_->setCurrentPosition(std::min(limit, p));
  waveView_->setNeedsDisplay();
  return true;
}

void PLProgressControl::endTrackingWithTouch(const platform::Touch*, const platform::Event* event) {
  // continueTrackingWithTouch sends no action, so listeners hear of a drag once, when it ends, and
  // not at each step.
  sendActionsForControlEvents(static_cast<unsigned>(platform::ControlEvent::ValueChanged), event);
}

bool PLProgressControl::gestureRecognizerShouldBegin(platform::GestureRecognizer& recognizer) {
  // Pan recognizers are refused so that a drag stays with the touch tracking above; others, the
  // pinch included, may begin.
  return dynamic_cast<platform::PanGestureRecognizer*>(&recognizer) == nullptr;
}

void PLProgressControl::handlePinch(platform::PinchGestureRecognizer& recognizer) {
  const auto state = recognizer.state();
  if (state != platform::GestureState::Began && state != platform::GestureState::Changed) return;
  applyPinchScale(recognizer.scale());
  // Resetting makes each callback's scale relative to the one before. Left cumulative, readings of
  // 1.1 and then 1.2 would zoom by 1.32 instead of 1.2.
  recognizer.setScale(1.0);
}

void PLProgressControl::applyPinchScale(double factor) {
  const double oldScale = waveView_->scale();
  const double newScale = std::clamp(oldScale * factor, kMinScale, kMaxScale);
  // The position is scaled by the ratio left after clamping, not by the raw factor, so the same
  // second stays under the centre line. If a scale of 100 could only grow to 150, a factor of 2
  // would move position 1000 to 1500, still 10 seconds in.
  const double applied = newScale / oldScale;
  waveView_->setScale(newScale);
  waveView_->setCurrentPosition(waveView_->currentPosition() * applied);
  waveView_->setInvalidated(true);
  waveView_->setNeedsDisplay();
}

void PLProgressControl::showProgressLabel(const std::string& text) {
  labelView_->setText(text);
  // The text changes on every call, but a fade starts only when the label is neither fully shown
  // nor already fading in, so repeated calls do not restart it.
  if (labelView_->alpha() >= 1.0 || labelFadingIn_) return;
  // Drops a fade-out still under way so that the two fades do not compete for the alpha.
  labelView_->layer()->removeAllAnimations();
  labelFadingIn_ = true;
  labelFadingOut_ = false;
  std::weak_ptr<platform::View> weak = weak_from_this();
  platform::View::animate(
      kLabelFadeSeconds, 0, platform::AnimationCurve::EaseIn, [this] { labelView_->setAlpha(1.0); },
      [this, weak](bool) {
        // The completion may run after the control is gone, so the member is touched only while
        // the weak pointer still locks.
        if (weak.lock()) labelFadingIn_ = false;
      });
}

void PLProgressControl::hideProgressLabel() {
  // Mirrors showProgressLabel: a label already hidden or fading out is left alone, and a running
  // fade-in is cut short.
  if (labelView_->alpha() <= 0.0 || labelFadingOut_) return;
  labelView_->layer()->removeAllAnimations();
  labelFadingOut_ = true;
  labelFadingIn_ = false;
  std::weak_ptr<platform::View> weak = weak_from_this();
  platform::View::animate(
      kLabelFadeSeconds, 0, platform::AnimationCurve::EaseIn, [this] { labelView_->setAlpha(0.0); },
      [this, weak](bool) {
        if (weak.lock()) labelFadingOut_ = false;
      });
}

}  // namespace app
