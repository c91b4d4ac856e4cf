// Containers: the navigation controller (a stack of controllers under a navigation bar; push and pop
// with the appearance calls of both sides; a bar whose height follows the large title as the shown
// controller's scroll view scrolls) and the tab bar controller (one controller per tab, a tab bar to
// switch between them, a delegate that can refuse a switch).
// Both own their children; main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/control.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/scroll_view.h"
#include "platform/uikit/view_controller.h"

namespace platform {

class NavigationController;
class SearchBar;

// Title text attributes of a bar: the font and colour, each optional (none: the bar's default).
struct TitleTextAttributes {
  std::optional<Font> font;
  std::optional<Color> color;
  bool empty() const { return !font && !color; }
};

class NavigationBar : public View {
 public:
  static constexpr double kHeight = 44;
  static constexpr double kLargeTitleHeight = 52;
  static constexpr double kSearchBarHeight = 52;

  explicit NavigationBar(NavigationController* controller);

  bool prefersLargeTitles() const { return prefersLargeTitles_; }
  void setPrefersLargeTitles(bool p);
  TitleTextAttributes largeTitleTextAttributes;
  TitleTextAttributes titleTextAttributes;
  std::optional<Color> barTintColor;
  bool translucent = true;

  // The item of the controller on top, and of the one below it (for the back button).
  NavigationItem* topItem() const;
  NavigationItem* backItem() const;
  // Whether the large title shows for the top controller.
  bool showsLargeTitle() const;
  // The text the bar shows as its title.
  std::string displayedTitle() const;
  Label* titleLabel() const { return titleLabel_.get(); }
  Button* backButton() const { return backButton_.get(); }

  void layoutSubviews() override;
  bool layoutIsStale() const override;
  // The controller is going away; the bar shows nothing from then on.
  void detach() { controller_ = nullptr; }
  // How far above its top the bar's background is drawn (the status bar's strip over the content).
  double backgroundExtension() const { return backgroundExtension_; }
  void setBackgroundExtension(double points) {
    if (points == backgroundExtension_) return;
    // Marked first: the strip it had is painted over where it was.
    setNeedsDisplay();
    backgroundExtension_ = points;
  }

 private:
  double backgroundExtension_ = 0;
  // What the last layout showed: items, texts and flags, compared to notice changes of the items.
  std::string contentSignature() const;
  NavigationController* controller_;
  std::string laidOut_;
  bool prefersLargeTitles_ = false;
  std::shared_ptr<Label> titleLabel_;
  std::shared_ptr<Label> largeTitleLabel_;
  std::shared_ptr<Button> backButton_;
  std::vector<std::shared_ptr<View>> itemViews_;
  // The title view's own width (as its screen set it) and the width the bar last gave it, so a title
  // view narrowed to the room between the items widens again when the room grows.
  const View* titleView_ = nullptr;
  double titleViewWidth_ = 0;
  double titleViewPlacedWidth_ = -1;
};

class NavigationControllerDelegate {
 public:
  virtual ~NavigationControllerDelegate() = default;
  virtual void willShowViewController(NavigationController&, ViewController&, bool /*animated*/) {}
  virtual void didShowViewController(NavigationController&, ViewController&, bool /*animated*/) {}
};

class NavigationController : public ViewController {
 public:
  static constexpr double kPushDuration = 0.35;

