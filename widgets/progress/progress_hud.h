// The modal progress display: one shared view for the whole run showing a spinning ring, a ring that
// fills with a known progress, or an image, each with an optional status text, in a rounded panel in the
// middle of the screen. The class operations may be called from any thread: each queues its work on the
// main queue in call order, so a show followed by a dismiss from another thread shows, then dismisses.
// Everything else (settings, layout, the instance) is main thread only. Times (grace, display, fades) run
// on the current Clock. With no front window and no container view nothing becomes visible, but the
// notifications, timers and counts run as usual. Nothing here reports failure.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/timer.h"
#include "platform/graphics/font.h"
#include "platform/graphics/image.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/accessibility.h"
#include "platform/uikit/control.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/motion_effect.h"
#include "platform/uikit/view.h"
#include "platform/uikit/visual_effect_view.h"
#include "platform/uikit/window.h"
#include "widgets/progress/ring_views.h"

namespace widgets {

inline constexpr const char* kWGProgressHUDWillAppearNotification = "WGProgressHUDWillAppearNotification";
inline constexpr const char* kWGProgressHUDDidAppearNotification = "WGProgressHUDDidAppearNotification";
inline constexpr const char* kWGProgressHUDWillDisappearNotification = "WGProgressHUDWillDisappearNotification";
inline constexpr const char* kWGProgressHUDDidDisappearNotification = "WGProgressHUDDidDisappearNotification";
inline constexpr const char* kWGProgressHUDDidReceiveTouchEventNotification =
    "WGProgressHUDDidReceiveTouchEventNotification";
inline constexpr const char* kWGProgressHUDDidTouchDownInsideNotification =
    "WGProgressHUDDidTouchDownInsideNotification";
inline constexpr const char* kWGProgressHUDStatusUserInfoKey = "WGProgressHUDStatusUserInfoKey";

enum WGProgressHUDStyle : std::int64_t { WGProgressHUDStyleLight = 0, WGProgressHUDStyleDark = 1, WGProgressHUDStyleCustom = 2 };
enum WGProgressHUDMaskType : std::uint64_t {
  WGProgressHUDMaskTypeNone = 1,
  WGProgressHUDMaskTypeClear = 2,
  WGProgressHUDMaskTypeBlack = 3,
  WGProgressHUDMaskTypeGradient = 4,
  WGProgressHUDMaskTypeCustom = 5,
};
enum WGProgressHUDAnimationType : std::uint64_t { WGProgressHUDAnimationTypeFlat = 0, WGProgressHUDAnimationTypeNative = 1 };

class WGProgressHUD : public platform::View {
 public:
  using Completion = std::function<void()>;

  explicit WGProgressHUD(const platform::Rect& frame);
  ~WGProgressHUD() override;

  // The one display, made on first use (main thread).
  static std::shared_ptr<WGProgressHUD> sharedView();

  // Class operations: any thread; the work runs later on the main queue.
  static void show();
  static void showWithStatus(const std::string& status);
  static void showProgress(float progress);
  static void showProgress(float progress, const std::string& status);
  static void showInfoWithStatus(const std::string& status);
  static void showSuccessWithStatus(const std::string& status);
  static void showErrorWithStatus(const std::string& status);
  static void showImage(std::shared_ptr<platform::Image> image, const std::string& status);
  // The mask type given is the one the queued show uses; `defaultMaskType` is left as it was.
  static void showWithMaskType(std::uint64_t maskType);
  static void showWithStatus(const std::string& status, std::uint64_t maskType);
  static void showProgress(float progress, const std::string& status, std::uint64_t maskType);
  static void showSuccessWithStatus(const std::string& status, std::uint64_t maskType);
  static void showErrorWithStatus(const std::string& status, std::uint64_t maskType);
  static void showInfoWithStatus(const std::string& status, std::uint64_t maskType);
  static void showProgress(float progress, std::uint64_t maskType);
  static void showImage(std::shared_ptr<platform::Image> image, const std::string& status, std::uint64_t maskType);
  static void popActivity();
  static void dismiss();
  static void dismissWithCompletion(Completion completion);
  static void dismissWithDelay(double delay, Completion completion = {});
  // Main thread.
  static bool isVisible();
  static double displayDurationForString(const std::string& text);

