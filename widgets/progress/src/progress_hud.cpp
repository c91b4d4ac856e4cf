/*
 * Drives one modal progress panel from queued requests to views on screen. Class operations and
 * setters hop to the main queue and act on the shared display; a show fills the label, image or
 * rings, records the active mask and then fades in, at once or through the grace timer. An image's
 * fade-out timer starts when its fade-in ends and leads back into the dismissal path, which fades
 * the parts out and detaches them. The background view's alpha is the shared sign of state: 0
 * means hidden, 1 shown, and both animation endings check it so that a superseded fade does
 * nothing. The part getters also build, attach and restyle what they return, so calling one has
 * side effects and their order matters.
 */
#include "widgets/progress/progress_hud.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/queue.h"
#include "platform/foundation/utf16.h"
#include "platform/graphics/context.h"
#include "platform/graphics/text_layout.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/uikit/main_thread.h"

namespace widgets {

using platform::Color;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

constexpr const char* kAccessibilityIdentifier = "WGProgressHUD";
// Added on both sides of the content, so an empty panel still measures 24 by 24 unless the minimum
// size is larger.
constexpr double kPanelMargin = 12;
constexpr double kContentSpacing = 8;
// The panel starts at two thirds of its size and grows to full size during the fade-in.
constexpr float kFadeInScale = 1 / 1.5f;
// Multiplied onto the panel's current transform during the fade-out, so a panel at full size
// shrinks to about 0.77.
constexpr float kFadeOutScale = 1 / 1.3f;
constexpr float kPanelAlpha = 0.6f;
constexpr float kTrackAlpha = 0.1f;
// Share of the usable height at which the panel's centre sits, slightly above the middle: 812
// points give 365.4, floored to 365.
constexpr float kVerticalPosition = 0.45f;
// The platform's subheadline text size.
constexpr double kSubheadlineSize = 15;
constexpr const char* kLoadingKey = "Loading";

// The block is queued even when the caller is already on the main thread, so nothing has changed
// yet when a class operation returns.
void onMain(std::function<void()> block) { platform::DispatchQueue::main()->async(std::move(block)); }

// The status images, drawn once in code as template images (the display tints them).
std::shared_ptr<platform::Image> statusImage(int kind) {
  // The canvas matches the default image view size of 28 by 28.
  platform::ImageRenderer renderer({28, 28}, 2);
  auto image = renderer.image([kind](platform::GraphicsContext& ctx) {
    ctx.setStrokeColor(Color::black());
    ctx.setFillColor(Color::black());
    ctx.setLineWidth(2);
    ctx.setLineCap(platform::LineCap::Round);
    ctx.beginPath();
    // The circle has its centre at (14, 14) and radius 12; with a line width of 2 it reaches from
    // 1 to 27 and so stays inside the canvas.
    ctx.addEllipse(Rect(2, 2, 24, 24));
    ctx.strokePath();
    if (kind == 0) {  // info
      // The stem covers x 13 to 15, centred on the circle, and y 12 to 21; the dot above it ends
      // at y 9, leaving a gap of 3.
      ctx.fillRect(Rect(13, 12, 2, 9));
      ctx.fillRect(Rect(13, 7, 2, 2));
    } else if (kind == 1) {  // success
      ctx.beginPath();
      ctx.moveTo({8.5, 14.5});
      ctx.lineTo({12.5, 18.5});
      ctx.lineTo({19.5, 10});
      ctx.strokePath();
    } else {  // error
      // The two diagonals cross at (14, 14), the centre of the circle.
      ctx.strokeLine({10, 10}, {18, 18});
      ctx.strokeLine({18, 10}, {10, 18});
    }
  });
  // As a template the drawing supplies just the shape; the black used above is replaced by the
  // tint colour. A failed rendering stays null.
  return image ? image->withRenderingMode(platform::ImageRenderingMode::AlwaysTemplate) : nullptr;
}

}  // namespace

// Builds the parts unattached and transparent. Settings are written straight to their fields here,
// because the guarded setters drop their argument while isInitializing_ is true.
WGProgressHUD::WGProgressHUD(const Rect& frame) : View(frame) {
  isInitializing_ = true;
  setUserInteractionEnabled(false);
  activityCount_ = 0;
  // The display is not owned yet, so the parts are made here and put in place by their getters later.
  backgroundView_ = View::make();
  backgroundView_->setAutoresizingMask(18);
  backgroundView_->setAlpha(0);
  imageView_ = View::make<platform::ImageView>(Rect(0, 0, imageViewSize_.width, imageViewSize_.height));
  imageView_->setAlpha(0);
  statusLabel_ = View::make<platform::Label>(Rect());
  statusLabel_->setBackgroundColor(Color::clear());
  statusLabel_->setAdjustsFontSizeToFitWidth(true);
  statusLabel_->setTextAlignment(platform::TextAlignment::Center);
  // Zero lines means no limit, so long status text wraps instead of being cut to one line.
  statusLabel_->setNumberOfLines(0);
  statusLabel_->setAlpha(0);
  // These three getters build and style their view without attaching it to a parent, which is why
  // they can run here, unlike backgroundView(), imageView() and statusLabel(). The label is still
  // empty, so the rings take the radius for no text.
  indefiniteAnimatedView().setAlpha(0);
  backgroundRingView().setAlpha(0);
  ringView().setAlpha(0);
  font_ = platform::Font::systemFont(kSubheadlineSize);
  infoImage_ = statusImage(0);
  successImage_ = statusImage(1);
  errorImage_ = statusImage(2);
  setAccessibilityIdentifier(kAccessibilityIdentifier);
  isInitializing_ = false;
}

// The handlers added by registerNotifications() capture a raw pointer to this display, so they
// must be gone before it is.
WGProgressHUD::~WGProgressHUD() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

std::shared_ptr<WGProgressHUD> WGProgressHUD::sharedView() {
  platform::requireMainThread("WGProgressHUD::sharedView");
  // A function-local static: built on the first call and kept for the rest of the run. The screen
  // bounds are just a starting frame, since positionHUD() sets it again for every fade-in.
  static std::shared_ptr<WGProgressHUD> shared = std::make_shared<WGProgressHUD>(platform::Screen::main().bounds());
  return shared;
}

// Class operations ------------------------------------------------------------------------------------

