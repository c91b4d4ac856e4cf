// Windows, the screen and the device: the window is the root of a view tree and holds the root view
// controller; the key window receives touches and text. The main screen's size and scale come from the
// current device facts (platform/system DeviceInfo) and follow the device orientation; changing the
// orientation posts the orientation notification and resizes the key window, asking its root controller
// to transition to the new size. The keyboard appears when a text input becomes first responder
// (will-show notification with the keyboard frame) and leaves when it resigns (will-hide).
// Windows are owned by their creator (the application keeps its window); main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/geometry.h"
#include "platform/system/device.h"
#include "platform/uikit/view.h"

namespace platform {

class ViewController;

inline constexpr const char* kDeviceOrientationDidChangeNotification = "DeviceOrientationDidChangeNotification";
// Posted with the window that stops being key (as a View) when another window becomes key.
inline constexpr const char* kWindowDidResignKeyNotification = "UIWindowDidResignKeyNotification";
inline constexpr const char* kKeyboardWillShowNotification = "KeyboardWillShowNotification";
inline constexpr const char* kKeyboardDidShowNotification = "KeyboardDidShowNotification";
inline constexpr const char* kKeyboardWillHideNotification = "KeyboardWillHideNotification";
inline constexpr const char* kKeyboardDidHideNotification = "KeyboardDidHideNotification";
// User-information keys of the keyboard notifications: the end frame as an array [x, y, width, height]
// in screen coordinates, and the animation duration in seconds.
inline constexpr const char* kKeyboardFrameEndUserInfoKey = "KeyboardFrameEndUserInfoKey";
inline constexpr const char* kKeyboardAnimationDurationUserInfoKey = "KeyboardAnimationDurationUserInfoKey";

enum class DeviceOrientation { Unknown, Portrait, PortraitUpsideDown, LandscapeLeft, LandscapeRight, FaceUp, FaceDown };
bool isLandscape(DeviceOrientation o);

class Screen {
 public:
  static Screen& main();
  // Points, in the current orientation.
  Rect bounds() const;
  double scale() const;
  // The insets a full-screen window keeps clear (status bar, rounded corners, home indicator).
  EdgeInsets safeAreaInsets() const;
};

class Device {
 public:
  static Device& current();
  UserInterfaceIdiom userInterfaceIdiom() const;
  DeviceOrientation orientation() const { return orientation_; }
  // Rotates: posts the orientation notification, then the key window takes the new screen size.
  void setOrientation(DeviceOrientation orientation);

 private:
  DeviceOrientation orientation_ = DeviceOrientation::Portrait;
};

class Window;

// Held while a screen moves in or out (a push, a pop, a presentation, a dismissal, a rotation): as long
// as any hold on a window lives, touches that begin reach none of its views, so a second click cannot
// land on a screen that is still arriving. Released by `release` or when the last owner drops it.
class TouchHold {
 public:
  explicit TouchHold(Window& window);
  ~TouchHold() { release(); }
  TouchHold(const TouchHold&) = delete;
  TouchHold& operator=(const TouchHold&) = delete;
  void release();

 private:
  std::weak_ptr<View> window_;
  bool released_ = false;
};

class Window : public View {
 public:
  explicit Window(const Rect& frame);
  Window();
  ~Window() override;

  static std::shared_ptr<Window> make() { return std::make_shared<Window>(); }

  std::shared_ptr<ViewController> rootViewController() const { return root_; }
  // The root controller's view fills the window; a visible window runs the appearance calls.
  void setRootViewController(std::shared_ptr<ViewController> controller);

  void makeKeyAndVisible();
  void makeKeyWindow();
  bool isKeyWindow() const { return keyWindow() == this; }
  static Window* keyWindow();
  // Every window that exists, back to front (the order they were made); main thread only.
  static std::vector<Window*> windows();
  double windowLevel() const { return windowLevel_; }
  void setWindowLevel(double level) { windowLevel_ = level; }
  static constexpr double LevelNormal = 0;
  static constexpr double LevelAlert = 2000;

  // The insets of the screen edges this window keeps clear; the screen's by default.
  EdgeInsets windowSafeAreaInsets() const { return safeInsets_; }
  void setWindowSafeAreaInsets(EdgeInsets insets);

  // Resizes to `size`, telling the root controller (and its children) with a transition coordinator.
  void transitionToSize(Size size, bool animated = false);

  // Touches that begin while a hold lives are dropped with the rest of their gesture; those that began
  // before go on. Main thread only.
  [[nodiscard]] std::shared_ptr<TouchHold> holdTouches();
  bool isHoldingTouches() const { return touchHolds_ > 0; }

  // Touch delivery: gesture recognisers of the hit view and its ancestors see the touches first; the
  // view then gets them through the responder chain unless a recogniser that cancels touches recognised.
  void sendEvent(const Event& event);

  Responder* nextResponder() const override { return nullptr; }

  // The top-most controller shown: follows presentations from the root.
  std::shared_ptr<ViewController> topViewController() const;

 private:
  struct TouchRoute;
  std::shared_ptr<ViewController> root_;
  double windowLevel_ = LevelNormal;
  EdgeInsets safeInsets_;
  bool visible_ = false;
  std::vector<std::shared_ptr<TouchRoute>> routes_;
  int touchHolds_ = 0;
  friend class TouchHold;
  void becomeKey();
};

// Keyboard appearance for text inputs; the first responder of the key window owns it.
class Keyboard {
 public:
  static bool isVisible();
  static Rect frame();
  static void show();
  static void hide();
};

}  // namespace platform
