/*
 * Keeps a stack of screens under a navigation bar, and a set of tabs over a tab bar, with both
 * bars filled from the items of their controllers' children. Each container view calls its
 * controller back during layout to place the bars, and the navigation bar's height also follows
 * the top screen's scroll offset. Stack changes update the child list first and, when the top
 * changes, go through transition(), which pairs the appearance calls around an optional slide. Tab
 * changes go through show(), without a slide. The bars hold plain pointers to their controllers,
 * so both controllers' destructors detach them.
 */
#include "platform/uikit/navigation.h"

#include <algorithm>
#include <cmath>

#include "platform/system/system_log.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/search_controller.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {

constexpr const char* kLogFacility = "uikit";
constexpr const char* kBackLabel = "Back";
// The least a back button is shortened to, so some of it still shows to be clicked.
constexpr double kMinimumBackWidth = 44;
constexpr double kLargeTitleSize = 34;
constexpr double kTitleSize = 17;

// A container view that lays out its controller's bars in its own pass, as the platform's containers
// do, so a subclass's viewDidLayoutSubviews sees (and may change) the bars' frames.
class ContainerView : public View {
 public:
  ContainerView(const Rect& frame, std::function<void()> layout) : View(frame), layout_(std::move(layout)) {}
  // The base pass runs first, so the frames the controller sets in its callback are the ones that
  // stand at the end of this method.
  void layoutSubviews() override {
    View::layoutSubviews();
    if (layout_) layout_();
  }

 private:
  std::function<void()> layout_;
};

// Room under the search field for its scope buttons while they show.
constexpr double kScopeBarHeight = 44;

// The height the item's search field takes in the bar: the field, and its scope buttons under it while
// they show; 0 without a search field.
double searchHeight(const NavigationItem* item) {
  if (!item || !item->searchController) return 0;
  const auto& field = item->searchController->searchBar();
  return NavigationBar::kSearchBarHeight + (field && field->showsScopeBar() ? kScopeBarHeight : 0);
}

// Depth-first search in subview order that returns the first scroll view met. The depth counts
// levels below v: 0 looks at v alone, 1 also at its direct subviews.
ScrollView* findScrollView(View* v, int depth) {
  if (!v) return nullptr;
  if (auto* s = dynamic_cast<ScrollView*>(v)) return s;
  if (depth == 0) return nullptr;
  for (const auto& sub : v->subviews()) {
    if (auto* s = findScrollView(sub.get(), depth - 1)) return s;
  }
  return nullptr;
}

}  // namespace

// ---- Navigation bar

NavigationBar::NavigationBar(NavigationController* controller)
    : View(Rect(0, 0, 0, kHeight)),
      controller_(controller),
      titleLabel_(std::make_shared<Label>()),
      largeTitleLabel_(std::make_shared<Label>()),
      backButton_(std::make_shared<Button>(ButtonType::System)) {
  setBackgroundColor(Color::secondarySystemBackground());
  titleLabel_->setTextAlignment(TextAlignment::Center);
  backButton_->setAccessibilityLabel(kBackLabel);
}

void NavigationBar::setPrefersLargeTitles(bool p) {
  prefersLargeTitles_ = p;
  if (controller_) controller_->view()->setNeedsLayout();
  setNeedsLayout();
}

// The pointer leads into the top controller's own item, so it is good only while that controller
// lives. Null without a controller or with an empty stack.
NavigationItem* NavigationBar::topItem() const {
  if (!controller_) return nullptr;
  auto top = controller_->topViewController();
  return top ? &top->navigationItem() : nullptr;
}

NavigationItem* NavigationBar::backItem() const {
  if (!controller_) return nullptr;
  const auto& list = controller_->viewControllers();
  if (list.size() < 2) return nullptr;
  return &list[list.size() - 2]->navigationItem();
}

// An item set to Always gets a large title even when the bar does not prefer them; otherwise the
// bar's preference must be on and the item must not say Never.
bool NavigationBar::showsLargeTitle() const {
  NavigationItem* item = topItem();
  if (!item) return false;
  if (item->largeTitleDisplayMode == LargeTitleDisplayMode::Always) return true;
  return prefersLargeTitles_ && item->largeTitleDisplayMode != LargeTitleDisplayMode::Never;
}

std::string NavigationBar::displayedTitle() const {
  NavigationItem* item = topItem();
  return item ? item->title : std::string();
}

// Sums up what the bar shows in one string that can be compared cheaply. Titles go in as text,
// while views and bar button items go in by address, so replacing an item changes the signature
// but changing something inside it does not.
std::string NavigationBar::contentSignature() const {
  std::string sig;
  auto add = [&](const void* p) { sig += std::to_string(reinterpret_cast<std::uintptr_t>(p)) + ","; };
  NavigationItem* item = topItem();
  add(item);
  if (!item) return sig;
  sig += item->title + "\x1f";
  add(item->titleView.get());
  add(item->searchController.get());
  for (const auto& i : item->leftBarButtonItems) add(i.get());
  sig += "|";
  for (const auto& i : item->rightBarButtonItems) add(i.get());
  sig += item->hidesBackButton ? "h" : "s";
  sig += showsLargeTitle() ? "L" : "l";
  if (NavigationItem* back = backItem()) {
    sig += back->title;
    add(back->backBarButtonItem.get());
  }
  return sig;
}