void WGProgressHUD::show() { showProgress(-1.0f, std::string()); }
// A progress of -1 stands for a task of unknown length and selects the spinning indicator.
void WGProgressHUD::showWithStatus(const std::string& status) { showProgress(-1.0f, status); }
void WGProgressHUD::showProgress(float progress) { showProgress(progress, std::string()); }
void WGProgressHUD::showProgress(float progress, const std::string& status) {
  // The default mask type is read when the block runs, not when the call is made, so a mask setter
  // queued earlier is already in effect.
  onMain([=] { sharedView()->doShowProgress(progress, status, sharedView()->defaultMaskType()); });
}
void WGProgressHUD::showImage(std::shared_ptr<platform::Image> image, const std::string& status) {
  // The display time is worked out inside the block because displayDurationForString() reaches the
  // shared display, which insists on the main thread.
  onMain([=] {
    auto hud = sharedView();
    hud->doShowImage(image, status, displayDurationForString(status), hud->defaultMaskType());
  });
}
void WGProgressHUD::showImage(std::shared_ptr<platform::Image> image, const std::string& status,
                              std::uint64_t maskType) {
  onMain([=] { sharedView()->doShowImage(image, status, displayDurationForString(status), maskType); });
}
// Takes a pointer to the image field rather than the image, so the field is read when the block
// runs and an image set by an earlier queued setter is the one shown. Without a mask type the
// default at that moment applies.
void WGProgressHUD::queueStatusImage(std::shared_ptr<platform::Image> WGProgressHUD::*image,
                                     const std::string& status, std::optional<std::uint64_t> maskType) {
  // One hop to the main queue, like every other class operation, so a dismiss queued next runs after it.
  onMain([=] {
    auto hud = sharedView();
    hud->doShowImage((*hud).*image, status, displayDurationForString(status), maskType.value_or(hud->defaultMaskType_));
  });
}
void WGProgressHUD::showInfoWithStatus(const std::string& status) {
  // The show is queued before the feedback, so the panel's content is already set when the
  // feedback block runs.
  queueStatusImage(&WGProgressHUD::infoImage_, status, std::nullopt);
  playFeedback(platform::NotificationFeedbackType::Warning);
}
void WGProgressHUD::showSuccessWithStatus(const std::string& status) {
  queueStatusImage(&WGProgressHUD::successImage_, status, std::nullopt);
  playFeedback(platform::NotificationFeedbackType::Success);
}
void WGProgressHUD::showErrorWithStatus(const std::string& status) {
  queueStatusImage(&WGProgressHUD::errorImage_, status, std::nullopt);
  playFeedback(platform::NotificationFeedbackType::Error);
}

void WGProgressHUD::playFeedback(platform::NotificationFeedbackType type) {
  onMain([type] {
    // The generator is null while haptics are off, which makes the feedback a no-op.
    if (auto* generator = sharedView()->hapticGenerator()) generator->notificationOccurred(type);
  });
}

// Turning haptics off hides an existing generator without destroying it; turning them on again
// hands back the same one.
platform::NotificationFeedbackGenerator* WGProgressHUD::hapticGenerator() {
  if (!hapticsEnabled_) return nullptr;
  if (!hapticGenerator_) hapticGenerator_ = std::make_unique<platform::NotificationFeedbackGenerator>();
  return hapticGenerator_.get();
}
void WGProgressHUD::showWithMaskType(std::uint64_t maskType) { showProgress(-1.0f, std::string(), maskType); }
void WGProgressHUD::showWithStatus(const std::string& status, std::uint64_t maskType) {
  showProgress(-1.0f, status, maskType);
}
void WGProgressHUD::showProgress(float progress, const std::string& status, std::uint64_t maskType) {
  onMain([=] { sharedView()->doShowProgress(progress, status, maskType); });
}
void WGProgressHUD::showProgress(float progress, std::uint64_t maskType) {
  showProgress(progress, std::string(), maskType);
}
// The variants with a mask type play the feedback of the variant without, then once more.
void WGProgressHUD::showInfoWithStatus(const std::string& status, std::uint64_t maskType) {
  queueStatusImage(&WGProgressHUD::infoImage_, status, maskType);
  playFeedback(platform::NotificationFeedbackType::Warning);
}
void WGProgressHUD::showSuccessWithStatus(const std::string& status, std::uint64_t maskType) {
  queueStatusImage(&WGProgressHUD::successImage_, status, maskType);
  playFeedback(platform::NotificationFeedbackType::Success);
  playFeedback(platform::NotificationFeedbackType::Success);
}
void WGProgressHUD::showErrorWithStatus(const std::string& status, std::uint64_t maskType) {
  queueStatusImage(&WGProgressHUD::errorImage_, status, maskType);
  playFeedback(platform::NotificationFeedbackType::Error);
  playFeedback(platform::NotificationFeedbackType::Error);
}

void WGProgressHUD::popActivity() {
  onMain([] {
    auto hud = sharedView();
    // The count is unsigned, so the test keeps an extra pop from wrapping it round to a huge
    // number.
    if (hud->activityCount_ > 0) --hud->activityCount_;
    // Two calls to show() give a count of 2: the first pop leaves 1 and the panel stays, the
    // second reaches 0 and dismisses. A pop with the count already at 0 dismisses too.
    if (hud->activityCount_ == 0) hud->doDismiss(0, {});
  });
}
void WGProgressHUD::dismiss() { dismissWithDelay(0, {}); }
void WGProgressHUD::dismissWithCompletion(Completion completion) { dismissWithDelay(0, std::move(completion)); }
// The delay is counted from the moment the block runs on the main queue, not from the call.
void WGProgressHUD::dismissWithDelay(double delay, Completion completion) {
  onMain([=] { sharedView()->doDismiss(delay, completion); });
}

// False during the grace period, when a show has been accepted but the fade-in has not begun.
bool WGProgressHUD::isVisible() { return sharedView()->backgroundView().alpha() > 0; }

// Gives 0.06 seconds for each UTF-16 unit plus half a second, then applies the limits. With the
// default minimum of 5, 20 units give 1.7 and are raised to 5, while 100 units give 6.5 and stay.
// A character outside the basic plane counts as two units.
double WGProgressHUD::displayDurationForString(const std::string& text) {
  auto hud = sharedView();
  const double length = static_cast<double>(platform::utf16Length(text));
  double duration = length * 0.06 + 0.5;
  if (duration < hud->minimumDismissTimeInterval_) duration = hud->minimumDismissTimeInterval_;
  // Applied after the minimum, so the maximum wins if the two limits contradict each other.
  if (duration > hud->maximumDismissTimeInterval_) duration = hud->maximumDismissTimeInterval_;
  return duration;
}

// Common path of the class setters: one hop to the main queue, as for the shows, which is what
// keeps setters and shows in call order.
void WGProgressHUD::onShared(std::function<void(WGProgressHUD&)> apply) {
  onMain([apply = std::move(apply)] { apply(*sharedView()); });
}

