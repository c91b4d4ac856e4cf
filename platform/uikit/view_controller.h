// View controllers: each owns one root view, loaded on first use (`loadView`, then `viewDidLoad`), and
// hears the appearance calls in the platform's order: `viewWillAppear` before its view enters a visible
// window, `viewDidAppear` once the transition (animated on the current Clock) ended, and the
// disappearing pair the same way. Containers (navigation, tab bar) forward these calls to the child they
// show. A controller presents one other controller modally (full screen, form sheet, popover) and
// dismisses it with completions; presenting a screen while already presenting, or dismissing when nothing
// is presented, does nothing but log. An alert (or action sheet) is never lost that way: asked of a
// controller that already presents, it goes over the top-most presented controller; while that one is an
// alert or is going away, it waits and is shown once it has gone. An alert with the title and message of
// one already shown or waiting is not shown twice. When a presented controller has gone, the screens in
// front again hear `presentationDidEnd`. Size changes reach `viewWillTransitionToSize` with a coordinator.
// Segues are performed by identifier from what the controller's storyboard scene registered; an unknown
// identifier raises "InvalidArgumentException".
// Controllers are owned with std::shared_ptr (by the window, a parent or a presenter); main thread only.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/geometry.h"
#include "platform/uikit/associated.h"
#include "platform/uikit/bar_items.h"
#include "platform/uikit/view.h"

namespace platform {

class NavigationController;
class TabBarController;
class ViewController;
class SearchController;
class Storyboard;
class StoryboardSegue;

enum class ModalPresentationStyle { FullScreen, PageSheet, FormSheet, Popover, OverFullScreen, Automatic };
enum class LargeTitleDisplayMode { Automatic, Always, Never };
// How a segue shows its destination: pushed on the navigation stack (Show/Push; modal outside one),
// presented (Modal in the destination's style, FormSheet, Popover anchored at the sender's view).
enum class SegueKind { Show, Push, Modal, FormSheet, Popover };

// Collects what runs alongside a size change and after it.
class TransitionCoordinator {
 public:
  using Block = std::function<void(TransitionCoordinator&)>;
  explicit TransitionCoordinator(double duration, bool animated) : duration_(duration), animated_(animated) {}
  // Both run on the main thread: the animation inside the size change's animation block.
  bool animateAlongsideTransition(Block animation, Block completion);
  double transitionDuration() const { return duration_; }
  bool isAnimated() const { return animated_; }
  void runAnimations();
  void runCompletions();

 private:
  double duration_;
  bool animated_;
  std::vector<Block> animations_;
  std::vector<Block> completions_;
};

// What a navigation bar shows for one controller.
class NavigationItem {
 public:
  std::string title;
  std::shared_ptr<View> titleView;
  std::vector<std::shared_ptr<BarButtonItem>> leftBarButtonItems;
  std::vector<std::shared_ptr<BarButtonItem>> rightBarButtonItems;
  std::shared_ptr<BarButtonItem> backBarButtonItem;
  bool hidesBackButton = false;
  std::shared_ptr<SearchController> searchController;
  bool hidesSearchBarWhenScrolling = true;
  LargeTitleDisplayMode largeTitleDisplayMode = LargeTitleDisplayMode::Automatic;
  std::string prompt;

  std::shared_ptr<BarButtonItem> leftBarButtonItem() const {
    return leftBarButtonItems.empty() ? nullptr : leftBarButtonItems.front();
  }
  std::shared_ptr<BarButtonItem> rightBarButtonItem() const {
    return rightBarButtonItems.empty() ? nullptr : rightBarButtonItems.front();
  }
  void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item);
  void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item);
};

// Where a popover points: a view and a rectangle in it, or a bar button item.
class PopoverPresentationController {
 public:
  std::weak_ptr<View> sourceView;
  Rect sourceRect;
  std::weak_ptr<BarButtonItem> barButtonItem;
  unsigned permittedArrowDirections = 0xF;
};

// `viewDidAppear` and `viewDidDisappear` run through the table of replaceable implementations under
// these names, so a component may wrap them (its replacement gets the ViewController* as receiver and
// the animated flag as the one argument, and calls the original it took from the table).
inline constexpr const char* kViewControllerClassName = "UIViewController";
inline constexpr const char* kViewDidAppearSelector = "viewDidAppear:";
inline constexpr const char* kViewDidDisappearSelector = "viewDidDisappear:";