bool NavigationBar::layoutIsStale() const { return contentSignature() != laidOut_; }

void NavigationBar::layoutSubviews() {
  View::layoutSubviews();
  const std::string signature = contentSignature();
  // New items may change the bar's height (a search bar, large titles): the container lays out again.
  if (signature != laidOut_ && controller_ && controller_->isViewLoaded()) controller_->view()->setNeedsLayout();
  // Recorded before the views are placed. The next pass with the same content then finds no
  // difference and does not ask the container for another layout, which would otherwise repeat
  // without end.
  laidOut_ = signature;
  // Declared ahead of dropUnplaced, and so released after it: the bar is still alive when that
  // destructor runs at the end of the pass.
  auto self = shared_from_this();
  // Views stay in the bar across passes; only those no longer shown leave it, so a search field being
  // edited keeps its focus while the bar lays out.
  std::vector<std::shared_ptr<View>> previous;
  previous.swap(itemViews_);
  // Runs on each way out of the method. On the early return without a top item nothing has been
  // placed, so all of the previous views leave. A view that has since moved to another superview
  // is left where it is.
  struct DropUnplaced {
    NavigationBar* bar;
    std::vector<std::shared_ptr<View>>& previous;
    ~DropUnplaced() {
      for (auto& v : previous) {
        const bool placed = std::find(bar->itemViews_.begin(), bar->itemViews_.end(), v) != bar->itemViews_.end();
        if (!placed && v->superview() == bar) v->removeFromSuperview();
      }
    }
  } dropUnplaced{this, previous};
  const Rect b = bounds();
  NavigationItem* item = topItem();
  if (!item) return;
  // Sets the frame and records the view as shown in this pass. A view already in the bar is not
  // added again, which is what preserves its focus.
  auto place = [&](const std::shared_ptr<View>& v, const Rect& r) {
    v->setFrame(r);
    if (v->superview() != this) addSubview(v);
    itemViews_.push_back(v);
  };
  // Title row. The small title shows once the large one has mostly scrolled away (the search field,
  // when it stays, is below the large title and does not count).
  const bool large = showsLargeTitle();
  // What is left of the bar's height after the title row and the search field. As the bar shrinks,
  // the large title therefore gives up its room before the search field does. Pulling down past
  // the top can make this larger than the large title's own height.
  const double largeShown = std::max(0.0, b.height() - kHeight - searchHeight(item));
  const bool collapsed = !large || largeShown < kLargeTitleHeight / 2;
  titleLabel_->setText(item->title);
  titleLabel_->setFont(titleTextAttributes.font.value_or(Font::systemFont(kTitleSize, FontWeight::Semibold)));
  if (titleTextAttributes.color) titleLabel_->setTextColor(*titleTextAttributes.color);
  const Size ts = titleLabel_->intrinsicContentSize();
  if (item->titleView) {
    Size s = item->titleView->bounds().size;
    // titleViewWidth_ is the width the view came with, titleViewPlacedWidth_ the one the last pass
    // gave it. A width that differs from the placed one was set from outside and becomes the new
    // wish. For example, a 200 wide view narrowed to 120 comes back as 120, which matches, so 200
    // is kept and the view can widen again when there is room.
    if (item->titleView.get() != titleView_ || s.width != titleViewPlacedWidth_) {
      titleView_ = item->titleView.get();
      titleViewWidth_ = s.width;
    }
    s.width = titleViewWidth_;
    place(item->titleView, Rect(b.midX() - s.width / 2, (kHeight - s.height) / 2, s.width, s.height));
  } else {
    // Placed once the items are: it goes between them.
    titleLabel_->setAlpha(collapsed ? 1 : 0);
  }
  if (large) {
    largeTitleLabel_->setText(item->title);
    largeTitleLabel_->setFont(largeTitleTextAttributes.font.value_or(Font::systemFont(kLargeTitleSize, FontWeight::Bold)));
    if (largeTitleTextAttributes.color) largeTitleLabel_->setTextColor(*largeTitleTextAttributes.color);
    place(largeTitleLabel_, Rect(16, kHeight, std::max(0.0, b.width() - 32), std::min(largeShown, kLargeTitleHeight)));
    largeTitleLabel_->setHidden(largeShown <= 0);
  }
  // Right items from the right edge first, then the back button and the left items from the left: the
  // back button knows what room the title needs.
  double right = b.width() - 8;
  // Works inward from 8 short of the right edge with gaps of 8. In a bar 320 wide, a first item of
  // 40 sits at 272 and the next one ends at 264. Afterwards right marks the end of the room left
  // for the title.
  for (const auto& bi : item->rightBarButtonItems) {
    auto v = bi->view();
    if (!v) continue;
    const double w = std::max(v->bounds().width(), v->intrinsicContentSize().width);
    right -= w;
    place(v, Rect(right, 0, w, kHeight));
    right -= 8;
  }
  double leftItems = 0;
  for (const auto& bi : item->leftBarButtonItems) {
    if (auto v = bi->view()) leftItems += std::max(v->bounds().width(), v->intrinsicContentSize().width) + 8;
  }
  double left = 8;
  NavigationItem* back = backItem();
  // Left items take the place of the back button, so it shows only when there are none, a screen
  // lies below, and the item does not hide it.
  if (back && !item->hidesBackButton && item->leftBarButtonItems.empty()) {
    // The previous screen's own back item wins over that screen's title, and an empty text from
    // either becomes the standard label.
    std::string title = back->backBarButtonItem ? back->backBarButtonItem->title() : back->title;
    if (title.empty()) title = kBackLabel;
    // Layout runs many times over the same button. Without this check each pass would add another
    // action, and one tap would pop several screens.
    if (backButton_->actionCount(TouchUpInside) == 0) {
      // The bar owns the button, so it is alive when the button is tapped; its controller may not be.
      backButton_->addTarget(this, [this](Control&, const Event*) {
        if (controller_) controller_->popViewControllerAnimated(true);
      }, TouchUpInside);
    }
    // A back title that would leave the bar's title less than its width gives way: the button says
    // "Back", and is shortened (with an ellipsis) when even that takes the title's room.
    const double titleNeeds = item->titleView ? titleViewWidth_ : ts.width;
    // What the back button may take without squeezing the title. In a bar 320 wide with no other
    // items and a title of 150, right is 312 and the room is 312 - 8 - 150 - 8 = 146, so a back
    // title measuring 180 is replaced by the standard label.
    const double room = std::max(0.0, right - left - leftItems - titleNeeds - 8);
    // Measured before it is set: setting the long title and then "Back" on every pass would be a change
    // each time, and each change asks for another pass.
    Size s = backButton_->intrinsicContentSizeForTitle(title);
    if (s.width > room && title != kBackLabel) {
      title = kBackLabel;
      s = backButton_->intrinsicContentSizeForTitle(title);
    }
    backButton_->setTitle(title);
    // The minimum bounds the room, not the button: with a room of 20 a label of 60 is cut to 44,
    // while one of 30 keeps its 30.
    const double w = std::min(s.width, std::max(room, kMinimumBackWidth));
    place(backButton_, Rect(left, 0, w, kHeight));
    left += w + 8;
  }
  for (const auto& bi : item->leftBarButtonItems) {
    auto v = bi->view();
    if (!v) continue;
    const double w = std::max(v->bounds().width(), v->intrinsicContentSize().width);
    place(v, Rect(left, 0, w, kHeight));
    left += w + 8;
  }
  // The title stays centred while the items leave it room; else it moves over into the room between
  // them, and is shortened (with an ellipsis) to that room when it is wider: it never covers an item.
  if (!item->titleView) {
    const double room = std::max(0.0, right - left);
    const double w = std::min(ts.width, room);
    // The inner max keeps the upper limit from falling below the lower one, which std::clamp
    // requires. With a bar 320 wide, left 100, right 264 and a title of 200, the width becomes
    // 164; centred it would start at 78, so it moves to 100.
    const double x = std::clamp(b.midX() - w / 2, left, std::max(left, right - w));
    place(titleLabel_, Rect(x, (kHeight - ts.height) / 2, w, ts.height));
  }
  // A title view likewise, narrowed to the room when it is wider.
  if (item->titleView) {
    // The frame is the one set earlier in this pass, with the view's wished width. It could not be
    // fitted then because the room is known only now that the items are placed.
    const Rect f = item->titleView->frame();
    const double room = std::max(0.0, right - left);
    const double w = std::min(f.width(), room);
    const double x = std::clamp(b.midX() - w / 2, left, std::max(left, right - w));
    place(item->titleView, Rect(x, f.minY(), w, f.height()));
    // Remembered so that the next pass can tell this narrowing from a new width set by the view's
    // owner.
    titleViewPlacedWidth_ = w;
  }
  if (item->searchController) {
    auto bar = item->searchController->searchBar();
    const double height = searchHeight(item);
    // The field sits against the bottom of the bar and rises as the bar shrinks, but it stops
    // under the title row. Its height does not shrink with the bar.
    place(bar, Rect(8, std::max(kHeight, b.height() - height), std::max(0.0, b.width() - 16), height));
  }
}