// Like most setters here, this just stores a value. Colours, font, ring sizes and mask reach the
// views the next time the part getters run, for example in the next show.
void WGProgressHUD::setClassDefaultStyle(std::int64_t v) { onShared([v](WGProgressHUD& h) { h.setDefaultStyle(v); }); }
void WGProgressHUD::setClassDefaultMaskType(std::uint64_t v) {
  onShared([v](WGProgressHUD& h) { h.setDefaultMaskType(v); });
}
void WGProgressHUD::setClassDefaultAnimationType(std::uint64_t v) {
  onShared([v](WGProgressHUD& h) { h.setDefaultAnimationType(v); });
}
// The container is consulted for attachment only while the control view has no superview, so a
// panel already on screen stays under its present parent. Its centre is used from the next
// positioning on.
void WGProgressHUD::setClassContainerView(std::shared_ptr<platform::View> v) {
  onShared([v](WGProgressHUD& h) { h.setContainerView(v); });
}
void WGProgressHUD::setClassMinimumSize(Size v) { onShared([v](WGProgressHUD& h) { h.setMinimumSize(v); }); }
void WGProgressHUD::setClassRingThickness(double v) { onShared([v](WGProgressHUD& h) { h.setRingThickness(v); }); }
void WGProgressHUD::setClassRingRadius(double v) { onShared([v](WGProgressHUD& h) { h.setRingRadius(v); }); }
void WGProgressHUD::setClassRingNoTextRadius(double v) {
  onShared([v](WGProgressHUD& h) { h.setRingNoTextRadius(v); });
}
void WGProgressHUD::setClassCornerRadius(double v) { onShared([v](WGProgressHUD& h) { h.setCornerRadius(v); }); }
void WGProgressHUD::setClassFont(platform::Font v) { onShared([v](WGProgressHUD& h) { h.setFont(v); }); }
void WGProgressHUD::setClassForegroundColor(Color v) {
  onShared([v](WGProgressHUD& h) {
    // The stored colour counts only outside the light and dark styles, hence the switch below.
    // That switch brings the stored background colour into use as well, white unless it was set.
    h.setForegroundColor(v);
    h.setDefaultStyle(WGProgressHUDStyleCustom);
  });
}
void WGProgressHUD::setClassBackgroundColor(Color v) {
  onShared([v](WGProgressHUD& h) {
    // As with the foreground, the style must change for the colour to be used; text and rings then
    // take the stored foreground, black unless it was set.
    h.setHUDBackgroundColor(v);
    h.setDefaultStyle(WGProgressHUDStyleCustom);
  });
}
// This is the full-screen dimming colour of the custom mask type, independent of the panel's
// style.
void WGProgressHUD::setClassBackgroundLayerColor(Color v) {
  onShared([v](WGProgressHUD& h) { h.setBackgroundLayerColor(v); });
}
// Takes effect when imageView() next runs and finds that the size no longer matches.
void WGProgressHUD::setClassImageViewSize(Size v) { onShared([v](WGProgressHUD& h) { h.setImageViewSize(v); }); }
void WGProgressHUD::setClassShouldTintImages(bool v) { onShared([v](WGProgressHUD& h) { h.setShouldTintImages(v); }); }
void WGProgressHUD::setClassInfoImage(std::shared_ptr<platform::Image> v) {
  onShared([v](WGProgressHUD& h) { h.setInfoImage(v); });
}
void WGProgressHUD::setClassSuccessImage(std::shared_ptr<platform::Image> v) {
  onShared([v](WGProgressHUD& h) { h.setSuccessImage(v); });
}
void WGProgressHUD::setClassErrorImage(std::shared_ptr<platform::Image> v) {
  onShared([v](WGProgressHUD& h) { h.setErrorImage(v); });
}
void WGProgressHUD::setClassViewForExtension(std::shared_ptr<platform::View> v) {
  onShared([v](WGProgressHUD& h) { h.setViewForExtension(v); });
}
void WGProgressHUD::setClassGraceTimeInterval(double v) {
  onShared([v](WGProgressHUD& h) { h.setGraceTimeInterval(v); });
}
void WGProgressHUD::setClassMinimumDismissTimeInterval(double v) {
  onShared([v](WGProgressHUD& h) { h.setMinimumDismissTimeInterval(v); });
}
void WGProgressHUD::setClassMaximumDismissTimeInterval(double v) {
  onShared([v](WGProgressHUD& h) { h.setMaximumDismissTimeInterval(v); });
}
void WGProgressHUD::setClassFadeInAnimationDuration(double v) {
  onShared([v](WGProgressHUD& h) { h.setFadeInAnimationDuration(v); });
}
void WGProgressHUD::setClassFadeOutAnimationDuration(double v) {
  onShared([v](WGProgressHUD& h) { h.setFadeOutAnimationDuration(v); });
}
void WGProgressHUD::setClassOffsetFromCenter(Point v) { onShared([v](WGProgressHUD& h) { h.setOffsetFromCenter(v); }); }
void WGProgressHUD::resetClassOffsetFromCenter() { onShared([](WGProgressHUD& h) { h.resetOffsetFromCenter(); }); }
// Raises or lowers the upper limit used by frontWindow(); windows above this level are passed
// over.
void WGProgressHUD::setClassMaxSupportedWindowLevel(double v) {
  onShared([v](WGProgressHUD& h) { h.setMaxSupportedWindowLevel(v); });
}
void WGProgressHUD::setClassHapticsEnabled(bool v) { onShared([v](WGProgressHUD& h) { h.setHapticsEnabled(v); }); }
// Replaces the text in place: no show is made, the activity count does not change and a running
// timer goes on.
void WGProgressHUD::setClassStatus(const std::string& v) { onShared([v](WGProgressHUD& h) { h.setStatus(v); }); }
void WGProgressHUD::setClassBorderColor(Color v) { onShared([v](WGProgressHUD& h) { h.setBorderColor(v); }); }
void WGProgressHUD::setClassBorderWidth(double v) { onShared([v](WGProgressHUD& h) { h.setBorderWidth(v); }); }

// Instance operations ---------------------------------------------------------------------------------

void WGProgressHUD::showProgress(float progress, std::optional<std::string> status,
                                 std::optional<std::uint64_t> maskType) {
  // The queued block holds a weak reference, so it does not keep the display alive and does
  // nothing once the display is gone. shared_from_this() requires that a shared_ptr already owns
  // the display.
  std::weak_ptr<WGProgressHUD> weak = std::static_pointer_cast<WGProgressHUD>(shared_from_this());
  onMain([weak, progress, status, maskType] {
    if (auto hud = weak.lock()) hud->doShowProgress(progress, status, maskType.value_or(hud->defaultMaskType_));
  });
}