class ViewController : public Responder, public ViewOwner, public AssociatedValues,
                       public std::enable_shared_from_this<ViewController> {
 public:
  // Registers the two appearance calls' originals in the table (once per process; also done by the
  // first appearance transition).
  static void registerReplaceableAppearanceCalls();

  // The class as the runtime names it: the dynamic type's qualified name with "." between the
  // namespace (the module) and the class ("app.PlayerViewController"). A class may answer another name.
  virtual std::string className() const;
  // Its base class's name the same way; "" when the class does not say.
  virtual std::string superclassName() const { return ""; }
  // Whether the class belongs to the application rather than to the kit or another framework: every
  // class outside the kit's namespace unless it says otherwise.
  virtual bool isFromMainBundle() const;

  ViewController();
  // Views from the registered interface file `nibName` ("" for none).
  explicit ViewController(std::string nibName);
  ~ViewController() override;

  template <typename T = ViewController, typename... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }

  // The root view, loaded on first use.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<View> view);
  void loadViewIfNeeded() { view(); }
  const std::string& nibName() const { return nibName_; }
  // Builds the views for a storyboard scene (set by the scene's builder), run by the default loadView.
  void setViewBuilder(std::function<void(ViewController&)> builder) { viewBuilder_ = std::move(builder); }

  // Life cycle, overridden by screens (call the base).
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  virtual void viewWillLayoutSubviews() {}
  virtual void viewDidLayoutSubviews() {}
  virtual void viewSafeAreaInsetsDidChange() {}
  virtual void viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator);
  virtual void didReceiveMemoryWarning() {}
  virtual void willMoveToParentViewController(ViewController* /*parent*/) {}
  virtual void didMoveToParentViewController(ViewController* /*parent*/) {}
  virtual bool prefersStatusBarHidden() const { return false; }
  // A controller presented over this one, or over the container that shows it, has gone (`dismissed`,
  // an alert too): this screen is in front again, whether the presentation hid it or not. Heard by the
  // presenter and the children it shows, after their appearance calls and before the dismissal's
  // completion.
  virtual void presentationDidEnd(const ViewController& /*dismissed*/) {}

  // Title: also the navigation item's and the tab bar item's when they have none.
  const std::string& title() const { return title_; }
  virtual void setTitle(const std::string& title);
  NavigationItem& navigationItem() { return navigationItem_; }
  TabBarItem& tabBarItem() { return tabBarItem_; }
  std::vector<std::shared_ptr<BarButtonItem>>& toolbarItems() { return toolbarItems_; }
  // The built-in edit button: toggles `setEditing`.
  std::shared_ptr<BarButtonItem> editButtonItem();
  bool isEditing() const { return editing_; }
  virtual void setEditing(bool editing, bool animated);

  // Containment.
  ViewController* parentViewController() const { return parent_; }
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
  void addChildViewController(std::shared_ptr<ViewController> child);
  void removeFromParentViewController();
  NavigationController* navigationController() const;
  TabBarController* tabBarController() const;
  EdgeInsets additionalSafeAreaInsets() const { return additionalSafeArea_; }
  void setAdditionalSafeAreaInsets(EdgeInsets insets);

  // Presentation.
  ModalPresentationStyle modalPresentationStyle() const { return presentationStyle_; }
  void setModalPresentationStyle(ModalPresentationStyle style);
  // Present only for the popover style.
  PopoverPresentationController* popoverPresentationController();
  Size preferredContentSize() const { return preferredContentSize_; }
  void setPreferredContentSize(Size s) { preferredContentSize_ = s; }
  void presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                             std::function<void()> completion = {});
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion = {});
  std::shared_ptr<ViewController> presentedViewController() const;
  ViewController* presentingViewController() const;
  bool isBeingPresented() const { return beingPresented_; }
  bool isBeingDismissed() const { return beingDismissed_; }
  bool isMovingToParentViewController() const { return movingToParent_; }
  bool isMovingFromParentViewController() const { return movingFromParent_; }

  // Storyboards and segues. A scene's builder registers the segues its controller can perform.
  void addSegue(std::string identifier, SegueKind kind, std::function<std::shared_ptr<ViewController>()> destination);
  bool hasSegue(const std::string& identifier) const { return segues_.count(identifier) != 0; }
  Storyboard* storyboard() const { return storyboard_.get(); }
  void setStoryboard(std::shared_ptr<Storyboard> s) { storyboard_ = std::move(s); }
  const std::string& storyboardIdentifier() const { return storyboardIdentifier_; }
  void setStoryboardIdentifier(std::string id) { storyboardIdentifier_ = std::move(id); }
  void performSegueWithIdentifier(const std::string& identifier, std::any sender);
  virtual bool shouldPerformSegueWithIdentifier(const std::string& /*identifier*/, const std::any& /*sender*/) {
    return true;
  }
  virtual void prepareForSegue(StoryboardSegue& /*segue*/, const std::any& /*sender*/) {}

  // Appearance state, driven by containers, windows and presentations.
  enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
  Appearance appearance() const { return appearance_; }
  void beginAppearanceTransition(bool appearing, bool animated);
  void endAppearanceTransition();
  // The children whose appearance follows this controller's (all by default; containers: the shown one).
  virtual std::vector<ViewController*> childrenForAppearance() const;

  Responder* nextResponder() const override;
  void ownedViewWillLayoutSubviews() override { viewWillLayoutSubviews(); }
  void ownedViewDidLayoutSubviews() override { viewDidLayoutSubviews(); }
  void ownedViewSafeAreaInsetsDidChange() override { viewSafeAreaInsetsDidChange(); }

  // Insets a container adds for its bars, on top of `additionalSafeAreaInsets`.
  void setContainerSafeAreaInsets(EdgeInsets insets);
  // Size-transition fan-out used by windows and containers.
  void transitionToSize(Size size, TransitionCoordinator& coordinator);

 protected:
  std::vector<std::shared_ptr<ViewController>> children_;

 private:
  friend class Window;
  friend class NavigationController;
  void presentNow(std::shared_ptr<ViewController> controller, bool animated, std::function<void()> completion);
  // Alerts: queued on the first presenter of the chain, shown over its top-most presented controller.
  void presentAlert(std::shared_ptr<ViewController> alert, bool animated, std::function<void()> completion);
  void showWaitingAlert();
  bool tellsAlready(const ViewController& alert) const;
  ViewController* presentationRoot();
  // The controller at the start of the chain of presentations this one belongs to (the window's root).
  ViewController* presentationChainStart();
  Rect presentedFrame(ViewController& controller) const;

  std::shared_ptr<View> view_;
  std::string nibName_;
  std::function<void(ViewController&)> viewBuilder_;
  std::string title_;
  NavigationItem navigationItem_;
  TabBarItem tabBarItem_;
  std::vector<std::shared_ptr<BarButtonItem>> toolbarItems_;
  std::shared_ptr<BarButtonItem> editButton_;
  bool editing_ = false;
  ViewController* parent_ = nullptr;
  EdgeInsets additionalSafeArea_;
  ModalPresentationStyle presentationStyle_ = ModalPresentationStyle::FullScreen;
  std::unique_ptr<PopoverPresentationController> popover_;
  Size preferredContentSize_;
  std::shared_ptr<ViewController> presented_;
  ViewController* presenting_ = nullptr;
  std::shared_ptr<View> presentationContainer_;
  // Of a presented alert: what had the keys when it came, given them back when it goes.
  std::weak_ptr<View> keysBeforeAlert_;
  struct WaitingAlert {
    std::shared_ptr<ViewController> alert;
    bool animated;
    std::function<void()> completion;
  };
  // At the start of a chain: alerts waiting until the top-most presented controller lets them show.
  std::vector<WaitingAlert> waitingAlerts_;
  bool beingPresented_ = false;
  bool beingDismissed_ = false;
  bool movingToParent_ = false;
  bool movingFromParent_ = false;
  struct SegueTemplate {
    SegueKind kind;
    std::function<std::shared_ptr<ViewController>()> destination;
  };
  std::map<std::string, SegueTemplate> segues_;
  EdgeInsets containerSafeArea_;
  void applySafeAreaInsets();
  std::shared_ptr<Storyboard> storyboard_;
  std::string storyboardIdentifier_;
  Appearance appearance_ = Appearance::Disappeared;
  bool appearanceAnimated_ = false;
};

}  // namespace platform