// ---- Navigation controller

NavigationController::NavigationController() : bar_(std::make_shared<NavigationBar>(this)) {}

// No transition runs for the root, so it is told here that its move is complete. Its view goes in
// later, when loadView() runs.
NavigationController::NavigationController(std::shared_ptr<ViewController> root) : NavigationController() {
  if (root) {
    addChildViewController(root);
    root->didMoveToParentViewController(this);
  }
}

// The scroll view is not owned and may outlive the controller, while the observer registered on it
// captures a plain this. Removing it keeps a later scroll from calling into a destroyed object.
NavigationController::~NavigationController() {
  if (auto s = observed_.lock()) s->removeObserver(observerToken_);
  bar_->detach();
}

std::shared_ptr<ViewController> NavigationController::topViewController() const {
  return children_.empty() ? nullptr : children_.back();
}

// A presented controller covers the stack, so it comes before the top one.
std::shared_ptr<ViewController> NavigationController::visibleViewController() const {
  auto top = topViewController();
  if (auto p = presentedViewController()) return p;
  return top;
}

// The layout callback holds the controller weakly: the controller owns the view, so a strong
// pointer would form a cycle and neither would be freed.
void NavigationController::loadView() {
  std::weak_ptr<ViewController> weak = weak_from_this();
  auto container = std::make_shared<ContainerView>(Screen::main().bounds(), [weak] {
    if (auto self = weak.lock()) static_cast<NavigationController*>(self.get())->layoutContainer();
  });
  container->setBackgroundColor(Color::systemBackground());
  // The container must be set before the calls below, as installChildView() and updateBarFrame()
  // reach it through view(). The bar goes in ahead of the child because the child is inserted
  // beneath it.
  setView(container);
  container->addSubview(bar_);
  if (auto top = topViewController()) installChildView(*top);
  updateBarFrame();
}