// Unlike the class operation, the caller gives the display time directly and the text length plays
// no part.
void WGProgressHUD::showImage(std::shared_ptr<platform::Image> image, std::optional<std::string> status,
                              double duration, std::optional<std::uint64_t> maskType) {
  std::weak_ptr<WGProgressHUD> weak = std::static_pointer_cast<WGProgressHUD>(shared_from_this());
  onMain([weak, image, status, duration, maskType] {
    if (auto hud = weak.lock()) hud->doShowImage(image, status, duration, maskType.value_or(hud->defaultMaskType_));
  });
}

// The fade-out timer's handler also ends here, so a timed dismissal takes its turn in the queue
// like a requested one.
void WGProgressHUD::queueDismiss(double delay, Completion completion) {
  std::weak_ptr<WGProgressHUD> weak = std::static_pointer_cast<WGProgressHUD>(shared_from_this());
  onMain([weak, delay, completion] {
    if (auto hud = weak.lock()) hud->doDismiss(delay, completion);
  });
}

void WGProgressHUD::setStatus(const std::string& status) {
  statusLabel().setText(status);
  statusLabel().setHidden(status.empty());
  // Resizes the panel round its present centre; positionHUD() is not called. The layout also picks
  // up the ring radius, which depends on whether there is text.
  updateHUDFrame();
}

bool WGProgressHUD::hasStatusText() { return !statusLabel().text().empty(); }

// The status is put in the user info only when it is not empty, so receivers must allow for a
// missing key. Without the object the sender is null, as in the will-disappear notification.
void WGProgressHUD::post(const char* name, bool withObject) {
  platform::Dictionary info;
  const std::string status = statusLabel().text();
  if (!status.empty()) info.set(kWGProgressHUDStatusUserInfoKey, status);
  platform::NotificationCenter::defaultCenter().post(name, withObject ? shared_from_this() : nullptr, info);
}

// Cancelling first keeps at most one timer pending; an empty argument just cancels. The pointer is
// not cleared when the timer fires, so it stays set until the next call.
void WGProgressHUD::setFadeOutTimer(std::optional<double> after) {
  if (fadeOutTimer_) fadeOutTimer_->cancel();
  fadeOutTimer_.reset();
  if (!after) return;
  fadeOutTimer_ = platform::DispatchTimer::create(platform::DispatchQueue::main());
  std::weak_ptr<WGProgressHUD> weak = std::static_pointer_cast<WGProgressHUD>(shared_from_this());
  // The display owns the timer and the timer owns this handler; a strong reference here would keep
  // both alive for good.
  fadeOutTimer_->setHandler([weak] {
    if (auto hud = weak.lock()) hud->queueDismiss(0, {});
  });
  fadeOutTimer_->start(*after);
}

// Works like the fade-out timer, but its handler fades in. The image's display time is carried
// along so that it starts counting after the panel has appeared, not during the grace period.
void WGProgressHUD::setGraceTimer(std::optional<double> after, std::optional<double> duration) {
  if (graceTimer_) graceTimer_->cancel();
  graceTimer_.reset();
  if (!after) return;
  graceTimer_ = platform::DispatchTimer::create(platform::DispatchQueue::main());
  std::weak_ptr<WGProgressHUD> weak = std::static_pointer_cast<WGProgressHUD>(shared_from_this());
  graceTimer_->setHandler([weak, duration] {
    if (auto hud = weak.lock()) hud->fadeIn(duration);
  });
  graceTimer_->start(*after);
}

void WGProgressHUD::doShowProgress(float progress, std::optional<std::string> status, std::uint64_t maskType) {
  // A set fade-out timer means the last thing shown was a timed image, so counting starts afresh.
  // This must be read before the next line clears the timer.
  if (fadeOutTimer_) activityCount_ = 0;
  // Without this, the timer of an earlier image could dismiss the progress now being shown.
  setFadeOutTimer(std::nullopt);
  setGraceTimer(std::nullopt, std::nullopt);
  // Must be set before the hierarchy is updated, because backgroundView() applies the mask from
  // this field.
  activeMaskType_ = maskType;
  updateViewHierarchy();
  imageView().setHidden(true);
  imageView().setImage(nullptr);
  // The text goes in before the rings are fetched, since their getters choose the radius from it:
  // by default 18 with text and 24 without.
  const std::string text = status.value_or("");
  statusLabel().setHidden(text.empty());
  statusLabel().setText(text);
  progress_ = progress;
  // Zero already counts as known progress and shows an empty ring over its track; negative values
  // select the spinning indicator.
  if (progress >= 0) {
    cancelIndefiniteAnimatedViewAnimation();
    // The ring has to be attached first, because the track is inserted below it as its sibling.
    if (!ringView().superview()) hudView().contentView().addSubview(ringView_);
    if (!backgroundRingView().superview()) hudView().contentView().insertSubviewBelow(backgroundRingView_, ringView_.get());
    ringView().setStrokeEnd(progress);
  } else {
    cancelRingLayerAnimation();
    // Fetched before the member is added, since this call may replace the view when the animation
    // type has changed.
    auto& indicator = indefiniteAnimatedView();
    hudView().contentView().addSubview(indefiniteAnimatedView_);
    // The platform indicator has to be started by hand; the ring view spins through its own layer
    // animations.
    if (auto* native = dynamic_cast<platform::ActivityIndicatorView*>(&indicator)) native->startAnimating();
  }
  // Counts the start of a task and not its updates: progress 0, 0.5 and 1 add one in total, so a
  // single popActivity() ends it. Each show of unknown length adds one too.
  if (progress <= 0) ++activityCount_;
  // The grace period applies to a panel that is still hidden; one already visible is updated
  // without waiting.
  if (graceTimeInterval_ > 0 && backgroundView().alpha() == 0) {
    setGraceTimer(graceTimeInterval_, std::nullopt);
  } else {
    fadeIn(std::nullopt);
  }
  if (auto* generator = hapticGenerator()) generator->prepare();
}

// Leaves the activity count alone. The image goes away by its timer, and that dismissal sets the
// count to 0.
void WGProgressHUD::doShowImage(std::shared_ptr<platform::Image> image, std::optional<std::string> status,
                                double duration, std::uint64_t maskType) {
  setFadeOutTimer(std::nullopt);
  setGraceTimer(std::nullopt, std::nullopt);
  activeMaskType_ = maskType;
  updateViewHierarchy();
  // Tells updateHUDFrame() that no progress ring needs placing.
  progress_ = -1;
  cancelRingLayerAnimation();
  cancelIndefiniteAnimatedViewAnimation();
  // An image that is already a template is used as it stands, any other is turned into one so the
  // tint applies. A null image takes the other branch; the panel then holds just the text, as
  // neither image nor indicator counts in the layout.
  if (shouldTintImages_ && image) {
    imageView().setImage(image->renderingMode() == platform::ImageRenderingMode::AlwaysTemplate
                             ? image
                             : image->withRenderingMode(platform::ImageRenderingMode::AlwaysTemplate));
    imageView().setTintColor(styleForeground());
  } else {
    imageView().setImage(image);
  }
  imageView().setHidden(false);
  const std::string text = status.value_or("");
  statusLabel().setHidden(text.empty());
  statusLabel().setText(text);
  if (graceTimeInterval_ > 0 && backgroundView().alpha() == 0) {
    setGraceTimer(graceTimeInterval_, duration);
  } else {
    fadeIn(duration);
  }
}

