// Views: rectangles in a tree, each backed by a layer. A view has a frame in its superview's coordinates,
// bounds in its own, and the usual display properties; it takes part in hit testing, the responder chain,
// layout (`layoutSubviews`, autoresizing masks, constraints) and drawing (`drawRect` with the current
// graphics context pushed by the renderer).
//
// Animations: inside `View::animate` (or between `beginAnimations` and `commitAnimations`) the animatable
// setters (frame, bounds, centre, alpha, background colour, transform) take their end values at once and
// add a layer animation from the value shown before, so `layer()->presentation()` runs from start to end on
// the current Clock. The completion runs on the main queue once the clock has passed delay + duration;
// when one of its animations is replaced or removed first, it runs at once with finished = false.
//
// Ownership: a superview owns its subviews (std::shared_ptr), a subview points back weakly. Views must be
// made with std::make_shared (`View::make`), since animations and gestures hold weak references.
// Main thread only: the tree, geometry, layout, animation and responder entry points check and stop the
// process otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"
#include "platform/uikit/associated.h"
#include "platform/uikit/layer.h"
#include "platform/uikit/responder.h"

namespace platform {

class Window;
class GestureRecognizer;
class LayoutConstraint;
class View;

enum class ContentMode {
  ScaleToFill, ScaleAspectFit, ScaleAspectFill, Redraw, Center, Top, Bottom, Left, Right,
  TopLeft, TopRight, BottomLeft, BottomRight
};

// Autoresizing mask bits.
enum AutoresizingMask : unsigned {
  AutoresizingNone = 0,
  FlexibleLeftMargin = 1 << 0,
  FlexibleWidth = 1 << 1,
  FlexibleRightMargin = 1 << 2,
  FlexibleTopMargin = 1 << 3,
  FlexibleHeight = 1 << 4,
  FlexibleBottomMargin = 1 << 5,
};

enum class AnimationCurve { EaseInOut, EaseIn, EaseOut, Linear };

// A rectangle that constraints can refer to in place of a view (the safe-area guide).
class LayoutGuide {
 public:
  explicit LayoutGuide(View* owner) : owner_(owner) {}
  View* owningView() const { return owner_; }
  // In the owning view's coordinates: its bounds inset by its safe-area insets.
  Rect layoutFrame() const;

 private:
  View* owner_;
};

// What a view's owning controller hears of its view's layout pass.
class ViewOwner {
 public:
  virtual ~ViewOwner() = default;
  virtual void ownedViewWillLayoutSubviews() {}
  virtual void ownedViewDidLayoutSubviews() {}
  virtual void ownedViewSafeAreaInsetsDidChange() {}
};

class View : public Responder, public LayerDelegate, public AssociatedValues, public std::enable_shared_from_this<View> {
 public:
  explicit View(const Rect& frame = {});
  ~View() override;

  template <typename T = View, typename... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }

  // Geometry.
  Rect frame() const { return layer_->frame(); }
  virtual void setFrame(const Rect& frame);
  Rect bounds() const { return layer_->bounds(); }
  virtual void setBounds(const Rect& bounds);
  Point center() const { return layer_->position(); }
  void setCenter(Point center);
  AffineTransform transform() const { return layer_->affineTransform(); }
  void setTransform(const AffineTransform& t);