// The bar's height with nothing scrolled away. Children get this as their top inset, so the inset
// stays the same while scrolling shrinks the bar.
double NavigationController::expandedBarHeight() const {
  if (barHidden_) return 0;
  double h = NavigationBar::kHeight;
  if (bar_->showsLargeTitle()) h += NavigationBar::kLargeTitleHeight;
  h += searchHeight(bar_->topItem());
  return h;
}

double NavigationController::currentBarHeight() const { return barHidden_ ? 0 : barHeight_; }

// The child fills the whole container, reaching under the bars, and the insets tell it how much
// they cover. A view already in the container keeps its place in the order.
void NavigationController::installChildView(ViewController& child) {
  auto v = child.view();
  v->setFrame(view()->bounds());
  v->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
  child.setContainerSafeAreaInsets({expandedBarHeight(), 0, toolbarHidden_ ? 0.0 : 44.0, 0});
  if (v->superview() != view().get()) view()->insertSubviewBelow(v, bar_.get());
}

// Moves the offset observer to the scroll view of the current top screen, if it has one at its
// root or directly below. A screen whose view is not loaded is passed over, so looking does not
// load it.
void NavigationController::observeScrollView() {
  auto top = topViewController();
  ScrollView* found = top && top->isViewLoaded() ? findScrollView(top->view().get(), 1) : nullptr;
  auto current = observed_.lock();
  // Also the usual case in a layout pass: the same scroll view keeps its observer, and none is
  // registered twice. With neither a current nor a found one, both sides are null and there is
  // nothing to do.
  if (current.get() == found) return;
  if (current) current->removeObserver(observerToken_);
  observed_.reset();
  if (!found) return;
  auto shared = std::static_pointer_cast<ScrollView>(found->shared_from_this());
  observed_ = shared;
  NavigationController* self = this;
  observerToken_ = shared->addOffsetObserver([self](ScrollView&) { self->updateBarFrame(); });
}

// Works out the bar's height from the scroll offset. It runs from layout and also straight from
// the offset observer, so the bar follows a scroll without waiting for a pass of the container.
void NavigationController::updateBarFrame() {
  if (!isViewLoaded()) return;
  const Rect b = view()->bounds();
  const double top = view()->safeAreaInsets().top - additionalSafeAreaInsets().top;
  double height = NavigationBar::kHeight;
  if (!barHidden_) {
    NavigationItem* item = bar_->topItem();
    const bool search = item && item->searchController;
    const bool hides = search && item->hidesSearchBarWhenScrolling;
    // The parts that scroll away: the large title, and the search field if its item lets it hide.
    // A field that stays is counted in the fixed part instead, so it is never in both.
    const double collapsible = (bar_->showsLargeTitle() ? NavigationBar::kLargeTitleHeight : 0) +
                               (hides ? searchHeight(item) : 0);
    const double fixed = NavigationBar::kHeight + (search && !hides ? searchHeight(item) : 0);
    double scrolled = 0;
    if (auto s = observed_.lock()) scrolled = s->contentOffset().y - s->minimumContentOffset().y;
    // With a collapsible part of 60, scrolling by 25 leaves 35 of it and scrolling by 60 or more
    // leaves the fixed part alone. Pulling 10 past the top makes scrolled -10, and the bar grows
    // to 70 over the fixed part.
    height = fixed + std::max(0.0, collapsible - scrolled);
  }
  barHeight_ = height;
  bar_->setHidden(barHidden_);
  bar_->setFrame(Rect(0, top, b.width(), height));
  // The bar's background reaches up over the status bar's strip, so content scrolled under it is covered.
  bar_->setBackgroundExtension(top);
  // Laid out at once, so the titles and the search field match the new height as soon as this
  // returns.
  bar_->setNeedsLayout();
  bar_->layoutIfNeeded();
}

void NavigationController::layoutContainer() {
  if (auto top = topViewController(); top && top->isViewLoaded()) {
    top->setContainerSafeAreaInsets({expandedBarHeight(), 0, toolbarHidden_ ? 0.0 : 44.0, 0});
  }
  // Must come before updateBarFrame(), which reads the offset of the observed scroll view; after a
  // change of the top screen that would still be the old one's.
  observeScrollView();
  updateBarFrame();
  if (toolbar_) {
    const Rect b = view()->bounds();
    const double bottom = view()->safeAreaInsets().bottom;
    toolbar_->setFrame(Rect(0, b.height() - bottom - 44, b.width(), 44));
  }
}