// Ends both kinds of show. An empty duration means the panel stays until it is dismissed; a value
// starts the fade-out timer once the panel is fully shown.
void WGProgressHUD::fadeIn(std::optional<double> duration) {
  // Size comes before position, and both come before the starting scale below, because positioning
  // resets the panel's transform.
  updateHUDFrame();
  positionHUD();
  const std::string status = statusLabel().text();
  // With no mask the control takes no touches, so what lies behind the panel remains usable; with
  // any other mask type it catches them.
  controlView().setUserInteractionEnabled(activeMaskType_ != WGProgressHUDMaskTypeNone);
  std::string label = status;
  // With no status the spoken label is the word for loading, localised when there is a main
  // bundle.
  if (label.empty()) {
    auto bundle = platform::Bundle::mainBundle();
    label = bundle ? bundle->localizedStringForKey(kLoadingKey, "", "") : std::string(kLoadingKey);
  }
  // With a mask the whole display carries the spoken label and the panel's own is emptied; without
  // one the panel carries it.
  if (activeMaskType_ != WGProgressHUDMaskTypeNone) {
    setAccessibilityLabel(label);
    hudView().setAccessibilityLabel({});
  } else {
    hudView().setAccessibilityLabel(label);
  }

  std::weak_ptr<WGProgressHUD> weak = std::static_pointer_cast<WGProgressHUD>(shared_from_this());
  auto finish = [weak, duration](bool) {
    auto hud = weak.lock();
    // A dismissal that began during the fade-in has set the alpha back to 0. In that case nothing
    // is announced and no timer starts.
    if (!hud || hud->backgroundView().alpha() != 1) return;
    hud->registerNotifications();
    hud->post(kWGProgressHUDDidAppearNotification, true);
    platform::accessibilityPostNotification(platform::AccessibilityNotification::ScreenChanged);
    platform::accessibilityPostNotification(platform::AccessibilityNotification::Announcement, hud->statusLabel().text());
    // Started here so that the fade-in does not eat into the display time: with the defaults an
    // image leaves about 0.15 + 5 seconds after it began to appear.
    if (duration) hud->setFadeOutTimer(*duration);
  };
  // The panel is already up: its content and layout were updated above, so it is announced and its
  // timer restarted without a second round of appear notifications or animation.
  if (backgroundView().alpha() == 1) {
    platform::accessibilityPostNotification(platform::AccessibilityNotification::ScreenChanged);
    platform::accessibilityPostNotification(platform::AccessibilityNotification::Announcement, status);
    if (duration) setFadeOutTimer(*duration);
    return;
  }
  post(kWGProgressHUDWillAppearNotification, true);
  // Set outside the animation block so that it becomes the state the animation starts from.
  hudView().setTransform(platform::AffineTransform::scale(kFadeInScale, kFadeInScale));
  auto animations = [this] {
    hudView().setTransform(platform::AffineTransform());
    // Light and dark combine a blur with the style colour at alpha 0.6; any other style uses the
    // stored background colour as given.
    if (defaultStyle_ == WGProgressHUDStyleLight || defaultStyle_ == WGProgressHUDStyleDark) {
      hudView().setEffect(defaultStyle_ == WGProgressHUDStyleDark ? platform::BlurEffectStyle::Dark
                                                                  : platform::BlurEffectStyle::Light);
      hudView().setBackgroundColor(styleBackground().withAlpha(kPanelAlpha));
    } else {
      hudView().setBackgroundColor(styleBackground());
    }
    backgroundView().setAlpha(1);
    imageView().setAlpha(1);
    statusLabel().setAlpha(1);
    indefiniteAnimatedView().setAlpha(1);
    backgroundRingView().setAlpha(1);
    ringView().setAlpha(1);
  };
  // With no duration the same two steps run directly, so the did-appear notification is posted
  // before this method returns.
  if (fadeInAnimationDuration_ > 0) {
    View::animate(fadeInAnimationDuration_, animations, finish);
  } else {
    animations();
    finish(true);
  }
  setNeedsDisplay();
}

void WGProgressHUD::doDismiss(double delay, Completion completion) {
  // A show still waiting in its grace period is dropped and never becomes visible.
  setGraceTimer(std::nullopt, std::nullopt);
  // Posted before the delay, not when the fade starts. With a delay of 2 seconds, observers hear
  // of it at once and the count is already 0, while the panel stays up for those 2 seconds.
  post(kWGProgressHUDWillDisappearNotification, false);
  activityCount_ = 0;
  std::weak_ptr<WGProgressHUD> weak = std::static_pointer_cast<WGProgressHUD>(shared_from_this());
  // Runs for a panel that never became visible as well; its alpha is 0 at the end, so the
  // did-disappear notification and the completion still follow.
  platform::DispatchQueue::main()->after(delay, [weak, completion] {
    auto hud = weak.lock();
    if (!hud) return;
    auto animations = [h = hud.get()] {
      h->hudView().setTransform(h->hudView().transform().concat(platform::AffineTransform::scale(kFadeOutScale, kFadeOutScale)));
      // The blur is removed just for the two styles that put one on.
      if (h->defaultStyle_ == WGProgressHUDStyleLight || h->defaultStyle_ == WGProgressHUDStyleDark) {
        h->hudView().setEffect(std::nullopt);
      }
      h->hudView().setBackgroundColor(Color::clear());
      h->backgroundView().setAlpha(0);
      h->imageView().setAlpha(0);
      h->statusLabel().setAlpha(0);
      h->indefiniteAnimatedView().setAlpha(0);
      h->backgroundRingView().setAlpha(0);
      h->ringView().setAlpha(0);
    };
    auto finish = [weak, completion](bool) {
      auto h = weak.lock();
      // If a new show has raised the alpha again in the meantime, its views must stay attached.
      // The completion of this dismissal is then not called.
      if (!h || h->backgroundView().alpha() != 0) return;
      // The views are detached but kept in their members, so the next show reuses them.
      h->controlView().removeFromSuperview();
      h->backgroundView().removeFromSuperview();
      h->hudView().removeFromSuperview();
      h->removeFromSuperview();
      h->progress_ = -1;
      // These calls go through hudView(), which puts the panel back under the display. The display
      // itself remains detached, so nothing shows.
      h->cancelRingLayerAnimation();
      h->cancelIndefiniteAnimatedViewAnimation();
      platform::NotificationCenter::defaultCenter().removeObserver(h.get());
      h->post(kWGProgressHUDDidDisappearNotification, true);
      // Called last, when the views are detached and observers have been told, so a completion
      // finds the display in its resting state.
      if (completion) completion();
    };
    if (hud->fadeOutAnimationDuration_ > 0) {
      View::animate(hud->fadeOutAnimationDuration_, animations, finish);
    } else {
      animations();
      finish(true);
    }
  });
  setNeedsDisplay();
}