  // Class setters: any thread. Each is queued on the main queue with the show and dismiss operations, in
  // call order, and there sets the shared display's setting (a show queued after a setter sees it).
  static void setClassDefaultStyle(std::int64_t style);
  static void setClassDefaultMaskType(std::uint64_t maskType);
  static void setClassDefaultAnimationType(std::uint64_t animationType);
  static void setClassContainerView(std::shared_ptr<platform::View> view);
  static void setClassMinimumSize(platform::Size size);
  static void setClassRingThickness(double thickness);
  static void setClassRingRadius(double radius);
  static void setClassRingNoTextRadius(double radius);
  static void setClassCornerRadius(double radius);
  static void setClassFont(platform::Font font);
  // The two colours also switch the style to custom.
  static void setClassForegroundColor(platform::Color color);
  static void setClassBackgroundColor(platform::Color color);
  static void setClassBackgroundLayerColor(platform::Color color);
  static void setClassImageViewSize(platform::Size size);
  static void setClassShouldTintImages(bool tint);
  static void setClassInfoImage(std::shared_ptr<platform::Image> image);
  static void setClassSuccessImage(std::shared_ptr<platform::Image> image);
  static void setClassErrorImage(std::shared_ptr<platform::Image> image);
  static void setClassViewForExtension(std::shared_ptr<platform::View> view);
  static void setClassGraceTimeInterval(double interval);
  static void setClassMinimumDismissTimeInterval(double interval);
  static void setClassMaximumDismissTimeInterval(double interval);
  static void setClassFadeInAnimationDuration(double duration);
  static void setClassFadeOutAnimationDuration(double duration);
  static void setClassOffsetFromCenter(platform::Point offset);
  static void resetClassOffsetFromCenter();
  static void setClassMaxSupportedWindowLevel(double level);
  static void setClassHapticsEnabled(bool enabled);
  static void setClassStatus(const std::string& status);
  static void setClassBorderColor(platform::Color color);
  static void setClassBorderWidth(double width);