// Appearance changes of the container are passed on to the top screen alone, since the ones below
// it are covered.
std::vector<ViewController*> NavigationController::childrenForAppearance() const {
  auto top = topViewController();
  if (!top) return {};
  return {top.get()};
}

bool NavigationController::isShowing() const {
  return appearance() == Appearance::Appeared || appearance() == Appearance::Appearing;
}

// The controller joins the stack before the transition starts, so the bar and the insets are
// already worked out for it. It hears that its move is complete when the transition finishes.
void NavigationController::pushViewController(std::shared_ptr<ViewController> controller, bool animated) {
  requireMainThread("NavigationController::pushViewController");
  if (!controller) return;
  // A controller has one parent at a time, so one held by another container is refused just like
  // one already in this stack.
  if (std::find(children_.begin(), children_.end(), controller) != children_.end() || controller->parentViewController()) {
    SystemLog::write(LogLevel::Warning, kLogFacility, "Pushing a controller that is already shown is not supported");
    return;
  }
  auto from = topViewController();
  addChildViewController(controller);
  transition(from, controller, true, animated, {});
}

// The root is not popped: with fewer than two screens the result is null. The stack is shortened
// before the transition, so the bar already shows the item of the screen below while the popped
// one slides away.
std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
  requireMainThread("NavigationController::popViewControllerAnimated");
  if (children_.size() < 2) return nullptr;
  auto popped = children_.back();
  auto to = children_[children_.size() - 2];
  popped->willMoveToParentViewController(nullptr);
  popped->removeFromParentViewController();
  transition(popped, to, false, animated, {popped});
  return popped;
}

// Returns the removed controllers from the lowest to the top one. With the stack A, B, C, D and
// target B it removes C and D and runs one transition from D to B; C has no part in it. The result
// is empty when the target is not in the stack or is already the top.
std::vector<std::shared_ptr<ViewController>> NavigationController::popToViewController(const ViewController* target,
                                                                                       bool animated) {
  requireMainThread("NavigationController::popToViewController");
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == target; });
  if (it == children_.end() || it + 1 == children_.end()) return {};
  // The removed controllers and both ends of the transition are copied out first, because taking
  // children out of the stack invalidates the iterator.
  std::vector<std::shared_ptr<ViewController>> removed(it + 1, children_.end());
  auto from = children_.back();
  auto to = *it;
  for (auto& r : removed) {
    r->willMoveToParentViewController(nullptr);
    r->removeFromParentViewController();
  }
  transition(from, to, false, animated, removed);
  return removed;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewControllerAnimated(bool animated) {
  if (children_.empty()) return {};
  return popToViewController(children_.front().get(), animated);
}

// Controllers in both lists stay children and are not told of any move. Going from A, B to A, C, D
// removes B, keeps A, tells C at once that it has moved, and leaves D to be told when the
// transition ends.
void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated) {
  requireMainThread("NavigationController::setViewControllers");
  auto from = topViewController();
  std::vector<std::shared_ptr<ViewController>> removed;
  // Loops over a copy, since removing a child changes children_ during the loop.
  for (auto& c : std::vector<std::shared_ptr<ViewController>>(children_)) {
    if (std::find(controllers.begin(), controllers.end(), c) == controllers.end()) {
      c->willMoveToParentViewController(nullptr);
      c->removeFromParentViewController();
      removed.push_back(c);
    }
  }
  // Emptied so the stack can be refilled in the order of the new list; the kept controllers still
  // have this as their parent, which is how the loop below knows them.
  children_.clear();
  for (auto& c : controllers) {
    if (c->parentViewController() == this) {
      children_.push_back(c);
    } else {
      addChildViewController(c);
      if (c != controllers.back()) c->didMoveToParentViewController(this);
    }
  }
  auto to = topViewController();
  // With the same top screen nothing visible changes, so no transition runs. An empty list makes
  // the new top null, which transition() accepts.
  if (to != from) transition(from, to, true, animated, removed);
}