void WGProgressHUD::updateViewHierarchy() {
  // Finds a parent in fixed order: the one it already has, then the container, then the front
  // window. With none of these the control stays unattached and the rest of the show goes on
  // unseen.
  auto& control = controlView();
  if (control.superview()) {
    control.superview()->bringSubviewToFront(&control);
  } else if (containerView_) {
    containerView_->addSubview(controlView_);
  } else if (platform::Window* front = frontWindow()) {
    front->addSubview(controlView_);
  }
  if (!superview()) control.addSubview(shared_from_this());
  // Called for their side effects: both getters attach and restyle their view, and the background
  // takes on the new mask.
  backgroundView();
  hudView();
}

// Clears the animations of the whole panel layer, not just the ring's. The stroke end goes back to
// 0 so that the next known progress starts from an empty ring.
void WGProgressHUD::cancelRingLayerAnimation() {
  hudView().layer()->removeAllAnimations();
  ringView().setStrokeEnd(0);
  ringView().removeFromSuperview();
  backgroundRingView().removeFromSuperview();
}

void WGProgressHUD::cancelIndefiniteAnimatedViewAnimation() {
  // The getter may first swap the view for the other kind; the old one is detached there, so no
  // stale indicator is left in the panel.
  auto& indicator = indefiniteAnimatedView();
  if (auto* native = dynamic_cast<platform::ActivityIndicatorView*>(&indicator)) native->stopAnimating();
  indicator.removeFromSuperview();
}

// Parts -----------------------------------------------------------------------------------------------

Color WGProgressHUD::styleForeground() const {
  // Light and dark ignore the stored colour; every other style value uses it.
  if (defaultStyle_ == WGProgressHUDStyleLight) return Color::black();
  if (defaultStyle_ == WGProgressHUDStyleDark) return Color::white(1);
  return foregroundColor_;
}

Color WGProgressHUD::styleBackground() const {
  if (defaultStyle_ == WGProgressHUDStyleLight) return Color::white(1);
  if (defaultStyle_ == WGProgressHUDStyleDark) return Color::black();
  return backgroundColor_;
}

Rect WGProgressHUD::appWindowBounds() const { return platform::Screen::main().bounds(); }

platform::Control& WGProgressHUD::controlView() {
  if (!controlView_) {
    controlView_ = std::make_shared<platform::Control>();
    controlView_->setAutoresizingMask(18);
    controlView_->setBackgroundColor(Color::clear());
    controlView_->setUserInteractionEnabled(true);
    // Each touch down posts the general notification, and one inside the panel posts the second as
    // well. The point is converted to this display's coordinates because the panel's frame is
    // expressed in them.
    controlView_->addTarget(this, [this](platform::Control&, const platform::Event* event) {
      post(kWGProgressHUDDidReceiveTouchEventNotification, true);
      if (!event || event->allTouches.empty()) return;
      const Point p = event->allTouches.front().locationInView(this);
      if (hudView().frame().contains(p)) post(kWGProgressHUDDidTouchDownInsideNotification, true);
    }, platform::TouchDown);
  }
  // Set on every call, so the control follows a change of the screen bounds.
  controlView_->setFrame(appWindowBounds());
  return *controlView_;
}

void WGProgressHUD::applyMask() {
  // Works on the member directly; calling backgroundView() here would recurse, as that getter
  // calls this method.
  if (activeMaskType_ == WGProgressHUDMaskTypeGradient) {
    if (!gradientLayer_) gradientLayer_ = std::make_shared<WGRadialGradientLayer>();
    if (!gradientLayer_->superlayer()) backgroundView_->layer()->insertSublayer(gradientLayer_, 0);
    backgroundView_->setBackgroundColor(Color::clear());
  } else {
    // The gradient must leave the tree or it would go on dimming under another mask. The layer
    // object is kept for later use.
    if (gradientLayer_) gradientLayer_->removeFromSuperlayer();
    // The black mask has a fixed alpha of 0.4 and the custom mask uses the stored layer colour.
    // None and clear both look transparent and differ in whether touches are caught.
    if (activeMaskType_ == WGProgressHUDMaskTypeBlack) backgroundView_->setBackgroundColor(Color::rgba(0, 0, 0, 0.4));
    else if (activeMaskType_ == WGProgressHUDMaskTypeCustom) backgroundView_->setBackgroundColor(backgroundLayerColor_);
    else backgroundView_->setBackgroundColor(Color::clear());
  }
}

platform::View& WGProgressHUD::backgroundView() {
  if (!backgroundView_) {
    backgroundView_ = View::make();
    backgroundView_->setAutoresizingMask(18);
  }
  if (!backgroundView_->superview()) {
    // Keeps the dimming behind the panel whichever of the two is attached first.
    if (hudView_ && hudView_->superview() == this) insertSubviewBelow(backgroundView_, hudView_.get());
    else insertSubview(backgroundView_, 0);
  }
  applyMask();
  backgroundView_->setFrame(bounds());
  if (gradientLayer_) {
    gradientLayer_->setFrame(bounds());
    // Centres the clear spot in the space above the keyboard: with a height of 800 and a keyboard
    // of 300 it lies at y 250.
    gradientLayer_->setGradientCenter({bounds().midX(), (bounds().height() - visibleKeyboardHeight()) / 2});
    gradientLayer_->setNeedsDisplay();
  }
  return *backgroundView_;
}

platform::VisualEffectView& WGProgressHUD::hudView() {
  if (!hudView_) {
    hudView_ = std::make_shared<platform::VisualEffectView>();
    hudView_->setClipsToBounds(true);
    hudView_->setAutoresizingMask(45);
  }
  if (!hudView_->superview()) addSubview(hudView_);
  // Applied on each call, so a changed corner radius needs no separate update.
  hudView_->layer()->setCornerRadius(cornerRadius_);
  return *hudView_;
}