  // Display.
  double alpha() const { return layer_->opacity(); }
  void setAlpha(double alpha);
  bool isHidden() const { return layer_->isHidden(); }
  virtual void setHidden(bool hidden);
  std::optional<Color> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Color> color);
  // The view's own tint, else its superview's, else the system blue.
  Color tintColor() const;
  void setTintColor(std::optional<Color> color);
  bool clipsToBounds() const { return layer_->masksToBounds(); }
  void setClipsToBounds(bool clips) { layer_->setMasksToBounds(clips); }
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque) { opaque_ = opaque; }
  ContentMode contentMode() const { return contentMode_; }
  void setContentMode(ContentMode mode) { setNeedsDisplay(); contentMode_ = mode; }
  const std::shared_ptr<Layer>& layer() const { return layer_; }

  // Identity.
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  // Escape from the keyboard: a view that stands over the screen (a panel with its backdrop) closes
  // itself and answers true; the default answers false, and Escape then goes back a screen.
  virtual bool closeForEscape() { return false; }
  // The desktop's keys (see focus.h): whether Tab stops at this view (controls answer from their kind,
  // other views take none); what Return or Space does while it has the ring, and what an arrow does
  // (dx, dy each -1, 0 or 1); each answers whether it acted, so a key it leaves goes on to the window.
  virtual bool canTakeKeyFocus() const { return false; }
  virtual bool keyActivate() { return false; }
  virtual bool keyMove(int /*dx*/, int /*dy*/) { return false; }
  // Where the ring goes (and where the view stands in the reading order): a view of its own, or itself.
  virtual View* keyFocusRingView() { return this; }

  const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
  void setAccessibilityIdentifier(std::string id) { accessibilityIdentifier_ = std::move(id); }
  // The spoken label; controls that show a title or text answer it when none was set.
  virtual std::string accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
  bool isMultipleTouchEnabled() const { return multipleTouchEnabled_; }
  void setMultipleTouchEnabled(bool enabled) { multipleTouchEnabled_ = enabled; }

  // The tree. Adding a view that has a superview moves it.
  View* superview() const { return superview_.lock().get(); }
  std::shared_ptr<View> superviewShared() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(std::shared_ptr<View> view);
  void insertSubview(std::shared_ptr<View> view, std::size_t index);
  void insertSubviewBelow(std::shared_ptr<View> view, const View* sibling);
  void insertSubviewAbove(std::shared_ptr<View> view, const View* sibling);
  void bringSubviewToFront(const View* view);
  void sendSubviewToBack(const View* view);
  void exchangeSubviews(std::size_t a, std::size_t b);
  void removeFromSuperview();
  bool isDescendantOfView(const View* view) const;
  // Depth-first, this view first; null when none has the tag.
  View* viewWithTag(std::int64_t tag);
  std::shared_ptr<View> viewWithTagShared(std::int64_t tag);
  Window* window() const;

  // Coordinates. A null `view` means the window (the root of the tree).
  Point convertPointTo(Point p, const View* view) const;
  Point convertPointFrom(Point p, const View* view) const;
  Rect convertRectTo(const Rect& r, const View* view) const;
  Rect convertRectFrom(const Rect& r, const View* view) const;

  // Hit testing: the deepest visible, interactive view containing the point (in this view's coordinates).
  virtual View* hitTest(Point p, const Event* event = nullptr);
  virtual bool pointInside(Point p, const Event* event = nullptr) const;

  // Safe area: the window's insets, cut to this view's rectangle, plus the insets its controller adds.
  EdgeInsets safeAreaInsets() const;
  LayoutGuide* safeAreaLayoutGuide() { return &safeAreaGuide_; }
  // Insets added on top of what the superview passes down (controllers and containers set this).
  void setAdditionalSafeAreaInsets(EdgeInsets insets);
  EdgeInsets additionalSafeAreaInsets() const { return additionalSafeArea_; }
  virtual void safeAreaInsetsDidChange() {}
  EdgeInsets layoutMargins() const { return layoutMargins_; }
  void setLayoutMargins(EdgeInsets m) { layoutMargins_ = m; setNeedsLayout(); }

  // Autoresizing.
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool a) { autoresizesSubviews_ = a; }
  bool translatesAutoresizingMaskIntoConstraints() const { return translatesMask_; }
  void setTranslatesAutoresizingMaskIntoConstraints(bool t) { translatesMask_ = t; }

  // Layout pass. The base `layoutSubviews` applies the constraints this view holds.
  void setNeedsLayout();
  bool needsLayout() const { return needsLayout_; }
  void layoutIfNeeded();
  virtual void layoutSubviews();
  // Whether what the view shows changed without anyone asking for layout (bars following their items);
  // the layout pass then lays it out.
  virtual bool layoutIsStale() const { return false; }
  // Display pass: the renderer pushes a graphics context and calls `drawRect` for every picture; a pass
  // for a view nobody marked since its last one repaints the same content (`isRepaintingUnchanged`).
  void setNeedsDisplay();
  bool needsDisplay() const { return layer_->needsDisplay(); }
  bool isRepaintingUnchanged() const { return layer_->isRepaintingUnchanged(); }
  virtual void drawRect(const Rect& rect);
  // Whether this class draws its own content (overrides drawRect); the renderer skips the pass otherwise.
  virtual bool drawsContent() const { return false; }
  // Where this class's own drawing can put pixels, given its bounds, in the bounds' coordinates; null (the
  // default): anywhere in them. The renderer clips the drawing to it and, while the layer has no
  // background, border or contents of its own, counts only it as where the view paints: a view that
  // slides while drawing in a strip of itself is painted again only over that strip.
  virtual Rect drawnArea(const Rect& bounds) const {
    (void)bounds;
    return Rect::null();
  }
  void drawLayer(Layer& layer) override;

  // Sizes.
  virtual Size sizeThatFits(Size size) const;
  void sizeToFit();
  // Size wanted from its content; NoIntrinsicMetric (-1) in a dimension that has none.
  static constexpr double NoIntrinsicMetric = -1;
  virtual Size intrinsicContentSize() const { return {NoIntrinsicMetric, NoIntrinsicMetric}; }
  void invalidateIntrinsicContentSize() { if (auto s = superview()) s->setNeedsLayout(); }

  // Editing: makes the first responder inside this view resign; true when none is left.
  bool endEditing(bool force);

  // Asked when a recogniser wants to begin with touches that started on this view (recognisers of this
  // view's ancestors included); false makes it fail.
  virtual bool gestureRecognizerShouldBegin(GestureRecognizer& /*recognizer*/) { return true; }

  // Gesture recognisers attached to this view (each belongs to one view).
  void addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer);
  void removeGestureRecognizer(const GestureRecognizer* recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return gestures_; }

  // Constraints held by this view (about itself and its descendants).
  void addConstraint(std::shared_ptr<LayoutConstraint> c);
  void addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& cs);
  void removeConstraint(const LayoutConstraint* c);
  const std::vector<std::shared_ptr<LayoutConstraint>>& constraints() const { return constraints_; }

  // Responder chain: the owning controller when there is one, else the superview.
  Responder* nextResponder() const override;
  // Set by a view controller for its root view.
  void setOwner(Responder* controller, ViewOwner* hooks) { owner_ = controller; ownerHooks_ = hooks; }
  Responder* owningResponder() const { return owner_; }

  // Tree hooks for subclasses.
  virtual void willMoveToSuperview(View* /*newSuperview*/) {}
  virtual void didMoveToSuperview() {}
  virtual void willMoveToWindow(Window* /*newWindow*/) {}
  virtual void didMoveToWindow() {}
  virtual void didAddSubview(View* /*subview*/) {}
  virtual void willRemoveSubview(View* /*subview*/) {}

  // Block animations.
  static void animate(double duration, double delay, AnimationCurve curve, const std::function<void()>& animations,
                      std::function<void(bool)> completion = {});
  static void animate(double duration, const std::function<void()>& animations,
                      std::function<void(bool)> completion = {});
  // Begin/commit animations: the changes between the two calls animate with the settings made between.
  static void beginAnimations(const std::string& animationId = {});
  static void setAnimationDuration(double duration);
  static void setAnimationDelay(double delay);
  static void setAnimationCurve(AnimationCurve curve);
  static void setAnimationDidStop(std::function<void(bool)> completion);
  static void commitAnimations();
  static void performWithoutAnimation(const std::function<void()>& changes);
  static bool areAnimationsEnabled();
  static void setAnimationsEnabled(bool enabled);
  // Whether a block is being recorded right now.
  static bool isInAnimationBlock();

 protected:
  // Records an animatable change: at once outside an animation block, else with a layer animation.
  void changeAnimatable(const std::string& keyPath, const AnimatableValue& to);

 private:
  void applyAutoresizing(Size oldSize);
  void setSuperviewInternal(const std::shared_ptr<View>& parent);
  void notifyWindowChange(Window* newWindow, bool after);
  void safeAreaMayHaveChanged();
  // The safe area given the superview's (avoids walking up the tree during a layout pass).
  EdgeInsets safeAreaInsetsWithin(const View* parent, const EdgeInsets& parentInsets) const;
  void layoutTree(const EdgeInsets& safe);

  std::shared_ptr<Layer> layer_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::optional<Color> backgroundColor_;
  std::optional<Color> tintColor_;
  bool opaque_ = false;
  ContentMode contentMode_ = ContentMode::ScaleToFill;
  std::int64_t tag_ = 0;
  std::string accessibilityIdentifier_;
  std::string accessibilityLabel_;
  bool userInteractionEnabled_ = true;
  bool multipleTouchEnabled_ = false;
  EdgeInsets additionalSafeArea_;
  EdgeInsets layoutMargins_{8, 8, 8, 8};
  EdgeInsets lastSafeArea_;
  LayoutGuide safeAreaGuide_{this};
  unsigned autoresizingMask_ = AutoresizingNone;
  bool autoresizesSubviews_ = true;
  bool translatesMask_ = true;
  bool needsLayout_ = true;
  std::vector<std::shared_ptr<GestureRecognizer>> gestures_;
  std::vector<std::shared_ptr<LayoutConstraint>> constraints_;
  Responder* owner_ = nullptr;
  ViewOwner* ownerHooks_ = nullptr;
  bool layoutScheduled_ = false;
};

}  // namespace platform