// Expects the child list to be changed already. It installs the arriving view, starts the
// appearance calls, lays everything out at its final place, then slides or finishes at once.
// Either end may be null, as with the first push or an emptied stack.
void NavigationController::transition(const std::shared_ptr<ViewController>& from,
                                      const std::shared_ptr<ViewController>& to, bool push, bool animated,
                                      std::vector<std::shared_ptr<ViewController>> removed) {
  auto self = std::static_pointer_cast<NavigationController>(shared_from_this());
  // Read once and used again in finish, so each begin call on a screen gets its matching end call
  // even if the container's own state changes during the slide.
  const bool showing = isShowing();
  if (auto d = delegate_.lock(); d && to) d->willShowViewController(*this, *to, animated);
  if (isViewLoaded() && to) {
    installChildView(*to);
    // On a pop the arriving view goes beneath the leaving one, which then slides off and uncovers
    // it.
    if (!push && from && from->isViewLoaded() && from->view()->superview() == view().get()) {
      view()->insertSubviewBelow(to->view(), from->view().get());
    }
  }
  // While the transition runs, the pushed controller is moving to its parent and a popped one from it.
  if (push && to) to->movingToParent_ = true;
  if (!push && from) from->movingFromParent_ = true;
  if (showing) {
    if (from) from->beginAppearanceTransition(false, animated);
    if (to) to->beginAppearanceTransition(true, animated);
  }
  // The final layout is done before the slide, so the animation moves finished screens and the new
  // top's scroll view already drives the bar.
  if (isViewLoaded()) {
    observeScrollView();
    updateBarFrame();
    view()->layoutIfNeeded();
  }
  std::weak_ptr<NavigationController> weak = self;
  // Holds both screens and the removed ones strongly, so they live until the slide ends, but the
  // container weakly. If the container is gone by then, the appearance calls and flags are still
  // completed and the rest is skipped.
  auto finish = [weak, from, to, push, showing, animated, removed](bool) {
    auto nav = weak.lock();
    if (from && from != to && from->isViewLoaded() && nav && nav->isViewLoaded() &&
        from->view()->superview() == nav->view().get()) {
      from->view()->removeFromSuperview();
    }
    if (showing) {
      if (from) from->endAppearanceTransition();
      if (to) to->endAppearanceTransition();
    }
    if (to) to->movingToParent_ = false;
    if (from) from->movingFromParent_ = false;
    if (!nav) return;
    // From here on the container is needed. The toolbar is filled from the new top, the pushed
    // screen learns that its move is complete, and the delegate hears last.
    if (nav->toolbar_ && to) nav->toolbar_->setItems(to->toolbarItems());
    if (push && to) to->didMoveToParentViewController(nav.get());
    if (auto d = nav->delegate_.lock(); d && to) d->didShowViewController(*nav, *to, animated);
    nav->observeScrollView();
    nav->updateBarFrame();
  };
  // A slide needs a showing container and an arriving screen; in other cases finish runs before
  // this method returns.
  if (animated && showing && isViewLoaded() && to) {
    const double w = view()->bounds().width();
    const Rect b = view()->bounds();
    // The arriving screen is drawn sliding in but laid out at its place: it takes no tap until it is there.
    std::shared_ptr<TouchHold> hold;
    if (Window* window = view()->window()) hold = window->holdTouches();
    // The start position is set outside the animation, so the view jumps there instead of sliding
    // to it. With a width of 390, a push brings the new screen from 390 to 0 while the old one
    // goes to -130; a pop starts the screen below at -130 and sends the top one to 390.
    View::performWithoutAnimation([&] { to->view()->setFrame(b.offsetBy(push ? w : -w / 3, 0)); });
    View::animate(kPushDuration, 0, AnimationCurve::EaseInOut, [&] {
      to->view()->setFrame(b);
      if (from && from->isViewLoaded()) from->view()->setFrame(b.offsetBy(push ? -w / 3 : w, 0));
    }, [finish, hold](bool finished) {
      if (hold) hold->release();
      finish(finished);
    });
  } else {
    finish(true);
  }
}

// Changes the top screen's inset along with the bar, so its content takes up the room at once. The
// second argument has no effect.
void NavigationController::setNavigationBarHidden(bool hidden, bool) {
  barHidden_ = hidden;
  if (isViewLoaded()) view()->setNeedsLayout();
  if (auto top = topViewController(); top && top->isViewLoaded()) {
    top->setContainerSafeAreaInsets({expandedBarHeight(), 0, toolbarHidden_ ? 0.0 : 44.0, 0});
  }
  updateBarFrame();
}

// Created on first use, which is why layoutContainer() and the end of a transition check for it
// first. It starts out hidden or shown according to the current flag.
Toolbar* NavigationController::toolbar() {
  if (!toolbar_) {
    toolbar_ = std::make_shared<Toolbar>();
    toolbar_->setHidden(toolbarHidden_);
    view()->addSubview(toolbar_);
  }
  return toolbar_.get();
}

// The flag is set first because a toolbar created by the next call reads it. The child's bottom
// inset follows in the layout pass requested at the end.
void NavigationController::setToolbarHidden(bool hidden, bool) {
  toolbarHidden_ = hidden;
  toolbar()->setHidden(hidden);
  if (auto top = topViewController()) toolbar()->setItems(top->toolbarItems());
  view()->setNeedsLayout();
}

// ---- Tab bar

TabBarButton::TabBarButton() : Button(ButtonType::Custom) {
  titleLabel()->setFont(Font::systemFont(kTitleSize, FontWeight::Medium));
  titleLabel()->setTextAlignment(TextAlignment::Center);
  applyColors();
}

// The tab bar calls this for each button in each of its layout passes, so unchanged colours return
// early and cause no further work.
void TabBarButton::setColors(Color selected, Color unselected) {
  if (selected == selected_ && unselected == unselected_) return;
  selected_ = selected;
  unselected_ = unselected;
  applyColors();
}

void TabBarButton::applyColors() {
  setTitleColor(unselected_, StateNormal);
  setTitleColor(selected_, StateSelected);
  // Pressing the selected tab is a state of its own; giving it the selected colour keeps the title
  // from changing while it is held.
  setTitleColor(selected_, StateSelected | StateHighlighted);
  imageView()->setTintColor(isSelected() ? selected_ : unselected_);
}

// Title colours are set per state, but the image has a single tint, so it is renewed here whenever
// the state changes.
void TabBarButton::stateDidChange() {
  Button::stateDidChange();
  imageView()->setTintColor(isSelected() ? selected_ : unselected_);
}