platform::Label& WGProgressHUD::statusLabel() {
  if (!statusLabel_) {
    statusLabel_ = View::make<platform::Label>(Rect());
    statusLabel_->setBackgroundColor(Color::clear());
    statusLabel_->setAdjustsFontSizeToFitWidth(true);
    statusLabel_->setTextAlignment(platform::TextAlignment::Center);
    statusLabel_->setNumberOfLines(0);
  }
  // Attaches the label on first use and after a detach; colour and font are then refreshed so that
  // changed settings show.
  if (!statusLabel_->superview()) hudView().contentView().addSubview(statusLabel_);
  statusLabel_->setTextColor(styleForeground());
  statusLabel_->setFont(font_);
  return *statusLabel_;
}

platform::ImageView& WGProgressHUD::imageView() {
  // A changed size setting replaces the view. The new one starts without an image, so callers set
  // the image after calling this.
  if (imageView_ && imageView_->bounds().size != imageViewSize_) {
    imageView_->removeFromSuperview();
    imageView_.reset();
  }
  if (!imageView_) imageView_ = View::make<platform::ImageView>(Rect(0, 0, imageViewSize_.width, imageViewSize_.height));
  if (!imageView_->superview()) hudView().contentView().addSubview(imageView_);
  return *imageView_;
}

platform::View& WGProgressHUD::indefiniteAnimatedView() {
  // Any animation type other than flat selects the platform indicator.
  const bool ring = defaultAnimationType_ == WGProgressHUDAnimationTypeFlat;
  auto* asRing = dynamic_cast<WGIndefiniteAnimatedView*>(indefiniteAnimatedView_.get());
  if (indefiniteAnimatedView_ && ring != (asRing != nullptr)) {
    // The other kind was in use: replace it where it stood.
    indefiniteAnimatedView_->removeFromSuperview();
    indefiniteAnimatedView_.reset();
  }
  if (!indefiniteAnimatedView_) {
    if (ring) indefiniteAnimatedView_ = View::make<WGIndefiniteAnimatedView>(Rect());
    else indefiniteAnimatedView_ = std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorView::Style::Large);
  }
  auto& v = *indefiniteAnimatedView_;
  if (auto* r = dynamic_cast<WGIndefiniteAnimatedView*>(&v)) {
    r->setStrokeColor(styleForeground());
    r->setStrokeThickness(ringThickness_);
    // Reads the member and not statusLabel(), which would attach the label; the constructor relies
    // on this getter attaching nothing.
    r->setRadius(statusLabel_ && !statusLabel_->text().empty() ? ringRadius_ : ringNoTextRadius_);
  } else if (auto* indicator = dynamic_cast<platform::ActivityIndicatorView*>(&v)) {
    indicator->color = styleForeground();
  }
  // The ring measures 2c on each side with c = radius + thickness / 2 + 5: by default 60 without
  // text (24 + 1 + 5) and 48 with text (18 + 1 + 5). The origin is kept here and corrected by
  // updateHUDFrame().
  const Size fit = ring ? v.sizeThatFits({}) : v.intrinsicContentSize();
  v.setFrame(Rect(v.frame().origin.x, v.frame().origin.y, fit.width, fit.height));
  return v;
}

// Restyles the ring on each call but does not attach it; doShowProgress() does that when a known
// progress is shown.
WGProgressAnimatedView& WGProgressHUD::ringView() {
  if (!ringView_) ringView_ = View::make<WGProgressAnimatedView>(Rect());
  ringView_->setStrokeColor(styleForeground());
  ringView_->setStrokeThickness(ringThickness_);
  ringView_->setRadius(statusLabel_ && !statusLabel_->text().empty() ? ringRadius_ : ringNoTextRadius_);
  return *ringView_;
}

WGProgressAnimatedView& WGProgressHUD::backgroundRingView() {
  if (!backgroundRingView_) {
    backgroundRingView_ = View::make<WGProgressAnimatedView>(Rect());
    // The track is a full circle. This is set once at creation, and the reset in
    // cancelRingLayerAnimation() leaves it untouched.
    backgroundRingView_->setStrokeEnd(1.0);
  }
  backgroundRingView_->setStrokeColor(styleForeground().withAlpha(kTrackAlpha));
  backgroundRingView_->setStrokeThickness(ringThickness_);
  backgroundRingView_->setRadius(statusLabel_ && !statusLabel_->text().empty() ? ringRadius_ : ringNoTextRadius_);
  return *backgroundRingView_;
}

// Geometry --------------------------------------------------------------------------------------------

void WGProgressHUD::updateHUDFrame() {
  auto& image = imageView();
  auto& indicator = indefiniteAnimatedView();
  auto& label = statusLabel();
  // Whether the image view is hidden decides which content is measured. The indicator's frame also
  // stands in for the progress rings, which share its thickness and radius in the flat type.
  const bool imageUsed = image.image() && !image.isHidden();
  const bool indicatorUsed = image.isHidden();
  const std::string text = label.text();
  Rect labelRect;
  float labelWidth = 0, labelHeight = 0;
  if (!text.empty()) {
    platform::TextAttributes attributes;
    attributes.font = label.font();
    // Wraps the text within 200 by 300 points. The size is rounded up to whole points below so
    // that the last line or glyph has room.
    labelRect = platform::boundingRect(platform::AttributedString(text, attributes), {200, 300},
                                       platform::StringDrawingOptions::UsesLineFragmentOrigin |
                                           platform::StringDrawingOptions::UsesFontLeading);
    labelWidth = std::ceil(static_cast<float>(labelRect.width()));
    labelHeight = std::ceil(static_cast<float>(labelRect.height()));
  }
  double contentWidth = 0, contentHeight = 0;
  if (imageUsed || indicatorUsed) {
    const Rect f = imageUsed ? image.frame() : indicator.frame();
    contentWidth = f.width();
    contentHeight = f.height();
  }
  // With text of 100 by 18 and a 48 point ring the width is 12 + 100 + 12 = 124 and the height 12
  // + 18 + 48 + 12 + 8 = 98. The spacing of 8 is added only when there are both text and other
  // content.
  const double hudWidth = kPanelMargin + std::max<double>(labelWidth, contentWidth) + kPanelMargin;
  double hudHeight = kPanelMargin + labelHeight + contentHeight + kPanelMargin;
  if (!text.empty() && (imageUsed || indicatorUsed)) hudHeight += kContentSpacing;
  auto& panel = hudView();
  panel.setBounds(Rect(0, 0, std::max(minimumSize_.width, hudWidth), std::max(minimumSize_.height, hudHeight)));

  const Rect pb = panel.bounds();
  double centerY;
  if (!text.empty()) {
    // Content, gap and text are centred as one block when the minimum height leaves room, else the
    // top margin applies. For the example above the centre is 24 + 12 = 36; with a minimum height
    // of 200 it is 24 + (200 - 48 - 8 - 18) / 2 = 87.
    centerY = contentHeight / 2 + std::max(kPanelMargin, (minimumSize_.height - contentHeight - kContentSpacing - labelHeight) / 2);
  } else {
    centerY = pb.midY();
  }
  const Point contentCenter{pb.midX(), centerY};
  indicator.setCenter(contentCenter);
  // The value -1 marks that no progress ring is in use, so neither ring is placed.
  if (progress_ != -1) {
    ringView().setCenter(contentCenter);
    backgroundRingView().setCenter(contentCenter);
  }
  image.setCenter(contentCenter);
  double labelCenterY;
  if (imageUsed || indicatorUsed) {
    // Reads the frame after the content was centred above, so this must stay behind those calls.
    // In the example it gives 60 + 8 + 9 = 77, which leaves 12 points under the text.
    labelCenterY = (imageUsed ? image.frame() : indicator.frame()).maxY() + kContentSpacing + labelHeight / 2.0;
  } else {
    labelCenterY = pb.midY();
  }
  // The frame supplies the size; the centre set next moves the label to its place.
  label.setFrame(labelRect);
  label.setCenter({pb.midX(), labelCenterY});
}