  // Settings (main thread). While the initialiser runs, the setters ignore their argument.
  std::int64_t defaultStyle() const { return defaultStyle_; }
  void setDefaultStyle(std::int64_t s) { if (!isInitializing_) defaultStyle_ = s; }
  std::uint64_t defaultMaskType() const { return defaultMaskType_; }
  void setDefaultMaskType(std::uint64_t m) { if (!isInitializing_) defaultMaskType_ = m; }
  std::uint64_t defaultAnimationType() const { return defaultAnimationType_; }
  void setDefaultAnimationType(std::uint64_t a) { if (!isInitializing_) defaultAnimationType_ = a; }
  std::shared_ptr<platform::View> containerView() const { return containerView_; }
  void setContainerView(std::shared_ptr<platform::View> v) { if (!isInitializing_) containerView_ = std::move(v); }
  platform::Size minimumSize() const { return minimumSize_; }
  void setMinimumSize(platform::Size s) { if (!isInitializing_) minimumSize_ = s; }
  double ringThickness() const { return ringThickness_; }
  void setRingThickness(double t) { if (!isInitializing_) ringThickness_ = t; }
  double ringRadius() const { return ringRadius_; }
  void setRingRadius(double r) { if (!isInitializing_) ringRadius_ = r; }
  double ringNoTextRadius() const { return ringNoTextRadius_; }
  void setRingNoTextRadius(double r) { if (!isInitializing_) ringNoTextRadius_ = r; }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r) { if (!isInitializing_) cornerRadius_ = r; }
  const platform::Font& font() const { return font_; }
  void setFont(platform::Font f) { if (!isInitializing_) font_ = f; }
  platform::Color backgroundColor() const { return backgroundColor_; }
  // The class operations of the two colours also switch the style to custom.
  void setHUDBackgroundColor(platform::Color c) { if (!isInitializing_) backgroundColor_ = c; }
  platform::Color foregroundColor() const { return foregroundColor_; }
  void setForegroundColor(platform::Color c) { if (!isInitializing_) foregroundColor_ = c; }
  platform::Color backgroundLayerColor() const { return backgroundLayerColor_; }
  void setBackgroundLayerColor(platform::Color c) { if (!isInitializing_) backgroundLayerColor_ = c; }
  platform::Size imageViewSize() const { return imageViewSize_; }
  void setImageViewSize(platform::Size s) { imageViewSize_ = s; }
  bool shouldTintImages() const { return shouldTintImages_; }
  void setShouldTintImages(bool t) { if (!isInitializing_) shouldTintImages_ = t; }
  std::shared_ptr<platform::Image> infoImage() const { return infoImage_; }
  void setInfoImage(std::shared_ptr<platform::Image> i) { if (!isInitializing_) infoImage_ = std::move(i); }
  std::shared_ptr<platform::Image> successImage() const { return successImage_; }
  void setSuccessImage(std::shared_ptr<platform::Image> i) { if (!isInitializing_) successImage_ = std::move(i); }
  std::shared_ptr<platform::Image> errorImage() const { return errorImage_; }
  void setErrorImage(std::shared_ptr<platform::Image> i) { if (!isInitializing_) errorImage_ = std::move(i); }
  std::shared_ptr<platform::View> viewForExtension() const { return viewForExtension_; }
  void setViewForExtension(std::shared_ptr<platform::View> v) { if (!isInitializing_) viewForExtension_ = std::move(v); }
  double graceTimeInterval() const { return graceTimeInterval_; }
  void setGraceTimeInterval(double t) { graceTimeInterval_ = t; }
  double minimumDismissTimeInterval() const { return minimumDismissTimeInterval_; }
  void setMinimumDismissTimeInterval(double t) { if (!isInitializing_) minimumDismissTimeInterval_ = t; }
  double maximumDismissTimeInterval() const { return maximumDismissTimeInterval_; }
  void setMaximumDismissTimeInterval(double t) { maximumDismissTimeInterval_ = t; }
  double fadeInAnimationDuration() const { return fadeInAnimationDuration_; }
  void setFadeInAnimationDuration(double d) { if (!isInitializing_) fadeInAnimationDuration_ = d; }
  double fadeOutAnimationDuration() const { return fadeOutAnimationDuration_; }
  void setFadeOutAnimationDuration(double d) { if (!isInitializing_) fadeOutAnimationDuration_ = d; }
  platform::Point offsetFromCenter() const { return offsetFromCenter_; }
  void setOffsetFromCenter(platform::Point o) { if (!isInitializing_) offsetFromCenter_ = o; }
  void resetOffsetFromCenter() { setOffsetFromCenter({0, 0}); }
  double maxSupportedWindowLevel() const { return maxSupportedWindowLevel_; }
  void setMaxSupportedWindowLevel(double l) { if (!isInitializing_) maxSupportedWindowLevel_ = l; }
  bool hapticsEnabled() const { return hapticsEnabled_; }
  void setHapticsEnabled(bool e) { hapticsEnabled_ = e; }

  // Instance operations (main thread): queue their work on the main queue.
  void showProgress(float progress, std::optional<std::string> status, std::optional<std::uint64_t> maskType);
  void showImage(std::shared_ptr<platform::Image> image, std::optional<std::string> status, double duration,
                 std::optional<std::uint64_t> maskType);
  void queueDismiss(double delay, Completion completion);
  // The label takes the text at once (hidden when empty) and the panel is laid out again.
  void setStatus(const std::string& status);
  // The panel's border, set on its layer directly (not kept as settings).
  void setBorderColor(platform::Color color) { hudView().layer()->setBorderColor(color); }
  void setBorderWidth(double width) { hudView().layer()->setBorderWidth(width); }

  // Geometry.
  void updateHUDFrame();
  // With a keyboard, orientation or activation notification: the keyboard height it gives and a move
  // over the keyboard's animation time; without: the visible keyboard and at once.
  void positionHUD(const platform::Notification* notification = nullptr);
  void moveToPoint(platform::Point point, double angle);
  // The panel's tilt: along the horizontal axis for x in portrait, swapped otherwise.
  void updateMotionEffectForOrientation(platform::DeviceOrientation orientation);
  void updateMotionEffectForXMotionEffectType(platform::MotionEffectType x, platform::MotionEffectType y);
  double visibleKeyboardHeight() const;
  platform::Window* frontWindow() const;