void TabBarButton::layoutSubviews() {
  // Not the button's own side-by-side placement: each pass would move the views there and back, and a
  // label whose size changes asks its superview for another pass.
  Control::layoutSubviews();
  if (titleLabel()->superview() != this) {
    addSubview(imageView()->shared_from_this());
    addSubview(titleLabel()->shared_from_this());
  }
  const Rect b = bounds();
  const Size image = platform::imageSize(currentImage());
  if (currentImage()) {
    // Drawn in the image's own proportions inside the tab's image square.
    const double fit = std::min({1.0, kImageSide / std::max(1.0, image.width), kImageSide / std::max(1.0, image.height)});
    // Both sides use one factor, at most 1, so images shrink in proportion and small ones are not
    // enlarged. One twice as wide as the square gets 0.5. The lower bound of 1 on each side avoids
    // a division by zero for an empty size.
    const Size shown{image.width * fit, image.height * fit};
    imageView()->setContentMode(ContentMode::ScaleAspectFit);
    imageView()->setFrame(Rect(b.midX() - shown.width / 2, kImageTop + (kImageSide - shown.height) / 2, shown.width, shown.height));
  }
  const double titleTop = currentImage() ? kTitleTop : 0;
  // Without an image the title takes the height of the tab instead of a single line under the
  // picture.
  const double titleHeight = currentImage() ? titleLabel()->font().lineHeight() : std::min(b.height(), TabBar::kHeight);
  titleLabel()->setFrame(Rect(2, titleTop, std::max(0.0, b.width() - 4), std::ceil(titleHeight)));
}

TabBar::TabBar(TabBarController* controller) : View(Rect(0, 0, 0, kHeight)), controller_(controller) {
  setBackgroundColor(Color::secondarySystemBackground());
}

// Covers what the buttons are built from by text and by image address, with separators so that
// text moving from one field to the next still changes the result. The selected image is not part
// of it. The controller must not be null here; rebuild() checks that first.
std::string TabBar::itemsSignature() const {
  std::string sig;
  for (const auto& c : controller_->viewControllers()) {
    const TabBarItem& item = c->tabBarItem();
    sig += item.title + "\x1f" + item.badgeValue.value_or("") + "\x1f" + item.accessibilityIdentifier + "\x1f" +
           std::to_string(reinterpret_cast<std::uintptr_t>(item.image.get())) + "\x1e";
  }
  return sig;
}

// Throws all buttons away and makes new ones, one for each controller and in the same order. After
// detachment from the controller the bar ends up empty.
void TabBar::rebuild() {
  for (auto& b : buttons_) b->removeFromSuperview();
  buttons_.clear();
  if (!controller_) return;
  built_ = itemsSignature();
  const auto& list = controller_->viewControllers();
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto button = std::make_shared<TabBarButton>();
    const TabBarItem& item = list[i]->tabBarItem();
    button->setTitle(item.title);
    if (item.image) button->setImage(item.image);
    if (item.selectedImage) button->setImage(item.selectedImage, StateSelected);
    if (!item.accessibilityIdentifier.empty()) button->setAccessibilityIdentifier(item.accessibilityIdentifier);
    button->setSelected(i == controller_->selectedIndex());
    // The action remembers a position, not a controller, so the buttons must be rebuilt when the
    // list changes, as setViewControllers() does.
    button->addTarget(this, [this, i](Control&, const Event*) {
      if (controller_) controller_->userSelectIndex(i);
    }, TouchUpInside);
    addSubview(button);
    buttons_.push_back(button);
  }
  setNeedsLayout();
}

void TabBar::layoutSubviews() {
  View::layoutSubviews();
  if (layoutIsStale()) rebuild();
  if (buttons_.empty() || !controller_) return;
  // Tabs share the width evenly: five tabs in 390 get 78 each. An empty list has returned above,
  // so there is no division by zero.
  const double w = bounds().width() / static_cast<double>(buttons_.size());
  const Color selected = tintColor();
  const Color unselected = unselectedItemTintColor.value_or(Color::systemGray());
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    // The fixed height, not the bar's own, keeps the buttons above the strip that
    // layoutContainer() adds over the bottom safe area.
    buttons_[i]->setFrame(Rect(w * static_cast<double>(i), 0, w, kHeight));
    buttons_[i]->setSelected(i == controller_->selectedIndex());
    if (auto* tab = dynamic_cast<TabBarButton*>(buttons_[i].get())) tab->setColors(selected, unselected);
  }
}

// ---- Tab bar controller

TabBarController::TabBarController() : tabBar_(std::make_shared<TabBar>(this)) {}

TabBarController::~TabBarController() { tabBar_->detach(); }

void TabBarController::loadView() {
  std::weak_ptr<ViewController> weak = weak_from_this();
  auto container = std::make_shared<ContainerView>(Screen::main().bounds(), [weak] {
    if (auto self = weak.lock()) static_cast<TabBarController*>(self.get())->layoutContainer();
  });
  container->setBackgroundColor(Color::systemBackground());
  setView(container);
  container->addSubview(tabBar_);
  tabBar_->rebuild();
  // A tab may have been chosen before the view existed. show() then only recorded the index, so
  // the child's view is put in here.
  if (selected_ != NotFound) {
    auto c = children_[selected_];
    auto v = c->view();
    v->setFrame(container->bounds());
    v->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    c->setContainerSafeAreaInsets({0, 0, TabBar::kHeight, 0});
    container->insertSubviewBelow(v, tabBar_.get());
  }
}