void WGProgressHUD::registerNotifications() {
  auto& center = platform::NotificationCenter::defaultCenter();
  // Removing first keeps a repeated appearance from registering the same handlers twice, which
  // would position the panel more than once per event.
  center.removeObserver(this);
  for (const char* name : {platform::kDeviceOrientationDidChangeNotification, platform::kKeyboardWillHideNotification,
                           platform::kKeyboardDidHideNotification, platform::kKeyboardWillShowNotification,
                           platform::kKeyboardDidShowNotification, platform::kApplicationDidBecomeActiveNotification}) {
    center.addObserver(this, name, nullptr, [this](const platform::Notification& n) { positionHUD(&n); });
  }
}

void WGProgressHUD::positionHUD(const platform::Notification* notification) {
  // Brings the display back to the full screen bounds first, since the heights and the middle
  // below are taken from its bounds.
  setFrame(appWindowBounds());
  double keyboardHeight = 0;
  double animationDuration = 0;
  if (notification) {
    const auto& frame = notification->userInfo[platform::kKeyboardFrameEndUserInfoKey];
    animationDuration = notification->userInfo[platform::kKeyboardAnimationDurationUserInfoKey].doubleValue();
    // Only the two show notifications supply a height. The hide, orientation and activation ones
    // leave it at 0, and a frame that is not an array of four numbers is ignored.
    if ((notification->name == platform::kKeyboardWillShowNotification ||
         notification->name == platform::kKeyboardDidShowNotification) && frame.isArray() && frame.asArray().size() == 4) {
      const bool portrait = !platform::isLandscape(platform::Device::current().orientation());
      // The frame is x, y, width, height; in landscape the third number is taken as the height.
      keyboardHeight = portrait ? frame.asArray()[3].doubleValue() : frame.asArray()[2].doubleValue();
    }
  } else {
    keyboardHeight = visibleKeyboardHeight();
  }
  double activeHeight = bounds().height();
  // With a keyboard, twice the top inset is added before the keyboard is taken off: 812 + 2 * 44 -
  // 336 = 564, and 0.45 of that, floored, puts the centre at y 253.
  if (keyboardHeight > 0) activeHeight += 2 * platform::Screen::main().safeAreaInsets().top;
  activeHeight -= keyboardHeight;
  updateMotionEffectForOrientation(platform::Device::current().orientation());
  const float y = std::floor(static_cast<float>(activeHeight) * kVerticalPosition);
  const Point target{bounds().midX(), y};
  if (notification) {
    View::animate(animationDuration, [this, target] { moveToPoint(target, 0); });
    hudView().setNeedsDisplay();
  } else {
    moveToPoint(target, 0);
  }
}

void WGProgressHUD::moveToPoint(Point point, double angle) {
  auto& panel = hudView();
  // Replaces the whole transform, so an angle of 0 also clears any scale left by a fade.
  panel.setTransform(platform::AffineTransform::rotation(angle));
  // A container's centre takes the place of the computed point, so the keyboard does not move the
  // panel then. The offset is added in both cases.
  const Point base = containerView_ ? containerView_->center() : point;
  panel.setCenter({base.x + offsetFromCenter_.x, base.y + offsetFromCenter_.y});
}

void WGProgressHUD::updateMotionEffectForOrientation(platform::DeviceOrientation orientation) {
  using platform::MotionEffectType;
  // Anything but the two portrait orientations, an unknown one included, gets the swapped axes.
  const bool portrait = orientation == platform::DeviceOrientation::Portrait ||
                        orientation == platform::DeviceOrientation::PortraitUpsideDown;
  const auto x = portrait ? MotionEffectType::TiltAlongHorizontalAxis : MotionEffectType::TiltAlongVerticalAxis;
  const auto y = portrait ? MotionEffectType::TiltAlongVerticalAxis : MotionEffectType::TiltAlongHorizontalAxis;
  updateMotionEffectForXMotionEffectType(x, y);
}

void WGProgressHUD::updateMotionEffectForXMotionEffectType(platform::MotionEffectType x, platform::MotionEffectType y) {
  constexpr double kTilt = 10;
  platform::MotionEffectGroup group;
  group.motionEffects = {{"center.x", x, -kTilt, kTilt}, {"center.y", y, -kTilt, kTilt}};
  // Every positioning comes through here, so without the removal the effects would pile up. The
  // new pair lets the centre shift by up to 10 points each way.
  platform::removeMotionEffects(hudView());
  platform::addMotionEffect(hudView(), std::move(group));
}

double WGProgressHUD::visibleKeyboardHeight() const {
  return platform::Keyboard::isVisible() ? platform::Keyboard::frame().height() : 0;
}

platform::Window* WGProgressHUD::frontWindow() const {
  const auto windows = platform::Window::windows();
  // Walks from the back of the list, so the last matching window wins. It must be shown, be the
  // key window and have a level from normal up to the maximum; with the default maximum only
  // windows at exactly the normal level qualify.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    platform::Window* w = *it;
    if (!w->isHidden() && w->alpha() > 0 && w->windowLevel() >= platform::Window::LevelNormal &&
        w->windowLevel() <= maxSupportedWindowLevel_ && w->isKeyWindow()) {
      return w;
    }
  }
  // The caller then leaves the control unattached.
  return nullptr;
}

}  // namespace widgets