  // Run-time state and parts, for inspection.
  double progress() const { return progress_; }
  std::uint64_t activityCount() const { return activityCount_; }
  bool hasGraceTimer() const { return graceTimer_ != nullptr; }
  bool hasFadeOutTimer() const { return fadeOutTimer_ != nullptr; }
  // Made on first use when haptics are on; none otherwise.
  platform::NotificationFeedbackGenerator* hapticGenerator();
  std::uint64_t activeMaskType() const { return activeMaskType_; }
  platform::Control& controlView();
  platform::View& backgroundView();
  platform::VisualEffectView& hudView();
  platform::Label& statusLabel();
  platform::ImageView& imageView();
  // The ring view for animation type 0, the platform's large activity indicator otherwise.
  platform::View& indefiniteAnimatedView();
  WGProgressAnimatedView& ringView();
  WGProgressAnimatedView& backgroundRingView();
  std::shared_ptr<WGRadialGradientLayer> backgroundRadialGradientLayer() const { return gradientLayer_; }

 private:
  void doShowProgress(float progress, std::optional<std::string> status, std::uint64_t maskType);
  void doShowImage(std::shared_ptr<platform::Image> image, std::optional<std::string> status, double duration,
                   std::uint64_t maskType);
  void doDismiss(double delay, Completion completion);
  void fadeIn(std::optional<double> duration);
  void updateViewHierarchy();
  void registerNotifications();
  static void playFeedback(platform::NotificationFeedbackType type);
  // Queues the show of one of the three status images (read on the main queue when the show runs).
  static void queueStatusImage(std::shared_ptr<platform::Image> WGProgressHUD::*image, const std::string& status,
                               std::optional<std::uint64_t> maskType);
  // Queues `apply` on the shared display, in order with the other class operations.
  static void onShared(std::function<void(WGProgressHUD&)> apply);
  void applyMask();
  void cancelRingLayerAnimation();
  void cancelIndefiniteAnimatedViewAnimation();
  void setFadeOutTimer(std::optional<double> after);
  void setGraceTimer(std::optional<double> after, std::optional<double> duration);
  void post(const char* name, bool withObject);
  platform::Color styleForeground() const;
  platform::Color styleBackground() const;
  platform::Rect appWindowBounds() const;
  bool hasStatusText();

  bool isInitializing_ = false;
  std::int64_t defaultStyle_ = 0;
  std::uint64_t defaultMaskType_ = WGProgressHUDMaskTypeNone;
  std::uint64_t defaultAnimationType_ = 0;
  std::shared_ptr<platform::View> containerView_;
  platform::Size minimumSize_;
  double ringThickness_ = 2;
  double ringRadius_ = 18;
  double ringNoTextRadius_ = 24;
  double cornerRadius_ = 14;
  platform::Font font_;
  platform::Color backgroundColor_ = platform::Color::white(1);
  platform::Color foregroundColor_ = platform::Color::black();
  platform::Color backgroundLayerColor_ = platform::Color::rgba(0, 0, 0, 0.4);
  platform::Size imageViewSize_{28, 28};
  bool shouldTintImages_ = true;
  std::shared_ptr<platform::Image> infoImage_, successImage_, errorImage_;
  std::shared_ptr<platform::View> viewForExtension_;
  double graceTimeInterval_ = 0;
  double minimumDismissTimeInterval_ = 5.0;
  double maximumDismissTimeInterval_ = std::numeric_limits<double>::max();
  double fadeInAnimationDuration_ = static_cast<double>(0.15f);
  double fadeOutAnimationDuration_ = static_cast<double>(0.15f);
  platform::Point offsetFromCenter_;
  double maxSupportedWindowLevel_ = platform::Window::LevelNormal;
  bool hapticsEnabled_ = false;

  double progress_ = -1;
  std::uint64_t activityCount_ = 0;
  std::uint64_t activeMaskType_ = WGProgressHUDMaskTypeNone;
  std::shared_ptr<platform::DispatchTimer> graceTimer_, fadeOutTimer_;
  std::shared_ptr<platform::Control> controlView_;
  std::shared_ptr<platform::View> backgroundView_;
  std::shared_ptr<platform::VisualEffectView> hudView_;
  std::shared_ptr<platform::Label> statusLabel_;
  std::shared_ptr<platform::ImageView> imageView_;
  std::shared_ptr<platform::View> indefiniteAnimatedView_;
  std::shared_ptr<WGProgressAnimatedView> ringView_, backgroundRingView_;
  std::shared_ptr<WGRadialGradientLayer> gradientLayer_;
  std::unique_ptr<platform::NotificationFeedbackGenerator> hapticGenerator_;
};

}  // namespace widgets