// The old selected screen finishes disappearing while it is still a child, and then all children
// are removed, even those that are also in the new list. Those are added again, and the first tab
// becomes the selected one.
void TabBarController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool) {
  requireMainThread("TabBarController::setViewControllers");
  const bool showing = appearance() == Appearance::Appeared || appearance() == Appearance::Appearing;
  auto old = selectedViewController();
  if (old && showing) old->beginAppearanceTransition(false, false);
  if (old && old->isViewLoaded()) old->view()->removeFromSuperview();
  if (old && showing) old->endAppearanceTransition();
  for (auto& c : std::vector<std::shared_ptr<ViewController>>(children_)) {
    c->willMoveToParentViewController(nullptr);
    c->removeFromParentViewController();
  }
  // Cleared before the new children arrive, so show() below finds no old screen and does not take
  // a new child for the one that was showing.
  selected_ = NotFound;
  for (auto& c : controllers) {
    addChildViewController(c);
    c->didMoveToParentViewController(this);
  }
  if (isViewLoaded()) tabBar_->rebuild();
  if (!children_.empty()) show(0);
}

// The bounds check gives null when the index does not fall within the list.
std::shared_ptr<ViewController> TabBarController::selectedViewController() const {
  return selected_ < children_.size() ? children_[selected_] : nullptr;
}

void TabBarController::setSelectedIndex(std::size_t index) {
  requireMainThread("TabBarController::setSelectedIndex");
  if (index >= children_.size() || index == selected_) return;
  show(index);
}

void TabBarController::setSelectedViewController(const std::shared_ptr<ViewController>& controller) {
  auto it = std::find(children_.begin(), children_.end(), controller);
  if (it != children_.end()) setSelectedIndex(static_cast<std::size_t>(it - children_.begin()));
}

// The index must be within the list; the callers check this. The appearance calls begin before the
// views are exchanged and end after the layout, so a screen that is appearing has its view in
// place at its final size when it hears that it has appeared.
void TabBarController::show(std::size_t index) {
  auto self = shared_from_this();
  const bool showing = appearance() == Appearance::Appeared || appearance() == Appearance::Appearing;
  auto old = selectedViewController();
  auto next = children_[index];
  // Loads the next screen's view before its appearance begins, but only if the container's own
  // view is loaded, so choosing a tab early does not load anything.
  if (isViewLoaded()) next->view();
  if (showing) {
    if (old) old->beginAppearanceTransition(false, false);
    next->beginAppearanceTransition(true, false);
  }
  selected_ = index;
  if (isViewLoaded()) {
    if (old && old->isViewLoaded()) old->view()->removeFromSuperview();
    auto v = next->view();
    v->setFrame(view()->bounds());
    v->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    next->setContainerSafeAreaInsets({0, 0, TabBar::kHeight, 0});
    view()->insertSubviewBelow(v, tabBar_.get());
    tabBar_->setNeedsLayout();
    view()->layoutIfNeeded();
  }
  if (showing) {
    if (old) old->endAppearanceTransition();
    next->endAppearanceTransition();
  }
}

// The path for taps, unlike setSelectedIndex(), which does not ask or tell the delegate. The
// delegate may refuse the tap, and then nothing changes. Tapping the selected tab takes a
// navigation controller back to its root, and the delegate is told of this tap as well.
void TabBarController::userSelectIndex(std::size_t index) {
  requireMainThread("TabBarController::userSelectIndex");
  if (index >= children_.size()) return;
  // The delegate may replace the tabs or let go of this controller during its calls, so both it
  // and the tapped child are held until the end.
  auto self = shared_from_this();
  auto c = children_[index];
  if (auto d = delegate_.lock(); d && !d->shouldSelectViewController(*this, *c)) return;
  if (index == selected_) {
    if (auto* nav = dynamic_cast<NavigationController*>(c.get())) nav->popToRootViewControllerAnimated(true);
  } else {
    setSelectedIndex(index);
  }
  if (auto d = delegate_.lock()) d->didSelectViewController(*this, *c);
}

void TabBarController::layoutContainer() {
  const Rect b = view()->bounds();
  // The controller's additional insets are taken off, so what remains is the strip the bar must
  // reach over. With a strip of 34 the bar starts 34 higher and is 34 taller, which keeps its
  // lower edge at the bottom of the view.
  const double bottom = view()->safeAreaInsets().bottom - additionalSafeAreaInsets().bottom;
  tabBar_->setFrame(Rect(0, b.height() - TabBar::kHeight - bottom, b.width(), TabBar::kHeight + bottom));
  view()->bringSubviewToFront(tabBar_.get());
}

// Only the selected tab shows, so it alone hears when the container appears or disappears.
std::vector<ViewController*> TabBarController::childrenForAppearance() const {
  auto c = selectedViewController();
  if (!c) return {};
  return {c.get()};
}

}  // namespace platform