  NavigationController();
  explicit NavigationController(std::shared_ptr<ViewController> root);
  ~NavigationController() override;

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return children_; }
  void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated = false);
  std::shared_ptr<ViewController> topViewController() const;
  // The top controller, or what it presents.
  std::shared_ptr<ViewController> visibleViewController() const;

  void pushViewController(std::shared_ptr<ViewController> controller, bool animated);
  // The popped controller; null when only the root is left.
  std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
  std::vector<std::shared_ptr<ViewController>> popToRootViewControllerAnimated(bool animated);
  std::vector<std::shared_ptr<ViewController>> popToViewController(const ViewController* controller, bool animated);

  NavigationBar* navigationBar() { view(); return bar_.get(); }
  bool isNavigationBarHidden() const { return barHidden_; }
  void setNavigationBarHidden(bool hidden, bool animated = false);
  Toolbar* toolbar();
  bool isToolbarHidden() const { return toolbarHidden_; }
  void setToolbarHidden(bool hidden, bool animated = false);
  void setDelegate(std::weak_ptr<NavigationControllerDelegate> d) { delegate_ = std::move(d); }

  // The bar height now (follows the scroll position of the top controller's scroll view).
  double currentBarHeight() const;

  void loadView() override;
  std::vector<ViewController*> childrenForAppearance() const override;

 private:
  // The container's own layout pass (before the controller hears viewDidLayoutSubviews).
  void layoutContainer();
  void transition(const std::shared_ptr<ViewController>& from, const std::shared_ptr<ViewController>& to, bool push,
                  bool animated, std::vector<std::shared_ptr<ViewController>> removed);
  void installChildView(ViewController& child);
  void observeScrollView();
  void updateBarFrame();
  double expandedBarHeight() const;
  bool isShowing() const;

  std::shared_ptr<NavigationBar> bar_;
  std::shared_ptr<Toolbar> toolbar_;
  bool barHidden_ = false;
  bool toolbarHidden_ = true;
  std::weak_ptr<NavigationControllerDelegate> delegate_;
  std::weak_ptr<ScrollView> observed_;
  ScrollView::ObserverToken observerToken_ = 0;
  double barHeight_ = NavigationBar::kHeight;
};

class TabBarController;

class TabBarControllerDelegate {
 public:
  virtual ~TabBarControllerDelegate() = default;
  virtual bool shouldSelectViewController(TabBarController&, ViewController&) { return true; }
  virtual void didSelectViewController(TabBarController&, ViewController&) {}
};

// One tab of a tab bar: the item's image centred at the top and its title in small type under it, both
// in the bar's tint when selected and in the unselected tint (grey unless the bar sets one) otherwise.
// Template images take the colour; others show as they are.
class TabBarButton final : public Button {
 public:
  static constexpr double kImageSide = 25;
  static constexpr double kImageTop = 5;
  static constexpr double kTitleTop = 32;
  static constexpr double kTitleSize = 10;

  TabBarButton();
  void setColors(Color selected, Color unselected);
  void layoutSubviews() override;

 protected:
  void stateDidChange() override;

 private:
  void applyColors();
  Color selected_ = Color::systemBlue();
  Color unselected_ = Color::systemGray();
};

class TabBar : public View {
 public:
  static constexpr double kHeight = 49;
  explicit TabBar(TabBarController* controller);
  // One button per tab, in order (for finding and tapping).
  const std::vector<std::shared_ptr<Button>>& buttons() const { return buttons_; }
  std::optional<Color> barTintColor;
  // The colour of the tabs not selected; grey when unset. The selected one takes the bar's tint.
  std::optional<Color> unselectedItemTintColor;
  void rebuild();
  void layoutSubviews() override;
  bool layoutIsStale() const override { return controller_ && itemsSignature() != built_; }
  void detach() { controller_ = nullptr; }

 private:
  std::string itemsSignature() const;
  TabBarController* controller_;
  std::string built_;
  std::vector<std::shared_ptr<Button>> buttons_;
};

class TabBarController : public ViewController {
 public:
  static constexpr std::size_t NotFound = static_cast<std::size_t>(-1);

  TabBarController();
  ~TabBarController() override;

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return children_; }
  void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated = false);
  std::size_t selectedIndex() const { return selected_; }
  // Out-of-range indexes are ignored.
  void setSelectedIndex(std::size_t index);
  std::shared_ptr<ViewController> selectedViewController() const;
  void setSelectedViewController(const std::shared_ptr<ViewController>& controller);
  // A person's tap on a tab: asks the delegate; a second tap on a navigation tab pops to its root.
  void userSelectIndex(std::size_t index);
  TabBar* tabBar() { view(); return tabBar_.get(); }
  void setDelegate(std::weak_ptr<TabBarControllerDelegate> d) { delegate_ = std::move(d); }

  void loadView() override;
  std::vector<ViewController*> childrenForAppearance() const override;

 private:
  void layoutContainer();
  void show(std::size_t index);
  std::shared_ptr<TabBar> tabBar_;
  std::size_t selected_ = NotFound;
  std::weak_ptr<TabBarControllerDelegate> delegate_;
};

}  // namespace platform
